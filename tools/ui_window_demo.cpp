// Saves screenshots of the real main window, for looking at it by eye.
//
//   ui_window_demo [--scheme dark|light] [--scale N] [--queue DIR]... [--about] [--tips] [--screen]
//                  [--steps] [--run] --out PREFIX
//
// It builds MainWindow with its settings in a temporary folder, queues the given folders and
// saves PREFIX-window.png, PREFIX-focus-<control>.png (the Tab focus ring on several controls)
// and, with --about, PREFIX-about-<tab>.png; with --tips, PREFIX-tip-<control>.png shows the screen
// with the tool tip of the dataset badge or a set-up button open (the readiness reasons); with
// --screen, PREFIX-screen.png is the whole screen as shown (a window manager's frame included,
// which a grab of the window leaves out). With --run it renders two small datasets (one without
// a probe mask, so the probe tools are needed) and drives the whole journey through the real
// dialogs, saving PREFIX-run-<step>.png after each step and the Activity log in PREFIX-log.txt.
// With --steps it queues three small calibrated datasets and takes the queue and the Normal
// Processing page through refused starts, Clear, Remove and a run, saving PREFIX-step-<name>.png.
// Run it under xvfb-run -a without a display.
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <system_error>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>

#include <QUrl>

#include "morvane_capture/calibration.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/progress.h"
#include "morvane_capture/ui/theme.h"
#include "ui/app_journey_driver.h"
#include "ui/app_window_drive.h"
#include "ui_demo_options.h"

namespace fs = std::filesystem;
namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;

namespace {

constexpr const char* USAGE =
    "usage: ui_window_demo [--scheme dark|light] [--scale N] [--queue DIR]... [--about] [--tips] [--screen]\n"
    "                      [--steps] [--run] --out PREFIX\n"
    "\n"
    "Saves screenshots of the desktop program's main window.\n"
    "  --scheme dark|light  colour scheme (default dark)\n"
    "  --scale N            interface scale, snapped to 90, 100, 110, 125 or 150 (default 100)\n"
    "  --queue DIR          queue a dataset folder (repeatable)\n"
    "  --about              also save PREFIX-about-1.png ... -3.png, one per tab of the About dialog\n"
    "  --tips               also save PREFIX-tip-<control>.png, the screen with the tool tip of the\n"
    "                       dataset badge or of a set-up button open\n"
    "  --screen             also save PREFIX-screen.png, the whole screen with the window as shown\n"
    "  --steps              queue three calibrated datasets and save PREFIX-step-<name>.png through\n"
    "                       refused starts, Clear, Remove, a run and a refused normal map\n"
    "  --run                render two datasets and run the whole journey with the real dialogs,\n"
    "                       saving PREFIX-run-<step>.png and PREFIX-log.txt\n"
    "  --out PREFIX         file name prefix of the PNGs (required)\n";

struct Options {
    morvane_capture::tools::DemoOptions common;
    QStringList queue;
    bool about = false;
    bool tips = false;
    bool screen = false;
    bool steps = false;
    bool run = false;
};

/// The shared demo options, after taking out this tool's flags and its repeatable --queue.
std::optional<Options> parse_options(int argc, char** argv, int& exit_status) {
    Options options;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (name == "--about") {
            options.about = true;
        } else if (name == "--tips") {
            options.tips = true;
        } else if (name == "--screen") {
            options.screen = true;
        } else if (name == "--steps") {
            options.steps = true;
        } else if (name == "--run") {
            options.run = true;
        } else if (name == "--queue" && i + 1 < argc) {
            options.queue.append(QString::fromLocal8Bit(argv[++i]));
        } else {
            rest.push_back(argv[i]);
        }
    }
    std::optional<morvane_capture::tools::DemoOptions> common = morvane_capture::tools::parse_demo_options(
        static_cast<int>(rest.size()), rest.data(), "ui_window_demo", USAGE, {}, exit_status);
    if (!common) return std::nullopt;
    if (common->out.isEmpty()) {
        exit_status = morvane_capture::tools::demo_usage_error("ui_window_demo", "--out PREFIX is required", USAGE);
        return std::nullopt;
    }
    options.common = *common;
    return options;
}

