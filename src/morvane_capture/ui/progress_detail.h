#pragma once
// The pure geometry of the progress bar's painting, so that tests can check the numbers.
#include <QRectF>
#include <QSizeF>

namespace morvane_capture::ui::detail {

struct ProgressGeometry {
    int border_width = 1;
    QRectF outer;
    double outer_radius = 0.0;
    bool has_inner = false;  ///< false: only the track is painted
    QRectF inner;
    double inner_radius = 0.0;
    bool show_pill = false;
    QRectF pill;
    double pill_radius = 0.0;
    bool has_fill = false;
    QRectF fill;
    bool show_sheen = false;
    QRectF sheen;
};

/// Everything paintEvent draws, from the widget size, scale, range, value and animation state.
ProgressGeometry progress_geometry(QSizeF size, int scale_percent, int minimum, int maximum, int value,
                                   double phase, bool processing_active, bool animation_running);

}  // namespace morvane_capture::ui::detail
