// Material normal bias correction: the scale arithmetic, the robust polynomial, the blur with
// its fallback, the feathered weight, the full-resolution encoding, and a rendered tilted
// plane with a bowl that must come out flat.
#include <algorithm>
#include <cmath>
#include <concepts>
#include <numbers>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/material.h"
#include "morvane_capture/material_detail.h"
#include "support/renderer.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace md = morvane_capture::detail;
namespace mt = morvane_capture::testing;
namespace fs = std::filesystem;

namespace {

// Every option but material_mask must be named: the record has no default.
static_assert(requires {
    mc::MaterialNormalOptions{.light_count = 1,
                              .object_mask_path = std::nullopt,
                              .flatten_scale = 0,
                              .output_path = fs::path("x.tif"),
                              .diagnostic_directory = std::nullopt};
});
// A caller cannot declare an empty record and fill it in later. The assertion above shows the
// other half, that the mask alone may be left out of the list.
static_assert(!std::is_default_constructible_v<mc::MaterialNormalOptions>);

// Inverts the map's coding, where a component n in -1..1 is stored as trunc((n + 1) * 32767): 0
// gives -1, 32767 gives 0 and 65534 gives 1. The truncation costs up to 1/32767 per component, so
// the result is not exactly unit length.
cv::Vec3d decode(const cv::Vec3w& code) {
    return {code[0] / 32767.0 - 1.0, code[1] / 32767.0 - 1.0, code[2] / 32767.0 - 1.0};
}

double angle_to_z_degrees(const cv::Vec3d& n) {
    // The division by the norm lets decoded, slightly short vectors in. Rounding can push the
    // quotient just past 1, where acos would return NaN, hence the clamp.
    return std::acos(std::clamp(n[2] / cv::norm(n), -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

cv::Mat flat_normals(int rows, int cols) { return cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0, 0, 1)); }

// Runs f and turns a DatasetError into its message. If f returns normally the placeholder comes
// back, so a comparison with the expected text fails readably; an exception of another type passes
// through to GoogleTest.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const mc::DatasetError& e) {
        return e.what();
    }
    return "(no DatasetError)";
}

}  // namespace

TEST(MaterialScale, OddKernelTable) {
    struct Case {
        int64_t value, limit, kernel;
    };
    // Even values go up to the next odd one (34 -> 35, 8 -> 9), and zero or negative values give
    // the minimum of 3. The limit caps the result at the largest odd number within it (684 -> 683,
    // 8 -> 7), but the minimum wins over the limit: a limit of 2 still gives 3.
    for (const Case& c : {Case{34, 683, 35}, Case{0, 683, 3}, Case{-5, 683, 3}, Case{8, 100, 9}, Case{9, 100, 9},
                          Case{4000, 683, 683}, Case{4000, 684, 683}, Case{10, 2, 3}, Case{10, 8, 7}}) {
        EXPECT_EQ(md::odd_kernel(c.value, c.limit), c.kernel) << c.value << " " << c.limit;
    }
}

TEST(MaterialScale, WorkedExampleOfASixThousandPixelMap) {
    // 6000 x 4000 has a 1024 x 683 preview.
    struct Case {
        // The requested and the applied scale are in full-resolution pixels, the kernel between
        // them in preview pixels.
        int64_t flatten_scale, kernel, applied;
    };
    // 201 * 1024 / 6000 = 34.3 -> 34 -> kernel 35, and back 35 * 6000 / 1024 = 205.08 -> 205. A
    // scale of 1 rounds to 0 and is lifted to kernel 3, which is 17.6 -> 18 full-resolution
    // pixels. The huge scale is capped by the preview's short edge of 683, giving 4001.95 -> 4002.
    for (const Case& c : {Case{201, 35, 205}, Case{1, 3, 18}, Case{1000000000000LL, 683, 4002}}) {
        SCOPED_TRACE(c.flatten_scale);
        const int64_t kernel = md::local_kernel(c.flatten_scale, 1024, 683, 6000);
        EXPECT_EQ(kernel, c.kernel);
        // The applied scale is worked out from the kernel, not from the request, so it shows the
        // effect of the odd rounding and the limits.
        EXPECT_EQ(md::applied_scale(kernel, 6000, 1024), c.applied);
    }
    // Widths set the ratio, ties to even: 201 * 1024 / 2048 = 100.5 -> 100 -> kernel 101.
    EXPECT_EQ(md::local_kernel(201, 1024, 683, 2048), 101);
    // The feather of a 683-row mask is 10.245 preview pixels: a pixel 5 from the edge.
    cv::Mat mask = cv::Mat::ones(683, 1024, CV_8UC1);
    // With column 0 as the one part outside the mask, the distance to the outside at column c is
    // simply c.
    mask.col(0).setTo(0);
    const cv::Mat weight = md::correction_weight(mask);
    const float t = 5.0f / static_cast<float>(0.015 * 683);
    // A smoothstep of distance over feather: t = 5 / 10.245 = 0.488 gives about 0.482. Column 0
    // has distance 0 and weight 0; column 11 lies beyond 10.245, so its weight has reached 1.
    EXPECT_FLOAT_EQ(weight.at<float>(300, 5), t * t * (3.0f - 2.0f * t));
    EXPECT_EQ(weight.at<float>(300, 0), 0.0f);
    EXPECT_EQ(weight.at<float>(300, 11), 1.0f);
    // The image border does not count as outside: a full mask weighs 1 everywhere.
    EXPECT_EQ(cv::countNonZero(md::correction_weight(cv::Mat::ones(20, 30, CV_8UC1)) != 1.0f), 0);
}

