#pragma once
// Splitting independent per-element work across cores. The callers only use it for work whose
// every element is computed alone, so the results do not depend on how the range is cut.
#include <cstdint>
#include <functional>

namespace morvane_capture::support {

/// Number of threads meant by a request: `requested` when positive, else the core count.
int resolve_thread_count(int requested);

/// Calls fn(begin, end) over disjoint contiguous pieces covering [0, count). The first piece
/// runs on the calling thread, the others on helper threads that are joined before this
/// returns. At most `threads` pieces, none smaller than `min_grain` elements (except when the
/// whole range is). The first exception thrown by a piece, in piece order, is rethrown here.
void parallel_ranges(int64_t count, int threads, int64_t min_grain,
                     const std::function<void(int64_t begin, int64_t end)>& fn);

}  // namespace morvane_capture::support
