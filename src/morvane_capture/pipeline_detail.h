#pragma once
// Internals of the processing pipeline that tests reach: the services seam over the
// neighbouring subsystems, output names, the output transaction, managed output sets and
// the input snapshot.
#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/backends.h"
#include "morvane_capture/callbacks.h"
#include "morvane_capture/config.h"
#include "morvane_capture/depth.h"
#include "morvane_capture/models.h"

namespace morvane_capture::detail {

namespace fs = std::filesystem;

using morvane_capture::ReportCallback;

/// A readiness verdict: the job reads only the issues and hands the record back unchanged.
struct Readiness {
    std::vector<std::string> issues;
    std::any record;
};

/// Light vectors in capture order; the job only counts them and passes them on.
using LightList = std::vector<LightVector>;

struct SolveRequest {
    int64_t resolution = 0;
    int64_t strip_height = 1024;
    double gamma = 2.2;
    double shadow_threshold = 0.55;
    bool no_shadow = false;
    int64_t workers = 4;
    const ArrayBackend* backend = nullptr;
    bool save_intermediates = false;
    std::function<bool()> should_cancel;
    ReportCallback report;
    const ProcessingRegion* processing_region = nullptr;
    /// The jobs write no pseudo albedo: the solve need not build it.
    bool pseudo_albedo = false;
};

/// A prepared normal map shared by all flattened levels, with its height and width.
struct PreparedFlatteningHandle {
    std::any record;
    int64_t rows = 0;
    int64_t cols = 0;
};

struct FlatteningRequest {
    std::optional<fs::path> reference_path;
    bool use_reference_as_low_frequency = false;
    int64_t max_long_edge = 0;
    std::optional<std::pair<int64_t, int64_t>> reference_processing_shape;  // (height, width)
    std::optional<CropBox> reference_crop_box;
    /// The map at the normal-map path as read_encoded_normal returns it, when the job holds it
    /// already (the file is then not read again).
    std::optional<cv::Mat> decoded_normal;
    /// Threads of each level, and the check each level polls between its steps; both are kept
    /// with the prepared map for write_prepared_flattened_normal.
    int64_t workers = 1;
    std::function<bool()> should_cancel;
};

/// Every operation of the neighbouring subsystems the jobs use. The default set is bound to
/// the real code; tests replace single members with fakes.
struct PipelineServices {
    std::function<void(const ProcessingOptions&)> validate_options;
    std::function<ArrayBackend(BackendName)> resolve_backend;
    std::function<DatasetManifest(const fs::path&)> discover_dataset;
    /// `output_directory`: the folder the job writes its output set into.
    std::function<Readiness(const DatasetManifest&, const fs::path& output_directory)> inspect_dataset_readiness;
    std::function<fs::path(const DatasetManifest&, const Readiness&)> write_dataset_metadata;
    std::function<LightList(const fs::path&)> read_light_calibration;
    std::function<bool(const fs::path&, const std::vector<fs::path>&)> validate_calibration_capture_binding;
    std::function<LightList(const std::vector<fs::path>& images, const fs::path& probe_mask,
                            const fs::path& light_file, ReportCallback report, std::function<bool()> should_cancel)>
        calibrate_lights;
    std::function<ProcessingRegion(const fs::path&, int64_t resolution)> load_processing_region;
    std::function<PhotometricResult(const DatasetManifest&, const LightList&, const SolveRequest&)>
        solve_photometric_stereo;
    std::function<std::pair<int64_t, int64_t>(const fs::path&)> image_dimensions;
    std::function<std::pair<int64_t, int64_t>(int64_t width, int64_t height, int64_t resolution)> scaled_dimensions;
    std::function<cv::Mat(const cv::Mat&, int64_t resolution)> scale_image;
    std::function<void(const fs::path&, const cv::Mat&)> write_tiff16;
    std::function<void(const fs::path&, const cv::Mat&)> write_exr;
    std::function<PreparedFlatteningHandle(const fs::path&, const FlatteningRequest&)> prepare_flattening;
    std::function<fs::path(const PreparedFlatteningHandle&, int64_t radius, const fs::path& output,
                           const cv::Mat* output_mask)>
        write_prepared_flattened_normal;
    std::function<int64_t(int64_t radius, int64_t rows, int64_t cols)> normalize_flatten_radius;
    std::function<cv::Mat(const fs::path&)> read_encoded_normal;
    /// What reading a 16-bit normal-map file holding `codes` (CV_16UC3, RGB) gives, checks
    /// included; `path` is the file named by a refusal.
    std::function<cv::Mat(const cv::Mat& codes, const fs::path& path)> decode_encoded_normal;
    std::function<void(const fs::path&)> validate_encoded_normal;
    std::function<cv::Mat(const cv::Mat& normal_map, int64_t iterations, const ArrayBackend& backend,
                          const IntegrationExecution& execution)>
        integrate_normals_fft;
};

/// The services bound to the real subsystems of this build.
const PipelineServices& default_services();

// ---- output names, flattening levels, displacement source ----

using FlattenLevel = std::pair<std::string, int64_t>;

/// The flattened levels of one job: (label, radius), final and staged paths, and the progress
/// message of each, in level order.
struct LevelPlan {
    std::vector<FlattenLevel> levels;
    std::vector<fs::path> finals;
    std::vector<fs::path> staged;
    std::vector<std::string> messages;
};

std::vector<FlattenLevel> flatten_levels(const ProcessingOptions& options, int64_t rows, int64_t cols,
                                         const PipelineServices& services);
fs::path depth_source_path(const ProcessingOptions& options, const fs::path& original,
                           const std::map<std::string, fs::path>& flattened_by_level);
fs::path displacement_output_path(const fs::path& normal_path, const std::string& basename);

struct DatasetNames {
    std::string set_name;
    std::string directory_name;
    std::string output_name;
};
DatasetNames dataset_output_names(const ProcessingOptions& options, const fs::path& root);

// ---- encodings of the dataset job ----

/// (clip(n, -1, 1) + 1) * 32767 in float, truncated to 16 bits (NaN -> 0).
cv::Mat encode_normal_map(const cv::Mat& normals);
/// max(a, 0)^2.2 + 0.002 in float; NaN -> 0.002, +inf -> FLT_MAX; 0 outside `mask` when given.
cv::Mat encode_albedo(const cv::Mat& albedo, const cv::Mat* mask);
/// Number of (pixel, capture) observations marked valid, over the mask's pixels (all without one).
int64_t count_valid_observations(const WordImage& words, size_t light_count, const cv::Mat* mask);

// ---- output transaction ----

/// Text of an operating-system failure as shown to users.
std::string os_error_text(const std::system_error& error);

/// Called while waiting for an output folder's lock and between the moves of a publish step.
/// It may throw to stop there (the console interrupt does); its answer is not a stop request.
using PublishPoll = std::function<void()>;

/// The lock file in an output folder, the staging folders' name prefix and the two files of a
/// staging folder that are not outputs: the publish journal and the owner's lock.
inline constexpr const char* OUTPUT_LOCK_NAME = ".morvane-stage.lock";
inline constexpr const char* STAGE_PREFIX = ".morvane-stage-";
inline constexpr const char* JOURNAL_NAME = ".morvane-journal";
inline constexpr const char* OWNER_NAME = ".morvane-owner";

/// Exclusive flock on OUTPUT_LOCK_NAME in an output folder: every process that publishes into
/// the folder, or recovers it, holds it meanwhile. Waits silently for another holder, calling
/// `while_waiting` now and then. Failures to open or lock raise DatasetError.
class OutputLock {
public:
    explicit OutputLock(const fs::path& directory, const PublishPoll& while_waiting = {});
    ~OutputLock();
    OutputLock(const OutputLock&) = delete;
    OutputLock& operator=(const OutputLock&) = delete;

private:
    int fd_ = -1;
};

/// Builds one output set in a private staging folder and replaces the previous set as a unit.
/// Construction opens the scope; destruction closes it (removing the staging folder unless a
/// failed rollback asked to keep it for recovery). The staging folder carries its owner's
/// flock for the transaction's lifetime, and during publish a journal of every move, so that
/// a later recover_output_folder can put right a publication whose process died.
class OutputTransaction {
public:
    /// `while_waiting` is called while the output folder's lock is busy.
    explicit OutputTransaction(const fs::path& directory, const PublishPoll& while_waiting = {});
    ~OutputTransaction() noexcept;
    OutputTransaction(const OutputTransaction&) = delete;
    OutputTransaction& operator=(const OutputTransaction&) = delete;

