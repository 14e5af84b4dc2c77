// Opens the capture-mask editor on a dataset, lets it find the automatic outline, selects a
// vertex and saves the dialog while it works and at three zoom levels, for looking at the
// editor by eye.
//
//   ui_mask_editor_demo --dataset DIR [--scheme dark|light] [--scale PERCENT] --out PREFIX
//
// Saves PREFIX-busy.png, PREFIX-zoom0.05.png, PREFIX-zoom1.png and PREFIX-zoom20.png, then
// closes the editor without saving a mask. Settings go to a temporary folder, never to the
// user's store.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>
#include <QWheelEvent>

#include "morvane_capture/image_io.h"
#include "morvane_capture/ui/dialogs.h"
#include "morvane_capture/ui/material_tools.h"
#include "morvane_capture/ui/theme.h"
#include "ui_demo_options.h"

namespace fs = std::filesystem;
namespace ui = morvane_capture::ui;

namespace {

constexpr const char* USAGE =
    "usage: ui_mask_editor_demo --dataset DIR [--scheme dark|light] [--scale PERCENT] --out PREFIX\n"
    "\n"
    "Opens the capture-mask editor on DIR, runs the automatic outline, selects a vertex and saves\n"
    "PREFIX-busy.png (while the outline is found), PREFIX-zoom0.05.png, PREFIX-zoom1.png and\n"
    "PREFIX-zoom20.png; no mask is written.\n"
    "  --dataset DIR        dataset folder with at least one capture\n"
    "  --scheme dark|light  colour scheme (default dark)\n"
    "  --scale PERCENT      interface scale, snapped to 90, 100, 110, 125 or 150 (default 100)\n"
    "  --out PREFIX         where the screenshots go\n";

// Keeps the event loop running until `condition` holds or `ms` pass.
bool wait_until(const std::function<bool()>& condition, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void send_click(QWidget* target, QPoint position) {
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        const Qt::MouseButtons held = type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton;
        QMouseEvent event(type, QPointF(position), QPointF(target->mapToGlobal(position)), Qt::LeftButton, held,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(target, &event);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int exit_status = 0;
    const std::optional<morvane_capture::tools::DemoOptions> options = morvane_capture::tools::parse_demo_options(
        argc, argv, "ui_mask_editor_demo", USAGE, {"--dataset"}, exit_status);
    if (!options) return exit_status;
    const auto dataset_value = options->values.find("--dataset");
    if (dataset_value == options->values.end() || options->out.isEmpty()) {
        return morvane_capture::tools::demo_usage_error("ui_mask_editor_demo", "--dataset and --out are required",
                                                        USAGE);
    }
    const fs::path dataset = dataset_value->second;

    QApplication app(argc, argv);
    QTemporaryDir settings_dir;
    morvane_capture::tools::start_demo(app, settings_dir, *options);

    const std::optional<std::vector<fs::path>> found =
        morvane_capture::tools::demo_captures("ui_mask_editor_demo", dataset);
    if (!found) return 1;
    const std::vector<fs::path>& captures = *found;

    ui::MaterialMaskDialog dialog(dataset, captures);
    dialog.show();
    if (!wait_until([&] { return dialog.display_image().has_value() && !dialog.is_busy(); }, 60000)) {
        std::fprintf(stderr, "ui_mask_editor_demo: the preview did not load\n");
        return 1;
    }
    dialog.auto_outline_button->click();
    QCoreApplication::processEvents();
    bool saved = true;
    // The busy phase: the progress strip and the status while the outline is found.
    const QString busy_path = options->out + "-busy.png";
    if (dialog.grab().save(busy_path)) {
        std::printf("%s\n", busy_path.toLocal8Bit().constData());
    } else {
        saved = false;
    }
    wait_until([&] { return !dialog.is_busy(); }, 120000);
    const std::vector<QPointF> outline = dialog.view->points();
    if (outline.size() < 3) {
        std::fprintf(stderr, "ui_mask_editor_demo: no outline: %s\n", dialog.preview_status->text().toUtf8().constData());
        return 1;
    }

    // Select the topmost vertex with a real click, as a user would.
    std::size_t top = 0;
    for (std::size_t i = 1; i < outline.size(); ++i) {
        if (outline[i].y() < outline[top].y()) top = i;
    }
    dialog.view->fit_to_image();
    QCoreApplication::processEvents();
    send_click(dialog.view->viewport(), dialog.view->mapFromScene(outline[top]));

    // One wheel step ends the fitted state, as for a user; otherwise the scroll bars that
    // appear at 20x would refit the view.
    QWidget* viewport = dialog.view->viewport();
    const QPoint centre = viewport->rect().center();
    QWheelEvent wheel(QPointF(centre), QPointF(viewport->mapToGlobal(centre)), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &wheel);

    for (const auto& [zoom, name] : {std::pair{0.05, "0.05"}, std::pair{1.0, "1"}, std::pair{20.0, "20"}}) {
        dialog.view->resetTransform();
        dialog.view->scale(zoom, zoom);
        dialog.view->centerOn(outline[top]);
        QCoreApplication::processEvents();
        const QString path = options->out + "-zoom" + name + ".png";
        if (dialog.grab().save(path)) {
            std::printf("%s\n", path.toLocal8Bit().constData());
        } else {
            saved = false;
        }
    }
    dialog.reject();
    return saved ? 0 : 1;
}
