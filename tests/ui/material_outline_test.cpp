// The automatic outline: the suggestion from a subject mask, its pool task, and the real
// segmentation on a rendered subject.
#include <algorithm>
#include <cmath>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

#include "morvane_capture/errors.h"
#include "morvane_capture/material.h"
#include "morvane_capture/ui/material_tools.h"
#include "morvane_capture/ui/material_tools_detail.h"
#include "support/renderer.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fx = morvane_capture::testing;

namespace {

// Just the mask is filled in, and the other fields keep their defaults. The Mat is shared, not
// copied, so the estimate sees the caller's pixels.
mc::MaterialMaskEstimate estimate_of(const cv::Mat& mask) {
    mc::MaterialMaskEstimate e;
    e.material_mask = mask;
    return e;
}

// Set pixels are 1, not 255. The box is x, y, width, height and must lie inside the size, or
// OpenCV throws.
cv::Mat box_mask(cv::Size size, cv::Rect box) {
    cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
    mask(box).setTo(1);
    return mask;
}

QImage rgb_image(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    // A new QImage has undefined pixels, so it must be filled. The copy test below looks for this
    // very colour.
    image.fill(QColor(10, 20, 30));
    return image;
}

TEST(SuggestOutline, ScalesMaskVerticesToThePreviewUnrounded) {
    struct Case {
        QSize preview;
        cv::Size mask;
        double scale;
    };
    // Both axes share one scale: 1600 / 1024 and 1000 / 640 are 1.5625. The second case has equal
    // sizes and must leave the points as they are.
    for (const Case& c : {Case{QSize(1600, 1000), cv::Size(1024, 640), 1.5625}, Case{QSize(900, 700), cv::Size(900, 700), 1.0}}) {
        // A rotated square, so the vertices are not on a grid of whole preview pixels.
        cv::Mat mask = cv::Mat::zeros(c.mask, CV_8UC1);
        const std::vector<cv::Point> diamond{{301, 100}, {503, 303}, {301, 505}, {99, 303}};
        cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{diamond}, 1);
        // The expected points come from the same reader, so simplification cannot disturb the test
        // and the scaling alone is compared.
        const std::vector<QPointF> in_mask = ui::detail::polygon_from_mask(mask);
        const auto points = ui::detail::suggest_outline(rgb_image(c.preview.width(), c.preview.height()),
                                                        [&](const cv::Mat&) { return estimate_of(mask); });
        ASSERT_EQ(points.size(), in_mask.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            // 1.5625 is 25 / 16, so the products are exact in binary. A vertex at x = 301 must
            // land on 470.3125; rounding to 470 would fail.
            EXPECT_EQ(points[i], QPointF(in_mask[i].x() * c.scale, in_mask[i].y() * c.scale)) << i;
        }
    }
}

TEST(SuggestOutline, HandsTheEstimatorRgbFloatsInZeroToOne) {
    QImage grey(40, 30, QImage::Format_Grayscale8);
    grey.fill(0);
    // 51 / 255 is 0.2, a value between the two ends, so a missing division or a gamma step would
    // show.
    grey.setPixelColor(5, 7, QColor(51, 51, 51));
    grey.setPixelColor(6, 7, QColor(255, 255, 255));
    cv::Mat seen;
    ui::detail::suggest_outline(grey, [&](const cv::Mat& albedo) {
        // The clone keeps the pixels for the checks after the call, whatever happens to the
        // argument's buffer when the estimator returns.
        seen = albedo.clone();
        // The mask must hold a region, because an empty one makes suggest_outline throw before the
        // checks are reached.
        return estimate_of(box_mask({40, 30}, {5, 5, 20, 10}));
    });
    ASSERT_EQ(seen.type(), CV_32FC3);
    ASSERT_EQ(seen.size(), cv::Size(40, 30));
    // Three equal channels of value / 255 (to the last bit or so).
    for (const auto& [x, y, value] : {std::tuple{5, 7, 51}, std::tuple{6, 7, 255}, std::tuple{0, 0, 0}}) {
        const cv::Vec3f v = seen.at<cv::Vec3f>(y, x);
        EXPECT_EQ(v[0], v[1]);
        EXPECT_EQ(v[1], v[2]);
        EXPECT_NEAR(v[0], value / 255.0f, 1e-7) << x;
    }
}

