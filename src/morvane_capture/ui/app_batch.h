#pragma once
// The jobs of one desktop run, executed one after another on the run's processing thread, and
// the records that travel from that thread to the window.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QMetaType>
#include <QObject>
#include <QString>

#include "morvane_capture/callbacks.h"
#include "morvane_capture/config.h"
#include "morvane_capture/models.h"

namespace morvane_capture::ui {

/// A stop request shared by the window and its run: copies share one flag, which any thread
/// may set or read without locking (the pipeline's loader threads poll it too).
class CancelToken {
public:
    CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}

    /// Sets the flag; it is never cleared. Harmless to repeat.
    void request() const noexcept { flag_->store(true, std::memory_order_release); }
    bool requested() const noexcept { return flag_->load(std::memory_order_acquire); }
    /// A check for the pipeline that reads this flag; it keeps the flag alive on its own.
    CancellationCheck check() const {
        return [flag = flag_] { return flag->load(std::memory_order_acquire); };
    }

private:
    std::shared_ptr<std::atomic<bool>> flag_;
};

/// Runs one job to its end on the calling thread and returns its outputs; throws as
/// CapturePipeline::run does. The window holds one in its services, so tests can replace it.
using JobRunner = std::function<ProcessingOutputs(const ProcessingOptions&, ProgressCallback, CancellationCheck)>;

/// The real runner: CapturePipeline(options, progress, should_cancel).run().
JobRunner pipeline_job_runner();

/// One finished job of a run: its input path (the options' path itself) and its outputs.
struct JobResult {
    std::filesystem::path path;
    ProcessingOutputs outputs;
};
using JobResults = std::vector<JobResult>;

/// Registers the records that BatchWorker's signals carry across threads. Idempotent; call it
/// in main() and in every desktop test binary before the first queued connection.
void register_ui_metatypes();

/// The worker of one run. Made on the GUI thread without a parent, moved onto the run's
/// QThread, whose started() invokes run(). Never reused, and never touched by the window after
/// the thread starts: the window stops it through the shared CancelToken.
class BatchWorker : public QObject {
    Q_OBJECT

public:
    /// Used when a job fails with an allocation failure.
    static constexpr const char* OUT_OF_MEMORY_MESSAGE =
        "Morvane Capture ran out of memory. Choose a lower processing resolution and try again.";
    /// Follows the job's own sentence when the pipeline names the step that ran out of memory.
    static constexpr const char* OUT_OF_MEMORY_ADVICE = "Choose a lower processing resolution and try again.";
    /// Used when a failure carries no text of its own.
    static constexpr const char* UNEXPECTED_ERROR_MESSAGE =
        "Processing stopped because of an unexpected error. Review Activity for details.";

    BatchWorker(std::vector<ProcessingOptions> jobs, CancelToken cancel, JobRunner runner);

    /// The jobs of the run in processing order.
    const std::vector<ProcessingOptions> jobs;

    /// Sets the stop flag from any thread and returns at once.
    void request_cancel() const noexcept { _cancel_event.request(); }

public slots:
    /// Runs every job on the calling thread; its last act is exactly one of completed(),
    /// failed() or cancelled(). Lets no error escape.
    void run();

signals:
    /// Job number (from 1), job total and one progress event of that job, unchanged.
    void progress(int job_index, int job_total, const morvane_capture::ProgressEvent& event);
    void job_started(int index, int total, const QString& path);
    void job_completed(int index, int total, const QString& path, const morvane_capture::ProcessingOutputs& outputs);
    /// Every job finished: one result per job in job order.
    void completed(const morvane_capture::ui::JobResults& results);
    /// A job failed: a short message for a message box, a detailed report for the log.
    void failed(const QString& message, const QString& details);
    /// A stop request was honoured before a job published its outputs or between two jobs.
    void cancelled();

private:
    const CancelToken _cancel_event;
    const JobRunner runner_;
};

}  // namespace morvane_capture::ui

Q_DECLARE_METATYPE(morvane_capture::ProgressEvent)
Q_DECLARE_METATYPE(morvane_capture::ProcessingOutputs)
Q_DECLARE_METATYPE(morvane_capture::ui::JobResults)
