#pragma once
// One processing job from its options to a published output set: the dataset job (a folder of
// captures) or the normal-map file job (one encoded normal map).
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "morvane_capture/backends.h"
#include "morvane_capture/callbacks.h"
#include "morvane_capture/config.h"
#include "morvane_capture/errors.h"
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

/// A job that ran out of memory: an allocation failed (std::bad_alloc, OpenCV's StsNoMem) or a
/// worker thread could not be started for want of memory. run() throws it in place of that
/// failure, which it keeps as the nested cause. A std::bad_alloc, so that every handler of
/// running out of memory takes it; what() is the one sentence a front end shows.
class OutOfMemoryError : public std::bad_alloc {
public:
    explicit OutOfMemoryError(std::optional<ProgressStage> step = std::nullopt) noexcept;
    /// "Morvane Capture ran out of memory while " + what the step was doing + ".", or without the
    /// step when the job had not begun one.
    const char* what() const noexcept override { return text_; }
    /// The stage of the step the job was in.
    std::optional<ProgressStage> step() const noexcept { return step_; }

private:
    std::optional<ProgressStage> step_;
    // Made without allocating: the sentence is needed when there is no memory left.
    char text_[96];
};

/// A job that could not start a worker thread because a limit on threads was reached (the
/// user's limit on processes, a cgroup's "pids.max"; support::ThreadStartFailure::thread_limit).
/// run() throws it in place of that failure, which it keeps as the nested cause. Not running out
/// of memory: more memory would not help, so it is a CaptureError whose what() is the one
/// sentence a front end shows, "Morvane Capture reached the limit on threads while " + what the
/// step was doing + ".", or without the step when the job had not begun one.
class ThreadLimitError : public CaptureError {
public:
    explicit ThreadLimitError(std::optional<ProgressStage> step = std::nullopt);
    /// The stage of the step the job was in.
    std::optional<ProgressStage> step() const noexcept { return step_; }

private:
    std::optional<ProgressStage> step_;
};

/// Runs exactly one job. One object per job; run() is called once, on the caller's thread.
class CapturePipeline {
public:
    /// `services` replaces the neighbouring subsystems (tests); null means the real ones.
    explicit CapturePipeline(ProcessingOptions options, ProgressCallback progress = {},
                             CancellationCheck should_cancel = {},
                             const detail::PipelineServices* services = nullptr);

    /// Validates the options, runs the job and returns the final paths of the published set.
    /// Running out of memory ends it with OutOfMemoryError, a limit on threads with
    /// ThreadLimitError.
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
    ProcessingOutputs run_job();
    /// Records the stage of the step the job begins, for a failure before its first event.
    void enter_step(ProgressStage stage) const;
    detail::PublishPoll publication_poll() const;
    void _write_levels(const detail::PreparedFlatteningHandle& prepared, const detail::LevelPlan& plan,
                       const cv::Mat* mask, const std::shared_ptr<std::atomic<bool>>& abandon,
                       ProcessingOutputs& outputs, std::map<std::string, fs::path>& by_level,
                       std::map<std::string, fs::path>& staged_by_level);

    const detail::PipelineServices& services_;
    bool _published_complete_output_set = false;
    /// The stage of the step the job is in (the last one entered or reported); -1 before any.
    mutable std::atomic<int> step_{-1};
};

}  // namespace morvane_capture
