#pragma once
// Internals of the capture-mask editor that tests reach: the mask-to-polygon reading, the
// automatic outline and its pool task, the preview loader of the dialog.
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointF>
#include <QSize>
#include <QString>

#include "morvane_capture/ui/material_tools.h"

namespace morvane_capture::ui::detail {

/// The polygon's vertices in capture pixels: each point scaled by image / display per axis,
/// limited to the capture, then rounded halves to even. Sizes of at least 1 pixel.
std::vector<cv::Point> capture_vertices(QSize image_size, QSize display_size, const std::vector<QPointF>& points);

/// The outline of the largest selected region of `mask` (2-D, non-zero = selected) in its
/// pixels: the outer contour simplified at max(2, 0.6 % of its perimeter), or the corners of
/// its bounding box when fewer than three points remain. Empty when nothing is selected.
std::vector<QPointF> polygon_from_mask(const cv::Mat& mask);

/// `image` resized to `size` by nearest-neighbour sampling at pixel centres: target index i
/// takes source index floor((i + 0.5) * source / target).
cv::Mat resize_nearest_centres(const cv::Mat& image, QSize size);

/// The automatic outline of `image` in its own pixels, from `estimator` (empty: the core's
/// estimate_material_mask). DatasetError "Could not identify an outline. Draw the area
/// manually." when the mask gives fewer than three points; the estimator's errors pass.
std::vector<QPointF> suggest_outline(const QImage& image, const SubjectMaskEstimator& estimator = {});

/// The preview every background load of the dialog makes: load_display_image at the default
/// bound.
PreviewResult display_image(const fs::path& path, QSize maximum_size = DEFAULT_PREVIEW_BOUND);

/// The signals of one outline task. Lives on the thread that made the task.
class OutlineSignals : public QObject {
    Q_OBJECT

public:
    ~OutlineSignals() override;

signals:
    void loaded(int request_id, const QList<QPointF>& points);
    void failed(int request_id, const QString& message);
};

/// Runs the automatic outline on a private copy of a preview on a pool thread and reports
/// through its signals, tagged with the caller's request number. Hold it in a std::shared_ptr,
/// connect to outline_signals() (automatic connection: delivered queued), then start it with
/// start_outline_task.
class OutlineTask {
public:
    /// An empty `outline` means suggest_outline with the core's estimator.
    OutlineTask(int request_id, const QImage& image, OutlineFunction outline = {});
    OutlineTask(const OutlineTask&) = delete;
    OutlineTask& operator=(const OutlineTask&) = delete;

    int request_id() const { return request_id_; }
    const QImage& image() const { return image_; }
    OutlineSignals* outline_signals() const { return signals_.get(); }

    /// Makes the outline and emits exactly one of loaded or failed. Nothing escapes.
    void run() noexcept;

private:
    const int request_id_;
    const QImage image_;
    const OutlineFunction outline_;
    std::unique_ptr<OutlineSignals, DeleteOnOwnThread> signals_;
};

/// Starts `task` on QThreadPool::globalInstance(); the pool shares its ownership until run ends.
void start_outline_task(std::shared_ptr<OutlineTask> task);

/// edit_material_mask with replaceable services.
std::optional<fs::path> edit_material_mask(QWidget* parent, const fs::path& dataset,
                                           const std::vector<fs::path>& image_paths, MaterialMaskServices services);

}  // namespace morvane_capture::ui::detail