TEST(SuggestOutline, CollapsedRegionGivesItsBoxAndNothingFails) {
    // A box 50 wide and one high from x = 10 ends at x = 59. Preview and mask have the same size,
    // so the corners come back unscaled.
    const auto line = ui::detail::suggest_outline(
        rgb_image(200, 100), [](const cv::Mat&) { return estimate_of(box_mask({200, 100}, {10, 40, 50, 1})); });
    EXPECT_EQ(line, (std::vector<QPointF>{{10, 40}, {59, 40}, {59, 40}, {10, 40}}));
    // An all-zero mask yields no polygon, which is an error here, unlike in the reader, and its
    // text is meant for the user.
    EXPECT_EQ(fx::error_message<mc::DatasetError>([] {
                  ui::detail::suggest_outline(rgb_image(20, 10), [](const cv::Mat&) {
                      return estimate_of(cv::Mat::zeros(10, 20, CV_8UC1));
                  });
              }),
              "Could not identify an outline. Draw the area manually.");
}

// ---------------------------------------------------------------- task

struct Reports {
    // loaded_ids runs parallel to points and failed_ids to messages: entry i of one belongs to
    // entry i of the other.
    std::vector<int> loaded_ids, failed_ids;
    std::vector<QList<QPointF>> points;
    std::vector<QString> messages;
    std::size_t count() const { return loaded_ids.size() + failed_ids.size(); }
};

void connect_reports(const ui::detail::OutlineTask& task, QObject* receiver, Reports& out) {
    // The receiver gives the connection its thread. A signal from a pool thread is queued and the
    // lambda runs where the receiver lives, so the vectors need no lock. Connect before the task
    // starts, or its report can be lost.
    QObject::connect(task.outline_signals(), &ui::detail::OutlineSignals::loaded, receiver,
                     [&out](int id, const QList<QPointF>& p) {
                         out.loaded_ids.push_back(id);
                         out.points.push_back(p);
                     });
    QObject::connect(task.outline_signals(), &ui::detail::OutlineSignals::failed, receiver,
                     [&out](int id, const QString& m) {
                         out.failed_ids.push_back(id);
                         out.messages.push_back(m);
                     });
}

// Every task has ended and what it reported has been delivered.
void settle() {
    // The order matters: a task still running could post its report after the events were sent, so
    // the pool has to be empty first.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
}

TEST(OutlineTask, ReportsOneSignalPerRunWithItsRequestNumber) {
    QObject receiver;
    Reports out;
    auto fine = std::make_shared<ui::detail::OutlineTask>(3, rgb_image(20, 10), [](const QImage&) {
        return std::vector<QPointF>{{1, 1}, {5, 1}, {3, 4}};
    });
    auto refused = std::make_shared<ui::detail::OutlineTask>(4, rgb_image(20, 10), [](const QImage& image) {
        return ui::detail::suggest_outline(image, [](const cv::Mat&) -> mc::MaterialMaskEstimate {
            throw mc::DatasetError("Could not identify a sufficiently large capture region.");
        });
    });
    // The thrown int is no std::exception. It must still be caught inside the task and end as a
    // failure with an empty text, since an exception leaving a pool thread would end the program.
    auto odd = std::make_shared<ui::detail::OutlineTask>(5, rgb_image(20, 10),
                                                         [](const QImage&) -> std::vector<QPointF> { throw 7; });
    for (const auto& task : {fine, refused, odd}) connect_reports(*task, &receiver, out);
    for (const auto& task : {fine, refused, odd}) ui::detail::start_outline_task(task);
    // The wait runs the event loop, which delivers the queued reports. It stops at the third one,
    // so settle and the second count are there to catch a task that reports twice.
    ASSERT_TRUE(QTest::qWaitFor([&] { return out.count() == 3; }, 5000));
    settle();
    EXPECT_EQ(out.count(), 3u);
    EXPECT_EQ(out.loaded_ids, std::vector<int>{3});
    EXPECT_EQ(out.points, (std::vector<QList<QPointF>>{{{1, 1}, {5, 1}, {3, 4}}}));
    ASSERT_EQ(out.failed_ids.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // The two failing tasks may finish in either order, so the expected text is chosen by
        // request number.
        EXPECT_EQ(out.messages[i], out.failed_ids[i] == 4
                                       ? QString("Could not identify a sufficiently large capture region.")
                                       : QString());
    }
}

