#include "morvane_capture/support/parallel.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace morvane_capture::support {

int resolve_thread_count(int requested) {
    if (requested > 0) return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

void parallel_ranges(int64_t count, int threads, int64_t min_grain,
                     const std::function<void(int64_t begin, int64_t end)>& fn) {
    if (count <= 0) return;
    const int64_t grain = std::max<int64_t>(1, min_grain);
    int64_t pieces = std::min<int64_t>(std::max(1, threads), (count + grain - 1) / grain);
    pieces = std::max<int64_t>(1, pieces);
    if (pieces == 1) {
        fn(0, count);
        return;
    }
    const auto bound = [&](int64_t i) { return count * i / pieces; };
    std::vector<std::exception_ptr> errors(static_cast<size_t>(pieces));
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(static_cast<size_t>(pieces - 1));
        for (int64_t i = 1; i < pieces; ++i) {
            helpers.emplace_back([&, i] {
                try {
                    fn(bound(i), bound(i + 1));
                } catch (...) {
                    errors[static_cast<size_t>(i)] = std::current_exception();
                }
            });
        }
        try {
            fn(bound(0), bound(1));
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }  // helpers joined here
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace morvane_capture::support
