#pragma once
// Splitting independent per-element work across cores. The callers only use it for work whose
// every element is computed alone, so the results do not depend on how the range is cut.
#include <cstdint>
#include <functional>
#include <new>
#include <thread>

namespace morvane_capture::support {

/// A worker thread the system would not start: no memory for its stack under the process's
/// limits, or no threads left to it. It is a std::bad_alloc, reported as running out of memory,
/// and deliberately not a std::system_error, which a writer would take for a failure of the
/// file it is writing.
class ThreadStartError : public std::bad_alloc {
public:
    const char* what() const noexcept override { return "a worker thread could not be started"; }
};

/// Starts `fn` on a new thread; a thread that cannot be started throws ThreadStartError. Every
/// thread the core makes itself starts here.
std::jthread start_thread(std::function<void()> fn);

/// Test hook: while it lives, every start_thread call fails as it does when the system lacks
/// the memory for a new thread.
class ScopedThreadStartFailure {
public:
    ScopedThreadStartFailure();
    ~ScopedThreadStartFailure();
    ScopedThreadStartFailure(const ScopedThreadStartFailure&) = delete;
    ScopedThreadStartFailure& operator=(const ScopedThreadStartFailure&) = delete;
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
