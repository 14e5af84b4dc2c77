/*
 * Checks the integration of encoded normal maps into a height field, from the frequency grid and
 * the spectral quotient up to the finished depth image. Input maps come mostly from analytic
 * surfaces, encoded from their slopes, so the height behind them is known. The results are held
 * against a plain double-precision computation, against the high-passed surface, and against each
 * other for different worker counts. Other tests pin the refusal messages, the order of those
 * checks and the points where a run can be cancelled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/depth.h"
#include "morvane_capture/depth_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/callbacks.h"

namespace mc = morvane_capture;

namespace {

const mc::ArrayBackend backend{};

// Encoded map of a height field h(x, y): n = (-h_x, -h_y, 1) / |.|, stored as (n + 1) / 2.
cv::Mat encode_height(int rows, int cols, const std::function<double(double, double)>& h) {
    // The first argument of h is the column and the second the row. Slopes are central differences
    // over 2e-3 pixels, so h is also evaluated slightly outside the image and must be defined
    // there.
    cv::Mat map(rows, cols, CV_32FC3);
    const double d = 1e-3;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double hx = (h(c + d, r) - h(c - d, r)) / (2 * d);
            const double hy = (h(c, r + d) - h(c, r - d)) / (2 * d);
            const double len = std::sqrt(hx * hx + hy * hy + 1.0);
            // The map is stored in x, y, z channel order. A slope of 1 along x gives len =
            // sqrt(2), so n_x = -0.7071 is stored as 0.1464 and n_z = 0.7071 as 0.8536.
            map.at<cv::Vec3f>(r, c) = cv::Vec3f(static_cast<float>((-hx / len + 1) / 2),
                                                static_cast<float>((-hy / len + 1) / 2),
                                                static_cast<float>((1 / len + 1) / 2));
        }
    }
    return map;
}

double two_bumps(double x, double y) {
    return 12.0 * std::exp(-((x - 80) * (x - 80) + (y - 90) * (y - 90)) / (2 * 18.0 * 18.0)) +
           8.0 * std::exp(-((x - 170) * (x - 170) + (y - 110) * (y - 110)) / (2 * 12.0 * 12.0));
}

// Turns the outcome into a string, so that a refusal and a success can be compared in the same
// way. Only DatasetError is caught; another exception type still fails the calling test.
std::string message_of(const cv::Mat& map, int64_t iterations = 0) {
    try {
        mc::integrate_normals_fft(map, iterations, backend);
    } catch (const mc::DatasetError& e) {
        return e.what();
    }
    return "no error";
}

// Bitwise equality, stricter than comparing floats: 0.0 and -0.0 differ here. One memcmp spans all
// the rows, so both matrices must be continuous. Size and type are tested first, which keeps the
// compared length valid for both.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}


// The same integration written out plainly in 64-bit floats on OpenCV's transforms: gradients
// from the normals, their spectra, the quotient on the grid one bin below the usual one, the
// inverse, the box high-pass and the stretch to 0..1. An answer computed another way, against
// which the single-precision result may differ by rounding only.
cv::Mat reference_integration(const cv::Mat& normal, int box) {
    const int H = normal.rows, W = normal.cols;
    cv::Mat gx(H, W, CV_64FC1), gy(H, W, CV_64FC1);
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            const cv::Vec3f n = normal.at<cv::Vec3f>(r, c);
            // The encoded 0.5 is zero, so a grazing normal would divide by zero below. A z within
            // 1e-8 of zero, negative ones included, becomes +1e-8.
            double z = (n[2] - 0.5) * 2.0;
            if (std::abs(z) <= 1e-8) z = 1e-8;
            gx.at<double>(r, c) = -(n[0] - 0.5) * 2.0 / z;
            gy.at<double>(r, c) = -(n[1] - 0.5) * 2.0 / z;
        }
    }
    cv::Mat fx, fy;
    cv::dft(gx, fx, cv::DFT_COMPLEX_OUTPUT);
    cv::dft(gy, fy, cv::DFT_COMPLEX_OUTPUT);
    // Frequencies one bin below the usual grid: (k - 1) / m, or (k - n - 1) / m in the upper half.
    const auto frequency = [](int k, int n) {
        // The divisor is the even number at or below n: 5 gives 4, and 6 stays 6.
        const double m = n - n % 2;
        return (k < n - n / 2 ? k - 1 : k - n - 1) / m;
    };
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            const double u = frequency(c, W), v = frequency(r, H);
            const cv::Vec2d a = fx.at<cv::Vec2d>(r, c), b = fy.at<cv::Vec2d>(r, c);
            const double d = u * u + v * v + 1e-16;
            // Multiplying a + ib by -i gives b - ia, which is why the imaginary parts land in the
            // real slot and the real parts are negated. The 1e-16 in d keeps the division finite
            // where u and v are both zero, at element (1, 1).
            fx.at<cv::Vec2d>(r, c) = (r == 0 && c == 0) ? cv::Vec2d(0, 0)
                                                        : cv::Vec2d((a[1] * u + b[1] * v) / d, -(a[0] * u + b[0] * v) / d);
        }
    }
    // The shifted grid breaks the conjugate symmetry that a real signal's spectrum has, so the
    // inverse is complex. Both channels are kept here and the real one is taken below; a real-only
    // inverse would assume the missing symmetry.
    cv::idft(fx, fx, cv::DFT_SCALE | cv::DFT_COMPLEX_OUTPUT);
    cv::Mat field, low;
    cv::extractChannel(fx, field, 0);
    cv::blur(field, low, cv::Size(box, box));
    cv::Mat depth = field - low;
    double lo = 0, hi = 0;
    cv::minMaxLoc(depth, &lo, &hi);
    cv::Mat out;
    // Maps lo to 0 and hi to 1. The field must not be constant, or hi - lo would be zero.
    depth.convertTo(out, CV_32F, 1.0 / (hi - lo), -lo / (hi - lo));
    return out;
}

// Worked for length 5: the divisor is 4 and the lower part has three entries, giving -1/4, 0 and
// 1/4. Then k = 3 gives (3 - 5 - 1) / 4 = -0.75 and k = 4 gives -0.5. Zero frequency therefore
// sits at index 1, not 0.
TEST(IntegrationFrequencies, SitOneBinBelowTheUsualGrid) {
    EXPECT_EQ(mc::detail::integration_frequencies(4), (std::vector<float>{-0.25f, 0.0f, -0.75f, -0.5f}));
    EXPECT_EQ(mc::detail::integration_frequencies(5), (std::vector<float>{-0.25f, 0.0f, 0.25f, -0.75f, -0.5f}));
    EXPECT_EQ(mc::detail::integration_frequencies(6),
              (std::vector<float>{-1.0f / 6.0f, 0.0f, 1.0f / 6.0f, -4.0f / 6.0f, -3.0f / 6.0f, -2.0f / 6.0f}));
}

// In these cases nothing is left after the high-pass, so there is no range to stretch and the
// output must be plain zeros instead of a division by zero. A box of one subtracts the field from
// itself. The 5 x 7 map gets there through the automatic box, since 7 / 4 is 1 in whole numbers.
TEST(IntegrateNormals, FlatMapAndUnitBoxGiveZeros) {
    const cv::Mat flat(20, 30, CV_32FC3, cv::Scalar(0.5, 0.5, 1.0));
    const cv::Mat bumps = encode_height(40, 60, [](double x, double y) { return 3.0 * std::sin(x / 7.0) * std::cos(y / 5.0); });
    const cv::Mat small = encode_height(5, 7, [](double x, double y) { return 0.3 * x * y; });
    const struct {
        const char* name;
        cv::Mat map;
        int64_t iterations;
    } cases[] = {
        {"flat", flat, 0}, {"box of one", bumps, 1}, {"negative acts as one", bumps, -3}, {"automatic under 8 pixels", small, 0},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const cv::Mat out = mc::integrate_normals_fft(tc.map, tc.iterations, backend);
        ASSERT_EQ(out.type(), CV_32FC1);
        ASSERT_EQ(out.size(), tc.map.size());
        EXPECT_EQ(cv::countNonZero(out), 0);
    }
}

TEST(IntegrateNormals, StretchesToTheUnitRangeAndCapsTheBoxAtTheLongEdge) {
    const cv::Mat map = encode_height(30, 40, [](double x, double y) { return 2.0 * std::sin(x / 6.0) + 0.05 * y * y; });
    const cv::Mat out = mc::integrate_normals_fft(map, 0, backend);
    double lo = 0, hi = 0;
    cv::minMaxLoc(out, &lo, &hi);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 1.0);
    // The long edge of this 30 x 40 map is 40, so 10000 must act exactly like 40. The check with
    // 39 shows that the cap is not lower than that and that the box size does affect the result.
    EXPECT_TRUE(same_bytes(mc::integrate_normals_fft(map, 10000, backend), mc::integrate_normals_fft(map, 40, backend)));
    EXPECT_FALSE(same_bytes(mc::integrate_normals_fft(map, 39, backend), mc::integrate_normals_fft(map, 40, backend)));
}

TEST(IntegrateNormals, RefusesUnusableMapsInStepOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat nan_row(1, 100, CV_32FC3, cv::Scalar(0.5, 0.5, 1.0));
    // This map is both a single row and non-finite. The expected message is the one about
    // components, which fixes the finiteness check ahead of the size check.
    nan_row.at<cv::Vec3f>(0, 3)[1] = nan;
    cv::Mat overflow(4, 4, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    // The largest float doubled is already infinite in single precision. The component itself is
    // finite, so the map passes the first check and is refused at the gradients.
    overflow.at<cv::Vec3f>(1, 1) = cv::Vec3f(std::numeric_limits<float>::max(), 0.5f, 0.5f);
    EXPECT_EQ(message_of(cv::Mat(480, 640, CV_32FC1, cv::Scalar(0.5))),
              "Normal map must be an HxWx3 image, got shape (480, 640)");
    EXPECT_EQ(message_of(cv::Mat(4, 4, CV_32FC2, cv::Scalar(0.5))), "Normal map must be an HxWx3 image, got shape (4, 4, 2)");
    EXPECT_EQ(message_of(nan_row), "Normal map contains non-finite vector components");
    EXPECT_EQ(message_of(cv::Mat(1, 100, CV_32FC3, cv::Scalar(0.5, 0.5, 1.0))),
              "Normal map must be at least 2 x 2 pixels to create displacement");
    EXPECT_EQ(message_of(overflow), "Normal map produced invalid or unbounded surface gradients");
}

TEST(IntegrateNormals, AcceptsSmallMapsExtraChannelsAndGrazingNormals) {
    EXPECT_EQ(message_of(cv::Mat(2, 2, CV_32FC3, cv::Scalar(0.6, 0.4, 0.9))), "no error");
    // The fourth channel is NaN throughout, so acceptance shows that the finiteness check covers
    // just the three vector channels.
    cv::Mat four(8, 8, CV_32FC4, cv::Scalar(0.5, 0.5, 1.0, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(message_of(four), "no error");
    cv::Mat grazing(8, 8, CV_32FC3, cv::Scalar(0.5, 0.5, 1.0));
    grazing.at<cv::Vec3f>(2, 2) = cv::Vec3f(1.0f, 0.5f, 0.5f);  // x gradient about -1e8, still finite
    EXPECT_EQ(message_of(grazing), "no error");
}

// The shifted grid does not integrate exactly; on two bumps the result still follows the
// high-passed height closely. This pins that behaviour.
TEST(IntegrateNormals, FollowsTheHighPassedHeightOfTwoBumps) {
    const int rows = 200, cols = 256;
    const cv::Mat map = encode_height(rows, cols, two_bumps);
    const cv::Mat out = mc::integrate_normals_fft(map, 0, backend);
    cv::Mat height(rows, cols, CV_32FC1);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) height.at<float>(r, c) = static_cast<float>(two_bumps(c, r));
    }
    cv::Mat low;
    // The automatic box for this size: the long edge 256 divided by 4.
    cv::blur(height, low, cv::Size(64, 64));
    const cv::Mat high = height - low;
    cv::Scalar mean_a, std_a, mean_b, std_b;
    cv::meanStdDev(out, mean_a, std_a);
    cv::meanStdDev(high, mean_b, std_b);
    cv::Mat a, b;
    out.convertTo(a, CV_64F);
    high.convertTo(b, CV_64F);
    // Pearson correlation, the mean product of the centred images over both standard deviations.
    // It ignores scale and offset, so the stretch to 0..1 does not matter.
    const double correlation = cv::mean((a - mean_a[0]).mul(b - mean_b[0]))[0] / (std_a[0] * std_b[0]);
    std::printf("correlation with the high-passed height: %.4f\n", correlation);
    EXPECT_NEAR(correlation, 0.973, 0.005);
}

// Sides with large prime factors, odd and even, wide and tall; the automatic box is a quarter
// of the long edge (rows or columns).
TEST(IntegrateNormals, AgreesWithTheTransformInDoublePrecision) {
    const auto surface = [](double x, double y) {
        return 6.0 * std::exp(-((x - 30) * (x - 30) + (y - 20) * (y - 20)) / 150.0) + 0.4 * std::sin(x / 5.0 + y / 9.0);
    };
    const struct {
        int rows, cols;
        int64_t iterations;
        int box;
    } cases[] = {
        {61, 97, 0, 24}, {97, 61, 0, 24}, {90, 50, 0, 22}, {50, 90, 0, 22}, {64, 48, 5, 5}, {2, 2, 2, 2}, {3, 5, 2, 2},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.rows) + " x " + std::to_string(tc.cols));
        cv::Mat map = encode_height(tc.rows, tc.cols, surface);
        // On so small a map the analytic surface is replaced by four hand-picked normals with
        // distinct slopes.
        if (tc.rows == 2) map = (cv::Mat_<cv::Vec3f>(2, 2) << cv::Vec3f(0.6f, 0.4f, 0.9f), cv::Vec3f(0.5f, 0.5f, 1.0f),
                                 cv::Vec3f(0.3f, 0.5f, 0.9f), cv::Vec3f(0.5f, 0.7f, 0.95f));
        const cv::Mat out = mc::integrate_normals_fft(map, tc.iterations, backend);
        ASSERT_EQ(out.size(), map.size());
        // The largest difference of a single pixel, on outputs that span 0..1.
        EXPECT_LE(cv::norm(out, reference_integration(map, tc.box), cv::NORM_INF), 1e-5);
    }
}

// Blocks of rows and columns that do not divide the sides, and a tall map: the same bits on
// one worker as on many.
TEST(IntegrateNormals, SameBitsForEveryWorkerCount) {
    const cv::Mat map = encode_height(203, 157, [](double x, double y) { return 3.0 * std::sin(x / 11.0) * std::cos(y / 7.0); });
    const cv::Mat one = mc::integrate_normals_fft(map, 0, backend, {.workers = 1});
    for (int64_t workers : {2, 3, 16}) {
        EXPECT_TRUE(same_bytes(mc::integrate_normals_fft(map, 0, backend, {.workers = workers}), one)) << workers;
    }
}

TEST(IntegrateNormals, StopsBetweenTheTransforms) {
    const cv::Mat map = encode_height(40, 60, [](double x, double y) { return std::sin(x / 4.0) * y / 10.0; });
    int polls = 0;
    // The callback never asks to stop, because the count is never negative. This run just counts
    // how often cancellation is polled.
    mc::integrate_normals_fft(map, 0, backend, {.should_cancel = [&] { return ++polls < 0; }});
    EXPECT_GE(polls, 6);
    // Cancels at each poll in turn, the last included. The callback answers true a single time, so
    // a run that ignored that answer would finish without throwing.
    for (int stop_at = 1; stop_at <= polls; ++stop_at) {
        int n = 0;
        EXPECT_THROW(mc::integrate_normals_fft(map, 0, backend, {.should_cancel = [&] { return ++n == stop_at; }}),
                     mc::ProcessingCancelled)
            << stop_at;
    }
}

// Element (0, 0) holds the frequencies (-1/6, -1/4) on this grid, not the zero pair, and is
// cleared; its neighbour follows -i (u Gx + v Gy) / (u^2 + v^2 + 1e-16).
TEST(IntegrationQuotient, ClearsElementZeroZero) {
    // Channels are real and imaginary parts: Gx = 1 + 2i and Gy = 3 + 4i. At (0, 1) the sum v Gy
    // is -0.75 - i, times -i gives -1 + 0.75i, and dividing by 1/16 gives (-16, 12).
    const cv::Mat gx(4, 6, CV_32FC2, cv::Scalar(1, 2)), gy(4, 6, CV_32FC2, cv::Scalar(3, 4));
    const cv::Mat q = mc::detail::integration_quotient(gx, gy);
    EXPECT_EQ(q.at<cv::Vec2f>(0, 0), cv::Vec2f(0.0f, 0.0f));
    // (0, 1): u = 0, v = -1/4.
    EXPECT_EQ(q.at<cv::Vec2f>(0, 1), cv::Vec2f(-16.0f, 12.0f));
    // (1, 0): u = -1/6, v = 0.
    EXPECT_FLOAT_EQ(q.at<cv::Vec2f>(1, 0)[0], -12.0f);
    // Here u Gx is -1/6 - i/3, times -i gives -1/3 + i/6, and multiplying by 36 gives (-12, 6). As
    // 1/6 has no exact float, the comparison allows a few units of rounding.
    EXPECT_FLOAT_EQ(q.at<cv::Vec2f>(1, 0)[1], 6.0f);
}

}  // namespace
