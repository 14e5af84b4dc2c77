#include "morvane_capture/support/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace morvane_capture::support {

namespace {

std::atomic<int> g_failing_thread_starts{0};

}  // namespace

std::jthread start_thread(std::function<void()> fn) {
    try {
        if (g_failing_thread_starts.load() > 0) throw std::system_error(EAGAIN, std::generic_category());
        return std::jthread(std::move(fn));
    } catch (const std::system_error&) {
        throw ThreadStartError();
    }
}

ScopedThreadStartFailure::ScopedThreadStartFailure() { ++g_failing_thread_starts; }

ScopedThreadStartFailure::~ScopedThreadStartFailure() { --g_failing_thread_starts; }

int resolve_thread_count(int requested) {
    if (requested > 0) return requested;
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(cores);
}

void parallel_ranges(int64_t count, int threads, int64_t min_grain,
                     const std::function<void(int64_t begin, int64_t end)>& fn) {
    if (count <= 0) return;
    const int64_t grain = std::max<int64_t>(1, min_grain);
    const int64_t workers = std::max<int64_t>(1, std::min<int64_t>(std::max(1, threads), (count + grain - 1) / grain));
    if (workers == 1) {
        fn(0, count);
        return;
    }
    // Several chunks per thread, handed out on demand: a thread that another process slows
    // down holds up the others for one small chunk only.
    const int64_t chunk = std::max(grain, count / (workers * 8));
    const int64_t chunks = (count + chunk - 1) / chunk;
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::exception_ptr> errors(static_cast<size_t>(chunks));
    const auto work = [&] {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= chunks) return;
            try {
                fn(i * chunk, std::min(count, (i + 1) * chunk));
            } catch (...) {
                errors[static_cast<size_t>(i)] = std::current_exception();
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(static_cast<size_t>(workers - 1));
        try {
            for (int64_t t = 1; t < workers; ++t) helpers.push_back(start_thread(work));
        } catch (...) {
            failed = true;
            throw;
        }
        work();
    }  // helpers joined here
    for (const auto& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

}  // namespace morvane_capture::support
