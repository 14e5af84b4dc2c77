#pragma once
// A whole session in the main window with the real core and the real set-up tools: small
// rendered datasets without light calibration, and a driver that answers each modal tool
// dialog as it opens, the way a user would. Shared by the journey test and the window demo.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QLabel>
#include <QSpinBox>
#include <QTimer>

#include "morvane_capture/ui/material_tools.h"
#include "morvane_capture/ui/probe_tools.h"
#include "app_window_drive.h"
#include "support/renderer.h"

namespace morvane_capture::ui::journey {

namespace fs = std::filesystem;

/// A 240 x 180 scene: a sphere beside a mirror probe on a textured background, 8 lights.
inline morvane_capture::testing::RenderSpec small_scene() {
    morvane_capture::testing::RenderSpec spec;
    spec.width = 240;
    spec.height = 180;
    spec.lights = morvane_capture::testing::ring_lights({35.0, 60.0}, 4);
    spec.spheres = {morvane_capture::testing::SphereShape{90, 100, 60}};
    spec.albedo = morvane_capture::testing::AlbedoKind::Pattern;
    spec.albedo_pattern_period = 48;
    spec.background = morvane_capture::testing::BackgroundKind::Textured;
    spec.probe = morvane_capture::testing::ProbeSpec{196, 48, 30, 0.05, 1.5};
    return spec;
}

/// Writes a dataset of the small scene without light calibration: 16-bit PNG captures, a
/// capture mask and, when asked, the probe mask.
inline void write_small_dataset(const fs::path& folder, bool probe_mask) {
    morvane_capture::testing::WriteOptions options;
    options.format = morvane_capture::testing::CaptureFormat::Png16;
    options.gamma = 2.2;
    options.object_mask_sphere_fraction = 0.9;
    options.probe_mask = probe_mask;
    options.ground_truth = false;
    morvane_capture::testing::write_dataset(folder, morvane_capture::testing::render_scene(small_scene()), options);
}

/// Answers the modal dialogs of the set-up tools as they open: the preparation choice with
/// "Create a probe mask", the probe circle as suggested (or on the small scene's probe when
/// there is no suggestion), the highlight review
/// as detected, the Capture Mask with the automatic outline; a message box is recorded and
/// closed. `before_answer(step, dialog)` runs just before each answer (for screenshots).
class ModalDriver {
public:
    using Hook = std::function<void(const QString& step, QWidget* dialog)>;

    explicit ModalDriver(Hook before_answer = {}) : before_answer_(std::move(before_answer)) {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
        timer_.start();
    }

    /// The steps answered, in order: "choice", "probe", "review", "mask", "box".
    std::vector<QString> steps;
    /// Texts of the message boxes that were closed.
    std::vector<QString> boxes;

private:
    void answer(const QString& step, QWidget* dialog, const std::function<void()>& act) {
        steps.push_back(step);
        if (before_answer_) before_answer_(step, dialog);
        act();
    }

    void poll() {
        if (busy_) return;
        busy_ = true;
        QWidget* modal = QApplication::activeModalWidget();
        if (auto* choice = qobject_cast<MissingCalibrationDialog*>(modal)) {
            for (QPushButton* button : choice->findChildren<QPushButton*>()) {
                if (button->text().startsWith("Create a probe mask")) {
                    answer("choice", choice, [button] { button->click(); });
                    break;
                }
            }
        } else if (auto* probe = qobject_cast<ProbeSelectionDialog*>(modal)) {
            // The suggestion comes with the preview; without one the circle is placed by hand on
            // the scene's probe, as a user would.
            if (!probe->current_display_image().isNull() && probe->preview_status->isVisible()) {
                if (!probe->create_button->isEnabled() || probe->radius->value() < 3) {
                    const morvane_capture::testing::ProbeSpec truth = *small_scene().probe;
                    probe->center_x->setValue(static_cast<int>(truth.cx));
                    probe->center_y->setValue(static_cast<int>(truth.cy));
                    probe->radius->setValue(static_cast<int>(truth.radius));
                }
                if (probe->create_button->isEnabled()) answer("probe", probe, [probe] { probe->create_button->click(); });
            }
        } else if (auto* review = qobject_cast<HighlightReviewDialog*>(modal)) {
            if (review->shown_index() >= 0) answer("review", review, [review] { review->_accept_review(); });
        } else if (auto* mask = qobject_cast<MaterialMaskDialog*>(modal)) {
            if (mask->is_busy() || !mask->display_image()) {
            } else if (outlined_ != mask) {
                outlined_ = mask;
                mask->auto_outline_button->click();
            } else if (mask->view->points().size() >= 3 && mask->save_button->isEnabled()) {
                answer("mask", mask, [mask] { mask->save_button->click(); });
            }
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            boxes.push_back(box->text());
            answer("box", box, [box] { box->done(QMessageBox::Ok); });
        }
        busy_ = false;
    }

    Hook before_answer_;
    QTimer timer_;
    bool busy_ = false;
    QPointer<MaterialMaskDialog> outlined_;
};

}  // namespace morvane_capture::ui::journey
