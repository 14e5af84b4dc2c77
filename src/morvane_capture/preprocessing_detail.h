#pragma once
// Internals of preprocessing, declared for the tests.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/preprocessing.h"

namespace morvane_capture::detail {

/// Identity of a source file as it enters the cache key.
struct PathSignature {
    std::string path;  // resolved absolute path, as bytes
    int64_t size = 0;
    int64_t modified_ns = 0;
    bool operator==(const PathSignature&) const = default;
};

void check_cancelled(const CancellationCheck& should_cancel);
std::optional<PathSignature> path_signature(const std::optional<fs::path>& path);

/// The decoder used by preprocessing (read_image unless a test installed another one).
using ImageDecoder = std::function<std::pair<cv::Mat, ImageMode>(const fs::path&)>;
void set_image_decoder_for_tests(ImageDecoder decoder);

/// Threads and rows per chunk of the element-wise passes (0 = defaults: all cores, automatic).
void set_preprocess_parallelism_for_tests(int threads, int chunk_rows);

/// The whole working image of a capture (not cropped).
cv::Mat preprocess_full_image(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                              int64_t resolution, double gamma, const CancellationCheck& should_cancel = {});

/// Rounds to 15 decimals the way the array arithmetic does it for 32-bit values.
float round_15_decimals(float a);

// ---- entries ----

/// The serialised key specification (ASCII JSON) and its SHA-256.
std::string cache_key_text(const PathSignature& source, const std::optional<PathSignature>& correction,
                           int64_t resolution, double gamma);
std::string cache_key(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                      int64_t resolution, double gamma);
fs::path cache_entry(const fs::path& cache_directory, const std::string& cache_key);
std::string cache_identity(const fs::path& cache_directory);
int64_t estimated_cache_bytes(const fs::path& filename, int64_t resolution);
std::vector<std::pair<fs::path, int64_t>> cache_entries(const fs::path& cache_directory);
bool valid_cache_entry(const fs::path& cache_directory, const std::string& cache_key);
void remove_obsolete_cache_versions(const fs::path& cache_directory);
std::optional<Strip> load_cached_strip(const fs::path& cache_directory, const std::string& cache_key,
                                       int64_t read_position, int64_t strip_height,
                                       const std::optional<CropBox>& crop_box);
cv::Mat crop_region(const cv::Mat& image, const std::optional<CropBox>& crop_box);
void write_cached_image(const fs::path& cache_directory, const std::string& cache_key, const cv::Mat& image);
/// The text of metadata.json (ending in one line feed).
std::string metadata_text(const std::string& cache_key, const std::vector<int64_t>& shape);

// ---- preparation ----

/// Holds the process-wide build lock and, after it, the advisory lock on the cache's
/// ".morvane-cache/.lock" that keeps other processes out; waiting for the latter polls
/// `should_cancel`. Releases the file lock before the mutex.
class CacheBuildGuard {
public:
    CacheBuildGuard(const fs::path& cache_directory, const CancellationCheck& should_cancel);
    ~CacheBuildGuard();
    CacheBuildGuard(const CacheBuildGuard&) = delete;
    CacheBuildGuard& operator=(const CacheBuildGuard&) = delete;

private:
    std::unique_lock<std::mutex> lock_;
    int fd_ = -1;
};

/// The keys recorded for a cache folder (by its identity); call only while holding the guard.
std::set<std::string> protected_keys(const fs::path& cache_directory);

void prepare_cache_space(const fs::path& cache_directory, const std::string& cache_key, int64_t required_bytes);
void ensure_cache_free_space(const fs::path& cache_directory, int64_t required_bytes,
                             const std::set<fs::path>& protected_entries,
                             const CancellationCheck& should_cancel = {});

void write_corrected_preview(const fs::path& filename, const cv::Mat& image, int64_t read_position,
                             const std::optional<fs::path>& corrected_directory);

}  // namespace morvane_capture::detail