    fs::path stage(const fs::path& final_path);
    /// `poll` runs while waiting for the output folder's lock and before every move; what it
    /// throws before the last new file is in place rolls the set back and then propagates.
    void publish(const std::vector<fs::path>& managed_paths, const PublishPoll& poll = {});

    const fs::path& directory() const { return directory_; }
    const fs::path& staging_directory() const { return staging_directory_; }
    bool preserve_for_recovery() const { return preserve_for_recovery_; }

private:
    fs::path directory_;
    fs::path staging_directory_;
    std::vector<std::pair<fs::path, fs::path>> staged_;  // insertion order
    bool preserve_for_recovery_ = false;
    int owner_fd_ = -1;
};

/// Removes a tree without following links, going on after failures.
void remove_tree_quietly(const fs::path& path) noexcept;

/// Puts right, under the folder's lock, every staging folder in `directory` whose owner is gone:
/// a publication cut short is rolled back (the previous set moved home, new files removed), or
/// finished when every new file was already in place; a staging folder that never reached
/// publication is removed. Folders of live owners are not touched. A restore that cannot be
/// made raises DatasetError and keeps that staging folder. Does nothing without staging folders.
void recover_output_folder(const fs::path& directory, const PublishPoll& while_waiting = {});
/// recover_output_folder for every output folder ("Ouput_Full_Res", "Output_Full_Res",
/// "Output_<digits>px") of the dataset folder `root`.
void recover_dataset_outputs(const fs::path& root, const PublishPoll& while_waiting = {});

/// Runs `write`, a writer of the output file `target`. An operating-system failure in it (or
/// behind it) is reported as ImageReadError naming the file and its output folder (never a
/// staging folder) with the system's reason; other errors pass unchanged.
void write_output(const fs::path& target, const std::function<void()>& write);

// ---- managed output sets ----

std::vector<fs::path> dataset_managed_outputs(const fs::path& directory, const std::string& output_name);
std::vector<fs::path> normal_file_managed_outputs(const fs::path& path, const std::string& basename);

// ---- input snapshot ----

struct InputSignature {
    std::vector<std::pair<fs::path, std::pair<int64_t, int64_t>>> entries;  // path -> (size, mtime ns)
};
InputSignature snapshot_input_files(const std::vector<fs::path>& paths);
void verify_input_snapshot(const InputSignature& signatures);
/// After a step that read the inputs failed: throws DatasetError naming an input that is gone,
/// changed (verify_input_snapshot) or may no longer be read, the reason in words; returns when
/// every input is as the snapshot found it and readable, so that the step's own error stands.
void verify_inputs_after_failure(const InputSignature& signatures);

/// Creates `folder` with its missing parents inside the dataset folder `root`; a refusal
/// (another entry in its place, a folder that may not be written) is a DatasetError that says
/// so in words.
void create_dataset_folder(const fs::path& root, const fs::path& folder);

}  // namespace morvane_capture::detail
