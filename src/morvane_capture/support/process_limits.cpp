/*
 * Answers whether more threads can start, by reading the kernel's text files below a given root
 * and comparing usage with limits. kernel_file fetches the text, small string_view helpers cut out
 * a word or a number, and room_for_threads joins the cgroup, system and user checks. Those checks
 * take a limit that cannot be read as no limit, while memory_may_refuse_threads takes unreadable
 * files as a possible refusal. The yes-or-no questions offered to callers turn an exception into
 * an answer. Nothing is remembered between calls, so each answer is a fresh snapshot.
 */
#include "morvane_capture/support/process_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace morvane_capture::support {

namespace fs = std::filesystem;

namespace {

// cgroup v1 writes "no limit" as the largest page count it can hold in bytes (about 2^63).
constexpr uint64_t NO_CGROUP_LIMIT_FROM = uint64_t{1} << 62;

// The result is a view into the caller's text. Leading blanks stay, and number_in then rejects
// them.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
}

std::optional<uint64_t> number_in(std::string_view text) {
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "max" fails at once, "12kB" stops before its end, and an
    // empty text or a value beyond 64 bits is an error too.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The words of the line of `text` that begins with `label`, after the label; empty when no line
// does.
std::string_view line_after(std::string_view text, std::string_view label) {
    while (!text.empty()) {
        // find gives npos on a last line without a newline; min turns that into the end of the
        // text.
        const size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        if (line.starts_with(label)) return line.substr(label.size());
        // Steps over the newline as well, but not past the end of the text, which remove_prefix
        // does not allow.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return {};
}

// Text of blanks alone gives an empty view, because min maps "nothing found" to the text's size;
// number_in then turns that into nothing.
std::string_view first_word(std::string_view text) {
    const size_t begin = std::min(text.find_first_not_of(" \t"), text.size());
    text.remove_prefix(begin);
    return text.substr(0, std::min(text.find_first_of(" \t"), text.size()));
}

// The soft limit named `label` in /proc/self/limits: a number, "unlimited", or nothing when it
// cannot be read.
std::optional<std::string_view> soft_limit(const std::optional<std::string>& limits, std::string_view label) {
    if (!limits) return std::nullopt;
    // The soft limit is the first column after the label, the hard limit the second. The view
    // points into `limits`, so the caller must keep that string alive while using the result.
    const std::string_view value = first_word(line_after(*limits, label));
    if (value.empty()) return std::nullopt;
    return value;
}

// The soft limit on the processes (threads included) of the process's real user; none when
// unlimited or unknown.
std::optional<uint64_t> process_limit(const fs::path& root) {
    const std::optional<std::string> limits = kernel_file(root / "proc/self/limits");
    const std::optional<std::string_view> value = soft_limit(limits, "Max processes");
    // "unlimited" is no number, so it ends as nothing, just like a file that cannot be read.
    return value ? number_in(*value) : std::nullopt;
}

// The "Uid:" line lists the real, effective, saved and file-system ids in that order, so its first
// word is the real one.
std::optional<uint64_t> real_user_of(std::string_view status) {
    return number_in(first_word(line_after(status, "Uid:")));
}

// The threads of the processes of `user` that /proc shows.
uint64_t threads_of_user(const fs::path& root, uint64_t user) {
    const fs::path proc = root / "proc";
    DIR* folder = ::opendir(proc.c_str());
    if (folder == nullptr) return 0;
    uint64_t threads = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        // Only the folders in /proc with all-digit names are processes; "self", "sys" and the like
        // are passed over.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        // A process can end between readdir and this read; its status is then missing and it
        // counts for nothing. A status without a readable Uid is skipped too, since an empty
        // optional differs from any user.
        const std::optional<std::string> status = kernel_file(proc / name / "status");
        if (!status || real_user_of(*status) != user) continue;
        threads += number_in(first_word(line_after(*status, "Threads:"))).value_or(0);
    }
    ::closedir(folder);
    return threads;
}

bool user_has_room(const fs::path& root, uint64_t more) {
    const std::optional<uint64_t> limit = process_limit(root);
    if (!limit) return true;
    const std::optional<std::string> own = kernel_file(root / "proc/self/status");
    const std::optional<uint64_t> user = own ? real_user_of(*own) : std::nullopt;
    // With 4090 threads running, a limit of 4096 and 8 more wanted, 4098 exceeds the limit and
    // there is no room; 6 more would just fit.
    return !user || threads_of_user(root, *user) + more <= *limit;
}

bool cgroups_have_room(const fs::path& root, uint64_t more) {
    bool room = true;
    for_each_enclosing_cgroup(root, "pids", [&](const fs::path& folder, bool) {
        const std::optional<uint64_t> limit = kernel_number(folder / "pids.max");
        if (!limit) return;
        const std::optional<uint64_t> tasks = kernel_number(folder / "pids.current");
        // One full group is enough to refuse, so room is only ever cleared here, never set again
        // by a roomier group further up.
        if (tasks && *tasks + more > *limit) room = false;
    });
    return room;
}

// The system-wide limit: the threads of every process, counted in the fourth field of
// /proc/loadavg ("running/total"), against kernel.threads-max.
bool system_has_room(const fs::path& root, uint64_t more) {
    const std::optional<uint64_t> limit = kernel_number(root / "proc/sys/kernel/threads-max");
    const std::optional<std::string> load = kernel_file(root / "proc/loadavg");
    if (!limit || !load) return true;
    std::string_view fields = *load;
    // Drops the three load averages: "0.20 0.18 0.12 1/80 11206" leaves " 1/80 11206", whose first
    // word gives 80 threads after the slash. A shorter line runs empty, has no slash and counts as
    // room.
    for (int skip = 0; skip < 3; ++skip) {
        fields.remove_prefix(std::min(fields.find_first_not_of(' '), fields.size()));
        fields.remove_prefix(std::min(fields.find(' '), fields.size()));
    }
    const std::string_view scheduling = first_word(fields);
    const size_t slash = scheduling.find('/');
    if (slash == std::string_view::npos) return true;
    const std::optional<uint64_t> threads = number_in(scheduling.substr(slash + 1));
    return !threads || *threads + more <= *limit;
}

// The user check comes last because it opens a status file for each process; it is not run when an
// earlier check already refuses.
bool room_for_threads(const fs::path& root, uint64_t more) {
    return cgroups_have_room(root, more) && system_has_room(root, more) && user_has_room(root, more);
}

}  // namespace