TEST(MaterialPolynomial, GridsDesignAndSamples) {
    // One row per polynomial term, one column per slope channel. The term order is 1, x, y, x²,
    // xy, y², x³, x²y, xy², y³, which the design row checked below fixes as well.
    cv::Mat coefficients = cv::Mat::zeros(10, 2, CV_64FC1);
    coefficients.at<double>(1, 0) = 1.0;  // channel 0 = x
    coefficients.at<double>(2, 1) = 1.0;  // channel 1 = y
    // Coordinates run from -1 at the first pixel to 1 at the last on both axes, whatever the
    // aspect ratio. Here column 3 of 7 and row 1 of 3 are both 0.
    const cv::Mat grid = md::evaluate_polynomial(coefficients, cv::Size(7, 3));
    EXPECT_EQ(grid.at<cv::Vec2f>(0, 0), cv::Vec2f(-1.0f, -1.0f));
    EXPECT_EQ(grid.at<cv::Vec2f>(2, 6), cv::Vec2f(1.0f, 1.0f));
    EXPECT_EQ(grid.at<cv::Vec2f>(1, 3), cv::Vec2f(0.0f, 0.0f));
    // An axis of one pixel has no last pixel to reach 1, so its coordinate is the start of the
    // range, -1, and not the centre 0.
    EXPECT_EQ(md::evaluate_polynomial(coefficients, cv::Size(1, 1)).at<cv::Vec2f>(0, 0), cv::Vec2f(-1.0f, -1.0f));
    EXPECT_THROW(md::evaluate_polynomial(cv::Mat::zeros(9, 2, CV_64FC1), cv::Size(3, 3)), std::invalid_argument);

    const cv::Mat design = md::polynomial_design({0.5}, {-2.0});
    const double expected[10] = {1, 0.5, -2, 0.25, -1, 4, 0.125, -0.5, 2, -8};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(design.at<double>(0, k), expected[k]) << k;

    // The counts lie below, at, just above and far above the cap of 200000 samples. 200001 is the
    // tight case: the spacing is barely more than 1, so careless rounding could repeat a position.
    for (int64_t n : {int64_t{20}, int64_t{200000}, int64_t{200001}, int64_t{786432}, int64_t{1234567}}) {
        SCOPED_TRACE(n);
        const std::vector<int64_t> p = md::polynomial_sample_positions(n);
        ASSERT_EQ(static_cast<int64_t>(p.size()), std::min<int64_t>(n, 200000));
        EXPECT_EQ(p.front(), 0);
        EXPECT_EQ(p.back(), n - 1);
        // Searching for a neighbour pair with first >= second and finding none proves that the
        // positions strictly increase, so no pixel is sampled twice.
        EXPECT_TRUE(std::adjacent_find(p.begin(), p.end(), std::greater_equal<>()) == p.end());
    }
}

