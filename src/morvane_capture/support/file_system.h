#pragma once
// The thin seam every file-system effect of the system goes through, so that tests can
// inject a failure at any step (the tests run as root: permissions cannot make a write fail).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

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
    copy_file,
    create_directory,
    remove_tree,
    list_directory,
    read_access,
    write_access,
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
/// Creates one new folder (mode 0777 less the umask); an existing entry of that name is an
/// error (EEXIST), so the folder is known to be this caller's. Throws filesystem_error.
void create_directory(const fs::path& p);
/// Copies the file `from` (links followed) to the new file `to`, in the kernel, then gives the
/// copy the source's access and modification times to the nanosecond and its permission bits.
/// The checkpoint sees `from`. Throws std::filesystem::filesystem_error.
void copy_file(const fs::path& from, const fs::path& to);
/// Removes `p` with everything below it; a link is removed itself, never what it points to.
/// A missing `p` is no error. Throws std::filesystem::filesystem_error.
void remove_tree(const fs::path& p);
/// The entries directly inside the folder `p`, in the order the system lists them.
/// Throws std::filesystem::filesystem_error.
std::vector<fs::path> list_directory(const fs::path& p);
/// What a caller means to do with a path.
enum class FileUse { read, write };
/// Whether this process may read `p` (and look into it, for a folder) or write into it, asked
/// of the system without touching it: faccessat with the effective ids, so a read-only file
/// system refuses a write (EROFS) as a mode does (EACCES). The checkpoint is read_access or
/// write_access. Throws std::filesystem::filesystem_error with the refusal.
void check_access(const fs::path& p, FileUse use);
/// Bytes available to the user on the file system holding `p`.
uint64_t available_space(const fs::path& p);

/// Test hook for available_space: return a value to override the real query.
void set_free_space_hook(std::function<uint64_t(const fs::path&)> hook);

}  // namespace morvane_capture::support
