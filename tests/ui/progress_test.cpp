/*
 * Checks the progress bar at two levels. The first tests call progress_geometry, which turns a
 * size, scale, range, value, phase and two flags into rectangles, and compare the results with
 * hand-worked numbers. The later ones drive an ActiveProgressBar and read back its pixels, its
 * timer and its phase. The pixel positions they probe follow from the same geometry, so a change
 * to the border or fill arithmetic touches both groups. The file has its own main and is therefore
 * built as a separate test program.
 */
#include "morvane_capture/ui/progress.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QProxyStyle>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include "morvane_capture/ui/progress_detail.h"
#include "morvane_capture/ui/theme.h"
#include "ui_test_support.h"

namespace mc = morvane_capture::ui;
using mc::detail::progress_geometry;

namespace {

// The inner track is 197 wide, so a value of 1 in 0..4 fills 197 / 4 = 49.25. The sheen starts one
// sheen width left of the fill and travels fill plus sheen, so at phase 0.5 its left edge is 1.5 -
// 24 + 0.5 * (49.25 + 24) = 14.125.
TEST(ProgressGeometry, WorkedExampleAtOneHundredPercent) {
    const auto counted = progress_geometry(QSizeF(200, 10), 100, 0, 4, 1, 0.5, true, true);
    EXPECT_EQ(counted.outer, QRectF(0.5, 0.5, 199, 9));
    EXPECT_EQ(counted.inner, QRectF(1.5, 1.5, 197, 7));
    EXPECT_DOUBLE_EQ(counted.inner_radius, 2.0);
    ASSERT_TRUE(counted.has_fill);
    EXPECT_DOUBLE_EQ(counted.fill.width(), 49.25);
    ASSERT_TRUE(counted.show_sheen);
    EXPECT_DOUBLE_EQ(counted.sheen.width(), 24.0);
    EXPECT_DOUBLE_EQ(counted.sheen.left(), 14.125);
    EXPECT_FALSE(counted.show_pill);

    // The range 0..0 selects the pill instead of a fill. With the last flag false the phase of 0.3
    // is ignored and the pill rests in the middle: 1.5 + (197 - 36) / 2 = 82. Its radius is half
    // the track height of 7.
    const auto resting = progress_geometry(QSizeF(200, 10), 100, 0, 0, 0, 0.3, true, false);
    ASSERT_TRUE(resting.show_pill);
    EXPECT_DOUBLE_EQ(resting.pill.width(), 36.0);
    EXPECT_DOUBLE_EQ(resting.pill.left(), 82.0);
    EXPECT_DOUBLE_EQ(resting.pill_radius, 3.5);
    EXPECT_FALSE(resting.has_fill);
}

TEST(ProgressGeometry, DesignedSizesPerScale) {
    struct Case {
        int scale, border;
        double outer_radius, inner_radius, pill_floor, sheen_floor;
    };
    const std::vector<Case> cases{
        {90, 1, 3, 2.0, 32, 22}, {100, 1, 3, 2.0, 36, 24}, {110, 1, 3, 2.0, 40, 26},
        {125, 1, 4, 3.0, 45, 30}, {150, 2, 4, 2.0, 54, 36},
    };
    for (const Case& c : cases) {
        // The bar is short enough for the pill's floor to decide its width: at 100 % the track is
        // 147 wide and 18 % of that is 26.5, below the floor of 36.
        const auto pill = progress_geometry(QSizeF(150, 12), c.scale, 0, 0, 0, 0.0, true, false);
        EXPECT_EQ(pill.border_width, c.border) << c.scale;
        EXPECT_DOUBLE_EQ(pill.outer_radius, c.outer_radius) << c.scale;
        // The inner radius is the outer one less the border, so at 150 % it is 4 - 2 = 2.
        EXPECT_DOUBLE_EQ(pill.inner_radius, c.inner_radius) << c.scale;
        EXPECT_DOUBLE_EQ(pill.pill.width(), c.pill_floor) << c.scale;
        // A quarter of this bar at 100 % is 99.25 wide, and 22 % of that is 21.8, so here too the
        // floor is what gets measured.
        const auto sheen = progress_geometry(QSizeF(400, 12), c.scale, 0, 4, 1, 0.0, true, true);
        EXPECT_DOUBLE_EQ(sheen.sheen.width(), c.sheen_floor) << c.scale;
    }
}

TEST(ProgressGeometry, PillAndSheenWidthsGiveWayToSmallTracks) {
    // Track widths 400, 100, 30 (the bar is 3 pixels wider than its inner track at 100 %).
    for (auto [track, pill] : std::vector<std::pair<double, double>>{{400, 72}, {100, 36}, {30, 30}}) {
        // The pill takes 18 % of the track, at least 36 and at most the whole track: 400 gives 72,
        // 100 gives 36 rather than 18, and 30 gives 30.
        const auto g = progress_geometry(QSizeF(track + 3, 10), 100, 0, 0, 0, 0.5, true, false);
        EXPECT_DOUBLE_EQ(g.pill.width(), pill) << track;
    }
    const auto covering = progress_geometry(QSizeF(33, 10), 100, 0, 0, 0, 0.5, true, false);
    EXPECT_DOUBLE_EQ(covering.pill.left(), covering.inner.left());
    // Fill widths 300, 50, 10 and 0.5 on a track of 1000.
    for (auto [fill, sheen] : std::vector<std::pair<double, double>>{{300, 66}, {50, 24}, {10, 10}, {0.5, 1.0}}) {
        // Ten range steps make one pixel here, so fill * 10 yields the wanted width. The sheen is
        // 22 % of the fill with a floor of 24, capped at the fill but kept at 1 or more: 300 gives
        // 66, 10 gives 10, 0.5 gives 1.
        const auto g = progress_geometry(QSizeF(1003, 10), 100, 0, 10000, static_cast<int>(fill * 10), 0.0, true, true);
        EXPECT_DOUBLE_EQ(g.fill.width(), fill);
        EXPECT_DOUBLE_EQ(g.sheen.width(), sheen) << fill;
    }
}

TEST(ProgressGeometry, RangesAndTinyBars) {
    // A value below the minimum counts as empty, and one above the maximum is clamped to a full
    // bar.
    EXPECT_FALSE(progress_geometry(QSizeF(200, 10), 100, 0, 1, -1, 0.0, false, false).has_fill);
    EXPECT_FALSE(progress_geometry(QSizeF(200, 10), 100, 0, 1, 0, 0.0, false, false).has_fill);
    const auto full = progress_geometry(QSizeF(200, 10), 100, 0, 1, 1, 0.0, false, false);
    EXPECT_EQ(full.fill, full.inner);
    EXPECT_FALSE(full.show_sheen);
    const auto over = progress_geometry(QSizeF(200, 10), 100, 0, 1, 5, 0.0, true, true);
    EXPECT_EQ(over.fill, over.inner);
    EXPECT_FALSE(progress_geometry(QSizeF(200, 10), 100, 0, 0, 0, 0.0, false, false).show_pill);
    // The half-pixel inset and the border take 1.5 from each side, so a height or width of 3
    // leaves no inner track to fill.
    EXPECT_FALSE(progress_geometry(QSizeF(200, 3), 100, 0, 0, 0, 0.0, true, true).has_inner);
    EXPECT_FALSE(progress_geometry(QSizeF(3, 10), 100, 0, 4, 4, 0.0, true, true).has_fill);
    // The span from the smallest to the largest int does not fit an int, so the subtraction has to
    // be done in a wider type. Zero lies about halfway and must give a fill.
    EXPECT_FALSE(progress_geometry(QSizeF(200, 10), 100, -2147483647 - 1, 2147483647, 0, 0.0, false, false).fill.isNull());
    // The running pill follows the phase: whole left of the track at 0, centred at 0.5.
    const auto start = progress_geometry(QSizeF(200, 10), 100, 0, 0, 0, 0.0, true, true);
    EXPECT_DOUBLE_EQ(start.pill.right(), start.inner.left());
}

QImage render(mc::ActiveProgressBar& bar) {
    QImage image(bar.size(), QImage::Format_ARGB32);
    // A new QImage has undefined contents, so it is filled before the widget draws on it.
    image.fill(Qt::black);
    bar.render(&image);
    return image;
}

TEST(ActiveProgressBar, PaintsTrackAndFillInTheSchemeColours) {
    mc::ActiveProgressBar bar({.scale_percent = 100, .color_scheme = "dark"});
    EXPECT_EQ(bar.parent(), nullptr);
    bar.resize(200, 10);
    bar.setRange(0, 4);
    bar.setValue(1);
    QImage image = render(bar);
    // The fill runs from 1.5 to 50.75, so x = 20 lies in it and x = 150 shows the bare track.
    EXPECT_EQ(QColor(image.pixel(20, 5)), QColor("#7657FF"));
    EXPECT_EQ(QColor(image.pixel(150, 5)), QColor("#121212"));
    bar.set_visual_context({.scale_percent = 100, .color_scheme = "light"});
    image = render(bar);
    EXPECT_EQ(QColor(image.pixel(20, 5)), QColor("#6847F5"));
    EXPECT_EQ(QColor(image.pixel(150, 5)), QColor("#FFFFFF"));
    EXPECT_EQ(bar.value(), 1);
    EXPECT_EQ(bar.maximum(), 4);
}

TEST(ActiveProgressBar, ASmallValueStepReachesTheScreen) {
    // What the window shows, not a fresh render: QProgressBar skips repaints for steps it
    // thinks too small to see, which left the fill behind its value.
    mc::ActiveProgressBar bar({.scale_percent = 100, .color_scheme = "dark"});
    bar.resize(400, 10);
    bar.setRange(0, 1000);
    // One step of 1000 on a 397 wide track is 0.4 pixels, so the fill ends before the probed x = 6
    // and the track colour is expected first.
    bar.setValue(1);
    bar.setTextVisible(false);  // as the run panel has it
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    // The window is painted when the platform asks for it: wait for the colour, not for a while.
    const auto shown = [&] { return QColor(bar.screen()->grabWindow(bar.winId()).toImage().pixel(6, 5)); };
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == QColor("#121212"); })) << shown().name().toStdString();
    bar.setValue(20);  // fill 1.5 .. 9.4
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == QColor("#7657FF"); })) << shown().name().toStdString();
}

