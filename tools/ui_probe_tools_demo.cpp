// Opens the probe tools' dialogs on a dataset, one after the other, saves a picture of each and
// rejects it, for looking at them by eye:
//
//   ui_probe_tools_demo --dataset DIR [--scheme dark|light] [--scale PERCENT]
//                       [--unreadable-preview N] --out PREFIX
//
// Writes PREFIX-choice.png, PREFIX-selection.png (the suggestion), PREFIX-selection-zoomed.png
// (zoomed on the probe), PREFIX-progress.png (the whole screen: the progress dialog over its
// window) and PREFIX-review.png (one moved marker, the shown frame's hot spot off the sphere).
// With --unreadable-preview N the preview of frame N is removed after detection, and the review
// is pictured after Next from the frame before it.
// Nothing is written into the dataset: the mask and the previews go to a temporary folder.
// Settings go to a temporary folder too, never to the user's store.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QMainWindow>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include "ui_demo_options.h"
#include "morvane_capture/calibration.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/ui/probe_tools.h"
#include "morvane_capture/ui/theme.h"

namespace fs = std::filesystem;
namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;

namespace {

constexpr const char* USAGE =
    "usage: ui_probe_tools_demo --dataset DIR [--scheme dark|light] [--scale PERCENT]\n"
    "                           [--unreadable-preview N] --out PREFIX\n"
    "\n"
    "Opens the probe tools' dialogs on a dataset, saves a picture of each and rejects it.\n"
    "  --dataset DIR        a dataset folder with captures of a mirror probe sphere\n"
    "  --scheme dark|light  colour scheme (default dark)\n"
    "  --scale PERCENT      interface scale, snapped to 90, 100, 110, 125 or 150 (default 100)\n"
    "  --unreadable-preview N  remove frame N's probe preview after detection; the review is\n"
    "                       pictured after Next from frame N - 1\n"
    "  --out PREFIX         save PREFIX-choice.png, PREFIX-selection.png, PREFIX-selection-zoomed.png,\n"
    "                       PREFIX-progress.png and PREFIX-review.png\n";

// Lets the window system map and paint what was just shown.
void settle(int milliseconds = 150) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

bool save(const QPixmap& picture, const QString& path) {
    const bool ok = !picture.isNull() && picture.save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", path.toLocal8Bit().constData());
    return ok;
}

// Runs `action` once on the first visible modal dialog of type T.
template <class T>
void on_modal(QObject* owner, std::function<void(T*)> action) {
    auto* timer = new QTimer(owner);
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, action] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible()) return;
        timer->stop();
        timer->deleteLater();
        action(dialog);
    });
    timer->start();
}

}  // namespace

