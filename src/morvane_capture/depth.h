#pragma once
// Displacement from an encoded normal map: the gradients implied by the normals integrated in
// the Fourier domain, high-passed by a box blur and stretched to 0..1.
#include <cstdint>

#include <opencv2/core.hpp>

#include "morvane_capture/backends.h"
#include "morvane_capture/callbacks.h"

namespace morvane_capture {

/// How the integration spreads its work and where it may stop. The result is the same bits
/// for every setting.
struct IntegrationExecution {
    /// Threads for the transforms and the per-pixel steps; 0 = every core.
    int64_t workers = 1;
    /// Polled between the transforms (on the calling thread); true raises ProcessingCancelled.
    CancellationCheck should_cancel{};
};

/// Working memory of the integration per pixel of the map, beside the map itself: the two
/// gradient planes transformed in place and the result, 32-bit floats.
inline constexpr uint64_t DISPLACEMENT_BYTES_PER_PIXEL = 12;

/// Returns a rows x columns CV_32FC1 field with minimum 0 and maximum 1 (or all zeros).
/// `normal_map` is rows x columns x (3 or more) with 0.5 meaning a zero component;
/// `iterations` is the side of the high-pass box filter, 0 = automatic. The backend is
/// accepted and not used. Throws DatasetError for unusable input.
cv::Mat integrate_normals_fft(const cv::Mat& normal_map, int64_t iterations, const ArrayBackend& backend,
                              const IntegrationExecution& execution = {});

}  // namespace morvane_capture
