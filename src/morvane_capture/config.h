#pragma once
// Options of one processing job and their validation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace morvane_capture {

/// Compute backend requested; both members resolve to the one CPU backend.
enum class BackendName { AUTO, CPU };
std::string_view to_string(BackendName name);
/// Throws std::invalid_argument for a text that names no backend.
BackendName backend_name_from_string(std::string_view text);

inline constexpr int64_t MAX_BASENAME_LENGTH = 128;

/// Every option of one job. Building it checks nothing; validate() judges the values.
struct ProcessingOptions {
    std::filesystem::path path;
    int64_t depth_iterations = 0;
    int64_t resolution_in_pixels = 0;
    bool nodepth = false;
    bool noflat = false;
    bool generatedepth = false;
    int64_t flatradius = 0;
    std::string flatten_level = "all";
    std::string depth_source = "normal";
    double shadowthreshold = 0.55;
    bool generateflat = false;
    bool generateflat_variants = false;
    bool noshadow = false;
    double input_gamma = 2.2;
    std::optional<std::filesystem::path> lights_file{};
    std::string basename{};
    int64_t strip_height = 1024;
    int64_t workers = 4;
    BackendName backend = BackendName::AUTO;
    bool legacy_output_names = true;
    bool save_intermediates = false;

    bool operator==(const ProcessingOptions&) const = default;

    /// Throws std::invalid_argument with the message of the first rule that fails.
    /// An unexpected operating-system failure of the existence tests passes unchanged.
    void validate() const;
};

}  // namespace morvane_capture
