// The probe-circle view and the highlight view: clamping, hit tests, what is emitted and
// when, the overlay's pixels, and each view's own press order.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QWheelEvent>
#include <QSignalSpy>
#include <QTest>

#include "morvane_capture/ui/probe_tools.h"
#include "ui_test_support.h"

namespace ui = morvane_capture::ui;
using morvane_capture::HighlightPosition;

namespace {

QPixmap grey_pixmap(int width, int height, int level = 200) {
    QPixmap p(width, height);
    p.fill(QColor(level, level, level));
    return p;
}

// Sends a mouse event with an exact (possibly fractional) position; returns whether it ended
// accepted.
bool send_mouse(QWidget* target, QEvent::Type type, QPointF position, Qt::MouseButton button, Qt::MouseButtons buttons,
                Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QMouseEvent event(type, position, target->mapToGlobal(position), button, buttons, modifiers);
    QCoreApplication::sendEvent(target, &event);
    return event.isAccepted();
}

// A fixed mapping: `scale` viewport pixels per image pixel, `center` in the middle.
void fix_mapping(QGraphicsView& view, double scale, QPointF center) {
    view.resetTransform();
    view.setTransform(QTransform::fromScale(scale, scale));
    view.centerOn(center);
}

// The viewport point over a scene point, checked to map back exactly.
QPoint over(const QGraphicsView& view, QPointF scene) {
    const QPoint p = view.mapFromScene(scene);
    EXPECT_EQ(view.mapToScene(p), scene) << "the test needs a whole-pixel mapping";
    return p;
}

// Counts the events of one type that reach the object it filters.
class SceneEventCounter : public QObject {
public:
    explicit SceneEventCounter(QEvent::Type type) : type_(type) {}
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == type_) ++count;
        return QObject::eventFilter(watched, event);
    }

private:
    QEvent::Type type_;
};

template <class View>
class ViewTest : public ::testing::Test {
protected:
    View view;
    void show(QSize size = {240, 240}) {
        view.resize(size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
};

// ---------------------------------------------------------------- probe-circle view

using ProbeCircleViewTest = ViewTest<ui::ProbeCircleView>;

TEST_F(ProbeCircleViewTest, SetCircleClampsIntoTheImage) {
    struct Case {
        QSize image;
        ui::Circle asked, result;
    };
    const std::vector<Case> cases = {
        {{100, 80}, {50, 40, 100}, {50, 40, 40}},
        {{100, 80}, {50, 40, 1}, {50, 40, 2}},
        {{100, 80}, {-10, 40, 30}, {2, 40, 2}},
        {{100, 80}, {1, 1, 5}, {2, 2, 2}},
        {{100, 80}, {30, 40, 25}, {30, 40, 25}},
        {{100, 80}, {10, 40, 25}, {10, 40, 10}},  // only the radius shrinks away from the edges
        {{3, 3}, {1.5, 1.5, 5}, {1, 1, 1}},        // under 4 px: right - 2, and a radius below 2
    };
    for (const Case& c : cases) {
        view.set_image(grey_pixmap(c.image.width(), c.image.height()));
        view.set_circle(c.asked.x, c.asked.y, c.asked.r);
        EXPECT_EQ(view.circle(), c.result) << c.asked.x << " " << c.asked.y << " " << c.asked.r;
    }
    // Without an image nothing is clamped.
    ui::ProbeCircleView empty;
    empty.set_circle(-5, -5, 0.5);
    EXPECT_EQ(empty.circle(), (ui::Circle{-5, -5, 0.5}));
}

TEST_F(ProbeCircleViewTest, OnlyAnAskedSetCircleEmits) {
    view.set_image(grey_pixmap(100, 80));
    QSignalSpy spy(&view, &ui::ProbeCircleView::selection_changed);
    view.set_circle(50, 40, 100);
    view.set_image(grey_pixmap(100, 80));
    view.fit_to_image();
    view.zoom_to_circle();
    EXPECT_EQ(spy.count(), 0);
    view.set_circle(50, 40, 100, true);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0).at(0).toDouble(), 50.0);
    EXPECT_EQ(spy.at(0).at(1).toDouble(), 40.0);
    EXPECT_EQ(spy.at(0).at(2).toDouble(), 40.0);
}

