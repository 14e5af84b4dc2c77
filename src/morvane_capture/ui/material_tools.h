#pragma once
// The capture-mask editor: a polygon drawn over a preview of one capture, written as the
// dataset's full-size capture mask "object_mask.png", read back from it, or suggested by the
// automatic subject segmentation. GUI thread only, except the outline task's run().
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include <QDialog>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QSize>
#include <QString>

#include "morvane_capture/material.h"
#include "morvane_capture/ui/image_preview.h"
#include "morvane_capture/ui/image_view.h"

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;

namespace morvane_capture::ui {

namespace fs = std::filesystem;

/// The capture mask's file name, directly in the dataset folder.
inline constexpr const char* CAPTURE_MASK_FILENAME = "object_mask.png";

// ---------------------------------------------------------------- polygon view

/// A closed polygon edited over a preview image, in the image's pixels. A left press adds a
/// vertex (appended while there are fewer than two, else into the nearest edge) or takes the
/// one under the pointer, and drags it; a right press or Delete/Backspace removes a vertex
/// while more than three remain. Outside the polygon the image is shaded, inside tinted.
class MaterialPolygonView : public ZoomPanImageView {
    Q_OBJECT

public:
    /// On-screen sizes in viewport pixels, kept at every zoom.
    static constexpr double HIT_TOLERANCE = 11.0;
    static constexpr double LINE_WIDTH = 2.0;
    static constexpr double HANDLE_RADIUS = 5.0;

    explicit MaterialPolygonView(QWidget* parent = nullptr);

    /// Replaces the polygon by copies of `points`, clamped into the image when one is shown;
    /// clears the selection and always emits points_changed.
    void set_points(const std::vector<QPointF>& points);
    /// Copies of the vertices, in order.
    std::vector<QPointF> points() const { return _points; }
    /// The vertex drawn as selected, if any.
    std::optional<int> selected_index() const { return _selected_index; }

signals:
    /// The new vertex count after set_points or an edit that added or removed a vertex.
    void points_changed(int count);

protected:
    /// Existing vertices are clamped into the new image (not rescaled), silently.
    void image_changed() override;
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointF _clamp(QPointF point) const;
    double _tolerance() const;
    std::optional<int> _nearest_vertex(QPointF point) const;
    /// The press or move position in scene units: rounded to a whole viewport pixel, mapped,
    /// clamped.
    QPointF _pointer_point(const QMouseEvent* event) const;
    void _remove_vertex(int index);

    std::vector<QPointF> _points;
    /// Left unadjusted when vertices are removed during a drag; moves check it is in range.
    std::optional<int> _drag_index;
    std::optional<int> _selected_index;
    bool _overlay_visible = true;
};

// ---------------------------------------------------------------- mask file

/// Writes the polygon `points`, drawn on a preview of `display_size`, as the capture mask of
/// `image_size` at `path`: 255 inside (the even-odd rule, the boundary included), 0 outside,
/// an 8-bit grey PNG put in place by one rename. Returns `path`.
/// DatasetError "Add at least three points." or "Could not read the image size." before
/// anything is touched; "Could not save the mask: <path>" with the system error nested when
/// a folder, the temporary or the rename fails. Other failures (out of memory) pass unchanged.
fs::path write_polygon_material_mask(const fs::path& path, QSize image_size, QSize display_size,
                                     const std::vector<QPointF>& points);

// ---------------------------------------------------------------- dialog

/// The automatic outline: a polygon in the given image's pixels. Runs on a pool thread.
using OutlineFunction = std::function<std::vector<QPointF>(const QImage&)>;
/// The subject segmentation behind the automatic outline, given an RGB float image in 0..1.
using SubjectMaskEstimator = std::function<MaterialMaskEstimate(const cv::Mat& albedo)>;

/// What the capture-mask dialog calls outside itself; every member defaults to the real code.
struct MaterialMaskServices {
    /// The two message boxes the dialog shows; names and messages are never read as markup.
    struct Prompts {
        std::function<void(QWidget* parent, const QString& title, const QString& text)> critical;
        std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    };

    PreviewServices previews;
    /// Empty: the suggestion from `estimate_material_mask`.
    OutlineFunction outline;
    /// Empty: estimate_material_mask of the processing core.
    SubjectMaskEstimator estimate_material_mask;
    /// Empty members: plain-text QMessageBox instances.
    Prompts prompts;
};

namespace detail {
class OutlineTask;
}

/// The "Capture Mask" dialog: a capture chooser, the polygon view over the chosen capture's
/// preview, the automatic outline, an inset rectangle, and Save, which writes the mask and
/// accepts. One polygon serves all captures; an existing mask is read once, with the first
/// preview shown.
class MaterialMaskDialog : public QDialog {
    Q_OBJECT

public:
    static constexpr const char* TITLE = "Capture Mask";

    MaterialMaskDialog(const fs::path& dataset, const std::vector<fs::path>& image_paths, QWidget* parent = nullptr,
                       MaterialMaskServices services = {});
    ~MaterialMaskDialog() override;

    /// Every close (accept, reject, Escape, the window's close button) passes here and makes
    /// the results of running tasks stale.
    void done(int result) override;

    const fs::path dataset;
    const std::vector<fs::path> image_paths;

    /// The preview shown (8-bit RGB), its size and the full size of the capture it shows.
    const std::optional<QImage>& display_image() const { return _display_image; }
    QSize display_size() const { return _display_size; }
    QSize original_size() const { return _original_size; }
    bool is_busy() const { return _busy; }

    MaterialPolygonView* view;
    QComboBox* image_combo;
    QProgressBar* preview_progress;
    QLabel* preview_status;
    QLabel* point_count;
    QPushButton* auto_outline_button;
    QPushButton* rectangle_button;
    QPushButton* clear_button;
    QPushButton* save_button;

private:
    void _build();
    void _load_current_image();
    void _set_preview_busy(bool busy, const QString& message = {});
    void _refresh_controls();
    void _auto_outline();
    void _outline_loaded(int request_id, const QList<QPointF>& points);
    void _outline_failed(int request_id, const QString& message);
    void _preview_loaded(int request_id, const QImage& image, QSize original_size);
    void _preview_failed(int request_id, const QString& message);
    void _apply_loaded_image(const QImage& image, QSize original_size);
    void _load_existing_mask();
    void _apply_rectangle();
    void _update_point_count(int count);
    void _save();
    /// Runs `fn` as a slot body: nothing escapes, failures are shown.
    template <class F>
    void _slot(F&& fn);

    MaterialMaskServices _services;
    std::optional<QImage> _display_image;
    QSize _display_size{1, 1};
    QSize _original_size{1, 1};
    bool _initialized = false;
    bool _busy = false;
    int _preview_request_id = 0;
    std::map<int, std::shared_ptr<PreviewLoadTask>> _preview_tasks;
    int _outline_request_id = 0;
    std::map<int, std::shared_ptr<detail::OutlineTask>> _outline_tasks;
};

/// Runs the capture-mask dialog for `dataset` over `image_paths` and returns
/// dataset / "object_mask.png" when the user saved a mask, else none.
std::optional<fs::path> edit_material_mask(QWidget* parent, const fs::path& dataset,
                                           const std::vector<fs::path>& image_paths);

}  // namespace morvane_capture::ui
