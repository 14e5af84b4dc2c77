#pragma once
// The callables a job hands to its stages. All are optional where accepted: an empty
// function means no reporting and never cancelled.
#include <cstdint>
#include <functional>
#include <string>

#include "morvane_capture/models.h"

namespace morvane_capture {

/// Receives one progress event.
using ProgressCallback = std::function<void(const ProgressEvent&)>;
/// Returns true when the job is to stop; called from several threads at once, so it must be
/// thread-safe (read an std::atomic<bool>).
using CancellationCheck = std::function<bool()>;
/// report(message, current, total), current counting from 1.
using ReportCallback = std::function<void(const std::string& message, int64_t current, int64_t total)>;

}  // namespace morvane_capture
