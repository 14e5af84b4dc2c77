/*
 * Lets the user outline the area to process on a capture preview and writes it as a black and
 * white PNG at the capture's full size. Points are kept in preview pixels throughout editing and
 * are scaled to capture pixels only when the mask is drawn. Slow previews and automatic outlines
 * run on pool threads and come back as queued signals carrying a request number; the dialog
 * compares it with its current counter and drops late answers. A busy flag, the shown image and
 * the point count together decide which controls are enabled. A stored mask is turned back into
 * points once, for the first image shown.
 */
#include "morvane_capture/ui/material_tools.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QThreadPool>
#include <QVBoxLayout>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/support/atomic_file.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/ids.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/ui/dialogs.h"
#include "morvane_capture/ui/material_tools_detail.h"
#include "morvane_capture/ui/polygon_geometry.h"
#include "morvane_capture/ui/thread_handoff.h"

namespace morvane_capture::ui {

namespace {

// The overlay keeps the accent whatever the colour scheme.
const QColor ACCENT(0x76, 0x57, 0xFF);
// The last number is the alpha: 145 of 255 darkens the excluded area by about 57 percent and
// leaves the picture visible beneath.
const QColor SHADE(0, 0, 0, 145);
const QColor TINT(118, 87, 255, 30);
const QColor SELECTED_HANDLE(0xFF, 0xFF, 0xFF);

// Keeps the order of the points, so an index the geometry functions return for the copy is valid
// for the original list as well.
std::vector<polygon::Point> geometry_points(const std::vector<QPointF>& points) {
    std::vector<polygon::Point> out;
    out.reserve(points.size());
    for (const QPointF& p : points) out.push_back({p.x(), p.y()});
    return out;
}

}  // namespace

// ---------------------------------------------------------------- polygon view

MaterialPolygonView::MaterialPolygonView(QWidget* parent) : ZoomPanImageView(parent) {}

// Replaces the whole outline. Points are limited to the shown image, and the selection is dropped
// because its index referred to the old list. The signal goes out even when the count stays the
// same, so listeners may get the same number twice.
void MaterialPolygonView::set_points(const std::vector<QPointF>& points) {
    _points.clear();
    _points.reserve(points.size());
    for (const QPointF& p : points) _points.push_back(_clamp(p));
    _selected_index.reset();
    emit points_changed(static_cast<int>(_points.size()));
    viewport()->update();
}

// Runs between showing a new pixmap and fitting it, and pulls the existing points into the new
// image's rectangle. The number of points does not change, so no signal is sent.
void MaterialPolygonView::image_changed() {
    for (QPointF& p : _points) p = _clamp(p);
    viewport()->update();
}

// Without an image there is no rectangle to limit to, and the point passes through unchanged;
// image_changed limits it once an image arrives.
QPointF MaterialPolygonView::_clamp(QPointF point) const {
    const QRectF& r = image_rect();
    if (r.isEmpty()) return point;
    const polygon::Point c = polygon::clamp_point({point.x(), point.y()}, r.left(), r.top(), r.right(), r.bottom());
    return {c.x, c.y};
}

// Converts a distance on the screen to image pixels, so a handle is equally easy to hit at any
// zoom: at a view scale of 0.5 the reach in image pixels is twice the constant.
double MaterialPolygonView::_tolerance() const { return HIT_TOLERANCE / view_scale(); }

std::optional<int> MaterialPolygonView::_nearest_vertex(QPointF point) const {
    const auto hit = polygon::nearest_vertex(geometry_points(_points), {point.x(), point.y()}, _tolerance());
    if (!hit) return std::nullopt;
    return static_cast<int>(*hit);
}

// Maps the pointer to image pixels and limits it to the image, so a click or drag beyond the
// border places the point on the border.
QPointF MaterialPolygonView::_pointer_point(const QMouseEvent* event) const {
    return _clamp(mapToScene(event->position().toPoint()));
}

// The index must be in range, and callers make sure that more than three points exist so that an
// area remains. Points behind the removed one move down by one, which is why the selection is
// cleared. Repainting is left to the caller.
void MaterialPolygonView::_remove_vertex(int index) {
    _points.erase(_points.begin() + index);
    _selected_index.reset();
    emit points_changed(static_cast<int>(_points.size()));
}

// Paints in scene units over the pixmap: first the shading and tint, then the line, then the
// handles, so that the handles stay on top. Sizes meant for the screen are divided by the view
// scale.
void MaterialPolygonView::drawForeground(QPainter* painter, const QRectF& rect) {
    QGraphicsView::drawForeground(painter, rect);
    if (image_rect().isEmpty() || !_overlay_visible) return;
    painter->save();
    const QPolygonF outline(QList<QPointF>(_points.begin(), _points.end()));
    if (_points.size() >= 3) {
        // Odd-even throughout, as the mask is filled: an area the outline winds around twice
        // is outside, so it is shaded and not tinted.
        QPainterPath shade;
        shade.setFillRule(Qt::OddEvenFill);
        // Rectangle and outline share one path. A spot inside the image but outside the outline is
        // enclosed once and gets filled; a spot inside both is enclosed twice and stays clear.
        shade.addRect(image_rect());
        shade.addPolygon(outline);
        // addPolygon leaves its subpath open; closing it adds the edge from the last point back to
        // the first.
        shade.closeSubpath();
        painter->fillPath(shade, SHADE);
        QPainterPath tint;
        tint.setFillRule(Qt::OddEvenFill);
        tint.addPolygon(outline);
        tint.closeSubpath();
        painter->fillPath(tint, TINT);
    }
    const double scale = view_scale();
    QPen pen(ACCENT);
    // The painter's transform multiplies this width by the scale again: a line meant to be 2
    // pixels wide is set to 8 units at scale 0.25 and appears 2 pixels wide.
    pen.setWidthF(LINE_WIDTH / scale);
    painter->setPen(pen);
    // Two points already show as a line, though they enclose nothing to shade or tint yet.
    if (_points.size() >= 2) {
        painter->setBrush(Qt::NoBrush);
        painter->drawPolygon(outline);
    }
    const double radius = HANDLE_RADIUS / scale;
    for (std::size_t i = 0; i < _points.size(); ++i) {
        const bool selected = _selected_index && static_cast<std::size_t>(*_selected_index) == i;
        painter->setBrush(selected ? SELECTED_HANDLE : ACCENT);
        painter->drawEllipse(_points[i], radius, radius);
    }
    painter->restore();
}

// The order of the tests matters: the middle button comes first so that it pans whatever lies
// under the pointer, and the check for an image comes before any code that edits points.
void MaterialPolygonView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton) {
        ZoomPanImageView::mousePressEvent(event);  // starts the pan
        return;
    }
    if (image_rect().isEmpty()) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    const QPointF point = _pointer_point(event);
    const std::optional<int> hit = _nearest_vertex(point);
    if (event->button() == Qt::RightButton) {
        // Removal needs a fourth point, so a right click can never reduce a finished area to fewer
        // than three points.
        if (hit && _points.size() > 3) {
            _remove_vertex(*hit);
        } else {
            // Nothing to remove: the overlay steps aside while the button is held.
            _overlay_visible = false;
        }
        viewport()->update();
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton) {
        QGraphicsView::mousePressEvent(event);
        return;
    }
    // A left press either grabs the vertex under the pointer or inserts one there. Both end with
    // the same selected and dragged index, so a new point can be moved at once without releasing
    // the button.
    int index = 0;
    bool added = false;
    if (hit) {
        index = *hit;
    } else {
        // The geometry helper chooses where in the ring the point belongs; points from that
        // position on move up by one, and the new point takes the position as its index.
        const std::size_t position = polygon::insert_position(geometry_points(_points), {point.x(), point.y()});
        _points.insert(_points.begin() + static_cast<std::ptrdiff_t>(position), point);
        index = static_cast<int>(position);
        added = true;
    }
    _selected_index = index;
    _drag_index = index;
    // Sent only after the list and both indices agree, since receivers run immediately and may
    // read the points. Grabbing an existing vertex leaves the count alone and sends nothing.
    if (added) emit points_changed(static_cast<int>(_points.size()));
    viewport()->update();
    event->accept();
}