TEST(MaterialPolynomial, RobustFitRecoversACubicDespiteOutliers) {
    const int h = 60, w = 80;
    const double truth[10][2] = {{0.1, -0.2}, {0.3, 0.05}, {-0.2, 0.4}, {0.05, 0.0}, {0.02, -0.03},
                                 {0.0, 0.1},  {0.01, 0.0}, {0.0, 0.02}, {-0.04, 0.0}, {0.0, 0.03}};
    cv::Mat slopes(h, w, CV_32FC2);
    cv::Mat usable = cv::Mat::ones(h, w, CV_8UC1);
    cv::Mat confidence = cv::Mat::ones(h, w, CV_32FC1);
    double terms[10];
    for (int r = 0; r < h; ++r) {
        for (int c = 0; c < w; ++c) {
            // These must be the same -1..1 end-to-end coordinates that the fit uses. With another
            // mapping the recovered coefficients would differ from truth even for a perfect fit.
            const double x = c * 2.0 / (w - 1) - 1.0, y = r * 2.0 / (h - 1) - 1.0;
            const cv::Mat d = md::polynomial_design({x}, {y});
            for (int k = 0; k < 10; ++k) terms[k] = d.at<double>(0, k);
            for (int ch = 0; ch < 2; ++ch) {
                double v = 0;
                for (int k = 0; k < 10; ++k) v += truth[k][ch] * terms[k];
                slopes.at<cv::Vec2f>(r, c)[ch] = static_cast<float>(v);
            }
        }
    }
    // 3 % gross outliers, and a column that is not usable at all.
    for (int i = 0; i < h * w; i += 33) slopes.at<cv::Vec2f>(i / w, i % w) += cv::Vec2f(5.0f, -4.0f);
    usable.col(7).setTo(0);
    // NaN and 1e9 in the excluded column: a single one of them reaching the sums would ruin the
    // result. Multiplying by a zero weight would not remove the NaN, so the column has to be left
    // out by the usable mask.
    slopes.col(7).setTo(cv::Scalar(std::nanf(""), 1e9f));
    // A plain least-squares fit would not do here: outliers of 5 on about 3 % of the pixels shift
    // the mean of channel 0 by about 0.15, far beyond the tolerance of 2e-3.
    const cv::Mat fit = md::fit_polynomial_coefficients(slopes, usable, confidence);
    for (int k = 0; k < 10; ++k) {
        EXPECT_NEAR(fit.at<double>(k, 0), truth[k][0], 2e-3) << k;
        EXPECT_NEAR(fit.at<double>(k, 1), truth[k][1], 2e-3) << k;
    }
}

TEST(MaterialPolynomial, DegenerateSamplesGiveTheMinimumNormSolution) {
    // Every usable pixel on one row: y is constant, so the design has rank 4. The minimum-norm
    // answer is finite and still reproduces the row.
    const int h = 9, w = 40;
    // Row 4 of 9 lies at y = 4 * 2 / 8 - 1 = 0, so the six terms that contain y are zero columns
    // in the design. Only 1, x, x² and x³ carry information, and a solver that inverts the normal
    // equations would meet a singular matrix.
    cv::Mat slopes(h, w, CV_32FC2, cv::Scalar(0, 0));
    cv::Mat usable = cv::Mat::zeros(h, w, CV_8UC1);
    usable.row(4).setTo(1);
    for (int c = 0; c < w; ++c) {
        const double x = c * 2.0 / (w - 1) - 1.0;
        slopes.at<cv::Vec2f>(4, c) = cv::Vec2f(static_cast<float>(0.5 * x * x - 0.2), static_cast<float>(0.1 * x));
    }
    const cv::Mat coefficients = md::fit_polynomial_coefficients(slopes, usable, cv::Mat::ones(h, w, CV_32FC1));
    for (int k = 0; k < 10; ++k) EXPECT_TRUE(std::isfinite(coefficients.at<double>(k, 0)));
    // The comparison stays on row 4, the one row with data. It runs through the evaluated bias, so
    // it checks the fit and the grid evaluation together.
    const cv::Mat bias = md::fit_polynomial_bias(slopes, usable, cv::Mat::ones(h, w, CV_32FC1));
    for (int c = 0; c < w; c += 3) {
        EXPECT_NEAR(bias.at<cv::Vec2f>(4, c)[0], slopes.at<cv::Vec2f>(4, c)[0], 1e-5);
        EXPECT_NEAR(bias.at<cv::Vec2f>(4, c)[1], slopes.at<cv::Vec2f>(4, c)[1], 1e-5);
    }
}

