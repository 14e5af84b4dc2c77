#pragma once
// Start-up chores both programs share before anything else opens a file.

namespace morvane_capture::support {

/// Binds each of the standard input, output and error descriptors that the process was
/// started without to the null device. Otherwise the first file opened takes descriptor 1 or
/// 2 and receives progress text or error reports. Call first thing in main().
void bind_missing_standard_streams() noexcept;

}  // namespace morvane_capture::support
