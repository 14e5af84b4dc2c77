#pragma once
// Records and enumerations the stages of the processing core hand to each other.
#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

namespace morvane_capture {

namespace fs = std::filesystem;

/// How a capture image was decoded.
enum class ImageMode : int {
    STANDARD_8_BIT = 0,
    RAW_16_BIT = 1,
    TIFF_16_BIT = 2,
};

/// Stage named by a progress event; each member is its text value.
enum class ProgressStage {
    DISCOVERY,
    CALIBRATION,
    PREPROCESSING,
    NORMALS,
    OUTPUT,
    FLATTEN,
    DEPTH,
    COMPLETE,
};

std::string_view to_string(ProgressStage stage);
/// Throws std::invalid_argument for a text that names no stage.
ProgressStage progress_stage_from_string(std::string_view text);

/// Optional set-up images found in a dataset folder.
struct MaskPaths {
    std::optional<fs::path> object_mask;
    std::optional<fs::path> probe_mask;
    std::optional<fs::path> flat_reference;
    bool operator==(const MaskPaths&) const = default;
};

/// The place a file takes in a dataset by its name.
enum class DatasetRole {
    CAPTURE,
    CAPTURE_MASK,
    PROBE_MASK,
    FLAT_REFERENCE,
    FLAT_PHOTO,
};

/// A file that presents itself as an image (by its suffix or its first bytes) and would take
/// `role` by its name, but that cannot be opened as an image.
struct UnreadableImage {
    fs::path path;
    DatasetRole role = DatasetRole::CAPTURE;
    /// Why, as the codec or the operating system says it.
    std::string reason;
    bool operator==(const UnreadableImage&) const = default;
};

/// A discovered dataset; built only by dataset discovery.
struct DatasetManifest {
    fs::path root;
    std::vector<fs::path> images;
    std::vector<fs::path> correction_images;
    MaskPaths masks;
    /// The files that cannot be opened: captures and flat-surface photos, which are left out
    /// of their lists, and the masks chosen by their names, which keep their places; in that
    /// order (captures, masks, photos). The readiness check reports each of them.
    std::vector<UnreadableImage> unreadable_images{};
    bool operator==(const DatasetManifest&) const = default;
};

/// Crop box (left, top, right, bottom); right and bottom exclusive.
using CropBox = std::array<int64_t, 4>;

/// The part of the captures a job processes.
struct ProcessingRegion {
    CropBox crop_box{};
    /// CV_8UC1, exactly the crop box's size; non-zero where a pixel belongs to the region.
    cv::Mat mask;
    int64_t processing_resolution = 0;

    int64_t width() const { return crop_box[2] - crop_box[0]; }
    int64_t height() const { return crop_box[3] - crop_box[1]; }
    /// Fraction of the mask that is set; NaN for a mask without elements.
    double coverage() const;
};

/// One progress report handed to a progress callback.
struct ProgressEvent {
    ProgressStage stage;
    std::string message;
    int64_t current = 0;
    int64_t total = 0;
    bool operator==(const ProgressEvent&) const = default;
};

/// One light direction in image axes: x right, y down, z toward the camera. Components are
/// 64-bit: light files must read back as exactly the values written, and the solver builds
/// its light matrix from these doubles.
struct LightVector {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    bool operator==(const LightVector&) const = default;
};

/// A pixel column and row in a square probe preview, origin top-left.
struct HighlightPosition {
    int64_t x = 0;
    int64_t y = 0;
    bool operator==(const HighlightPosition&) const = default;
};


/// Per-pixel words of unsigned 32-bit bits (OpenCV has no unsigned 32-bit depth).
/// Layout is rows x cols x words, row-major. Copies share the storage.
struct WordImage {
    int rows = 0;
    int cols = 0;
    int words = 0;
    std::shared_ptr<std::vector<uint32_t>> data;

    WordImage() = default;
    WordImage(int rows_, int cols_, int words_)
        : rows(rows_), cols(cols_), words(words_),
          data(std::make_shared<std::vector<uint32_t>>(
              static_cast<size_t>(rows_) * static_cast<size_t>(cols_) * static_cast<size_t>(words_), 0u)) {}

    bool empty() const { return !data || rows == 0 || cols == 0 || words == 0; }
    uint32_t* pixel(int r, int c) {
        return data->data() + (static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)) *
                                  static_cast<size_t>(words);
    }
    const uint32_t* pixel(int r, int c) const {
        return data->data() + (static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c)) *
                                  static_cast<size_t>(words);
    }
};

/// Result of the photometric solve (height x width x 3 float images).
struct PhotometricResult {
    cv::Mat normals;
    cv::Mat pseudo_albedo;
    cv::Mat albedo;
    WordImage observation_mask;
};

/// Files a job wrote.
struct ProcessingOutputs {
    std::optional<fs::path> normal;
    std::optional<fs::path> albedo;
    std::vector<fs::path> flattened_normals;
    std::optional<fs::path> depth;
    std::optional<fs::path> lights;
};

}  // namespace morvane_capture