/// Lets pending events, polishing and animation frames run.
void settle(int ms = 150) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Saves the whole screen that `on` is shown on: other windows (a tool tip) and a window
/// manager's frames included.
bool save_screen(const QWidget* on, const QString& path) {
    QScreen* screen = on->screen();
    const bool saved = screen != nullptr && screen->grabWindow(0).save(path);
    std::fprintf(saved ? stdout : stderr, saved ? "%s\n" : "ui_window_demo: could not save %s\n", qPrintable(path));
    return saved;
}

/// Opens the tool tip of `target` where the pointer would rest on it and saves the screen
/// (a tool tip is a window of its own); false when the target has none or nothing was saved.
bool save_tip(QWidget* target, const QString& path) {
    if (target->toolTip().isEmpty()) return false;
    QToolTip::showText(target->mapToGlobal(target->rect().center()), target->toolTip(), target);
    settle(400);
    const bool saved = save_screen(target, path);
    QToolTip::hideText();
    settle();
    return saved;
}

bool save(QWidget* widget, const QString& path) {
    const bool saved = widget->grab().save(path);
    std::fprintf(saved ? stdout : stderr, saved ? "%s\n" : "ui_window_demo: could not save %s\n", qPrintable(path));
    return saved;
}

/// The pipeline, pausing at chosen progress events until the window has been photographed.
struct PausingRunner {
    std::function<bool(const mc::ProgressEvent&)> pause_at;
    std::atomic<bool> paused{false};
    std::binary_semaphore resume{0};

    ui::JobRunner runner() {
        return [this, real = ui::pipeline_job_runner()](const mc::ProcessingOptions& options,
                                                         mc::ProgressCallback progress, mc::CancellationCheck cancel) {
            mc::ProgressCallback forward = [this, progress](const mc::ProgressEvent& event) {
                progress(event);
                if (pause_at && pause_at(event)) {
                    paused = true;
                    resume.acquire();
                }
            };
            return real(options, forward, cancel);
        };
    }
};