TEST_F(ProbeCircleViewTest, PressesGrabTheRimMoveTheCircleOrStartANewOne) {
    show();
    view.set_image(grey_pixmap(400, 400));
    fix_mapping(view, 1.0, {200, 200});
    QWidget* vp = view.viewport();
    QSignalSpy spy(&view, &ui::ProbeCircleView::selection_changed);

    // 12 viewport pixels outside the rim still grab it; the press itself changes nothing.
    view.set_circle(200, 200, 40);
    EXPECT_TRUE(send_mouse(vp, QEvent::MouseButtonPress, over(view, {252, 200}), Qt::LeftButton, Qt::LeftButton));
    EXPECT_EQ(spy.count(), 0);
    send_mouse(vp, QEvent::MouseMove, over(view, {260, 200}), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(view.circle(), (ui::Circle{200, 200, 60}));
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {260, 200}), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(spy.count(), 1);

    // 12 inside the rim grabs it too; 13 inside starts a move that keeps the radius and stops
    // at the image edge, reporting every move.
    view.set_circle(200, 200, 40);
    send_mouse(vp, QEvent::MouseButtonPress, over(view, {228, 200}), Qt::LeftButton, Qt::LeftButton);
    send_mouse(vp, QEvent::MouseMove, over(view, {230, 200}), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(view.circle(), (ui::Circle{200, 200, 30}));
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {230, 200}), Qt::LeftButton, Qt::NoButton);
    spy.clear();
    view.set_circle(200, 200, 40);
    send_mouse(vp, QEvent::MouseButtonPress, over(view, {227, 200}), Qt::LeftButton, Qt::LeftButton);
    send_mouse(vp, QEvent::MouseMove, over(view, {237, 210}), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(view.circle(), (ui::Circle{210, 210, 40}));
    send_mouse(vp, QEvent::MouseMove, over(view, {280, 210}), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(view.circle(), (ui::Circle{253, 210, 40}));
    send_mouse(vp, QEvent::MouseMove, over(view, {395, 210}), Qt::NoButton, Qt::LeftButton);
    send_mouse(vp, QEvent::MouseMove, over(view, {395, 210}), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(view.circle(), (ui::Circle{360, 210, 40}));
    EXPECT_EQ(spy.count(), 4);
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {395, 210}), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(spy.count(), 4);

    // Elsewhere on the image a new circle of 12 viewport pixels starts and reports at once;
    // dragging then sizes it from that centre.
    spy.clear();
    send_mouse(vp, QEvent::MouseButtonPress, over(view, {150, 120}), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(view.circle(), (ui::Circle{150, 120, 12}));
    ASSERT_EQ(spy.count(), 1);
    send_mouse(vp, QEvent::MouseMove, over(view, {150, 150}), Qt::NoButton, Qt::LeftButton);
    EXPECT_EQ(view.circle(), (ui::Circle{150, 120, 30}));
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {150, 150}), Qt::LeftButton, Qt::NoButton);

    // Zoomed in beyond 6 the tolerance is under 2 pixels and a new circle starts at 2.
    fix_mapping(view, 8.0, {100, 100});
    send_mouse(vp, QEvent::MouseButtonPress, over(view, {98, 101}), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(view.circle(), (ui::Circle{98, 101, 2}));
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {98, 101}), Qt::LeftButton, Qt::NoButton);
}

TEST_F(ProbeCircleViewTest, APressOffTheImageIsIgnoredAndNotPassedOn) {
    show();
    view.set_image(grey_pixmap(100, 100));
    fix_mapping(view, 1.0, {50, 50});  // the 240 px viewport shows margins around the image
    view.set_circle(50, 50, 20);
    QSignalSpy spy(&view, &ui::ProbeCircleView::selection_changed);
    QWidget* vp = view.viewport();
    SceneEventCounter scene_presses(QEvent::GraphicsSceneMousePress);
    view.scene()->installEventFilter(&scene_presses);
    const QPoint off = view.mapFromScene(QPointF(-20, 50));
    send_mouse(vp, QEvent::MouseButtonPress, off, Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(scene_presses.count, 0);
    send_mouse(vp, QEvent::MouseMove, view.mapFromScene(QPointF(10, 50)), Qt::NoButton, Qt::LeftButton);
    send_mouse(vp, QEvent::MouseButtonRelease, off, Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(view.circle(), (ui::Circle{50, 50, 20}));
    // A press on the image is the view's own too.
    send_mouse(vp, QEvent::MouseButtonPress, over(view, {50, 50}), Qt::LeftButton, Qt::LeftButton);
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {50, 50}), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(scene_presses.count, 0);
}

TEST_F(ProbeCircleViewTest, TheRightButtonHidesTheShadeWhileHeld) {
    show();
    view.set_image(grey_pixmap(100, 100, 200));
    fix_mapping(view, 2.0, {50, 50});
    view.set_circle(50, 50, 20);
    QWidget* vp = view.viewport();
    const QPoint outside = over(view, {10, 10});
    const QPoint inside = over(view, {50, 50});
    auto pixel = [&](QPoint p) { return qRed(vp->grab().toImage().pixel(p)); };
    // Black of alpha 145 over 200 reads 86; the inside of the circle is left alone.
    EXPECT_EQ(pixel(outside), 86);
    EXPECT_EQ(pixel(inside), 200);
    EXPECT_TRUE(send_mouse(vp, QEvent::MouseButtonPress, outside, Qt::RightButton, Qt::RightButton));
    EXPECT_FALSE(view.is_overlay_visible());
    EXPECT_EQ(pixel(outside), 200);
    // A left drag still works while the overlay is hidden.
    send_mouse(vp, QEvent::MouseButtonPress, inside, Qt::LeftButton, Qt::LeftButton | Qt::RightButton);
    send_mouse(vp, QEvent::MouseMove, over(view, {55, 50}), Qt::NoButton, Qt::LeftButton | Qt::RightButton);
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {55, 50}), Qt::LeftButton, Qt::RightButton);
    EXPECT_EQ(view.circle(), (ui::Circle{55, 50, 20}));
    send_mouse(vp, QEvent::MouseButtonRelease, outside, Qt::RightButton, Qt::NoButton);
    EXPECT_TRUE(view.is_overlay_visible());
    EXPECT_EQ(pixel(outside), 86);
}

