#pragma once
// The probe light-calibration tools: the user marks the mirror probe sphere once (helped by an
// automatic circle suggestion), the highlight on it is detected in every capture and reviewed,
// and the reviewed directions become the dataset's light calibration. The same tools install
// a prepared probe mask or import an existing calibration instead. GUI thread only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include <QDialog>
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QString>

#include "morvane_capture/calibration.h"
#include "morvane_capture/callbacks.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/models.h"
#include "morvane_capture/ui/dialogs.h"
#include "morvane_capture/ui/image_preview.h"
#include "morvane_capture/ui/image_view.h"

class QComboBox;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class QSpinBox;

namespace morvane_capture::ui {

namespace fs = std::filesystem;

// ---- the probe circle ----

/// A circle in the pixels of the image it was found on or drawn over: x along columns, y down
/// the rows; pixel (c, r) lies at (c, r).
struct Circle {
    double x = 0.0;
    double y = 0.0;
    double r = 0.0;
    bool operator==(const Circle&) const = default;
};

/// The Euclidean length of (x, y) without intermediate overflow.
double math_hypot(double x, double y);

namespace detail {
/// The suggested probe circle on an 8-bit RGB image (grey and RGBA are converted), or none.
std::optional<Circle> suggest_probe_circle(const cv::Mat& image);
}  // namespace detail

// ---- seams: what the tools ask of the user, the core and the preview loaders ----

/// The file chosen in a file dialog, or an empty text when the user cancelled.
QString open_file_dialog(QWidget* parent, const QString& caption, const QString& filter);
/// A modal critical / warning box whose text is plain text.
void critical_box(QWidget* parent, const QString& title, const QString& text);
void warning_box(QWidget* parent, const QString& title, const QString& text);

/// Questions and messages to the user. Tests replace them; the defaults open real dialogs.
struct Prompts {
    std::function<QString(QWidget* parent, const QString& caption, const QString& filter)> open_file = open_file_dialog;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> critical = critical_box;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning = warning_box;
};

/// The calibration services of the processing core and the circle suggestion. Tests replace
/// single members to inject results or failures; the defaults are the real calls.
struct CalibrationServices {
    std::function<fs::path(const fs::path&, std::pair<int64_t, int64_t>, std::pair<double, double>, double)>
        write_circular_probe_mask = morvane_capture::write_circular_probe_mask;
    std::function<std::vector<ProbeHighlight>(std::span<const fs::path>, const fs::path&, const fs::path&,
                                              const ReportCallback&, const CancellationCheck&)>
        detect_probe_highlights = morvane_capture::detect_probe_highlights;
    std::function<std::vector<LightVector>(std::span<const ProbeHighlight>,
                                           const std::optional<std::vector<HighlightPosition>>&)>
        lights_from_highlights = morvane_capture::lights_from_highlights;
    std::function<ProbeGeometry(const fs::path&)> probe_geometry_from_mask = morvane_capture::probe_geometry_from_mask;
    std::function<std::vector<LightVector>(const fs::path&)> read_light_calibration =
        morvane_capture::read_light_calibration;
    std::function<fs::path(const fs::path&, std::span<const LightVector>, const LightCalibrationWriteOptions&)>
        write_light_calibration = morvane_capture::write_light_calibration;
    std::function<void(const fs::path&, std::span<const LightVector>)> write_lights = morvane_capture::write_lights;
    std::function<DatasetManifest(const fs::path&)> discover_dataset = morvane_capture::discover_dataset;
    std::function<std::optional<Circle>(const cv::Mat&)> suggest_probe_circle = detail::suggest_probe_circle;
};

/// Everything the tools reach outside themselves; a default-made value is the real program. The
/// probe selection's display images come from `previews`: `quick` on the GUI thread (none when
/// the file is not quick to read), `full` on the thread pool (fails with a message to show).
struct ProbeToolServices {
    Prompts prompts{};
    CalibrationServices calibration{};
    PreviewServices previews{};
};

// ---- the entry operations ----
// Each runs its dialogs modally over `parent`, writes only into `dataset`, reports its own
// failures in one "Light calibration failed" box and returns the path now holding its result,
// or none when the user cancelled or a failure was reported.

inline constexpr const char* PROBE_MASK_FILENAME = "probe_mask.png";
inline constexpr const char* LIGHTS_FOLDER_NAME = "lights";
inline constexpr const char* LEGACY_LIGHTS_FILENAME = "lights.txt";
inline constexpr const char* PROBE_PREVIEWS_FOLDER_NAME = "probe_previews";

/// The user marks the probe sphere; the circle becomes "probe_mask.png".
std::optional<fs::path> create_probe_mask(QWidget* parent, const fs::path& dataset,
                                          const std::vector<fs::path>& image_paths,
                                          const ProbeToolServices& services = {});
/// The user picks a mask image; its black-and-white copy becomes "probe_mask.png".
std::optional<fs::path> choose_and_install_probe_mask(QWidget* parent, const fs::path& dataset,
                                                      const ProbeToolServices& services = {});
/// Detects the highlights under a progress dialog, lets the user review them and writes the
/// reviewed calibration ("lights/light_calibration.json" and "lights/lights.txt").
std::optional<fs::path> detect_and_review_lights(QWidget* parent, const fs::path& dataset,
                                                 const std::vector<fs::path>& image_paths,
                                                 const fs::path& probe_mask, const ProbeToolServices& services = {});
/// Imports a JSON or legacy light file with `expected_count` vectors as the calibration.
std::optional<fs::path> choose_and_install_lights(QWidget* parent, const fs::path& dataset,
                                                  std::size_t expected_count, const ProbeToolServices& services = {});

// ---- the preparation choice ----

/// How the user wants to prepare a dataset's missing light directions.
enum class CalibrationChoice { CREATE_MASK, CHOOSE_MASK, CHOOSE_LIGHTS, CANCEL };
/// "create-mask", "choose-mask", "choose-lights", "cancel".
std::string_view to_string(CalibrationChoice choice);
/// The member of that text; std::invalid_argument for any other text.
CalibrationChoice calibration_choice_from_string(std::string_view text);

/// The action dialog offering the three preparation routes; it only reports the choice.
class MissingCalibrationDialog : public ActionDialog {
    Q_OBJECT

public:
    MissingCalibrationDialog(const fs::path& dataset, std::size_t image_count, QWidget* parent = nullptr);
    /// CANCEL unless an action was chosen.
    CalibrationChoice choice() const;
};

// ---- the probe-circle view ----

/// A display image with a circle overlay: drag inside to move, drag the rim to resize, press
/// elsewhere to start a new circle; the right button hides the overlay while held. Mouse edits
/// are reported through selection_changed; programmatic ones only on request.
class ProbeCircleView : public ZoomPanImageView {
    Q_OBJECT

public:
    /// The rim is grabbed within this many viewport pixels; also the radius a new circle starts with.
    static constexpr double RIM_TOLERANCE_PX = 12.0;
    /// The smallest radius a clamped circle keeps (and how far its centre stays from an edge).
    static constexpr double MIN_RADIUS = 2.0;

