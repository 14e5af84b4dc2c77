// The processing region of a capture mask: selection, widening toward the requested long
// edge, the resolution search, and the refusal of a processing size beyond the image limit.
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/material.h"
#include "morvane_capture/material_detail.h"
#include "morvane_capture/preprocessing.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace md = morvane_capture::detail;
namespace mt = morvane_capture::testing;
namespace fs = std::filesystem;

namespace {

template <class F>
std::string dataset_error_of(F&& f) {
    try {
        f();
    } catch (const mc::DatasetError& e) {
        return e.what();
    }
    return "(no DatasetError)";
}

fs::path write_grey(const mt::TempDir& dir, const std::string& name, const cv::Mat& grey) {
    const fs::path path = dir / name;
    EXPECT_TRUE(cv::imwrite(path.string(), grey));
    return path;
}

// The sizes of the resizes the resolution search makes, each checked to start from the
// full-size grey mask.
class ResizeRecorder {
public:
    explicit ResizeRecorder(cv::Size full) {
        md::set_region_resize_hook_for_tests([this, full](const cv::Mat& source, cv::Size size) {
            EXPECT_EQ(source.size(), full);
            sizes.push_back(size);
        });
    }
    ~ResizeRecorder() { md::set_region_resize_hook_for_tests({}); }
    ResizeRecorder(const ResizeRecorder&) = delete;
    ResizeRecorder& operator=(const ResizeRecorder&) = delete;
    std::vector<cv::Size> sizes;
};

cv::Mat box_selection(int rows, int cols, cv::Rect box) {
    cv::Mat m = cv::Mat::zeros(rows, cols, CV_8UC1);
    m(box).setTo(1);
    return m;
}

}  // namespace

TEST(RegionFromMask, WideningTable) {
    struct Case {
        cv::Rect box;
        int64_t target;
        mc::CropBox expected;
    };
    // An image 100 columns wide and 80 rows high.
    const Case cases[] = {
        {{10, 5, 40, 30}, 60, {0, 5, 60, 35}},    // missing 20, left shift 10
        {{80, 5, 18, 10}, 60, {40, 5, 100, 15}},  // right edge stops at 100, left takes the rest
        {{10, 5, 40, 30}, 150, {0, 5, 100, 35}},  // wider than the image: the whole width
        {{30, 20, 20, 20}, 30, {25, 20, 55, 40}},  // square counts as wide: horizontal only
        {{30, 5, 10, 30}, 50, {30, 0, 40, 50}},    // tall: vertical, top shift capped at 5
        {{10, 5, 40, 30}, 40, {10, 5, 50, 35}},   // long edge already the target
        {{10, 5, 40, 30}, 25, {10, 5, 50, 35}},   // or beyond it
        {{10, 5, 40, 30}, 0, {10, 5, 50, 35}},    // no target
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.box);
        const cv::Mat selected = box_selection(80, 100, c.box);
        const mc::ProcessingRegion region =
            mc::processing_region_from_mask(selected, {.processing_resolution = 7, .target_long_edge = c.target});
        EXPECT_EQ(region.crop_box, c.expected);
        EXPECT_EQ(region.processing_resolution, 7);
        ASSERT_EQ(region.mask.rows, region.height());
        ASSERT_EQ(region.mask.cols, region.width());
        EXPECT_EQ(region.mask.type(), CV_8UC1);
        // Every selected pixel is in the crop; widened columns and rows are false.
        EXPECT_EQ(cv::countNonZero(region.mask), c.box.area());
        const cv::Rect inner(c.box.x - static_cast<int>(c.expected[0]), c.box.y - static_cast<int>(c.expected[1]),
                             c.box.width, c.box.height);
        EXPECT_EQ(cv::countNonZero(region.mask(inner) == 1), c.box.area());
    }
}

TEST(RegionFromMask, SixteenSelectedPixelsAreTheLeast) {
    cv::Mat selected = cv::Mat::zeros(10, 10, CV_8UC1);
    selected(cv::Rect(0, 0, 4, 4)).setTo(255);
    EXPECT_NO_THROW(mc::processing_region_from_mask(selected));
    selected.at<uint8_t>(3, 3) = 0;
    EXPECT_EQ(dataset_error_of([&] { mc::processing_region_from_mask(selected); }),
              "Capture mask selects too few pixels");
    EXPECT_EQ(dataset_error_of([&] { mc::processing_region_from_mask(selected, {.source = fs::path("a/m.png")}); }),
              "Capture mask selects too few pixels: a/m.png");
}

TEST(LoadProcessingRegion, SelectsFromHalfTheMaximumAtSourceSize) {
    mt::TempDir dir;
    // A 300 x 200 block of 200 and 100 (exactly half: selected), 99 beside it (not).
    cv::Mat grey = cv::Mat::zeros(400, 500, CV_8UC1);
    grey(cv::Rect(50, 60, 150, 200)).setTo(200);
    grey(cv::Rect(200, 60, 150, 200)).setTo(100);
    grey(cv::Rect(350, 60, 20, 200)).setTo(99);
    const fs::path path = write_grey(dir, "object_mask.png", grey);
    for (int64_t resolution : {int64_t{0}, int64_t{-5}}) {
        const mc::ProcessingRegion region = mc::load_processing_region(path, resolution);
        EXPECT_EQ(region.crop_box, (mc::CropBox{50, 60, 350, 260}));
        EXPECT_EQ(region.processing_resolution, 0);
        EXPECT_DOUBLE_EQ(region.coverage(), 1.0);
    }

    const fs::path black = write_grey(dir, "black.png", cv::Mat::zeros(40, 40, CV_8UC1));
    EXPECT_EQ(dataset_error_of([&] { mc::load_processing_region(black, 100); }),
              "Capture Mask contains no selected pixels: " + black.string());
    cv::Mat fifteen = cv::Mat::zeros(40, 40, CV_8UC1);
    fifteen(cv::Rect(3, 3, 5, 3)).setTo(255);
    const fs::path few = write_grey(dir, "few.png", fifteen);
    for (int64_t resolution : {int64_t{0}, int64_t{20}}) {
        EXPECT_EQ(dataset_error_of([&] { mc::load_processing_region(few, resolution); }),
                  "Capture mask selects too few pixels: " + few.string());
    }
    // A missing file fails as the reader fails.
    EXPECT_THROW(mc::load_processing_region(dir / "absent.png", 0), mc::CaptureError);
}

