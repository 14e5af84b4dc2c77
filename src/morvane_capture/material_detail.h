#pragma once
// Internal steps of the material module, exposed for its tests.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/material.h"
#include "morvane_capture/models.h"

namespace morvane_capture::detail {

// ---------------------------------------------------------------- processing region

/// CV_32FC1 mean of the three samples of each pixel of an RGB image of any depth.
cv::Mat mask_grey(const cv::Mat& rgb);
/// Largest value of a CV_32FC1 image as a double; NaN as soon as one value is NaN.
double grey_maximum(const cv::Mat& grey);
/// CV_8UC1 0/1: value >= 0.5 * maximum.
cv::Mat select_half_maximum(const cv::Mat& grey, double maximum);

/// Bounding box (left, top, right, bottom) and count of the non-zero pixels of a CV_8UC1 image.
struct SelectionBox {
    int64_t left = 0, top = 0, right = 0, bottom = 0;
    int64_t count = 0;
    int64_t long_edge() const { return std::max(right - left, bottom - top); }
};
SelectionBox selection_box(const cv::Mat& selected);

/// Outcome of the search for the processing resolution that gives the selected region a long
/// edge of the requested size.
struct ResolutionSearch {
    cv::Mat selected;        // selection of the attempt that ended the search
    int64_t resolution = 0;  // the processing resolution of that attempt
};
/// `grey` is the full-size grey mask, `path` names the mask in messages, `target` > 0.
ResolutionSearch search_processing_resolution(const cv::Mat& grey, const fs::path& path, int64_t target);

/// Test seam: called before each resize of the resolution search with its source image and
/// the size asked for. Empty by default.
using RegionResizeHook = std::function<void(const cv::Mat& source, cv::Size size)>;
void set_region_resize_hook_for_tests(RegionResizeHook hook);

// ---------------------------------------------------------------- subject mask

cv::Mat preview_image(const cv::Mat& image);
cv::Mat display_rgb(const cv::Mat& image);
cv::Mat observation_confidence(const std::optional<WordImage>& observation_mask, int64_t light_count,
                               cv::Size preview_shape);
cv::Mat mask_from_file(const fs::path& path, cv::Size shape);

/// Seeds of the automatic segmentation, with the sizes they derive from the short edge.
int64_t border_margin(int rows, int cols);
int64_t morphology_radius(int rows, int cols);
/// GrabCut label image: sure background border, sure foreground centre box, probable
/// background elsewhere.
cv::Mat grabcut_seeds(int rows, int cols);

cv::Mat automatic_material_mask(const cv::Mat& albedo_preview, const cv::Mat& confidence);
cv::Mat largest_central_component(const cv::Mat& mask);

// ---------------------------------------------------------------- material bias

int64_t odd_kernel(int64_t value, int64_t limit);
/// Preview kernel of the local correction for a full-resolution `flatten_scale`.
int64_t local_kernel(int64_t flatten_scale, int preview_width, int preview_height, int full_width);
/// Full-resolution kernel size a preview kernel amounts to (at least 1).
int64_t applied_scale(int64_t kernel, int full_width, int preview_width);
cv::Mat normalized_blur(const cv::Mat& slopes, const cv::Mat& weights, int kernel);
/// n x 10 design of the full cubic, rows in the order of x and y.
cv::Mat polynomial_design(const std::vector<double>& x, const std::vector<double>& y);
/// CV_32FC2 height x width surface of a CV_64FC1 10 x 2 coefficient matrix;
/// std::invalid_argument for another number of rows.
cv::Mat evaluate_polynomial(const cv::Mat& coefficients, cv::Size shape);
/// Positions in the row-major list of n usable pixels that enter the fit.
std::vector<int64_t> polynomial_sample_positions(int64_t n);
/// 10 x 2 CV_64FC1 coefficients of the robust fit (exposed so tests can check the solve).
cv::Mat fit_polynomial_coefficients(const cv::Mat& slopes, const cv::Mat& usable, const cv::Mat& confidence);
cv::Mat fit_polynomial_bias(const cv::Mat& slopes, const cv::Mat& usable, const cv::Mat& confidence);
cv::Mat correction_weight(const cv::Mat& material_mask);
cv::Mat bias_normal_preview(const cv::Mat& bias);
cv::Mat encode_corrected_normals(const cv::Mat& normal_map, const cv::Mat& bias_preview,
                                 const cv::Mat& correction_weight);

}  // namespace morvane_capture::detail
