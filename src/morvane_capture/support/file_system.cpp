/*
 * Wraps the system calls that change or query files. The wrappers run fs_checkpoint before they
 * act, so a hook that throws makes a step fail before it has had any effect; real failures become
 * filesystem_error, except in remove_file_quietly, which returns false. A new file passes through
 * open_exclusive, write_all, optionally sync_fd, and close_fd: the descriptor remains the caller's
 * to close if writing or syncing throws, but is gone after close_fd either way.
 */
#include "morvane_capture/support/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

namespace morvane_capture::support {

namespace {

// Hooks are read from writer threads while a test may install them: hand out shared
// snapshots under a lock, call them outside it.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const FsFaultHook>& fault_hook_slot() {
    static std::shared_ptr<const FsFaultHook> hook;
    return hook;
}
using FreeSpaceHook = std::function<uint64_t(const fs::path&)>;
std::shared_ptr<const FreeSpaceHook>& free_space_slot() {
    static std::shared_ptr<const FreeSpaceHook> hook;
    return hook;
}

[[noreturn]] void throw_errno(int err, const char* what, const fs::path& p) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::system_category()));
}

}  // namespace

void set_fs_fault_hook(FsFaultHook hook) {
    std::shared_ptr<const FsFaultHook> next;
    // An empty function leaves the pointer null, which is how the slot says that no hook is
    // installed.
    if (hook) next = std::make_shared<const FsFaultHook>(std::move(hook));
    std::lock_guard lock(hook_mutex());
    fault_hook_slot() = std::move(next);
}

void fs_checkpoint(FsOp op, const fs::path& path) {
    std::shared_ptr<const FsFaultHook> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = fault_hook_slot();
    }
    // The local pointer keeps the hook alive if another thread replaces it meanwhile. With the
    // lock released, the hook may itself install or clear a hook without deadlock.
    if (hook) (*hook)(op, path);
}

void set_free_space_hook(std::function<uint64_t(const fs::path&)> hook) {
    std::shared_ptr<const FreeSpaceHook> next;
    if (hook) next = std::make_shared<const FreeSpaceHook>(std::move(hook));
    std::lock_guard lock(hook_mutex());
    free_space_slot() = std::move(next);
}

int open_exclusive(const fs::path& p) {
    fs_checkpoint(FsOp::open_temporary, p);
    for (;;) {
        // O_EXCL fails with EEXIST when the name is taken, even by a dangling link, so a returned
        // descriptor belongs to a file this call created.
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) return fd;
        if (errno != EINTR) throw_errno(errno, "cannot create file", p);
    }
}

void write_all(int fd, const void* data, size_t size, const fs::path& p) {
    fs_checkpoint(FsOp::write, p);
    const char* cursor = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, cursor, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, "cannot write file", p);
        }
        if (n == 0) throw_errno(EIO, "cannot write file", p);  // would loop forever otherwise
        // After 4 of 10 bytes are written, the next round starts at byte 4 with 6 left.
        cursor += n;
        size -= static_cast<size_t>(n);
    }
}

void sync_fd(int fd, const fs::path& p) {
    fs_checkpoint(FsOp::sync, p);
    for (;;) {
        if (::fsync(fd) == 0) return;
        if (errno != EINTR) throw_errno(errno, "cannot sync file", p);
    }
}

void close_fd(int fd, const fs::path& p) {
    try {
        fs_checkpoint(FsOp::close, p);
    } catch (...) {
        // A failing close still releases the descriptor; an injected one must too.
        ::close(fd);
        throw;
    }
    // Linux releases the descriptor even when close reports EINTR: never retry.
    if (::close(fd) != 0 && errno != EINTR) throw_errno(errno, "cannot close file", p);
}

void rename_replace(const fs::path& from, const fs::path& to) {
    fs_checkpoint(FsOp::rename, from);
    // rename works only within one file system and fails with EXDEV otherwise, so the source has
    // to lie on the target's.
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw fs::filesystem_error("cannot replace file", from, to, std::error_code(errno, std::system_category()));
}

bool remove_file_quietly(const fs::path& p) noexcept {
    try {
        fs_checkpoint(FsOp::remove, p);
    } catch (...) {
        // The function is noexcept, so an exception from the hook must end here; the file then
        // stays in place.
        return false;
    }
    return ::unlink(p.c_str()) == 0;
}

void create_directories(const fs::path& p) {
    fs_checkpoint(FsOp::create_directories, p);
    fs::create_directories(p);
}

void create_directory(const fs::path& p) {
    fs_checkpoint(FsOp::create_directory, p);
    // fs::create_directory would accept a folder that already exists; mkdir reports it as EEXIST.
    if (::mkdir(p.c_str(), 0777) != 0) throw_errno(errno, "cannot create directory", p);
}

void copy_file(const fs::path& from, const fs::path& to) {
    fs_checkpoint(FsOp::copy_file, from);
    struct ::stat source {};
    // Taken before the copy, because reading the source may move its access time.
    if (::stat(from.c_str(), &source) != 0) throw_errno(errno, "cannot copy file", from);
    try {
        fs::copy_file(from, to, fs::copy_options::none);
    } catch (const fs::filesystem_error& e) {
        // A half-written copy is ours to remove; an entry that was there already is not.
        if (e.code() != std::errc::file_exists) ::unlink(to.c_str());
        throw;
    }
    // utimensat expects the access time first, then the modification time.
    const struct ::timespec times[2] = {source.st_atim, source.st_mtim};
    const char* failed = nullptr;
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
        failed = "cannot set file times";
    } else if (::chmod(to.c_str(), source.st_mode & 07777) != 0) {
        // The mask keeps the permission, set-id and sticky bits and drops the file type that
        // st_mode also holds.
        failed = "cannot set permissions";
    }
    if (failed) {
        // unlink may overwrite errno, so the failed step's error is saved before the copy is
        // removed.
        const int err = errno;
        ::unlink(to.c_str());
        throw_errno(err, failed, to);
    }
}

void remove_tree(const fs::path& p) {
    fs_checkpoint(FsOp::remove_tree, p);
    fs::remove_all(p);
}

std::vector<fs::path> list_directory(const fs::path& p) {
    fs_checkpoint(FsOp::list_directory, p);
    std::vector<fs::path> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(p)) entries.push_back(entry.path());
    return entries;
}

void check_access(const fs::path& p, FileUse use) {
    fs_checkpoint(use == FileUse::read ? FsOp::read_access : FsOp::write_access, p);
    struct ::stat st {};
    // If stat fails, this is false and faccessat below reports the reason.
    const bool folder = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    int mode = use == FileUse::read ? R_OK : W_OK;
    // Opening or creating entries in a folder needs search permission as well, so a write into one
    // asks for W_OK and X_OK together.
    if (folder) mode |= X_OK;
    if (::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) != 0)
        throw_errno(errno, use == FileUse::read ? "cannot read" : "cannot write", p);
}

uint64_t available_space(const fs::path& p) {
    fs_checkpoint(FsOp::free_space, p);
    std::shared_ptr<const FreeSpaceHook> hook;
    {
        std::lock_guard lock(hook_mutex());
        hook = free_space_slot();
    }
    // The fault hook has already run, so a test can make the query fail there or replace its
    // result here.
    if (hook) return (*hook)(p);
    // The space an unprivileged user may fill, which can be less than the free space when blocks
    // are reserved.
    return static_cast<uint64_t>(fs::space(p).available);
}

}  // namespace morvane_capture::support
