// The Normal Processing page's input: every change of the path box starts a background check
// of the file, and only the answer to the newest request for the text still shown is applied.
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QThreadPool>

#include "morvane_capture/pipeline.h"
#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/theme.h"
#include "morvane_capture/ui/ui_strings.h"

namespace morvane_capture::ui {

namespace {

// Each edit of the path box takes the next request number, publishes it in a shared atomic and
// sets the state to empty, invalid or checking; only a non-empty path with a supported suffix goes
// to the pool as a NormalValidationTask. The answer comes back as a queued signal to one of two
// handlers, which drop it unless both its number and its text are current. Each state change ends
// in _render_normal_validation_state, which turns the stored path, state and error into the texts
// the user sees.
const QString NORMAL_MAP_TITLE = QStringLiteral("Normal map");

/// The last component under Windows path rules, where both slashes separate components.
QString last_component(const QString& text) {
    // With no slash at all both searches give -1, so the cut is at 0 and the whole text stays.
    // "C:\maps/a.tif" gives "a.tif", and a text that ends in a slash gives an empty name.
    const qsizetype cut = std::max(text.lastIndexOf(u'/'), text.lastIndexOf(u'\\'));
    return text.mid(cut + 1);
}

}  // namespace

void MainWindow::_choose_normal_file() {
    guarded(this, NORMAL_MAP_TITLE, [&] {
        const QString chosen =
            services_.ui.choose_file(this, QStringLiteral("Choose normal map"),
                                     QStringLiteral("Normal maps (*.tif *.tiff *.png *.jpg *.jpeg);;All files (*)"));
        // An empty result leaves the path box, and with it the current check, as it was.
        if (chosen.isEmpty()) return;
        // The same text again changes nothing and starts no check.
        normal_path_edit->setText(chosen);
    });
}

void MainWindow::_on_normal_path_changed(const QString& text) {
    guarded(this, NORMAL_MAP_TITLE, [&] {
        const QString rendered = text.trimmed();
        // The number rises on every change, even for empty or refused text, so an answer still on
        // its way for an earlier text no longer matches.
        const int request = ++_normal_validation_request_id;
        // Pairs with the acquire load at the start of NormalValidationTask::run: a task that
        // waited in the pool while the text changed sees the newer number and gives up before it
        // reads its file.
        _normal_validation_latest->store(request, std::memory_order_release);
        _normal_validation_path = rendered;
        _normal_validation_error.clear();
        if (rendered.isEmpty()) {
            _normal_validation_state = QStringLiteral("empty");
            _render_normal_validation_state();
        } else if (!has_supported_normal_suffix(path_from_text(rendered))) {
            // Refused without touching the file system or the pool.
            _normal_validation_state = QStringLiteral("invalid");
            _normal_validation_error = QString::fromUtf8(NormalValidationTask::UNSUPPORTED_SUFFIX_MESSAGE);
            _render_normal_validation_state();
        } else {
            _normal_validation_state = QStringLiteral("checking");
            _render_normal_validation_state();
            const std::shared_ptr<NormalValidationSignals> answers = NormalValidationTask::make_signals();
            // Both connections are made before the task starts, as a signal emitted earlier would
            // reach nobody. They are queued because the task emits on a pool thread, while the
            // handlers touch widgets and must run on the window's thread.
            connect(answers.get(), &NormalValidationSignals::valid, this, &MainWindow::_on_normal_validation_valid,
                    Qt::QueuedConnection);
            connect(answers.get(), &NormalValidationSignals::invalid, this, &MainWindow::_on_normal_validation_invalid,
                    Qt::QueuedConnection);
            // Held until an answer with this number arrives; the handlers erase the entry by the
            // same key.
            _normal_validation_tasks[request] = answers;
            _normal_validation_pool->start(new NormalValidationTask(request, rendered, services_.normal_validator,
                                                                    _normal_validation_latest, answers));
        }
        // Runs for all three outcomes, so a refusal that belonged to the previous text does not
        // stay beside the new one.
        _clear_normal_input_error();
    });
}

void MainWindow::_clear_normal_input_error() {
    normal_path_error->hide();
    // The border also marks a refusal whose sentence only the summary shows.
    if (normal_path_edit->property("invalid").toBool()) set_dynamic_property(normal_path_edit, "invalid", false);
}

void MainWindow::_on_normal_validation_valid(int request_id, const QString& rendered) {
    guarded(this, NORMAL_MAP_TITLE, [&] {
        // Erased before the two tests below, so that an outdated answer releases its signal object
        // too.
        _normal_validation_tasks.erase(request_id);
        if (request_id != _normal_validation_request_id) return;
        // The box text is trimmed in the same way as when the request was made, so blanks added
        // around an unchanged path do not make the answer look outdated.
        if (rendered != normal_path_edit->text().trimmed()) return;
        _normal_validation_state = QStringLiteral("valid");
        _normal_validation_error.clear();
        _render_normal_validation_state();
    });
}

void MainWindow::_on_normal_validation_invalid(int request_id, const QString& rendered, const QString& message) {
    guarded(this, NORMAL_MAP_TITLE, [&] {
        _normal_validation_tasks.erase(request_id);
        if (request_id != _normal_validation_request_id) return;
        if (rendered != normal_path_edit->text().trimmed()) return;
        _normal_validation_state = QStringLiteral("invalid");
        // Stored as received; it passes through visible_text only when it is rendered.
        _normal_validation_error = message;
        _render_normal_validation_state();
    });
}

void MainWindow::_render_normal_validation_state() {
    // Works from the stored path, state and error alone, so callers must set these before the
    // call. A state that none of the branches below names is shown as no input.
    const QString& rendered = _normal_validation_path;
    const QString path_name = rendered.isEmpty() ? QString() : visible_text(last_component(rendered));
    const QString error = visible_text(_normal_validation_error);
    const QString& state = _normal_validation_state;
    QString summary, summary_status, run_state, run_detail, run_status;
    if (state == u"valid") {
        summary = strings::VALID_PREFIX + path_name + strings::VALID_SUFFIX;
        summary_status = QStringLiteral("success");
        run_state = QStringLiteral("Ready");
        run_detail = QStringLiteral("Ready to process this normal map");
        run_status = QStringLiteral("success");
    } else if (state == u"checking") {
        summary = QStringLiteral("Checking ") + path_name + strings::CHECKING_SUFFIX;
        run_state = QStringLiteral("Checking");
        run_detail = QStringLiteral("Reading and validating the normal map");
        run_status = QStringLiteral("warning");
    } else if (state == u"invalid") {
        // An empty error still gets a sentence, so the summary line is not blank.
        summary = error.isEmpty() ? QStringLiteral("This normal map cannot be used.") : error;
        summary_status = QStringLiteral("danger");
        run_state = QStringLiteral("Check input");
        run_detail = QStringLiteral("Choose a valid encoded RGB normal map");
        run_status = QStringLiteral("danger");
    } else {
        summary = QStringLiteral("No normal map selected");
        run_state = QStringLiteral("Input required");
        run_detail = QStringLiteral("Choose one normal map");
        run_status = QStringLiteral("warning");
    }
    normal_input_summary->setText(summary);
    // The summary of a valid or checking file shows only its last path component, so the tooltip
    // carries the full path; for an invalid one it carries the error.
    normal_input_summary->setToolTip(detail::plain_tool_tip(state == u"invalid" ? error : visible_text(rendered)));
    // While checking, or with no input, the status is an empty string, which replaces a "success"
    // or "danger" left from the state before.
    set_dynamic_property(normal_input_summary, "status", summary_status);

    // The run panel and the current-input line belong to the Capture page or to the run.
    if (workflow_tabs->currentIndex() != 1 || _run_active()) return;
    // Reached only while tab 1 is in front and no run is active, so the tab order of the window
    // must keep this page at index 1.
    context_label->setText(rendered.isEmpty() ? QStringLiteral("No normal map selected") : visible_text(rendered));
    context_label->setToolTip(rendered.isEmpty() ? QStringLiteral("Current normal-map input")
                                                 : detail::plain_tool_tip(visible_text(rendered)));
    _set_run_state(run_state, run_detail, run_status);
}

}  // namespace morvane_capture::ui
