// Seconds per capture for a 6000 x 4000 16-bit capture: decoding, preprocessing (at the source
// size, with and without a flat-surface photo) and writing its strip-cache entry, measured apart.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/image_io.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "support/test_paths.h"

using namespace morvane_capture;
namespace fs = std::filesystem;

namespace {

struct Fixture {
    morvane_capture::testing::TempDir dir{"morvane-bench"};
    fs::path capture = dir / "capture.tif";
    cv::Mat decoded;
    cv::Mat working;
    Fixture() {
        cv::Mat img(4000, 6000, CV_16UC3);
        cv::RNG rng(1);
        rng.fill(img, cv::RNG::UNIFORM, 0, 65536);
        cv::imwrite(capture.string(), img, {cv::IMWRITE_TIFF_COMPRESSION, 1});
        decoded = read_image(capture).first;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_Decode16BitTiff(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(read_image(f.capture).first.data);
}

void BM_Preprocess(benchmark::State& state) {
    auto& f = fixture();
    const bool with_flat = state.range(0) != 0;
    detail::set_image_decoder_for_tests(
        [&](const fs::path&) { return std::make_pair(f.decoded, ImageMode::TIFF_16_BIT); });
    std::optional<fs::path> flat;
    if (with_flat) flat = f.capture;
    for (auto _ : state) f.working = detail::preprocess_full_image(f.capture, flat, 0, 2.2);
    detail::set_image_decoder_for_tests({});
}

void BM_WriteEntry(benchmark::State& state) {
    auto& f = fixture();
    if (f.working.empty()) f.working = detail::preprocess_full_image(f.capture, std::nullopt, 0, 2.2);
    const fs::path cache = f.dir / "cache";
    const std::string key(64, 'a');
    for (auto _ : state) detail::write_cached_image(cache, key, f.working);
}

void BM_ReadStripFromCache(benchmark::State& state) {
    auto& f = fixture();
    if (f.working.empty()) f.working = detail::preprocess_full_image(f.capture, std::nullopt, 0, 2.2);
    const fs::path cache = f.dir / "cache";
    const std::string key(64, 'b');
    detail::write_cached_image(cache, key, f.working);
    int64_t position = 0;
    for (auto _ : state) {
        auto strip = detail::load_cached_strip(cache, key, position++ % 4, 1024, std::nullopt);
        double sum = 0;
        for (int r = 0; r < strip->pixels.rows; r += 8) sum += strip->pixels.ptr<float>(r)[0];
        benchmark::DoNotOptimize(sum);
    }
}

}  // namespace

BENCHMARK(BM_Decode16BitTiff)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_Preprocess)->Arg(0)->Arg(1)->ArgName("flat")->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_WriteEntry)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_ReadStripFromCache)->Unit(benchmark::kMillisecond)->Iterations(20);
