#pragma once
// Internals of the dataset_state module, reachable by tests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morvane_capture/dataset_state.h"

namespace morvane_capture::detail {

namespace fs = std::filesystem;

LightReadiness inspect_local_lights(const DatasetManifest& manifest);

struct DimensionsVerdict {
    std::vector<std::string> issues;
    bool material_mask_valid = false;
    bool flat_calibration_valid = false;
    bool probe_mask_valid = false;
    bool flat_reference_valid = false;
    bool operator==(const DimensionsVerdict&) const = default;
};
DimensionsVerdict inspect_dataset_dimensions(const DatasetManifest& manifest);

/// The issue of an output folder that a run could not create because something other than a
/// folder, or a link to one, has its name; nullopt when it is a folder or absent.
std::optional<std::string> output_directory_issue(const fs::path& directory);

/// Refuses, with DatasetError naming the place and the cause, a dataset whose folders a run
/// could not read, or could not write where it writes: "lights", the strip cache and, when
/// given, the output folder, and the dataset folder itself wherever one of them is still to be
/// made. Judged from the modes and the file system, without writing anything.
void check_dataset_access(const fs::path& root, const std::optional<fs::path>& output_directory);

/// Whether the mask image has a sample above 0. Opening and decoding errors propagate.
bool mask_has_selected_pixels(const fs::path& path);

/// Width/height ratios within 0.5 % of the expected ratio; a side below 1 never matches.
bool aspect_ratios_match(std::pair<int64_t, int64_t> dimensions, std::pair<int64_t, int64_t> expected);

/// `path` relative to `root` with "/" separators ("." for the root itself) when it lies inside
/// it after both are resolved, else the resolved absolute path; nullopt for no path.
std::optional<std::string> relative_path(const fs::path& root, const std::optional<fs::path>& path);

}  // namespace morvane_capture::detail
