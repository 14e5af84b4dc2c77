#pragma once
// Shared set-up of the main-window tests: the friend that reaches the window's private state
// and operations, services that record every box and answer every chooser and tool from a
// script, a reader of real modal boxes, synthetic drags, and small dataset fixtures.
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "morvane_capture/calibration.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/app_detail.h"
#include "support/image_fixtures.h"
#include "support/renderer.h"
#include "support/test_paths.h"
#include "app_window_drive.h"
#include "ui_test_support.h"

/// Readable QString values in test failures.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace morvane_capture::ui::detail {

/// The window's private state and operations, for tests.
struct MainWindowProbe {
    MainWindow& w;

    int scale_percent() const { return w.scale_percent; }
    QString color_scheme() const { return w.color_scheme; }
    QThread* thread() const { return w._thread; }
    bool run_active() const { return w._run_active(); }
    std::optional<fs::path> last_output_directory() const { return w._last_output_directory; }
    void set_last_output_directory(std::optional<fs::path> p) { w._last_output_directory = std::move(p); }
    QString normal_state() const { return w._normal_validation_state; }
    QString normal_error() const { return w._normal_validation_error; }
    int normal_request_id() const { return w._normal_validation_request_id; }
    size_t normal_checks_in_flight() const { return w._normal_validation_tasks.size(); }
    const std::vector<ProcessingOptions>& running_jobs() const { return w._running_jobs; }
    int active_job_index() const { return w._active_job_index; }
    int64_t run_started_ns() const { return w._run_started_ns; }
    void set_run(std::vector<ProcessingOptions> jobs, int active, int64_t started_ns) {
        w._running_jobs = std::move(jobs);
        w._active_job_index = active;
        w._run_started_ns = started_ns;
    }

    void queue(const QStringList& paths) { w._queue_dataset_paths(paths); }
    void deliver_valid(int request_id, const QString& path) { w._on_normal_validation_valid(request_id, path); }
    void deliver_invalid(int request_id, const QString& path, const QString& message) {
        w._on_normal_validation_invalid(request_id, path, message);
    }
    void refresh() { w._refresh_dataset_inspector(); }
    bool prepare_queued_calibrations() { return w._prepare_queued_calibrations(); }
    bool prepare_dataset_calibration(const fs::path& p) { return w._prepare_dataset_calibration(p); }
    std::vector<ProcessingOptions> jobs() const { return w._jobs_for_current_workflow(); }
    ProcessingOptions dataset_options(const fs::path& p) const { return w._dataset_options(p); }
    bool preserve_partial_output_access() { return w._preserve_partial_output_access(); }
    void toggle_more_options(bool expanded) { w._toggle_more_options(expanded); }
    QDialog* create_about_dialog() { return w._create_about_dialog(); }
    void set_run_state(const QString& s, const QString& d, const QString& st) { w._set_run_state(s, d, st); }

    static QString render_outputs(const ProcessingOutputs& o) { return MainWindow::_render_outputs(o); }
    static std::pair<QFrame*, QVBoxLayout*> panel(const QString& title, const std::optional<QString>& description,
                                                  PanelOptions options = {}) {
        return MainWindow::_panel(title, description, options);
    }
    static QFormLayout* form_layout(QWidget* parent = nullptr) { return MainWindow::_form_layout(parent); }
    static fs::path dataset_item_path(const QListWidgetItem* item) { return MainWindow::_dataset_item_path(item); }
};

}  // namespace morvane_capture::ui::detail

namespace morvane_capture::ui::testing {

namespace fs = std::filesystem;
using detail::MainWindowProbe;

/// One message box shown through the services.
struct Box {
    QMessageBox::Icon icon;
    QString title;
    QString text;
};

/// Services whose dialogs, choosers and tools answer from a script and record what they were
/// asked. The runner and the validator stay the caller's to set (they default to failing
/// loudly, so a test never runs the real pipeline by accident).
struct ScriptedUi {
    std::vector<Box> boxes;
    /// Called with each box after it is recorded (a test may spin the event loop here).
    std::function<void(const Box&)> on_box;
    std::deque<QString> folder_answers;
    std::vector<QString> folder_captions;
    std::deque<QString> file_answers;
    std::vector<ActionDialogSpec> action_specs;
    std::deque<std::optional<QString>> action_answers;
    std::vector<std::pair<fs::path, size_t>> missing_calibration_calls;
    std::deque<std::optional<CalibrationChoice>> missing_calibration_answers;

    /// Tool calls as "tool dataset-name", in order.
    std::vector<std::string> tool_calls;
    std::function<std::optional<fs::path>(const fs::path&, const std::vector<fs::path>&)> create_probe_mask;
    std::function<std::optional<fs::path>(const fs::path&)> choose_probe_mask;
    std::function<std::optional<fs::path>(const fs::path&, const std::vector<fs::path>&, const fs::path&)> detect_lights;
    std::function<std::optional<fs::path>(const fs::path&, size_t)> choose_lights;
    std::function<std::optional<fs::path>(const fs::path&, const std::vector<fs::path>&)> mask_editor;

