#pragma once
// The capture mask and the material: the processing region a capture mask selects, an
// automatic subject mask for the mask editor, and a correction of the slow tilt and curvature
// of a material normal map.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include <opencv2/core.hpp>

#include "morvane_capture/models.h"
#include "morvane_capture/support/required.h"

namespace morvane_capture {

namespace fs = std::filesystem;

/// Largest long edge of the preview the subject mask and the material fit work on.
inline constexpr int MATERIAL_PREVIEW_SIZE = 1024;
/// Smallest accepted fraction of preview pixels in a subject mask.
inline constexpr double MIN_MATERIAL_COVERAGE = 0.05;
/// Rows per chunk when the material correction is applied at full resolution.
inline constexpr int APPLY_CHUNK_ROWS = 512;
/// Most pixels that enter the polynomial fit of the material bias.
inline constexpr int64_t POLYNOMIAL_SAMPLE_LIMIT = 200000;

// ---------------------------------------------------------------- processing region

/// Named arguments of processing_region_from_mask.
struct RegionFromMaskOptions {
    /// Path named in the error message; none gives the message without a path.
    std::optional<fs::path> source = std::nullopt;
    /// Stored unchanged in the record.
    int64_t processing_resolution = 0;
    /// When above 0, the box is widened along its long axis up to this long edge.
    int64_t target_long_edge = 0;
};

/// The region of `selected` (single-channel 8-bit, non-zero = selected): its bounding box,
/// widened toward `target_long_edge`, and the selection cut out with that box (0/1).
/// DatasetError when fewer than 16 pixels are selected.
ProcessingRegion processing_region_from_mask(const cv::Mat& selected, const RegionFromMaskOptions& options = {});

/// The processing region of the capture mask at `path` for a requested long edge of the
/// selected region (0 or less = source size). DatasetError for an all-black mask, too few
/// selected pixels or a processing size above the image limit; read_image's errors pass.
ProcessingRegion load_processing_region(const fs::path& path, int64_t resolution);

// ---------------------------------------------------------------- subject mask

/// Result of estimate_material_mask, all at preview size.
struct MaterialMaskEstimate {
    /// CV_8UC1, 1 = subject, 0 = elsewhere.
    cv::Mat material_mask;
    /// CV_32FC1 in 0..1: fraction of captures whose observation was valid.
    cv::Mat confidence;
    /// CV_32FC3: the albedo reduced to a long edge of at most MATERIAL_PREVIEW_SIZE.
    cv::Mat albedo_preview;
};

/// Subject mask of an albedo-like RGB image (any value scale), from `material_mask` when
/// given (any size, non-zero = subject), else from the capture-mask file, else by automatic
/// segmentation. `light_count` below 1 counts as 1. DatasetError when the mask covers less
/// than MIN_MATERIAL_COVERAGE of the preview, or when the mask file is all black.
MaterialMaskEstimate estimate_material_mask(const cv::Mat& albedo, const std::optional<WordImage>& observation_mask,
                                            int64_t light_count,
                                            const std::optional<fs::path>& object_mask_path = std::nullopt,
                                            const std::optional<cv::Mat>& material_mask = std::nullopt);

// ---------------------------------------------------------------- material normal correction

using support::Required;

/// Named arguments of generate_material_normal; only material_mask may be left out.
struct MaterialNormalOptions {
    /// Number of captures the observation bits describe.
    Required<int64_t> light_count;
    Required<std::optional<fs::path>> object_mask_path;
    /// Ready subject mask of any size (non-zero = subject).
    std::optional<cv::Mat> material_mask = std::nullopt;
    /// Kernel size in full-resolution pixels of the local correction; 0 or less: global only.
    Required<int64_t> flatten_scale;
    /// Where the corrected normal map goes, as a 16-bit TIFF.
    Required<fs::path> output_path;
    /// Folder for the four diagnostic previews; none writes none.
    Required<std::optional<fs::path>> diagnostic_directory;
};

/// What generate_material_normal did.
struct MaterialPreparation {
    fs::path output_path;
    /// Fraction of preview pixels inside the material mask.
    double coverage;
    /// Full-resolution kernel size of the local correction applied; 0 when none was.
    int64_t flatten_scale;
    bool operator==(const MaterialPreparation&) const = default;
};

/// Preview-size slope bias (CV_32FC2: x/z, y/z) and the full-resolution kernel size of the
/// local correction actually applied (0 when none).
struct MaterialBiasFit {
    cv::Mat bias;
    int64_t actual_scale = 0;
};

/// Fits the slope bias of `normal_map` (H x W x 3 floats) inside `material_mask` (preview-size
/// CV_8UC1, non-zero = inside) with the preview-size CV_32FC1 `confidence`.
/// DatasetError when the mask does not have the preview's size or fewer than 16 usable pixels
/// with nonzero confidence remain.
MaterialBiasFit fit_material_bias(const cv::Mat& normal_map, const cv::Mat& material_mask, const cv::Mat& confidence,
                                  int64_t flatten_scale);

/// Corrects the slow tilt and curvature of `normal_map` inside the material and writes it as
/// a 16-bit normal-map TIFF (plus four previews when a diagnostic folder is given).
MaterialPreparation generate_material_normal(const cv::Mat& normal_map, const cv::Mat& albedo,
                                             const std::optional<WordImage>& observation_mask,
                                             const MaterialNormalOptions& options);

}  // namespace morvane_capture
