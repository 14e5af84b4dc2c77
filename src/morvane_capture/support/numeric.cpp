#include "morvane_capture/support/numeric.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace morvane_capture::support {

// std::nearbyint honours the current rounding mode, which is round-to-nearest-even unless
// somebody changed it; rint/nearbyint are the only standard functions with ties to even.
double round_half_even(double v) { return std::nearbyint(v); }
float round_half_even(float v) { return std::nearbyintf(v); }

namespace {

template <class T>
bool any_nan(std::span<const T> values) {
    return std::any_of(values.begin(), values.end(), [](T v) { return v != v; });
}

// The array library interpolates from whichever neighbour is nearer, which keeps the result
// monotone and exact at both ends; the plain a + (b - a) * t form can differ in the last bit.
double lerp_like_arrays(double a, double b, double t) {
    const double diff = b - a;
    if (t >= 0.5) return b - diff * (1.0 - t);
    return a + diff * t;
}

double percentile_sorted(const std::vector<double>& sorted, double q) {
    const size_t n = sorted.size();
    const double position = static_cast<double>(n - 1) * (q / 100.0);
    double below = std::floor(position);
    if (below < 0) below = 0;
    size_t lo = static_cast<size_t>(below);
    if (lo > n - 1) lo = n - 1;
    const size_t hi = std::min(lo + 1, n - 1);
    const double t = position - static_cast<double>(lo);
    return lerp_like_arrays(sorted[lo], sorted[hi], t);
}

template <class T>
double percentile_impl(std::span<const T> values, double q) {
    if (values.empty() || any_nan(values) || q != q) return std::numeric_limits<double>::quiet_NaN();
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    return percentile_sorted(sorted, q);
}

template <class T>
T median_impl(std::span<const T> values) {
    if (values.empty() || any_nan(values)) return std::numeric_limits<T>::quiet_NaN();
    std::vector<T> v(values.begin(), values.end());
    const size_t n = v.size();
    const size_t mid = n / 2;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid), v.end());
    const T upper = v[mid];
    if (n % 2 == 1) return upper;
    const T lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(mid));
    // Sum, then divide, in the data's own type.
    const T sum = static_cast<T>(lower + upper);
    return static_cast<T>(sum / static_cast<T>(2));
}

}  // namespace

double percentile_linear(std::span<const double> values, double q) { return percentile_impl(values, q); }
double percentile_linear(std::span<const float> values, double q) { return percentile_impl(values, q); }

float median(std::span<const float> values) { return median_impl(values); }
double median(std::span<const double> values) { return median_impl(values); }

}  // namespace morvane_capture::support