TEST(LoadProcessingRegion, SearchEndsOnTheFirstAttemptThatHitsTheTarget) {
    mt::TempDir dir;
    cv::Mat grey = cv::Mat::zeros(1000, 1000, CV_8UC1);
    grey(cv::Rect(200, 300, 100, 100)).setTo(255);
    const fs::path path = write_grey(dir, "mask.png", grey);
    // 1000 * (50 / 100) = 500; halving puts the block at 100..149 x 150..199.
    cv::Mat grey_f;
    grey.convertTo(grey_f, CV_32F);
    ResizeRecorder resizes(grey.size());
    const md::ResolutionSearch search = md::search_processing_resolution(grey_f, path, 50);
    EXPECT_EQ(resizes.sizes, std::vector<cv::Size>{cv::Size(500, 500)});
    EXPECT_EQ(search.resolution, 500);
    const mc::ProcessingRegion region = mc::load_processing_region(path, 50);
    EXPECT_EQ(region.processing_resolution, 500);
    EXPECT_EQ(region.crop_box, (mc::CropBox{100, 150, 150, 200}));
}

TEST(LoadProcessingRegion, FourMissesKeepTheFourthAttempt) {
    mt::TempDir dir;
    // A bright 4 x 4 block and a dimmer dot 20 columns away. At resolution 48 the dot averages
    // away (long edge 1), so the next guess is 48 * 5 / 1 = 240, where both show (long edge 25),
    // so the next is 240 * 5 / 25 = 48 again: 48, 240, 48, 240.
    cv::Mat grey = cv::Mat::zeros(200, 200, CV_8UC1);
    grey(cv::Rect(50, 50, 4, 4)).setTo(100);
    grey.at<uint8_t>(50, 70) = 55;
    const fs::path path = write_grey(dir, "mask.png", grey);
    cv::Mat grey_f;
    grey.convertTo(grey_f, CV_32F);
    ResizeRecorder resizes(grey.size());
    const md::ResolutionSearch search = md::search_processing_resolution(grey_f, path, 5);
    EXPECT_EQ(resizes.sizes, (std::vector<cv::Size>{{48, 48}, {240, 240}, {48, 48}, {240, 240}}));
    EXPECT_EQ(search.resolution, 240);
    // The selection is that of the full-size mask resized to the last resolution.
    cv::Mat resized;
    cv::resize(grey_f, resized, cv::Size(240, 240), 0, 0, cv::INTER_AREA);
    const cv::Mat expected = md::select_half_maximum(resized, md::grey_maximum(resized));
    EXPECT_EQ(cv::countNonZero(expected != search.selected), 0);

    const mc::ProcessingRegion region = mc::load_processing_region(path, 5);
    EXPECT_EQ(region.processing_resolution, 240);
    // A long edge above the target stays as it is.
    EXPECT_EQ(region.crop_box, (mc::CropBox{60, 60, 85, 65}));
    EXPECT_EQ(region.mask.size(), cv::Size(25, 5));
}

TEST(LoadProcessingRegion, RefusesAProcessingSizeBeyondTheImageLimit) {
    // The shared size check: exactly the limit passes.
    EXPECT_NO_THROW(mc::check_processing_size(32768, 32768, 32768));
    EXPECT_THROW(mc::check_processing_size(32768, 32769, 32769), mc::DatasetError);

    mt::TempDir dir;
    // 6000 x 10 selecting a 4 x 4 block: a long edge of 8192 needs resolution 12,288,000.
    cv::Mat grey = cv::Mat::zeros(10, 6000, CV_8UC1);
    grey(cv::Rect(100, 3, 4, 4)).setTo(255);
    const fs::path path = write_grey(dir, "mask.png", grey);
    EXPECT_EQ(dataset_error_of([&] { mc::load_processing_region(path, 8192); }),
              "Processing resolution 12,288,000 gives an image of 12,288,000 \u00d7 20,480 pixels; Capture supports "
              "up to 1,073,741,824 pixels per image. Choose a lower processing resolution.");
    // Beyond the limit on the long edge alone, and beyond what 64-bit integers hold.
    EXPECT_EQ(dataset_error_of([&] { mc::load_processing_region(path, int64_t{1} << 31); }),
              "Processing resolution 3,221,225,472,000 gives an image of 3,221,225,472,000 \u00d7 5,368,709,120 "
              "pixels; Capture supports up to 1,073,741,824 pixels per image. Choose a lower processing resolution.");
    EXPECT_EQ(dataset_error_of([&] { mc::load_processing_region(path, int64_t{1} << 62); }),
              "Processing resolution 6,917,529,027,641,081,856,000 gives an image of 6,917,529,027,641,081,856,000 "
              "\u00d7 11,529,215,046,068,469,760 pixels; Capture supports up to 1,073,741,824 pixels per image. "
              "Choose a lower processing resolution.");
}
