#pragma once
// One memory budget for every stage of a run that works on several things at once (captures
// prepared side by side, flattened levels computed together), so that adding parallel work
// never makes a large dataset fail on a machine that ran it one item at a time.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace morvane_capture::support {

/// Bytes a run's parallel stages may hold at once: half of the physical memory.
uint64_t memory_budget_bytes();

/// How many tasks that each hold `bytes_each` fit the budget together: at least 1 (a single
/// task always runs, as it did before anything ran in parallel), at most `limit`.
size_t tasks_within_budget(uint64_t bytes_each, size_t limit);
/// The same within `budget` bytes instead of the run's budget.
size_t tasks_within_budget(uint64_t bytes_each, size_t limit, uint64_t budget);

/// Test hook: replaces the budget while it lives.
class ScopedMemoryBudget {
public:
    explicit ScopedMemoryBudget(uint64_t bytes);
    ~ScopedMemoryBudget();
    ScopedMemoryBudget(const ScopedMemoryBudget&) = delete;
    ScopedMemoryBudget& operator=(const ScopedMemoryBudget&) = delete;

private:
    std::optional<uint64_t> previous_;
};

}  // namespace morvane_capture::support
