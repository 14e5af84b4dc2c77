#include "morvane_capture/support/mapped_file.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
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

std::shared_ptr<const MappedFile> MappedFile::open(const fs::path& path) {
    Fd f;
    do {
        f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    } while (f.fd < 0 && errno == EINTR);
    if (f.fd < 0) fail("open");
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) fail("fstat");
    if (!S_ISREG(st.st_mode)) throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
    size_t size = static_cast<size_t>(st.st_size);
    if (size == 0) return std::shared_ptr<const MappedFile>(new MappedFile(nullptr, 0));
    void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, f.fd, 0);
    if (address == MAP_FAILED) fail("mmap");
    return std::shared_ptr<const MappedFile>(new MappedFile(address, size));
}

MappedFile::~MappedFile() {
    if (address_) ::munmap(address_, size_);
}

}  // namespace morvane_capture::support
