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

namespace mc = morvane_capture;

namespace {

const mc::ArrayBackend backend{};

// Encoded map of a height field h(x, y): n = (-h_x, -h_y, 1) / |.|, stored as (n + 1) / 2.
cv::Mat encode_height(int rows, int cols, const std::function<double(double, double)>& h) {
    cv::Mat map(rows, cols, CV_32FC3);
    const double d = 1e-3;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double hx = (h(c + d, r) - h(c - d, r)) / (2 * d);
            const double hy = (h(c, r + d) - h(c, r - d)) / (2 * d);
            const double len = std::sqrt(hx * hx + hy * hy + 1.0);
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

std::string message_of(const cv::Mat& map, int64_t iterations = 0) {
    try {
        mc::integrate_normals_fft(map, iterations, backend);
    } catch (const mc::DatasetError& e) {
        return e.what();
    }
    return "no error";
}

bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST(IntegrationFrequencies, SitOneBinBelowTheUsualGrid) {
    EXPECT_EQ(mc::detail::integration_frequencies(4), (std::vector<float>{-0.25f, 0.0f, -0.75f, -0.5f}));
    EXPECT_EQ(mc::detail::integration_frequencies(5), (std::vector<float>{-0.25f, 0.0f, 0.25f, -0.75f, -0.5f}));
    EXPECT_EQ(mc::detail::integration_frequencies(6),
              (std::vector<float>{-1.0f / 6.0f, 0.0f, 1.0f / 6.0f, -4.0f / 6.0f, -3.0f / 6.0f, -2.0f / 6.0f}));
}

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
    EXPECT_TRUE(same_bytes(mc::integrate_normals_fft(map, 10000, backend), mc::integrate_normals_fft(map, 40, backend)));
    EXPECT_FALSE(same_bytes(mc::integrate_normals_fft(map, 39, backend), mc::integrate_normals_fft(map, 40, backend)));
}

TEST(IntegrateNormals, RefusesUnusableMapsInStepOrder) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat nan_row(1, 100, CV_32FC3, cv::Scalar(0.5, 0.5, 1.0));
    nan_row.at<cv::Vec3f>(0, 3)[1] = nan;
    cv::Mat overflow(4, 4, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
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
    cv::blur(height, low, cv::Size(64, 64));
    const cv::Mat high = height - low;
    cv::Scalar mean_a, std_a, mean_b, std_b;
    cv::meanStdDev(out, mean_a, std_a);
    cv::meanStdDev(high, mean_b, std_b);
    cv::Mat a, b;
    out.convertTo(a, CV_64F);
    high.convertTo(b, CV_64F);
    const double correlation = cv::mean((a - mean_a[0]).mul(b - mean_b[0]))[0] / (std_a[0] * std_b[0]);
    std::printf("correlation with the high-passed height: %.4f\n", correlation);
    EXPECT_NEAR(correlation, 0.973, 0.005);
}

}  // namespace
