#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "support/strip_cache_fixtures.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using namespace morvane_capture::testing;
namespace fs = std::filesystem;

namespace {

// Counts decodes (and can slow them down or stop the job) while decoding for real.
class CountingDecoder {
public:
    CountingDecoder() {
        detail::set_image_decoder_for_tests([this](const fs::path& p) {
            ++decodes;
            if (on_decode) on_decode();
            return read_image(p);
        });
    }
    ~CountingDecoder() { detail::set_image_decoder_for_tests({}); }
    std::atomic<int> decodes{0};
    std::function<void()> on_decode;
};

class Loading : public ::testing::Test {
protected:
    void SetUp() override {
        write_capture_png(dir / "data" / "IMG_1.a.png", 620, 640, 1);
        write_capture_png(dir / "data" / "IMG_2.png", 620, 640, 2);
        write_capture_png(dir / "data" / "flat.png", 620, 640, 3, CV_8U);
        capture = dir / "data" / "IMG_1.a.png";
        cache = dir / "data" / STRIP_CACHE_DIRECTORY;
    }
    LoadOptions options(int64_t position, int64_t height, bool cached) {
        return LoadOptions{.read_position = position,
                           .resolution = 0,
                           .strip_height = height,
                           .gamma = 2.2,
                           .corrected_directory = std::nullopt,
                           .cache_directory = cached ? std::optional<fs::path>(cache) : std::nullopt,
                           .crop_box = std::nullopt,
                           .should_cancel = {}};
    }
    TempDir dir;
    fs::path capture, cache;
};

}  // namespace

TEST_F(Loading, CachedAndUncachedStripsAreBitEqual) {
    CountingDecoder decoder;
    const cv::Mat working = detail::preprocess_full_image(capture, dir / "data" / "flat.png", 0, 2.2);
    decoder.decodes = 0;
    for (bool cached : {false, true, true}) {
        LoadOptions o = options(1, 256, cached);
        o.crop_box = CropBox{0, 100, 500, 612};
        Strip s = load_processed_image(capture, dir / "data" / "flat.png", o);
        ASSERT_EQ(s.pixels.rows, 256);
        ASSERT_EQ(s.pixels.cols, 500);
        EXPECT_TRUE(same_bytes(s.pixels, working(cv::Range(356, 612), cv::Range(0, 500)))) << cached;
        EXPECT_EQ(static_cast<bool>(s.owner), cached);
    }
    EXPECT_EQ(decoder.decodes.load(), 2 + 2);  // uncached: capture and flat; first cached: both again; then none
    LoadOptions past = options(5, 256, true);
    past.crop_box = CropBox{0, 100, 500, 612};
    EXPECT_EQ(load_processed_image(capture, dir / "data" / "flat.png", past).pixels.rows, 0);
    EXPECT_EQ(decoder.decodes.load(), 4);
}

TEST_F(Loading, EightThreadsBuildAMissingEntryOnce) {
    CountingDecoder decoder;
    decoder.on_decode = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    std::vector<Strip> strips(8);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] { strips[t] = load_processed_image(capture, std::nullopt, options(t % 3, 200, true)); });
    }
    EXPECT_EQ(decoder.decodes.load(), 1);
    for (int t = 3; t < 8; ++t) EXPECT_TRUE(same_bytes(strips[t].pixels, strips[t % 3].pixels));
}

TEST_F(Loading, ReadersNeverSeeATornEntryWhileItIsRewritten) {
    const cv::Mat image = float_image(300, 64, 8);
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    detail::write_cached_image(cache, key, image);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0}, reads{0};
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 rng(t);
            while (!done) {
                int64_t position = rng() % 12;
                auto strip = detail::load_cached_strip(cache, key, position, 25, std::nullopt);
                if (!strip) continue;  // a reader may miss between the renames of a first write only
                ++reads;
                if (!same_bytes(strip->pixels, crop_strip(image, position, 25))) ++mismatches;
            }
        });
    }
    for (int i = 0; i < 60; ++i) detail::write_cached_image(cache, key, image);
    done = true;
    readers.clear();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

