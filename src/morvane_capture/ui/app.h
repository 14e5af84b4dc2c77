#pragma once
// The desktop program: its entry, the one main window with its two workflow pages, run and
// Activity panels, header and About dialog, and the small widgets the pages are built from.
// The window queues and inspects datasets, opens the set-up tools and runs the jobs of the
// current page on a processing thread. Everything outside the window that it calls (message
// boxes, choosers, tools, the pipeline, the normal-map check) goes through Services, so tests
// can replace it. GUI thread only, apart from BatchWorker::run and NormalValidationTask::run.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <QFrame>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QString>
#include <QStringList>

#include "morvane_capture/config.h"
#include "morvane_capture/dataset_state.h"
#include "morvane_capture/models.h"
#include "morvane_capture/ui/app_batch.h"
#include "morvane_capture/ui/app_constants.h"
#include "morvane_capture/ui/app_normal_check.h"
#include "morvane_capture/ui/dialogs.h"
#include "morvane_capture/ui/probe_tools.h"

class QApplication;
class QCloseEvent;
class QComboBox;
class QDialog;
class QFormLayout;
class QLabel;
class QLineEdit;
class QMouseEvent;
class QPlainTextEdit;
class QScrollArea;
class QSplitter;
class QTabWidget;
class QThread;
class QThreadPool;
class QToolButton;
class QVBoxLayout;

namespace morvane_capture::ui {

namespace fs = std::filesystem;

class ActiveProgressBar;

/// Runs the desktop program from start to the end of its event loop and returns the loop's
/// result; 1 after a start-up failure, which is reported on standard error.
int main(int argc, char** argv);

// ---- the widgets the pages are built from ----

/// The queue of dataset folders on the Capture page. Drops are taken by the window's event
/// filter; the list never reorders or drags its own rows.
class DatasetQueueList : public QListWidget {
    Q_OBJECT

public:
    DatasetQueueList();

signals:
    /// A click on the row that was already current; a click on another row makes that row
    /// current, which currentItemChanged reports.
    void current_item_clicked(QListWidgetItem* item);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    /// The row under the last press when it was the current row, else invalid.
    QPersistentModelIndex _pressed_current;
};

/// A two-line button showing one set-up item of the selected dataset; clicking opens its tool.
class DatasetStatusButton : public QPushButton {
    Q_OBJECT

public:
    explicit DatasetStatusButton(QWidget* parent = nullptr);

    /// Shows the state's symbol and the title, the detail below, and sets the "state" property
    /// (a state outside ready/missing/warning/optional/empty shows the open circle).
    void set_status(const QString& title, const QString& detail, const QString& state, bool enabled = true);
};

/// What an OutputChoiceButton shows; fill with designated initialisers.
struct OutputChoiceSpec {
    QString title;
    QString detail;
    bool checked = false;
    /// A required choice is always checked.
    bool required = false;
    /// Placed at the right end of the row (the frame adopts it).
    QWidget* accessory = nullptr;
    QWidget* parent = nullptr;
};

/// A framed, checkable output choice with an optional control at its right end. The frame's
/// focus proxy is the toggle.
class OutputChoiceButton : public QFrame {
    Q_OBJECT

public:
    explicit OutputChoiceButton(const OutputChoiceSpec& spec);

