/*
 * Reads a whole file into a string, up to 64 KiB at a time, until read returns 0.
 */
#include "morvane_capture/support/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace morvane_capture::support {

std::string read_file_bytes(const fs::path& p) {
    // A folder opens without error here; the read below then fails with EISDIR.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::system_category(), p.string());
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            throw std::system_error(err, std::system_category(), p.string());
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

}  // namespace morvane_capture::support