std::optional<std::string> kernel_file(const fs::path& file) {
    // O_CLOEXEC keeps the descriptor out of any program that another thread starts meanwhile.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    // Reads until the end instead of asking for the size first, since files in /proc report a size
    // of 0.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            // An error part way through discards what was read, so a caller never parses half a
            // file; an empty file gives an empty string, not nothing.
            if (n < 0) return std::nullopt;
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
}

std::optional<uint64_t> kernel_number(const fs::path& file) {
    const std::optional<std::string> text = kernel_file(file);
    if (!text) return std::nullopt;
    const std::optional<uint64_t> value = number_in(trimmed(*text));
    if (!value || *value >= NO_CGROUP_LIMIT_FROM) return std::nullopt;
    return value;
}

void for_each_enclosing_cgroup(const fs::path& root, std::string_view controller,
                               const std::function<void(const fs::path& folder, bool unified)>& visit) {
    const std::optional<std::string> membership = kernel_file(root / "proc/self/cgroup");
    if (!membership) return;
    const auto walk_up = [&](const fs::path& mount, std::string_view group, bool unified) {
        // The leading "/" has to go, because joining an absolute path would replace the mount.
        // "/a/b" then visits mount/a/b, mount/a and the mount itself.
        fs::path relative = fs::path(group).relative_path();
        for (;;) {
            visit(mount / relative, unified);
            // Tested after the visit so that the hierarchy's root is visited too, even when the
            // group is just "/".
            if (relative.empty()) return;
            relative = relative.parent_path();
        }
    };
    // Lines "hierarchy-id:controllers:path"; the unified (v2) hierarchy is "0::path".
    std::string_view rest = *membership;
    while (!rest.empty()) {
        const size_t line_end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, line_end);
        rest.remove_prefix(std::min(line_end + 1, rest.size()));
        const size_t first = line.find(':');
        // Only the first two colons split the line, so a group path may contain colons of its own.
        const size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view group = line.substr(second + 1);
        if (group.empty() || group.front() != '/') continue;
        if (id == "0" && controllers.empty()) {
            walk_up(root / "sys/fs/cgroup", group, true);
            continue;
        }
        // One v1 line can name several controllers, as in "cpu,cpuacct". Whole names are compared,
        // so a controller whose name merely contains the wanted one does not match.
        for (std::string_view list = controllers; !list.empty();) {
            const size_t comma = std::min(list.find(','), list.size());
            if (list.substr(0, comma) == controller) walk_up(root / "sys/fs/cgroup" / controller, group, false);
            list.remove_prefix(std::min(comma + 1, list.size()));
        }
    }
}

bool memory_may_refuse_threads(const fs::path& root) {
    try {
        const std::optional<std::string> limits = kernel_file(root / "proc/self/limits");
        // An empty optional also differs from "unlimited", so an unreadable limit counts as one
        // that is set.
        if (soft_limit(limits, "Max address space") != "unlimited") return true;
        const std::optional<std::string> overcommit = kernel_file(root / "proc/sys/vm/overcommit_memory");
        return !overcommit || trimmed(*overcommit) == "2";
    } catch (...) {
        // The cautious answer: a caller must not conclude that memory is ruled out as the cause.
        return true;
    }
}

bool thread_limit_reached(const fs::path& root) {
    try {
        return !room_for_threads(root, 1);
    } catch (...) {
        // Not even a path could be built: out of memory, which is what is reported then.
        return false;
    }
}

bool threads_can_start(uint64_t threads, const fs::path& root) {
    try {
        return !memory_may_refuse_threads(root) && room_for_threads(root, threads);
    } catch (...) {
        // Failing to find out counts as "cannot start", since a true answer promises that nothing
        // stands in the way.
        return false;
    }
}

}  // namespace morvane_capture::support
