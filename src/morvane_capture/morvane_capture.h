#pragma once
// Morvane Capture photometric-stereo processing package: the entry to the processing core.
// Its public names are BackendName and ProcessingOptions (config.h) and CapturePipeline.
#include <string_view>

#include "morvane_capture/config.h"
#include "morvane_capture/pipeline.h"

namespace morvane_capture {

inline constexpr std::string_view PROGRAM_VERSION = "1.0.4";

}  // namespace morvane_capture
