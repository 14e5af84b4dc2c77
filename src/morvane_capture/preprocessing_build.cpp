// Building the strip cache: the locks that admit builders (one process at a time, several threads
// of that process side by side), room on the disk and eviction, loading a strip, and preparing a
// whole capture set before the solve.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/memory_budget.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture {

namespace detail {

namespace {

// How often a waiting thread looks at its cancellation check.
constexpr auto LOCK_POLL = std::chrono::milliseconds(50);

// What the threads of this process share about building caches.
struct BuildState {
    std::mutex mutex;
    std::condition_variable changed;
    struct ProcessLockState {
        int fd = -1;
        int holders = 0;
        bool acquiring = false;
    };
    std::map<std::string, ProcessLockState> process_locks;  // by lock file
    std::set<std::string> claimed_entries;                  // entry folders a thread is building
    uint64_t working_bytes = 0;                             // held by the builds running now
    int builds = 0;
};

BuildState& build_state() {
    static BuildState state;
    return state;
}

// Inside this process: exclusive for changes that look at the whole cache (other versions,
// listing, eviction, the protected keys), shared while one entry is written, so that a listing
// never takes a half-written entry of another thread for a broken one.
std::shared_timed_mutex& layout_mutex() {
    static std::shared_timed_mutex m;
    return m;
}

std::map<std::string, std::set<std::string>>& protected_key_table() {
    static std::map<std::string, std::set<std::string>> table;
    return table;
}

// Waits on the build state until `ready` holds, calling `should_cancel` between waits without
// holding the state's mutex.
template <class Ready>
void wait_polling(std::unique_lock<std::mutex>& lock, const CancellationCheck& should_cancel, Ready ready) {
    while (!ready()) {
        build_state().changed.wait_for(lock, LOCK_POLL);
        if (ready()) return;
        lock.unlock();
        check_cancelled(should_cancel);
        lock.lock();
    }
}

[[noreturn]] void raise_cannot_create(const fs::path& cache_directory, const std::system_error& e) {
    raise_from_current(DatasetError("Could not create the processing cache at " + cache_directory.string() + ": " +
                                    e.code().message()));
}

void create_cache_directory(const fs::path& cache_directory) {
    // A file where a dataset's cache folder belongs would block every later run.
    if (is_dataset_cache_folder(cache_directory)) clear_place_of_cache_folder(cache_directory);
    try {
        support::create_directories(cache_directory);
    } catch (const std::system_error& e) {
        raise_cannot_create(cache_directory, e);
    }
}

// The lock lives in ".morvane-cache", beside every version's folder, and is never deleted.
fs::path lock_file_of(const fs::path& cache_directory) {
    return strip_trailing_separators(fs::absolute(cache_directory)).parent_path() / ".lock";
}

// Opens the lock file and takes its exclusive flock, polling `should_cancel` while another
// process holds it.
int lock_cache_file(const fs::path& cache_directory, const fs::path& lock_file, const CancellationCheck& should_cancel) {
    if (is_dataset_cache_folder(cache_directory)) clear_place_of_cache_folder(lock_file.parent_path());
    try {
        support::create_directories(lock_file.parent_path());
    } catch (const std::system_error& e) {
        raise_cannot_create(cache_directory, e);
    }
    // Created for everyone who may write the dataset (the umask decides); a user who may not
    // write the file still locks it through a read-only descriptor.
    int fd;
    do {
        fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    } while (fd < 0 && errno == EINTR);
    int err = fd < 0 ? errno : 0;
    if (fd < 0 && err == EACCES) {
        do {
            fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) {
        // Named itself: a folder or a link at the lock's place is not the cache folder's fault.
        try {
            throw std::system_error(err, std::generic_category(), lock_file.string());
        } catch (const std::system_error& current) {
            raise_from_current(DatasetError("Could not open the processing cache lock " + lock_file.string() + ": " +
                                            current.code().message()));
        }
    }
    try {
        while (true) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            const int e = errno;
            if (e == EINTR) continue;
            if (e == EWOULDBLOCK) {
                check_cancelled(should_cancel);
                std::this_thread::sleep_for(LOCK_POLL);
                continue;
            }
            // A file system without advisory locks: go on with the locks of this process alone.
            break;
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// The cache layout, held exclusively or shared; waiting polls `should_cancel`.
std::unique_lock<std::shared_timed_mutex> lock_layout_exclusively(const CancellationCheck& should_cancel) {
    std::unique_lock lock(layout_mutex(), std::defer_lock);
    while (!lock.try_lock_for(LOCK_POLL)) check_cancelled(should_cancel);
    return lock;
}

std::shared_lock<std::shared_timed_mutex> lock_layout_shared(const CancellationCheck& should_cancel) {
    std::shared_lock lock(layout_mutex(), std::defer_lock);
    while (!lock.try_lock_for(LOCK_POLL)) check_cancelled(should_cancel);
    return lock;
}

// One thread's claim on building one entry: a second thread that needs the same entry waits
// and then reads what the first one wrote.
class EntryClaim {
public:
    EntryClaim(std::string entry, const CancellationCheck& should_cancel) : entry_(std::move(entry)) {
        auto& state = build_state();
        std::unique_lock lock(state.mutex);
        wait_polling(lock, should_cancel, [&] { return state.claimed_entries.count(entry_) == 0; });
        state.claimed_entries.insert(entry_);
    }
    ~EntryClaim() {
        auto& state = build_state();
        {
            std::lock_guard lock(state.mutex);
            state.claimed_entries.erase(entry_);
        }
        state.changed.notify_all();
    }
    EntryClaim(const EntryClaim&) = delete;
    EntryClaim& operator=(const EntryClaim&) = delete;

private:
    std::string entry_;
};

// The memory of one running build, admitted while the builds already running leave room for it
// in the budget (a build alone is always admitted).
class WorkingMemory {
public:
    WorkingMemory(uint64_t bytes, const CancellationCheck& should_cancel) : bytes_(bytes) {
        const uint64_t budget = support::memory_budget_bytes();
        auto& state = build_state();
        std::unique_lock lock(state.mutex);
        wait_polling(lock, should_cancel,
                     [&] { return state.builds == 0 || state.working_bytes + bytes_ <= budget; });
        ++state.builds;
        state.working_bytes += bytes_;
    }
    ~WorkingMemory() {
        auto& state = build_state();
        {
            std::lock_guard lock(state.mutex);
            --state.builds;
            state.working_bytes -= bytes_;
        }
        state.changed.notify_all();
    }
    WorkingMemory(const WorkingMemory&) = delete;
    WorkingMemory& operator=(const WorkingMemory&) = delete;

private:
    uint64_t bytes_;
};

// Removes an entry unless somebody has its image mapped (a reader anywhere holds a shared lock
// on the file): the exclusive lock is held while the folder goes. Returns whether it went.
bool evict_entry(const fs::path& entry) {
    const int fd = ::open((entry / "processed.npy").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        int r;
        do {
            r = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        if (r != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            return false;
        }
    }
    const bool removed = remove_entry_folder(entry);
    if (fd >= 0) ::close(fd);
    return removed;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

CacheProcessLock::CacheProcessLock(const fs::path& cache_directory, const CancellationCheck& should_cancel) {
    const fs::path lock_file = lock_file_of(cache_directory);
    lock_file_ = strip_trailing_separators(fs::weakly_canonical(lock_file)).native();
    auto& state = build_state();
    std::unique_lock lock(state.mutex);
    wait_polling(lock, should_cancel, [&] {
        const auto& entry = state.process_locks[lock_file_];
        return entry.holders > 0 || !entry.acquiring;
    });
    auto& entry = state.process_locks[lock_file_];
    if (entry.holders > 0) {
        ++entry.holders;
        return;
    }
    entry.acquiring = true;
    lock.unlock();
    int fd = -1;
    try {
        fd = lock_cache_file(cache_directory, lock_file, should_cancel);
    } catch (...) {
        lock.lock();
        state.process_locks[lock_file_].acquiring = false;
        lock.unlock();
        state.changed.notify_all();
        throw;
    }
    lock.lock();
    auto& held = state.process_locks[lock_file_];
    held.fd = fd;
    held.holders = 1;
    held.acquiring = false;
    lock.unlock();
    state.changed.notify_all();
}

CacheProcessLock::~CacheProcessLock() {
    auto& state = build_state();
    {
        std::lock_guard lock(state.mutex);
        auto it = state.process_locks.find(lock_file_);
        if (it != state.process_locks.end() && --it->second.holders == 0) {
            if (it->second.fd >= 0) ::close(it->second.fd);  // releases the flock
            state.process_locks.erase(it);
        }
    }
    state.changed.notify_all();
}

CacheBuildGuard::CacheBuildGuard(const fs::path& cache_directory, const CancellationCheck& should_cancel)
    : process_lock_(cache_directory, should_cancel), layout_(lock_layout_exclusively(should_cancel)) {}

CacheBuildGuard::~CacheBuildGuard() = default;

std::set<std::string> protected_keys(const fs::path& cache_directory) {
    auto& table = protected_key_table();
    auto it = table.find(cache_identity(cache_directory));
    return it == table.end() ? std::set<std::string>{} : it->second;
}

void ensure_cache_free_space(const fs::path& cache_directory, int64_t required_bytes,
                             const std::set<fs::path>& protected_entries, const CancellationCheck& should_cancel) {
    if (required_bytes == 0) return;
    const int64_t needed_free = required_bytes + STRIP_CACHE_FREE_SPACE_RESERVE;
    int64_t free_bytes = 0;
    auto query = [&] {
        uint64_t v = support::available_space(cache_directory);
        free_bytes = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                         ? std::numeric_limits<int64_t>::max()
                         : static_cast<int64_t>(v);
    };
    try {
        query();
        if (free_bytes < needed_free) {
            auto entries = cache_entries(cache_directory);
            query();
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
            // When even removing every entry that may go would not make room, none goes.
            uint64_t could_free = static_cast<uint64_t>(std::max<int64_t>(free_bytes, 0));
            for (const auto& [entry, last_used] : entries) {
                if (protected_entries.count(entry) || entry_in_use(entry)) continue;
                could_free = saturating_add(could_free, entry_disk_bytes(entry));
            }
            const bool hopeless = could_free < static_cast<uint64_t>(needed_free);
            for (const auto& [entry, last_used] : entries) {
                check_cancelled(should_cancel);
                if (hopeless || free_bytes >= needed_free) break;
                if (protected_entries.count(entry)) continue;
                if (!is_real_directory(entry.parent_path()) || !is_real_directory(entry)) continue;
                if (!evict_entry(entry)) continue;
                query();
            }
        }
    } catch (const std::system_error& e) {
        raise_from_current(DatasetError("Could not inspect free space for " + cache_directory.string() + ": " +
                                        e.code().message()));
    }
    if (free_bytes < needed_free) {
        std::string where = cache_directory.string();
        if (cache_directory.is_absolute()) {
            std::optional<fs::path> mount;
            try {
                mount = mount_point_of(cache_directory);
            } catch (const std::exception&) {
                // The message names the root instead.
            }
            where = mount ? mount->string() : cache_directory.root_path().string();
        }
        throw DatasetError(
            "Not enough free disk space to prepare the complete capture. The cache needs about " +
            support::format_fixed(static_cast<double>(required_bytes) / BYTES_PER_GIB, 1) + " GiB plus " +
            support::format_fixed(static_cast<double>(STRIP_CACHE_FREE_SPACE_RESERVE) / BYTES_PER_GIB, 0) +
            " GiB of working space, but only " + support::format_fixed(static_cast<double>(free_bytes) / BYTES_PER_GIB, 1) +
            " GiB is free on " + where + ". Free some space or choose a lower processing resolution.");
    }
}

void prepare_cache_space(const fs::path& cache_directory, const std::string& cache_key, int64_t required_bytes) {
    create_cache_directory(cache_directory);
    const fs::path keep_entry = cache_entry(cache_directory, cache_key);
    remove_entry_path(keep_entry);
    std::set<fs::path> protected_entries;
    for (const auto& key : protected_keys(cache_directory)) protected_entries.insert(cache_entry(cache_directory, key));
    protected_entries.insert(keep_entry);
    ensure_cache_free_space(cache_directory, required_bytes, protected_entries);
}

void write_corrected_preview(const fs::path& filename, const cv::Mat& image, int64_t read_position,
                             const std::optional<fs::path>& corrected_directory) {
    if (!corrected_directory || read_position != 0) return;
    write_preview(*corrected_directory / (support::path_stem(filename) + ".png"), image);
}

}  // namespace detail

// ---------------------------------------------------------------- preparing a set

void prepare_strip_cache(const fs::path& cache_directory, const std::vector<CaptureInput>& inputs,
                         const PrepareOptions& options) {
    using namespace detail;
    const auto& should_cancel = options.should_cancel;
    struct Specification {
        std::string key;
        int64_t bytes;
        EntrySources sources;
        EntryShape shape;
    };
    std::vector<Specification> specifications;
    std::map<std::string, size_t> position;
    for (const auto& [filename, correction] : inputs) {
        check_cancelled(should_cancel);
        CacheAddress address = cache_address(filename, correction, options.resolution, options.gamma);
        const EntryShape shape = processed_shape(filename, options.resolution);
        int64_t bytes = estimated_cache_bytes(shape);
        auto it = position.find(address.key);
        if (it == position.end()) {
            position.emplace(address.key, specifications.size());
            specifications.push_back({std::move(address.key), bytes, address.sources, shape});
        } else {
            specifications[it->second].bytes = bytes;
        }
    }
    if (specifications.empty()) return;

    check_cancelled(should_cancel);
    CacheBuildGuard guard(cache_directory, should_cancel);
    check_cancelled(should_cancel);

    remove_obsolete_cache_versions(cache_directory);
    create_cache_directory(cache_directory);
    std::set<std::string> keys;
    std::set<fs::path> protected_entries;
    for (const auto& specification : specifications) {
        keys.insert(specification.key);
        protected_entries.insert(cache_entry(cache_directory, specification.key));
    }
    int64_t missing_bytes = 0;
    for (const auto& [key, bytes, sources, shape] : specifications) {
        if (valid_cache_entry(cache_directory, key, sources, shape)) continue;
        remove_entry_path(cache_entry(cache_directory, key));
        missing_bytes += bytes;
    }
    ensure_cache_free_space(cache_directory, missing_bytes, protected_entries, should_cancel);
    protected_key_table()[cache_identity(cache_directory)] = std::move(keys);
}

// ---------------------------------------------------------------- loading

Strip load_processed_image(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                           const LoadOptions& options) {
    using namespace detail;
    const auto& should_cancel = options.should_cancel;
    const int64_t read_position = options.read_position;
    const int64_t strip_height = options.strip_height;
    const int64_t resolution = options.resolution;
    const double gamma = options.gamma;

    check_cancelled(should_cancel);
    const CacheAddress address = cache_address(filename, correction_filename, resolution, gamma);
    const std::string& key = address.key;

    if (options.cache_directory) {
        const fs::path& cache_directory = *options.cache_directory;
        // From the header alone, so that a hit still decodes nothing: an entry of any other shape
        // is stale, whatever its key says.
        const EntryShape shape = processed_shape(filename, resolution);
        auto finish = [&](Strip strip) {
            write_corrected_preview(filename, strip.pixels, read_position, options.corrected_directory);
            return strip;
        };
        auto read = [&] {
            return load_cached_strip(cache_directory, key, address.sources, shape, read_position, strip_height,
                                     options.crop_box);
        };
        if (auto strip = read()) return finish(std::move(*strip));
        check_cancelled(should_cancel);
        CacheProcessLock process_lock(cache_directory, should_cancel);
        EntryClaim claim(cache_identity(cache_directory) + "/" + key, should_cancel);
        check_cancelled(should_cancel);
        if (auto strip = read()) return finish(std::move(*strip));
        const int64_t size = estimated_cache_bytes(shape);
        {
            auto layout = lock_layout_exclusively(should_cancel);
            prepare_cache_space(cache_directory, key, size);
        }
        check_cancelled(should_cancel);
        {
            WorkingMemory memory(estimated_working_bytes(filename, correction_filename, resolution), should_cancel);
            cv::Mat image = preprocess_full_image(filename, correction_filename, resolution, gamma, should_cancel);
            check_cancelled(should_cancel);
            auto layout = lock_layout_shared(should_cancel);
            write_cached_image(cache_directory, key, address.sources, image);
        }  // the working image is gone before the entry is read back
        auto strip = read();
        if (!strip) throw DatasetError("Could not reopen the processing cache for " + support::path_name(filename));
        return finish(std::move(*strip));
    }

    check_cancelled(should_cancel);
    cv::Mat image = preprocess_full_image(filename, correction_filename, resolution, gamma, should_cancel);
    check_cancelled(should_cancel);
    cv::Mat region = crop_region(image, options.crop_box);
    Strip strip{crop_strip(region, read_position, strip_height), nullptr};
    write_corrected_preview(filename, strip.pixels, read_position, options.corrected_directory);
    return strip;
}

// ---------------------------------------------------------------- prebuild

namespace {

void prepare_capture(const fs::path& cache_directory, const CaptureInput& input, const PrebuildOptions& options,
                     const CancellationCheck& should_cancel) {
    load_processed_image(input.first, input.second,
                         LoadOptions{.read_position = 0,
                                     .resolution = options.resolution,
                                     .strip_height = 1,
                                     .gamma = options.gamma,
                                     .corrected_directory = std::nullopt,
                                     .cache_directory = cache_directory,
                                     .crop_box = std::nullopt,
                                     .should_cancel = should_cancel});
}

// Captures prepared at once: the workers, the captures and what the memory budget holds (the
// largest build counted for each).
size_t preparation_threads(const std::vector<CaptureInput>& inputs, const PrebuildOptions& options) {
    const size_t limit = static_cast<size_t>(std::max<int64_t>(1, std::min<int64_t>(
                                                                      options.workers,
                                                                      static_cast<int64_t>(inputs.size()))));
    if (limit <= 1) return 1;
    uint64_t largest = 0;
    for (const auto& [filename, correction] : inputs) {
        largest = std::max(largest, detail::estimated_working_bytes(filename, correction, options.resolution));
    }
    return support::tasks_within_budget(largest, limit,
                                        options.memory_budget.value_or(support::memory_budget_bytes()));
}

// Prepares the captures on `threads` workers while the calling thread reports them in capture
// order. A failure stops the captures after it; those before it run to their end, so the error
// raised is that of the first failing capture in capture order, as when preparing one by one.
void prepare_side_by_side(const fs::path& cache_directory, const std::vector<CaptureInput>& inputs, size_t threads,
                          const PrebuildOptions& options) {
    enum class Outcome { pending, ready, failed };
    const size_t total = inputs.size();
    std::mutex mutex;
    std::condition_variable settled;
    std::vector<Outcome> outcomes(total, Outcome::pending);
    std::vector<std::exception_ptr> errors(total);
    std::atomic<size_t> next{0};
    std::atomic<size_t> first_failure{total};
    std::atomic<bool> abandoned{false};
    const int row_threads = std::max(1, support::resolve_thread_count(0) / static_cast<int>(threads));

    const auto work = [&] {
        detail::ScopedPreprocessThreads share(row_threads);
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= total || abandoned || i > first_failure) return;
            const CancellationCheck should_cancel = [&, i] {
                return abandoned || i > first_failure || (options.should_cancel && options.should_cancel());
            };
            std::exception_ptr error;
            try {
                detail::check_cancelled(should_cancel);
                prepare_capture(cache_directory, inputs[i], options, should_cancel);
            } catch (...) {
                error = std::current_exception();
                size_t seen = first_failure;
                while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
                }
            }
            {
                std::lock_guard lock(mutex);
                outcomes[i] = error ? Outcome::failed : Outcome::ready;
                errors[i] = error;
            }
            settled.notify_all();
        }
    };

    std::exception_ptr failure;
    {
        std::vector<std::jthread> pool;
        try {
            pool.reserve(threads);
            for (size_t t = 0; t < threads; ++t) pool.push_back(support::start_thread(work));
            for (size_t k = 0; k < total; ++k) {
                {
                    std::unique_lock lock(mutex);
                    settled.wait(lock, [&] { return outcomes[k] != Outcome::pending; });
                    if (outcomes[k] == Outcome::failed) {
                        failure = errors[k];
                        break;
                    }
                }
                detail::check_cancelled(options.should_cancel);
                if (options.report) options.report("Preparing capture", static_cast<int64_t>(k + 1),
                                                   static_cast<int64_t>(total));
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) abandoned = true;
    }  // workers joined here
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

void prebuild_strip_cache(const fs::path& cache_directory, const std::vector<CaptureInput>& inputs,
                          const PrebuildOptions& options) {
    const std::vector<CaptureInput> prepared_inputs = inputs;
    prepare_strip_cache(cache_directory, prepared_inputs,
                        PrepareOptions{.resolution = options.resolution,
                                       .gamma = options.gamma,
                                       .should_cancel = options.should_cancel});
    const size_t threads = preparation_threads(prepared_inputs, options);
    if (threads > 1) {
        // The images every worker frees go back to the system, not to the solve's peak.
        const support::ScopedPromptRelease release;
        prepare_side_by_side(cache_directory, prepared_inputs, threads, options);
        return;
    }
    const auto total = static_cast<int64_t>(prepared_inputs.size());
    for (int64_t current = 1; current <= total; ++current) {
        detail::check_cancelled(options.should_cancel);
        if (options.report) options.report("Preparing capture", current, total);
        detail::check_cancelled(options.should_cancel);
        prepare_capture(cache_directory, prepared_inputs[static_cast<size_t>(current - 1)], options,
                        options.should_cancel);
    }
}

}  // namespace morvane_capture
