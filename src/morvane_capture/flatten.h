#pragma once
// Encoded normal maps (reading and plausibility check) and flattened normals: the map minus
// its low-frequency part, re-centred on the flat normal and written as a 16-bit TIFF.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include <opencv2/core.hpp>

#include "morvane_capture/callbacks.h"
#include "morvane_capture/models.h"

namespace morvane_capture {

namespace fs = std::filesystem;

inline constexpr int64_t MAX_FLATTEN_KERNEL = 4095;
inline constexpr int64_t MAX_BLUR_WORKING_LONG_EDGE = 2048;
inline constexpr int64_t MAX_BLUR_WORKING_KERNEL = 255;

/// Working memory of one flatten level per pixel of the map: its low frequency (3 floats),
/// its 16-bit codes and the encoder's copy of them.
inline constexpr uint64_t FLATTEN_LEVEL_BYTES_PER_PIXEL = 24;
/// The float map an encoded normal map is read into, per pixel: three 32-bit channels.
inline constexpr uint64_t NORMAL_MAP_BYTES_PER_PIXEL = 12;

/// Read a validated encoded normal map without photographic preprocessing: rows x columns
/// CV_32FC3, 8-bit samples divided by 256 and all others by 65536.
cv::Mat read_encoded_normal(const fs::path& path);

/// Raise a user-facing error when a file is clearly not an RGB normal map.
void validate_encoded_normal(const fs::path& path);

/// Return a safe odd Gaussian kernel for an image shape (rows, columns, ...).
int64_t normalize_flatten_radius(int64_t radius, std::span<const int64_t> shape);

/// Shared inputs of the flatten levels of one job; never modified by a level.
struct PreparedFlattening {
    cv::Mat normal_map;                          // CV_32FC3
    std::optional<cv::Mat> fixed_low_frequency;  // CV_32FC3 of the same shape
};

struct PrepareFlatteningOptions {
    int64_t max_long_edge = 0;
    int64_t reference_processing_resolution = 0;
    /// (height, width) of a whole capture at the job's processing resolution.
    std::optional<std::pair<int64_t, int64_t>> reference_processing_shape{};
    std::optional<CropBox> reference_crop_box{};
    /// The map at `normal_path` as read_encoded_normal returns it, when the caller holds it
    /// already; the file is then not read again.
    std::optional<cv::Mat> decoded_normal_map{};
};

/// How a flatten level spreads its work and where it may stop. The file is the same bits for
/// every setting.
struct FlattenExecution {
    /// Threads for the blur bands and the per-pixel steps; 0 = every core.
    int64_t workers = 1;
    /// Polled between the steps of a level, on the thread that writes it; true raises
    /// ProcessingCancelled before the file is written.
    CancellationCheck should_cancel{};
};

/// Decode and align shared inputs once for one or more flatten levels.
PreparedFlattening prepare_flattening(const fs::path& normal_path, const std::optional<fs::path>& reference_path,
                                      bool use_reference_as_low_frequency,
                                      const PrepareFlatteningOptions& options = {});

/// Generate one flatten level from already decoded and aligned arrays; returns `output_path`.
/// `output_mask` is CV_8UC1 of the map's size, non-zero = keep.
fs::path write_prepared_flattened_normal(const PreparedFlattening& prepared, int64_t radius,
                                         const fs::path& output_path,
                                         const std::optional<cv::Mat>& output_mask = std::nullopt,
                                         const FlattenExecution& execution = {});

/// prepare_flattening followed by write_prepared_flattened_normal.
fs::path generate_flattened_normal(const fs::path& normal_path, const std::optional<fs::path>& reference_path,
                                   int64_t radius, const fs::path& output_path, bool use_reference_as_low_frequency,
                                   const PrepareFlatteningOptions& options = {},
                                   const std::optional<cv::Mat>& output_mask = std::nullopt);

}  // namespace morvane_capture