TEST(MaterialBlur, WeightedAverageWithMedianFallback) {
    cv::Mat slopes(10, 40, CV_32FC2, cv::Scalar(2.0f, -1.0f));
    cv::Mat weights = cv::Mat::zeros(10, 40, CV_32FC1);
    // Columns 0..9 carry weight: 0..4 hold (4, -3) and 5..9 hold (2, -1). From column 10 on the
    // weight is 0, although the slopes there are still filled in.
    weights(cv::Rect(0, 0, 10, 10)).setTo(1.0f);
    slopes(cv::Rect(0, 0, 5, 10)).setTo(cv::Scalar(4.0f, -3.0f));
    slopes.at<cv::Vec2f>(0, 30) = cv::Vec2f(std::nanf(""), std::nanf(""));  // unweighted NaN: ignored
    // With kernel 3 the window at column 2 sees columns 1..3 and the one at column 7 sees 6..8, so
    // neither crosses the step between columns 4 and 5.
    const cv::Mat out = md::normalized_blur(slopes, weights, 3);
    // Inside the weighted block a uniform neighbourhood keeps its value.
    EXPECT_FLOAT_EQ(out.at<cv::Vec2f>(5, 2)[0], 4.0f);
    EXPECT_FLOAT_EQ(out.at<cv::Vec2f>(5, 7)[1], -1.0f);
    // Far from any weight: the median of the weighted values (50 of 4, 50 of 2 -> 3).
    EXPECT_FLOAT_EQ(out.at<cv::Vec2f>(5, 30)[0], 3.0f);
    // The pixel whose own slope is NaN gets the fallback like its neighbours: -2 is the median of
    // 50 values of -3 and 50 of -1.
    EXPECT_FLOAT_EQ(out.at<cv::Vec2f>(0, 30)[1], -2.0f);
}

TEST(MaterialEncode, FlatInputAndUntouchedPixels) {
    // A flat input with zero bias gives the flat code everywhere.
    const cv::Mat zero_bias(4, 5, CV_32FC2, cv::Scalar(0, 0));
    cv::Mat out = md::encode_corrected_normals(flat_normals(4, 5), zero_bias, cv::Mat::ones(4, 5, CV_32FC1));
    ASSERT_EQ(out.type(), CV_16UC3);
    EXPECT_EQ(cv::countNonZero(out.reshape(1) != 0), 4 * 5 * 3);
    for (int r = 0; r < 4; ++r) {
        // A component of 0 is coded trunc(1 * 32767) = 32767 and a component of 1 as 65534, so a
        // unit normal never reaches 65535.
        for (int c = 0; c < 5; ++c) EXPECT_EQ(out.at<cv::Vec3w>(r, c), cv::Vec3w(32767, 32767, 65534));
    }
    // Where the weight is 0 the input is kept as it is, not renormalised; a NaN component
    // gets the code 0 whether or not the pixel is corrected.
    cv::Mat normals(2, 3, CV_32FC3, cv::Scalar(0.6f, 0.0f, 0.6f));
    normals.at<cv::Vec3f>(0, 1) = cv::Vec3f(std::nanf(""), 0.0f, 1.0f);
    normals.at<cv::Vec3f>(1, 1) = cv::Vec3f(std::nanf(""), 0.0f, 1.0f);
    // Row 0 and pixel (1, 0) stay uncorrected; (1, 1) and (1, 2) are fully corrected. The two NaN
    // pixels thus differ in their weight alone.
    cv::Mat weight = cv::Mat::zeros(2, 3, CV_32FC1);
    weight.at<float>(1, 1) = 1.0f;
    weight.at<float>(1, 2) = 1.0f;
    // Bias and weight have the size of the map, so the values at each pixel apply unchanged,
    // without interpolation from a neighbour.
    out = md::encode_corrected_normals(normals, cv::Mat(2, 3, CV_32FC2, cv::Scalar(0.25f, 0.0f)), weight);
    // (0.6 + 1) * 32767 = 52427.2 -> 52427. Had the input been renormalised, x and z would be
    // 0.707 and the code larger.
    EXPECT_EQ(out.at<cv::Vec3w>(0, 0), cv::Vec3w(52427, 32767, 52427));
    // Without correction the NaN stays in its own component; y and z keep their codes.
    EXPECT_EQ(out.at<cv::Vec3w>(0, 1), cv::Vec3w(0, 32767, 65534));
    // With correction the NaN slope enters the vector's length, and dividing by that length makes
    // all three components NaN, hence three zeros.
    EXPECT_EQ(out.at<cv::Vec3w>(1, 1), cv::Vec3w(0, 0, 0));
    // Corrected: slope 1 - 0.25 = 0.75 -> (0.6, 0, 0.8).
    const cv::Vec3d corrected = decode(out.at<cv::Vec3w>(1, 2));
    EXPECT_NEAR(corrected[0], 0.6, 1e-4);
    EXPECT_NEAR(corrected[2], 0.8, 1e-4);
    // Near-zero z is taken as +1e-8 whatever its sign: the result lies in the image plane
    // in the direction of (nx, ny).
    normals.at<cv::Vec3f>(1, 2) = cv::Vec3f(0.0f, -0.5f, -1e-9f);
    // The slope is -0.5 / 1e-8 = -5e7, which normalises to about (0, -1, 0). If the negative sign
    // of z were kept, the slope would flip and y would come out as +1.
    out = md::encode_corrected_normals(normals, cv::Mat(2, 3, CV_32FC2, cv::Scalar(0.0f, 0.0f)), weight);
    const cv::Vec3d sideways = decode(out.at<cv::Vec3w>(1, 2));
    EXPECT_NEAR(sideways[1], -1.0, 1e-4);
    EXPECT_NEAR(sideways[2], 0.0, 1e-4);
}

