#include "morvane_capture/support/memory_budget.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace morvane_capture::support {

namespace {

// 0 means "no override".
std::atomic<uint64_t> g_budget_override{0};

uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return uint64_t{4} << 30;  // unknown: assume a small machine
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

}  // namespace

uint64_t memory_budget_bytes() {
    const uint64_t forced = g_budget_override.load();
    if (forced != 0) return forced;
    return physical_memory_bytes() / 2;
}

size_t tasks_within_budget(uint64_t bytes_each, size_t limit) {
    return tasks_within_budget(bytes_each, limit, memory_budget_bytes());
}

size_t tasks_within_budget(uint64_t bytes_each, size_t limit, uint64_t budget) {
    if (limit <= 1) return 1;
    if (bytes_each == 0) return limit;
    const uint64_t fit = budget / bytes_each;
    return static_cast<size_t>(std::clamp<uint64_t>(fit, 1, limit));
}

namespace {

std::mutex g_release_mutex;
int g_release_scopes = 0;

}  // namespace

ScopedPromptRelease::ScopedPromptRelease() {
    std::lock_guard lock(g_release_mutex);
    if (g_release_scopes++ == 0) ::mallopt(M_MMAP_THRESHOLD, PROMPT_RELEASE_BYTES);
}

ScopedPromptRelease::~ScopedPromptRelease() {
    std::lock_guard lock(g_release_mutex);
    if (--g_release_scopes == 0) ::mallopt(M_MMAP_THRESHOLD, REUSED_BLOCK_BYTES);
}

ScopedMemoryBudget::ScopedMemoryBudget(uint64_t bytes) {
    const uint64_t old = g_budget_override.exchange(std::max<uint64_t>(bytes, 1));
    if (old != 0) previous_ = old;
}

ScopedMemoryBudget::~ScopedMemoryBudget() { g_budget_override.store(previous_.value_or(0)); }

}  // namespace morvane_capture::support