    bool isChecked() const;
    /// Sets the toggle; a required choice stays checked.
    void setChecked(bool checked);
    /// Shows or hides the accessory; nothing without one.
    void set_accessory_visible(bool visible);

private:
    const QString _title;
    const QString _detail;
    const bool _required;

public:
    /// Holds the check state and shows the two-line label.
    QPushButton* const toggle;
    /// The extra control at the right end, or null.
    QWidget* const accessory;

signals:
    /// Each time the check state is rendered after a change or a click.
    void toggled(bool checked);

private slots:
    void _on_toggled(bool checked);
};

// ---- what the window calls outside itself ----

/// Questions and messages to the user. The defaults open the real dialogs.
struct UiServices {
    /// A modal box whose text is plain text.
    std::function<void(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text)>
        show_message;
    /// A folder chosen in the folder chooser, or empty text when cancelled.
    std::function<QString(QWidget* parent, const QString& caption)> choose_folder;
    /// A file chosen in the open-file dialog, or empty text when cancelled.
    std::function<QString(QWidget* parent, const QString& caption, const QString& filter)> choose_file;
    /// Runs an ActionDialog modally: the chosen action's key, or none when it was closed.
    std::function<std::optional<QString>(QWidget* parent, const ActionDialogSpec& spec)> run_action_dialog;
    /// Runs MissingCalibrationDialog modally: the choice when it was accepted, none when rejected.
    std::function<std::optional<CalibrationChoice>(QWidget* parent, const fs::path& dataset, size_t image_count)>
        run_missing_calibration;
};

/// The probe light-calibration tools; each returns the path it wrote, or none.
struct CalibrationTools {
    std::function<std::optional<fs::path>(QWidget*, const fs::path& dataset, const std::vector<fs::path>& images)>
        create_probe_mask;
    std::function<std::optional<fs::path>(QWidget*, const fs::path& dataset)> choose_and_install_probe_mask;
    std::function<std::optional<fs::path>(QWidget*, const fs::path& dataset, const std::vector<fs::path>& images,
                                          const fs::path& probe_mask)>
        detect_and_review_lights;
    std::function<std::optional<fs::path>(QWidget*, const fs::path& dataset, size_t expected_count)>
        choose_and_install_lights;
};

/// The Capture Mask editor: the mask it saved, or none.
using MaskEditor =
    std::function<std::optional<fs::path>(QWidget*, const fs::path& dataset, const std::vector<fs::path>& images)>;

/// The readiness of a discovered dataset, read from its files' headers and masks on the GUI
/// thread; `output_directory` is the folder a run would write the dataset's outputs into.
using ReadinessInspector = std::function<DatasetReadiness(const DatasetManifest& manifest,
                                                          const std::optional<fs::path>& output_directory)>;

/// Files the window reads at run time.
struct Resources {
    /// Folder of CHANGELOG.md and THIRD_PARTY_NOTICES.txt; empty means the folder above
    /// ASSET_ROOT() (which tests move with detail::set_asset_root_for_tests).
    QString ui_root;
};

struct Services {
    UiServices ui;
    JobRunner runner;
    NormalValidator normal_validator;
    CalibrationTools calibration;
    MaskEditor mask_editor;
    /// The real inspection by default; tests count or fail it.
    ReadinessInspector inspect_readiness = morvane_capture::inspect_dataset_readiness;
    Resources resources;