TEST_F(ProbeCircleViewTest, ZoomToCircleFitsTheSquareAroundItCutToTheImage) {
    show();
    view.set_image(grey_pixmap(400, 300));
    const QSize vp = view.viewport()->size();
    view.set_circle(200, 150, 20);
    view.zoom_to_circle();
    EXPECT_FALSE(view.is_fitted());
    // Side 2 * (20 + 7) = 54; fitInView keeps 2 px per side.
    EXPECT_DOUBLE_EQ(view.transform().m11(), std::min((vp.width() - 4) / 54.0, (vp.height() - 4) / 54.0));
    // A circle touching the left edge: only the part of the square inside the image.
    view.set_circle(20, 150, 20);
    view.zoom_to_circle();
    EXPECT_DOUBLE_EQ(view.transform().m11(), std::min((vp.width() - 4) / 47.0, (vp.height() - 4) / 54.0));
    const double zoomed = view.transform().m11();
    view.resize(300, 260);
    EXPECT_DOUBLE_EQ(view.transform().m11(), zoomed);
}

TEST_F(ProbeCircleViewTest, TheMiddleButtonPansWithTheClosedHand) {
    show();
    view.set_image(grey_pixmap(800, 800));
    fix_mapping(view, 1.0, {400, 400});
    QWidget* vp = view.viewport();
    send_mouse(vp, QEvent::MouseButtonPress, QPointF(50, 50), Qt::MiddleButton, Qt::MiddleButton);
    EXPECT_TRUE(view.is_panning());
    EXPECT_EQ(vp->cursor().shape(), Qt::ClosedHandCursor);
    const int h = view.horizontalScrollBar()->value();
    send_mouse(vp, QEvent::MouseMove, QPointF(60.5, 50), Qt::NoButton, Qt::MiddleButton);
    EXPECT_EQ(view.horizontalScrollBar()->value(), h - 10);
    send_mouse(vp, QEvent::MouseButtonRelease, QPointF(60.5, 50), Qt::MiddleButton, Qt::NoButton);
    EXPECT_FALSE(view.is_panning());
    EXPECT_FALSE(vp->testAttribute(Qt::WA_SetCursor));
}

// ---------------------------------------------------------------- highlight view

using HighlightViewTest = ViewTest<ui::HighlightView>;

TEST_F(HighlightViewTest, MarkersStayInsideTheProbeCircle) {
    view.set_frame(grey_pixmap(200, 200), {100, 100});
    struct Case {
        int x, y;
        QPointF placed;
        int emitted_x, emitted_y;
    };
    const std::vector<Case> cases = {
        {205, 100, {199, 100}, 199, 100},
        {200, 100, {199, 100}, 199, 100},  // exactly on the circle counts as outside
        {100, 100, {100, 100}, 100, 100},
        {170, 170, {170, 170}, 170, 170},
        {171, 171, {100 + 71 * 99 / std::hypot(71.0, 71.0), 100 + 71 * 99 / std::hypot(71.0, 71.0)}, 170, 170},
        {0, 0, {100 - 99 / std::sqrt(2.0), 100 - 99 / std::sqrt(2.0)}, 30, 30},
    };
    QSignalSpy spy(&view, &ui::HighlightView::marker_changed);
    for (const Case& c : cases) {
        spy.clear();
        view.set_marker(c.x, c.y);
        EXPECT_EQ(spy.count(), 0);
        view.set_marker(c.x, c.y, true);
        EXPECT_NEAR(view.marker().x(), c.placed.x(), 1e-9) << c.x << " " << c.y;
        EXPECT_NEAR(view.marker().y(), c.placed.y(), 1e-9) << c.x << " " << c.y;
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toInt(), c.emitted_x);
        EXPECT_EQ(spy.at(0).at(1).toInt(), c.emitted_y);
    }
    // A new frame places its marker without a word, pulled inside when it has to be.
    spy.clear();
    view.set_frame(grey_pixmap(200, 200), {0, 0});
    EXPECT_EQ(spy.count(), 0);
    EXPECT_LT(std::hypot(view.marker().x() - 100, view.marker().y() - 100), 100.0);
    // Nothing happens without a preview.
    ui::HighlightView empty;
    QSignalSpy empty_spy(&empty, &ui::HighlightView::marker_changed);
    empty.set_marker(5, 5, true);
    EXPECT_EQ(empty_spy.count(), 0);
    EXPECT_EQ(empty.marker(), QPointF(0, 0));
}

