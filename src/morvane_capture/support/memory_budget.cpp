/*
 * Works out how much memory parallel work may use and how many tasks fit in it.
 * memory_budget_bytes halves the lowest of the physical, cgroup and address-space limits unless a
 * ScopedMemoryBudget has set an override, and tasks_within_budget divides the result by the cost
 * of a task. ScopedPromptRelease is separate: it changes a process-wide malloc setting while at
 * least one instance lives.
 */
#include "morvane_capture/support/memory_budget.h"

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "morvane_capture/support/process_limits.h"

namespace morvane_capture::support {

namespace fs = std::filesystem;

namespace {

// 0 means "no override".
std::atomic<uint64_t> g_budget_override{0};

uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return uint64_t{4} << 30;  // unknown: assume a small machine
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

std::optional<uint64_t> address_space_limit() {
    struct rlimit limit {};
    // A failed query counts as no limit, just like RLIM_INFINITY.
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<uint64_t>(limit.rlim_cur);
}

// Keeps in `lowest` the lower of it and `limit`, a missing one counting as no limit.
void keep_lowest(std::optional<uint64_t>& lowest, std::optional<uint64_t> limit) {
    if (limit && (!lowest || *limit < *lowest)) lowest = limit;
}

}  // namespace

std::optional<uint64_t> cgroup_memory_limit(const fs::path& root) {
    std::optional<uint64_t> lowest;
    for_each_enclosing_cgroup(root, "memory", [&](const fs::path& folder, bool unified) {
        keep_lowest(lowest, kernel_number(folder / (unified ? "memory.max" : "memory.limit_in_bytes")));
    });
    return lowest;
}

uint64_t memory_budget_bytes() {
    const uint64_t forced = g_budget_override.load();
    // An override is returned as it is, without the halving below.
    if (forced != 0) return forced;
    uint64_t memory = physical_memory_bytes();
    if (const auto cgroup = cgroup_memory_limit()) memory = std::min(memory, *cgroup);
    if (const auto address_space = address_space_limit()) memory = std::min(memory, *address_space);
    // With 16 GiB of memory and a cgroup limit of 6 GiB the budget is 3 GiB.
    return memory / 2;
}

size_t tasks_within_budget(uint64_t bytes_each, size_t limit) {
    return tasks_within_budget(bytes_each, limit, memory_budget_bytes());
}

size_t tasks_within_budget(uint64_t bytes_each, size_t limit, uint64_t budget) {
    // Also turns a limit of 0 into one task, and keeps the clamp below from getting bounds in the
    // wrong order.
    if (limit <= 1) return 1;
    if (bytes_each == 0) return limit;
    // With a budget of 3072 MiB and 700 MiB each, 4 tasks fit; at 5000 MiB each the quotient is 0
    // and the clamp raises it to 1.
    const uint64_t fit = budget / bytes_each;
    return static_cast<size_t>(std::clamp<uint64_t>(fit, 1, limit));
}

namespace {

std::mutex g_release_mutex;
int g_release_scopes = 0;

}  // namespace

ScopedPromptRelease::ScopedPromptRelease() {
    std::lock_guard lock(g_release_mutex);
    // Only the first of several overlapping scopes changes the threshold, and only the last to end
    // sets it back. Count and mallopt call share the lock so that one scope's end cannot cross
    // another's start.
    if (g_release_scopes++ == 0) ::mallopt(M_MMAP_THRESHOLD, PROMPT_RELEASE_BYTES);
}

ScopedPromptRelease::~ScopedPromptRelease() {
    std::lock_guard lock(g_release_mutex);
    if (--g_release_scopes == 0) ::mallopt(M_MMAP_THRESHOLD, REUSED_BLOCK_BYTES);
}

ScopedMemoryBudget::ScopedMemoryBudget(uint64_t bytes) {
    // 0 is the mark for no override, so a request for 0 bytes is stored as 1.
    const uint64_t old = g_budget_override.exchange(std::max<uint64_t>(bytes, 1));
    if (old != 0) previous_ = old;
}

// Puts back what the constructor found, so nested scopes must end in reverse order.
ScopedMemoryBudget::~ScopedMemoryBudget() { g_budget_override.store(previous_.value_or(0)); }

}  // namespace morvane_capture::support
