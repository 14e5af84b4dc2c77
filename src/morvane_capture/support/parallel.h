#pragma once
// Starting threads where a failure to start can be caught, and splitting independent
// per-element work across cores. The callers only split work whose every element is computed
// alone, so the results do not depend on how the range is cut.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <system_error>
#include <thread>

namespace morvane_capture::support {

/// Why the system would not start a thread.
enum class ThreadStartFailure {
    /// No memory for the thread's stack under the process's limits (an address-space limit).
    out_of_memory,
    /// A limit on the threads of the user or of the process's cgroup (thread_limit_reached).
    thread_limit,
};

/// A worker thread the system would not start. It is a std::bad_alloc, so that everything that
/// lets running out of memory through lets it through too, and deliberately not a
/// std::system_error, which a writer would take for a failure of the file it is writing. A job
/// reports it by its cause.
class ThreadStartError : public std::bad_alloc {
public:
    explicit ThreadStartError(ThreadStartFailure cause = ThreadStartFailure::out_of_memory) noexcept
        : cause_(cause) {}
    /// For a thread the system has just refused (std::system_error from std::thread): at a limit
    /// on threads when it refused for want of resources (EAGAIN) and either a limit on threads is
    /// reached now or memory could not have been wanting (memory_may_refuse_threads), else out of
    /// memory. `root` as in thread_limit_reached.
    static ThreadStartError after_refusal(const std::system_error& refusal,
                                          const std::filesystem::path& root = "/") noexcept;
    ThreadStartFailure cause() const noexcept { return cause_; }
    const char* what() const noexcept override;

private:
    ThreadStartFailure cause_;
};

/// Starts `fn` on a new thread; a thread that cannot be started throws ThreadStartError. Every
/// thread the core makes itself starts here, and so do the workers of OpenCV's parallel loops:
/// the program gives OpenCV a backend whose threads start on the thread that calls the loop,
/// where their failure reaches the caller of the OpenCV function as ThreadStartError.
std::jthread start_thread(std::function<void()> fn);

/// Test hook: while it lives, every start_thread call fails with `cause`, as it does when the
/// system refuses a thread. OpenCV's loop workers are let go when it begins (after a loop in
/// progress ends, so never inside a loop's body), so that the next loop must start them again.
class ScopedThreadStartFailure {
public:
    explicit ScopedThreadStartFailure(ThreadStartFailure cause = ThreadStartFailure::out_of_memory);
    ~ScopedThreadStartFailure();
    ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
    ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;

private:
    ThreadStartFailure previous_;
};

/// Number of threads meant by a request: `requested` when positive, else the core count.
int resolve_thread_count(int requested);

/// Calls fn(begin, end) over disjoint contiguous pieces covering [0, count), on the calling
/// thread and at most `threads` - 1 helper threads that are joined before this returns. Pieces
/// are handed out on demand and are never smaller than `min_grain` elements (except the last);
/// with fewer than two pieces' worth of work everything runs on the calling thread. After a
/// piece throws no further piece starts, and the first exception in piece order is rethrown.
void parallel_ranges(int64_t count, int threads, int64_t min_grain,
                     const std::function<void(int64_t begin, int64_t end)>& fn);

}  // namespace morvane_capture::support
