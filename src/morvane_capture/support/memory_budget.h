#pragma once
// One memory budget for every stage of a run that works on several things at once (captures
// prepared side by side, flattened levels computed together), so that adding parallel work
// never makes a large dataset fail on a machine that ran it one item at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace morvane_capture::support {

/// Bytes a run's parallel stages may hold at once: half of the least of the physical memory,
/// the memory limit of the process's cgroup (cgroup_memory_limit) and its address-space limit
/// (RLIMIT_AS). The other half is for what the budget does not count: decoders, encoders and
/// libraries at work, thread stacks, mapped code.
uint64_t memory_budget_bytes();

/// The memory limit that the cgroups of this process set, as containers and service managers
/// set it: the lowest cgroup v2 "memory.max" or v1 "memory.limit_in_bytes" from the process's
/// own group (named in /proc/self/cgroup) up to the root of its hierarchy, since a limit on an
/// enclosing group holds for every group inside it. nullopt when no limit is set. `root` is the
/// folder holding "proc" and "sys" (tests read fixture files; a run reads "/").
std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& root = "/");

/// How many tasks that each hold `bytes_each` fit the budget together: at least 1 (a single
/// task always runs, as it did before anything ran in parallel), at most `limit`.
size_t tasks_within_budget(uint64_t bytes_each, size_t limit);
/// The same within `budget` bytes instead of the run's budget.
size_t tasks_within_budget(uint64_t bytes_each, size_t limit, uint64_t budget);

/// Blocks from this size up get a mapping of their own while a ScopedPromptRelease lives.
inline constexpr int PROMPT_RELEASE_BYTES = 4 << 20;
/// What the allocator keeps for reuse afterwards: what it settles at by itself once a large
/// block has been freed.
inline constexpr int REUSED_BLOCK_BYTES = 32 << 20;

/// While it lives (in any thread), the allocator no longer grows its arenas for blocks of
/// PROMPT_RELEASE_BYTES or more: it maps each on its own and returns it to the system when
/// freed. For work that frees many images of a few megapixels on many threads: glibc keeps
/// blocks below its threshold (raised up to 32 MiB by the blocks freed) in per-thread arenas
/// whose tops it never hands back, so they would add to the peak of whatever the run does
/// next. Once the last one ends, blocks below REUSED_BLOCK_BYTES grow the arenas again.
class ScopedPromptRelease {
public:
    ScopedPromptRelease();
    ~ScopedPromptRelease();
    ScopedPromptRelease(const ScopedPromptRelease&) = delete;
    ScopedPromptRelease& operator=(const ScopedPromptRelease&) = delete;
};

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