class NoAnimationStyle : public QProxyStyle {
public:
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        // Only the animation hint is overridden; other hints go to the base style, so the bar is
        // otherwise drawn as usual.
        if (hint == SH_Widget_Animate) return 0;
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

TEST(ActiveProgressBar, RefusedAnimationRestsThePillInTheMiddle) {
    mc::ActiveProgressBar bar({.scale_percent = 100, .color_scheme = "dark"});
    NoAnimationStyle style;
    bar.setStyle(&style);
    bar.resize(200, 10);
    bar.setRange(0, 0);
    bar.set_processing_active(true);
    EXPECT_TRUE(bar.processing_active());
    // Processing and animating are separate states: a refused animation stops the timer but leaves
    // processing on, and the pill is still drawn.
    EXPECT_FALSE(bar.is_animation_running());
    const QImage image = render(bar);
    EXPECT_EQ(QColor(image.pixel(10, 5)), QColor("#121212"));  // left of the pill: the track
    EXPECT_NE(QColor(image.pixel(100, 5)), QColor("#121212"));  // the pill in the middle
    EXPECT_EQ(QColor(image.pixel(190, 5)), QColor("#121212"));
}

TEST(ActiveProgressBar, TimerPhaseAndRepeatedCalls) {
    mc::ActiveProgressBar bar({.scale_percent = 110, .color_scheme = "dark"});
    auto* timer = bar.findChild<QTimer*>();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->interval(), 90);
    EXPECT_EQ(timer->timerType(), Qt::CoarseTimer);
    EXPECT_FALSE(timer->isActive());

