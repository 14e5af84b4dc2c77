#include "morvane_capture/support/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core/parallel/parallel_backend.hpp>

#include "morvane_capture/support/process_limits.h"

namespace morvane_capture::support {

namespace {

std::atomic<int> g_failing_thread_starts{0};
std::atomic<ThreadStartFailure> g_failing_cause{ThreadStartFailure::out_of_memory};

// 0 on every thread but OpenCV's loop workers, which are 1, 2, ...
thread_local int t_loop_worker = 0;

// The backend of OpenCV's parallel loops: workers kept between loops, started by the thread that
// runs a loop when it needs more of them. OpenCV runs one loop at a time on its backend and
// runs a loop inside a loop's body on the calling thread; a loop that still finds the workers
// busy runs on its caller too.
class LoopWorkers final : public cv::parallel::ParallelForAPI {
public:
    void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
        const int threads = std::min(threads_.load(), tasks);
        if (threads <= 1 || t_loop_worker != 0) {
            body(0, tasks, data);
            return;
        }
        std::unique_lock use(use_, std::try_to_lock);
        if (!use.owns_lock()) {
            body(0, tasks, data);
            return;
        }
        start_missing(threads - 1);
        // Several pieces per thread, handed out on demand, as parallel_ranges does.
        const int piece = std::max(1, tasks / (threads * 8));
        Loop loop(body, data, tasks, piece, threads - 1);
        {
            const std::lock_guard lock(mutex_);
            loop_ = &loop;
            ++generation_;
        }
        wake_.notify_all();
        run_pieces(loop);
        {
            // Workers that have not joined by now find nothing left; those inside finish.
            std::unique_lock lock(mutex_);
            loop_ = nullptr;
            left_.wait(lock, [&] { return loop.inside == 0; });
        }
        if (loop.error) std::rethrow_exception(loop.error);
    }

    int getThreadNum() const override { return t_loop_worker; }
    int getNumThreads() const override { return threads_.load(); }
    int setNumThreads(int threads) override { return threads_.exchange(std::max(1, threads)); }
    const char* getName() const override { return "morvane"; }

    /// Ends the workers once no loop runs.
    void release() {
        const std::lock_guard use(use_);
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        workers_.clear();  // joins
        const std::lock_guard lock(mutex_);
        stopping_ = false;
    }

private:
    struct Loop {
        Loop(FN_parallel_for_body_cb_t body_, void* data_, int tasks_, int piece_, int helpers_)
            : body(body_), data(data_), tasks(tasks_), piece(piece_), pieces((tasks_ + piece_ - 1) / piece_),
              helpers(helpers_) {}
        const FN_parallel_for_body_cb_t body;
        void* const data;
        const int tasks;
        const int piece;
        const int pieces;
        const int helpers;
        std::atomic<int> next{0};
        std::atomic<bool> failed{false};
        std::exception_ptr error;  // under mutex_
        int inside = 0;            // workers in the loop, under mutex_
    };

    // With use_ held.
    void start_missing(int helpers) {
        uint64_t generation = 0;
        {
            const std::lock_guard lock(mutex_);
            generation = generation_;
        }
        // Room first: a started thread must never be dropped (joined) for want of it.
        workers_.reserve(static_cast<size_t>(helpers));
        while (workers_.size() < static_cast<size_t>(helpers)) {
            const int index = static_cast<int>(workers_.size()) + 1;
            workers_.push_back(start_thread([this, index, generation] { serve(index, generation); }));
        }
    }

    void serve(int index, uint64_t seen) {
        t_loop_worker = index;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            Loop* loop = loop_;
            if (loop == nullptr || index > loop->helpers) continue;
            ++loop->inside;
            lock.unlock();
            run_pieces(*loop);
            lock.lock();
            if (--loop->inside == 0) left_.notify_all();
        }
    }

    void run_pieces(Loop& loop) {
        for (;;) {
            if (loop.failed.load(std::memory_order_relaxed)) return;
            const int i = loop.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= loop.pieces) return;
            try {
                loop.body(i * loop.piece, std::min(loop.tasks, (i + 1) * loop.piece), loop.data);
            } catch (...) {
                const std::lock_guard lock(mutex_);
                if (!loop.error) loop.error = std::current_exception();
                loop.failed = true;
            }
        }
    }

    std::atomic<int> threads_{1};
    std::mutex use_;  // held by the loop that has the workers
    std::vector<std::jthread> workers_;  // under use_
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable left_;
    Loop* loop_ = nullptr;
    uint64_t generation_ = 0;
    bool stopping_ = false;
};

// Never destroyed: a loop may still run on another thread while the process exits.
LoopWorkers& loop_workers() {
    static LoopWorkers* const workers = new LoopWorkers;
    return *workers;
}

// Before main, while no other thread exists, as OpenCV asks; it passes on its thread count.
[[maybe_unused]] const bool g_opencv_loops_on_own_workers = [] {
    cv::parallel::setParallelForBackend(
        std::shared_ptr<cv::parallel::ParallelForAPI>(&loop_workers(), [](cv::parallel::ParallelForAPI*) {}));
    return true;
}();

}  // namespace

ThreadStartError ThreadStartError::after_refusal(const std::system_error& refusal,
                                                 const std::filesystem::path& root) noexcept {
    // Threads come and go while the limits are read: a limit on threads reached a moment ago may
    // show room now, so where memory could not have refused the thread the limit is the cause.
    if (refusal.code() == std::errc::resource_unavailable_try_again &&
        (thread_limit_reached(root) || !memory_may_refuse_threads(root))) {
        return ThreadStartError(ThreadStartFailure::thread_limit);
    }
    return ThreadStartError(ThreadStartFailure::out_of_memory);
}

const char* ThreadStartError::what() const noexcept {
    if (cause_ == ThreadStartFailure::thread_limit) {
        return "a worker thread could not be started: the limit on threads was reached";
    }
    return "a worker thread could not be started";
}

std::jthread start_thread(std::function<void()> fn) {
    if (g_failing_thread_starts.load() > 0) throw ThreadStartError(g_failing_cause.load());
    try {
        return std::jthread(std::move(fn));
    } catch (const std::system_error& refusal) {
        throw ThreadStartError::after_refusal(refusal);
    }
}

ScopedThreadStartFailure::ScopedThreadStartFailure(ThreadStartFailure cause)
    : previous_(g_failing_cause.exchange(cause)) {
    ++g_failing_thread_starts;
    loop_workers().release();
}

ScopedThreadStartFailure::~ScopedThreadStartFailure() {
    --g_failing_thread_starts;
    g_failing_cause = previous_;
}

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
