#pragma once
// Light calibration of a dataset: the light-set rule, the legacy "lights.txt" file, the JSON
// calibration file, and the binding of a calibration to the captures it was measured on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "morvane_capture/callbacks.h"
#include "morvane_capture/models.h"

namespace morvane_capture {

namespace fs = std::filesystem;

inline constexpr double MIN_LIGHT_VECTOR_LENGTH = 0.75;
inline constexpr double MAX_LIGHT_VECTOR_LENGTH = 1.25;
/// A set of unit directions is rejected when its smallest singular value is at most this
/// fraction of its largest.
inline constexpr double MIN_LIGHT_RANK_RATIO = 0.001;

inline constexpr const char* LIGHT_CALIBRATION_FILENAME = "light_calibration.json";
inline constexpr const char* LIGHT_CALIBRATION_FORMAT = "morvane-light-calibration";
inline constexpr int64_t LIGHT_CALIBRATION_VERSION = 1;
/// Size of the head and of the tail sample of the capture content fingerprint.
inline constexpr int64_t CAPTURE_FINGERPRINT_CHUNK_BYTES = 65536;

/// The probe sphere's circle in capture pixels.
struct ProbeGeometry {
    std::pair<int64_t, int64_t> image_size{};  // (width, height)
    std::pair<double, double> center{};         // (x, y)
    double radius = 0.0;
    bool operator==(const ProbeGeometry&) const = default;
};

/// One capture's probe analysis.
struct ProbeHighlight {
    fs::path image_path{};
    fs::path preview_path{};
    HighlightPosition automatic_position{};
    std::pair<int64_t, int64_t> preview_size{};  // (width, height); previews are square
    double peak_value = 0.0;
    bool operator==(const ProbeHighlight&) const = default;
};

/// Throws CalibrationError at the first failed check; `path` only labels the messages.
void validate_light_vectors(std::span<const LightVector> lights, const std::optional<fs::path>& path = std::nullopt);

/// Reads and validates a legacy light file. Throws CalibrationError.
std::vector<LightVector> read_lights(const fs::path& path);
/// Validates, then writes a legacy light file atomically (synced). Throws CalibrationError.
void write_lights(const fs::path& path, std::span<const LightVector> lights);

/// The named arguments of write_light_calibration; an absent value is not the same as an empty one.
struct LightCalibrationWriteOptions {
    std::optional<ProbeGeometry> geometry{};
    std::optional<std::vector<ProbeHighlight>> frames{};
    std::optional<std::vector<HighlightPosition>> positions{};
    bool reviewed = false;
    std::optional<std::vector<bool>> manually_adjusted{};
    std::string source = "probe-highlight";
    std::optional<std::vector<fs::path>> image_paths{};
};

/// Writes the JSON light calibration; returns `path`. Throws CalibrationError; a zero image
/// side or preview width throws std::domain_error before anything is written.
fs::path write_light_calibration(const fs::path& path, std::span<const LightVector> lights,
                                 const LightCalibrationWriteOptions& options = {});

/// Reads either kind of light file (".json" in any letter case is JSON, anything else the
/// legacy file) and returns its validated vectors. Throws CalibrationError.
std::vector<LightVector> read_light_calibration(const fs::path& path);

/// False when the file holds no capture binding (always for a legacy file), true when it holds
/// one that matches `image_paths`; throws CalibrationError when it does not match.
bool validate_calibration_capture_binding(const fs::path& path, std::span<const fs::path> image_paths);

/// Writes an 8-bit grey PNG of `image_size` (width, height), 0 outside and 255 inside the
/// circle, atomically; returns `path`. Throws CalibrationError.
fs::path write_circular_probe_mask(const fs::path& path, std::pair<int64_t, int64_t> image_size,
                                   std::pair<double, double> center, double radius);

/// The probe sphere's circle measured from a mask file. Throws CalibrationError.
ProbeGeometry probe_geometry_from_mask(const fs::path& path);

/// One record per capture, in order; writes "<index>_<stem>_probe.jpg" previews into
/// `preview_directory`. Throws CalibrationError, ProcessingCancelled and the reader's errors; a
/// preview that cannot be written raises ImageReadError naming it and its folder (write_in_folder).
std::vector<ProbeHighlight> detect_probe_highlights(std::span<const fs::path> image_paths, const fs::path& probe_mask_path,
                                                    const fs::path& preview_directory, const ReportCallback& report = {},
                                                    const CancellationCheck& should_cancel = {});

/// The sphere's surface normal at a highlight of a preview of `preview_size` (width, height).
LightVector light_vector_from_highlight(HighlightPosition position, std::pair<int64_t, int64_t> preview_size);

/// One light vector per frame, from `positions` when given and not empty, else from the
/// frames' automatic positions.
std::vector<LightVector> lights_from_highlights(std::span<const ProbeHighlight> frames,
                                                const std::optional<std::vector<HighlightPosition>>& positions = std::nullopt);

/// Detects the highlights, writes "light_calibration.json" beside `light_file` and then the
/// legacy `light_file`; returns the vectors both hold.
std::vector<LightVector> calibrate_lights(std::span<const fs::path> image_paths, const fs::path& probe_mask_path,
                                          const fs::path& light_file, const ReportCallback& report = {},
                                          const CancellationCheck& should_cancel = {});

}  // namespace morvane_capture
