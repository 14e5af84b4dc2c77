// The capture-mask polygon view: drawing, dragging, removing, the overlay's pixels, zoom.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include "morvane_capture/ui/material_tools.h"
#include "ui_test_support.h"

namespace ui = morvane_capture::ui;

namespace {

// Drives a MaterialPolygonView as a user would, sending mouse and wheel events to its viewport and
// key events to the view itself, then checks the point list, the selection, the points_changed
// signals and the painted pixels. The fixture shows a 400 x 300 view; a test then sets an image
// and a known scale, and states positions in image coordinates that at() converts to viewport
// pixels. That conversion depends on the current transform, so the scale has to be set before a
// position is mapped. Spies are mostly created after the setup calls, because set_points emits
// too.
QPixmap grey_pixmap(int width, int height, int value = 200) {
    QPixmap p(width, height);
    p.fill(QColor(value, value, value));
    return p;
}

std::vector<QPointF> pts(std::initializer_list<QPointF> list) { return std::vector<QPointF>(list); }

class PolygonViewTest : public ::testing::Test {
protected:
    ui::MaterialPolygonView view;
    // Owned by the view and null until SetUp has run; mouse and wheel events go here because a
    // scroll area receives them on its viewport.
    QWidget* vp = nullptr;

    void SetUp() override {
        view.resize(400, 300);
        view.show();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs on a view that
        // never appeared.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        vp = view.viewport();
    }
    // Image `width` x `height` at scale `s`, centred on the image.
    void show_image(int width, int height, double s = 1.0) {
        // Setting an image refits the view, so the scale must be applied afterwards or the fit
        // would replace it.
        view.set_image(grey_pixmap(width, height));
        set_scale(s, QPointF(width / 2.0, height / 2.0));
    }
    void set_scale(double s, QPointF centre) {
        view.resetTransform();
        view.setTransform(QTransform::fromScale(s, s));
        // Centring comes after the transform because the scroll position that centres a point
        // depends on the scale.
        view.centerOn(centre);
    }
    // The result is rounded to whole viewport pixels; at scale 1 whole image coordinates survive
    // the trip unchanged, which lets the tests compare points exactly.
    QPoint at(QPointF scene) const { return view.mapFromScene(scene); }
    void press(QPointF scene, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mousePress(vp, button, Qt::NoModifier, at(scene));
    }
    void release(QPointF scene, Qt::MouseButton button = Qt::LeftButton) {
        QTest::mouseRelease(vp, button, Qt::NoModifier, at(scene));
    }
    void click(QPointF scene, Qt::MouseButton button = Qt::LeftButton) {
        press(scene, button);
        release(scene, button);
    }
    // Renders the viewport anew on every call, so it reflects the state after the latest event.
    // Indexing the image by viewport coordinates holds at a device pixel ratio of 1.
    QColor pixel(QPointF scene) const { return vp->grab().toImage().pixelColor(at(scene)); }
};

// Allows a difference of one per channel for rounding in alpha blending; `what` names the sampled
// spot when a check fails.
void expect_near(QColor got, int r, int g, int b, const char* what) {
    EXPECT_NEAR(got.red(), r, 1) << what;
    EXPECT_NEAR(got.green(), g, 1) << what;
    EXPECT_NEAR(got.blue(), b, 1) << what;
}

TEST_F(PolygonViewTest, PressesAppendTwoThenInsertIntoTheNearestEdge) {
    show_image(200, 100);
    QSignalSpy spy(&view, &ui::MaterialPolygonView::points_changed);
    click({20, 20});
    click({180, 20});
    // With two points the way there and the way back are the same segment, so the new vertex is
    // expected between them at index 1, not at the end.
    click({100, 80});  // between the first two: a triangle
    ASSERT_EQ(spy.size(), 3);
    EXPECT_EQ(spy[0][0].toInt(), 1);
    EXPECT_EQ(spy[1][0].toInt(), 2);
    EXPECT_EQ(spy[2][0].toInt(), 3);
    EXPECT_EQ(view.points(), pts({{20, 20}, {100, 80}, {180, 20}}));
    // A newly inserted vertex becomes the selected one.
    EXPECT_EQ(view.selected_index(), 1);

    // A press on a vertex selects it and adds nothing; within 11 viewport pixels counts.
    view.setTransform(QTransform::fromScale(2, 2));
    // At scale 2 an offset of 5 image pixels is 10 viewport pixels, just within the reach of 11,
    // so vertex 0 takes the selection from vertex 1.
    click({20 + 5, 20});
    EXPECT_EQ(spy.size(), 3);
    EXPECT_EQ(view.selected_index(), 0);
    EXPECT_EQ(view.points().size(), 3u);
}

TEST_F(PolygonViewTest, MarginPressesLandOnTheImageBorder) {
    view.set_image(grey_pixmap(100, 200));  // fitted: wide margins left and right
    ASSERT_TRUE(view.is_fitted());
    // The height limits the fit, so the image is drawn at about 1.5, some 150 pixels wide in a 400
    // pixel view. Both x = 4 and x = 396 therefore fall beside it.
    QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, QPoint(4, 150));
    QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, QPoint(396, 150));
    const auto points = view.points();
    ASSERT_EQ(points.size(), 2u);
    // Clamping yields the border value itself, hence the exact comparison; y was inside the image
    // and stays strictly between its ends.
    EXPECT_EQ(points[0].x(), 0.0);
    EXPECT_EQ(points[1].x(), 100.0);
    EXPECT_GT(points[0].y(), 0.0);
    EXPECT_LT(points[0].y(), 200.0);
}