TEST(MaterialEncode, OnePreviewRowServesEveryRow) {
    // A 3 x 8 map over a 1 x 4 preview: every output row takes the one bias row.
    cv::Mat out = md::encode_corrected_normals(flat_normals(3, 8), cv::Mat(1, 4, CV_32FC2, cv::Scalar(0.5f, 0.0f)),
                                               cv::Mat::ones(1, 4, CV_32FC1));
    // Removing a bias of 0.5 from a flat normal leaves the vector (-0.5, 0, 1), whose length is
    // sqrt(0.25 + 1) = 1.118.
    const double m = std::sqrt(1.25);
    // The casts truncate, as the encoder does: 18113.2 -> 18113 for x and 62074.7 -> 62074 for z.
    // Rounding would give 62075 and break the exact comparison.
    const cv::Vec3w expected(static_cast<uint16_t>((-0.5 / m + 1.0) * 32767), 32767,
                             static_cast<uint16_t>((1.0 / m + 1.0) * 32767));
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 8; ++c) EXPECT_EQ(out.at<cv::Vec3w>(r, c), expected) << r << " " << c;
    }
    // Rows map end to end: with a 2-row preview the first and last rows take its two rows.
    cv::Mat two(2, 4, CV_32FC2, cv::Scalar(0.0f, 0.0f));
    two.row(1).setTo(cv::Scalar(0.5f, 0.0f));
    // Five rows over two: row 0 takes preview row 0 and row 4 takes preview row 1. The rows
    // between are blends and are not checked.
    out = md::encode_corrected_normals(flat_normals(5, 4), two, cv::Mat::ones(2, 4, CV_32FC1));
    EXPECT_EQ(out.at<cv::Vec3w>(0, 2), cv::Vec3w(32767, 32767, 65534));
    EXPECT_EQ(out.at<cv::Vec3w>(4, 2), expected);
}

TEST(MaterialBias, RefusesMismatchedShapesAndTooFewPixels) {
    const cv::Mat normals = flat_normals(20, 30);
    // The mask is 30 x 20 against 20 x 30 normals. The pixel counts agree, so this is refused only
    // if rows and columns are compared, not the totals.
    EXPECT_EQ(error_of([&] {
                  mc::fit_material_bias(normals, cv::Mat::ones(30, 20, CV_8UC1), cv::Mat::ones(30, 20, CV_32FC1), 0);
              }),
              "Capture mask and normal preview dimensions do not match");
    // 16 usable pixels with nonzero confidence pass; 15 fail. A usable pixel with zero
    // confidence does not count, nor does one whose z is too small.
    cv::Mat mask = cv::Mat::zeros(20, 30, CV_8UC1);
    // Starts with 18 pixels in the mask. Zero confidence at column 0 leaves 17, z = 0.1 at column
    // 1 leaves 16, which passes, and z = -0.15 at column 2 leaves 15, which is refused.
    mask(cv::Rect(0, 0, 18, 1)).setTo(1);
    cv::Mat confidence = cv::Mat::ones(20, 30, CV_32FC1);
    confidence.at<float>(0, 0) = 0.0f;
    cv::Mat tilted = normals.clone();
    tilted.at<cv::Vec3f>(0, 1) = cv::Vec3f(0.99f, 0.0f, 0.1f);
    EXPECT_NO_THROW(mc::fit_material_bias(tilted, mask, confidence, 0));
    tilted.at<cv::Vec3f>(0, 2) = cv::Vec3f(0.99f, 0.0f, -0.15f);
    EXPECT_EQ(error_of([&] { mc::fit_material_bias(tilted, mask, confidence, 0); }),
              "Not enough usable pixels remain for flattening");
}

