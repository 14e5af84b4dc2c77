// The program entry, the window's skeleton and lifecycle, its drag-and-drop filter and its
// keyboard order.
#include "morvane_capture/ui/app.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QIcon>
#include <QLineEdit>
#include <QMimeData>
#include <QMoveEvent>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QShortcut>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QThread>
#include <QThreadPool>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "morvane_capture/errors.h"
#include "morvane_capture/support/process.h"
#include "morvane_capture/ui/material_tools.h"
#include "morvane_capture/ui/progress.h"
#include "morvane_capture/ui/theme.h"

namespace morvane_capture::ui {

// ---- entry ----

namespace detail {

QApplication* require_application() {
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (application == nullptr) throw std::runtime_error("QApplication must exist before constructing MainWindow");
    return application;
}

namespace {

constexpr int APP_ICON_SIZES[] = {16, 24, 32, 48, 64, 128, 256};

QIcon program_icon() {
    QIcon icon;
    for (const int size : APP_ICON_SIZES) {
        icon.addFile(ICON_ROOT() + QStringLiteral("/app/morvane-capture-%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

void write_to_standard_error(const std::string& report) {
    const std::string line = "MorvaneCapture: " + report + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

int run_desktop(int& argc, char** argv, const StartupHooks& hooks) {
    support::bind_missing_standard_streams();
    const auto report = [&hooks](const std::string& text) noexcept {
        try {
            if (hooks.report_fatal) {
                hooks.report_fatal(text);
            } else {
                write_to_standard_error(text);
            }
        } catch (...) {
        }
    };
    try {
        QApplication application(argc, argv);
        try {
            QApplication::setWindowIcon(program_icon());
            QApplication::setOrganizationName(QStringLiteral("Morvane"));
            QApplication::setApplicationName(QStringLiteral("Morvane Capture"));
            // The Linux stand-in for the application user model id: the shell matches the
            // windows with the shipped morvane-capture.desktop.
            QGuiApplication::setDesktopFileName(QStringLiteral("morvane-capture"));
            register_ui_metatypes();
            if (hooks.on_application_created) hooks.on_application_created(application);
            MainWindow window;
            window.show();
            return QApplication::exec();
        } catch (const std::exception& error) {
            // Reported while the application still exists, so a test hook can look at it.
            report(describe_exception_report(error));
        } catch (...) {
            report(describe_exception_report(std::current_exception()));
        }
        return 1;
    } catch (const std::exception& error) {
        report(describe_exception_report(error));
    } catch (...) {
        report(describe_exception_report(std::current_exception()));
    }
    return 1;
}

QString plain_tool_tip(const QString& text) {
    if (text.isEmpty()) return {};
    QString escaped = text.toHtmlEscaped();
    escaped.replace(u'\n', QStringLiteral("<br>"));
    return QStringLiteral("<qt>") + escaped + QStringLiteral("</qt>");
}

}  // namespace detail

int main(int argc, char** argv) { return detail::run_desktop(argc, argv); }

// ---- services ----

Services Services::defaults() {
    Services services;
    services.ui.show_message = ui::show_message;
    services.ui.choose_folder = [](QWidget* parent, const QString& caption) {
        return QFileDialog::getExistingDirectory(parent, caption);
    };
    services.ui.choose_file = [](QWidget* parent, const QString& caption, const QString& filter) {
        return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
    };
    services.ui.run_action_dialog = [](QWidget* parent, const ActionDialogSpec& spec) -> std::optional<QString> {
        ActionDialog dialog(spec, parent);
        dialog.exec();
        return dialog.selected_action();
    };
    services.ui.run_missing_calibration = [](QWidget* parent, const fs::path& dataset,
                                             size_t image_count) -> std::optional<CalibrationChoice> {
        MissingCalibrationDialog dialog(dataset, image_count, parent);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return dialog.choice();
    };
    services.calibration.create_probe_mask = [](QWidget* parent, const fs::path& dataset,
                                                const std::vector<fs::path>& images) {
        return create_probe_mask(parent, dataset, images);
    };
    services.calibration.choose_and_install_probe_mask = [](QWidget* parent, const fs::path& dataset) {
        return choose_and_install_probe_mask(parent, dataset);
    };
    services.calibration.detect_and_review_lights = [](QWidget* parent, const fs::path& dataset,
                                                       const std::vector<fs::path>& images, const fs::path& mask) {
        return detect_and_review_lights(parent, dataset, images, mask);
    };
    services.calibration.choose_and_install_lights = [](QWidget* parent, const fs::path& dataset, size_t count) {
        return choose_and_install_lights(parent, dataset, count);
    };
    services.runner = pipeline_job_runner();
    services.normal_validator = encoded_normal_validator();
    services.mask_editor = [](QWidget* parent, const fs::path& dataset, const std::vector<fs::path>& images) {
        return edit_material_mask(parent, dataset, images);
    };
    return services;
}

// ---- construction ----

MainWindow::MainWindow() : MainWindow(Services::defaults()) {}

MainWindow::MainWindow(Services services)
    // QWidget's constructor ends the process without an application: check before it runs.
    : QMainWindow((detail::require_application(), nullptr)), services_(std::move(services)) {
    QApplication* application = detail::require_application();
    scale_percent = interface_scale_percent();
    color_scheme = interface_color_scheme();
    apply_theme(*application, scale_percent, color_scheme);
    setObjectName(QStringLiteral("MorvaneCaptureWindow"));
    setWindowTitle(QStringLiteral("Morvane Capture"));

    _thread = nullptr;
    _worker = nullptr;
    _last_output_directory.reset();
    _normal_validation_request_id = 0;
    _normal_validation_tasks.clear();
    _normal_validation_pool = new QThreadPool(this);
    _normal_validation_pool->setMaxThreadCount(1);
    _normal_validation_state = QStringLiteral("empty");
    _normal_validation_path.clear();
    _normal_validation_error.clear();
    _running_jobs.clear();
    _active_job_index = 0;
    _run_started_ns = 0;
    _normal_validation_latest = std::make_shared<std::atomic<int>>(0);

    _build_ui();

    setAcceptDrops(true);
    installEventFilter(this);
    // Recursive, so the scroll areas' and the list's viewports (which receive the drags) are in.
    for (QWidget* child : findChildren<QWidget*>()) child->installEventFilter(this);

    _apply_scale_metrics();
    // At 150 % the designed size is taller than a 1080-line screen; the Activity panel must stay on it.
    const QSize start = fit_to_screen(this, QSize(scaled(1280, scale_percent), scaled(860, scale_percent)));
    resize(start);
    // At the whole free area a window manager's frame would hang off the screen: maximized, the
    // manager fits window and frame in the area. Without one, the window keeps the size above.
    if (fills_screen(this, start)) setWindowState(windowState() | Qt::WindowMaximized);
}

MainWindow::~MainWindow() {
    // A running QThread must never be destroyed: stop the run and wait for its thread. A
    // blocked job notices the flag at its next safe point.
    if (_thread != nullptr) {
        _cancel.request();
        _thread->quit();
        _thread->wait();
    }
    // Queued checks would otherwise all run in ~QThreadPool; the running one finishes.
    _normal_validation_pool->clear();
    _normal_validation_pool->waitForDone();
}

void MainWindow::_build_ui() {
    auto* central = new QWidget(this);
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(_build_header());

    workspace_splitter = new QSplitter(Qt::Vertical);
    workspace_splitter->setChildrenCollapsible(false);
    workspace_splitter->addWidget(_build_workflow_workspace());
    workspace_splitter->addWidget(_build_activity_panel());
    workspace_splitter->setStretchFactor(0, 1);
    workspace_splitter->setStretchFactor(1, 0);
    workspace_splitter->setSizes({650, 126});
    root->addWidget(workspace_splitter, 1);
    setCentralWidget(central);

    // The start button's text changes with every run, and a text change drops any shortcut set
    // on the button itself; this one stays.
    auto* start_shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return), this);
    connect(start_shortcut, &QShortcut::activated, this, [this] {
        if (start_button->isEnabled() && start_button->isVisible()) start_button->animateClick();
    });

    _set_tab_order();
    _on_workflow_changed(0);
}

QWidget* MainWindow::_build_workflow_workspace() {
    auto* workspace = new QWidget;
    auto* layout = new QVBoxLayout(workspace);
    layout->setContentsMargins(12, 12, 12, 8);
    layout->setSpacing(10);

    workflow_tabs = new QTabWidget;
    workflow_tabs->setDocumentMode(true);
    // The style sheet draws the tabs; the style's own base line would cross the free width.
    workflow_tabs->tabBar()->setDrawBase(false);
    dataset_scroll = _scrollable(_build_dataset_workflow());
    normal_scroll = _scrollable(_build_normal_workflow());
    workflow_tabs->addTab(dataset_scroll, QStringLiteral("Capture"));
    workflow_tabs->addTab(normal_scroll, QStringLiteral("Normal Processing"));
    connect(workflow_tabs, &QTabWidget::currentChanged, this, &MainWindow::_on_workflow_changed);

    layout->addWidget(workflow_tabs, 1);
    layout->addWidget(_build_run_panel());
    return workspace;
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // The manager frames the window after it is shown, which moves it; only then is the frame's
    // size known. Where window and frame are taller or wider than the free area, no placement
    // keeps them on the screen: maximized, the manager fits both.
    if (_frame_seen || frameGeometry() == geometry()) return;
    _frame_seen = true;
    if (windowState() != Qt::WindowNoState) return;
    const QRect area = available_screen_area(this);
    const QSize framed = frameGeometry().size();
    if (!area.isEmpty() && (framed.width() > area.width() || framed.height() > area.height())) {
        setWindowState(windowState() | Qt::WindowMaximized);
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    guarded(this, QStringLiteral("Morvane Capture"), [&] {
        if (_run_active()) {
            _stop();
            event->ignore();
            return;
        }
        QMainWindow::closeEvent(event);
    });
}

void MainWindow::_message(QMessageBox::Icon icon, const QString& title, const QString& text) {
    services_.ui.show_message(this, icon, title, text);
}

// ---- folder drag and drop ----

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::DragEnter && type != QEvent::DragMove && type != QEvent::Drop) {
        return QMainWindow::eventFilter(watched, event);
    }
    auto* drop = dynamic_cast<QDropEvent*>(event);
    if (drop == nullptr) return QMainWindow::eventFilter(watched, event);

    bool handled = false;
    guarded(this, QStringLiteral("Add capture dataset"), [&] {
        QStringList folders;
        if (const QMimeData* data = drop->mimeData(); data != nullptr) {
            for (const QUrl& url : data->urls()) {
                const QString local = url.isLocalFile() ? url.toLocalFile() : QString();
                if (local.isEmpty()) continue;
                std::error_code ec;
                if (fs::is_directory(path_from_text(local), ec) && !ec) folders.append(local);
            }
        }
        if (folders.isEmpty()) return;
        handled = true;
        if (_run_active() || !workflow_tabs->isEnabled() || !(drop->possibleActions() & Qt::CopyAction)) {
            drop->ignore();
            return;
        }
        drop->setDropAction(Qt::CopyAction);
        drop->accept();
        if (type == QEvent::Drop) {
            workflow_tabs->setCurrentIndex(0);
            _queue_dataset_paths(folders);
        }
    });
    return handled ? true : QMainWindow::eventFilter(watched, event);
}

// ---- keyboard order ----

void MainWindow::_set_tab_order() {
    // An output choice is a frame whose focus proxy is its toggle; setTabOrder ignores a
    // widget without focus of its own, so the toggles take the frames' places.
    const std::vector<QWidget*> order{
        about_button,
        theme_toggle,
        scale_combo,
        dataset_list,
        add_dataset_button,
        remove_dataset_button,
        clear_datasets_button,
        light_calibration_button,
        material_mask_button,
        dataset_maps_output->toggle,
        dataset_flatten_variants->toggle,
        dataset_flatten_level,
        dataset_depth_output->toggle,
        dataset_depth_source,
        more_options_toggle,
        flat_calibration_button,
        expert_options,
        normal_path_edit,
        normal_file_button,
        normal_flat_output->toggle,
        normal_flatten_level,
        normal_depth_output->toggle,
        open_output_button,
        start_button,
        stop_button,
    };
    for (size_t i = 0; i + 1 < order.size(); ++i) setTabOrder(order[i], order[i + 1]);
}

}  // namespace morvane_capture::ui