TEST_F(PolygonViewTest, DraggingFollowsThePointerAndStopsAtTheEdge) {
    show_image(200, 100);
    view.set_points(pts({{20, 20}, {180, 20}, {100, 80}}));
    QSignalSpy spy(&view, &ui::MaterialPolygonView::points_changed);
    press({102, 78});  // near the third vertex: it jumps to the pointer on the first move
    // The press grabs the vertex without moving it, so a plain click that is slightly off does not
    // shift a point.
    EXPECT_EQ(view.points()[2], QPointF(100, 80));
    QTest::mouseMove(vp, at({120, 60}));
    EXPECT_EQ(view.points()[2], QPointF(120, 60));
    QTest::mouseMove(vp, QPoint(vp->width() - 2, vp->height() - 2));  // far past the image
    // Each axis is clamped on its own, so a pointer beyond the lower right ends at the corner
    // (200, 100).
    EXPECT_EQ(view.points()[2], QPointF(200, 100));
    release({200, 100});
    QTest::mouseMove(vp, at({50, 50}));  // no longer dragging
    EXPECT_EQ(view.points()[2], QPointF(200, 100));
    // Neither grabbing nor moving a vertex emits points_changed, since the number of points stays
    // the same.
    EXPECT_EQ(spy.size(), 0);
    EXPECT_EQ(view.points().size(), 3u);
}

TEST_F(PolygonViewTest, RightPressRemovesWhileMoreThanThreeRemainElseHidesTheOverlay) {
    show_image(200, 100);
    view.set_points(pts({{20, 20}, {180, 20}, {180, 80}, {20, 80}}));
    click({180, 80});  // select it
    QSignalSpy spy(&view, &ui::MaterialPolygonView::points_changed);
    // Removal happens on the press itself: the checks below run before the button is released.
    press({180, 20}, Qt::RightButton);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][0].toInt(), 3);
    EXPECT_EQ(view.points(), pts({{20, 20}, {180, 80}, {20, 80}}));
    // The selected vertex (180, 80) still exists but has moved from index 2 to 1; the selection is
    // dropped rather than left pointing at another vertex.
    EXPECT_EQ(view.selected_index(), std::nullopt);
    release({180, 20}, Qt::RightButton);

    // Three left: the press removes nothing and the shade goes while the button is held.
    const QPointF outside(190, 10);
    expect_near(pixel(outside), 86, 86, 86, "shaded");
    press({180, 80}, Qt::RightButton);
    EXPECT_EQ(view.points().size(), 3u);
    expect_near(pixel(outside), 200, 200, 200, "hidden");
    release({180, 80}, Qt::RightButton);
    expect_near(pixel(outside), 86, 86, 86, "shown again");
    // Still the one signal from the earlier removal: hiding and showing the overlay emits none.
    EXPECT_EQ(spy.size(), 1);
}

