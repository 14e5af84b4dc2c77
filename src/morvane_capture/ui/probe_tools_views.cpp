// The two image views of the probe tools: the probe-circle view of the probe selection and the
// highlight view of the review, both on the shared zoom-and-pan view.
#include <algorithm>
#include <cmath>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "morvane_capture/ui/probe_tools.h"
#include "morvane_capture/ui/probe_tools_detail.h"

namespace morvane_capture::ui {

namespace {

// The overlay accent is fixed whatever the colour scheme: it has to read on any photograph.
const QColor OVERLAY_ACCENT(0x76, 0x57, 0xFF);
const QColor HANDLE_EDGE(0xF5, 0xF5, 0xF5);
constexpr int SHADE_ALPHA = 145;
constexpr double OUTLINE_WIDTH_PX = 2.0;
constexpr double HANDLE_EDGE_WIDTH_PX = 1.0;
constexpr double HANDLE_RADIUS_PX = 5.0;
constexpr double MARKER_RADIUS_PX = 11.0;
constexpr double MARKER_ARM_FACTOR = 1.5;
constexpr double ZOOM_MARGIN_FACTOR = 0.35;

}  // namespace

// ---------------------------------------------------------------- probe-circle view

ProbeCircleView::ProbeCircleView(QWidget* parent) : ZoomPanImageView(parent) {}

QPointF ProbeCircleView::_scene_point(const QPointF& viewport_position) const {
    // Whole viewport pixels, halves up: the position of the pointer, not a computed value.
    return mapToScene(viewport_position.toPoint());
}

void ProbeCircleView::set_circle(double center_x, double center_y, double radius, bool emit_change) {
    _center = QPointF(center_x, center_y);
    _radius = radius;
    _clamp_circle();
    viewport()->update();
    if (emit_change) emit selection_changed(_center.x(), _center.y(), _radius);
}

void ProbeCircleView::_clamp_circle() {
    const QRectF& rect = image_rect();
    if (rect.isEmpty()) return;
    auto room = [&] {
        return std::min({_center.x() - rect.left(), rect.right() - _center.x(), _center.y() - rect.top(),
                         rect.bottom() - _center.y()});
    };
    double maximum = room();
    if (maximum < MIN_RADIUS) {
        // max first, then min (never std::clamp): on an image under 4 pixels lo > hi, and the
        // result is then right - 2, bottom - 2.
        _center.setX(std::min(std::max(_center.x(), rect.left() + MIN_RADIUS), rect.right() - MIN_RADIUS));
        _center.setY(std::min(std::max(_center.y(), rect.top() + MIN_RADIUS), rect.bottom() - MIN_RADIUS));
        maximum = room();
    }
    _radius = std::min(std::max(MIN_RADIUS, _radius), maximum);
}

void ProbeCircleView::zoom_to_circle() {
    const QRectF& rect = image_rect();
    if (rect.isEmpty() || _radius <= 0.0) return;
    const double margin = ZOOM_MARGIN_FACTOR * _radius;
    const double half = _radius + margin;
    const QRectF target = QRectF(_center.x() - half, _center.y() - half, 2.0 * half, 2.0 * half).intersected(rect);
    zoom_to_rect(target);
    centerOn(_center);
}

void ProbeCircleView::drawForeground(QPainter* painter, const QRectF& rect) {
    ZoomPanImageView::drawForeground(painter, rect);
    const QRectF& image = image_rect();
    if (image.isEmpty() || !_overlay_visible) return;
    const double scale = view_scale();
    const QRectF circle(_center.x() - _radius, _center.y() - _radius, 2.0 * _radius, 2.0 * _radius);

    painter->save();
    QPainterPath shade;
    shade.setFillRule(Qt::OddEvenFill);
    shade.addRect(image);
    shade.addEllipse(circle);
    painter->fillPath(shade, QColor(0, 0, 0, SHADE_ALPHA));

    painter->setPen(QPen(OVERLAY_ACCENT, OUTLINE_WIDTH_PX / scale));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(circle);

    painter->setPen(QPen(HANDLE_EDGE, HANDLE_EDGE_WIDTH_PX / scale));
    painter->setBrush(OVERLAY_ACCENT);
    const double handle = HANDLE_RADIUS_PX / scale;
    for (const QPointF& point : {QPointF(_center.x() - _radius, _center.y()), QPointF(_center.x() + _radius, _center.y()),
                                 QPointF(_center.x(), _center.y() - _radius), QPointF(_center.x(), _center.y() + _radius)}) {
        painter->drawEllipse(point, handle, handle);
    }
    painter->restore();
}

void ProbeCircleView::mousePressEvent(QMouseEvent* event) {
    // The right button comes first: it only hides the overlay, whatever else is going on.
    if (event->button() == Qt::RightButton) {
        _overlay_visible = false;
        viewport()->update();
        event->accept();
        return;
    }
    if (event->button() == Qt::MiddleButton) {
        begin_pan(event->position());
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton || image_rect().isEmpty()) {
        ZoomPanImageView::mousePressEvent(event);
        return;
    }
    const QPointF point = _scene_point(event->position());
    // Off the image: nothing happens, and nothing below the view sees the press either.
    if (!image_rect().contains(point)) return;

    const double distance = math_hypot(point.x() - _center.x(), point.y() - _center.y());
    const double tolerance = RIM_TOLERANCE_PX / view_scale();
    if (std::abs(distance - _radius) <= tolerance) {
        _interaction = Interaction::resize;
    } else if (distance < _radius) {
        _interaction = Interaction::move;
        _move_offset = point - _center;
    } else {
        _center = point;
        _radius = std::max(MIN_RADIUS, tolerance);
        _interaction = Interaction::resize;
        _clamp_circle();
        emit selection_changed(_center.x(), _center.y(), _radius);
        viewport()->update();
    }
    event->accept();
}

void ProbeCircleView::mouseMoveEvent(QMouseEvent* event) {
    // A pan goes first; an idle move still reaches the graphics view, whose zoom anchor
    // follows hover moves.
    if (is_panning() || _interaction == Interaction::none) {
        ZoomPanImageView::mouseMoveEvent(event);
        return;
    }
    const QPointF point = _scene_point(event->position());
    const QRectF& rect = image_rect();
    if (_interaction == Interaction::move) {
        const QPointF proposed = point - _move_offset;
        _center.setX(std::min(std::max(proposed.x(), rect.left() + _radius), rect.right() - _radius));
        _center.setY(std::min(std::max(proposed.y(), rect.top() + _radius), rect.bottom() - _radius));
    } else {
        _radius = math_hypot(point.x() - _center.x(), point.y() - _center.y());
        _clamp_circle();
    }
    emit selection_changed(_center.x(), _center.y(), _radius);
    viewport()->update();
    event->accept();
}

void ProbeCircleView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        _overlay_visible = true;
        viewport()->update();
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && _interaction != Interaction::none) {
        // The last move has reported the circle already.
        _interaction = Interaction::none;
        event->accept();
        return;
    }
    ZoomPanImageView::mouseReleaseEvent(event);
}