/// Renders two small datasets (the second without a probe mask) and runs them through the real
/// dialogs: a capture mask with the automatic outline, the highlight review, the preparation
/// choice and the probe circle, a run photographed mid-way, and runs that fail: on a full disk,
/// and out of memory.
int run_journey(const QString& out) {
    QTemporaryDir work;
    const fs::path root = ui::path_from_text(work.path());
    const fs::path first = root / "sphere_scan";
    const fs::path second = root / "sphere_scan_no_probe";
    ui::journey::write_small_dataset(first, true);
    ui::journey::write_small_dataset(second, false);

    bool saved = true;
    int shot = 0;
    const auto take = [&](QWidget* widget, const QString& step) {
        settle(300);
        saved = save(widget, out + QStringLiteral("-run-%1-").arg(++shot, 2, 10, QChar('0')) + step + ".png") && saved;
    };

    PausingRunner pausing;
    ui::Services services = ui::Services::defaults();
    services.runner = pausing.runner();
    ui::MainWindow window(services);
    const ui::detail::MainWindowWidgets w = window.widgets();
    window.show();
    settle();
    if (!window.isActiveWindow()) QApplication::setActiveWindow(&window);
    ui::journey::ModalDriver driver([&](const QString& step, QWidget* dialog) { take(dialog, step); });

    ui::testing::drag_and_drop(&window, {QUrl::fromLocalFile(ui::path_text(first)), QUrl::fromLocalFile(ui::path_text(second))},
                               Qt::CopyAction);
    take(&window, "queue");
    w.dataset_list->setCurrentRow(0);
    take(&window, "inspector");
    w.material_mask_button->click();  // the driver outlines and saves
    take(&window, "mask-saved");

    // Each job starts with the travelling pill of an uncounted step; preparing the captures
    // fills the bar with a sheen.
    pausing.pause_at = [](const mc::ProgressEvent& e) {
        return (e.stage == mc::ProgressStage::PREPROCESSING && e.current == 3) ||
               (e.stage == mc::ProgressStage::DISCOVERY && e.message.rfind("Checking", 0) == 0);
    };
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        if (!pausing.paused) return;
        watcher.stop();
        take(&window, w.progress_bar->maximum() == 0 ? "running-pill" : "running-sheen");
        pausing.paused = false;
        pausing.resume.release();
        watcher.start();
    });
    watcher.start(20);
    w.start_button->click();  // the driver reviews, chooses, marks the probe and reviews again
    morvane_capture::tools::wait_until([&] { return !window.widgets().stop_button->isEnabled(); }, 120000);
    watcher.stop();
    take(&window, "complete");

    // A disk that fills while the outputs are written.
    {
        mc::support::ScopedFsFaultHook full_disk([](mc::support::FsOp op, const fs::path& p) {
            if (op == mc::support::FsOp::write && p.string().find(".morvane-stage-") != std::string::npos &&
                p.filename().string().find("_albedo") != std::string::npos) {
                throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
            }
        });
        pausing.pause_at = nullptr;
        w.start_button->click();
        morvane_capture::tools::wait_until([&] { return !driver.boxes.empty(); }, 120000);
        morvane_capture::tools::wait_until([&] { return w.start_button->isEnabled(); }, 120000);
    }
    take(&window, "failed");

    // A run that runs out of memory: the system starts no worker thread.
    {
        const mc::support::ScopedThreadStartFailure no_threads;
        const size_t boxes = driver.boxes.size();
        w.start_button->click();
        morvane_capture::tools::wait_until([&] { return driver.boxes.size() > boxes; }, 120000);
        morvane_capture::tools::wait_until([&] { return w.start_button->isEnabled(); }, 120000);
    }
    take(&window, "out-of-memory");

    QFile log(out + "-log.txt");
    if (log.open(QIODevice::WriteOnly)) log.write(w.log->toPlainText().toUtf8() + "\n");
    std::printf("%s\n", qPrintable(log.fileName()));
    std::printf("steps:");
    for (const QString& step : driver.steps) std::printf(" %s", qPrintable(step));
    std::printf("\n");
    return saved ? 0 : 1;
}

