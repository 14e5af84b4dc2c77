#pragma once
// A process killed at a chosen file-system step: nothing of its own clean-up runs, and the
// kernel releases its locks, as after kill -9.
#include <filesystem>
#include <functional>

#include "morvane_capture/support/file_system.h"

namespace morvane_capture::testing {

/// Which file-system steps count; every step when empty.
using StepFilter = std::function<bool(support::FsOp, const std::filesystem::path&)>;

/// Runs `body` in a forked child that ends at once (_exit, no destructors, no handlers) just
/// before the `step`-th counted file-system step (1-based). Returns true when the child died
/// there, false when `body` finished (or threw) first. Call it from a test whose process has
/// no other threads at work.
bool run_until_killed(const std::function<void()>& body, int step, const StepFilter& counts = {});

}  // namespace morvane_capture::testing