void MaterialPolygonView::mouseMoveEvent(QMouseEvent* event) {
    // A pan takes precedence over a vertex drag, so a middle press during a drag moves the picture
    // and not the point.
    if (is_panning()) {
        ZoomPanImageView::mouseMoveEvent(event);
        return;
    }
    if (_drag_index) {
        // The index may point past the end after a removal during the drag: then the drag
        // has nothing left to move.
        if (*_drag_index < static_cast<int>(_points.size())) {
            // The point is limited to the image as it moves. No signal is sent because the count
            // is unchanged.
            _points[static_cast<std::size_t>(*_drag_index)] = _pointer_point(event);
            viewport()->update();
        }
        event->accept();
        return;
    }
    // Hover moves reach QGraphicsView, which tracks the pointer for zooming under it.
    ZoomPanImageView::mouseMoveEvent(event);
}

void MaterialPolygonView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::MiddleButton && is_panning()) {
        ZoomPanImageView::mouseReleaseEvent(event);
        return;
    }
    if (event->button() == Qt::RightButton) {
        // Brings the overlay back after a press that hid it. After a press that removed a point it
        // was visible already, and this changes nothing.
        _overlay_visible = true;
        viewport()->update();
        event->accept();
        return;
    }
    if (event->button() == Qt::LeftButton && _drag_index) {
        // Only the drag ends here. The selection stays, so that Delete or Backspace can remove the
        // point just clicked.
        _drag_index.reset();
        event->accept();
        return;
    }
    QGraphicsView::mouseReleaseEvent(event);
}

