/*
 * Runs a list of processing jobs one after another and turns their course into Qt signals. The
 * runner does the work of a job, its progress events are passed on as signals, and its outputs are
 * collected until the last job is done. The cancel token is read here before each job and handed
 * to the runner as a check to poll during one. An exception ends the loop: the collected results
 * are dropped, and a short message with a detailed report, or a plain cancellation, is emitted
 * instead.
 */
#include "morvane_capture/ui/app_batch.h"

#include <exception>
#include <new>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/pipeline.h"
#include "morvane_capture/ui/dialogs.h"

namespace morvane_capture::ui {

JobRunner pipeline_job_runner() {
    return [](const ProcessingOptions& options, ProgressCallback progress, CancellationCheck should_cancel) {
        return CapturePipeline(options, std::move(progress), std::move(should_cancel)).run();
    };
}

void register_ui_metatypes() {
    // qRegisterMetaType is itself idempotent; the names match the signal signatures.
    qRegisterMetaType<morvane_capture::ProgressEvent>("morvane_capture::ProgressEvent");
    qRegisterMetaType<morvane_capture::ProcessingOutputs>("morvane_capture::ProcessingOutputs");
    qRegisterMetaType<morvane_capture::ui::JobResults>("morvane_capture::ui::JobResults");
}

BatchWorker::BatchWorker(std::vector<ProcessingOptions> jobs_, CancelToken cancel, JobRunner runner)
    : jobs(std::move(jobs_)), _cancel_event(std::move(cancel)), runner_(std::move(runner)) {}

namespace {

// Blanks around the sentence go before the names in it show their control characters written
// out (see printable_message), so that a blank message still reads as an unexpected error.
QString trimmed_message(const std::exception& error) {
    const QString message = QString::fromUtf8(error.what()).trimmed();
    if (message.isEmpty()) return QString::fromUtf8(BatchWorker::UNEXPECTED_ERROR_MESSAGE);
    // A message that lays itself out in lines is passed on as it is, because its line breaks are
    // intended.
    const auto* capture = dynamic_cast<const CaptureError*>(&error);
    return capture && capture->laid_out_in_lines() ? message : visible_text(message);
}

// Works only inside a catch handler, since elsewhere std::current_exception() is null.
QString report_of_current() { return QString::fromStdString(describe_exception_report(std::current_exception())); }

}  // namespace

void BatchWorker::run() {
    // The handlers run from specific to general: std::bad_alloc and cv::Exception both derive from
    // std::exception and would lose their memory advice if that handler came first.
    try {
        JobResults results;
        const int total = static_cast<int>(jobs.size());
        for (int n = 1; n <= total; ++n) {
            const ProcessingOptions& job = jobs[static_cast<size_t>(n - 1)];
            // Read only before a job starts, so a request that arrives after the last job has
            // returned still ends in completed(). An empty job list also completes, with no
            // results.
            if (_cancel_event.requested()) throw ProcessingCancelled();
            const QString path = path_text(job.path);
            emit job_started(n, total, path);
            ProgressCallback forward = [this, n, total](const ProgressEvent& event) { emit progress(n, total, event); };
            ProcessingOutputs outputs = runner_(job, std::move(forward), _cancel_event.check());
            results.push_back(JobResult{job.path, std::move(outputs)});
            // The outputs were moved into the results just above, so they must be read from there.
            emit job_completed(n, total, path, results.back().outputs);
        }
        emit completed(results);
    } catch (const ProcessingCancelled&) {
        emit cancelled();
    } catch (const OutOfMemoryError& e) {
        emit failed(QString::fromUtf8(e.what()) + u' ' + QString::fromUtf8(OUT_OF_MEMORY_ADVICE), report_of_current());
    } catch (const std::bad_alloc&) {
        emit failed(QString::fromUtf8(OUT_OF_MEMORY_MESSAGE), report_of_current());
    } catch (const cv::Exception& e) {
        // OpenCV can report a failed allocation with its own exception and this code instead of
        // std::bad_alloc, so it is given the same memory message here.
        const bool out_of_memory = e.code == cv::Error::StsNoMem;
        emit failed(out_of_memory ? QString::fromUtf8(OUT_OF_MEMORY_MESSAGE) : trimmed_message(e),
                    report_of_current());
    } catch (const std::exception& e) {
        emit failed(trimmed_message(e), report_of_current());
    } catch (...) {
        emit failed(QString::fromUtf8(UNEXPECTED_ERROR_MESSAGE), report_of_current());
    }
}

}  // namespace morvane_capture::ui
