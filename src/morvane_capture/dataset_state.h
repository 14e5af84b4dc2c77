#pragma once
// Whether a dataset folder is ready to be processed, and the small state document that
// records the verdict in the dataset's ".morvane" folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "morvane_capture/models.h"

namespace morvane_capture {

namespace fs = std::filesystem;

inline constexpr const char* DATASET_STATE_FORMAT = "morvane-capture-dataset";
inline constexpr int64_t DATASET_STATE_VERSION = 1;
/// Relative to the dataset root.
inline const fs::path DATASET_STATE_PATH = fs::path(".morvane") / "dataset.json";

/// The light-calibration verdict of a dataset.
struct LightReadiness {
    std::optional<fs::path> path{};
    int64_t count = 0;
    bool valid = false;
    std::string kind{};
    bool bound_to_captures = false;
    std::optional<std::string> error{};
    bool operator==(const LightReadiness&) const = default;
};

/// The readiness verdict of a dataset folder.
struct DatasetReadiness {
    fs::path root{};
    int64_t capture_count = 0;
    LightReadiness lights{};
    std::optional<fs::path> material_mask{};
    int64_t flat_calibration_count = 0;
    bool material_mask_valid = false;
    bool flat_calibration_valid = false;
    bool probe_mask_valid = false;
    bool flat_reference_valid = false;
    std::vector<std::string> issues{};

    /// At least three captures, a valid light calibration and no issue.
    bool ready() const { return capture_count >= 3 && lights.valid && issues.empty(); }
    bool operator==(const DatasetReadiness&) const = default;
};

/// Inspects the dataset's files (headers only, plus the contents of the two masks).
/// `output_directory`, when given, is the folder a run would write its output set into: an
/// entry in its place that is neither a folder nor a link to one is an issue, found before
/// any capture is decoded rather than after the whole solve.
DatasetReadiness inspect_dataset_readiness(const DatasetManifest& manifest,
                                           const std::optional<fs::path>& output_directory = std::nullopt);

/// Writes "<root>/.morvane/dataset.json" and returns that path. Without `readiness` the
/// dataset is inspected first. Throws DatasetError for a capture that cannot be queried or a
/// failed write; a failure to create ".morvane" is the bare OS error.
fs::path write_dataset_metadata(const DatasetManifest& manifest,
                                const std::optional<DatasetReadiness>& readiness = std::nullopt);

/// The state document of the dataset at `root`, or nullopt when there is none, or it is not
/// readable, not UTF-8, not JSON, or not of this format and version.
std::optional<nlohmann::ordered_json> read_dataset_metadata(const fs::path& root);

}  // namespace morvane_capture