void MaterialPolygonView::keyPressEvent(QKeyEvent* event) {
    const bool removal_key = event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace;
    // The selected index is in range here because each change to the length of the list either
    // clears it or sets it anew. With three points or fewer the key goes on to the base class.
    if (removal_key && _selected_index && _points.size() > 3) {
        _remove_vertex(*_selected_index);
        viewport()->update();
        event->accept();
        return;
    }
    QGraphicsView::keyPressEvent(event);
}

// ---------------------------------------------------------------- mask file

fs::path write_polygon_material_mask(const fs::path& path, QSize image_size, QSize display_size,
                                     const std::vector<QPointF>& points) {
    // The arguments are checked before any drawing or file access. The display size is a divisor
    // in capture_vertices, so a zero there would ruin the scaling.
    if (points.size() < 3) throw DatasetError("Add at least three points.");
    if (display_size.width() < 1 || display_size.height() < 1) throw DatasetError("Could not read the image size.");
    // A capture size below one pixel has no mask to draw; refused before anything is made.
    if (image_size.width() < 1 || image_size.height() < 1) throw DatasetError("Could not read the image size.");

    std::vector<uchar> png;
    // The PNG is built completely in memory before the file system is touched, so a failure while
    // drawing or encoding leaves a mask saved earlier as it was.
    try {
        cv::Mat mask = cv::Mat::zeros(image_size.height(), image_size.width(), CV_8UC1);
        const std::vector<std::vector<cv::Point>> polygons{detail::capture_vertices(image_size, display_size, points)};
        // LINE_8 draws hard edges without smoothing, so the mask holds only 0 and 255 and needs no
        // threshold to tell inside from outside.
        cv::fillPoly(mask, polygons, cv::Scalar(255), cv::LINE_8, 0);
        cv::imencode(".png", mask, png);
    } catch (const cv::Exception& e) {
        // OpenCV reports a failed allocation as its own exception type; it is translated so that
        // callers see the standard one. Other OpenCV errors pass on unchanged.
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        throw;
    }

    // A bare file name has an empty parent path, which stands for the current folder and is
    // spelled out as a dot.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    try {
        support::create_directories(folder);
        // For a target called mask.png this builds a name of the form .mask.png.<hex>.tmp in the
        // same folder. Being in that folder keeps both names on one file system, and the random
        // part keeps two writers from using the same temporary file.
        std::string temporary_name = ".";
        temporary_name += support::path_name(path);
        temporary_name += '.';
        temporary_name += support::random_uuid_hex();
        temporary_name += ".tmp";
        support::atomic_write_bytes(path, folder / temporary_name,
                                    std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                                    /*sync=*/false);
    } catch (const std::system_error&) {
        // Raised while the system error is still being handled, so that it can travel along as the
        // cause that save_failure_text looks up.
        raise_from_current(DatasetError("Could not save the mask: " + path.string()));
    }
    return path;
}

