/*
 * Converts progress stages to and from their text through one shared table, and measures how much
 * of a processing region's mask is set.
 */
#include "morvane_capture/models.h"

#include <limits>
#include <stdexcept>

namespace morvane_capture {

namespace {
// Indexed by the enumerator's value, so the order must match ProgressStage: DISCOVERY is 0 and
// gives discovery, COMPLETE is 7.
constexpr std::string_view STAGE_TEXT[] = {"discovery", "calibration", "preprocessing", "normals",
                                           "output",    "flatten",     "depth",         "complete"};
}

std::string_view to_string(ProgressStage stage) { return STAGE_TEXT[static_cast<int>(stage)]; }

ProgressStage progress_stage_from_string(std::string_view text) {
    for (size_t i = 0; i < std::size(STAGE_TEXT); ++i) {
        if (STAGE_TEXT[i] == text) return static_cast<ProgressStage>(i);
    }
    throw std::invalid_argument("'" + std::string(text) + "' is not a valid ProgressStage");
}

double ProcessingRegion::coverage() const {
    const double total = static_cast<double>(mask.total());
    if (mask.empty()) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(cv::countNonZero(mask)) / total;
}

}  // namespace morvane_capture
