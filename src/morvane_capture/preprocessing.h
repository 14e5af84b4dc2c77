#pragma once
// Capture preprocessing and the strip cache: every capture of a job is scaled to the
// processing resolution, corrected (gamma, flat-surface photo, normalisation), stored once in
// an on-disk cache inside the dataset folder and handed out in horizontal strips that view the
// read-only mapped cache file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/callbacks.h"
#include "morvane_capture/models.h"
#include "morvane_capture/support/required.h"

namespace morvane_capture {

namespace fs = std::filesystem;

/// Version of the cache format: part of the folder name, of every key and of every entry.
inline constexpr int STRIP_CACHE_VERSION = 2;
/// The cache folder relative to a dataset's root folder.
inline const fs::path STRIP_CACHE_DIRECTORY = fs::path(".morvane-cache") / "processed-v2";
/// Element type of working images, cache entries and strips (CV_32F, three channels).
inline constexpr int STRIP_CACHE_DTYPE = CV_32F;
/// Free space that must remain on the volume beyond what the cache still needs.
inline constexpr int64_t STRIP_CACHE_FREE_SPACE_RESERVE = 1073741824;
/// Largest image, in pixels, the system processes.
inline constexpr int64_t MAX_PROCESSING_PIXELS = 1073741824;

/// A value an options record cannot be built without (no default constructor).
using support::Required;

// ---- scaling and strips ----

/// (new width, new height) for a long edge of `resolution` pixels; the short side is truncated
/// and kept at least 1. DatasetError for an empty image or a resolution below 1.
std::pair<int64_t, int64_t> scaled_dimensions(int64_t width, int64_t height, int64_t resolution);

/// DatasetError when a (scaled) image of width x height would exceed MAX_PROCESSING_PIXELS;
/// `resolution` is the processing resolution that gave that size, for the message.
void check_processing_size(int64_t width, int64_t height, int64_t resolution);

/// Lanczos-4 resample to scaled_dimensions(...) in the input's element type (always resampled).
cv::Mat scale_image(const cv::Mat& image, int64_t resolution = 1024);
/// Lanczos-4 resample to rows = shape[0], columns = shape[1].
cv::Mat scale_to_shape(const cv::Mat& image, const std::vector<int64_t>& shape);

/// Rows [position * height, min((position + 1) * height, rows)) as a view; zero rows past the end.
cv::Mat crop_strip(const cv::Mat& image, int64_t read_position, int64_t strip_height);

/// Number of strips of a capture (or of a crop box in processed-image coordinates).
int64_t count_strips(const fs::path& path, int64_t resolution, int64_t strip_height,
                     const std::optional<CropBox>& crop_box = std::nullopt);

// ---- strips and the cache ----

/// Rows of a working image, RGB, CV_32FC3, read-only. A cached strip views the pages of the
/// mapped cache file that `owner` keeps alive (and keeps the entry from being evicted by any
/// process while it lives); an uncached one views its working image.
struct Strip {
    cv::Mat pixels;
    std::shared_ptr<const void> owner;
};

/// (capture path, flat-surface photo path or none).
using CaptureInput = std::pair<fs::path, std::optional<fs::path>>;

struct LoadOptions {
    Required<int64_t> read_position;
    Required<int64_t> resolution;
    Required<int64_t> strip_height;
    Required<double> gamma;
    std::optional<fs::path> corrected_directory;
    std::optional<fs::path> cache_directory;
    std::optional<CropBox> crop_box;
    CancellationCheck should_cancel;
};

/// One strip of the working image of a capture: from the strip cache when `cache_directory`
/// is given, else preprocessed anew. A missing entry is built once, while this process holds
/// the cache's lock against other processes; threads of this process build different entries
/// side by side as far as the memory budget allows. Writes the corrected preview of read position 0 when `corrected_directory` is given.
Strip load_processed_image(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                           const LoadOptions& options);

struct PrepareOptions {
    Required<int64_t> resolution;
    Required<double> gamma;
    CancellationCheck should_cancel;
};

/// Checks, before any decoding, that the volume has room for every missing entry of the set
/// (evicting the least recently used unprotected entries), removes broken entries and other
/// cache versions, and protects the set's keys.
void prepare_strip_cache(const fs::path& cache_directory, const std::vector<CaptureInput>& inputs,
                         const PrepareOptions& options);

struct PrebuildOptions {
    Required<int64_t> resolution;
    Required<double> gamma;
    CancellationCheck should_cancel;
    ReportCallback report;
    /// Captures prepared at once, at most (also bounded by the capture count and by what fits
    /// the memory budget); 1 prepares them one after the other on the calling thread.
    int64_t workers = 1;
    /// Bytes the captures prepared at once may hold together (absent:
    /// support::memory_budget_bytes()). A run passes what its solve will hold anyway, so that
    /// parallel preparation holds at most what the solve will hold and the run's peak stays the
    /// solve's. One capture is always prepared, whatever it needs.
    std::optional<uint64_t> memory_budget = std::nullopt;
};

/// Prepares the cache for the set, then builds every missing entry, reporting
/// ("Preparing capture", current, total) for each pair in capture order on the calling thread.
/// With one worker each report comes before its capture is prepared; with several, report k
/// comes once captures 1 to k are ready. The first failure in capture order is the one raised,
/// whatever the number of workers, and the entries are the same bytes.
void prebuild_strip_cache(const fs::path& cache_directory, const std::vector<CaptureInput>& inputs,
                          const PrebuildOptions& options);

}  // namespace morvane_capture