namespace detail {

// Scales each axis on its own from preview to capture pixels. With a preview of 1600 by 1000 and a
// capture of 6400 by 4000, the point (100.3, 1000) becomes (401.2, 4000), is limited to (401.2,
// 3999) and ends as (401, 3999). Both sizes must be at least 1, which write_polygon_material_mask
// checks beforehand.
std::vector<cv::Point> capture_vertices(QSize image_size, QSize display_size, const std::vector<QPointF>& points) {
    const int width = image_size.width();
    const int height = image_size.height();
    const double scale_x = static_cast<double>(width) / display_size.width();
    const double scale_y = static_cast<double>(height) / display_size.height();
    std::vector<cv::Point> vertices;
    vertices.reserve(points.size());
    for (const QPointF& p : points) {
        // Limited first, then rounded (halves to even).
        const double x = std::min(std::max(p.x() * scale_x, 0.0), width - 1.0);
        const double y = std::min(std::max(p.y() * scale_y, 0.0), height - 1.0);
        vertices.emplace_back(static_cast<int>(std::nearbyint(x)), static_cast<int>(std::nearbyint(y)));
    }
    return vertices;
}

// Reduces a mask to the simplified outer contour of its largest region. Holes and smaller regions
// are dropped, since the editor holds a single outline. An empty or entirely zero mask gives no
// points.
std::vector<QPointF> polygon_from_mask(const cv::Mat& mask) {
    if (mask.empty()) return {};
    // The comparison yields an 8-bit image of 0 and 255, the kind findContours accepts, whatever
    // depth the single-channel mask has.
    const cv::Mat selected = mask != 0;
    std::vector<std::vector<cv::Point>> contours;
    cv::findContours(selected, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    if (contours.empty()) return {};
    std::size_t best = 0;
    double best_area = cv::contourArea(contours[0]);
    for (std::size_t i = 1; i < contours.size(); ++i) {
        const double area = cv::contourArea(contours[i]);
        // A strict comparison keeps the first contour on a tie. Lines and dots have an area of
        // zero, so when nothing larger exists the first of them is used.
        if (area > best_area) {
            best = i;
            best_area = area;
        }
    }
    const std::vector<cv::Point>& contour = contours[best];
    // The allowed deviation grows with the perimeter: 2000 pixels around permit 12, while anything
    // below about 333 uses the minimum of 2. A larger value gives fewer handles and a coarser
    // outline.
    const double epsilon = std::max(2.0, 0.006 * cv::arcLength(contour, true));
    std::vector<cv::Point> simplified;
    cv::approxPolyDP(contour, simplified, epsilon, true);
    std::vector<QPointF> out;
    if (simplified.size() >= 3) {
        out.reserve(simplified.size());
        for (const cv::Point& p : simplified) out.emplace_back(p.x, p.y);
        return out;
    }
    // A line or a dot collapses under simplification: its box still gives an editable shape.
    const cv::Rect box = cv::boundingRect(contour);
    // A box's width counts pixels, so the last column is one less than x plus width: x 10 and
    // width 1 give a right edge of 10. For a single dot the four corners coincide, yet the result
    // still meets the three-point minimum.
    const int right = box.x + box.width - 1;
    const int bottom = box.y + box.height - 1;
    return {QPointF(box.x, box.y), QPointF(right, box.y), QPointF(right, bottom), QPointF(box.x, bottom)};
}

// Copies whole source pixels without blending them, so no in-between values appear in a mask. The
// source columns and rows are worked out once as tables and then used for the copy.
cv::Mat resize_nearest_centres(const cv::Mat& image, QSize size) {
    const int width = size.width();
    const int height = size.height();
    CV_Assert(width >= 1 && height >= 1 && !image.empty() && image.dims == 2);
    // OpenCV's nearest modes sample at pixel corners (INTER_NEAREST) or shift by half a
    // source pixel (INTER_NEAREST_EXACT); the centre of each target pixel is wanted here.
    auto sources = [](int target, int source) {
        std::vector<int> index(static_cast<std::size_t>(target));
        for (int i = 0; i < target; ++i) {
            // Takes the source pixel beneath the centre of each target pixel. From 4 to 2 pixels
            // the indices are 1 and 3; from 2 to 4 they are 0, 0, 1, 1. Adding 0.5 first makes the
            // whole calculation floating point, and the limit on the next line guards the last
            // index against rounding up.
            const int s = static_cast<int>(std::floor((i + 0.5) * source / target));
            index[static_cast<std::size_t>(i)] = std::min(s, source - 1);
        }
        return index;
    };
    const std::vector<int> xs = sources(width, image.cols);
    const std::vector<int> ys = sources(height, image.rows);
    cv::Mat out(height, width, image.type());
    // Pixels are copied as plain bytes of this size, so the function works for any depth and
    // channel count.
    const std::size_t pixel = image.elemSize();
    for (int y = 0; y < height; ++y) {
        const uchar* src = image.ptr<uchar>(ys[static_cast<std::size_t>(y)]);
        uchar* dst = out.ptr<uchar>(y);
        for (int x = 0; x < width; ++x) {
            std::copy_n(src + static_cast<std::size_t>(xs[static_cast<std::size_t>(x)]) * pixel, pixel,
                        dst + static_cast<std::size_t>(x) * pixel);
        }
    }
    return out;
}

// ---------------------------------------------------------------- automatic outline

std::vector<QPointF> suggest_outline(const QImage& image, const SubjectMaskEstimator& estimator) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);  // grey gives equal channels
    cv::Mat albedo;
    // The view borrows the buffer of rgb, which is why the converted image has a name and outlives
    // this call. convertTo writes to memory of its own and maps 0 to 255 onto 0 to 1.
    rgb_view(rgb).convertTo(albedo, CV_32FC3, 1.0 / 255.0);
    const cv::Mat mask = estimator ? estimator(albedo).material_mask
                                   : estimate_material_mask(albedo, std::nullopt, 1).material_mask;
    std::vector<QPointF> points = polygon_from_mask(mask);
    if (points.size() < 3) throw DatasetError("Could not identify an outline. Draw the area manually.");
    // The mask may have another size than the image, and callers expect image pixels. A mask 800
    // wide for an image 1600 wide gives a factor of 2, so x 300 becomes 600.
    const double scale_x = static_cast<double>(rgb.width()) / mask.cols;
    const double scale_y = static_cast<double>(rgb.height()) / mask.rows;
    for (QPointF& p : points) p = QPointF(p.x() * scale_x, p.y() * scale_y);
    return points;
}

PreviewResult display_image(const fs::path& path, QSize maximum_size) { return load_display_image(path, maximum_size); }

OutlineSignals::~OutlineSignals() { tsan_acquire(this); }  // after a pool thread's deleteLater

// The deep copy gives the pool thread pixels of its own, independent of what the dialog does with
// its image. The signals object is created here so that it belongs to the constructing thread,
// which lets results from the pool arrive there queued.
OutlineTask::OutlineTask(int request_id, const QImage& image, OutlineFunction outline)
    : request_id_(request_id),
      image_(image.copy()),
      outline_(outline ? std::move(outline) : OutlineFunction([](const QImage& i) { return suggest_outline(i); })),
      signals_(new OutlineSignals) {
    // Counterpart of the tsan_release calls in run, which mark the same signals object just before
    // each emit.
    tsan_acquire_on_delivery(signals_.get(), &OutlineSignals::loaded, &OutlineSignals::failed);
}

