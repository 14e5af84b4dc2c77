/*
 * Checks the photometric solvers from their single numeric steps up to whole images. Most image
 * tests follow one path: ring_lights gives the directions, make_stack calls lambert or a similar
 * formula per capture and pixel, and the solver's normals, albedo and observation words are
 * compared with values known in advance. Light k, image k and mask bit k belong together
 * throughout, so a reordering in one must be made in the others. Comparisons are exact where the
 * order of floating-point steps is part of the contract, with same_bytes and same_words for whole
 * results; tolerances appear where a solve adds rounding.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/photometric.h"
#include "morvane_capture/photometric_detail.h"
#include "morvane_capture/support/numeric.h"
#include "support/renderer.h"

namespace mc = morvane_capture;
namespace detail = morvane_capture::detail;

namespace {

using Colour = cv::Vec3f;

// Calls colour(k, r, c) for capture k, row r, column c and returns K images of type CV_32FC3. The
// Mat is created inside the capture loop because copying a Mat shares its pixels; one Mat reused
// for all captures would leave K views of the last image.
std::vector<cv::Mat> make_stack(int K, int rows, int cols, const std::function<Colour(int, int, int)>& colour) {
    std::vector<cv::Mat> images;
    for (int k = 0; k < K; ++k) {
        cv::Mat image(rows, cols, CV_32FC3);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) image.at<Colour>(r, c) = colour(k, r, c);
        }
        images.push_back(image);
    }
    return images;
}

// Lights on two rings (elevations 35 and 60 degrees), alternating, unit length.
std::vector<mc::LightVector> ring_lights(int K) {
    std::vector<mc::LightVector> lights;
    for (int k = 0; k < K; ++k) {
        const double elevation = (k % 2 == 0 ? 35.0 : 60.0) * M_PI / 180.0;
        const double azimuth = 2.0 * M_PI * k / K;
        // cos² + sin² of the azimuth is 1, so the length is cos²(elevation) + sin²(elevation) = 1.
        // The z values are sin 35 = 0.574 and sin 60 = 0.866, so an upward-facing pixel is lit in
        // every capture.
        lights.push_back({static_cast<float>(std::cos(elevation) * std::cos(azimuth)),
                          static_cast<float>(std::cos(elevation) * std::sin(azimuth)),
                          static_cast<float>(std::sin(elevation))});
    }
    return lights;
}

// Grey Lambertian pixel with gamma 1: every channel is albedo * max(n.l, 0) / sqrt(0.9999), so
// the capture intensity is albedo * max(n.l, 0) up to float rounding.
Colour lambert(const mc::LightVector& l, const cv::Vec3d& n, double albedo) {
    const double shade = std::max(0.0, n[0] * l.x + n[1] * l.y + n[2] * l.z);
    // The channel weights 0.2989, 0.587 and 0.114 sum to 0.9999. For a grey value v the weighted
    // root is sqrt(0.9999) * v, which this division cancels.
    const float v = static_cast<float>(albedo * shade / std::sqrt(0.9999));
    return {v, v, v};
}

// Compares bits, not values: 0.0 and -0.0 differ, while a NaN equals a NaN with the same bits.
// Type and size are tested first so that the length taken from a also fits b, and both must be
// continuous because memcmp reads one unbroken block.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    return a.type() == b.type() && a.size() == b.size() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

// Dimensions are compared first, then what the two data members point to, so results held in
// separate storage can still be equal.
bool same_words(const mc::WordImage& a, const mc::WordImage& b) {
    return a.rows == b.rows && a.cols == b.cols && a.words == b.words && *a.data == *b.data;
}

// ------------------------------------------------------------------ weighted solve

struct WeightedCase {
    const char* name;
    std::vector<mc::LightVector> lights;
    // One weight per light, in the same order.
    std::vector<double> weights;
    bool solvable;
};

TEST(WeightedGradientSolve, DecidesSolvabilityByCountAndDefiniteness) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // t is a power of two, so t² = 2^-20 has no rounding and the factor 0x1p20 in the cases below
    // cancels it exactly. With the other lights on the x and y axes the normal matrix is diagonal,
    // with eigenvalues 1, 1 and w t².
    const float t = 0x1p-10f;  // light z of t with weight w gives N22 = w t^2 exactly
    // A relative step of 1e-13 is some hundreds of double steps wide: it survives rounding, yet is
    // narrow enough to catch a cut-off that is even slightly different from 1e-7.
    const double just_above = 1e-7 * (1.0 + 1e-13);
    const double just_below = 1e-7 * (1.0 - 1e-13);
    // A pixel is solvable when at least three weights exceed 1e-6 and the smallest eigenvalue
    // exceeds 1e-7, both strictly. The cases separate the two rules: a weight of exactly 1e-6
    // gives an eigenvalue of 1e-6, which passes the second rule, so the count alone rejects it. In
    // the cut-off cases the third weight is about 0.105, which counts, so the eigenvalue alone
    // decides. A NaN weight rejects the pixel even beside three good ones.
    const std::vector<WeightedCase> cases = {
        {"identity", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 1, 1}, true},
        {"two usable weights", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6f, 0, 0.8f}}, {1, 1, 0, 1e-7}, false},
        {"weight of exactly 1e-6 does not count", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 1, 1e-6}, false},
        {"weight just above 1e-6 counts", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, 1, 1.01e-6}, true},
        {"coplanar lights", {{1, 0, 0}, {0, 1, 0}, {0.6f, 0.8f, 0}, {-0.6f, 0.8f, 0}}, {1, 1, 1, 1}, false},
        {"NaN weight", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6f, 0, 0.8f}}, {1, 1, 1, nan}, false},
        {"smallest eigenvalue just above cut-off", {{1, 0, 0}, {0, 1, 0}, {0, 0, t}}, {1, 1, just_above * 0x1p20}, true},
        {"smallest eigenvalue just below cut-off", {{1, 0, 0}, {0, 1, 0}, {0, 0, t}}, {1, 1, just_below * 0x1p20}, false},
        {"smallest eigenvalue exactly at cut-off", {{1, 0, 0}, {0, 1, 0}, {0, 0, t}}, {1, 1, 1e-7 * 0x1p20}, false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const int K = static_cast<int>(tc.lights.size());
        const int C = 4;
        // One pixel, stored capture by capture: channel c of capture k is at k * C + c.
        std::vector<double> observations(static_cast<size_t>(K * C));
        for (int k = 0; k < K; ++k) {
            for (int c = 0; c < C; ++c) observations[static_cast<size_t>(k * C + c)] = 10.0 * k + c + 1;
        }
        // Three gradient components for four channels make 12 values. An unsolvable pixel must
        // return exactly these.
        const std::vector<double> fallback = {-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12};
        const auto L = detail::light_matrix(tc.lights);
        const auto out = detail::weighted_gradient_solve(L, observations, C, tc.weights, fallback);
        ASSERT_EQ(out.solvable.size(), 1u);
        EXPECT_EQ(out.solvable[0], tc.solvable);
        if (!tc.solvable) {
            EXPECT_EQ(out.result, fallback);
            // The fallback values must arrive in storage of their own, so changing the result
            // cannot change the caller's fallback.
            EXPECT_NE(out.result.data(), fallback.data());
        }
    }
}

// With unit axes as lights and weights of 1 the normal matrix is the identity, so gradient
// component k equals the observations of capture k. This also fixes the result layout: per pixel,
// three rows of four channels.
TEST(WeightedGradientSolve, IdentityLightsReturnEachCapturesObservations) {
    const std::vector<mc::LightVector> lights = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<double> observations = {0.5, 0.1, 0.2, 0.3,   // capture 0
                                              0.25, 0.4, 0.5, 0.6,  // capture 1
                                              0.75, 0.7, 0.8, 0.9,  // capture 2
                                              // second pixel: too few weights
                                              1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    // Three weights per pixel. The second pixel has 1, 0, 1, so two count and it takes the
    // fallback although the first pixel in the same call is solved.
    const std::vector<double> weights = {1, 1, 1, 1, 0, 1};
    std::vector<double> fallback(24, 7.0);
    const auto out = detail::weighted_gradient_solve(detail::light_matrix(lights), observations, 4, weights, fallback);
    ASSERT_EQ(out.solvable, (std::vector<bool>{true, false}));
    for (int i = 0; i < 12; ++i) EXPECT_DOUBLE_EQ(out.result[static_cast<size_t>(i)], observations[static_cast<size_t>(i)]);
    for (int i = 12; i < 24; ++i) EXPECT_EQ(out.result[static_cast<size_t>(i)], 7.0);
    // The fallback is an input and must come back unchanged.
    EXPECT_EQ(fallback, std::vector<double>(24, 7.0));
}

TEST(PseudoInverse, DropsSingularValuesAtTheCutOff) {
    // Rank 2: the third singular value is zero and must not blow up.
    const auto L = detail::light_matrix(std::vector<mc::LightVector>{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}});
    // No light has a z part, so the third column of L is zero and the third row of its
    // pseudo-inverse must be zero too. Inverting the zero singular value would put infinities or
    // NaN here.
    const auto P = detail::pseudo_inverse(L);
    EXPECT_TRUE(P.allFinite());
    EXPECT_NEAR(P.row(2).norm(), 0.0, 1e-15);
    // Full rank, so nothing may be dropped: a diagonal of 2, 4, 8 inverts to 0.5, 0.25, 0.125.
    const auto I = detail::pseudo_inverse(detail::light_matrix(std::vector<mc::LightVector>{{2, 0, 0}, {0, 4, 0}, {0, 0, 8}}));
    EXPECT_DOUBLE_EQ(I(0, 0), 0.5);
    EXPECT_DOUBLE_EQ(I(1, 1), 0.25);
    EXPECT_DOUBLE_EQ(I(2, 2), 0.125);
}

TEST(RobustResidualScale, UsesMadThenNoiseThenFloor) {
    const double residual[4] = {1.0, -1.0, 3.0, 0.0};  // median 0.5; |r - 0.5| = .5 1.5 2.5 .5 -> MAD 1.0
    const float intensity[4] = {0.2f, 0.8f, 0.4f, 0.1f};
    double scratch[4];
    // 1.4826 scales the median absolute deviation to a standard deviation for normally distributed
    // data. The sum is 1.4826 + 0.005 * 0.8 + 0.000001 = 1.486601. The noise product is taken in
    // float and widened afterwards, and the floor is added last; the comparison is exact, so
    // another order or precision could fail it.
    const double expected = (1.4826 * 1.0 + static_cast<double>(static_cast<float>(0.005) * 0.8f)) + 1e-6;
    EXPECT_EQ(detail::robust_residual_scale(residual, intensity, 4, scratch), expected);
    // An odd count takes the middle element rather than a mean of two. The first three intensities
    // still contain the brightest, 0.8, so the noise term is unchanged.
    const double odd[3] = {5.0, 1.0, 2.0};  // median 2; deviations 3 1 0 -> MAD 1
    EXPECT_EQ(detail::robust_residual_scale(odd, intensity, 3, scratch),
              (1.4826 + static_cast<double>(static_cast<float>(0.005) * 0.8f)) + 1e-6);
}

// The fast selection against a plain sort, for every capture count the sort paths cover.
TEST(RobustResidualScale, AgreesWithAPlainSortForEveryCount) {
    uint32_t seed = 7;
    const auto next = [&] {
        // Unsigned arithmetic wraps modulo 2^32 and the start value is fixed, so each run tests
        // the same data. The shift keeps 24 bits, and dividing by 2^24 and subtracting 0.5 gives
        // values from -0.5 up to, but not including, 0.5.
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    };
    for (int K = 1; K <= 40; ++K) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<double> r(static_cast<size_t>(K));
            std::vector<float> intensity(static_cast<size_t>(K));
            for (int k = 0; k < K; ++k) {
                // Every third trial rounds to whole numbers between -2 and 2, so larger counts
                // must contain equal residuals, where a faulty selection could pick the wrong
                // neighbour.
                r[static_cast<size_t>(k)] = trial % 3 == 0 ? std::round(next() * 4.0) : next();  // ties too
                intensity[static_cast<size_t>(k)] = static_cast<float>(next() + 0.5);
            }
            // Takes its vector by value, so sorting leaves r in capture order for the call under
            // test. For K = 5 it returns v[2], for K = 4 the mean of v[1] and v[2], for K = 1 the
            // single value.
            const auto median = [](std::vector<double> v) {
                std::sort(v.begin(), v.end());
                const size_t h = v.size() / 2;
                return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2.0;
            };
            const double center = median(r);
            std::vector<double> deviation;
            for (double v : r) deviation.push_back(std::abs(v - center));
            const float brightest = *std::max_element(intensity.begin(), intensity.end());
            const double expected =
                (1.4826 * median(deviation) + static_cast<double>(static_cast<float>(0.005) * brightest)) + 1e-6;
            // The caller supplies the working space, one double per capture.
            std::vector<double> scratch(static_cast<size_t>(K));
            ASSERT_EQ(detail::robust_residual_scale(r.data(), intensity.data(), K, scratch.data()), expected)
                << "K=" << K << " trial " << trial;
        }
    }
}

TEST(CaptureIntensity, AddsRedAndGreenFirstAndAppliesGammaInFloat) {
    const float r = 0.3f, g = 0.6f, b = 0.9f;
    // The weighted squares are 0.0269 + 0.2113 + 0.0923 = 0.3306, the root is 0.575 and the power
    // 1/2.2 gives about 0.778. Float addition is not associative, so the brackets matter for the
    // exact comparison below. The last argument is itself the exponent.
    const float expected = std::pow(
        std::sqrt((static_cast<float>(0.2989) * (r * r) + static_cast<float>(0.587) * (g * g)) +
                  static_cast<float>(0.114) * (b * b)),
        static_cast<float>(1.0 / 2.2));
    EXPECT_EQ(detail::capture_intensity(r, g, b, static_cast<float>(1.0 / 2.2)), expected);
}

// ------------------------------------------------------------------ observation words

TEST(ObservationWords, AllValidMaskSetsOneBitPerCapture) {
    const auto mask = detail::all_valid_observation_mask(2, 3, 35);
    // 35 captures need two words of 32 bits: the first is full and the second holds captures 32 to
    // 34 in its low bits, 1 + 2 + 4 = 7. The unused high bits must stay zero.
    ASSERT_EQ(mask.words, 2);
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(mask.pixel(r, c)[0], 4294967295u);
            EXPECT_EQ(mask.pixel(r, c)[1], 7u);
        }
    }
    EXPECT_EQ(detail::all_valid_observation_mask(1, 1, 32).pixel(0, 0)[0], 4294967295u);
    EXPECT_EQ(detail::all_valid_observation_mask(1, 1, 3).pixel(0, 0)[0], 7u);
}

TEST(ObservationWords, RobustSolveLaysOutOneBitPerCapture) {
    struct Layout {
        int K;
        std::vector<uint32_t> words;
    };
    for (const Layout& layout : {Layout{32, {4294967295u}}, Layout{33, {4294967295u, 1u}},
                                 Layout{35, {4294967295u, 7u}}}) {
        SCOPED_TRACE(layout.K);
        const auto lights = ring_lights(layout.K);
        // The surface faces straight up and all lights are above it, so no capture is shadowed and
        // the solver should keep them all. 32, 33 and 35 captures lie on and just past the word
        // boundary.
        const auto images =
            make_stack(layout.K, 1, 2, [&](int k, int, int) { return lambert(lights[k], {0, 0, 1}, 0.7); });
        const auto out = mc::compute_shadow_aware_normals(lights, images, {.gamma = 1.0});
        // Stops the test on a wrong word count, because the loop below reads that many words
        // through a raw pointer.
        ASSERT_EQ(out.observation_mask.words, static_cast<int>(layout.words.size()));
        for (int c = 0; c < 2; ++c) {
            const uint32_t* words = out.observation_mask.pixel(0, c);
            EXPECT_EQ(std::vector<uint32_t>(words, words + layout.words.size()), layout.words);
        }
    }
}

// ------------------------------------------------------------------ plain and robust edge cases

TEST(PlainSolve, OrthogonalLightsGiveTheThirdCapturesColourAsAlbedo) {
    const std::vector<mc::LightVector> lights = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const Colour third(0.2f, 0.4f, 0.6f);
    const auto images = make_stack(3, 1, 1, [&](int k, int, int) { return k == 2 ? third : Colour(0, 0, 0); });
    // Each channel's gradient is (0, 0, third[c]), so the normal is (0, 0, 1). The albedo is the
    // gradient's z over n_z / 2 + 0.5, which is 1 here, leaving the third capture's colour itself.
    const auto out = mc::compute_normal_map(lights, images, {.gamma = 1.0});
    const auto n = out.normals.at<cv::Vec3d>(0, 0);
    const auto a = out.albedo.at<cv::Vec3d>(0, 0);
    EXPECT_EQ(n, cv::Vec3d(0, 0, 1));
    for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(a[c], static_cast<double>(third[c]));
}

TEST(PlainSolve, DownwardNormalUsesTheAlbedoDivisorFloor) {
    const std::vector<mc::LightVector> lights = {{1, 0, 0}, {0, 1, 0}, {0, 0, -1}};
    const auto images = make_stack(3, 1, 1, [&](int k, int, int) { return k == 2 ? Colour(0.5f, 0.5f, 0.5f) : Colour(0, 0, 0); });
    const auto out = mc::compute_normal_map(lights, images, {.gamma = 1.0});
    EXPECT_EQ(out.normals.at<cv::Vec3d>(0, 0), cv::Vec3d(0, 0, -1));
    // With n_z = -1 the divisor n_z / 2 + 0.5 is 0 and is raised to 1e-8. The gradient's z is
    // -0.5, because the light points down, so the albedo is finite, negative and as large as -5e7.
    EXPECT_DOUBLE_EQ(out.albedo.at<cv::Vec3d>(0, 0)[0], -0.5 / 1e-8);
}

TEST(BothSolvers, BlackAndUnselectedPixelsGetTheFlatNormalAndNoBits) {
    const auto lights = ring_lights(8);
    // Pixel (0, 0) is black in every capture and pixel (1, 1) is taken out by the mask below; the
    // other two are ordinary lit pixels. The normal has unit length: 0.09 + 0.01 + 0.9 = 1.
    const auto images = make_stack(8, 2, 2, [&](int k, int r, int c) {
        return (r == 0 && c == 0) ? Colour(0, 0, 0) : lambert(lights[k], {0.3, 0.1, std::sqrt(0.9)}, 0.5);
    });
    cv::Mat mask(2, 2, CV_8UC1, cv::Scalar(1));
    mask.at<uchar>(1, 1) = 0;
    const auto robust = mc::compute_shadow_aware_normals(lights, images, {.gamma = 1.0, .pixel_mask = mask});
    const auto plain = mc::compute_normal_map(lights, images, {.gamma = 1.0, .pixel_mask = mask});
    for (auto [r, c] : {std::pair{0, 0}, std::pair{1, 1}}) {
        EXPECT_EQ(robust.normals.at<cv::Vec3d>(r, c), cv::Vec3d(0, 0, 1));
        EXPECT_EQ(robust.albedo.at<cv::Vec3d>(r, c), cv::Vec3d(0, 0, 0));
        EXPECT_EQ(robust.observation_mask.pixel(r, c)[0], 0u);
        EXPECT_EQ(plain.normals.at<cv::Vec3d>(r, c), cv::Vec3d(0, 0, 1));
        EXPECT_EQ(plain.albedo.at<cv::Vec3d>(r, c), cv::Vec3d(0, 0, 0));
    }
    // A selected, lit pixel beside them keeps all eight bits and its true normal, so the defaults
    // do not spread to neighbours.
    EXPECT_EQ(robust.observation_mask.pixel(0, 1)[0], 0xFFu);
    EXPECT_NEAR(robust.normals.at<cv::Vec3d>(0, 1)[0], 0.3, 1e-6);
}

TEST(BothSolvers, EmptyMaskFailsBeforeAnyCancellationPoll) {
    const auto lights = ring_lights(4);
    const auto images = make_stack(4, 3, 3, [](int, int, int) { return Colour(0.5f, 0.5f, 0.5f); });
    const cv::Mat mask = cv::Mat::zeros(3, 3, CV_8UC1);
    int polls = 0;
    // The callback counts its calls and never cancels, so the count shows whether the mask was
    // examined before the first poll.
    const mc::ShadowAwareOptions options{.gamma = 2.2, .should_cancel = [&] { ++polls; return false; }, .pixel_mask = mask};
    try {
        mc::compute_shadow_aware_normals(lights, images, options);
        FAIL() << "no error";
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(), "The Capture mask selects no pixels in this processing strip");
    }
    EXPECT_EQ(polls, 0);
    EXPECT_THROW(mc::compute_normal_map(lights, images, {.pixel_mask = mask}), mc::DatasetError);
}

TEST(RobustSolve, PollsOncePerBatchAndStopsAfterTheFirst) {
    const auto lights = ring_lights(3);
    // 65537 pixels are one more than a batch of 65536 holds, so a second batch with a single pixel
    // is needed and two polls are expected.
    const auto images = make_stack(3, 1, 65537, [](int, int, int) { return Colour(0.5f, 0.5f, 0.5f); });
    int polls = 0;
    const auto counting = [&] { ++polls; return false; };
    mc::compute_shadow_aware_normals(lights, images, {.gamma = 1.0, .should_cancel = counting});
    EXPECT_EQ(polls, 2);
    polls = 0;
    // Returns true on the second call, so the first batch passes and the solve must throw without
    // polling again.
    const auto second = [&] { return ++polls == 2; };
    EXPECT_THROW(mc::compute_shadow_aware_normals(lights, images, {.gamma = 1.0, .should_cancel = second}),
                 mc::ProcessingCancelled);
    EXPECT_EQ(polls, 2);
}

TEST(RobustSolve, CastShadowTestNeedsAPositiveShadowRatio) {
    const auto lights = ring_lights(12);
    const cv::Vec3d n(0.2, -0.1, std::sqrt(1.0 - 0.05));
    // The normal has unit length, 0.04 + 0.01 + 0.95, and is lit by all 12 lights. Capture 4 is
    // then cut to a tenth, like a cast shadow, while the other captures agree exactly with one
    // surface.
    const auto images = make_stack(12, 1, 1, [&](int k, int, int) {
        Colour v = lambert(lights[k], n, 0.6);
        return k == 4 ? v * 0.1f : v;
    });
    const auto with_ratio = mc::compute_shadow_aware_normals(lights, images, {.gamma = 1.0});
    // All 12 bits except bit 4, which is 0xFEF. With a ratio of 0 the same dim observation must
    // stay in.
    EXPECT_EQ(with_ratio.observation_mask.pixel(0, 0)[0], 0xFFFu & ~(1u << 4));
    const auto without = mc::compute_shadow_aware_normals(lights, images, {.gamma = 1.0, .shadow_ratio = 0.0});
    EXPECT_EQ(without.observation_mask.pixel(0, 0)[0] & (1u << 4), 1u << 4);
}

// ------------------------------------------------------------------ rendered sphere

struct SphereCapture {
    mc::testing::RenderedScene scene;
    std::vector<mc::LightVector> lights;
    std::vector<cv::Mat> images;  // CV_32FC3 linear (gamma 1)
};

// 96 x 96 grey sphere, 12 lights at 35 and 60 degrees, a x0.1 cast-shadow band across capture
// 3 and specular spots in captures 0 and 5. Linear values with gamma 1: the capture intensity
// is a constant times albedo * max(n.l, 0).
SphereCapture render_sphere() {
    mc::testing::RenderSpec spec;
    spec.lights = mc::testing::ring_lights({35.0, 60.0}, 6);
    spec.spheres = {mc::testing::SphereShape{48, 48, 40}};
    spec.albedo_rgb = {0.6, 0.6, 0.6};
    // The rectangle is x, y, width, height: full width, rows 40 to 53. The band check in the
    // sphere test repeats these rows and capture 3, so change them together.
    spec.shadow_bands = {{3, cv::Rect(0, 40, 96, 14), 0.1}};
    SphereCapture out;
    // The spots are placed from the sphere and the light directions, so both must be set in the
    // spec before this loop.
    for (int k : {0, 5}) {
        const auto& l = spec.lights[static_cast<size_t>(k)];
        spec.specular_spots.push_back(mc::testing::sphere_specular_spot(spec.spheres[0], mc::testing::normalized(l), k));
    }
    out.scene = mc::testing::render_scene(spec);
    for (const auto& l : out.scene.lights()) out.lights.push_back({l[0], l[1], l[2]});
    for (const cv::Mat& linear : out.scene.captures) {
        // A new Mat for each capture: convertTo reuses a destination of matching size and type, so
        // a shared one would make all entries show the last capture.
        cv::Mat f;
        linear.convertTo(f, CV_32FC3);
        out.images.push_back(f);
    }
    return out;
}

// Returns the median angle between two CV_64FC3 normal maps of 96 x 96 pixels. max_radius is a
// fraction of the 40-pixel sphere radius, so 0.8 keeps pixels closer than 32 to the centre and
// leaves out the steep rim. It must be positive, or no angle is collected and there is no median
// to read.
double median_angle_degrees(const cv::Mat& normals, const cv::Mat& truth, double max_radius) {
    std::vector<double> angles;
    for (int r = 0; r < 96; ++r) {
        for (int c = 0; c < 96; ++c) {
            if (std::hypot(c - 48.0, r - 48.0) >= max_radius * 40.0) continue;
            const auto n = normals.at<cv::Vec3d>(r, c);
            const auto t = truth.at<cv::Vec3d>(r, c);
            // Rounding can push the cosine of equal directions slightly past 1, where acos gives
            // NaN; a NaN would also break the ordering nth_element relies on.
            const double cosine = std::clamp(n.dot(t) / (cv::norm(n) * cv::norm(t)), -1.0, 1.0);
            angles.push_back(std::acos(cosine) * 180.0 / M_PI);
        }
    }
    // Partial ordering is enough to put the middle element in place. For an even count this is the
    // upper of the two middle values.
    std::nth_element(angles.begin(), angles.begin() + angles.size() / 2, angles.end());
    return angles[angles.size() / 2];
}

TEST(RenderedSphere, RobustSolveRejectsShadowsAndHighlightsThatMisleadThePlainSolve) {
    const SphereCapture sphere = render_sphere();
    const auto robust = mc::compute_shadow_aware_normals(sphere.lights, sphere.images, {.gamma = 1.0});
    const auto plain = mc::compute_normal_map(sphere.lights, sphere.images, {.gamma = 1.0});
    const cv::Mat& truth = sphere.scene.normals;
    const double robust_error = median_angle_degrees(robust.normals, truth, 0.8);
    const double plain_error = median_angle_degrees(plain.normals, truth, 0.8);
    EXPECT_LT(robust_error, 1e-3);
    // A lower bound on the plain error shows that the shadows and highlights do disturb a solve
    // that keeps them; without it the robust result could be good merely because the scene is
    // easy.
    EXPECT_GT(plain_error, 0.5);
    std::printf("median angular error: robust %.3g deg, plain %.3g deg\n", robust_error, plain_error);

    // Albedo by the channel rule: z of the channel solution over (n_z / 2 + 0.5).
    const double a = 0.6;
    const auto n = truth.at<cv::Vec3d>(48, 60);
    // For n_z = 0.954 this is 0.572 / 0.977, about 0.586. Row 48 lies inside the shadow band, so
    // the albedo must be right although capture 3 is dimmed here.
    EXPECT_NEAR(robust.albedo.at<cv::Vec3d>(48, 60)[0], a * n[2] / (n[2] / 2.0 + 0.5), 1e-5);

    // Bits: 0 in the band, at the spots' centres and wherever the surface faces away.
    const auto bit = [&](int r, int c, int k) { return (robust.observation_mask.pixel(r, c)[0] >> k) & 1u; };
    int checked_band = 0;
    for (int r = 0; r < 96; ++r) {
        for (int c = 0; c < 96; ++c) {
            if (std::hypot(c - 48.0, r - 48.0) >= 0.8 * 40.0) continue;
            const auto t = truth.at<cv::Vec3d>(r, c);
            for (int k = 0; k < 12; ++k) {
                const auto& l = sphere.lights[static_cast<size_t>(k)];
                const double shade = t[0] * l.x + t[1] * l.y + t[2] * l.z;
                if (shade <= 0.0) {
                    EXPECT_EQ(bit(r, c, k), 0u) << r << "," << c << " capture " << k;
                }
            }
            // Where the light grazes the surface, the residuals of the attached shadows widen
            // the robust scale and a dimmed observation no longer stands out: test the band
            // where the light is well above the surface.
            const auto& l3 = sphere.lights[3];
            if (r >= 40 && r < 54 && t[0] * l3.x + t[1] * l3.y + t[2] * l3.z > 0.3) {
                EXPECT_EQ(bit(r, c, 3), 0u) << r << "," << c;
                ++checked_band;
            }
        }
    }
    // Guards against an empty check: if the geometry changed so that few pixels met the condition,
    // the band test would otherwise pass without testing anything.
    EXPECT_GT(checked_band, 100);
    for (const auto& spot : sphere.scene.spec.specular_spots) {
        // Spot positions are fractional, with y as the row and x as the column, so they are
        // rounded to the nearest pixel.
        EXPECT_EQ(bit(static_cast<int>(std::lround(spot.y)), static_cast<int>(std::lround(spot.x)), spot.capture), 0u);
    }
}

// ------------------------------------------------------------------ invariance

TEST(Solvers, ResultsDoNotDependOnThreadsOrBatchSize) {
    const int K = 12, rows = 97, cols = 101;  // enough pixels for 16 pieces
    const auto lights = ring_lights(K);
    // A sphere with a cast-shadow band in one capture, bright spots in another and a mask.
    const auto images = make_stack(K, rows, cols, [&](int k, int r, int c) {
        const double x = (c - cols / 2.0) / (cols / 2.0), y = (r - rows / 2.0) / (rows / 2.0);
        const double rr = x * x + y * y;
        // Outside the sphere the colours follow no surface model, so these pixels give the solver
        // inconsistent data, still fixed by k, r and c so that repeated runs see the same input.
        if (rr >= 1.0) return Colour(0.01f * (k + 1), 0.02f, 0.03f * (r % 3));
        Colour v = lambert(lights[k], {x, y, std::sqrt(1.0 - rr)}, 0.3 + 0.4 * ((r + c) % 5) / 5.0);
        if (k == 3 && r > 20 && r < 30) v *= 0.1f;
        if (k == 7 && (r * cols + c) % 11 == 0) v += Colour(0.8f, 0.8f, 0.8f);
        return v;
    });
    cv::Mat mask(rows, cols, CV_8UC1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) mask.at<uchar>(r, c) = (r * 7 + c * 3) % 13 != 0;
    }
    // The reference run. Each of the other two settings changes one thing, the thread count or the
    // batch size, so a mismatch points to its cause. Batches of 7 split the 9797 unmasked pixels
    // into 1400 pieces, the last one incomplete.
    const detail::SolverExecution serial{.threads = 1, .batch_pixels = 65536};
    const detail::SolverExecution spread{.threads = 16, .batch_pixels = 65536};
    const detail::SolverExecution tiny{.threads = 1, .batch_pixels = 7};
    // The empty optional selects all pixels; the mask drops about one in 13, which shifts the
    // remaining pixels to other batches and threads.
    for (const auto& pixel_mask : {std::optional<cv::Mat>{}, std::optional<cv::Mat>{mask}}) {
        const mc::ShadowAwareOptions options{.gamma = 2.2, .pixel_mask = pixel_mask};
        const auto a = detail::compute_shadow_aware_normals(lights, images, options, serial);
        const auto b = detail::compute_shadow_aware_normals(lights, images, options, spread);
        EXPECT_TRUE(same_bytes(a.normals, b.normals));
        EXPECT_TRUE(same_bytes(a.albedo, b.albedo));
        EXPECT_TRUE(same_words(a.observation_mask, b.observation_mask));
        const auto t = detail::compute_shadow_aware_normals(lights, images, options, tiny);
        EXPECT_TRUE(same_bytes(a.normals, t.normals));
        EXPECT_TRUE(same_bytes(a.albedo, t.albedo));
        EXPECT_TRUE(same_words(a.observation_mask, t.observation_mask));

        const mc::NormalMapOptions plain_options{.gamma = 2.2, .pixel_mask = pixel_mask};
        const auto pa = detail::compute_normal_map(lights, images, plain_options, serial);
        const auto pb = detail::compute_normal_map(lights, images, plain_options, spread);
        EXPECT_TRUE(same_bytes(pa.normals, pb.normals));
        EXPECT_TRUE(same_bytes(pa.albedo, pb.albedo));
    }
    EXPECT_TRUE(same_bytes(detail::compute_pseudo_albedo(images, 2.2, serial),
                           detail::compute_pseudo_albedo(images, 2.2, spread)));
}

// Pixels are solved a few at a time in vector lanes, with an AVX2 kernel where the processor
// has one: neither the instruction set nor the pixels sharing a group may change a bit, also
// for pixels with NaN or infinite observations and for capture counts past the sort networks.
TEST(RobustSolve, ResultsDoNotDependOnInstructionSetOrLaneGrouping) {
    for (const int K : {5, 24, 40}) {
        const int rows = 23, cols = 29;
        const auto lights = ring_lights(K);
        const auto images = make_stack(K, rows, cols, [&](int k, int r, int c) {
            const double x = (c - cols / 2.0) / (cols / 2.0), y = (r - rows / 2.0) / (rows / 2.0);
            // The cap keeps z at or above sqrt(0.05) = 0.22, so the corners, where x² + y² exceeds
            // 1, do not take the root of a negative number and bring in NaN where none is
            // intended.
            const double rr = std::min(0.95, x * x + y * y);
            Colour v = lambert(lights[k], {x, y, std::sqrt(1.0 - rr)}, 0.2 + 0.1 * ((r * 3 + c) % 7));
            if (k % 5 == 1 && r > 8 && r < 14) v *= 0.1f;
            if ((r * cols + c + k) % 17 == 0) v += Colour(0.9f, 0.9f, 0.9f);
            // The NaN moves over columns 5, 6 and 7 with k, so each of these pixels has it in some
            // captures and finite values in others. The infinity below is in every capture of its
            // pixel. The mask further down keeps all four pixels, so they are solved in both
            // rounds.
            if (r == 4 && c == 5 + k % 3) v[0] = std::numeric_limits<float>::quiet_NaN();
            if (r == 6 && c == 7) v[1] = std::numeric_limits<float>::infinity();
            return v;
        });
        cv::Mat mask(rows, cols, CV_8UC1);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) mask.at<uchar>(r, c) = (r * 5 + c) % 7 != 0;
        }
        const detail::SolverExecution wide{.threads = 1};
        const detail::SolverExecution baseline{.threads = 1, .use_avx2 = false};
        // A batch of one pixel gives it no neighbours to share a vector group with, while the
        // baseline run keeps the batches and turns off AVX2.
        const detail::SolverExecution alone{.threads = 1, .batch_pixels = 1};
        for (const auto& pixel_mask : {std::optional<cv::Mat>{}, std::optional<cv::Mat>{mask}}) {
            const mc::ShadowAwareOptions options{.gamma = 2.2, .pixel_mask = pixel_mask};
            const auto a = detail::compute_shadow_aware_normals(lights, images, options, wide);
            for (const auto& other : {baseline, alone}) {
                const auto b = detail::compute_shadow_aware_normals(lights, images, options, other);
                EXPECT_TRUE(same_bytes(a.normals, b.normals)) << "K=" << K;
                EXPECT_TRUE(same_bytes(a.albedo, b.albedo)) << "K=" << K;
                EXPECT_TRUE(same_words(a.observation_mask, b.observation_mask)) << "K=" << K;
            }
        }
    }
}

TEST(PseudoAlbedo, TakesTheLargestPowerAndLetsNaNWin) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<cv::Mat> images = {cv::Mat(1, 2, CV_32FC3, cv::Scalar(0.5, 0.9, 0.1)),
                                   cv::Mat(1, 2, CV_32FC3, cv::Scalar(0.7, 0.2, 0.1))};
    // The first image holds 0.1 at this place, so the NaN has to win over a valid sample.
    images[1].at<Colour>(0, 1)[2] = nan;
    const cv::Mat one = mc::compute_pseudo_albedo(std::span(images).first(1), 2.2);
    EXPECT_EQ(one.at<Colour>(0, 0)[0], std::pow(0.5f, static_cast<float>(2.2)));
    const cv::Mat both = mc::compute_pseudo_albedo(images, 2.2);
    // The maximum is taken per channel: the first comes from the second image, 0.7^2.2, about
    // 0.456, and the second from the first image, 0.9^2.2, about 0.793.
    EXPECT_EQ(both.at<Colour>(0, 0)[0], std::pow(0.7f, static_cast<float>(2.2)));
    EXPECT_EQ(both.at<Colour>(0, 0)[1], std::pow(0.9f, static_cast<float>(2.2)));
    EXPECT_TRUE(std::isnan(both.at<Colour>(0, 1)[2]));
}

// One power of the largest sample per channel gives the bits of the largest of every capture's
// power: zeros, infinities, NaN and negative samples included, for several exponents.
TEST(PseudoAlbedo, SameBitsAsThePowerOfEveryCapture) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Negative samples are the delicate case: -0.25 to the power 2.2 or 0.45 is NaN and must win,
    // but to the power 3 it is -0.015625 and loses to any larger sample. Taking the maximum before
    // the power has to respect both.
    const float specials[] = {0.0f, -0.0f, 1.0f, 1e-30f, 0.99999994f, inf, nan, -0.25f, 5e-4f, 1.0001f};
    const int K = 7, rows = 13, cols = 57;
    std::vector<cv::Mat> images;
    cv::RNG rng(17);
    for (int k = 0; k < K; ++k) {
        cv::Mat image(rows, cols, CV_32FC3);
        rng.fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                // Hits one pixel in 11, shifted by 3 per capture, so special values mostly meet
                // ordinary samples of the other captures. The channel changes with k.
                if ((r * cols + c + 3 * k) % 11 == 0) image.at<Colour>(r, c)[k % 3] = specials[(r + c + k) % 10];
            }
        }
        images.push_back(image);
    }
    for (const double gamma : {2.2, 1.0, 0.45, 3.0}) {
        const float exponent = static_cast<float>(gamma);
        for (const int count : {1, K}) {
            const auto stack = std::span(images).first(static_cast<size_t>(count));
            cv::Mat expected = cv::Mat(rows, cols, CV_32FC3);
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    for (int ch = 0; ch < 3; ++ch) {
                        float v = std::pow(stack[0].at<Colour>(r, c)[ch], exponent);
                        // The reference applies the power to each capture first and then merges
                        // with nan_max, which lets NaN through where a plain comparison could lose
                        // it depending on the order.
                        for (int k = 1; k < count; ++k) v = mc::support::nan_max(v, std::pow(stack[k].at<Colour>(r, c)[ch], exponent));
                        expected.at<Colour>(r, c)[ch] = v;
                    }
                }
            }
            EXPECT_TRUE(same_bytes(mc::compute_pseudo_albedo(stack, gamma), expected)) << gamma << " " << count;
        }
    }
}

TEST(AlbedoMap, KeepsTheChannelCount) {
    const std::vector<mc::LightVector> lights = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    std::vector<cv::Mat> images;
    // The captures are (3, 0), (0, 4) and (0, 0). With unit axes as lights, channel 0 has the
    // gradient (3, 0, 0) and channel 1 has (0, 4, 0), whose lengths 3 and 4 are the expected
    // albedos. Two channels go in as float and two come out as double.
    for (int k = 0; k < 3; ++k) images.emplace_back(2, 2, CV_32FC2, cv::Scalar(3.0 * (k == 0), 4.0 * (k == 1)));
    const cv::Mat rho = mc::compute_albedo_map(lights, images, mc::ArrayBackend{});
    EXPECT_EQ(rho.type(), CV_64FC2);
    EXPECT_DOUBLE_EQ(rho.at<cv::Vec2d>(1, 1)[0], 3.0);
    EXPECT_DOUBLE_EQ(rho.at<cv::Vec2d>(1, 1)[1], 4.0);
}

}  // namespace
