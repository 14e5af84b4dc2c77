/*
 * Paints a progress bar by hand: a travelling pill while the range is empty, otherwise a fill with
 * an optional moving sheen. progress_geometry works out every rectangle from plain values, and
 * paintEvent passes it the bar's current state and draws the parts it flags. A timer advances one
 * phase from 0 towards 1 that places both pill and sheen. set_processing_active starts and stops
 * that timer, and the setters and timer ticks request a repaint.
 */
#include "morvane_capture/ui/progress.h"

#include <algorithm>
#include <cmath>

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTimer>

#include "morvane_capture/ui/progress_detail.h"
#include "morvane_capture/ui/theme.h"

namespace morvane_capture::ui {

namespace detail {

// Depends on its arguments and scaled() alone, with no widget needed. Each early return leaves the
// remaining parts at their defaults, so the painter must test the flags before using a rectangle.
ProgressGeometry progress_geometry(QSizeF size, int scale_percent, int minimum, int maximum, int value,
                                   double phase, bool processing_active, bool animation_running) {
    ProgressGeometry g;
    g.border_width = scaled(1, scale_percent);
    // The half-pixel inset centres a one-pixel pen on whole pixels: a width of 100 runs from 0.5
    // to 99.5.
    g.outer = QRectF(QPointF(0, 0), size).adjusted(0.5, 0.5, -0.5, -0.5);
    g.outer_radius = static_cast<double>(scaled(3, scale_percent));
    const double border = g.border_width;
    g.inner = g.outer.adjusted(border, border, -border, -border);
    if (g.inner.width() <= 0.0 || g.inner.height() <= 0.0) return g;
    g.has_inner = true;
    g.inner_radius = std::max(1.0, g.outer_radius - border);

    if (maximum == minimum) {
        if (!processing_active) return g;
        const QRectF& track = g.inner;
        // At least the scaled 36 or 18 % of the track, but never wider than the track. If the
        // scaled value is 36, a track of 400 gets 72, one of 100 gets 36 and one of 20 gets 20.
        const double pill_width =
            std::min(track.width(), std::max(static_cast<double>(scaled(36, scale_percent)), 0.18 * track.width()));
        // Without animation, phase 0.5 puts the pill exactly in the middle of the track.
        const double pill_phase = animation_running ? phase : 0.5;
        // Phase 0 hides the pill just left of the track and phase 1 just right of it, so the jump
        // back is out of sight. A track of 100 with a pill of 36 gives a path of 136.
        const double pill_x = track.left() - pill_width + pill_phase * (track.width() + pill_width);
        g.show_pill = true;
        g.pill = QRectF(pill_x, track.top(), pill_width, track.height());
        g.pill_radius = track.height() / 2.0;
        return g;
    }

    // Qt keeps maximum >= minimum, so the span is positive; compute it wide to avoid overflow.
    const double value_span = static_cast<double>(maximum) - static_cast<double>(minimum);
    double progress = (static_cast<double>(value) - static_cast<double>(minimum)) / value_span;
    // QProgressBar holds minimum - 1 after a reset, which would give a negative width; it becomes
    // an empty fill here.
    progress = std::max(std::min(progress, 1.0), 0.0);
    const double fill_width = g.inner.width() * progress;
    if (fill_width <= 0.0) return g;
    g.has_fill = true;
    g.fill = QRectF(g.inner.left(), g.inner.top(), fill_width, g.inner.height());

    if (processing_active && animation_running) {
        // The cap comes last, so a short fill limits the sheen: a fill of 10 gets at most 10,
        // whatever the scaled minimum.
        const double sheen_width =
            std::min(std::max(static_cast<double>(scaled(24, scale_percent)), 0.22 * g.fill.width()),
                     std::max(1.0, g.fill.width()));
        const double sheen_x = g.fill.left() - sheen_width + phase * (g.fill.width() + sheen_width);
        g.show_sheen = true;
        g.sheen = QRectF(sheen_x, g.fill.top(), sheen_width, g.fill.height());
    }
    return g;
}

}  // namespace detail

ActiveProgressBar::ActiveProgressBar(const ActiveProgressBarSpec& spec)
    : QProgressBar(nullptr),
      _scale_percent(spec.scale_percent),
      _color_scheme(spec.color_scheme),
      _animation_timer(new QTimer(this)) {
    // The timer is only set up here and belongs to the bar as its child; set_processing_active
    // starts it.
    _animation_timer->setInterval(ANIMATION_INTERVAL_MS);
    _animation_timer->setTimerType(Qt::CoarseTimer);
    connect(_animation_timer, &QTimer::timeout, this, &ActiveProgressBar::_advance_animation);
    // QProgressBar repaints only for steps its style would draw, judged by a paint of its own
    // that this bar never runs; the fill must follow every value.
    connect(this, &QProgressBar::valueChanged, this, qOverload<>(&QWidget::update));
}

void ActiveProgressBar::set_visual_context(const ActiveProgressBarSpec& spec) {
    _scale_percent = spec.scale_percent;
    _color_scheme = spec.color_scheme;
    update();
}

// The flag is kept even if the style forbids animation: the bar then shows a still, centred pill
// or a fill without sheen.
void ActiveProgressBar::set_processing_active(bool active) {
    _processing_active = active;
    const bool wanted = active && _animations_allowed();
    // Starting a running timer would restart its interval, so repeated calls with true must leave
    // it alone or they could hold back the next step.
    if (wanted && !_animation_timer->isActive()) {
        _animation_timer->start();
    } else if (!wanted && _animation_timer->isActive()) {
        _animation_timer->stop();
    }
    if (!active) _animation_phase = 0.0;
    update();
}

bool ActiveProgressBar::is_animation_running() const { return _animation_timer->isActive(); }

bool ActiveProgressBar::_animations_allowed() const {
    // Asked anew at each set_processing_active call, so a changed style setting takes effect at
    // the next one.
    return style()->styleHint(QStyle::SH_Widget_Animate, nullptr, this) != 0;
}

void ActiveProgressBar::_advance_animation() {
    // fmod keeps the overshoot, so 0.96 goes to 0.02 and the speed stays even; one pass takes
    // about 17 ticks.
    _animation_phase = std::fmod(_animation_phase + 0.06, 1.0);
    update();
}

void ActiveProgressBar::paintEvent(QPaintEvent* /*event*/) {
    const ColorTable& colors = theme_colors(_color_scheme);
    const detail::ProgressGeometry g =
        detail::progress_geometry(QSizeF(size()), _scale_percent, minimum(), maximum(), value(), _animation_phase,
                                  _processing_active, _animation_timer->isActive());

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    QPainterPath track_path;
    track_path.addRoundedRect(g.outer, g.outer_radius, g.outer_radius, Qt::AbsoluteSize);
    painter.fillPath(track_path, colors.color("shell"));
    painter.setPen(QPen(colors.color("border"), g.border_width));
    painter.drawPath(track_path);
    if (!g.has_inner) return;

    QPainterPath inner_path;
    inner_path.addRoundedRect(g.inner, g.inner_radius, g.inner_radius, Qt::AbsoluteSize);
    // Set after the border is drawn, which it would otherwise cut off. It trims the pill where it
    // overhangs either end of the track.
    painter.setClipPath(inner_path);

    if (g.show_pill) {
        QLinearGradient gradient(QPointF(g.pill.left(), 0.0), QPointF(g.pill.right(), 0.0));
        gradient.setColorAt(0.0, colors.color("signal_pressed"));
        gradient.setColorAt(0.5, colors.color("signal_hover"));
        gradient.setColorAt(1.0, colors.color("signal"));
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawRoundedRect(g.pill, g.pill_radius, g.pill_radius, Qt::AbsoluteSize);
        return;
    }
    if (!g.has_fill) return;

    QPainterPath fill_path;
    fill_path.addRoundedRect(g.fill, g.inner_radius, g.inner_radius, Qt::AbsoluteSize);
    painter.fillPath(fill_path, colors.color("signal"));

    if (g.show_sheen) {
        QColor transparent = colors.color("signal_hover");
        transparent.setAlpha(0);
        QColor highlight = colors.color("signal_hover");
        highlight.setAlpha(155);
        QLinearGradient gradient(QPointF(g.sheen.left(), 0.0), QPointF(g.sheen.right(), 0.0));
        gradient.setColorAt(0.0, transparent);
        gradient.setColorAt(0.5, highlight);
        gradient.setColorAt(1.0, transparent);
        painter.save();
        // IntersectClip adds the fill's shape to the inner clip instead of replacing it, so the
        // sheen never shows on the unfilled track.
        painter.setClipPath(fill_path, Qt::IntersectClip);
        painter.fillRect(g.sheen, gradient);
        painter.restore();
    }
}

}  // namespace morvane_capture::ui
