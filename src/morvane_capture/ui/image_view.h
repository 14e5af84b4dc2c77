#pragma once
// The zoom-and-pan behaviour every image editor of the desktop program shares: one pixmap in a
// scene of its own, wheel zoom about the pointer, middle-button pan, double-click fit.
#include <QGraphicsView>
#include <QPixmap>
#include <QPointF>
#include <QRectF>

class QGraphicsScene;

namespace morvane_capture::ui {

/// A frameless, antialiased view of one pixmap, scene units being its pixels. Overlay editors
/// derive from it and override the mouse handlers in their own button order; the protected pan
/// helpers and the zoom steps keep the shared rules in one place.
class ZoomPanImageView : public QGraphicsView {
    Q_OBJECT

public:
    /// Each wheel event zooms by this factor (in) or its inverse (out).
    static constexpr double ZOOM_STEP = 1.2;
    /// Zooming in is refused from this horizontal scale up...
    static constexpr double MAX_ZOOM_SCALE = 20.0;
    /// ...and zooming out from this one down. One step may pass either limit.
    static constexpr double MIN_ZOOM_SCALE = 0.05;
    /// view_scale() never goes below this, so lengths divided by it stay finite.
    static constexpr double MIN_VIEW_SCALE = 0.01;

    explicit ZoomPanImageView(QWidget* parent = nullptr);

    /// Shows `pixmap` as the scene's only item at the origin, lets the subclass react through
    /// image_changed(), then fits the view to it. An empty pixmap leaves nothing to fit.
    void set_image(const QPixmap& pixmap);
    /// Fits the whole image into the viewport keeping its aspect and refits on later resizes;
    /// nothing without an image.
    void fit_to_image();

    /// The shown image in scene units, (0, 0, width, height); empty before an image is shown.
    const QRectF& image_rect() const { return _image_rect; }
    /// Whether the view is fitted and refits on resize.
    bool is_fitted() const { return _fitted; }
    bool is_panning() const { return _panning; }
    /// Viewport pixels per image pixel, at least MIN_VIEW_SCALE: divide on-screen sizes by it.
    double view_scale() const;

protected:
    /// Replaces the scene's content by `pixmap` and leaves the fitted state; does not fit.
    /// For subclasses whose own "show" must place something between showing and fitting.
    void show_pixmap(const QPixmap& pixmap);
    /// Called by set_image after the image is shown and before the fit.
    virtual void image_changed() {}

    /// Scales the view by `factor` about the transformation anchor and leaves the fitted state.
    void zoom_by(double factor);
    /// Fits `target` (scene units) into the viewport keeping its aspect; leaves the fitted state.
    void zoom_to_rect(const QRectF& target);

    /// Starts a pan at viewport position `position` and shows the closed hand.
    void begin_pan(const QPointF& position);
    /// Moves the scroll bars by the whole-pixel movement since the last step (halves to even);
    /// the fractional rest of each step is dropped.
    void continue_pan(const QPointF& position);
    /// Ends the pan and restores the viewport's cursor.
    void end_pan();

    // The shared convention: a middle press pans, a move pans while panning, a middle release
    // ends the pan; the rest goes to QGraphicsView. Overrides may call these when idle
    // (AnchorUnderMouse needs hover moves to reach QGraphicsView).
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    /// Fits, whatever the button; the double click never counts as a further press.
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    /// One zoom step per event within the scale limits; always accepted, so it never scrolls.
    void wheelEvent(QWheelEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QGraphicsScene* _scene;
    QRectF _image_rect;
    bool _panning = false;
    QPointF _pan_last;
    bool _fitted = false;
};

}  // namespace morvane_capture::ui
