#pragma once
// Internals of the normal-map reading and flattening, declared for the tests.
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "morvane_capture/flatten.h"

namespace morvane_capture::detail {

/// The check and scaling of a decoded normal-map image (rows x columns x 3 as read_image
/// returns it); `path_text` is named by the refusals.
cv::Mat encoded_normal_from_decoded(const cv::Mat& image, ImageMode mode, const std::string& path_text);

/// Decode, test and scale the normal map at `path`.
cv::Mat read_encoded_normal_file(const fs::path& path);

/// Size of the working copy that is blurred and the kernel applied to it.
struct BlurGeometry {
    int64_t width = 0;
    int64_t height = 0;
    int64_t radius = 0;
    bool operator==(const BlurGeometry&) const = default;
};
BlurGeometry blur_geometry(int64_t rows, int64_t cols, int64_t radius);

/// Blur broad surface detail on a bounded preview, then restore the full shape. The Gaussian
/// blur runs in row bands on `threads` threads (0 = every core), the same bits as one pass.
cv::Mat blur_low_frequency(const cv::Mat& image, int64_t radius, int threads = 1);

/// OpenCV's GaussianBlur (kernel k x k, sigma from k, reflect-101 border) computed in row bands
/// on `threads` threads: every band reads its neighbours' rows, so the result is the bits of
/// the whole-image call.
cv::Mat gaussian_blur_bands(const cv::Mat& image, int k, int threads);

/// Re-centring decode, renormalisation and re-encoding of a difference map, in place.
cv::Mat& normalize_vectors(cv::Mat& normal_map);

/// The 16-bit codes (CV_16UC3, RGB) of one flatten level, as written to its file.
cv::Mat encode_flattened_level(const PreparedFlattening& prepared, int64_t radius,
                               const std::optional<cv::Mat>& output_mask, const FlattenExecution& execution = {});

}  // namespace morvane_capture::detail