// ---------------------------------------------------------------- highlight view

HighlightView::HighlightView(QWidget* parent) : ZoomPanImageView(parent) {}

void HighlightView::set_frame(const QPixmap& pixmap, HighlightPosition position) {
    show_pixmap(pixmap);
    set_marker(static_cast<int>(position.x), static_cast<int>(position.y), false);
    fit_to_image();
}

void HighlightView::set_marker(int x, int y, bool emit_change) {
    const QRectF& rect = image_rect();
    if (rect.isEmpty()) return;
    const double limit = std::min(rect.width(), rect.height()) / 2.0;
    const QPointF center = rect.center();
    double dx = static_cast<double>(x) - center.x();
    double dy = static_cast<double>(y) - center.y();
    const double distance = std::sqrt(dx * dx + dy * dy);
    // On the circle counts as outside: the hot spot must lie strictly on the sphere.
    if (distance >= limit && distance > 0.0) {
        const double factor = (limit - 1.0) / distance;
        dx *= factor;
        dy *= factor;
    }
    _marker = QPointF(center.x() + dx, center.y() + dy);
    viewport()->update();
    if (emit_change) emit marker_changed(detail::nearest_int(_marker.x()), detail::nearest_int(_marker.y()));
}

void HighlightView::drawForeground(QPainter* painter, const QRectF& rect) {
    ZoomPanImageView::drawForeground(painter, rect);
    if (image_rect().isEmpty()) return;
    const double scale = view_scale();
    const double r = MARKER_RADIUS_PX / scale;
    const double arm = MARKER_ARM_FACTOR * r;
    painter->save();
    painter->setPen(QPen(OVERLAY_ACCENT, OUTLINE_WIDTH_PX / scale));
    painter->setBrush(Qt::NoBrush);
    painter->drawEllipse(_marker, r, r);
    painter->drawLine(QPointF(_marker.x() - arm, _marker.y()), QPointF(_marker.x() + arm, _marker.y()));
    painter->drawLine(QPointF(_marker.x(), _marker.y() - arm), QPointF(_marker.x(), _marker.y() + arm));
    painter->restore();
}

void HighlightView::mousePressEvent(QMouseEvent* event) {
    // The middle button comes first, as in every view but the probe-circle view.
    if (event->button() == Qt::MiddleButton) {
        begin_pan(event->position());
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && !image_rect().isEmpty()) {
        const QPointF point = mapToScene(event->position().toPoint());
        set_marker(detail::nearest_int(point.x()), detail::nearest_int(point.y()), true);
        event->accept();
        return;
    }
    ZoomPanImageView::mousePressEvent(event);
}

void HighlightView::keyPressEvent(QKeyEvent* event) {
    int dx = 0;
    int dy = 0;
    switch (event->key()) {
        case Qt::Key_Left: dx = -1; break;
        case Qt::Key_Right: dx = 1; break;
        case Qt::Key_Up: dy = -1; break;
        case Qt::Key_Down: dy = 1; break;
        default: ZoomPanImageView::keyPressEvent(event); return;
    }
    const int step = (event->modifiers() & Qt::ShiftModifier) ? 10 : 1;
    // From the rounded marker, so repeated steps never drift by the fractional rest.
    set_marker(detail::nearest_int(_marker.x()) + step * dx, detail::nearest_int(_marker.y()) + step * dy, true);
    event->accept();
}

}  // namespace morvane_capture::ui
