/*
 * Checks how the memory budget is found, overridden and divided among tasks, and how large freed
 * blocks go back to the system. Overrides and release scopes last as long as their objects and may
 * nest. Cgroup limits are read below a temporary root holding fixture files, whereas the
 * address-space and allocator tests change the settings of the running process and depend on the
 * order in which they are changed and restored.
 */
#include "morvane_capture/support/memory_budget.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/test_paths.h"

namespace ms = morvane_capture::support;
namespace fs = std::filesystem;

TEST(MemoryBudget, TasksFitTheBudgetWithinOneAndTheLimit) {
    const ms::ScopedMemoryBudget budget(1000);
    struct Case { uint64_t each; size_t limit; size_t expected; };
    // The result is the budget divided by the cost of one task, rounded down and kept between 1
    // and the limit: 1000 / 300 gives 3, and 1000 / 2000 gives 0, raised to 1. A cost of 0 yields
    // the whole limit, and a limit of 0 still yields 1.
    for (const Case& c : {Case{100, 16, 10}, Case{300, 16, 3}, Case{2000, 16, 1}, Case{1, 4, 4},
                          Case{0, 7, 7}, Case{100, 0, 1}}) {
        EXPECT_EQ(ms::tasks_within_budget(c.each, c.limit), c.expected) << c.each << " " << c.limit;
    }
    // A budget of its own instead of the run's.
    EXPECT_EQ(ms::tasks_within_budget(100, 16, 250), 2u);
    EXPECT_EQ(ms::tasks_within_budget(100, 16, 50), 1u);
}

TEST(MemoryBudget, OverridesNestAndTheRealBudgetIsHalfTheMachine) {
    // Read before any override exists, so the last check can show that ending the outer scope
    // brings this value back.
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

TEST(MemoryBudget, CgroupLimitIsTheLowestOnThePathOfTheProcessGroup) {
    constexpr uint64_t MIB = uint64_t{1} << 20;
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // below the fixture root
        std::optional<uint64_t> limit;
    };
    // The largest signed 64-bit value rounded down to a 4096-byte page, which cgroup v1 reports
    // when no limit is set.
    const std::string v1_unlimited = "9223372036854771712\n";
    // The expected limit is the lowest number found from the process's group up to the root, over
    // both cgroup versions: with 384 MiB in v1 and 320 MiB in v2 it is 320 MiB. The word max, text
    // that is no number and an empty file all count as no limit.
    const std::vector<Case> cases = {
        {"v2: the process's own group",
         {{"proc/self/cgroup", "0::/user.slice/run.scope\n"},
          {"sys/fs/cgroup/user.slice/run.scope/memory.max", "1073741824\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "max\n"}},
         1024 * MIB},
        {"v2: an enclosing group sets the lower limit",
         {{"proc/self/cgroup", "0::/user.slice/run.scope\n"},
          {"sys/fs/cgroup/user.slice/run.scope/memory.max", "max\n"},
          {"sys/fs/cgroup/user.slice/memory.max", "536870912\n"}},
         512 * MIB},
        {"v2 without any limit", {{"proc/self/cgroup", "0::/\n"}, {"sys/fs/cgroup/memory.max", "max\n"}}, std::nullopt},
        {"v1: memory hierarchy among others",
         {{"proc/self/cgroup", "5:cpu,cpuacct:/docker/abc\n4:memory:/docker/abc\n0::/\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "805306368\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_unlimited}},
         768 * MIB},
        // A container that sees its own group as the root, named by its path on the host.
        {"v1: the group is the mount's root",
         {{"proc/self/cgroup", "4:memory:/docker/abc\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "268435456\n"}},
         256 * MIB},
        {"v1 unlimited",
         {{"proc/self/cgroup", "4:memory:/\n"}, {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_unlimited}},
         std::nullopt},
        {"v1 and v2 both limit",
         {{"proc/self/cgroup", "4:memory:/a\n0::/b\n"},
          {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "402653184\n"},
          {"sys/fs/cgroup/b/memory.max", "335544320\n"}},
         320 * MIB},
        {"unreadable values are no limit",
         {{"proc/self/cgroup", "0::/a\n"}, {"sys/fs/cgroup/a/memory.max", "lots\n"}, {"sys/fs/cgroup/memory.max", ""}},
         std::nullopt},
        {"no cgroup file", {{"sys/fs/cgroup/memory.max", "1048576\n"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for every case, so files of an earlier case cannot supply a limit to a later
        // one.
        const morvane_capture::testing::TempDir root;
        for (const auto& [relative, text] : c.files) {
            fs::create_directories((root / relative).parent_path());
            morvane_capture::testing::write_file(root / relative, text);
        }
        EXPECT_EQ(ms::cgroup_memory_limit(root.path()), c.limit);
    }
}

TEST(MemoryBudget, FollowsAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    const uint64_t unlimited = ms::memory_budget_bytes();
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &previous), 0);
    // Well below what the machine gives and well above what this test holds.
    const uint64_t limit = std::min<uint64_t>(unlimited, uint64_t{8} << 30);
    if (previous.rlim_cur != RLIM_INFINITY && previous.rlim_cur <= limit) GTEST_SKIP() << "already limited";
    // The hard limit is left alone, since lowering it would keep an unprivileged process from
    // raising the soft limit again afterwards.
    struct rlimit lowered = previous;
    lowered.rlim_cur = limit;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &lowered), 0);
    // The budget is stored and the old limit restored before anything is checked, so a failing
    // check does not leave the process limited.
    const uint64_t budget = ms::memory_budget_bytes();
    ::setrlimit(RLIMIT_AS, &previous);
    EXPECT_EQ(budget, limit / 2);
    // The budget follows the limit back up, so the lowered figure must not be remembered between
    // calls.
    EXPECT_EQ(ms::memory_budget_bytes(), unlimited);
}

namespace {

// Whether a block of `bytes` gets a mapping of its own.
bool mapped_alone(size_t bytes) {
    // `hblks` counts the blocks that malloc obtained through mmap, so a rise across the allocation
    // means this block got its own mapping. The second reading must come before the free, which
    // would lower the count again.
    const size_t before = ::mallinfo2().hblks;
    // The volatile pointer keeps the compiler from removing a malloc and free pair whose memory is
    // never used.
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
        // Ending the inner scope must not undo the tuning while the outer one is alive.
        EXPECT_TRUE(mapped_alone(image));
    }
    // After the last scope, image-sized blocks are kept for reuse again, but a block 1 MiB above
    // `REUSED_BLOCK_BYTES` is still mapped alone.
    EXPECT_FALSE(mapped_alone(image));
    EXPECT_TRUE(mapped_alone(ms::REUSED_BLOCK_BYTES + (size_t{1} << 20)));
}
