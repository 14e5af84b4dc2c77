#pragma once
// The thin seam every file-system effect of the system goes through, so that tests can
// inject a failure at any step (the tests run as root: permissions cannot make a write fail).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace morvane_capture::support {

namespace fs = std::filesystem;

enum class FsOp {
    open_temporary,
    write,
    sync,
    close,
    rename,
    remove,
    create_directories,
    free_space,
};

/// Called before each effect with the operation and its (first) path; a test hook may throw
/// (std::system_error, for example) to make that step fail. Empty by default.
using FsFaultHook = std::function<void(FsOp, const fs::path&)>;
void set_fs_fault_hook(FsFaultHook hook);
/// Runs the installed hook, if any.
void fs_checkpoint(FsOp op, const fs::path& path);

/// RAII installation of a fault hook for one test.
class ScopedFsFaultHook {
public:
    explicit ScopedFsFaultHook(FsFaultHook hook) { set_fs_fault_hook(std::move(hook)); }
    ~ScopedFsFaultHook() { set_fs_fault_hook({}); }
    ScopedFsFaultHook(const ScopedFsFaultHook&) = delete;
    ScopedFsFaultHook& operator=(const ScopedFsFaultHook&) = delete;
};

/// Opens a new file for writing with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC (mode 0644).
/// Throws std::system_error.
int open_exclusive(const fs::path& p);
/// Writes everything, handling partial writes and EINTR. Throws std::system_error.
void write_all(int fd, const void* data, size_t size, const fs::path& p);
void sync_fd(int fd, const fs::path& p);
/// Closes and checks the result. Throws std::system_error.
void close_fd(int fd, const fs::path& p);
/// rename(2) over the target. Throws std::filesystem::filesystem_error.
void rename_replace(const fs::path& from, const fs::path& to);
/// unlink(2); errors ignored. Returns whether the file was removed.
bool remove_file_quietly(const fs::path& p) noexcept;
/// mkdir -p. Throws std::filesystem::filesystem_error.
void create_directories(const fs::path& p);
/// Bytes available to the user on the file system holding `p`.
uint64_t available_space(const fs::path& p);

/// Test hook for available_space: return a value to override the real query.
void set_free_space_hook(std::function<uint64_t(const fs::path&)> hook);

}  // namespace morvane_capture::support