    explicit ProbeCircleView(QWidget* parent = nullptr);

    /// Sets and clamps the circle (display-image pixels) and repaints; emits only when asked.
    void set_circle(double center_x, double center_y, double radius, bool emit_change = false);
    Circle circle() const { return {_center.x(), _center.y(), _radius}; }
    bool is_overlay_visible() const { return _overlay_visible; }
    /// Fits the square around the circle with a margin of 0.35 r, cut to the image.
    void zoom_to_circle();

signals:
    void selection_changed(double center_x, double center_y, double radius);

protected:
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    enum class Interaction { none, move, resize };

    void _clamp_circle();
    QPointF _scene_point(const QPointF& viewport_position) const;

    QPointF _center{0.0, 0.0};
    double _radius = 1.0;
    Interaction _interaction = Interaction::none;
    QPointF _move_offset{0.0, 0.0};
    bool _overlay_visible = true;
};

// ---- the probe selection dialog ----

/// The dialog in which the user aligns a circle with the probe sphere on a display image of one
/// capture. The spin boxes hold the circle in capture pixels; the view in display pixels.
class ProbeSelectionDialog : public QDialog {
    Q_OBJECT

public:
    ProbeSelectionDialog(const fs::path& dataset, std::vector<fs::path> image_paths, QWidget* parent = nullptr,
                         const ProbeToolServices& services = {});
    ~ProbeSelectionDialog() override;

    /// The capture size, centre and radius in capture pixels, read from the spin boxes.
    ProbeGeometry selected_geometry() const;

    const fs::path dataset;
    const std::vector<fs::path> image_paths;
    QSize original_size{1, 1};
    QSize display_size{1, 1};

    ProbeCircleView* view = nullptr;
    QComboBox* image_combo = nullptr;
    QProgressBar* preview_progress = nullptr;
    QLabel* preview_status = nullptr;
    QSpinBox* center_x = nullptr;
    QSpinBox* center_y = nullptr;
    QSpinBox* radius = nullptr;
    QPushButton* suggest_button = nullptr;
    QPushButton* zoom_probe_button = nullptr;
    QPushButton* create_button = nullptr;

