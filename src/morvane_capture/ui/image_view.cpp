/*
 * Shows one pixmap in a scene it owns and turns wheel, middle-button and double-click input into
 * zooming, panning and fitting. The view transform holds the zoom and the scroll bars hold the pan
 * position. A fitted flag ties the parts together: a fit sets it, a new pixmap or a zoom clears
 * it, and a resize refits only while it is set, so a zoom the user chose survives a resized
 * window.
 */
#include "morvane_capture/ui/image_view.h"

#include <algorithm>
#include <cmath>

#include <QGraphicsScene>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>
#include <QWheelEvent>

namespace morvane_capture::ui {

ZoomPanImageView::ZoomPanImageView(QWidget* parent) : QGraphicsView(parent), _scene(new QGraphicsScene(this)) {
    setScene(_scene);
    setFrameShape(QFrame::NoFrame);
    setRenderHint(QPainter::Antialiasing);
    setDragMode(QGraphicsView::NoDrag);
    setTransformationAnchor(QGraphicsView::AnchorUnderMouse);
    setResizeAnchor(QGraphicsView::AnchorViewCenter);
    setFocusPolicy(Qt::StrongFocus);
}

// Clearing the scene deletes the old pixmap item. The scene rectangle is set by hand because a
// scene's automatic one grows but never shrinks, and would keep the extent of a larger earlier
// image.
void ZoomPanImageView::show_pixmap(const QPixmap& pixmap) {
    _scene->clear();
    _scene->addPixmap(pixmap);
    _image_rect = QRectF(pixmap.rect());
    _scene->setSceneRect(_image_rect);
    _fitted = false;
}

void ZoomPanImageView::set_image(const QPixmap& pixmap) {
    show_pixmap(pixmap);
    image_changed();
    fit_to_image();
}

void ZoomPanImageView::fit_to_image() {
    if (_image_rect.isEmpty()) return;
    fitInView(_image_rect, Qt::KeepAspectRatio);
    _fitted = true;
}

double ZoomPanImageView::view_scale() const { return std::max(std::abs(transform().m11()), MIN_VIEW_SCALE); }

void ZoomPanImageView::zoom_by(double factor) {
    scale(factor, factor);
    _fitted = false;
}

void ZoomPanImageView::zoom_to_rect(const QRectF& target) {
    fitInView(target, Qt::KeepAspectRatio);
    _fitted = false;
}

void ZoomPanImageView::begin_pan(const QPointF& position) {
    _panning = true;
    _pan_last = position;
    viewport()->setCursor(Qt::ClosedHandCursor);
}

void ZoomPanImageView::continue_pan(const QPointF& position) {
    const QPointF movement = position - _pan_last;
    _pan_last = position;
    QScrollBar* h = horizontalScrollBar();
    // Subtracting makes the picture follow the pointer: a move of 12 to the right lowers the bar
    // by 12. A movement of 2.5 rounds to 2.
    h->setValue(h->value() - static_cast<int>(std::nearbyint(movement.x())));
    QScrollBar* v = verticalScrollBar();
    v->setValue(v->value() - static_cast<int>(std::nearbyint(movement.y())));
}

void ZoomPanImageView::end_pan() {
    _panning = false;
    viewport()->unsetCursor();
}

void ZoomPanImageView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        begin_pan(event->position());
        event->accept();
        return;
    }
    QGraphicsView::mousePressEvent(event);
}

void ZoomPanImageView::mouseMoveEvent(QMouseEvent* event) {
    if (_panning) {
        continue_pan(event->position());
        event->accept();
        return;
    }
    QGraphicsView::mouseMoveEvent(event);
}

void ZoomPanImageView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton && _panning) {
        end_pan();
        event->accept();
        return;
    }
    QGraphicsView::mouseReleaseEvent(event);
}

void ZoomPanImageView::mouseDoubleClickEvent(QMouseEvent* event) {
    fit_to_image();
    event->accept();
}

void ZoomPanImageView::wheelEvent(QWheelEvent* event) {
    // A zero vertical delta (a purely horizontal wheel) zooms out, one step per event.
    const double factor = event->angleDelta().y() > 0 ? ZOOM_STEP : 1.0 / ZOOM_STEP;
    const double current = std::abs(transform().m11());
    // The scale is tested before the step, so zooming in at 19 is allowed and ends at 22.8, after
    // which only zooming out works.
    if ((factor > 1.0 && current < MAX_ZOOM_SCALE) || (factor < 1.0 && current > MIN_ZOOM_SCALE)) zoom_by(factor);
    event->accept();
}

void ZoomPanImageView::resizeEvent(QResizeEvent* event) {
    QGraphicsView::resizeEvent(event);
    if (_fitted) fit_to_image();
}

}  // namespace morvane_capture::ui
