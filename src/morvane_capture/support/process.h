#pragma once
// Start-up chores both programs share before anything else opens a file.

namespace morvane_capture::support {

/// Binds each of the standard input, output and error descriptors that the process was
/// started without to the null device. Otherwise the first file opened takes descriptor 1 or
/// 2 and receives progress text or error reports. Call first thing in main().
void bind_missing_standard_streams() noexcept;

/// Blocks from this size up get a mapping of their own.
inline constexpr int LARGE_BLOCK_BYTES = 4 << 20;

/// Has the allocator give every block of LARGE_BLOCK_BYTES or more its own mapping, returned to
/// the system when freed. By default it raises that threshold to the size of the largest block
/// freed so far (up to 32 MiB) and keeps smaller images in per-thread pools that stay resident
/// after the threads end: images freed by one stage of a run would add to the next stage's
/// peak. Call in main() before any thread starts.
void return_large_blocks_when_freed() noexcept;

}  // namespace morvane_capture::support
