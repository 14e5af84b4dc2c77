// Header-bound work on the GUI thread: discovery and sizes of a dataset of 24 JPEG captures
// (each also offered to LibRaw first), and the decode of one 6000 x 4000 16-bit TIFF.
#include <benchmark/benchmark.h>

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

}  // namespace
