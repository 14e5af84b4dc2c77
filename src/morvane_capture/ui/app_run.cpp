// Jobs from the current page, their run on a processing thread with progress, completion,
// failure and stop, and access to the folder of what a run wrote.
#include <chrono>
#include <stdexcept>

#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QUrl>

#include "morvane_capture/support/paths.h"
#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/app_detail.h"
#include "morvane_capture/ui/progress.h"
#include "morvane_capture/ui/theme.h"
#include "morvane_capture/ui/ui_strings.h"

namespace morvane_capture::ui {

namespace {

const QString PROCESSING_TITLE = QStringLiteral("Processing");
const QString OUTPUT_FOLDER_TITLE = QStringLiteral("Output folder");

/// The item data when it is text, else `fallback`.
std::string text_data_or(const QComboBox* box, const char* fallback) {
    // With no current item the box returns an invalid QVariant, whose type is not QString, so an
    // empty or unselected box also ends at `fallback`.
    const QVariant data = box->currentData();
    return data.metaType().id() == QMetaType::QString ? data.toString().toStdString() : std::string(fallback);
}

// Only converts the separators. The result is still raw text; `shown` below adds the
// `visible_text` step needed for labels and the log.
QString native(const fs::path& p) { return QDir::toNativeSeparators(path_text(p)); }
/// A path as the window shows it.
QString shown(const fs::path& p) { return visible_text(native(p)); }

/// The last component of a job's path text, as the window shows it.
QString last_component(const QString& path) {
    // The text goes back to a path so that the split follows path rules rather than a search for a
    // separator character.
    return visible_text(path_text(support::path_name(path_from_text(path))));
}

// Just appends an "s", so it suits regular nouns only: 1 and "job" give "1 job", 0 gives "0 jobs",
// 3 gives "3 jobs".
QString plural(int n, const QString& singular) { return QString::number(n) + u' ' + singular + (n == 1 ? "" : "s"); }

// Wall-clock time since the epoch, not a steady clock: the value is a point in time for the output
// search, not meant for measuring durations.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// ---- jobs from the window ----

void MainWindow::_on_workflow_changed(int index) {
    guarded(this, PROCESSING_TITLE, [&] {
        // Both pages share one start button, so its text must follow the page before the page's
        // own state is redrawn.
        _set_start_button_for_workflow();
        if (index == 0) {
            _update_queue_summary();
        } else {
            _render_normal_validation_state();
        }
    });
}

// Also puts the page's label back after a run, because `_set_running_controls` overwrites the text
// while jobs are processed.
void MainWindow::_set_start_button_for_workflow() {
    if (workflow_tabs->currentIndex() == 0) {
        // The ampersand marks the keyboard mnemonic, here Alt+Q. The accessible name is set
        // separately so that it stays free of the marker and names what is processed.
        start_button->setText(QStringLiteral("Process &queue"));
        start_button->setAccessibleName(QStringLiteral("Process dataset queue"));
    } else {
        start_button->setText(QStringLiteral("Process &normal"));
        start_button->setAccessibleName(QStringLiteral("Process normal map"));
    }
}

// One job for a queued folder. The expert text supplies the starting record and the window's
// controls are written over it, so for the fields assigned below the window wins over whatever the
// expert text said.
ProcessingOptions MainWindow::_dataset_options(const fs::path& path) const {
    ProcessingOptions options = detail::expert_options_record(path, expert_options->text());
    options.path = path;
    // The check boxes ask for an output while these options suppress it, hence the negation: a
    // cleared depth box gives `nodepth` = true.
    options.nodepth = !dataset_depth_output->isChecked();
    options.noflat = !dataset_flatten_variants->isChecked();
    options.flatten_level = text_data_or(dataset_flatten_level, "all");
    options.depth_source = text_data_or(dataset_depth_source, "normal");
    // These two request outputs made from an existing normal map. They are set by
    // `_normal_options` and stay off for a capture dataset.
    options.generatedepth = false;
    options.generateflat = false;
    options.backend = BackendName::CPU;
    options.legacy_output_names = false;
    return options;
}

// Starts from default options and never reads the expert text, so expert settings typed for
// datasets have no effect on a normal-map job.
ProcessingOptions MainWindow::_normal_options() const {
    ProcessingOptions options;
    // Trimmed in the same way as the emptiness test in `_jobs_for_current_workflow`, so a box
    // holding only spaces is refused there and never becomes a path here.
    options.path = path_from_text(normal_path_edit->text().trimmed());
    options.depth_iterations = 0;
    options.generatedepth = normal_depth_output->isChecked();
    options.generateflat = normal_flat_output->isChecked();
    options.generateflat_variants = true;
    options.flatten_level = text_data_or(normal_flatten_level, "all");
    options.depth_source = text_data_or(normal_depth_source, "normal");
    options.workers = 1;
    options.backend = BackendName::CPU;
    options.save_intermediates = false;
    return options;
}

// Turns the visible page into jobs, or throws `std::invalid_argument` with a sentence meant for
// the user. `_start` catches that type and shows the text, so a new refusal added here should use
// the same type and wording style. The first failed check decides which sentence appears.
std::vector<ProcessingOptions> MainWindow::_jobs_for_current_workflow() const {
    if (workflow_tabs->currentIndex() == 0) {
        if (dataset_list->count() == 0) throw std::invalid_argument("Add at least one capture dataset to the queue.");
        std::vector<ProcessingOptions> jobs;
        // Jobs follow the order of the list, one for each row. Later job numbers therefore match
        // row positions, counted from 1.
        for (int row = 0; row < dataset_list->count(); ++row) {
            jobs.push_back(_dataset_options(_dataset_item_path(dataset_list->item(row))));
        }
        return jobs;
    }
    // Tested before the validation state, so an empty box asks for a file instead of reporting a
    // failed check.
    if (normal_path_edit->text().trimmed().isEmpty()) throw std::invalid_argument("Choose one normal map.");
    // The start is refused rather than delayed: the user has to press the button again once the
    // check has ended.
    if (_normal_validation_state == u"checking") throw std::invalid_argument("Wait for the normal-map check to finish.");
    if (_normal_validation_state != u"valid") {
        // A failed check may have stored its own reason, which is more useful than the general
        // sentence; the general one covers the states that carry no text.
        throw std::invalid_argument(_normal_validation_error.isEmpty() ? std::string("Choose a valid encoded RGB normal map.")
                                                                       : _normal_validation_error.toStdString());
    }
    if (!normal_flat_output->isChecked() && !normal_depth_output->isChecked()) {
        throw std::invalid_argument("Select at least one Normal Processing output.");
    }
    // A list of one, so the worker, the progress texts and the end handlers treat both pages
    // alike.
    return {_normal_options()};
}

// ---- run control ----

void MainWindow::_start() {
    // Everything that can be refused happens first, while the previous run's log and output folder
    // are still untouched. Only after all jobs pass is the run state reset, the worker wired up
    // and the thread started.
    guarded(this, PROCESSING_TITLE, [&] {
        // A second start would overwrite `_thread` and `_worker` while the first run still uses
        // them.
        if (_run_active()) return;
        if (workflow_tabs->currentIndex() == 0) {
            try {
                // A false result needs no message here, because the queue check has already
                // selected the refused row and shown its reason.
                if (!_prepare_queued_calibrations()) return;
            } catch (const detail::CalibrationInspectionError& error) {
                _message(QMessageBox::Critical, QStringLiteral("Light calibration"),
                         QStringLiteral("Could not inspect the dataset: ") + QString::fromUtf8(error.what()));
                return;
            }
        }
        std::vector<ProcessingOptions> jobs;
        try {
            jobs = _jobs_for_current_workflow();
            // Each job is validated before any of them starts: if the third of five is invalid,
            // none of the five is run.
            for (const ProcessingOptions& job : jobs) job.validate();
        } catch (const std::invalid_argument& error) {
            _show_input_error(QString::fromUtf8(error.what()));
            return;
        }
        // The inputs pass: an earlier refusal no longer applies.
        queue_error->hide();
        _queue_error_is_refusal = false;
        _clear_normal_input_error();

        log->clear();
        // Dropped so that a failure in this run cannot offer the previous run's folder as partial
        // output; `_preserve_partial_output_access` falls back on this field.
        _last_output_directory.reset();
        // A copy, because `jobs` itself is moved into the worker below. The search for partial
        // outputs reads it after a failure or stop.
        _running_jobs = jobs;
        _active_job_index = 0;
        // Taken before the thread starts, so whatever this run writes comes later than the stamp.
        _run_started_ns = now_ns();
        open_output_button->setEnabled(false);
        log->appendPlainText(plural(static_cast<int>(jobs.size()), QStringLiteral("dataset")) + QStringLiteral(" queued"));
        // Equal minimum and maximum put the bar into its busy look, used until the first progress
        // event that carries a total.
        progress_bar->setRange(0, 0);
        progress_bar->set_processing_active(true);
        _set_run_state(QStringLiteral("Processing"), QStringLiteral("Preparing the first job"), QStringLiteral("active"));
        _set_running_controls(true);

        _thread = new QThread(this);
        // A new token for each run. A stop request left over from an earlier run would otherwise
        // apply to this one.
        _cancel = CancelToken{};
        // Created without a parent, since Qt refuses to move an object that has one to another
        // thread. `jobs` must not be read after this line.
        auto* worker = new BatchWorker(std::move(jobs), _cancel, services_.runner);
        _worker = worker;
        worker->moveToThread(_thread);

        // The worker lives on the new thread, so `run` executes there and not on the window's
        // thread.
        connect(_thread, &QThread::started, worker, &BatchWorker::run);
        // Queued delivery makes the handlers run on the window's thread, the only one allowed to
        // touch widgets. It also keeps them in the order in which the worker emitted.
        connect(worker, &BatchWorker::job_started, this, &MainWindow::_on_job_started, Qt::QueuedConnection);
        connect(worker, &BatchWorker::progress, this, &MainWindow::_on_progress, Qt::QueuedConnection);
        connect(worker, &BatchWorker::job_completed, this, &MainWindow::_on_job_completed, Qt::QueuedConnection);
        connect(worker, &BatchWorker::completed, this, &MainWindow::_on_completed, Qt::QueuedConnection);
        connect(worker, &BatchWorker::failed, this, &MainWindow::_on_failed, Qt::QueuedConnection);
        connect(worker, &BatchWorker::cancelled, this, &MainWindow::_on_cancelled, Qt::QueuedConnection);
        // The thread object lives on this thread: its quit runs after the end handler above.
        connect(worker, &BatchWorker::completed, _thread, &QThread::quit, Qt::QueuedConnection);
        // Each of the three endings needs its own `quit`. Without it the thread's event loop would
        // keep running, `finished` would not come and the controls would stay locked.
        connect(worker, &BatchWorker::failed, _thread, &QThread::quit, Qt::QueuedConnection);
        connect(worker, &BatchWorker::cancelled, _thread, &QThread::quit, Qt::QueuedConnection);
        // The worker dies on the ending thread, before _on_thread_finished runs here.
        connect(_thread, &QThread::finished, worker, &QObject::deleteLater);
        connect(_thread, &QThread::finished, this, &MainWindow::_on_thread_finished, Qt::QueuedConnection);
        // Connected after `_on_thread_finished`, so that handler clears `_thread` before the
        // object is deleted.
        connect(_thread, &QThread::finished, _thread, &QObject::deleteLater);
        // Started last, with all connections in place, so that not even the first signal is lost.
        _thread->start();
    });
}

// Puts a refusal next to the input that caused it, moves the focus there and repeats it in the run
// panel. Which input that is depends on the current page.
void MainWindow::_show_input_error(const QString& sentence) {
    // Refusals name folders and files.
    const QString message = visible_text(sentence);
    if (workflow_tabs->currentIndex() == 0) {
        queue_error->setText(message);
        queue_error->show();
        // Marks the visible text as a refused start; the next start whose inputs pass clears the
        // mark together with the text.
        _queue_error_is_refusal = true;
        dataset_list->setFocus(Qt::OtherFocusReason);
    } else {
        // A failed check already reads in red under the path box: the box's red border and
        // the run panel point at it, a second copy of the sentence would only repeat it.
        const bool summary_says_it = normal_input_summary->text() == message &&
                                     normal_input_summary->property("status").toString() == u"danger";
        if (summary_says_it) {
            normal_path_error->hide();
        } else {
            normal_path_error->setText(message);
            normal_path_error->show();
        }
        set_dynamic_property(normal_path_edit, "invalid", true);
        normal_path_edit->setFocus(Qt::OtherFocusReason);
    }
    _set_run_state(QStringLiteral("Input required"), message, QStringLiteral("danger"));
}

// Cooperative stop: this only asks and returns at once. The run goes on until the worker notices
// the flag and emits an end signal, and the controls return in `_on_thread_finished`.
void MainWindow::_stop() {
    guarded(this, PROCESSING_TITLE, [&] {
        if (!_run_active()) return;
        // Only the shared flag: the worker may already be deleted on its ending thread.
        _cancel.request();
        // One request is enough. The button is enabled again by the next run's
        // `_set_running_controls(true)`.
        stop_button->setEnabled(false);
        _set_run_state(QStringLiteral("Stopping"), QStringLiteral("Waiting for the current safe processing step to finish"),
                       QStringLiteral("warning"));
        log->appendPlainText(QStringLiteral("Stopping after the current safe processing step"));
    });
}

void MainWindow::_on_job_started(int index, int total, const QString& path) {
    guarded(this, PROCESSING_TITLE, [&] {
        // The worker counts jobs from 1 and the stored index from 0: job 3 of 5 is stored as 2.
        // The lower bound keeps an index of 0 from becoming -1.
        _active_job_index = std::max(0, index - 1);
        log->appendPlainText(QStringLiteral("\nJob %1 of %2").arg(index).arg(total) + strings::DOT + last_component(path));
        // The full path goes to the label and its tip, while the log line has only the last
        // component.
        context_label->setText(visible_text(path));
        context_label->setToolTip(detail::plain_tool_tip(visible_text(path)));
        _set_run_state(QStringLiteral("Processing"), QStringLiteral("Job %1 of %2").arg(index).arg(total),
                       QStringLiteral("active"));
    });
}

void MainWindow::_on_progress(int job_index, int job_total, const ProgressEvent& event) {
    guarded(this, PROCESSING_TITLE, [&] {
        // A total of 0 means the stage has no known length, so no count is added. With 3 and 8 the
        // suffix reads " (3 of 8)".
        const QString suffix =
            event.total != 0 ? QStringLiteral(" (%1 of %2)").arg(event.current).arg(event.total) : QString();
        const QString label = stage_label(event.stage).toString();
        const QString message = visible_text(QString::fromStdString(event.message));
        log->appendPlainText(label + strings::DOT + message + suffix);
        _set_run_state(label, QStringLiteral("Job %1 of %2").arg(job_index).arg(job_total) + strings::DOT + message,
                       QStringLiteral("active"));
        if (event.total != 0) {
            // The range comes first because QProgressBar ignores a value outside its current
            // range: a 7 would be lost while an earlier stage's 0 to 5 still applied.
            progress_bar->setRange(0, static_cast<int>(event.total));
            progress_bar->setValue(static_cast<int>(event.current));
        } else {
            progress_bar->setRange(0, 0);
        }
    });
}

// Runs after each finished job, not only at the end of the run, so the outputs of early jobs can
// be opened while later ones are still processed.
void MainWindow::_on_job_completed(int index, int total, const QString& path, const ProcessingOutputs& outputs) {
    guarded(this, PROCESSING_TITLE, [&] {
        const QString rendered = _render_outputs(outputs);
        log->appendPlainText(QStringLiteral("Job %1 of %2 finished").arg(index).arg(total) + strings::DOT +
                             last_component(path));
        if (!rendered.isEmpty()) log->appendPlainText(rendered);
        // Picks one file to stand for the job's folder: normal, then albedo, then depth, then the
        // first flattened normal. A job that wrote only depth is thus represented by the depth
        // file.
        std::optional<fs::path> first = outputs.normal;
        if (!first) first = outputs.albedo;
        if (!first) first = outputs.depth;
        if (!first && !outputs.flattened_normals.empty()) first = outputs.flattened_normals.front();
        // A job without outputs leaves the folder and the button as an earlier job of the run set
        // them.
        if (first) {
            _last_output_directory = first->parent_path();
            open_output_button->setEnabled(true);
            open_output_button->setToolTip(
                detail::plain_tool_tip(detail::open_output_folder_tip(shown(*_last_output_directory))));
        }
        // Hands the new normal map to the Normal page as its input. With several datasets the last
        // one that wrote a normal stays in the box.
        if (outputs.normal) normal_path_edit->setText(path_text(*outputs.normal));
    });
}

void MainWindow::_on_completed(const JobResults& results) {
    guarded(this, PROCESSING_TITLE, [&] {
        const int k = static_cast<int>(results.size());
        progress_bar->set_processing_active(false);
        // Leaves the busy or counted range behind: 1 out of 1 draws a full bar, whatever the last
        // stage reported.
        progress_bar->setRange(0, 1);
        progress_bar->setValue(1);
        _set_run_state(QStringLiteral("Complete"), QStringLiteral("Processed ") + plural(k, QStringLiteral("job")),
                       QStringLiteral("success"));
        log->appendPlainText(strings::COMPLETE_PREFIX + QString::number(k) +
                             (k == 1 ? QStringLiteral(" dataset") : QStringLiteral(" datasets")));
    });
}

// `details` goes to the log and the shorter `message` to the box. The log is written first,
// because the box tells the user to look there.
void MainWindow::_on_failed(const QString& message, const QString& details) {
    guarded(this, PROCESSING_TITLE, [&] {
        log->appendPlainText(QStringLiteral("\nERROR:\n") + details);
        progress_bar->set_processing_active(false);
        progress_bar->setRange(0, 1);
        // 0 out of 1 empties the bar, so a failed run does not look partly or fully done.
        progress_bar->setValue(0);
        // Done before the texts are built, as both the run state and the box depend on whether a
        // folder can be opened.
        const bool has_outputs = _preserve_partial_output_access();
        _set_run_state(QStringLiteral("Failed"),
                       has_outputs ? strings::SOME_OUTPUTS_SAVED_NOTE : QStringLiteral("The remaining queue was not processed"),
                       QStringLiteral("danger"));
        QString text = message + QStringLiteral("\n\nThe remaining queue was not processed. Review Activity, then try again.");
        if (has_outputs) text += QStringLiteral("\n\nSome output files were saved. Use Open output folder to review them.");
        // The box spins the event loop: the thread may finish and _on_thread_finished run
        // inside it, so nothing below may rely on the run's objects.
        _message(QMessageBox::Critical, QStringLiteral("Processing failed"), text);
    });
}

// Mirrors the failure path but opens no box, since the user asked for this ending. What is left of
// the outputs is told in the log and the run state.
void MainWindow::_on_cancelled() {
    guarded(this, PROCESSING_TITLE, [&] {
        progress_bar->set_processing_active(false);
        progress_bar->setRange(0, 1);
        progress_bar->setValue(0);
        const bool has_outputs = _preserve_partial_output_access();
        log->appendPlainText(has_outputs ? strings::STOPPED_WITH_OUTPUTS : strings::STOPPED_SAFELY);
        _set_run_state(QStringLiteral("Stopped"),
                       has_outputs ? strings::SOME_OUTPUTS_SAVED_NOTE : QStringLiteral("The remaining queue was not processed"),
                       QStringLiteral("warning"));
    });
}

// The last step of a run, whichever way it ended, and the place where the controls are unlocked.
// The end handlers leave them locked because the thread is still winding down at that point.
void MainWindow::_on_thread_finished() {
    guarded(this, PROCESSING_TITLE, [&] {
        progress_bar->set_processing_active(false);
        // Only forgotten, not deleted: both objects were given to `deleteLater` in `_start`.
        // Cleared before the controls unlock, so that a new start does not meet the old pointers.
        _worker = nullptr;
        _thread = nullptr;
        _set_running_controls(false);
        // The run may have ended because a dataset changed or vanished under it.
        _refresh_dataset_inspector();
    });
}

void MainWindow::_set_running_controls(bool running) {
    // Disabling the tab widget disables both pages with it, so queue and options cannot change
    // under a running job.
    workflow_tabs->setEnabled(!running);
    start_button->setEnabled(!running);
    if (running) {
        start_button->setText(strings::PROCESSING);
    } else {
        _set_start_button_for_workflow();
    }
    stop_button->setEnabled(running);
}

// ---- output folder access ----

void MainWindow::_open_output_directory() {
    guarded(this, OUTPUT_FOLDER_TITLE, [&] {
        std::error_code ec;
        // The folder may have been removed since the job ended. The `error_code` form reports
        // trouble such as denied access through `ec` instead of throwing, and both cases are
        // treated as gone.
        if (!_last_output_directory || !fs::is_directory(*_last_output_directory, ec) || ec) {
            _message(QMessageBox::Warning, OUTPUT_FOLDER_TITLE, QStringLiteral("The latest output folder is no longer available."));
            // Stays disabled until a later job or run supplies a folder that exists.
            open_output_button->setEnabled(false);
            return;
        }
        const fs::path canonical = support::resolve_path(*_last_output_directory);
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path_text(canonical)))) {
            _message(QMessageBox::Warning, OUTPUT_FOLDER_TITLE,
                     detail::folder_not_opened_text(shown(*_last_output_directory)));
        }
    });
}