// Executes on the pool thread. Exceptions from the outline function, such as the one for a missing
// outline, become the text of the failed signal.
void OutlineTask::run() noexcept {
    report_once([&] { return outline_(image_); },
                [&](const std::vector<QPointF>& points) {
                    QList<QPointF> answer(points.begin(), points.end());
                    tsan_release(signals_.get());
                    emit signals_->loaded(request_id_, answer);
                },
                [&](const QString& message) {
                    tsan_release(signals_.get());
                    emit signals_->failed(request_id_, message);
                });
}

void start_outline_task(std::shared_ptr<OutlineTask> task) {
    start_shared_task(*QThreadPool::globalInstance(), std::move(task));
}

}  // namespace detail

// ---------------------------------------------------------------- dialog

namespace {

// Made without a parent: the layout the label is added to gives it one, and with it an owner.
QLabel* make_label(const QString& text, const char* role = nullptr, bool wrap = false) {
    auto* label = new QLabel(text);
    if (role != nullptr) label->setProperty("role", role);
    label->setWordWrap(wrap);
    return label;
}

// Return must never press a button here: after a click in the view it would reach the first
// auto-default button, "Auto outline", and replace the polygon just drawn.
QPushButton* make_button(const QString& text, const char* variant = nullptr, const QString& tooltip = {}) {
    auto* button = new QPushButton(text);
    button->setAutoDefault(false);
    button->setDefault(false);
    if (variant != nullptr) button->setProperty("variant", variant);
    if (!tooltip.isEmpty()) button->setToolTip(tooltip);
    return button;
}

QString file_name_text(const fs::path& path) { return visible_text(path_text(fs::path(support::path_name(path)))); }

// The writer's sentence names the file; the system's reason beneath it ("Permission denied",
// "No space left on device") is what the user can act on, so it follows on a line of its own.
QString save_failure_text(const DatasetError& error) {
    QString text = QString::fromUtf8(error.what());
    if (const std::exception_ptr cause = nested_cause(error)) {
        // An exception_ptr cannot be inspected directly, so the cause is thrown again and sorted
        // by type. A failed write to a full disk thus shows the writer's sentence, a blank line
        // and the system's reason.
        try {
            std::rethrow_exception(cause);
        } catch (const std::system_error& system_error) {
            text += "\n\n" + QString::fromStdString(system_error.code().message());
        } catch (...) {
            // Another kind of cause has no reason the user could act on.
        }
    }
    return text;
}

}  // namespace

// Passes a handler to guarded together with this dialog and its title. The first load and the
// signal handlers connected in this file go through here; Cancel is wired straight to reject.
template <class F>
void MaterialMaskDialog::_slot(F&& fn) {
    guarded(this, TITLE, std::forward<F>(fn));
}

// Fills in a default for each service the caller left empty, so a test can replace a single one.
// This must precede the first load, which already calls the quick loader and may show a message.
MaterialMaskDialog::MaterialMaskDialog(const fs::path& dataset_folder, const std::vector<fs::path>& captures,
                                       QWidget* parent, MaterialMaskServices services)
    : QDialog(parent), dataset(dataset_folder), image_paths(captures), _services(std::move(services)) {
    if (!_services.previews.quick) _services.previews.quick = PreviewServices{}.quick;
    if (!_services.previews.full) {
        _services.previews.full = [](const fs::path& path) { return detail::display_image(path); };
    }
    if (!_services.outline) {
        // The estimator is captured by value and not through the dialog, because the outline runs
        // on a pool thread and may still be running when the dialog is gone.
        _services.outline = [estimator = _services.estimate_material_mask](const QImage& image) {
            return detail::suggest_outline(image, estimator);
        };
    }
    if (!_services.prompts.critical) {
        _services.prompts.critical = [](QWidget* p, const QString& title, const QString& text) {
            show_message(p, QMessageBox::Critical, title, text);
        };
    }
    if (!_services.prompts.warning) {
        _services.prompts.warning = [](QWidget* p, const QString& title, const QString& text) {
            show_message(p, QMessageBox::Warning, title, text);
        };
    }
    _build();
    // The first load is started by hand: the combo box chose its first item while it was being
    // filled, before its signal was connected. It has to follow _build, which creates the widgets
    // it uses.
    _slot([this] { _load_current_image(); });
}

// Tasks still running keep themselves alive through the pool; their late signals reach no one.
MaterialMaskDialog::~MaterialMaskDialog() = default;

