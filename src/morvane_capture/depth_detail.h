#pragma once
// Internals of the displacement integration, declared for the tests.
#include <vector>

#include <opencv2/core.hpp>

namespace morvane_capture::detail {

/// Frequency of each DFT bin along a side of length n, as the integration uses it: for
/// m = n - n mod 2 and h = n div 2, (j - (h + 1)) / m for j = 0 .. n-1 in 32-bit floats,
/// rotated left by h places.
std::vector<float> integration_frequencies(int n);

/// The integrated spectrum -i (u Gx + v Gy) / (u^2 + v^2 + 1e-16) of two full complex spectra
/// (rows x columns CV_32FC2), element (0, 0) cleared: the element rule the integration applies.
cv::Mat integration_quotient(const cv::Mat& frequency_x, const cv::Mat& frequency_y);

}  // namespace morvane_capture::detail
