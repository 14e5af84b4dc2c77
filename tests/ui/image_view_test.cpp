/*
 * Drives a zoomable, pannable image view with synthetic Qt mouse and wheel events and reads back
 * its transform, scroll bars, cursor and fitted flag. A recording subclass sits in the fixture, so
 * a test can see when the base calls its hook and how many presses reach it. Events go to the
 * viewport through sendEvent, which returns after handling, so results can be checked at once.
 * Tests that need geometry show the view first, then set an image, which fits it, and then often
 * force a known scale. The expected fit scale comes from the viewport size by a separate
 * calculation.
 */
#include "morvane_capture/ui/image_view.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include <QCursor>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QPixmap>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include "ui_test_support.h"

namespace ui = morvane_capture::ui;

namespace {

// The smallest subclass: it records what the base hands to it and counts presses, so a double
// click that fell through as a second press would show.
class TestView : public ui::ZoomPanImageView {
public:
    using ZoomPanImageView::zoom_to_rect;

    int presses = 0;
    int hook_calls = 0;
    // Starts as true, so the false expected later can only come from a hook call that saw an
    // unfitted view.
    bool fitted_at_hook = true;
    QRectF rect_at_hook;

protected:
    // Samples the view from inside the call. Reading the rectangle and the flag here, not
    // afterwards, is what reveals the order: image in place first, fit later.
    void image_changed() override {
        ++hook_calls;
        fitted_at_hook = is_fitted();
        rect_at_hook = image_rect();
    }
    // Counts, then hands on to the base; without the second step a middle press would not start a
    // pan.
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        ZoomPanImageView::mousePressEvent(event);
    }
};

QPixmap pixmap(int width, int height) {
    QPixmap p(width, height);
    // A pixmap made from a size alone has undefined content until it is filled.
    p.fill(Qt::gray);
    return p;
}

// fitInView leaves 2 px on each side of the viewport.
double fit_scale(QSize viewport, QSizeF image) {
    // The tighter axis decides. A 300 by 150 image in a 200 by 200 viewport gives 196 / 300 =
    // 0.653 and 196 / 150 = 1.307, so the result is 0.653.
    return std::min((viewport.width() - 4) / image.width(), (viewport.height() - 4) / image.height());
}