TEST_F(PolygonViewTest, DeleteAndBackspaceRemoveTheSelectedVertex) {
    for (const Qt::Key key : {Qt::Key_Delete, Qt::Key_Backspace}) {
        // Both keys share one view, so every round starts by restoring the image and the four
        // points that the previous round reduced to three.
        show_image(200, 100);
        view.set_points(pts({{20, 20}, {180, 20}, {180, 80}, {20, 80}}));
        QSignalSpy spy(&view, &ui::MaterialPolygonView::points_changed);
        // In the second round this also shows that set_points cleared the selection left by the
        // first, otherwise the key would remove a vertex here.
        QTest::keyClick(&view, key);  // nothing selected
        EXPECT_EQ(view.points().size(), 4u);
        click({180, 20});
        QTest::keyClick(&view, key);
        EXPECT_EQ(view.points(), pts({{20, 20}, {180, 80}, {20, 80}}));
        ASSERT_EQ(spy.size(), 1);
        EXPECT_EQ(spy[0][0].toInt(), 3);
        click({20, 20});
        // Vertex 0 is selected, but a triangle is the smallest polygon that removal may leave, so
        // the key changes nothing and emits nothing.
        QTest::keyClick(&view, key);  // three remain
        EXPECT_EQ(view.points().size(), 3u);
        EXPECT_EQ(spy.size(), 1);
    }
}

// Removing the dragged vertex leaves the drag index past the end: later moves write nothing.
TEST_F(PolygonViewTest, RemovalDuringADragNeverWritesPastTheEnd) {
    show_image(200, 100);
    view.set_points(pts({{20, 20}, {180, 20}, {180, 80}, {20, 80}}));
    // The press both selects and grabs index 3, so Delete removes it while the drag is still on;
    // three points remain and index 3 equals their count.
    press({20, 80});  // last vertex, dragged
    QTest::keyClick(&view, Qt::Key_Delete);
    const auto after = view.points();
    EXPECT_EQ(after, pts({{20, 20}, {180, 20}, {180, 80}}));
    // Built by hand to state that the left button is still held, so that the view takes the move
    // as part of the drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(at({60, 60})), vp->mapToGlobal(QPointF(at({60, 60}))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(vp, &move);
    EXPECT_EQ(view.points(), after);
    release({60, 60});
}

TEST_F(PolygonViewTest, SetPointsAndSetImageClamp) {
    QSignalSpy spy(&view, &ui::MaterialPolygonView::points_changed);
    view.set_points(pts({{-5, 500}, {300, 20}}));  // no image yet: kept as given
    // Without an image there are no bounds to clamp to; the clamping is made up for as soon as an
    // image arrives.
    EXPECT_EQ(view.points(), pts({{-5, 500}, {300, 20}}));
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][0].toInt(), 2);
    show_image(200, 100);
    EXPECT_EQ(view.points(), pts({{0, 100}, {200, 20}}));
    // set_points clamps at once when an image is present: (250, -1) becomes (200, 0) in a 200 x
    // 100 image.
    view.set_points(pts({{150, 80}, {250, -1}, {10, 10}}));
    click({10, 10});
    EXPECT_EQ(view.points(), pts({{150, 80}, {200, 0}, {10, 10}}));
    const int before = static_cast<int>(spy.size());
    // (150, 80) becomes (100, 50); scaling with the image would have given (75, 40).
    view.set_image(grey_pixmap(100, 50));  // clamped, not rescaled; no signal; selection stays
    EXPECT_EQ(view.points(), pts({{100, 50}, {100, 0}, {10, 10}}));
    EXPECT_EQ(spy.size(), before);
    EXPECT_EQ(view.selected_index(), 2);
    EXPECT_TRUE(view.is_fitted());
    view.set_points({});
    // An empty list is allowed, is reported with a count of 0 and leaves no selection.
    EXPECT_EQ(spy.back()[0].toInt(), 0);
    EXPECT_EQ(view.selected_index(), std::nullopt);
}

TEST_F(PolygonViewTest, NoImageMeansNoEditing) {
    QSignalSpy spy(&view, &ui::MaterialPolygonView::points_changed);
    QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, QPoint(100, 100));
    QTest::mouseClick(vp, Qt::RightButton, Qt::NoModifier, QPoint(100, 100));
    EXPECT_TRUE(view.points().empty());
    EXPECT_EQ(spy.size(), 0);
}

