// Seconds per capture for a 6000 x 4000 16-bit capture: decoding, preprocessing (at the source
// size, with and without a flat-surface photo) and writing its strip-cache entry, measured apart;
// one LZW capture prepared whole; then a whole capture set prepared into an empty strip cache
// with one worker and with 16.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <filesystem>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/image_io.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/memory_budget.h"
#include "support/strip_cache_fixtures.h"
#include "support/test_paths.h"

using namespace morvane_capture;
namespace fs = std::filesystem;

namespace {

// Shared by the single-capture benchmarks. decoded is filled at construction, while working stays
// empty until a benchmark first needs or produces it.
struct Fixture {
    morvane_capture::testing::TempDir dir{"morvane-bench"};
    // Members are initialised in declaration order, so dir has to stay above this line.
    fs::path capture = dir / "capture.tif";
    cv::Mat decoded;
    cv::Mat working;
    Fixture() {
        cv::Mat img(4000, 6000, CV_16UC3);
        cv::RNG rng(1);
        // The upper bound is exclusive, so samples cover the full range 0 to 65535. The fixed seed
        // repeats the same image in every run.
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
    // The result is kept in the fixture as input for the cache benchmarks.
    for (auto _ : state) f.working = detail::preprocess_full_image(f.capture, flat, 0, 2.2);
    // Without this reset, later benchmarks in the process would still get the fixture's image from
    // the hook instead of decoding their own files.
    detail::set_image_decoder_for_tests({});
}

void BM_WriteEntry(benchmark::State& state) {
    auto& f = fixture();
    // Needed when a filter leaves out BM_Preprocess, which otherwise has already filled working.
    if (f.working.empty()) f.working = detail::preprocess_full_image(f.capture, std::nullopt, 0, 2.2);
    const fs::path cache = f.dir / "cache";
    const std::string key(64, 'a');
    for (auto _ : state) detail::write_cached_image(cache, key, morvane_capture::testing::TEST_SOURCES, f.working);
}

void BM_ReadStripFromCache(benchmark::State& state) {
    auto& f = fixture();
    if (f.working.empty()) f.working = detail::preprocess_full_image(f.capture, std::nullopt, 0, 2.2);
    const fs::path cache = f.dir / "cache";
    // A different key from BM_WriteEntry's keeps the two entries apart in the shared cache folder.
    const std::string key(64, 'b');
    detail::write_cached_image(cache, key, morvane_capture::testing::TEST_SOURCES, f.working);
    int64_t position = 0;
    for (auto _ : state) {
        // Cycles through strips 0 to 3. With 1024 rows each, 4000 rows make three full strips and
        // a last one of 928.
        auto strip = detail::load_cached_strip(cache, key, morvane_capture::testing::TEST_SOURCES,
                                               {f.working.rows, f.working.cols, 3}, position++ % 4, 1024, std::nullopt);
        double sum = 0;
        // Reading one float in every eighth row, 128 reads for a full strip, makes access to the
        // pixels part of the measured work.
        for (int r = 0; r < strip->pixels.rows; r += 8) sum += strip->pixels.ptr<float>(r)[0];
        benchmark::DoNotOptimize(sum);
    }
}

// A set of 16-bit LZW TIFF captures (smooth shading plus noise, as photographs compress) of one
// size, generated once per size.
struct CaptureSet {
    morvane_capture::testing::TempDir dir{"morvane-bench-set"};
    std::vector<CaptureInput> inputs;
    CaptureSet(int count, int width, int height) {
        cv::Mat img(height, width, CV_16UC3);
        for (int i = 0; i < count; ++i) {
            // Each capture has its own seed, and the shading below is shifted by 97 samples per
            // capture, so the files differ but are repeatable.
            cv::RNG rng(static_cast<uint64_t>(i) + 1);
            for (int y = 0; y < height; ++y) {
                auto* row = img.ptr<uint16_t>(y);
                for (int x = 0; x < width * 3; ++x) {
                    // x counts samples, three per pixel. Shading spans 5000 to 35000 and the
                    // integer noise -300 to 299, so values stay within 16 bits and the cast only
                    // rounds.
                    const double shade = 20000.0 + 15000.0 * std::sin((x + 97.0 * i) * 0.002) * std::cos(y * 0.003);
                    row[x] = cv::saturate_cast<uint16_t>(shade + rng.uniform(-300, 300));
                }
            }
            const fs::path path = dir / ("IMG_" + std::to_string(1000 + i) + ".tif");
            cv::imwrite(path.string(), img, {cv::IMWRITE_TIFF_COMPRESSION, 5});
            inputs.emplace_back(path, std::nullopt);
        }
    }
};

// A null slot means the size has not been generated yet. Workers are not part of the key, so runs
// with 1 and 16 workers read the same files.
CaptureSet& capture_set(int count, int width, int height) {
    static std::map<std::tuple<int, int, int>, std::unique_ptr<CaptureSet>> sets;
    auto& set = sets[{count, width, height}];
    if (!set) set = std::make_unique<CaptureSet>(count, width, height);
    return *set;
}

// Arguments: captures, width, height, workers. Each iteration starts from an empty cache.
void BM_PrebuildCaptureSet(benchmark::State& state) {
    auto& set = capture_set(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                            static_cast<int>(state.range(2)));
    const fs::path cache = set.dir / STRIP_CACHE_DIRECTORY;
    // The function is entered again for every set of arguments, and the static flag keeps the
    // budget to one line per process.
    static bool budget_printed = false;
    if (!budget_printed) {
        budget_printed = true;
        std::printf("memory budget for parallel work: %.1f GiB\n",
                    static_cast<double>(support::memory_budget_bytes()) / 1073741824.0);
    }
    for (auto _ : state) {
        // Deleting the old cache is kept out of the timing. Without the deletion, a second
        // iteration would start from the entries of the first.
        state.PauseTiming();
        fs::remove_all(set.dir / ".morvane-cache");
        state.ResumeTiming();
        prebuild_strip_cache(cache, set.inputs,
                             {.resolution = 0, .gamma = 2.2, .should_cancel = {}, .report = {}, .workers = state.range(3)});
    }
    state.counters["captures"] = static_cast<double>(set.inputs.size());
}

// One 6000 x 4000 16-bit LZW capture prepared into an empty strip cache as a run prepares it:
// decoding, preprocessing and writing its entry, with every core.
void BM_PrepareOneCapture(benchmark::State& state) {
    // A count of 1 gives this benchmark its own set, separate from those of BM_PrebuildCaptureSet.
    auto& set = capture_set(1, 6000, 4000);
    const fs::path cache = set.dir / STRIP_CACHE_DIRECTORY;
    for (auto _ : state) {
        state.PauseTiming();
        // Done with the timer paused, so that each of the five iterations has the whole
        // preparation to do and none of the cleanup is counted.
        fs::remove_all(set.dir / ".morvane-cache");
        state.ResumeTiming();
        prebuild_strip_cache(cache, set.inputs,
                             {.resolution = 0, .gamma = 2.2, .should_cancel = {}, .report = {}, .workers = 16});
    }
}

}  // namespace

BENCHMARK(BM_Decode16BitTiff)->Unit(benchmark::kSecond)->Iterations(3);
// Registered ahead of the cache benchmarks, so in the default order they reuse its last result,
// the one with the flat photo.
BENCHMARK(BM_Preprocess)->Arg(0)->Arg(1)->ArgName("flat")->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_WriteEntry)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_PrepareOneCapture)->Unit(benchmark::kSecond)->Iterations(5)->UseRealTime();
// Twenty iterations read each of the four strips five times.
BENCHMARK(BM_ReadStripFromCache)->Unit(benchmark::kMillisecond)->Iterations(20);
// Real time is used because the main thread's CPU time would leave out work done on other threads.
// Each size is run with 1 and 16 workers for a direct comparison.
BENCHMARK(BM_PrebuildCaptureSet)
    ->ArgNames({"captures", "width", "height", "workers"})
    ->Args({24, 1600, 1200, 1})
    ->Args({24, 1600, 1200, 16})
    ->Args({12, 4000, 3000, 1})
    ->Args({12, 4000, 3000, 16})
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();