void MaterialMaskDialog::_build() {
    setWindowTitle(TITLE);
    setModal(true);
    resize(fit_to_screen(this, QSize(1180, 760)));

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(16, 14, 16, 14);
    root->setSpacing(12);
    root->addWidget(make_label("Choose the area to process", "pageTitle"));
    root->addWidget(make_label(
        "Click at least three points around the area. Drag to adjust. Right-click a point to remove it.", nullptr,
        true));

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setChildrenCollapsible(false);
    view = new MaterialPolygonView;
    splitter->addWidget(view);

    auto* panel = new QFrame;
    panel->setProperty("role", "panel");
    auto* side = new QVBoxLayout(panel);
    side->setContentsMargins(14, 12, 14, 12);
    side->setSpacing(9);
    side->addWidget(make_label("Image", "fieldLabel"));
    image_combo = new QComboBox;
    // Items are added in the order of image_paths, so the current index also selects the path. The
    // full path is kept as item data for the failure message.
    for (const fs::path& path : image_paths) image_combo->addItem(file_name_text(path), path_text(path));
    side->addWidget(image_combo);
    preview_progress = busy_strip();
    side->addWidget(preview_progress);
    preview_status = make_label(QString(), "muted", true);
    preview_status->setTextFormat(Qt::PlainText);  // file names and error texts are not markup
    preview_status->hide();
    side->addWidget(preview_status);
    point_count = make_label(QString(), "muted");
    side->addWidget(point_count);
    auto_outline_button = make_button("Auto outline", nullptr,
                                      "Suggest an outer outline from this image. Review and edit it before saving.");
    side->addWidget(auto_outline_button);
    rectangle_button = make_button("Rectangle", nullptr, "Replace the mask with an inset rectangle.");
    side->addWidget(rectangle_button);
    clear_button = make_button("Clear", "ghost", "Remove all points and draw a new mask.");
    side->addWidget(clear_button);
    auto* fit_button = make_button("Fit", "ghost", "Fit the image in the window.");
    side->addWidget(fit_button);
    side->addWidget(make_label("Scroll to zoom · Middle-drag to pan", "muted", true));
    side->addWidget(make_label("Everything inside the outline is included. Save to apply the mask. Without a saved "
                               "mask, the whole image is processed.",
                               "muted", true));
    side->addStretch(1);
    splitter->addWidget(panel);
    // Extra width goes to the picture, while the side panel keeps its size when the window grows.
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    splitter->setSizes({870, 290});
    root->addWidget(splitter, 1);

    auto* actions = new QHBoxLayout;
    actions->addStretch();
    auto* cancel_button = make_button("Cancel", "ghost");
    actions->addWidget(cancel_button);
    save_button = make_button("Save", "primary");
    save_button->setEnabled(false);
    actions->addWidget(save_button);
    root->addLayout(actions);

    connect(view, &MaterialPolygonView::points_changed, this,
            [this](int count) { _slot([&] { _update_point_count(count); }); });
    connect(image_combo, &QComboBox::currentIndexChanged, this, [this](int) { _slot([&] { _load_current_image(); }); });
    connect(auto_outline_button, &QPushButton::clicked, this, [this] { _slot([&] { _auto_outline(); }); });
    connect(rectangle_button, &QPushButton::clicked, this, [this] { _slot([&] { _apply_rectangle(); }); });
    connect(clear_button, &QPushButton::clicked, this, [this] { _slot([&] { view->set_points({}); }); });
    connect(fit_button, &QPushButton::clicked, this, [this] { _slot([&] { view->fit_to_image(); }); });
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_button, &QPushButton::clicked, this, [this] { _slot([&] { _save(); }); });

    // No image has been loaded yet, so this leaves the editing buttons and Save disabled.
    _refresh_controls();
}

// Both accept and reject end up here, so saving, cancelling and closing are treated alike. Running
// tasks are not stopped; advancing the counters makes the handlers ignore what they deliver.
void MaterialMaskDialog::done(int result) {
    // Whatever a running task reports from now on is stale.
    ++_preview_request_id;
    ++_outline_request_id;
    QDialog::done(result);
}

// Advances both counters, because an outline computed for the previous image must not land on the
// new one. The quick loader is tried on this thread first; only when it returns nothing is a task
// started for the full load.
void MaterialMaskDialog::_load_current_image() {
    ++_preview_request_id;
    ++_outline_request_id;
    // The kept path, not the item's text: a name that is not valid in the locale's encoding
    // would not survive a round trip through QString.
    const int index = image_combo->currentIndex();
    // An empty list of captures gives index -1, and the dialog then stays open with editing
    // disabled.
    if (index < 0 || static_cast<std::size_t>(index) >= image_paths.size()) {
        _refresh_controls();
        return;
    }
    const fs::path& path = image_paths[static_cast<std::size_t>(index)];
    if (std::optional<PreviewResult> quick = _services.previews.quick(path)) {
        // Also removes a status text left by an earlier outline or failed load.
        _set_preview_busy(false);
        _apply_loaded_image(quick->image, quick->original_size);
        return;
    }
    const int request_id = _preview_request_id;
    _set_preview_busy(true, "Loading " + file_name_text(path) + QChar(0x2026));
    auto task = std::make_shared<PreviewLoadTask>(request_id, path, _services.previews.full);
    // Connected before the task starts, since a signal sent without a receiver is lost. With the
    // dialog as receiver the call is queued to the GUI thread, and it is dropped if the dialog has
    // been destroyed.
    connect(task->load_signals(), &PreviewLoadSignals::loaded, this,
            [this](int id, const QImage& image, const QSize& size) { _slot([&] { _preview_loaded(id, image, size); }); });
    connect(task->load_signals(), &PreviewLoadSignals::failed, this,
            [this](int id, const QString& message) { _slot([&] { _preview_failed(id, message); }); });
    // The entry shares ownership of the task and lets _preview_failed find the path that was
    // requested. The handlers erase it.
    _preview_tasks[request_id] = task;
    start_preview_task(std::move(task));
}