TEST(MaterialBias, FlatInputHasZeroBiasAndNoLocalScaleWhenNoneIsAsked) {
    const cv::Mat normals = flat_normals(40, 50);
    cv::Mat mask = cv::Mat::zeros(40, 50, CV_8UC1);
    mask(cv::Rect(10, 10, 30, 20)).setTo(1);
    // A negative scale is treated like 0: the polynomial is fitted, the local blur is skipped and
    // the reported scale is 0.
    const mc::MaterialBiasFit fit = mc::fit_material_bias(normals, mask, cv::Mat::ones(40, 50, CV_32FC1), -3);
    EXPECT_EQ(fit.actual_scale, 0);
    EXPECT_EQ(cv::countNonZero(fit.bias.reshape(1) != 0.0f), 0);
    // The 50 x 40 map is small enough to be its own preview, and 7 is already odd and below the
    // short edge, so the scale is reported back unchanged.
    const mc::MaterialBiasFit local = mc::fit_material_bias(normals, mask, cv::Mat::ones(40, 50, CV_32FC1), 7);
    EXPECT_EQ(local.actual_scale, 7);
    // The bias must be exactly zero here, not merely small, in both the polynomial and the local
    // stage.
    EXPECT_EQ(cv::countNonZero(local.bias.reshape(1) != 0.0f), 0);
}

TEST(MaterialBias, CorrectedSlopesHaveMedianZeroInsideTheMask) {
    // Slopes skewed toward zero and scattered without spatial order: no cubic follows them, and
    // a robust fit centres them near neither their median nor their mean. Left of the mask they
    // are steep, and must not move the median.
    const int rows = 60, cols = 80;
    // The standard fixes the output sequence of mt19937, so a given seed yields the same numbers
    // on every platform. The results of the library's distributions are not fixed in this way, so
    // the next line scales to [0, 1) by dividing by 2^32.
    std::mt19937 random(7);
    const auto unit = [&] { return static_cast<double>(random()) / 4294967296.0; };
    cv::Mat normals(rows, cols, CV_32FC3);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            // Two declarators in one statement are evaluated left to right, so u always takes the
            // earlier draw. As two arguments of one call their order would be unspecified.
            const double u = unit(), v = unit();
            // For x the median is 0.4 * 0.25 = 0.1 but the mean about 0.133; for y they are about
            // -0.0375 and -0.075. Centring on the mean would leave a median error far above the
            // 1e-6 allowed below.
            const double sx = c < 20 ? 1.5 : 0.4 * u * u, sy = c < 20 ? 1.5 : -0.3 * v * v * v;
            // Normalising (sx, sy, 1) means that nx / nz gives sx back, which is how the slope is
            // recovered further down.
            const double n = std::sqrt(sx * sx + sy * sy + 1.0);
            normals.at<cv::Vec3f>(r, c) = cv::Vec3f(static_cast<float>(sx / n), static_cast<float>(sy / n),
                                                    static_cast<float>(1.0 / n));
        }
    }
    cv::Mat mask = cv::Mat::zeros(rows, cols, CV_8UC1);
    mask.colRange(20, cols).setTo(1);
    // Run without and with the local stage: the median must be zero after whichever stage comes
    // last, not just after the polynomial.
    for (int64_t flatten_scale : {int64_t{0}, int64_t{9}}) {
        SCOPED_TRACE(flatten_scale);
        const mc::MaterialBiasFit fit = mc::fit_material_bias(normals, mask, cv::Mat::ones(rows, cols, CV_32FC1), flatten_scale);
        for (int channel = 0; channel < 2; ++channel) {
            std::vector<double> corrected;
            for (int r = 0; r < rows; ++r) {
                for (int c = 20; c < cols; ++c) {
                    const cv::Vec3f n = normals.at<cv::Vec3f>(r, c);
                    const float slope = n[channel] / n[2];
                    corrected.push_back(static_cast<double>(slope - fit.bias.at<cv::Vec2f>(r, c)[channel]));
                }
            }
            std::sort(corrected.begin(), corrected.end());
            const size_t half = corrected.size() / 2;
            // 60 rows of 60 masked columns make 3600 values, an even count, so the median is the
            // mean of the two middle ones.
            EXPECT_NEAR((corrected[half - 1] + corrected[half]) / 2.0, 0.0, 1e-6) << channel;
        }
    }
}

