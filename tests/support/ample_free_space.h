#pragma once
// Tests keep their datasets and caches in the temporary folder, which may be small: a test that
// is not about free space must not depend on how much room the machine has.

namespace morvane_capture::testing {

/// Makes the free-space query answer with ample room, as it does when each test starts; what a
/// test really writes still needs room on the disk. A test that sets its own answer puts this
/// one back when it goes on to work that is not about free space.
void use_ample_free_space();

}  // namespace morvane_capture::testing