// The flag is set before the controls are refreshed, because they read it. Any tooltip is cleared
// on each call, so a caller that wants one must set it afterwards.
void MaterialMaskDialog::_set_preview_busy(bool busy, const QString& message) {
    _busy = busy;
    _refresh_controls();
    preview_progress->setVisible(busy);
    preview_status->setText(message);
    preview_status->setToolTip(QString());
    preview_status->setVisible(!message.isEmpty());
}

// Derives the enabled state of the controls from the current data alone, so it can be called at
// any time and in any order. While busy the combo box is locked too, which keeps the user from
// switching images during a load.
void MaterialMaskDialog::_refresh_controls() {
    const bool editable = _display_image.has_value() && !_busy;
    image_combo->setEnabled(!_busy);
    view->setEnabled(editable);
    auto_outline_button->setEnabled(editable);
    rectangle_button->setEnabled(editable);
    clear_button->setEnabled(editable);
    save_button->setEnabled(editable && view->points().size() >= 3);
}

void MaterialMaskDialog::_auto_outline() {
    if (_busy || !_display_image) return;
    // Incremented before use, so this request is now the current one and earlier outline requests
    // count as outdated.
    const int request_id = ++_outline_request_id;
    _set_preview_busy(true, QStringLiteral("Finding an outline") + QChar(0x2026));
    auto task = std::make_shared<detail::OutlineTask>(request_id, *_display_image, _services.outline);
    connect(task->outline_signals(), &detail::OutlineSignals::loaded, this,
            [this](int id, const QList<QPointF>& points) { _slot([&] { _outline_loaded(id, points); }); });
    connect(task->outline_signals(), &detail::OutlineSignals::failed, this,
            [this](int id, const QString& message) { _slot([&] { _outline_failed(id, message); }); });
    _outline_tasks[request_id] = task;
    detail::start_outline_task(std::move(task));
}

void MaterialMaskDialog::_outline_loaded(int request_id, const QList<QPointF>& points) {
    // The task is released even when its answer is outdated; otherwise dropped requests would stay
    // in the map until the dialog is destroyed.
    _outline_tasks.erase(request_id);
    if (request_id != _outline_request_id) return;
    _set_preview_busy(false, "Review the outline, then Save to apply it.");
    view->set_points(std::vector<QPointF>(points.begin(), points.end()));
}

// Leaves the existing points alone, so a failed suggestion costs the user nothing already drawn.
// The technical reason goes into the tooltip, set last because _set_preview_busy clears it.
void MaterialMaskDialog::_outline_failed(int request_id, const QString& message) {
    _outline_tasks.erase(request_id);
    if (request_id != _outline_request_id) return;
    _set_preview_busy(false, "Could not suggest an outline. Draw it manually or choose another image.");
    // Tooltips guess whether a text is markup; the message is shown as written.
    preview_status->setToolTip("<qt>" + message.toHtmlEscaped() + "</qt>");
}

void MaterialMaskDialog::_preview_loaded(int request_id, const QImage& image, QSize original_size) {
    _preview_tasks.erase(request_id);
    if (request_id != _preview_request_id) return;
    _set_preview_busy(false);
    _apply_loaded_image(image, original_size);
}

void MaterialMaskDialog::_preview_failed(int request_id, const QString& message) {
    // The task is taken out of the map before the number is compared, so outdated failures are
    // cleaned up as well. Holding it here keeps its path available for the message.
    std::shared_ptr<PreviewLoadTask> task;
    if (const auto it = _preview_tasks.find(request_id); it != _preview_tasks.end()) {
        task = it->second;
        _preview_tasks.erase(it);
    }
    if (request_id != _preview_request_id) return;
    _set_preview_busy(false, "Could not load image");
    const QString path = task ? path_text(task->path()) : image_combo->currentData().toString();
    _services.prompts.critical(this, TITLE, "Could not open " + path + ": " + message);
}