    bar.set_processing_active(true);
    ASSERT_TRUE(bar.is_animation_running());  // the platform style allows animation
    const int id = timer->timerId();
    // Each step adds 0.06 and the phase wraps at 1: 17 * 0.06 = 1.02 becomes 0.02. No event loop
    // runs in this test, so only these calls move the phase. They go by name, so the method must
    // stay known to Qt's meta-object system.
    for (int i = 0; i < 17; ++i) QMetaObject::invokeMethod(&bar, "_advance_animation");
    EXPECT_NEAR(bar.animation_phase(), 0.02, 1e-9);
    bar.set_processing_active(true);
    // An unchanged timer id shows that the repeated call did not restart the timer.
    EXPECT_EQ(timer->timerId(), id);
    EXPECT_NEAR(bar.animation_phase(), 0.02, 1e-9);

    bar.set_visual_context({.scale_percent = 150, .color_scheme = "light"});
    EXPECT_TRUE(bar.is_animation_running());
    EXPECT_NEAR(bar.animation_phase(), 0.02, 1e-9);
    EXPECT_EQ(bar.scale_percent(), 150);

    bar.set_processing_active(false);
    EXPECT_FALSE(bar.is_animation_running());
    // Switching off resets the phase, so the next run begins at 0 and its first step gives 0.06.
    EXPECT_EQ(bar.animation_phase(), 0.0);
    bar.set_processing_active(false);
    EXPECT_FALSE(bar.processing_active());
    bar.set_processing_active(true);
    QMetaObject::invokeMethod(&bar, "_advance_animation");
    EXPECT_DOUBLE_EQ(bar.animation_phase(), 0.06);
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
