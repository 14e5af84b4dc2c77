/*
 * Replaces a file's content in one step: the data is written to a fresh temporary, which is closed
 * and then renamed over the target, so that whoever opens the target finds the old bytes or the
 * new ones, not a mixture.
 */
#include "morvane_capture/support/atomic_file.h"

#include <unistd.h>

#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/ids.h"

namespace morvane_capture::support {

void atomic_write_bytes(const fs::path& target, const fs::path& temporary, std::string_view data, bool sync) {
    try {
        const int fd = open_exclusive(temporary);
        try {
            write_all(fd, data.data(), data.size(), temporary);
            if (sync) sync_fd(fd, temporary);
        } catch (...) {
            ::close(fd);
            throw;
        }
        // Stays outside the inner try because close_fd gives up the descriptor even when it
        // throws; a second close could hit a number another thread has reused.
        close_fd(fd, temporary);
        rename_replace(temporary, target);
    } catch (...) {
        remove_file_quietly(temporary);
        throw;
    }
    // After a successful rename the name is normally gone; removing it again is harmless.
    remove_file_quietly(temporary);
}

fs::path temporary_beside(const fs::path& target, std::string_view prefix, std::string_view suffix) {
    std::string name(prefix);
    name += std::to_string(::getpid());
    name += '-';
    name += random_uuid_hex();
    name += suffix;
    return target.parent_path() / name;
}

}  // namespace morvane_capture::support
