#include "morvane_capture/support/memory_budget.h"

#include <gtest/gtest.h>

namespace ms = morvane_capture::support;

TEST(MemoryBudget, TasksFitTheBudgetWithinOneAndTheLimit) {
    const ms::ScopedMemoryBudget budget(1000);
    struct Case { uint64_t each; size_t limit; size_t expected; };
    for (const Case& c : {Case{100, 16, 10}, Case{300, 16, 3}, Case{2000, 16, 1}, Case{1, 4, 4},
                          Case{0, 7, 7}, Case{100, 0, 1}}) {
        EXPECT_EQ(ms::tasks_within_budget(c.each, c.limit), c.expected) << c.each << " " << c.limit;
    }
    // A budget of its own instead of the run's.
    EXPECT_EQ(ms::tasks_within_budget(100, 16, 250), 2u);
    EXPECT_EQ(ms::tasks_within_budget(100, 16, 50), 1u);
}

TEST(MemoryBudget, OverridesNestAndTheRealBudgetIsHalfTheMachine) {
    const uint64_t real = ms::memory_budget_bytes();
    EXPECT_GT(real, uint64_t{64} << 20);
    {
        const ms::ScopedMemoryBudget outer(5000);
        {
            const ms::ScopedMemoryBudget inner(7000);
            EXPECT_EQ(ms::memory_budget_bytes(), 7000u);
        }
        EXPECT_EQ(ms::memory_budget_bytes(), 5000u);
    }
    EXPECT_EQ(ms::memory_budget_bytes(), real);
}
