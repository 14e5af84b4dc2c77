/*
 * Checks rounding, saturating conversion, percentiles, medians and NaN handling, mostly through
 * tables of inputs and exact results. The cases gather at ties, type limits, infinities, NaN and
 * empty input, where plain C++ casts and comparisons are undefined or depend on argument order.
 * Several checks are repeated in float because its range and precision give different results from
 * double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "morvane_capture/support/numeric.h"

using namespace morvane_capture::support;

namespace {
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(SupportNumeric, RoundHalfEven) {
    // Ties go to the even neighbour, so 2.5 gives 2 and 1.5 gives 2. The value just below 0.5 and
    // 2^52 + 1 would both come out wrong if rounding were done by adding 0.5 and taking the floor.
    const struct {
        double in, out;
    } rows[] = {{0.5, 0.0},   {1.5, 2.0},   {2.5, 2.0},   {-0.5, -0.0}, {-1.5, -2.0}, {-2.5, -2.0},
                {10.5, 10.0}, {11.5, 12.0}, {0.49999999999999994, 0.0}, {2.6, 3.0}, {-2.6, -3.0}, {4503599627370497.0, 4503599627370497.0}};
    for (const auto& r : rows) {
        EXPECT_EQ(round_half_even(r.in), r.out) << r.in;
        EXPECT_EQ(round_half_even(static_cast<float>(r.in)), static_cast<float>(r.out)) << r.in;
    }
    // The table cannot show the sign of zero, because -0.0 compares equal to 0.0.
    EXPECT_TRUE(std::signbit(round_half_even(-0.5)));
    EXPECT_TRUE(std::isnan(round_half_even(NaN)));
}

TEST(SupportNumeric, TruncatingConversions) {
    // Fractions are cut toward zero, values outside the range stop at its nearest end, and NaN
    // becomes 0: 65535.9 gives 255 for 8 bits and 65535 for 16.
    const struct {
        double in;
        int u8, u16;
    } rows[] = {{65535.9, 255, 65535}, {-3.0, 0, 0},     {NaN, 0, 0},   {0.999, 0, 0},  {254.99, 254, 254},
                {255.0, 255, 255},     {1e300, 255, 65535}, {Inf, 255, 65535}, {-Inf, 0, 0}, {-0.9, 0, 0}, {70000.0, 255, 65535}};
    for (const auto& r : rows) {
        EXPECT_EQ(trunc_u8(r.in), r.u8) << r.in;
        EXPECT_EQ(trunc_u16(r.in), r.u16) << r.in;
    }
    EXPECT_EQ(truncate_to<int32_t>(-2.9), -2);
    EXPECT_EQ(truncate_to<int32_t>(-1e20), std::numeric_limits<int32_t>::min());
}

TEST(SupportNumeric, PercentileLinear) {
    const std::vector<double> odd{5.0, 1.0, 3.0, 2.0, 4.0};  // sorted 1..5
    const std::vector<double> even{4.0, 1.0, 3.0, 2.0};      // sorted 1..4
    // The position in the sorted values is q / 100 * (n - 1). For five values and q = 10 it is
    // 0.4, giving 1 + 0.4 * (2 - 1) = 1.4; for four values and q = 75 it is 2.25, giving 3.25.
    const struct {
        const std::vector<double>* v;
        double q, expected;
    } rows[] = {{&odd, 0, 1.0},  {&odd, 100, 5.0}, {&odd, 50, 3.0},  {&odd, 25, 2.0},   {&odd, 10, 1.4},
                {&even, 50, 2.5}, {&even, 1, 1.03}, {&even, 99, 3.97}, {&even, 75, 3.25}, {&even, 100, 4.0}};
    for (const auto& r : rows) EXPECT_DOUBLE_EQ(percentile_linear(std::span<const double>(*r.v), r.q), r.expected) << r.q;

    // The interpolation starts from the nearer neighbour, so both ends stay exact.
    const std::vector<double> two{0.1, 0.7};
    EXPECT_EQ(percentile_linear(std::span<const double>(two), 100.0), 0.7);

    const std::vector<float> f{1.0f, 2.0f, 3.0f, 4.0f};
    EXPECT_DOUBLE_EQ(percentile_linear(std::span<const float>(f), 50), 2.5);
    const std::vector<double> with_nan{1.0, NaN, 3.0};
    // One NaN anywhere makes the result NaN, and so does an empty span.
    EXPECT_TRUE(std::isnan(percentile_linear(std::span<const double>(with_nan), 50)));
    EXPECT_TRUE(std::isnan(percentile_linear(std::span<const double>(), 50)));
}

TEST(SupportNumeric, MedianEvenAndOdd) {
    const std::vector<double> odd{9.0, 1.0, 5.0};
    const std::vector<double> even{9.0, 1.0, 5.0, 2.0};
    EXPECT_EQ(median(std::span<const double>(odd)), 5.0);
    // Sorted, the values are 1, 2, 5, 9, so the median is (2 + 5) / 2.
    EXPECT_EQ(median(std::span<const double>(even)), 3.5);

    // Even count: the mean of the middle two is computed in float, so a sum beyond the float
    // range overflows as it does in the array library.
    const std::vector<float> f{3e38f, 1.0f, 3e38f, 3.1e38f};
    // The middle two are both 3e38; their sum of 6e38 exceeds the float maximum of about 3.4e38.
    EXPECT_EQ(median(std::span<const float>(f)), std::numeric_limits<float>::infinity());
    const std::vector<float> g{1.0f, 2.0f};
    EXPECT_EQ(median(std::span<const float>(g)), 1.5f);

    const std::vector<float> with_nan{1.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f};
    EXPECT_TRUE(std::isnan(median(std::span<const float>(with_nan))));
    EXPECT_TRUE(std::isnan(median(std::span<const double>())));
}

TEST(SupportNumeric, NanRules) {
    // NaN must win from either side. `std::max` would return its first argument here, since
    // comparisons with NaN are false.
    EXPECT_TRUE(std::isnan(nan_max(NaN, 1.0)));
    EXPECT_TRUE(std::isnan(nan_max(1.0, NaN)));
    EXPECT_TRUE(std::isnan(nan_min(1.0f, std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(nan_max(1.0, 2.0), 2.0);
    EXPECT_EQ(nan_min(1.0, 2.0), 1.0);
    EXPECT_EQ(nan_to_num(NaN), 0.0);
    EXPECT_EQ(nan_to_num(Inf), std::numeric_limits<double>::max());
    EXPECT_EQ(nan_to_num(-Inf), std::numeric_limits<double>::lowest());
    // Infinity is replaced by the largest value of the argument's own type, so a float gives the
    // float maximum.
    EXPECT_EQ(nan_to_num(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::max());
    EXPECT_EQ(nan_to_num(-2.5), -2.5);
}
