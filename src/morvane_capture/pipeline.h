#pragma once
// One processing job from its options to a published output set: the dataset job (a folder of
// captures) or the normal-map file job (one encoded normal map).
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morvane_capture/backends.h"
#include "morvane_capture/callbacks.h"
#include "morvane_capture/config.h"
#include "morvane_capture/models.h"

namespace morvane_capture {

namespace detail {
struct PipelineServices;
struct PreparedFlatteningHandle;
struct LevelPlan;
using PublishPoll = std::function<void()>;
}

/// Suffixes of the normal-map files a file job accepts (lower case, with the dot).
inline constexpr std::array<std::string_view, 5> SUPPORTED_NORMAL_SUFFIXES{".tif", ".tiff", ".png", ".jpg", ".jpeg"};

/// Whether the path's suffix (support::path_suffix: none when the name's only dot is its first
/// or last character), lower-cased in ASCII, is one of SUPPORTED_NORMAL_SUFFIXES.
bool has_supported_normal_suffix(const fs::path& path);

/// The folder inside the dataset folder `options.path` that a dataset job with these options
/// writes its output set into.
fs::path dataset_output_directory(const ProcessingOptions& options);

/// Runs exactly one job. One object per job; run() is called once, on the caller's thread.
class CapturePipeline {
public:
    /// `services` replaces the neighbouring subsystems (tests); null means the real ones.
    explicit CapturePipeline(ProcessingOptions options, ProgressCallback progress = {},
                             CancellationCheck should_cancel = {},
                             const detail::PipelineServices* services = nullptr);

    /// Validates the options, runs the job and returns the final paths of the published set.
    ProcessingOutputs run();

    const ProcessingOptions options;
    const ProgressCallback progress;
    const CancellationCheck should_cancel;
    /// Set by run() before the job starts; handed to the solvers unchanged.
    std::optional<ArrayBackend> backend;

    // Job steps; public so that tests can drive them directly.
    void _check_cancelled() const;
    void _emit(ProgressStage stage, const std::string& message, int64_t current = 0, int64_t total = 0) const;
    ProcessingOutputs _process_dataset();
    ProcessingOutputs _process_file();
    /// `read_source`, when given, returns the map that reading `normal_path` gives (the job
    /// holds it already); otherwise the file is read.
    fs::path _generate_depth(const fs::path& normal_path, const cv::Mat* processing_mask = nullptr,
                             std::optional<int64_t> input_resolution = std::nullopt,
                             std::optional<std::string> output_basename = std::nullopt,
                             std::optional<fs::path> output_path = std::nullopt,
                             const std::function<cv::Mat()>& read_source = {});

    bool published_complete_output_set() const { return _published_complete_output_set; }

private:
    detail::PublishPoll publication_poll() const;
    void _write_levels(const detail::PreparedFlatteningHandle& prepared, const detail::LevelPlan& plan,
                       const cv::Mat* mask, const std::shared_ptr<std::atomic<bool>>& abandon,
                       ProcessingOutputs& outputs, std::map<std::string, fs::path>& by_level,
                       std::map<std::string, fs::path>& staged_by_level);

    const detail::PipelineServices& services_;
    bool _published_complete_output_set = false;
};

}  // namespace morvane_capture