TEST_F(PolygonViewTest, TheSecondClickOfADoubleClickOnlyFits) {
    show_image(200, 100);
    ASSERT_EQ(view.transform().m11(), 1.0);
    const QPoint p = at({50, 50});
    QTest::mousePress(vp, Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseDClick(vp, Qt::LeftButton, Qt::NoModifier, p);
    QTest::mouseRelease(vp, Qt::LeftButton, Qt::NoModifier, p);
    EXPECT_EQ(view.points().size(), 1u);
    // The width decides the fit: 396 / 200 = 1.98, while the height would allow 296 / 100 = 2.96.
    // Starting from 1.0 makes the refit visible.
    EXPECT_DOUBLE_EQ(view.transform().m11(), (400 - 4) / 200.0);
}

TEST_F(PolygonViewTest, WheelZoomsWithinTheLimits) {
    show_image(200, 100);
    // Sends one wheel event at the middle of the view with an empty pixel delta, so the angle
    // delta alone decides; 120 is one notch. Returns the scale afterwards.
    auto wheel = [&](QPoint delta) {
        const QPoint p(200, 150);
        QWheelEvent e(p, vp->mapToGlobal(p), QPoint(), delta, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(vp, &e);
        EXPECT_TRUE(e.isAccepted());
        return view.transform().m11();
    };
    set_scale(19, {100, 50});
    // 19 * 1.2 = 22.8 is still taken; the next step to 27.36 is refused outright, so the scale
    // stays where it is instead of snapping to a limit.
    EXPECT_NEAR(wheel({0, 120}), 22.8, 1e-9);
    EXPECT_NEAR(wheel({0, 120}), 22.8, 1e-9);
    set_scale(0.055, {100, 50});
    // The same at the low end: 0.055 / 1.2 is about 0.0458, and another step down to about 0.038
    // is refused.
    EXPECT_NEAR(wheel({0, -120}), 0.055 / 1.2, 1e-12);
    EXPECT_NEAR(wheel({0, -120}), 0.055 / 1.2, 1e-12);
    set_scale(1, {100, 50});
    EXPECT_NEAR(wheel({120, 0}), 1 / 1.2, 1e-12);  // horizontal only: out
}

// Grey 200 shaded by black at 145/255 gives 86; tinted by (118, 87, 255) at 30/255.
TEST_F(PolygonViewTest, ShadesOutsideTintsInsideAndMarksTheSelection) {
    show_image(200, 100);
    view.set_points(pts({{20, 20}, {180, 20}, {180, 80}, {20, 80}}));
    expect_near(pixel({5, 5}), 86, 86, 86, "outside");
    // Per channel 200 + (tint - 200) * 30 / 255: red 190.4, green 186.7 and blue 206.5.
    expect_near(pixel({100, 50}), 190, 187, 206, "inside");
    expect_near(pixel({20, 20}), 118, 87, 255, "handle");
    click({180, 80});
    expect_near(pixel({180, 80}), 255, 255, 255, "selected handle");
    // Sizes stay on screen at any zoom: 5 px handles.
    set_scale(20, {180, 80});
    const QPoint c = at({180, 80});
    const QImage shot = vp->grab().toImage();
    expect_near(shot.pixelColor(c + QPoint(2, 0)), 255, 255, 255, "selected handle at 20x");
    expect_near(shot.pixelColor(c + QPoint(-9, -9)), 190, 187, 206, "beyond the handle, inside");

    // Two points: a line and handles, no shade.
    view.set_points(pts({{20, 20}, {180, 80}}));
    set_scale(1, {100, 50});
    expect_near(pixel({5, 5}), 200, 200, 200, "no shade with two points");
}

// A star drawn in one stroke winds twice around its centre: shaded there, not tinted.
TEST_F(PolygonViewTest, DoublyWoundAreasAreShadedNotTinted) {
    show_image(200, 200);
    std::vector<QPointF> star;
    for (int k = 0; k < 5; ++k) {
        // Steps of 144 degrees from the top visit every second of five points on a circle of
        // radius 90, which makes the outline cross itself.
        const double a = -M_PI / 2 + (2 * k) * 2 * M_PI / 5;
        star.emplace_back(100 + 90 * std::cos(a), 100 + 90 * std::sin(a));
    }
    view.set_points(star);
    expect_near(pixel({100, 100}), 86, 86, 86, "centre");
    // The inner pentagon begins at about y = 72, so (100, 30) lies in the top tip, which the
    // outline winds round once.
    expect_near(pixel({100, 30}), 190, 187, 206, "a point of the star");
}

}  // namespace

// The fixture holds a widget, which needs a QApplication first; gtest's stock main creates none,
// so start-up goes through the shared runner.
int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