    // Reachable by tests; the dialog's own workings.
    static QSpinBox* _coordinate_box();
    void _load_current_image(int index);
    void _set_preview_busy(bool busy, const QString& message = {});
    void _preview_loaded(int request_id, const QImage& image, const QSize& original_size);
    void _preview_failed(int request_id, const QString& message);
    void _apply_loaded_image(const QImage& image, const QSize& original_size);
    /// Runs the suggestion on `image`, or on the shown image when `image` is null.
    void _apply_suggestion(const QImage& image = QImage());
    void _set_original_controls(double x, double y, double radius);
    void _view_selection_changed(double x, double y, double radius);
    void _controls_changed();
    void _sync_view_from_controls();
    void _accept_selection();

    const QImage& current_display_image() const { return _current_display_image; }
    bool has_user_selection() const { return _has_user_selection; }
    int preview_request_id() const { return _preview_request_id; }
    std::size_t pending_preview_tasks() const { return _preview_tasks.size(); }

private:
    /// Capture pixels per display pixel (1 before a display image is shown).
    double _factor() const;

    ProbeToolServices _services;
    QImage _current_display_image;
    bool _updating_controls = false;
    bool _has_user_selection = false;
    int _preview_request_id = 0;
    std::map<int, std::shared_ptr<PreviewLoadTask>> _preview_tasks;
};

// ---- the highlight view ----

/// A probe preview with a crosshair marker that never leaves the sphere's inscribed circle.
/// A left press or an arrow key (ten pixels with Shift) moves it and reports marker_changed;
/// positions placed by the program are never reported.
class HighlightView : public ZoomPanImageView {
    Q_OBJECT

public:
    explicit HighlightView(QWidget* parent = nullptr);

    /// Shows `pixmap`, places the marker at `position` without a signal, and fits.
    void set_frame(const QPixmap& pixmap, HighlightPosition position);
    /// Places the marker (pulled to R - 1 from the centre when on or outside the circle) and,
    /// when asked, emits the placed position rounded half to even. Nothing without a preview.
    void set_marker(int x, int y, bool emit_change = false);
    QPointF marker() const { return _marker; }

signals:
    void marker_changed(int x, int y);

protected:
    void drawForeground(QPainter* painter, const QRectF& rect) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPointF _marker{0.0, 0.0};
};

// ---- the highlight review dialog ----

/// The dialog in which the user checks every detected highlight, corrects it where needed and
/// sees the light direction it gives. It writes no file.
class HighlightReviewDialog : public QDialog {
    Q_OBJECT

public:
    explicit HighlightReviewDialog(std::vector<ProbeHighlight> frames, QWidget* parent = nullptr,
                                   const Prompts& prompts = {});

    const std::vector<ProbeHighlight> frames;
    /// The reviewed hot spot of each frame, preview pixels.
    std::vector<HighlightPosition> positions;
    /// Whether each reviewed hot spot differs from the automatic one.
    std::vector<bool> adjusted;

    HighlightView* view = nullptr;
    QLabel* frame_counter = nullptr;
    QLabel* frame_name = nullptr;
    QListWidget* frame_list = nullptr;
    QSpinBox* highlight_x = nullptr;
    QSpinBox* highlight_y = nullptr;
    QLabel* vector_label = nullptr;
    /// Which frame's preview cannot be shown and why, in the danger style; hidden while every
    /// preview opens.
    QLabel* preview_problem_label = nullptr;
    QPushButton* previous_button = nullptr;
    QPushButton* next_button = nullptr;
    /// Off while any frame's preview cannot be shown.
    QPushButton* save_button = nullptr;

    /// Which frame's preview cannot be shown and why, empty while every preview opens.
    QString preview_problem() const;

    // Reachable by tests; the dialog's own workings.
    void _show_frame(int index);
    int _current_index() const;
    void _marker_changed(int x, int y);
    void _coordinate_changed();
    void _update_item(int index);
    void _update_vector();
    void _reset_current();
    void _move(int offset);
    void _accept_review();

    /// The frame the panel and the view show, -1 before one was shown.
    int shown_index() const { return _shown_index; }

private:
    /// The frame that `offset` steps from the current one reach, passing over frames whose
    /// preview is known not to open; -1 when there is none.
    int _step_target(int offset) const;
    void _update_navigation();

    Prompts _prompts;
    bool _updating = false;
    int _shown_index = -1;
    /// Per frame, why its preview could not be read; empty when it opened.
    std::vector<QString> _preview_problems;
};

}  // namespace morvane_capture::ui
