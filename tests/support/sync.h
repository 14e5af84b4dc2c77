#pragma once
// Meeting points for tests that run work on several threads: a test waits for what another
// thread has done, never for a stretch of time. Each wait gives up after a long deadline and
// says so, so that a fault shows as a failed check instead of a test that hangs.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace morvane_capture::testing {

/// How long a wait for another thread may take before the test counts it as never coming.
inline constexpr std::chrono::seconds SYNC_DEADLINE{60};

/// A count that threads raise and others wait on: how many times something has happened.
class EventCount {
public:
    void add() {
        // Notified under the lock: a waiter that returns may end the count's life at once.
        const std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int value() const {
        const std::lock_guard lock(mutex_);
        return count_;
    }
    /// True once the count has reached `count`; false when the deadline passed first.
    [[nodiscard]] bool wait_for(int count, std::chrono::milliseconds deadline = SYNC_DEADLINE) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return count_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int count_ = 0;
};

/// A meeting point for the first `parties` threads that reach it: each waits there until all
/// of them have come, which shows that that many ran at once. Threads that come later pass.
class Rendezvous {
public:
    explicit Rendezvous(int parties) : parties_(parties) {}
    /// True once all parties have arrived; false when the deadline passed first.
    [[nodiscard]] bool arrive_and_wait(std::chrono::milliseconds deadline = SYNC_DEADLINE) {
        arrived_.add();
        return arrived_.wait_for(parties_, deadline);
    }

private:
    const int parties_;
    EventCount arrived_;
};

/// Waits until `condition` holds, for a state another thread reaches without telling anyone:
/// looks again every millisecond. False when the deadline passed first.
template <class Condition>
[[nodiscard]] bool wait_until(Condition condition, std::chrono::milliseconds deadline = SYNC_DEADLINE) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// Raises `ended` when the calling thread ends, after everything it still does on its way out
/// of its function: a worker that ends has recorded what its last task did. Call it only from a
/// thread that ends before `ended` goes away (never from the test's own thread).
void count_when_this_thread_ends(EventCount& ended);

}  // namespace morvane_capture::testing
