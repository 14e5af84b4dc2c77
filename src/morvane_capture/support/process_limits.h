#pragma once
// The limits the kernel sets on this process, read from its own files (/proc, /sys) under a
// root folder that tests point at fixture files. Reading never throws: most of the files looked
// for are absent, and some questions are asked just after a resource ran out.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace morvane_capture::support {

/// The text of a small file of the kernel's, or nothing when it cannot be read.
std::optional<std::string> kernel_file(const std::filesystem::path& file);

/// The number written alone in a control file ("memory.max", "pids.current"), or nothing for
/// "max", for cgroup v1's way of writing no limit (about 2^63), for a missing file or for
/// anything unreadable.
std::optional<uint64_t> kernel_number(const std::filesystem::path& file);

/// Calls `visit` with the folder of every cgroup that holds this process for `controller`
/// ("memory", "pids"), from the process's own group (named in /proc/self/cgroup) up to the root
/// of its hierarchy, since a limit on an enclosing group holds for every group inside it; those of
/// the unified (v2) hierarchy with `unified` true, and those of the v1 hierarchy of that
/// controller. Walking up also reaches the group of a container that sees its own group as
/// the mount's root while /proc/self/cgroup names it by its path on the host. `root` is the
/// folder holding "proc" and "sys" (a run reads "/").
void for_each_enclosing_cgroup(const std::filesystem::path& root, std::string_view controller,
                               const std::function<void(const std::filesystem::path& folder, bool unified)>& visit);

/// Whether this process is at a limit on the threads it may have: the threads of its real user
/// number at least its RLIMIT_NPROC ("Max processes" in /proc/self/limits; counted over the
/// processes /proc shows), a cgroup holding it has as many tasks as its "pids.max", or the
/// system's threads (/proc/loadavg) number kernel.threads-max. `root` as above.
bool thread_limit_reached(const std::filesystem::path& root = "/");

/// Whether `threads` more threads can be started now with nothing to refuse them: memory cannot
/// (memory_may_refuse_threads is false) and every limit on threads leaves room for them all. For
/// libraries that start threads where a refusal cannot be caught; only a rival that takes the
/// room between this answer and the starts can still make one fail. `root` as above.
bool threads_can_start(uint64_t threads, const std::filesystem::path& root = "/");

/// Whether the system may refuse a thread for want of memory for its stack: an address-space
/// limit is set ("Max address space" in /proc/self/limits), the kernel does not overcommit
/// memory ("2" in /proc/sys/vm/overcommit_memory), or either cannot be read. Otherwise a thread
/// refused for want of resources (EAGAIN) can only have met a limit on threads. `root` as above.
bool memory_may_refuse_threads(const std::filesystem::path& root = "/");

}  // namespace morvane_capture::support
