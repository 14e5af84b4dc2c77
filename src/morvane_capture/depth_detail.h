#pragma once
// Internals of the displacement integration, declared for the tests.
#include <vector>

namespace morvane_capture::detail {

/// Frequency of each DFT bin along a side of length n, as the integration uses it: for
/// m = n - n mod 2 and h = n div 2, (j - (h + 1)) / m for j = 0 .. n-1 in 32-bit floats,
/// rotated left by h places.
std::vector<float> integration_frequencies(int n);

}  // namespace morvane_capture::detail
