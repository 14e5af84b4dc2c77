#include "morvane_capture/support/memory_budget.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>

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

namespace {

// Whether a block of `bytes` gets a mapping of its own.
bool mapped_alone(size_t bytes) {
    const size_t before = ::mallinfo2().hblks;
    void* volatile block = std::malloc(bytes);
    const bool alone = ::mallinfo2().hblks > before;
    std::free(block);
    return alone;
}

}  // namespace

TEST(MemoryBudget, PromptReleaseMapsLargeBlocksAloneUntilTheLastScopeEnds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator replaces the one this tunes";
#endif
    const size_t image = 3 * (size_t{1} << 20) + ms::PROMPT_RELEASE_BYTES;  // a few megapixels
    // Once a larger block is freed, the allocator keeps blocks of this size for reuse.
    void* volatile larger = std::malloc(4 * image);
    std::free(larger);
    EXPECT_FALSE(mapped_alone(image));
    ::malloc_trim(0);  // no free room left in the arena: a new block needs memory from the system
    {
        const ms::ScopedPromptRelease outer;
        {
            const ms::ScopedPromptRelease inner;
            EXPECT_TRUE(mapped_alone(image));
        }
        EXPECT_TRUE(mapped_alone(image));
    }
    EXPECT_FALSE(mapped_alone(image));
    EXPECT_TRUE(mapped_alone(ms::REUSED_BLOCK_BYTES + (size_t{1} << 20)));
}
