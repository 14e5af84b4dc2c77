#include "support/sync.h"

#include <vector>

namespace morvane_capture::testing {

namespace {

// The counts to raise when this thread ends: thread-local objects are destroyed after the
// thread's function has returned.
struct ThreadEnd {
    std::vector<EventCount*> counts;
    ~ThreadEnd() {
        for (EventCount* count : counts) count->add();
    }
};

}  // namespace

void count_when_this_thread_ends(EventCount& ended) {
    thread_local ThreadEnd end;
    end.counts.push_back(&ended);
}

}  // namespace morvane_capture::testing
