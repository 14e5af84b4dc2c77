#include "morvane_capture/support/memory_budget.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace morvane_capture::support {

namespace fs = std::filesystem;

namespace {

// 0 means "no override".
std::atomic<uint64_t> g_budget_override{0};

// cgroup v1 writes "no limit" as the largest page count it can hold in bytes (about 2^63).
constexpr uint64_t NO_CGROUP_LIMIT_FROM = uint64_t{1} << 62;

uint64_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return uint64_t{4} << 30;  // unknown: assume a small machine
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

std::optional<uint64_t> address_space_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<uint64_t>(limit.rlim_cur);
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

// A small file of the kernel's, or nothing when it cannot be read. Most of the control files
// looked for are absent, and the budget is asked for before every image is decoded: no
// exceptions on that path.
std::optional<std::string> kernel_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

// The limit in one control file: a byte count, or none for "max", a missing file or anything
// unreadable.
std::optional<uint64_t> limit_in(const fs::path& file) {
    const std::optional<std::string> text = kernel_file(file);
    if (!text) return std::nullopt;
    const std::string_view value = trimmed(*text);
    uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (error != std::errc() || end != value.data() + value.size() || bytes >= NO_CGROUP_LIMIT_FROM) {
        return std::nullopt;
    }
    return bytes;
}

// Keeps in `lowest` the lower of it and `limit`, a missing one counting as no limit.
void keep_lowest(std::optional<uint64_t>& lowest, std::optional<uint64_t> limit) {
    if (limit && (!lowest || *limit < *lowest)) lowest = limit;
}

// The lowest limit in `file_name` of the group `group` ("/a/b") below `mount` and of every
// group enclosing it. Walking up also finds the limit of a container whose own group is the
// mount's root while /proc/self/cgroup names it by its path on the host.
std::optional<uint64_t> lowest_limit_up_from(const fs::path& mount, std::string_view group, const char* file_name) {
    std::optional<uint64_t> lowest;
    fs::path relative = fs::path(group).relative_path();
    for (;;) {
        keep_lowest(lowest, limit_in(mount / relative / file_name));
        if (relative.empty()) return lowest;
        relative = relative.parent_path();
    }
}

}  // namespace

std::optional<uint64_t> cgroup_memory_limit(const fs::path& root) {
    const std::optional<std::string> membership = kernel_file(root / "proc/self/cgroup");
    if (!membership) return std::nullopt;
    std::optional<uint64_t> lowest;
    // Lines "hierarchy-id:controllers:path"; the unified (v2) hierarchy is "0::path".
    std::string_view rest = *membership;
    while (!rest.empty()) {
        const size_t line_end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, line_end);
        rest.remove_prefix(std::min(line_end + 1, rest.size()));
        const size_t first = line.find(':');
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view group = line.substr(second + 1);
        if (group.empty() || group.front() != '/') continue;
        if (id == "0" && controllers.empty()) {
            keep_lowest(lowest, lowest_limit_up_from(root / "sys/fs/cgroup", group, "memory.max"));
            continue;
        }
        for (std::string_view list = controllers; !list.empty();) {
            const size_t comma = std::min(list.find(','), list.size());
            if (list.substr(0, comma) == "memory") {
                keep_lowest(lowest,
                            lowest_limit_up_from(root / "sys/fs/cgroup/memory", group, "memory.limit_in_bytes"));
            }
            list.remove_prefix(std::min(comma + 1, list.size()));
        }
    }
    return lowest;
}

uint64_t memory_budget_bytes() {
    const uint64_t forced = g_budget_override.load();
    if (forced != 0) return forced;
    uint64_t memory = physical_memory_bytes();
    if (const auto cgroup = cgroup_memory_limit()) memory = std::min(memory, *cgroup);
    if (const auto address_space = address_space_limit()) memory = std::min(memory, *address_space);
    return memory / 2;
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