void MaterialMaskDialog::_apply_loaded_image(const QImage& image, QSize original_size) {
    try {
        const QSize previous_size = _display_size;
        // Copied before set_image, which limits the view's own points to the new image. Going from
        // 1600 to 800 pixels wide, x 1200 would be cut to 800, whereas scaling the copy gives the
        // correct 600.
        const std::vector<QPointF> previous_points = view->points();
        _display_image = image;
        _display_size = image.size();
        _original_size = original_size;
        view->set_image(QPixmap::fromImage(image));
        if (!previous_points.empty() && previous_size != _display_size) {
            // Per axis, so the outline keeps its place on a preview of another shape.
            const double scale_x = static_cast<double>(_display_size.width()) / previous_size.width();
            const double scale_y = static_cast<double>(_display_size.height()) / previous_size.height();
            std::vector<QPointF> rescaled;
            rescaled.reserve(previous_points.size());
            for (const QPointF& p : previous_points) rescaled.emplace_back(p.x() * scale_x, p.y() * scale_y);
            view->set_points(rescaled);
        }
        // Only the first image brings in the stored mask; later ones keep the outline being
        // edited. The flag is set before loading, so a mask that cannot be read is reported once
        // and not again for each image.
        if (!_initialized) {
            _initialized = true;
            _load_existing_mask();
        }
        // Needed even if no points were set above: the controls must still learn that an image is
        // now available.
        _update_point_count(static_cast<int>(view->points().size()));
    } catch (const std::exception& e) {
        // The preview may already be shown: it stays editable.
        _refresh_controls();
        _services.prompts.critical(this, TITLE, "Could not show the image: " + describe(e));
    }
}

// Turns the saved mask into an editable outline in preview pixels. It needs _display_size, so an
// image must have been applied before. A file that is absent leaves the view as it is.
void MaterialMaskDialog::_load_existing_mask() {
    const fs::path path = dataset / CAPTURE_MASK_FILENAME;
    std::vector<QPointF> points;
    try {
        if (!support::is_regular_file(path)) return;
        (void)open_image(path);  // the image size limit, before anything is decoded
        const cv::Mat grey = read_stored_grey8(path);
        // Brought to the preview's size first, so the contour's coordinates need no further
        // scaling. For a mask 6400 wide and a preview 1600 wide, column 10 reads source column 42.
        const cv::Mat stretched = detail::resize_nearest_centres(grey, _display_size);
        // The middle of the 8-bit range separates the two sides: 127 counts as outside and 128 as
        // inside.
        points = detail::polygon_from_mask(stretched >= 128);
    } catch (const DatasetError&) {
        // Passed on to _apply_loaded_image, which shows the text to the user, unlike the system
        // errors below.
        throw;
    } catch (const std::system_error&) {
        return;  // missing or unreadable: no outline to resume
    }
    if (points.size() < 3) return;
    view->set_points(points);
}

// Insets each side by 15 percent of the preview. At 1600 by 1000 the margins are 240 and 150,
// giving corners from (240, 150) to (1360, 850). Earlier points are replaced.
void MaterialMaskDialog::_apply_rectangle() {
    const double width = _display_size.width();
    const double height = _display_size.height();
    const double margin_x = width * 0.15;
    const double margin_y = height * 0.15;
    view->set_points({QPointF(margin_x, margin_y), QPointF(width - margin_x, margin_y),
                      QPointF(width - margin_x, height - margin_y), QPointF(margin_x, height - margin_y)});
}

// Refreshes the controls as well, because the third point is what enables Save.
void MaterialMaskDialog::_update_point_count(int count) {
    point_count->setText(QString::number(count) + (count == 1 ? " point" : " points"));
    _refresh_controls();
}

void MaterialMaskDialog::_save() {
    // The button's state already combines the conditions for saving: an image is shown, nothing is
    // running and at least three points exist.
    if (!save_button->isEnabled()) return;
    try {
        // The points are in preview pixels; passing both sizes lets the writer scale them to the
        // capture currently shown.
        write_polygon_material_mask(dataset / CAPTURE_MASK_FILENAME, _original_size, _display_size, view->points());
    } catch (const DatasetError& e) {
        // The dialog stays open with its points after a failure, so the user can clear the cause
        // and save again.
        _services.prompts.warning(this, TITLE, save_failure_text(e));
        return;
    }
    accept();
}

namespace detail {

std::optional<fs::path> edit_material_mask(QWidget* parent, const fs::path& dataset,
                                           const std::vector<fs::path>& image_paths, MaterialMaskServices services) {
    // On the stack: a finished dialog must not linger as a child of the window, holding its
    // preview.
    MaterialMaskDialog dialog(dataset, image_paths, parent, std::move(services));
    // exec blocks until the dialog closes. Accepted is reached through _save after a successful
    // write, so a returned path names a mask that was just written.
    if (dialog.exec() == QDialog::Accepted) return dataset / CAPTURE_MASK_FILENAME;
    return std::nullopt;
}

}  // namespace detail

std::optional<fs::path> edit_material_mask(QWidget* parent, const fs::path& dataset,
                                           const std::vector<fs::path>& image_paths) {
    // The empty services make the dialog's constructor fill in its defaults.
    return detail::edit_material_mask(parent, dataset, image_paths, {});
}

}  // namespace morvane_capture::ui