int main(int argc, char** argv) {
    // Parsed before the application exists, so help and errors need no display.
    int exit_status = 0;
    const std::optional<mc::tools::DemoOptions> options =
        mc::tools::parse_demo_options(argc, argv, "ui_probe_tools_demo", USAGE, {"--dataset", "--unreadable-preview"}, exit_status);
    if (!options) return exit_status;
    if (!options->values.contains("--dataset")) {
        return mc::tools::demo_usage_error("ui_probe_tools_demo", "--dataset is required", USAGE);
    }
    if (options->out.isEmpty()) return mc::tools::demo_usage_error("ui_probe_tools_demo", "--out is required", USAGE);
    const fs::path dataset = options->values.at("--dataset");
    int unreadable = 0;  // 1-based frame number, 0 for none
    if (options->values.contains("--unreadable-preview")) {
        unreadable = std::atoi(options->values.at("--unreadable-preview").c_str());
        if (unreadable < 1) {
            return mc::tools::demo_usage_error("ui_probe_tools_demo", "--unreadable-preview needs a frame number from 1",
                                               USAGE);
        }
    }

    QApplication app(argc, argv);
    QTemporaryDir settings_dir;
    const int scale = mc::tools::start_demo(app, settings_dir, *options);
    const std::optional<std::vector<fs::path>> found = mc::tools::demo_captures("ui_probe_tools_demo", dataset);
    if (!found) return 1;
    const std::vector<fs::path>& images = *found;
    QTemporaryDir work;
    const fs::path scratch = work.path().toStdString();
    const QString& out = options->out;
    bool all_saved = true;

    // Messages are printed, never shown: a box would wait for a click nobody gives.
    ui::ProbeToolServices services;
    const auto print = [](QWidget*, const QString& title, const QString& text) {
        std::fprintf(stderr, "%s: %s\n", title.toLocal8Bit().constData(), text.toLocal8Bit().constData());
    };
    services.prompts.critical = print;
    services.prompts.warning = print;

    QMainWindow window;
    window.setWindowTitle("Morvane Capture");
    window.setCentralWidget(new QLabel("The main window"));
    window.resize(ui::scaled(1000, scale), ui::scaled(640, scale));
    window.show();
    settle();

    // 1. The preparation choice.
    {
        ui::MissingCalibrationDialog choice(dataset, images.size(), &window);
        choice.show();
        settle();
        all_saved &= save(choice.grab(), out + "-choice.png");
        choice.reject();
    }

    // 2. The probe selection with its suggestion, then zoomed on the probe.
    mc::ProbeGeometry geometry;
    {
        ui::ProbeSelectionDialog selection(dataset, images, &window, services);
        selection.show();
        while (selection.pending_preview_tasks() > 0) settle(50);
        settle();
        all_saved &= save(selection.grab(), out + "-selection.png");
        selection.view->zoom_to_circle();
        settle();
        all_saved &= save(selection.grab(), out + "-selection-zoomed.png");
        geometry = selection.selected_geometry();
        selection.reject();
    }

    // 3. Detection under its progress dialog, pictured at the second capture, then the review:
    // the first frame's marker moved, the last frame's hot spot put off the sphere and shown.
    const fs::path mask = scratch / "probe_mask.png";
    try {
        mc::write_circular_probe_mask(mask, geometry.image_size, geometry.center, std::max(geometry.radius, 2.0));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "ui_probe_tools_demo: %s\n", error.what());
        return 1;
    }
    bool progress_saved = false;
    services.calibration.detect_probe_highlights = [&](std::span<const fs::path> paths, const fs::path& probe_mask,
                                                       const fs::path& previews, const mc::ReportCallback& report,
                                                       const mc::CancellationCheck& should_cancel) {
        const mc::ReportCallback picturing = [&](const std::string& message, int64_t current, int64_t total) {
            report(message, current, total);
            if (current == std::min<int64_t>(2, total) && !progress_saved) {
                settle();
                progress_saved = save(QGuiApplication::primaryScreen()->grabWindow(0), out + "-progress.png");
            }
        };
        std::vector<mc::ProbeHighlight> frames =
            mc::detect_probe_highlights(paths, probe_mask, previews, picturing, should_cancel);
        if (frames.size() > 1) frames.back().automatic_position = {0, 0};
        if (unreadable > 0 && static_cast<std::size_t>(unreadable) <= frames.size()) {
            fs::remove(frames[static_cast<std::size_t>(unreadable - 1)].preview_path);
        }
        return frames;
    };
    bool review_saved = false;
    on_modal<ui::HighlightReviewDialog>(&window, [&](ui::HighlightReviewDialog* review) {
        const mc::HighlightPosition first = review->positions.front();
        review->view->set_marker(static_cast<int>(first.x) + 4, static_cast<int>(first.y) - 3, true);
        if (unreadable > 0) {
            review->frame_list->setCurrentRow(std::max(unreadable - 2, 0));
            review->next_button->click();
        } else {
            review->frame_list->setCurrentRow(review->frame_list->count() - 1);
        }
        settle();
        review_saved = save(review->grab(), out + "-review.png");
        review->reject();
    });
    ui::detect_and_review_lights(&window, scratch, images, mask, services);
    if (!progress_saved) std::printf("FAILED %s-progress.png\n", out.toLocal8Bit().constData());
    if (!review_saved) std::printf("FAILED %s-review.png\n", out.toLocal8Bit().constData());
    return all_saved && progress_saved && review_saved ? 0 : 1;
}