TEST_F(HighlightViewTest, PressesAndKeysEmitOncePerEdit) {
    show();
    view.set_frame(grey_pixmap(200, 200), {100, 100});
    fix_mapping(view, 1.0, {100, 100});
    QWidget* vp = view.viewport();
    QSignalSpy spy(&view, &ui::HighlightView::marker_changed);

    // A press outside the preview still places the marker, on the line towards it.
    EXPECT_TRUE(send_mouse(vp, QEvent::MouseButtonPress, over(view, {205, 100}), Qt::LeftButton, Qt::LeftButton));
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {205, 100}), Qt::LeftButton, Qt::NoButton);
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(spy.at(0), (QList<QVariant>{199, 100}));
    EXPECT_TRUE(view.hasFocus());
    // Dragging does not move it; a press on the marker itself still reports once.
    send_mouse(vp, QEvent::MouseButtonPress, over(view, {150, 120}), Qt::LeftButton, Qt::LeftButton);
    send_mouse(vp, QEvent::MouseMove, over(view, {160, 120}), Qt::NoButton, Qt::LeftButton);
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {160, 120}), Qt::LeftButton, Qt::NoButton);
    send_mouse(vp, QEvent::MouseButtonPress, over(view, {150, 120}), Qt::LeftButton, Qt::LeftButton);
    send_mouse(vp, QEvent::MouseButtonRelease, over(view, {150, 120}), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(spy.count(), 3);
    EXPECT_EQ(view.marker(), QPointF(150, 120));

    // Keys step from the rounded marker: (171, 171) sits at about (170.004, 170.004).
    spy.clear();
    view.set_marker(171, 171);
    QTest::keyClick(&view, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(view.marker(), QPointF(160, 170));
    QTest::keyClick(&view, Qt::Key_Up);
    EXPECT_EQ(view.marker(), QPointF(160, 169));
    ASSERT_EQ(spy.count(), 2);
    EXPECT_EQ(spy.at(1), (QList<QVariant>{160, 169}));
    // Against the rim a step still reports once, R - 1 from the centre.
    view.set_marker(199, 100);
    spy.clear();
    QTest::keyClick(&view, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(view.marker(), QPointF(199, 100));
    EXPECT_EQ(spy.count(), 1);
    // Other keys reach the graphics view.
    QTest::keyClick(&view, Qt::Key_A);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(HighlightViewTest, TheMiddleButtonPansBeforeAnythingElse) {
    show();
    view.set_frame(grey_pixmap(800, 800), {400, 400});
    fix_mapping(view, 1.0, {400, 400});
    QWidget* vp = view.viewport();
    QSignalSpy spy(&view, &ui::HighlightView::marker_changed);
    send_mouse(vp, QEvent::MouseButtonPress, QPointF(50, 50), Qt::MiddleButton, Qt::MiddleButton);
    EXPECT_EQ(vp->cursor().shape(), Qt::ClosedHandCursor);
    const int v = view.verticalScrollBar()->value();
    send_mouse(vp, QEvent::MouseMove, QPointF(50, 61.5), Qt::NoButton, Qt::MiddleButton);
    EXPECT_EQ(view.verticalScrollBar()->value(), v - 12);
    send_mouse(vp, QEvent::MouseButtonRelease, QPointF(50, 61.5), Qt::MiddleButton, Qt::NoButton);
    EXPECT_FALSE(vp->testAttribute(Qt::WA_SetCursor));
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(HighlightViewTest, EveryFrameStartsFittedAndAWheelZoomSurvivesAResize) {
    show();
    view.set_frame(grey_pixmap(100, 100), {50, 50});
    EXPECT_TRUE(view.is_fitted());
    QWheelEvent wheel(QPointF(100, 100), view.viewport()->mapToGlobal(QPointF(100, 100)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(view.viewport(), &wheel);
    EXPECT_TRUE(wheel.isAccepted());
    const double zoomed = view.transform().m11();
    view.resize(300, 200);
    EXPECT_DOUBLE_EQ(view.transform().m11(), zoomed);
    view.set_frame(grey_pixmap(100, 100), {50, 50});
    EXPECT_TRUE(view.is_fitted());
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
