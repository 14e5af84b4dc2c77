/*
 * Switches a root process to an unprivileged user for good, and finds a test folder that user can
 * enter. Candidate places are checked level by level from the root down, and the first open one
 * gets the folder. The folder has to be made while the process is still root, before the switch.
 */
#include "support/other_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace morvane_capture::testing {

namespace fs = std::filesystem;

namespace {

// The first folder on the way to `dir`, `dir` included, that `uid` (in group `gid` alone) may
// not search; nullopt when it may reach `dir`. Links are followed, as a lookup follows them.
std::optional<fs::path> first_closed_folder(const fs::path& dir, uid_t uid, gid_t gid) {
    std::error_code ec;
    const fs::path real = fs::canonical(dir, ec);
    if (ec) return dir;
    fs::path at;
    for (const fs::path& part : real) {
        at /= part;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) return at;
        // A single permission class applies, as in the kernel: an owner lacking S_IXUSR is refused
        // even when S_IXOTH is set.
        const mode_t search = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
        if ((st.st_mode & search) == 0) return at;
    }
    return std::nullopt;
}

}  // namespace

void act_as_other_user() {
    if (::geteuid() != 0) return;
    // The groups go first, since after setuid the process has no right left to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_GID) != 0 || ::setuid(OTHER_UID) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot act as uid " + std::to_string(OTHER_UID));
}

std::unique_ptr<TempDir> temp_dir_for_other_user(std::string& why_not) {
    if (::geteuid() != 0) return std::make_unique<TempDir>();
    std::error_code ec;
    std::vector<fs::path> places;
    if (const fs::path temporary = fs::temp_directory_path(ec); !ec) places.push_back(temporary);
    places.insert(places.end(), {"/tmp", "/var/tmp"});
    why_not = "no temporary folder that uid " + std::to_string(OTHER_UID) + " can reach:";
    for (const fs::path& place : places) {
        if (const auto closed = first_closed_folder(place, OTHER_UID, OTHER_GID)) {
            why_not += " " + place.string() + " (" + closed->string() + " is closed to it);";
            continue;
        }
        auto dir = std::make_unique<TempDir>("morvane-test", place);
        // The other user may enter and list the folder but not write to it.
        fs::permissions(dir->path(), fs::perms(0755));
        return dir;
    }
    // Drops the semicolon left after the last place tried.
    why_not.pop_back();
    return nullptr;
}

}  // namespace morvane_capture::testing