    Services services() {
        Services s;
        s.ui.show_message = [this](QWidget*, QMessageBox::Icon icon, const QString& title, const QString& text) {
            boxes.push_back({icon, title, text});
            if (on_box) on_box(boxes.back());
        };
        s.ui.choose_folder = [this](QWidget*, const QString& caption) {
            folder_captions.push_back(caption);
            if (folder_answers.empty()) return QString();
            QString answer = folder_answers.front();
            folder_answers.pop_front();
            return answer;
        };
        s.ui.choose_file = [this](QWidget*, const QString&, const QString&) {
            if (file_answers.empty()) return QString();
            QString answer = file_answers.front();
            file_answers.pop_front();
            return answer;
        };
        s.ui.run_action_dialog = [this](QWidget*, const ActionDialogSpec& spec) -> std::optional<QString> {
            action_specs.push_back(spec);
            if (action_answers.empty()) return std::nullopt;
            std::optional<QString> answer = action_answers.front();
            action_answers.pop_front();
            return answer;
        };
        s.ui.run_missing_calibration = [this](QWidget*, const fs::path& dataset,
                                              size_t n) -> std::optional<CalibrationChoice> {
            missing_calibration_calls.emplace_back(dataset, n);
            tool_calls.push_back("missing-calibration " + dataset.filename().string());
            if (missing_calibration_answers.empty()) return std::nullopt;
            std::optional<CalibrationChoice> answer = missing_calibration_answers.front();
            missing_calibration_answers.pop_front();
            return answer;
        };
        s.calibration.create_probe_mask = [this](QWidget*, const fs::path& d, const std::vector<fs::path>& images) {
            tool_calls.push_back("create-probe-mask " + d.filename().string());
            return create_probe_mask ? create_probe_mask(d, images) : std::nullopt;
        };
        s.calibration.choose_and_install_probe_mask = [this](QWidget*, const fs::path& d) {
            tool_calls.push_back("choose-probe-mask " + d.filename().string());
            return choose_probe_mask ? choose_probe_mask(d) : std::nullopt;
        };
        s.calibration.detect_and_review_lights = [this](QWidget*, const fs::path& d, const std::vector<fs::path>& images,
                                                        const fs::path& mask) {
            tool_calls.push_back("detect-lights " + d.filename().string());
            return detect_lights ? detect_lights(d, images, mask) : std::nullopt;
        };
        s.calibration.choose_and_install_lights = [this](QWidget*, const fs::path& d, size_t n) {
            tool_calls.push_back("choose-lights " + d.filename().string() + " " + std::to_string(n));
            return choose_lights ? choose_lights(d, n) : std::nullopt;
        };
        s.mask_editor = [this](QWidget*, const fs::path& d, const std::vector<fs::path>& images) {
            tool_calls.push_back("mask-editor " + d.filename().string());
            return mask_editor ? mask_editor(d, images) : std::nullopt;
        };
        s.runner = [](const ProcessingOptions&, ProgressCallback, CancellationCheck) -> ProcessingOutputs {
            ADD_FAILURE() << "no runner was scripted for this test";
            return {};
        };
        s.normal_validator = [](const fs::path&) { ADD_FAILURE() << "no validator was scripted for this test"; };
        return s;
    }
};

/// Reads and closes real modal message boxes (those the slot guard shows) while it lives.
class RealBoxReader {
public:
    RealBoxReader() {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr) return;
            boxes.push_back({box->icon(), box->windowTitle(), box->text()});
            box->done(QMessageBox::Ok);
        });
        timer_.start();
    }
    std::vector<Box> boxes;

private:
    QTimer timer_;
};

/// A PNG capture of w x h pixels.
inline void write_capture(const fs::path& p, int width = 16, int height = 12, int shade = 128) {
    fs::create_directories(p.parent_path());
    morvane_capture::testing::write_png(p, cv::Mat(height, width, CV_8UC3, cv::Scalar(shade, shade, shade)));
}

/// A folder with `captures` PNG captures named IMG_1.png ... (16 x 12).
inline fs::path make_dataset(const fs::path& folder, int captures, int width = 16, int height = 12) {
    fs::create_directories(folder);
    for (int i = 1; i <= captures; ++i) write_capture(folder / ("IMG_" + std::to_string(i) + ".png"), width, height, 40 + i);
    return folder;
}

inline QString qtext(const fs::path& p) { return QString::fromStdString(p.string()); }

/// Writes a valid light calibration for the dataset's current captures, as the probe tools do.
inline fs::path write_calibration(const fs::path& dataset) {
    const DatasetManifest manifest = discover_dataset(dataset);
    std::vector<LightVector> lights;
    for (const morvane_capture::testing::Vec3& l :
         morvane_capture::testing::ring_lights({45.0}, static_cast<int>(manifest.images.size()))) {
        lights.push_back({l[0], l[1], l[2]});
    }
    fs::create_directories(dataset / "lights");
    return write_light_calibration(dataset / "lights" / LIGHT_CALIBRATION_FILENAME, lights,
                                   {.image_paths = manifest.images});
}

/// A dataset that passes the check before a Capture run: captures and their calibration.
inline fs::path make_ready_dataset(const fs::path& folder, int captures = 3) {
    make_dataset(folder, captures);
    write_calibration(folder);
    return folder;
}

/// The test main of a window test binary: an offscreen application, test paths for Qt's
/// standard locations, the meta-types.
inline int run_window_tests(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    return run_ui_tests(argc, argv);
}

}  // namespace morvane_capture::ui::testing
