/*
 * Checks the size arithmetic around resampling, the cutting and counting of strips, and the limit
 * on processed pixels. Table-driven suites pass each row to one test body, and rows for failures
 * hold the complete error text, so a change of wording breaks them. The remaining tests build
 * images in memory and look at size, type, pixels or storage. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/preprocessing.h"

using namespace morvane_capture;

struct ScaleCase {
    int64_t width, height, resolution;
    int64_t new_width, new_height;
};

class ScaledDimensions : public ::testing::TestWithParam<ScaleCase> {};

// 6000 x 4000 at 1000 gives 666.67 for the short side, which is cut to 666, not rounded to 667.
// 5000 x 1 at 1024 would give 0.2 and is raised to 1.
TEST_P(ScaledDimensions, TruncatesTheShortSide) {
    const auto& c = GetParam();
    auto [w, h] = scaled_dimensions(c.width, c.height, c.resolution);
    EXPECT_EQ(w, c.new_width);
    EXPECT_EQ(h, c.new_height);
}

INSTANTIATE_TEST_SUITE_P(Table, ScaledDimensions,
                         ::testing::Values(ScaleCase{4000, 3000, 1024, 1024, 768}, ScaleCase{3000, 4000, 1024, 768, 1024},
                                           ScaleCase{1000, 1000, 512, 512, 512}, ScaleCase{6000, 4000, 1000, 1000, 666},
                                           ScaleCase{5000, 1, 1024, 1024, 1}, ScaleCase{1, 5000, 1024, 1, 1024},
                                           ScaleCase{800, 600, 1024, 1024, 768}));

struct MessageCase {
    int64_t width, height, resolution;
    const char* message;
};

class ScaledDimensionsFailure : public ::testing::TestWithParam<MessageCase> {};

// The row with height -1 and resolution 0 breaks two rules and fixes their order: the image size
// is reported before the resolution.
TEST_P(ScaledDimensionsFailure, NamesTheProblem) {
    const auto& c = GetParam();
    try {
        scaled_dimensions(c.width, c.height, c.resolution);
        FAIL() << "no error";
    } catch (const DatasetError& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ScaledDimensionsFailure,
    ::testing::Values(MessageCase{0, 480, 1024, "Cannot scale an empty image (0x480)"},
                      MessageCase{640, -1, 0, "Cannot scale an empty image (640x-1)"},
                      MessageCase{640, 480, 0, "Processing resolution must be greater than zero when scaling"}));

TEST(ScaleImage, KeepsTheElementTypeAndAlwaysResamples) {
    cv::Mat big(3000, 4000, CV_16UC3, cv::Scalar(1000, 2000, 3000));
    cv::Mat small = scale_image(big, 1024);
    EXPECT_EQ(small.rows, 768);
    EXPECT_EQ(small.cols, 1024);
    EXPECT_EQ(small.type(), CV_16UC3);

    cv::Mat img(48, 64, CV_8UC3);
    cv::randu(img, 0, 256);
    // 64 is already the long side, so every sample position falls on a source pixel and the
    // Lanczos filter must return the image unchanged.
    cv::Mat same = scale_image(img, 64);
    EXPECT_EQ(cv::norm(same, img, cv::NORM_INF), 0.0);
    // The shape is given as rows, columns and channels, the reverse of OpenCV's width-first sizes.
    cv::Mat shaped = scale_to_shape(img, {30, 40, 3});
    EXPECT_EQ(shaped.rows, 30);
    EXPECT_EQ(shaped.cols, 40);
}

TEST(CropStrip, RowsOfEachPositionShareStorage) {
    cv::Mat img(1000, 4, CV_32FC3, cv::Scalar(0));
    struct Case {
        int64_t position;
        int first, rows;
    };
    // With 256 rows per strip, position 3 starts at row 768 and has the 232 rows left of 1000.
    // Position 4 would start at 1024, so it is clamped to the end and comes back empty, not as an
    // error.
    for (Case c : {Case{0, 0, 256}, Case{3, 768, 232}, Case{4, 1000, 0}, Case{100, 1000, 0}}) {
        cv::Mat s = crop_strip(img, c.position, 256);
        EXPECT_EQ(s.rows, c.rows) << c.position;
        EXPECT_EQ(s.cols, 4);
        if (c.rows) {
            // Equal row pointers show that the strip is a view: writing to it would change the
            // image. An empty strip has no row to compare.
            EXPECT_EQ(s.ptr(0), img.ptr(c.first));
        }
    }
}

TEST(CountStrips, CropBoxBranch) {
    // The crop is 612 - 100 = 512 rows high, exactly two strips of 256; one more row needs a
    // third. The path does not exist, so with a crop box the count must not depend on reading the
    // file.
    EXPECT_EQ(count_strips("/no/such/file.png", 1000, 256, CropBox{0, 100, 500, 612}), 2);
    EXPECT_EQ(count_strips("/no/such/file.png", 1000, 256, CropBox{0, 100, 500, 613}), 3);
    try {
        count_strips("/no/such/file.png", 1000, 256, CropBox{0, 100, 500, 100});
        FAIL();
    } catch (const DatasetError& e) {
        EXPECT_STREQ(e.what(), "Capture mask crop has no usable height: (0, 100, 500, 100)");
    }
    try {
        count_strips("/no/such/file.png", 1000, 0, CropBox{0, 100, 500, 612});
        FAIL();
    } catch (const DatasetError& e) {
        EXPECT_STREQ(e.what(), "Strip height must be greater than zero");
    }
}

struct SizeCase {
    int64_t width, height, resolution;
    const char* message;  // nullptr: passes
};

class ProcessingSize : public ::testing::TestWithParam<SizeCase> {};

// 32768 x 32768 is exactly the limit of 1,073,741,824 pixels and passes, while one more row is
// refused. The row with 3,000,000,000 also exceeds 32-bit integers, so the check has to work in 64
// bits.
TEST_P(ProcessingSize, RefusesMoreThanTheLimit) {
    const auto& c = GetParam();
    if (!c.message) {
        EXPECT_NO_THROW(check_processing_size(c.width, c.height, c.resolution));
        return;
    }
    try {
        check_processing_size(c.width, c.height, c.resolution);
        FAIL();
    } catch (const DatasetError& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessingSize,
    ::testing::Values(
        SizeCase{32768, 32768, 32768, nullptr}, SizeCase{1024, 768, 1024, nullptr},
        SizeCase{32768, 32769, 32769,
                 "Processing resolution 32,769 gives an image of 32,768 \u00d7 32,769 pixels; Capture supports up to "
                 "1,073,741,824 pixels per image. Choose a lower processing resolution."},
        SizeCase{100000, 75000, 100000,
                 "Processing resolution 100,000 gives an image of 100,000 \u00d7 75,000 pixels; Capture supports up "
                 "to 1,073,741,824 pixels per image. Choose a lower processing resolution."},
        SizeCase{3000000000, 1, 3000000000,
                 "Processing resolution 3,000,000,000 gives an image of 3,000,000,000 \u00d7 1 pixels; Capture "
                 "supports up to 1,073,741,824 pixels per image. Choose a lower processing resolution."}));
