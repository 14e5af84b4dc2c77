#pragma once
// Tests that run as root meet a file's permissions by acting as another user in a forked
// child. That user must be able to reach the test's folder: a per-user temporary folder
// (mode 0700 on the way to TMPDIR) would stop it before the permission being tested.
#include <memory>
#include <string>

#include <sys/types.h>

#include "support/test_paths.h"

namespace morvane_capture::testing {

/// The user and group a test acts as: nobody and nogroup.
inline constexpr uid_t OTHER_UID = 65534;
inline constexpr gid_t OTHER_GID = 65534;

/// As root, makes the calling process OTHER_UID and OTHER_GID with no supplementary groups;
/// any other user meets permissions as it is and stays. Meant for a forked child. Throws
/// std::system_error when the switch fails.
void act_as_other_user();

/// A fresh empty folder of mode 0755 that the user act_as_other_user leaves the process as can
/// reach: under the temporary folder when every folder on the way lets that user through, else
/// under /tmp or /var/tmp. Null when no such place exists, with the reason in `why_not`.
std::unique_ptr<TempDir> temp_dir_for_other_user(std::string& why_not);

}  // namespace morvane_capture::testing