    /// The real dialogs, tools, pipeline and check.
    static Services defaults();
};

class MainWindow;

namespace detail {

/// The running application; std::runtime_error "QApplication must exist before constructing
/// MainWindow" when there is none.
QApplication* require_application();

/// Test hooks of run_desktop.
struct StartupHooks {
    /// Called once the application object exists, before the window is made.
    std::function<void(QApplication&)> on_application_created;
    /// Receives the report of a start-up failure; empty writes it to standard error.
    std::function<void(const std::string& report)> report_fatal;
};

/// main() with hooks: binds missing standard streams, makes the application with its icon and
/// names, registers the meta-types, shows the window and runs the loop.
int run_desktop(int& argc, char** argv, const StartupHooks& hooks = {});

/// Friend of MainWindow for tests; defined by the tests.
struct MainWindowProbe;

/// The widget fields of MainWindow, in the window's order; the window owns every widget.
struct MainWindowWidgets {
    QSplitter* workspace_splitter = nullptr;
    QFrame* header = nullptr;
    QLabel* logo_label = nullptr;
    QToolButton* about_button = nullptr;
    QToolButton* theme_toggle = nullptr;
    QComboBox* scale_combo = nullptr;
    QTabWidget* workflow_tabs = nullptr;
    QScrollArea* dataset_scroll = nullptr;
    QScrollArea* normal_scroll = nullptr;
    QSplitter* dataset_splitter = nullptr;
    DatasetQueueList* dataset_list = nullptr;
    QPushButton* add_dataset_button = nullptr;
    QPushButton* remove_dataset_button = nullptr;
    QPushButton* clear_datasets_button = nullptr;
    QLabel* queue_count_label = nullptr;
    QLabel* queue_error = nullptr;
    QLabel* selected_dataset_name = nullptr;
    QLabel* selected_dataset_status = nullptr;
    DatasetStatusButton* light_calibration_button = nullptr;
    DatasetStatusButton* material_mask_button = nullptr;
    QLabel* dataset_output_label = nullptr;
    OutputChoiceButton* dataset_maps_output = nullptr;
    QComboBox* dataset_flatten_level = nullptr;
    OutputChoiceButton* dataset_flatten_variants = nullptr;
    QComboBox* dataset_depth_source = nullptr;
    OutputChoiceButton* dataset_depth_output = nullptr;
    QToolButton* more_options_toggle = nullptr;
    QWidget* more_options_panel = nullptr;
    DatasetStatusButton* flat_calibration_button = nullptr;
    QLabel* expert_options_label = nullptr;
    QLineEdit* expert_options = nullptr;
    QLineEdit* normal_path_edit = nullptr;
    QPushButton* normal_file_button = nullptr;
    QLabel* normal_input_summary = nullptr;
    QLabel* normal_path_error = nullptr;
    QComboBox* normal_flatten_level = nullptr;
    OutputChoiceButton* normal_flat_output = nullptr;
    QComboBox* normal_depth_source = nullptr;
    OutputChoiceButton* normal_depth_output = nullptr;
    QLabel* state_label = nullptr;
    QLabel* progress_detail = nullptr;
    QPushButton* start_button = nullptr;
    QPushButton* open_output_button = nullptr;
    QPushButton* stop_button = nullptr;
    ActiveProgressBar* progress_bar = nullptr;
    QLabel* context_label = nullptr;
    QPlainTextEdit* log = nullptr;
};

/// The readiness of a queued dataset could not be inspected while its light calibration was
/// being prepared; what() describes the failure. The request that asked ends after showing it.
class CalibrationInspectionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A tool tip that shows `text` as it is, line breaks kept, never read as markup.
QString plain_tool_tip(const QString& text);

}  // namespace detail

/// Options of MainWindow::_panel.
struct PanelOptions {
    /// Title and description on one row (the description takes the free width).
    bool horizontal_title = false;
};

/// The one top-level window of the desktop program.
class MainWindow : public QMainWindow, private detail::MainWindowWidgets {
    Q_OBJECT

public:
    /// The window with the real services. Throws when no QApplication exists, and lets
    /// start-up failures (a shipped font or the logo that cannot be loaded) through.
    MainWindow();
    explicit MainWindow(Services services);
    /// Stops and waits for a run still in progress and drops queued normal-map checks.
    ~MainWindow() override;

