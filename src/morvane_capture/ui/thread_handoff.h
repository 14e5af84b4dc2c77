#pragma once
// Hand-offs between the GUI thread and pool threads, stated for ThreadSanitizer. Qt is not
// instrumented, so the sanitizer sees neither the ordering inside QThreadPool::start nor the
// one inside a queued signal: a pool task would seem to race with the thread that made it, and
// its answer with the thread that receives it. Outside a ThreadSanitizer build these are empty.
#include <memory>
#include <utility>

#include <QObject>
#include <QRunnable>
#include <QThreadPool>

#if defined(__SANITIZE_THREAD__)
#define MORVANE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define MORVANE_THREAD_SANITIZER 1
#endif
#endif

#ifdef MORVANE_THREAD_SANITIZER
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace morvane_capture::ui {

/// What this thread did so far happens before what another thread does after a tsan_acquire
/// of the same token.
inline void tsan_release([[maybe_unused]] const void* token) {
#ifdef MORVANE_THREAD_SANITIZER
    __tsan_release(const_cast<void*>(token));
#endif
}

inline void tsan_acquire([[maybe_unused]] const void* token) {
#ifdef MORVANE_THREAD_SANITIZER
    __tsan_acquire(const_cast<void*>(token));
#endif
}

/// Makes the thread of `answers` acquire `answers` whenever one of the given signals is
/// delivered there, for answers emitted after tsan_release(answers) on a pool thread. Call it
/// on that thread right after making `answers`, before anyone connects: queued deliveries run
/// in connection order, so the acquire comes before every receiver's slot.
template <class Answers, class... Signal>
void tsan_acquire_on_delivery([[maybe_unused]] Answers* answers, [[maybe_unused]] Signal... signal) {
#ifdef MORVANE_THREAD_SANITIZER
    (QObject::connect(answers, signal, answers, [answers] { tsan_acquire(answers); }), ...);
#endif
}

/// Runs task->run() on `pool`, which shares the task's ownership until run ends.
template <class Task>
void start_shared_task(QThreadPool& pool, std::shared_ptr<Task> task) {
    class Runnable final : public QRunnable {
    public:
        explicit Runnable(std::shared_ptr<Task> t) : task_(std::move(t)) { tsan_release(this); }
        void run() override {
            tsan_acquire(this);
            task_->run();
        }

    private:
        const std::shared_ptr<Task> task_;
    };
    pool.start(new Runnable(std::move(task)));
}

}  // namespace morvane_capture::ui
