#pragma once
// The array-library number semantics the system's results are defined by, in one place:
// rounding ties to even, truncating conversions, linear percentiles, medians, NaN rules.
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace morvane_capture::support {

/// Nearest integer value, ties to even (0.5 -> 0, 1.5 -> 2, 2.5 -> 2).
double round_half_even(double v);
float round_half_even(float v);

/// Float -> integer conversion that drops the fraction: NaN -> 0, saturates at both ends.
template <class Int>
Int truncate_to(double v) {
    if (v != v) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}
inline uint8_t trunc_u8(double v) { return truncate_to<uint8_t>(v); }
inline uint16_t trunc_u16(double v) { return truncate_to<uint16_t>(v); }

/// Linear-interpolation percentile (q in 0..100) of the values; NaN if empty or any NaN.
double percentile_linear(std::span<const double> values, double q);
double percentile_linear(std::span<const float> values, double q);

/// Median; an even count gives the mean of the two middle values computed in T.
/// Any NaN gives NaN; empty gives NaN.
float median(std::span<const float> values);
double median(std::span<const double> values);

/// Min / max that return NaN as soon as either operand is NaN.
inline double nan_max(double a, double b) { return (a != a || b != b) ? std::numeric_limits<double>::quiet_NaN() : (a > b ? a : b); }
inline double nan_min(double a, double b) { return (a != a || b != b) ? std::numeric_limits<double>::quiet_NaN() : (a < b ? a : b); }
inline float nan_max(float a, float b) { return (a != a || b != b) ? std::numeric_limits<float>::quiet_NaN() : (a > b ? a : b); }
inline float nan_min(float a, float b) { return (a != a || b != b) ? std::numeric_limits<float>::quiet_NaN() : (a < b ? a : b); }

/// NaN -> 0, +inf -> largest finite, -inf -> lowest finite of the type.
inline double nan_to_num(double v) {
    if (v != v) return 0.0;
    if (v == std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::max();
    if (v == -std::numeric_limits<double>::infinity()) return std::numeric_limits<double>::lowest();
    return v;
}
inline float nan_to_num(float v) {
    if (v != v) return 0.0f;
    if (v == std::numeric_limits<float>::infinity()) return std::numeric_limits<float>::max();
    if (v == -std::numeric_limits<float>::infinity()) return std::numeric_limits<float>::lowest();
    return v;
}

}  // namespace morvane_capture::support