namespace {

// A tilted plane with a quadratic bowl inside a disc, on a flat background.
mt::RenderedScene plane_bowl_scene() {
    mt::RenderSpec s;
    s.width = 1400;
    s.height = 1000;
    s.lights = {mt::Vec3{0, 0, 1}};
    // The third number, 440, is the disc's radius in pixels. The coverage expected by the test
    // below repeats it, together with the picture's size, so they must change together.
    s.plane_bowls = {mt::PlaneBowlShape{700, 480, 440, 0.2, -0.1, 0.0005}};
    s.albedo = mt::AlbedoKind::Pattern;
    s.background = mt::BackgroundKind::Textured;
    return mt::render_scene(s, false);
}

}  // namespace

TEST(MaterialNormal, TiltedPlaneWithBowlComesOutFlatInsideItsMask) {
    const mt::RenderedScene scene = plane_bowl_scene();
    mt::TempDir dir;
    // The feather is 0.015 * 731 preview pixels, about 15 full-resolution pixels; stay a
    // little further in, and keep well outside for the untouched pixels.
    cv::Mat inside, outside;
    // A 41 x 41 ellipse takes 20 pixels off the edge, which clears the 15-pixel feather where the
    // correction is only partial.
    cv::erode(scene.subject_mask, inside, cv::getStructuringElement(cv::MORPH_ELLIPSE, {41, 41}));
    // Grown by 4 pixels, so that edge pixels touched by the resized mask are not counted as
    // background that moved.
    cv::dilate(scene.subject_mask, outside, cv::getStructuringElement(cv::MORPH_ELLIPSE, {9, 9}));
    cv::Mat input_max_angle;
    double tilt = 0;
    for (int r = 0; r < scene.normals.rows; ++r) {
        for (int c = 0; c < scene.normals.cols; ++c) {
            if (inside.at<uint8_t>(r, c)) tilt = std::max(tilt, angle_to_z_degrees(scene.normals.at<cv::Vec3d>(r, c)));
        }
    }
    // Guards the premise: the input must really be steep somewhere inside, or coming out flat
    // would prove nothing.
    ASSERT_GT(tilt, 20.0);

    // The slopes of a tilted plane with a quadratic bowl are linear in x and y, which the cubic
    // can represent, so scale 0 must flatten the disc without the local stage. Scale 60 shows that
    // the local stage does not spoil this.
    for (int64_t flatten_scale : {int64_t{0}, int64_t{60}}) {
        SCOPED_TRACE(flatten_scale);
        const fs::path out_path = dir / ("flat_" + std::to_string(flatten_scale) + ".tif");
        const mc::MaterialPreparation prep = mc::generate_material_normal(
            scene.normals, scene.albedo, std::nullopt,
            {.light_count = 1,
             .object_mask_path = std::nullopt,
             .material_mask = scene.subject_mask,
             .flatten_scale = flatten_scale,
             .output_path = out_path,
             .diagnostic_directory = std::nullopt});
        EXPECT_EQ(prep.output_path, out_path);
        // pi * 440² / 1400000 is about 0.434; the tolerance covers the disc's edge after the mask
        // is reduced to the preview.
        EXPECT_NEAR(prep.coverage, std::numbers::pi * 440 * 440 / (1400.0 * 1000.0), 0.01);
        // 60 * 1024 / 1400 = 43.9 -> 44 -> kernel 45 -> 45 * 1400 / 1024 = 61.5 -> 62.
        EXPECT_EQ(prep.flatten_scale, flatten_scale == 0 ? 0 : 62);
        // The checks use the file as written, not a matrix in memory. This reader returns the
        // channels as x, y, z, whereas cv::imread in the next test returns them reversed.
        const auto [encoded, mode] = mc::read_image(out_path);
        ASSERT_EQ(encoded.type(), CV_16UC3);
        ASSERT_EQ(encoded.size(), scene.normals.size());
        double worst = 0;
        int64_t moved = 0;
        for (int r = 0; r < encoded.rows; ++r) {
            for (int c = 0; c < encoded.cols; ++c) {
                const cv::Vec3w code = encoded.at<cv::Vec3w>(r, c);
                if (inside.at<uint8_t>(r, c)) worst = std::max(worst, angle_to_z_degrees(decode(code)));
                // The background is flat, so an untouched pixel has exactly the flat code. One
                // count of difference in one channel is enough to be counted as moved.
                if (!outside.at<uint8_t>(r, c) && code != cv::Vec3w(32767, 32767, 65534)) ++moved;
            }
        }
        EXPECT_LT(worst, 0.2);
        EXPECT_EQ(moved, 0);
    }
}

