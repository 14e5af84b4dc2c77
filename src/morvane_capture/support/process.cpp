/*
 * Fills gaps among descriptors 0 to 2 with /dev/null, going upwards, because open returns the
 * lowest free number and so normally lands on the gap itself.
 */
#include "morvane_capture/support/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace morvane_capture::support {

void bind_missing_standard_streams() noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0) continue;
        if (null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

}  // namespace morvane_capture::support