TEST(OutlineTask, WorksOnItsOwnCopyOfThePreview) {
    QImage image = rgb_image(8, 8);
    QColor seen;
    auto task = std::make_shared<ui::detail::OutlineTask>(1, image, [&](const QImage& copy) {
        seen = copy.pixelColor(0, 0);
        return std::vector<QPointF>{{0, 0}, {1, 0}, {0, 1}};
    });
    image.fill(Qt::white);  // the dialog showing another preview meanwhile
    // Calling run directly keeps the work on this thread, so seen is set when it returns. The
    // image was repainted after the task was built, so a task that kept a reference would see
    // white.
    task->run();
    EXPECT_EQ(seen, QColor(10, 20, 30));
}

// ---------------------------------------------------------------- real segmentation

// The capture lit most nearly from the camera, as 8-bit RGB with gamma 2.2.
QImage frontal_capture(const fx::RenderedScene& scene) {
    // The largest z component wins, and on a tie the earlier light stays. The scene needs at least
    // one light.
    std::size_t best = 0;
    for (std::size_t k = 1; k < scene.lights().size(); ++k) {
        if (scene.lights()[k][2] > scene.lights()[best][2]) best = k;
    }
    const cv::Mat rgb = fx::encode_linear(fx::render_capture(scene, best), 8, 2.2);
    // This QImage borrows the pixels of rgb and does not own them. The step is passed because
    // QImage would otherwise expect rows padded to four bytes.
    QImage image(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888);
    // The copy takes ownership of the pixels; without it the returned image would point into
    // memory freed along with rgb.
    return image.copy();
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    // Comparing with zero lets a mask of 255 meet one with another set value. Two masks sharing 90
    // of 100 covered pixels give 0.9. Two empty masks give 0, not 0 / 0, so they fail the
    // threshold.
    const int both = cv::countNonZero((a != 0) & (b != 0));
    const int either = cv::countNonZero((a != 0) | (b != 0));
    return either == 0 ? 0.0 : static_cast<double>(both) / either;
}

// The outline of a sphere on a textured background, drawn at preview size, covers the sphere.
TEST(SuggestOutline, OutlinesARenderedSubject) {
    fx::RenderSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.lights = fx::ring_lights({35, 60}, 6);
    // Centre (170, 115) and radius 75 keep the sphere inside the 320 by 240 frame, from x = 95 to
    // 245 and y = 40 to 190, but off the middle, so a guess at the centre would not fit. The last
    // loop repeats these numbers.
    spec.spheres = {fx::SphereShape{170, 115, 75}};
    spec.background = fx::BackgroundKind::Textured;
    const fx::RenderedScene scene = fx::render_scene(spec, false);
    const QImage capture = frontal_capture(scene);

    // Without an estimator argument the real segmentation runs, unlike in the tests above.
    const std::vector<QPointF> outline = ui::detail::suggest_outline(capture);
    ASSERT_GE(outline.size(), 3u);
    fx::TempDir dir;
    const QSize size(spec.width, spec.height);
    // The outline goes through the mask writer, so the overlap is measured on the pixels a user
    // would get.
    ui::write_polygon_material_mask(dir / "object_mask.png", size, size, outline);
    const cv::Mat drawn = cv::imread((dir / "object_mask.png").string(), cv::IMREAD_UNCHANGED);
    const double overlap = iou(drawn, scene.subject_mask);
    RecordProperty("iou", std::to_string(overlap));
    EXPECT_GE(overlap, 0.9);
    // Every vertex lies on the sphere or within a few pixels of its rim.
    for (const QPointF& p : outline) {
        // This limits vertices on the outside only. One far inside the sphere passes here, and the
        // overlap above accounts for the area it would cut off.
        EXPECT_LE(std::hypot(p.x() - 170, p.y() - 115), 75 + 4.0) << p.x() << ", " << p.y();
    }
}

}  // namespace

// qWaitFor and sendPostedEvents need a Qt application object before the tests run, which the main
// of GoogleTest does not create.
int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
