// Header-bound work on the GUI thread: discovery and sizes of a dataset of 24 JPEG captures
// (each also offered to LibRaw first), and the decode of one 6000 x 4000 16-bit TIFF.
// The 24 MP cases of a run: a 16-bit LZW capture decoded strip by strip, the 16-bit LZW
// normal map and the float albedo written, each on 1 and 16 threads (the files and samples
// are the same for any count), the decode of an 8-bit JPEG, and the header size of a 16-bit
// PNG.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>

#include "morvane_capture/image_io.h"
#include "support/image_fixtures.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace mt = morvane_capture::testing;

namespace {

struct Dataset {
    mt::TempDir dir{"morvane-bench"};
    Dataset() {
        const cv::Mat rgb(3000, 4000, CV_8UC3, cv::Scalar(40, 80, 120));
        for (int i = 1; i <= 24; ++i) {
            const std::string n = std::to_string(i);
            mt::write_jpeg(dir / ("IMG_" + std::string(2 - std::min<size_t>(2, n.size()), '0') + n + ".jpg"), rgb, 6);
        }
        mt::write_png(dir / "object_mask.png", cv::Mat(3000, 4000, CV_8UC1, cv::Scalar(255)));
    }
};

Dataset& dataset() {
    static Dataset d;
    return d;
}

void BM_DiscoverDataset24(benchmark::State& state) {
    Dataset& d = dataset();
    for (auto _ : state) benchmark::DoNotOptimize(mc::discover_dataset(d.dir.path()));
}
BENCHMARK(BM_DiscoverDataset24)->Unit(benchmark::kMillisecond);

void BM_ImageDimensions24(benchmark::State& state) {
    Dataset& d = dataset();
    const mc::DatasetManifest m = mc::discover_dataset(d.dir.path());
    for (auto _ : state)
        for (const auto& p : m.images) benchmark::DoNotOptimize(mc::image_dimensions(p));
}
BENCHMARK(BM_ImageDimensions24)->Unit(benchmark::kMillisecond);

void BM_ReadTiff16(benchmark::State& state) {
    mt::TempDir dir{"morvane-bench"};
    const auto path = dir / "big.tif";
    mc::write_tiff16(path, cv::Mat(4000, 6000, CV_16UC3, cv::Scalar(1000, 2000, 3000)));
    for (auto _ : state) benchmark::DoNotOptimize(mc::read_image(path));
}
BENCHMARK(BM_ReadTiff16)->Unit(benchmark::kMillisecond);

// ---- 24 MP, by thread count ----

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;

// Photograph-like 16-bit samples: smooth shading and sensor noise, so that LZW works about as
// hard as on a real capture (a flat image would compress to nothing).
const cv::Mat& capture_codes() {
    static const cv::Mat codes = [] {
        cv::Mat m(HEIGHT, WIDTH, CV_16UC3);
        cv::RNG rng(7);
        for (int y = 0; y < HEIGHT; ++y) {
            uint16_t* row = m.ptr<uint16_t>(y);
            for (int x = 0; x < WIDTH; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double v = 20000.0 + 12000.0 * std::sin(x / 310.0 + c) * std::cos(y / 190.0) +
                                     rng.gaussian(40.0);
                    row[3 * x + c] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
                }
        }
        return m;
    }();
    return codes;
}

// A normal map as the solve encodes it (float codes) and an albedo in 0..1.
const cv::Mat& normal_codes() {
    static const cv::Mat normals = [] {
        cv::Mat f;
        capture_codes().convertTo(f, CV_32FC3);
        return f;
    }();
    return normals;
}

const cv::Mat& albedo() {
    static const cv::Mat a = [] {
        cv::Mat f;
        capture_codes().convertTo(f, CV_32FC3, 1.0 / 65535.0);
        return f;
    }();
    return a;
}

void BM_ReadTiff16Lzw24MP(benchmark::State& state) {
    mt::TempDir dir{"morvane-bench"};
    const auto path = dir / "capture.tif";
    mc::set_image_writer_threads(16);
    mc::write_tiff16(path, capture_codes());  // LZW, horizontal predictor, one row per strip
    const int workers = static_cast<int>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(mc::read_image(path, {.workers = workers}));
}
BENCHMARK(BM_ReadTiff16Lzw24MP)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// A JPEG capture of the same shading at 8 bits, with a camera's noise of a few levels so that
// the scan is as dense as a photograph's (OpenCV's default quality). The decode reads the scan
// in small pieces so that libjpeg reports every bad code.
void BM_ReadJpeg24MP(benchmark::State& state) {
    mt::TempDir dir{"morvane-bench"};
    const auto path = dir / "capture.jpg";
    cv::Mat shading, noise(HEIGHT, WIDTH, CV_16SC3), eight;
    capture_codes().convertTo(shading, CV_16SC3, 1.0 / 256.0);
    cv::RNG(11).fill(noise, cv::RNG::NORMAL, 0.0, 3.0);
    cv::add(shading, noise, shading);
    shading.convertTo(eight, CV_8UC3);
    mt::write_jpeg(path, eight);
    for (auto _ : state) benchmark::DoNotOptimize(mc::read_image(path));
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_ReadJpeg24MP)->Unit(benchmark::kMillisecond);

// The size of a 16-bit PNG capture without EXIF: its chunk list is walked to the end for a
// late eXIf chunk; the counter is the bytes read per walk.
void BM_PngDimensions24MP(benchmark::State& state) {
    mt::TempDir dir{"morvane-bench"};
    const auto path = dir / "capture.png";
    mt::write_png(path, capture_codes());
    const auto bytes_read = [] {
        std::FILE* io = std::fopen("/proc/self/io", "r");
        long long rchar = 0;
        if (io) {
            char key[32];
            long long value = 0;
            while (std::fscanf(io, "%31s %lld", key, &value) == 2)
                if (std::string(key) == "rchar:") rchar = value;
            std::fclose(io);
        }
        return rchar;
    };
    const long long before = bytes_read();
    for (auto _ : state) benchmark::DoNotOptimize(mc::image_dimensions(path));
    state.counters["bytes_read"] =
        benchmark::Counter(static_cast<double>(bytes_read() - before), benchmark::Counter::kAvgIterations);
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_PngDimensions24MP)->Unit(benchmark::kMillisecond);

void BM_WriteTiff16Lzw24MP(benchmark::State& state) {
    mt::TempDir dir{"morvane-bench"};
    const cv::Mat& normals = normal_codes();
    mc::set_image_writer_threads(static_cast<int>(state.range(0)));
    for (auto _ : state) mc::write_tiff16(dir / "normal.tif", normals);
    mc::set_image_writer_threads(1);
}
BENCHMARK(BM_WriteTiff16Lzw24MP)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteExrRgb24MP(benchmark::State& state) {
    mt::TempDir dir{"morvane-bench"};
    const cv::Mat& rgb = albedo();
    mc::set_image_writer_threads(static_cast<int>(state.range(0)));
    for (auto _ : state) mc::write_exr(dir / "albedo.exr", rgb);
    mc::set_image_writer_threads(1);
}
BENCHMARK(BM_WriteExrRgb24MP)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