TEST(MaterialNormal, WritesFourPreviewsInOrderAfterTheMap) {
    const cv::Mat normals = flat_normals(60, 80);
    const cv::Mat albedo(60, 80, CV_32FC3, cv::Scalar::all(0.5));
    cv::Mat mask = cv::Mat::zeros(60, 80, CV_8UC1);
    mask(cv::Rect(20, 10, 40, 40)).setTo(1);
    mt::TempDir dir;
    const fs::path diagnostics = dir / "diagnostics" / "deeper";
    const mc::MaterialPreparation prep =
        mc::generate_material_normal(normals, albedo, std::nullopt,
                                     {.light_count = 4,
                                      .object_mask_path = std::nullopt,
                                      .material_mask = mask,
                                      .flatten_scale = 0,
                                      .output_path = dir / "normal.tif",
                                      .diagnostic_directory = diagnostics});
    EXPECT_DOUBLE_EQ(prep.coverage, 1600.0 / 4800.0);
    // IMREAD_UNCHANGED matters in these reads: by default imread converts to 8-bit BGR, which
    // would hide the depth and channel count being checked.
    const cv::Mat m = cv::imread((diagnostics / "material_mask.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(m.type(), CV_8UC1);
    // The 0/1 mask is written as 0/255: 40 x 40 = 1600 of the 4800 pixels are set.
    EXPECT_EQ(cv::countNonZero(m == 255), 1600);
    EXPECT_EQ(cv::countNonZero(m == 0), 3200);
    const cv::Mat bias = cv::imread((diagnostics / "normal_bias.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(bias.type(), CV_16UC3);
    // A zero bias is drawn as a flat normal, scaled by 65535 and truncated: 0.5 gives 32767.5 ->
    // 32767 and 1 gives 65535. This scale differs from that of the normal map, where 1 is coded
    // 65534.
    EXPECT_EQ(bias.at<cv::Vec3w>(0, 0), cv::Vec3w(65535, 32767, 32767));  // BGR of (0.5, 0.5, 1)
    EXPECT_EQ(cv::imread((diagnostics / "observation_confidence.png").string(), cv::IMREAD_UNCHANGED).type(), CV_16UC1);
    EXPECT_EQ(cv::imread((diagnostics / "correction_weight.png").string(), cv::IMREAD_UNCHANGED).type(), CV_16UC1);

    // A preview that cannot be written stops the call; what came before it stays.
    mt::TempDir second;
    const fs::path blocked = second / "diag";
    // A non-empty folder occupies the third preview's name, so no file can be written there.
    // Unlike removed write permission, this also holds when the tests run as an administrator.
    fs::create_directories(blocked / "observation_confidence.png" / "occupied");
    // The failed write of a preview arrives as an ImageReadError, not as the DatasetError used for
    // unsuitable input.
    EXPECT_THROW(mc::generate_material_normal(normals, albedo, std::nullopt,
                                              {.light_count = 4,
                                               .object_mask_path = std::nullopt,
                                               .material_mask = mask,
                                               .flatten_scale = 0,
                                               .output_path = second / "normal.tif",
                                               .diagnostic_directory = blocked}),
                 mc::ImageReadError);
    EXPECT_TRUE(fs::exists(second / "normal.tif"));
    EXPECT_TRUE(fs::exists(blocked / "material_mask.png"));
    EXPECT_TRUE(fs::exists(blocked / "normal_bias.png"));
    // The two previews before the blocked one exist and the one after it does not. That pins the
    // order: map, mask, bias, confidence, weight.
    EXPECT_FALSE(fs::exists(blocked / "correction_weight.png"));

    // Without a diagnostic folder only the map is written; a rejected mask writes nothing.
    mt::TempDir third;
    EXPECT_THROW(mc::generate_material_normal(normals, albedo, std::nullopt,
                                              {.light_count = 4,
                                               .object_mask_path = std::nullopt,
                                               .material_mask = cv::Mat::zeros(60, 80, CV_8UC1),
                                               .flatten_scale = 0,
                                               .output_path = third / "normal.tif",
                                               .diagnostic_directory = third / "d"}),
                 mc::DatasetError);
    // An empty folder also means that the diagnostic folder "d" was not created, so the mask is
    // rejected before anything touches the disk.
    EXPECT_TRUE(fs::is_empty(third.path()));
}