// Following Qt's convention, `button` is the one that caused the event and `buttons` the set held
// after it: a move passes NoButton with the held set, a release passes its button with an empty
// set.
void send_mouse(QWidget* target, QEvent::Type type, QPointF position, Qt::MouseButton button,
                Qt::MouseButtons buttons) {
    QMouseEvent event(type, position, target->mapToGlobal(position), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// Sends one wheel notch; returns whether the view accepted it.
bool send_wheel(TestView& view, QPoint position, int delta_y) {
    QWheelEvent event(position, view.viewport()->mapToGlobal(position), QPoint(), QPoint(0, delta_y), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // Qt events start out accepted, so without this the returned flag would prove nothing about
    // the handler.
    event.ignore();
    QCoreApplication::sendEvent(view.viewport(), &event);
    return event.isAccepted();
}

class ImageViewTest : public ::testing::Test {
protected:
    TestView view;

    // The ASSERT leaves only this helper on failure; the calling test goes on.
    void show(QSize size = {200, 200}) {
        view.resize(size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    // Sets an exact zoom without a wheel step, so a test can start at or beyond the zoom limits.
    void set_scale(double s) {
        view.resetTransform();
        view.setTransform(QTransform::fromScale(s, s));
    }
};

TEST_F(ImageViewTest, FollowsTheViewConvention) {
    EXPECT_EQ(view.frameShape(), QFrame::NoFrame);
    EXPECT_TRUE(view.renderHints() & QPainter::Antialiasing);
    EXPECT_EQ(view.dragMode(), QGraphicsView::NoDrag);
    EXPECT_EQ(view.transformationAnchor(), QGraphicsView::AnchorUnderMouse);
    EXPECT_EQ(view.resizeAnchor(), QGraphicsView::AnchorViewCenter);
    EXPECT_EQ(view.focusPolicy(), Qt::StrongFocus);
    ASSERT_NE(view.scene(), nullptr);
    // The view is the scene's parent, so Qt deletes the scene along with it.
    EXPECT_EQ(view.scene()->parent(), &view);
    EXPECT_TRUE(view.image_rect().isEmpty());
    EXPECT_FALSE(view.is_fitted());
}

TEST_F(ImageViewTest, SetImageShowsOnePixmapThenCallsTheHookThenFits) {
    show();
    view.set_image(pixmap(400, 100));
    view.set_image(pixmap(300, 150));  // replaces, never adds
    EXPECT_EQ(view.scene()->items().size(), 1);
    EXPECT_EQ(view.image_rect(), QRectF(0, 0, 300, 150));
    EXPECT_EQ(view.sceneRect(), QRectF(0, 0, 300, 150));
    EXPECT_EQ(view.hook_calls, 2);
    EXPECT_EQ(view.rect_at_hook, QRectF(0, 0, 300, 150));
    // Holds the value from the second call, so the fit of the first image had been dropped before
    // the hook ran.
    EXPECT_FALSE(view.fitted_at_hook);
    EXPECT_TRUE(view.is_fitted());
    EXPECT_DOUBLE_EQ(view.transform().m11(), fit_scale(view.viewport()->size(), {300, 150}));

    // Nothing to fit without an image.
    view.set_image(QPixmap());
    EXPECT_TRUE(view.image_rect().isEmpty());
    EXPECT_FALSE(view.is_fitted());
    view.fit_to_image();
    EXPECT_FALSE(view.is_fitted());
}

TEST_F(ImageViewTest, WheelStepsWithinTheLimitsAndIsAlwaysAccepted) {
    struct Case {
        double start;
        int delta;
        double expected;
    };
    // The limit is checked against the scale before the step, not the result: 19.9 still goes to
    // 23.88, while 20 and 25 stay put and 25 is not pulled back. A delta of 960, eight notches'
    // worth, still counts as one step of 1.2.
    const std::vector<Case> cases{
        {1.0, 120, 1.2},   {1.0, -120, 1.0 / 1.2},       {1.0, 0, 1.0 / 1.2},  // a zero delta zooms out
        {1.0, 960, 1.2},   {19.9, 120, 19.9 * 1.2},      {20.0, 120, 20.0},    {25.0, 120, 25.0},
        {0.05, -120, 0.05}, {0.051, -120, 0.051 / 1.2}, {0.05, 120, 0.06},    {20.0, -120, 20.0 / 1.2},
    };
    show();
    view.set_image(pixmap(100, 100));
    for (const Case& c : cases) {
        set_scale(c.start);
        EXPECT_TRUE(send_wheel(view, {100, 100}, c.delta)) << c.start << " " << c.delta;
        EXPECT_NEAR(view.transform().m11(), c.expected, 1e-12) << c.start << " " << c.delta;
        EXPECT_DOUBLE_EQ(view.transform().m22(), view.transform().m11());
    }
}

TEST_F(ImageViewTest, OnlyAnAppliedWheelStepEndsTheFittedState) {
    show();
    view.set_image(pixmap(4, 4));  // fitted at 49x: zooming in is refused
    // Guards the premise: 196 / 4 = 49, so fitting may exceed the limit that wheel steps obey.
    ASSERT_GT(view.transform().m11(), ui::ZoomPanImageView::MAX_ZOOM_SCALE);
    EXPECT_TRUE(send_wheel(view, {100, 100}, 120));
    EXPECT_TRUE(view.is_fitted());
    EXPECT_TRUE(send_wheel(view, {100, 100}, -120));
    EXPECT_FALSE(view.is_fitted());
}

TEST_F(ImageViewTest, WheelZoomKeepsThePointUnderThePointer) {
    show();
    view.set_image(pixmap(1000, 1000));
    set_scale(1.0);
    view.centerOn(500, 500);
    const QPoint p(40, 60);
    // The anchor follows hover moves, which reach QGraphicsView only through the base handler.
    // The pointer enters the view from outside it: a pointer already at `p` (left there by an
    // earlier test) would not move, and the new view would never learn it is under it.
    ui::testing::KeepPointer keep;
    QCursor::setPos(view.mapToGlobal(QPoint(view.width() + 10, view.height() + 10)));
    QCursor::setPos(view.viewport()->mapToGlobal(p));
    QTest::mouseMove(view.viewport(), p);
    // Remember the scene point under the pointer, zoom, then map that same point back through the
    // new transform and scroll position. About the centre (100, 100), x = 40 would land at 100 -
    // 60 * 1.2 = 28.
    const QPointF under = view.mapToScene(p);
    ASSERT_TRUE(send_wheel(view, p, 120));
    const QPointF after = view.viewportTransform().map(under);
    // Whole-pixel scroll bars leave up to two pixels; a zoom about the view centre would move
    // this point by about ten.
    EXPECT_NEAR(after.x(), p.x(), 2.0);
    EXPECT_NEAR(after.y(), p.y(), 2.0);
}

TEST_F(ImageViewTest, MiddleButtonPansByWholePixelsWithTheClosedHand) {
    show();
    view.set_image(pixmap(1000, 1000));
    set_scale(1.0);
    view.centerOn(500, 500);
    QWidget* vp = view.viewport();
    QScrollBar* h = view.horizontalScrollBar();
    QScrollBar* v = view.verticalScrollBar();
    const int h0 = h->value(), v0 = v->value();

    send_mouse(vp, QEvent::MouseButtonPress, {50.0, 50.0}, Qt::MiddleButton, Qt::MiddleButton);
    EXPECT_TRUE(view.is_panning());
    EXPECT_EQ(vp->cursor().shape(), Qt::ClosedHandCursor);
    EXPECT_EQ(view.presses, 1);

    // Steps build on each other: each position is compared with the one before it. Dragging right
    // lowers the horizontal scroll value, and dragging up raises the vertical one.
    struct Step {
        QPointF to;
        int h_moved, v_moved;  // total scroll since the press
    };
    // 10.5 -> 10 and 11.5 -> 12 (halves to even); -2.5 -> -2; the fractional rest is dropped.
    for (const Step& s : std::vector<Step>{{{60.5, 50.0}, -10, 0}, {{72.0, 50.0}, -22, 0}, {{72.0, 47.5}, -22, 2},
                                           {{72.25, 47.75}, -22, 2}}) {
        send_mouse(vp, QEvent::MouseMove, s.to, Qt::NoButton, Qt::MiddleButton);
        EXPECT_EQ(h->value() - h0, s.h_moved) << s.to.x();
        EXPECT_EQ(v->value() - v0, s.v_moved) << s.to.y();
    }
    send_mouse(vp, QEvent::MouseButtonRelease, {72.25, 47.75}, Qt::MiddleButton, Qt::NoButton);
    EXPECT_FALSE(view.is_panning());
    // The cursor must be unset rather than replaced by an arrow, since setting any cursor would
    // leave this attribute on.
    EXPECT_FALSE(vp->testAttribute(Qt::WA_SetCursor));
    // Idle moves scroll nothing.
    send_mouse(vp, QEvent::MouseMove, {150.0, 150.0}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(h->value() - h0, -22);
}

TEST_F(ImageViewTest, DoubleClickFitsAndIsNotASecondPress) {
    show();
    view.set_image(pixmap(400, 300));
    const double fitted = view.transform().m11();
    ASSERT_TRUE(send_wheel(view, {100, 100}, 120));
    ASSERT_FALSE(view.is_fitted());
    QWidget* vp = view.viewport();
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton}) {
        // The previous round ended fitted, so zoom again; otherwise the second button would pass
        // without doing anything.
        ASSERT_TRUE(send_wheel(view, {100, 100}, 120));
        view.presses = 0;
        const QPointF at(30, 40);
        send_mouse(vp, QEvent::MouseButtonPress, at, button, button);
        send_mouse(vp, QEvent::MouseButtonRelease, at, button, Qt::NoButton);
        send_mouse(vp, QEvent::MouseButtonDblClick, at, button, button);
        send_mouse(vp, QEvent::MouseButtonRelease, at, button, Qt::NoButton);
        // QWidget's default double-click handler calls mousePressEvent, which would make this 2.
        EXPECT_EQ(view.presses, 1);
        EXPECT_TRUE(view.is_fitted());
        EXPECT_DOUBLE_EQ(view.transform().m11(), fitted);
    }
}

TEST_F(ImageViewTest, AResizeRefitsOnlyAFittedView) {
    show();
    view.set_image(pixmap(400, 200));
    view.resize(300, 200);
    EXPECT_TRUE(view.is_fitted());
    EXPECT_DOUBLE_EQ(view.transform().m11(), fit_scale(view.viewport()->size(), {400, 200}));
    // The written-out number, 296 / 400, also checks the helper used in the line before.
    EXPECT_DOUBLE_EQ(view.transform().m11(), 0.74);

    ASSERT_TRUE(send_wheel(view, {100, 100}, 120));
    const double zoomed = view.transform().m11();
    view.resize(200, 200);
    EXPECT_DOUBLE_EQ(view.transform().m11(), zoomed);

    // Showing a part of the image is not a fit, so the later resize must leave this scale alone.
    view.zoom_to_rect(QRectF(0, 0, 100, 50));
    EXPECT_FALSE(view.is_fitted());
    const double close_up = view.transform().m11();
    EXPECT_DOUBLE_EQ(close_up, fit_scale(view.viewport()->size(), {100, 50}));
    view.resize(260, 220);
    EXPECT_DOUBLE_EQ(view.transform().m11(), close_up);
}

TEST_F(ImageViewTest, ViewScaleIsTheAbsoluteHorizontalScaleAtLeastOneHundredth) {
    for (const auto& [m11, expected] : std::vector<std::pair<double, double>>{
             {2.0, 2.0}, {0.02, 0.02}, {0.01, 0.01}, {0.001, 0.01}, {-3.0, 3.0}, {-0.002, 0.01}}) {
        // Only the horizontal factor keeps its sign, so a negative case mirrors the view: -3 reads
        // as 3, and -0.002 becomes 0.002 and is then raised to 0.01.
        view.setTransform(QTransform::fromScale(m11, std::abs(m11)));
        EXPECT_DOUBLE_EQ(view.view_scale(), expected) << m11;
    }
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
