#pragma once
// Reading capture images (header facts without decoding, full decodes keeping depth) and
// writing 16-bit TIFF files, previews and float EXR files atomically.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "morvane_capture/models.h"

namespace morvane_capture {

namespace fs = std::filesystem;

/// Suffixes decoded by the depth-preserving route (PNG and TIFF).
inline constexpr const char* DEPTH_PRESERVING_SUFFIXES[] = {".png", ".tif", ".tiff"};

/// Header facts of an image opened without decoding pixels.
struct ImageHeader {
    std::string format;  // "PNG", "JPEG" or "TIFF"
    int64_t width = 0;   // as stored, before EXIF orientation
    int64_t height = 0;
    std::string mode;    // "L", "LA", "RGB", "RGBA", "I;16", "F", ...
    int exif_orientation = 1;
};

/// Opens the header of an image; refuses a side of 0 or more than 1,073,741,824 pixels with a
/// DatasetError naming the file. Throws std::system_error for a file that is missing or is
/// not an identifiable image.
ImageHeader open_image(const fs::path& path);

/// Decodes a capture into an RGB array (CV_8UC3, CV_16UC3 or CV_32FC3 ...) and how it was decoded.
std::pair<cv::Mat, ImageMode> read_image(const fs::path& path);

/// (width, height) after orientation, from headers only.
std::pair<int64_t, int64_t> image_dimensions(const fs::path& path);

/// 16-bit TIFF at `path` whatever its suffix (float input truncated, NaN -> 0, saturated).
void write_tiff16(const fs::path& path, const cv::Mat& rgb);
/// Preview whose format follows the suffix: .png, .tif/.tiff, .jpg/.jpeg.
void write_preview(const fs::path& path, const cv::Mat& rgb);

/// 32-bit float OpenEXR with ZIP compression: one channel "Y" for H x W (or H x W x 1),
/// "R", "G", "B" for H x W x 3.
void write_exr(const fs::path& path, const cv::Mat& pixels);
/// Reads an OpenEXR file as CV_32FC3 (RGB) ; a Y-only file gives three equal channels.
cv::Mat read_exr(const fs::path& path);

/// 8-bit codes of `data` stretched from `source_range` (or the finite range of the data).
cv::Mat bytescale(const cv::Mat& data, std::optional<std::pair<double, double>> source_range = std::nullopt);
/// CV_8UC1 or CV_8UC3 RGB image of `data` through bytescale.
cv::Mat array_to_image(const cv::Mat& data, std::optional<std::pair<double, double>> source_range = std::nullopt);

/// Lists a dataset folder.
DatasetManifest discover_dataset(const fs::path& root);
/// True when the file can be opened as an image; no pixel data is decoded.
bool is_readable_image(const fs::path& path);

}  // namespace morvane_capture