TEST_F(Loading, PrebuildReportsEveryPairAndSecondRunDecodesNothing) {
    CountingDecoder decoder;
    std::vector<CaptureInput> inputs{{capture, std::nullopt}, {dir / "data" / "IMG_2.png", std::nullopt}, {capture, std::nullopt}};
    std::vector<std::tuple<std::string, int64_t, int64_t>> reports;
    auto report = [&](const std::string& m, int64_t c, int64_t t) { reports.emplace_back(m, c, t); };
    prebuild_strip_cache(cache, inputs, {.resolution = 320, .gamma = 2.2, .should_cancel = {}, .report = report});
    EXPECT_EQ(reports, (std::vector<std::tuple<std::string, int64_t, int64_t>>{
                           {"Preparing capture", 1, 3}, {"Preparing capture", 2, 3}, {"Preparing capture", 3, 3}}));
    EXPECT_EQ(decoder.decodes.load(), 2);
    reports.clear();
    prebuild_strip_cache(cache, inputs, {.resolution = 320, .gamma = 2.2, .should_cancel = {}, .report = report});
    EXPECT_EQ(reports.size(), 3u);
    EXPECT_EQ(decoder.decodes.load(), 2);
    EXPECT_EQ(detail::cache_entries(cache).size(), 2u);

    reports.clear();
    prebuild_strip_cache(dir / "elsewhere" / "cache", {}, {.resolution = 320, .gamma = 2.2, .should_cancel = {}, .report = report});
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

TEST_F(Loading, PreviewOnlyForThePositionZero) {
    const fs::path corrected = dir / "data" / "corrected";
    LoadOptions o = options(1, 256, true);
    o.corrected_directory = corrected;
    load_processed_image(capture, std::nullopt, o);
    EXPECT_FALSE(fs::exists(corrected));
    o.read_position = 0;
    load_processed_image(capture, std::nullopt, o);
    EXPECT_TRUE(fs::exists(corrected / "IMG_1.a.png"));
    auto [preview, mode] = read_image(corrected / "IMG_1.a.png");
    EXPECT_EQ(preview.rows, 256);
    EXPECT_EQ(preview.depth(), CV_16U);
}

TEST_F(Loading, StopDuringPreprocessingWritesNoEntry) {
    CountingDecoder decoder;
    std::atomic<bool> stop{false};
    decoder.on_decode = [&] { stop = true; };
    LoadOptions o = options(0, 256, true);
    o.should_cancel = [&] { return stop.load(); };
    EXPECT_THROW(load_processed_image(capture, std::nullopt, o), ProcessingCancelled);
    EXPECT_TRUE(detail::cache_entries(cache).empty());
    EXPECT_FALSE(detail::valid_cache_entry(cache, detail::cache_key(capture, std::nullopt, 0, 2.2)));
}

TEST_F(Loading, NonFiniteCaptureLeavesNoEntry) {
    cv::Mat img(20, 30, CV_32FC3, cv::Scalar(0.5, 0.25, 0.75));
    img.at<cv::Vec3f>(3, 4)[2] = -1.0f;
    const fs::path tif = dir / "data" / "float.tif";
    ASSERT_TRUE(cv::imwrite(tif.string(), img));
    try {
        load_processed_image(tif, std::nullopt, options(0, 8, true));
        FAIL();
    } catch (const ImageReadError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Preprocessing gave non-finite values (NaN or infinity) for capture image: " + tif.string());
    }
    EXPECT_TRUE(detail::cache_entries(cache).empty());
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, detail::cache_key(tif, std::nullopt, 0, 2.2))));
}

TEST_F(Loading, MissingCaptureFailsBeforeDecoding) {
    CountingDecoder decoder;
    EXPECT_THROW(load_processed_image(dir / "data" / "nope.png", std::nullopt, options(0, 8, false)), fs::filesystem_error);
    EXPECT_EQ(decoder.decodes.load(), 0);
}