/// Queues three small datasets with their light calibration and takes the window through the
/// queue's and the Normal Processing page's states with the real core: a refused start, Clear,
/// Remove twice, a run, a Remove with no row selected, and a start refused for a file that is no
/// normal map.
int run_steps(const QString& out) {
    QTemporaryDir work;
    const fs::path root = ui::path_from_text(work.path());
    QList<QUrl> datasets;
    for (const char* name : {"scan_a", "scan_b", "scan_c"}) {
        const fs::path folder = root / name;
        ui::journey::write_small_dataset(folder, true);
        std::vector<mc::LightVector> lights;
        for (const mc::testing::Vec3& l : ui::journey::small_scene().lights) lights.push_back({l[0], l[1], l[2]});
        fs::create_directories(folder / "lights");
        mc::write_light_calibration(folder / "lights" / mc::LIGHT_CALIBRATION_FILENAME, lights,
                                    {.image_paths = mc::discover_dataset(folder).images});
        datasets.append(QUrl::fromLocalFile(ui::path_text(folder)));
    }

    ui::MainWindow window;
    const ui::detail::MainWindowWidgets w = window.widgets();
    window.show();
    settle();
    if (!window.isActiveWindow()) QApplication::setActiveWindow(&window);
    bool saved = true;
    const auto take = [&](const char* step) {
        settle(300);
        saved = save(&window, out + "-step-" + QString::fromUtf8(step) + ".png") && saved;
    };

    ui::testing::drag_and_drop(&window, datasets, Qt::CopyAction);
    w.more_options_toggle->click();
    w.expert_options->setText(QStringLiteral("--workers 0"));
    w.start_button->click();
    take("refused");
    w.clear_datasets_button->click();
    take("cleared");

    ui::testing::drag_and_drop(&window, datasets, Qt::CopyAction);
    w.dataset_list->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
    w.remove_dataset_button->click();
    take("removed-once");
    w.remove_dataset_button->click();
    take("removed-twice");

    w.expert_options->clear();
    w.start_button->click();
    morvane_capture::tools::wait_until([&] { return w.start_button->isEnabled(); }, 120000);
    w.dataset_list->clearSelection();
    w.remove_dataset_button->click();
    take("remove-nothing");

    w.workflow_tabs->setCurrentIndex(1);
    w.normal_path_edit->setText(ui::path_text(mc::discover_dataset(ui::path_from_text(datasets[0].toLocalFile())).images[0]));
    morvane_capture::tools::wait_until([&] { return w.normal_input_summary->property("status").toString() == u"danger"; }, 60000);
    w.start_button->click();
    take("normal-refused");
    return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int exit_status = 0;
    const std::optional<Options> options = parse_options(argc, argv, exit_status);
    if (!options) return exit_status;

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Morvane"));
    QApplication::setApplicationName(QStringLiteral("Morvane Capture"));
    QStandardPaths::setTestModeEnabled(true);
    QTemporaryDir settings_dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settings_dir.path());
    ui::register_ui_metatypes();
    ui::set_interface_scale_percent(options->common.scale);
    ui::set_interface_color_scheme(options->common.scheme);

    if (options->run) return run_journey(options->common.out);
    if (options->steps) return run_steps(options->common.out);

    ui::MainWindow window;
    const ui::detail::MainWindowWidgets w = window.widgets();
    window.show();
    window.activateWindow();
    settle();
    // Without a window manager nothing activates the window; focus rings need it active.
    if (!window.isActiveWindow()) QApplication::setActiveWindow(&window);
    settle();
    if (!options->queue.isEmpty()) {
        QList<QUrl> urls;
        for (const QString& folder : options->queue) urls.append(QUrl::fromLocalFile(folder));
        ui::testing::drag_and_drop(&window, urls, Qt::CopyAction);
    }
    settle();
    bool saved = save(&window, options->common.out + "-window.png");
    if (options->screen) saved = save_screen(&window, options->common.out + "-screen.png") && saved;

    const std::pair<const char*, QWidget*> focus_targets[] = {
        {"about", w.about_button},
        {"theme", w.theme_toggle},
        {"scale", w.scale_combo},
        {"queue", w.dataset_list},
        {"light", w.light_calibration_button},
        {"choice", w.dataset_flatten_variants->toggle},
        {"level", w.dataset_flatten_level},
        {"more", w.more_options_toggle},
        {"start", w.start_button},
    };
    for (const auto& [name, target] : focus_targets) {
        target->setFocus(Qt::TabFocusReason);
        settle();
        saved = save(&window, options->common.out + "-focus-" + QString::fromUtf8(name) + ".png") && saved;
    }
    if (options->tips) {
        const std::pair<const char*, QWidget*> tip_targets[] = {
            {"status", w.selected_dataset_status},
            {"light", w.light_calibration_button},
            {"mask", w.material_mask_button},
        };
        for (const auto& [name, target] : tip_targets) {
            if (!save_tip(target, options->common.out + "-tip-" + QString::fromUtf8(name) + ".png"))
                std::printf("no tool tip on %s\n", name);
        }
    }
    if (options->about) {
        QTimer::singleShot(400, [&] {
            if (QWidget* about = QApplication::activeModalWidget()) {
                auto* tabs = about->findChild<QTabWidget*>();
                for (int tab = 0; tab < tabs->count(); ++tab) {
                    tabs->setCurrentIndex(tab);
                    settle();
                    saved = save(about, options->common.out + QStringLiteral("-about-%1.png").arg(tab + 1)) && saved;
                }
                about->close();
            }
        });
        w.about_button->click();
    }
    return saved ? 0 : 1;
}
