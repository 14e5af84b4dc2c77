#pragma once
// Internals of preprocessing, declared for the tests.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/preprocessing.h"

namespace morvane_capture::detail {

inline constexpr double BYTES_PER_GIB = 1073741824.0;

/// Identity of a source file as it enters the cache key.
struct PathSignature {
    std::string path;  // resolved absolute path, as bytes
    int64_t size = 0;
    int64_t modified_ns = 0;
    bool operator==(const PathSignature&) const = default;
};

/// Which file a source is, beyond what the key sees: the key names a file by path, size and
/// modification time, all of which a file rewritten in place can keep (a copy that restores the
/// time); its inode's change time cannot be set back.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

/// The identities of an entry's capture and flat-surface photo, recorded in its metadata when it
/// is written and compared by every reader: an entry whose sources differ is invalid.
struct EntrySources {
    FileIdentity source;
    std::optional<FileIdentity> correction;
    bool operator==(const EntrySources&) const = default;
};

/// A cache key together with the identities of the files it was computed from (one status
/// query per file serves both).
struct CacheAddress {
    std::string key;
    EntrySources sources;
};

void check_cancelled(const CancellationCheck& should_cancel);
/// "(left, top, right, bottom)" for messages.
std::string crop_box_text(const CropBox& box);
std::optional<PathSignature> path_signature(const std::optional<fs::path>& path);

/// The decoder used by preprocessing (read_image unless a test installed another one).
using ImageDecoder = std::function<std::pair<cv::Mat, ImageMode>(const fs::path&)>;
void set_image_decoder_for_tests(ImageDecoder decoder);

/// Threads and rows per chunk of the element-wise passes (0 = defaults: all cores, automatic).
void set_preprocess_parallelism_for_tests(int threads, int chunk_rows);

/// While it lives, the element-wise passes of the current thread use at most `threads` threads
/// (0: no cap): captures prepared side by side share the cores instead of each taking all.
class ScopedPreprocessThreads {
public:
    explicit ScopedPreprocessThreads(int threads);
    ~ScopedPreprocessThreads();
    ScopedPreprocessThreads(const ScopedPreprocessThreads&) = delete;
    ScopedPreprocessThreads& operator=(const ScopedPreprocessThreads&) = delete;

private:
    int previous_;
};

/// The whole working image of a capture (not cropped).
cv::Mat preprocess_full_image(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                              int64_t resolution, double gamma, const CancellationCheck& should_cancel = {});

/// Rounds to 15 decimals the way the array arithmetic does it for 32-bit values.
float round_15_decimals(float a);

// ---- entries ----

/// The text a cache key is the SHA-256 of: the entry's inputs (source, correction, resolution,
/// gamma, version) as compact ASCII JSON; and the key itself.
std::string cache_key_text(const PathSignature& source, const std::optional<PathSignature>& correction,
                           int64_t resolution, double gamma);
std::string cache_key(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                      int64_t resolution, double gamma);
/// The key and the sources' identities, from one status query per file.
CacheAddress cache_address(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                           int64_t resolution, double gamma);
fs::path cache_entry(const fs::path& cache_directory, const std::string& cache_key);
std::string cache_identity(const fs::path& cache_directory);
/// Rows, columns and channels of a stored image, in the order of its NPY header.
using EntryShape = std::array<int64_t, 3>;
/// The shape of the working image the capture gives at `resolution`, from its header (nothing
/// is decoded): the one shape an entry of that capture can have.
EntryShape processed_shape(const fs::path& filename, int64_t resolution);
int64_t estimated_cache_bytes(const fs::path& filename, int64_t resolution);
/// The same from the shape the capture gives.
int64_t estimated_cache_bytes(const EntryShape& shape);
/// Memory one build of the capture's entry holds at its peak, phase by phase (decoding with the
/// encoded file, the resample, the float working image beside its integer source, a flat-surface
/// photo beside the working image): what running builds side by side is budgeted by. PNG and
/// TIFF count as 16-bit; a floating-point TIFF decodes to twice that.
uint64_t estimated_working_bytes(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                                 int64_t resolution);
std::vector<std::pair<fs::path, int64_t>> cache_entries(const fs::path& cache_directory);
/// Readers name what the entry must be: its key, its sources and the shape its capture gives
/// (an entry of any other shape, edited or copied in from elsewhere, is stale).
bool valid_cache_entry(const fs::path& cache_directory, const std::string& cache_key, const EntrySources& sources,
                       const EntryShape& shape);
void remove_obsolete_cache_versions(const fs::path& cache_directory);
/// A strip also holds a shared lock on the entry's image file for as long as it lives, so that
/// no eviction, in this process or another, removes an entry somebody reads.
std::optional<Strip> load_cached_strip(const fs::path& cache_directory, const std::string& cache_key,
                                       const EntrySources& sources, const EntryShape& shape, int64_t read_position,
                                       int64_t strip_height, const std::optional<CropBox>& crop_box);
cv::Mat crop_region(const cv::Mat& image, const std::optional<CropBox>& crop_box);
void write_cached_image(const fs::path& cache_directory, const std::string& cache_key, const EntrySources& sources,
                        const cv::Mat& image);
/// The text of metadata.json (ending in one line feed).
std::string metadata_text(const std::string& cache_key, const EntrySources& sources, const std::vector<int64_t>& shape);

/// Whether `cache_directory` is a dataset's own cache folder: the version's folder
/// ("processed-v2") inside ".morvane-cache", both names compared exactly.
bool is_dataset_cache_folder(const fs::path& cache_directory);
/// Whether the cache folder is a real folder and, for a dataset's own cache folder, so is the
/// ".morvane-cache" that holds it: never a link, so that nothing behind one is taken for the cache.
bool cache_folder_is_real(const fs::path& cache_directory);
/// Makes way for one of the cache's own folders: whatever stands at `folder` and is no real
/// folder (a file, a link to a folder or a file, a dangling link) is removed itself, never what
/// a link points to. A real folder stays. Errors are ignored: creating the folder reports them.
void clear_place_of_cache_folder(const fs::path& folder);

/// Removes a real entry folder by what an entry is made of: the files of an entry and a
/// writer's temporary files, by name (a link among them goes itself), then the folder if that
/// leaves it empty. Anything else in it stays, and so does the folder. Errors are ignored;
/// returns whether the entry's own files are all gone.
bool remove_entry_folder(const fs::path& entry);
/// Whatever stands where a key's entry goes and cannot be a usable entry: a two-digit folder or
/// entry folder that is a file or a link (removed as such, never followed), or a real entry
/// folder (removed as remove_entry_folder does). Errors are ignored.
void remove_entry_path(const fs::path& entry);
/// Bytes that removing the entry folder gives back to its volume (allocated blocks of the
/// entry's own files that have no other link).
uint64_t entry_disk_bytes(const fs::path& entry);
/// True when some reader (in any process) has the entry's image mapped.
bool entry_in_use(const fs::path& entry);

// Items of a cache folder, never following a link.
fs::path strip_trailing_separators(fs::path p);
bool is_real_directory(const fs::path& p);
bool is_real_file(const fs::path& p);

/// The mount point of the file system that holds `path` (resolved; the path need not exist),
/// or nullopt when the mount table cannot be read.
std::optional<fs::path> mount_point_of(const fs::path& path);

// ---- preparation ----

/// This process's hold on the advisory lock of ".morvane-cache/.lock", which admits one
/// builder process at a time to a dataset's caches. The threads of this process share one hold
/// (the file is locked while any of them holds it), so they can build different entries side by
/// side. Waiting polls `should_cancel`.
class CacheProcessLock {
public:
    CacheProcessLock(const fs::path& cache_directory, const CancellationCheck& should_cancel);
    ~CacheProcessLock();
    CacheProcessLock(const CacheProcessLock&) = delete;
    CacheProcessLock& operator=(const CacheProcessLock&) = delete;

private:
    std::string lock_file_;
};

/// Holds the cache for a change that looks at the whole of it (other versions, listing,
/// eviction, the protected keys): the process lock and, inside this process, the cache layout
/// exclusively, so that no thread writes an entry meanwhile. Waiting polls `should_cancel`.
class CacheBuildGuard {
public:
    CacheBuildGuard(const fs::path& cache_directory, const CancellationCheck& should_cancel);
    ~CacheBuildGuard();
    CacheBuildGuard(const CacheBuildGuard&) = delete;
    CacheBuildGuard& operator=(const CacheBuildGuard&) = delete;

private:
    CacheProcessLock process_lock_;
    std::unique_lock<std::shared_timed_mutex> layout_;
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