    /// The window's widgets (tests and tools).
    detail::MainWindowWidgets widgets() const { return *this; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    friend struct detail::MainWindowProbe;

    // ---- construction (app.cpp, app_pages.cpp, app_header.cpp) ----
    void _build_ui();
    QFrame* _build_header();
    QWidget* _build_workflow_workspace();
    QWidget* _build_dataset_workflow();
    QWidget* _build_normal_workflow();
    QFrame* _build_run_panel();
    QFrame* _build_activity_panel();
    static std::pair<QFrame*, QVBoxLayout*> _panel(const QString& title, const std::optional<QString>& description,
                                                    PanelOptions options = {});
    static QScrollArea* _scrollable(QWidget* content);
    static QFormLayout* _form_layout(QWidget* parent = nullptr);
    static void _set_depth_source_choices(QComboBox* combo, bool flatten_enabled, const QVariant& flatten_level);
    void _sync_dataset_output_controls();
    void _sync_normal_output_controls();
    void _toggle_more_options(bool expanded);
    static fs::path _dataset_item_path(const QListWidgetItem* item);
    void _set_tab_order();
    void _apply_scale_metrics();
    void _on_scale_changed(int index);
    void _on_theme_changed(bool use_light);
    void _update_theme_toggle_text();

    // ---- the queue, its inspector and the set-up tools (app_queue.cpp, app_setup.cpp) ----
    void _add_dataset();
    void _queue_dataset_paths(const QStringList& paths);
    void _refresh_dataset_inspector();
    /// The readiness a run with the window's current options would find, its output folder
    /// included (left unchecked while the extra switches cannot be read: the run is refused
    /// for them first).
    DatasetReadiness _inspect_readiness(const DatasetManifest& manifest) const;
    /// The readiness view of the current dataset from its manifest and readiness just read.
    void _show_dataset_inspection(const DatasetManifest& manifest, const DatasetReadiness& readiness);
    void _set_dataset_controls_available(bool available);
    void _set_dataset_configuration_enabled(bool enabled);
    void _edit_material_mask();
    void _edit_light_calibration();
    void _edit_flat_calibration();
    bool _prepare_dataset_calibration(const fs::path& path);
    /// _prepare_dataset_calibration for a dataset already discovered and inspected, with at
    /// least three captures.
    bool _prepare_inspected_calibration(const fs::path& path, const DatasetManifest& manifest,
                                        const DatasetReadiness& readiness);
    /// The readiness, or detail::CalibrationInspectionError when it cannot be inspected.
    DatasetReadiness _inspect_for_calibration(const DatasetManifest& manifest) const;
    bool _prepare_queued_calibrations();
    void _remove_selected_datasets();
    void _clear_datasets();
    void _update_queue_summary();
    /// Hides a start refusal shown under the queue, which a change of the queue outdates.
    void _drop_queue_refusal();

    // ---- the normal-map check (app_normal.cpp) ----
    void _choose_normal_file();
    void _on_normal_path_changed(const QString& text);
    void _on_normal_validation_valid(int request_id, const QString& rendered);
    void _on_normal_validation_invalid(int request_id, const QString& rendered, const QString& message);
    void _render_normal_validation_state();
    /// Takes a start refusal off the Normal Processing page: its sentence and the path box's
    /// red border.
    void _clear_normal_input_error();

    // ---- jobs and runs (app_run.cpp) ----
    void _on_workflow_changed(int index);
    void _set_start_button_for_workflow();
    ProcessingOptions _dataset_options(const fs::path& path) const;
    ProcessingOptions _normal_options() const;
    std::vector<ProcessingOptions> _jobs_for_current_workflow() const;
    void _start();
    void _show_input_error(const QString& message);
    void _stop();
    void _on_job_started(int index, int total, const QString& path);
    void _on_progress(int job_index, int job_total, const morvane_capture::ProgressEvent& event);
    void _on_job_completed(int index, int total, const QString& path, const morvane_capture::ProcessingOutputs& outputs);
    void _open_output_directory();
    void _on_completed(const morvane_capture::ui::JobResults& results);
    void _on_failed(const QString& message, const QString& details);
    void _on_cancelled();
    void _on_thread_finished();
    void _set_running_controls(bool running);
    bool _preserve_partial_output_access();
    std::optional<fs::path> _find_recent_output_directory() const;
    static QString _render_outputs(const ProcessingOutputs& outputs);
    void _set_run_state(const QString& state, const QString& detail, const QString& status);

    // ---- About (app_about.cpp) ----
    QDialog* _create_about_dialog();
    void _show_about();

    /// Whether a run is active; _worker is only ever compared, never dereferenced: the
    /// processing thread deletes the worker before _on_thread_finished clears the field.
    bool _run_active() const { return _worker != nullptr; }
    /// A message box through the services.
    void _message(QMessageBox::Icon icon, const QString& title, const QString& text);

    const Services services_;

    // ---- state ----
    int scale_percent = 0;
    QString color_scheme;
    QThread* _thread = nullptr;
    const BatchWorker* _worker = nullptr;
    std::optional<fs::path> _last_output_directory;
    int _normal_validation_request_id = 0;
    std::map<int, std::shared_ptr<NormalValidationSignals>> _normal_validation_tasks;
    QThreadPool* _normal_validation_pool = nullptr;
    QString _normal_validation_state;
    QString _normal_validation_path;
    QString _normal_validation_error;
    std::vector<ProcessingOptions> _running_jobs;
    int _active_job_index = 0;
    int64_t _run_started_ns = 0;
    /// The stop flag of the active or last run, shared with its worker and pipeline.
    CancelToken _cancel;
    /// Whether the window manager's frame has been seen (it is known once the manager framed
    /// the window); later moves are the user's.
    bool _frame_seen = false;
    /// Whether queue_error, while shown, holds a start refusal rather than the notice about
    /// paths that are no folder.
    bool _queue_error_is_refusal = false;
    /// The newest normal-map request number, read by the check tasks when they start.
    std::shared_ptr<std::atomic<int>> _normal_validation_latest;
};

}  // namespace morvane_capture::ui
