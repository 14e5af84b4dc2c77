// A user's whole way through the probe tools on a rendered dataset with a known answer, with
// the real core throughout: mark the probe (helped by the suggestion), detect, move one
// highlight, save; then compare with the truth and with the unattended calibration.
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <QApplication>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "morvane_capture/calibration.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/ui/probe_tools.h"
#include "probe_test_support.h"
#include "support/renderer.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace ui = morvane_capture::ui;
namespace mc = morvane_capture;
namespace mt = morvane_capture::testing;
namespace fs = std::filesystem;
using mc::HighlightPosition;
using mc::LightVector;

namespace {

// 400 x 300 captures: a sphere on a textured background and a mirror probe of radius 16, which
// lies in the suggestion's radius range of 10 to 20 pixels for a 300-pixel side. The bounds on
// the suggested circle below hold for this placement, not for rendered probes in general: the
// detector reports centres on a grid of 1.5 pixels, and on these hard-edged discs beside the
// texture's edges it finds the probe at only some placements, then up to about 3 pixels off
// (more on larger probes). This probe's centre lies on the grid and is found; what the journey
// checks is that the dialog carries the detector's circle into capture pixels and the mask.
mt::RenderedScene journey_scene() {
    mt::RenderSpec spec;
    spec.width = 400;
    spec.height = 300;
    spec.lights = mt::ring_lights({60.0, 75.0}, 3);
    spec.spheres = {mt::SphereShape{150, 160, 100}};
    spec.background = mt::BackgroundKind::Textured;
    spec.probe = mt::ProbeSpec{345, 75, 16, 0.05, 1.5};
    return mt::render_scene(spec, false);
}

TEST(ProbeJourney, MarkDetectReviewAndSaveWithTheRealCore) {
    ui::testing::IsolatedSettings settings;
    mt::TempDir dir;
    const fs::path dataset = dir / "dataset";
    const mt::RenderedScene scene = journey_scene();
    mt::WriteOptions options;
    options.format = mt::CaptureFormat::Png8;
    options.gamma = 1.0;
    const std::vector<fs::path> captures = mt::write_dataset(dataset, scene, options);
    fs::remove(dataset / "probe_mask.png");
    const mt::ProbeTruth& truth = *scene.probe;

    ui::testing::PromptLog log;
    ui::ProbeToolServices services;
    services.prompts = log.prompts();
    QWidget window;
    window.resize(640, 480);
    window.show();

    // 1. Mark the probe: the suggestion has placed the circle; the user accepts it.
    mc::ProbeGeometry marked;
    ui::testing::OnModal<ui::ProbeSelectionDialog> selection([&](ui::ProbeSelectionDialog* d) {
            EXPECT_NEAR(d->center_x->value(), truth.cx, 1.5);
            EXPECT_NEAR(d->center_y->value(), truth.cy, 1.5);
            EXPECT_NEAR(d->radius->value(), truth.radius, 2.0);
            EXPECT_TRUE(d->create_button->isEnabled());
            marked = d->selected_geometry();
            d->create_button->click();
        });
    const std::optional<fs::path> mask = ui::create_probe_mask(&window, dataset, captures, services);
    ASSERT_EQ(selection.seen, 1);
    ASSERT_EQ(mask, dataset / "probe_mask.png");
    EXPECT_EQ(marked.image_size, (std::pair<int64_t, int64_t>{400, 300}));
    const cv::Mat written_mask = cv::imread(mask->string(), cv::IMREAD_UNCHANGED);
    const cv::Mat expected_mask = mt::circle_mask(400, 300, marked.center.first, marked.center.second, marked.radius);
    EXPECT_EQ(cv::countNonZero(written_mask != expected_mask), 0);

    // 2. Detect under the progress dialog, move the second frame's marker, save.
    QString progress_title, progress_label;
    QTimer watch;
    watch.setInterval(0);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QProgressDialog* p : window.findChildren<QProgressDialog*>()) {
            if (!p->isVisible()) continue;
            progress_title = p->windowTitle();
            if (p->labelText().startsWith("Finding")) progress_label = p->labelText();
        }
    });
    watch.start();
    const HighlightPosition moved{20, 12};
    std::vector<HighlightPosition> automatic;
    int64_t side = 0;
    ui::testing::OnModal<ui::HighlightReviewDialog> review([&](ui::HighlightReviewDialog* d) {
            for (const mc::ProbeHighlight& f : d->frames) automatic.push_back(f.automatic_position);
            side = d->frames[0].preview_size.first;
            d->frame_list->setCurrentRow(1);
            ASSERT_NE(automatic[1], moved);
            QGraphicsView* view = d->view;
            const QPoint p = view->mapFromScene(QPointF(moved.x, moved.y));
            QTest::mousePress(view->viewport(), Qt::LeftButton, {}, p);
            QTest::mouseRelease(view->viewport(), Qt::LeftButton, {}, p);
            EXPECT_EQ(d->positions[1], moved);
            for (QPushButton* b : d->findChildren<QPushButton*>()) {
                if (b->text() == "Save 6 light directions") b->click();
            }
        });
    const fs::path json = dataset / "lights" / "light_calibration.json";
    EXPECT_EQ(ui::detect_and_review_lights(&window, dataset, captures, *mask, services), json);
    watch.stop();
    ASSERT_EQ(review.seen, 1);
    EXPECT_TRUE(log.boxes.empty());
    EXPECT_EQ(progress_title, "Detecting probe highlights");
    EXPECT_TRUE(progress_label.startsWith(QString::fromUtf8("Finding probe highlight \xC2\xB7 IMG_000")))
        << progress_label.toStdString();

    // 3. The files: the reviewed calibration with one adjusted frame, and the legacy file.
    const nlohmann::json document = nlohmann::json::parse(mt::read_file(json));
    EXPECT_EQ(document["source"], "probe-highlight");
    ASSERT_EQ(document["captures"].size(), 6u);
    int adjusted = 0;
    for (const auto& capture : document["captures"]) {
        EXPECT_EQ(capture["reviewed"], true);
        adjusted += capture["manually_adjusted"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(adjusted, 1);
    EXPECT_EQ(document["captures"][1]["manually_adjusted"], true);
    const std::vector<LightVector> lights = mc::read_light_calibration(json);
    EXPECT_EQ(mc::read_lights(dataset / "lights" / "lights.txt"), lights);
    EXPECT_EQ(side, 2 * static_cast<int64_t>(marked.radius) + 1);
    EXPECT_EQ(lights[1], mc::light_vector_from_highlight(moved, {side, side}));

    EXPECT_EQ(document["captures"][1]["hotspot_probe_normalized"][0].get<double>(), (moved.x - side / 2.0) / (side / 2.0));
    EXPECT_EQ(document["captures"][1]["hotspot_probe_normalized"][1].get<double>(), (moved.y - side / 2.0) / (side / 2.0));

    // Unmoved frames lie within one preview pixel of the rendered lights: the hot spot their
    // direction stands for, against where the rendered highlight falls in this mask's preview.
    const mc::ProbeGeometry geometry = mc::probe_geometry_from_mask(*mask);
    const double left = geometry.center.first - geometry.radius;
    const double top = geometry.center.second - geometry.radius;
    const double half = static_cast<double>(side) / 2.0;
    for (std::size_t k = 0; k < lights.size(); ++k) {
        if (k == 1) continue;
        EXPECT_NEAR(lights[k].x * half + half, truth.highlights[k].x - left, 1.0) << k;
        EXPECT_NEAR(lights[k].y * half + half, truth.highlights[k].y - top, 1.0) << k;
    }

    // 4. The unattended calibration of the same captures and mask writes the same files, with
    // its own tag, unreviewed, and the same directions for every frame the user left alone.
    const fs::path unattended = dir / "unattended";
    fs::create_directories(unattended);
    std::vector<fs::path> copies;
    for (const fs::path& p : captures) {
        copies.push_back(unattended / p.filename());
        fs::copy_file(p, copies.back());
    }
    fs::copy_file(*mask, unattended / "probe_mask.png");
    const std::vector<LightVector> automatic_lights =
        mc::calibrate_lights(copies, unattended / "probe_mask.png", unattended / "lights" / "lights.txt");
    const nlohmann::json reference = nlohmann::json::parse(mt::read_file(unattended / "lights" / "light_calibration.json"));
    EXPECT_EQ(reference["source"], "automatic-probe-highlight");
    EXPECT_EQ(reference["captures"][0]["reviewed"], false);
    EXPECT_EQ(mt::sorted_names(unattended / "lights"), mt::sorted_names(dataset / "lights"));
    EXPECT_EQ(mt::sorted_names(unattended / "lights" / "probe_previews"), mt::sorted_names(dataset / "lights" / "probe_previews"));
    EXPECT_EQ(reference["probe"], document["probe"]);
    for (std::size_t k = 0; k < lights.size(); ++k) {
        EXPECT_EQ(mc::light_vector_from_highlight(automatic[k], {side, side}), automatic_lights[k]) << k;
        if (k != 1) {
            EXPECT_EQ(lights[k], automatic_lights[k]) << k;
            EXPECT_EQ(document["captures"][k]["hotspot_probe_normalized"],
                      reference["captures"][k]["hotspot_probe_normalized"]);
        }
    }
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