// Returns whether there is a folder to open after a failed or stopped run. A folder found by the
// search wins; otherwise the one from the last completed job is kept. If job 1 finished and job 2
// failed before writing, job 1's folder is still offered.
bool MainWindow::_preserve_partial_output_access() {
    if (const std::optional<fs::path> found = _find_recent_output_directory()) _last_output_directory = found;
    std::error_code ec;
    if (!_last_output_directory || !fs::is_directory(*_last_output_directory, ec) || ec) return false;
    open_output_button->setEnabled(true);
    open_output_button->setToolTip(
        detail::plain_tool_tip(detail::open_output_folder_tip(shown(*_last_output_directory))));
    return true;
}

// Works from the jobs, index and start time saved by `_start` and `_on_job_started`, so it does
// not need the worker, which may be gone.
std::optional<fs::path> MainWindow::_find_recent_output_directory() const {
    return detail::find_recent_output_directory(_running_jobs, _active_job_index, _run_started_ns);
}

// One line for each file, with no trailing line break. No outputs give an empty string, which
// `_on_job_completed` tests to avoid a blank log line.
QString MainWindow::_render_outputs(const ProcessingOutputs& outputs) {
    QStringList lines;
    if (outputs.normal) lines.append(QStringLiteral("Normal") + strings::DOT + shown(*outputs.normal));
    if (outputs.albedo) lines.append(QStringLiteral("Albedo") + strings::DOT + shown(*outputs.albedo));
    for (const fs::path& flattened : outputs.flattened_normals) {
        lines.append(QStringLiteral("Flattened normal") + strings::DOT + shown(flattened));
    }
    if (outputs.depth) lines.append(QStringLiteral("Displacement") + strings::DOT + shown(*outputs.depth));
    return lines.join(u'\n');
}

}  // namespace morvane_capture::ui
