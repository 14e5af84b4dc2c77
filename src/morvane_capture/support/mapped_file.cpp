#include "morvane_capture/support/mapped_file.h"

#include <cerrno>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane_capture::support {

namespace {
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

std::shared_ptr<const MappedFile> MappedFile::open(const fs::path& path, Hold hold) {
    Fd f;
    // O_NONBLOCK: a FIFO planted under the name must not hang the caller in open().
    do {
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) fail("open");
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) fail("fstat");
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    if (hold == Hold::shared_lock) {
        int r;
        do {
            r = ::flock(f.fd, LOCK_SH | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        // Only a lock somebody holds stops the reader: a file system without advisory locks
        // reads as it did before locks were taken.
        if (r != 0 && errno == EWOULDBLOCK) fail("flock");
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            throw std::system_error(ESTALE, std::generic_category(), "file replaced while locking");
        }
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* address = nullptr;
    if (size != 0) {
        address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd, 0);
        if (address == MAP_FAILED) fail("mmap");
    }
    int lock_fd = -1;
    if (hold == Hold::shared_lock) std::swap(lock_fd, f.fd);
    return std::shared_ptr<const MappedFile>(new MappedFile(address, size, lock_fd));
}

MappedFile::~MappedFile() {
    if (address_) ::munmap(address_, size_);
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the shared lock
}

}  // namespace morvane_capture::support
