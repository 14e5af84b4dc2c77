// The dialogs of the probe tools: the probe selection with its background previews and the
// highlight review.
#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <QBuffer>
#include <QByteArray>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QSplitter>
#include <QVBoxLayout>

#include "morvane_capture/errors.h"
#include "morvane_capture/support/file_read.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/ui/probe_tools.h"
#include "morvane_capture/ui/probe_tools_detail.h"
#include "morvane_capture/ui/theme.h"

namespace morvane_capture::ui {

namespace {

constexpr int COORDINATE_MAXIMUM = 1000000;
const QString PROBE_SELECTION_TITLE = QStringLiteral("Create spherical probe mask");
const QString REVIEW_TITLE = QStringLiteral("Review detected probe highlights");

QString name_of(const fs::path& path) { return visible_text(path_text(support::path_name(path))); }

// A label that never reads its text as markup (names may hold '<' or '&').
QLabel* plain_label(const QString& text = {}) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* role_label(const QString& text, const char* role) {
    auto* label = plain_label(text);
    label->setProperty("role", role);
    return label;
}

// No button of these dialogs is ever a default: Return in a spin box commits the typed value
// and must press nothing.
QPushButton* dialog_button(const QString& text, const char* variant = nullptr) {
    auto* button = new QPushButton(text);
    button->setAutoDefault(false);
    button->setDefault(false);
    if (variant != nullptr) button->setProperty("variant", variant);
    return button;
}

// A spin box for whole pixels: right-aligned, digit groups shown.
QSpinBox* pixel_box() {
    auto* box = new QSpinBox;
    box->setRange(0, COORDINATE_MAXIMUM);
    box->setGroupSeparatorShown(true);
    box->setAlignment(Qt::AlignRight);
    return box;
}

QFormLayout* form_layout() {
    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(8);
    return form;
}

// The page both dialogs share, top part: a modal window of a fixed first size, the page title
// and the word-wrapped instructions.
QVBoxLayout* open_page(QDialog* dialog, const QString& window_title, QSize size, const QString& title,
                       const QString& instructions) {
    dialog->setWindowTitle(window_title);
    dialog->setModal(true);
    dialog->resize(fit_to_screen(dialog, size));
    auto* root = new QVBoxLayout(dialog);
    root->setContentsMargins(16, 14, 16, 14);
    root->setSpacing(12);
    root->addWidget(role_label(title, "pageTitle"));
    auto* text = plain_label(instructions);
    text->setWordWrap(true);
    root->addWidget(text);
    return root;
}

// The side panel beside the view; returns its layout. With `scrolling` its contents scroll
// when they are taller than the window (large interface scales) instead of being squeezed.
QVBoxLayout* side_panel(QFrame*& panel, int spacing, bool scrolling = false) {
    panel = new QFrame;
    panel->setProperty("role", "panel");
    QWidget* body = panel;
    if (scrolling) {
        auto* frame_layout = new QVBoxLayout(panel);
        frame_layout->setContentsMargins(0, 0, 0, 0);
        auto* area = new QScrollArea;
        area->setWidgetResizable(true);
        area->setFrameShape(QFrame::NoFrame);
        // The theme gives both the panel's colour.
        area->viewport()->setProperty("role", "toolOptionsViewport");
        body = new QWidget;
        body->setProperty("role", "toolOptions");
        area->setWidget(body);
        frame_layout->addWidget(area);
    }
    auto* side = new QVBoxLayout(body);
    side->setContentsMargins(14, 12, 14, 12);
    side->setSpacing(spacing);
    return side;
}

// The page's bottom part: the view and the panel side by side (the view takes the spare
// width), then Cancel and the primary button. Returns the primary button.
QPushButton* close_page(QDialog* dialog, QVBoxLayout* root, QWidget* view, QFrame* panel, const QList<int>& sizes,
                        const QString& primary_text) {
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setChildrenCollapsible(false);
    splitter->addWidget(view);
    splitter->addWidget(panel);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 0);
    splitter->setSizes(sizes);
    root->addWidget(splitter, 1);

    auto* actions = new QHBoxLayout;
    actions->addStretch();
    auto* cancel = dialog_button("Cancel", "ghost");
    auto* primary = dialog_button(primary_text, "primary");
    actions->addWidget(cancel);
    actions->addWidget(primary);
    root->addLayout(actions);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return primary;
}

// A spin-box value for a computed capture coordinate, rounded half to even. Values beyond any
// spin box's range only need to stay beyond it.
int box_value(double value) {
    if (std::isnan(value)) return 0;
    const double rounded = std::nearbyint(value);
    return static_cast<int>(std::min(std::max(rounded, static_cast<double>(INT_MIN)), static_cast<double>(INT_MAX)));
}

// A probe preview read from its path's bytes, so that a folder whose name is not valid text
// opens like any other. With `header_only` only its header is read and the image stays null.
// `reason` says why the preview cannot be shown; it is left alone when it can.
QImage read_probe_preview(const fs::path& path, QString& reason, bool header_only = false) {
    QByteArray bytes;
    try {
        bytes = QByteArray::fromStdString(support::read_file_bytes(path));
    } catch (const std::system_error& error) {
        reason = QString::fromStdString(error.code().message());
        return {};
    }
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (header_only) {
        if (!reader.canRead() || !reader.size().isValid()) reason = reader.errorString();
        return {};
    }
    QImage image = reader.read();
    if (image.isNull()) reason = reader.errorString();
    return image;
}

// Why the probe preview cannot be shown, judged from its header without decoding it; empty
// when it can.
QString preview_header_problem(const fs::path& path) {
    QString reason;
    read_probe_preview(path, reason, /*header_only=*/true);
    return reason;
}

}  // namespace

namespace detail {

QPixmap pixmap_from_image(const QImage& image) {
    if (image.format() == QImage::Format_RGB888) return QPixmap::fromImage(image);
    return QPixmap::fromImage(image.convertToFormat(QImage::Format_RGB888));
}

}  // namespace detail

// ---------------------------------------------------------------- probe selection dialog

ProbeSelectionDialog::ProbeSelectionDialog(const fs::path& dataset_path, std::vector<fs::path> paths, QWidget* parent,
                                           const ProbeToolServices& services)
    : QDialog(parent), dataset(dataset_path), image_paths(std::move(paths)), _services(services) {
    QVBoxLayout* root = open_page(
        this, PROBE_SELECTION_TITLE, {1180, 760}, "Align the spherical probe",
        "Drag inside the circle to move it. Drag its edge or click-drag elsewhere to resize. The violet edge should "
        "follow the black reflective sphere, not its holder. Hold the right mouse button to hide the overlay.");
    view = new ProbeCircleView;

    QFrame* panel = nullptr;
    QVBoxLayout* side = side_panel(panel, 10, /*scrolling=*/true);
    side->addWidget(role_label("Reference image", "fieldLabel"));
    image_combo = new QComboBox;
    for (const fs::path& path : image_paths) image_combo->addItem(name_of(path), path_text(path));
    side->addWidget(image_combo);
    preview_progress = busy_strip();
    side->addWidget(preview_progress);
    preview_status = role_label({}, "muted");
    // Wrapped: a long sentence on one line would widen the panel and take the view's width.
    preview_status->setWordWrap(true);
    preview_status->hide();
    side->addWidget(preview_status);

    QFormLayout* form = form_layout();
    center_x = _coordinate_box();
    center_y = _coordinate_box();
    radius = _coordinate_box();
    // A circle without a radius is no probe: the mask writer would refuse it after the dialog
    // has closed and the circle would be lost.
    radius->setMinimum(1);
    form->addRow("Center X", center_x);
    form->addRow("Center Y", center_y);
    form->addRow("Radius", radius);
    side->addLayout(form);

    suggest_button = dialog_button("Suggest circle again");
    zoom_probe_button = dialog_button("Zoom to probe");
    auto* fit_button = dialog_button("Fit image", "ghost");
    side->addWidget(suggest_button);
    side->addWidget(zoom_probe_button);
    side->addWidget(fit_button);
    auto* hint = role_label(
        "Mouse wheel zooms; middle-drag pans; double-click fits the full image. Hold right mouse to inspect the "
        "unmasked image. The saved mask always uses the original image dimensions.",
        "muted");
    hint->setWordWrap(true);
    side->addWidget(hint);
    side->addStretch(1);
    auto* mask_path = role_label(visible_text(path_text(dataset / PROBE_MASK_FILENAME)), "path");
    mask_path->setWordWrap(true);
    side->addWidget(mask_path);

    create_button = close_page(this, root, view, panel, {860, 280}, "Create mask and detect highlights");

    // Every slot runs guarded: no exception may leave a Qt slot.
    const QString title = PROBE_SELECTION_TITLE;
    connect(view, &ProbeCircleView::selection_changed, this, [this, title](double x, double y, double r) {
        guarded(this, title, [&] { _view_selection_changed(x, y, r); });
    });
    connect(image_combo, &QComboBox::currentIndexChanged, this,
            [this, title](int index) { guarded(this, title, [&] { _load_current_image(index); }); });
    for (QSpinBox* box : {center_x, center_y, radius}) {
        connect(box, &QSpinBox::valueChanged, this, [this, title] { guarded(this, title, [&] { _controls_changed(); }); });
    }
    connect(suggest_button, &QPushButton::clicked, this,
            [this, title] { guarded(this, title, [&] { _apply_suggestion(); }); });
    connect(zoom_probe_button, &QPushButton::clicked, this,
            [this, title] { guarded(this, title, [&] { view->zoom_to_circle(); }); });
    connect(fit_button, &QPushButton::clicked, this, [this, title] { guarded(this, title, [&] { view->fit_to_image(); }); });
    connect(create_button, &QPushButton::clicked, this,
            [this, title] { guarded(this, title, [&] { _accept_selection(); }); });

    _load_current_image(0);
}

// Tasks still running keep themselves alive on the pool; their reports die with the
// connections, which this dialog's destruction breaks.
ProbeSelectionDialog::~ProbeSelectionDialog() = default;

QSpinBox* ProbeSelectionDialog::_coordinate_box() { return pixel_box(); }

double ProbeSelectionDialog::_factor() const {
    return static_cast<double>(original_size.width()) / static_cast<double>(display_size.width());
}

void ProbeSelectionDialog::_load_current_image(int /*index*/) {
    // The chooser's text and data are for display; the path comes from the list it was made of.
    const int current = image_combo->currentIndex();
    if (current < 0 || static_cast<std::size_t>(current) >= image_paths.size()) return;
    const fs::path& path = image_paths[static_cast<std::size_t>(current)];

    if (std::optional<PreviewResult> quick = _services.previews.quick(path)) {
        _set_preview_busy(false);
        _apply_loaded_image(quick->image, quick->original_size);
        return;
    }

    const int request_id = ++_preview_request_id;
    _set_preview_busy(true, "Preparing " + name_of(path) + " preview\u2026");
    auto task = std::make_shared<PreviewLoadTask>(request_id, path, _services.previews.full);
    // The dialog is the context: once it is gone, a late report reaches nobody.
    connect(task->load_signals(), &PreviewLoadSignals::loaded, this,
            [this](int id, const QImage& image, const QSize& size) {
                guarded(this, PROBE_SELECTION_TITLE, [&] { _preview_loaded(id, image, size); });
            });
    connect(task->load_signals(), &PreviewLoadSignals::failed, this, [this](int id, const QString& message) {
        guarded(this, PROBE_SELECTION_TITLE, [&] { _preview_failed(id, message); });
    });
    _preview_tasks[request_id] = task;
    start_preview_task(task);
}

void ProbeSelectionDialog::_set_preview_busy(bool busy, const QString& message) {
    for (QWidget* widget : std::initializer_list<QWidget*>{image_combo, view, suggest_button, zoom_probe_button,
                                                           create_button}) {
        widget->setEnabled(!busy);
    }
    preview_progress->setVisible(busy);
    preview_status->setText(message);
    preview_status->setVisible(!message.isEmpty());
}

void ProbeSelectionDialog::_preview_loaded(int request_id, const QImage& image, const QSize& size) {
    _preview_tasks.erase(request_id);
    if (request_id != _preview_request_id) return;
    _set_preview_busy(false);
    _apply_loaded_image(image, size);
}

void ProbeSelectionDialog::_preview_failed(int request_id, const QString& message) {
    std::shared_ptr<PreviewLoadTask> task;
    if (auto found = _preview_tasks.find(request_id); found != _preview_tasks.end()) {
        task = found->second;
        _preview_tasks.erase(found);
    }
    if (request_id != _preview_request_id) return;
    _set_preview_busy(false, "Preview could not be prepared");
    suggest_button->setEnabled(false);
    zoom_probe_button->setEnabled(false);
    create_button->setEnabled(false);
    QString name;
    if (task) {
        name = name_of(task->path());
    } else if (const int current = image_combo->currentIndex();
               current >= 0 && static_cast<std::size_t>(current) < image_paths.size()) {
        name = name_of(image_paths[static_cast<std::size_t>(current)]);
    }
    _services.prompts.critical(this, "Reference image",
                               "Could not prepare " + name + " for probe selection:\n\n" + message);
}

void ProbeSelectionDialog::_apply_loaded_image(const QImage& image, const QSize& size) {
    _current_display_image =
        image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
    original_size = size;
    display_size = _current_display_image.size();
    view->set_image(detail::pixmap_from_image(_current_display_image));
    // The maxima come before the circle. A value above its new maximum is clamped by the box
    // and counts as the user's edit.
    center_x->setMaximum(size.width());
    center_y->setMaximum(size.height());
    radius->setMaximum(std::max(1, std::min(size.width(), size.height()) / 2));
    if (_has_user_selection) {
        _sync_view_from_controls();
    } else {
        _apply_suggestion(_current_display_image);
    }
}

void ProbeSelectionDialog::_apply_suggestion(const QImage& given) {
    const QImage image = given.isNull() ? _current_display_image : given;
    if (image.isNull()) return;
    std::optional<Circle> suggestion;
    try {
        const QImage rgb = image.format() == QImage::Format_RGB888 ? image : image.convertToFormat(QImage::Format_RGB888);
        suggestion = _services.calibration.suggest_probe_circle(rgb_view(rgb));
    } catch (const std::exception&) {
        // A suggestion that fails is no suggestion: the user places the circle by hand. Going
        // on would leave Create enabled over a circle nobody chose.
        suggestion.reset();
    }
    const double f = _factor();
    if (suggestion) {
        _set_original_controls(suggestion->x * f, suggestion->y * f, suggestion->r * f);
        _sync_view_from_controls();
        _has_user_selection = true;
        create_button->setEnabled(true);
        preview_status->setText("Suggested from the image. Check that the circle follows the reflective sphere.");
        preview_status->show();
        return;
    }
    if (!_has_user_selection) {
        const double w = image.width();
        const double h = image.height();
        _set_original_controls(w * f / 2.0, h * f / 2.0, std::min(w, h) * f / 8.0);
        _sync_view_from_controls();
        create_button->setEnabled(false);
    }
    preview_status->setText("No reliable probe suggestion found. Move and resize the circle around the reflective sphere.");
    preview_status->show();
}

void ProbeSelectionDialog::_set_original_controls(double x, double y, double r) {
    const QScopedValueRollback<bool> updating(_updating_controls, true);
    center_x->setValue(box_value(x));
    center_y->setValue(box_value(y));
    radius->setValue(std::max(1, box_value(r)));
}

void ProbeSelectionDialog::_view_selection_changed(double x, double y, double r) {
    const double f = _factor();
    _set_original_controls(x * f, y * f, r * f);
    _has_user_selection = true;
    create_button->setEnabled(true);
    preview_status->hide();
}

void ProbeSelectionDialog::_controls_changed() {
    if (_updating_controls) return;
    _has_user_selection = true;
    create_button->setEnabled(true);
    preview_status->hide();
    _sync_view_from_controls();
}

void ProbeSelectionDialog::_sync_view_from_controls() {
    const double inverse = static_cast<double>(display_size.width()) / static_cast<double>(original_size.width());
    view->set_circle(center_x->value() * inverse, center_y->value() * inverse, radius->value() * inverse);
}

ProbeGeometry ProbeSelectionDialog::selected_geometry() const {
    return ProbeGeometry{{original_size.width(), original_size.height()},
                         {static_cast<double>(center_x->value()), static_cast<double>(center_y->value())},
                         static_cast<double>(radius->value())};
}

void ProbeSelectionDialog::_accept_selection() {
    const ProbeGeometry geometry = selected_geometry();
    const auto [x, y] = geometry.center;
    const double r = geometry.radius;
    // Inclusive bounds: a circle touching the capture's edges is inside.
    if (x - r < 0.0 || y - r < 0.0 || x + r > static_cast<double>(geometry.image_size.first) ||
        y + r > static_cast<double>(geometry.image_size.second)) {
        const CalibrationError error("Keep the complete probe circle inside the image");
        _services.prompts.warning(this, "Probe selection", QString::fromUtf8(error.what()));
        return;
    }
    accept();
}

// ---------------------------------------------------------------- highlight review dialog

HighlightReviewDialog::HighlightReviewDialog(std::vector<ProbeHighlight> detected, QWidget* parent,
                                             const Prompts& prompts)
    : QDialog(parent), frames(std::move(detected)), adjusted(frames.size(), false), _prompts(prompts) {
    positions.reserve(frames.size());
    for (const ProbeHighlight& frame : frames) positions.push_back(frame.automatic_position);

    QVBoxLayout* root = open_page(
        this, REVIEW_TITLE, {1160, 760}, "Verify every detected highlight",
        "The violet crosshair is the detected hot spot. Click the actual reflection to correct it; use the arrow keys "
        "for one-pixel adjustment and Shift+arrow for ten pixels.");
    view = new HighlightView;

    QFrame* panel = nullptr;
    QVBoxLayout* side = side_panel(panel, 8);
    frame_counter = role_label({}, "sectionTitle");
    side->addWidget(frame_counter);
    frame_name = role_label({}, "path");
    frame_name->setWordWrap(true);
    side->addWidget(frame_name);
    frame_list = new QListWidget;
    for (std::size_t i = 0; i < frames.size(); ++i) frame_list->addItem(QString());
    for (std::size_t i = 0; i < frames.size(); ++i) _update_item(static_cast<int>(i));
    side->addWidget(frame_list, 1);

    QFormLayout* form = form_layout();
    highlight_x = pixel_box();
    highlight_y = pixel_box();
    for (QSpinBox* box : {highlight_x, highlight_y}) {
        // A typed number is one edit, committed on Return, focus loss or a step; digit by digit
        // it would move the marker through every prefix.
        box->setKeyboardTracking(false);
    }
    form->addRow("Hot spot X", highlight_x);
    form->addRow("Hot spot Y", highlight_y);
    side->addLayout(form);
    vector_label = role_label({}, "path");
    vector_label->setWordWrap(true);
    side->addWidget(vector_label);
    // Apart from the readout, so that the frame on screen keeps its own colour.
    preview_problem_label = role_label({}, "path");
    preview_problem_label->setWordWrap(true);
    set_dynamic_property(preview_problem_label, "status", QStringLiteral("danger"));
    preview_problem_label->hide();
    side->addWidget(preview_problem_label);
    auto* reset = dialog_button("Reset automatic detection");
    side->addWidget(reset);
    auto* navigation = new QHBoxLayout;
    previous_button = dialog_button("Previous");
    next_button = dialog_button("Next");
    navigation->addWidget(previous_button);
    navigation->addWidget(next_button);
    side->addLayout(navigation);

    save_button =
        close_page(this, root, view, panel, {850, 290}, "Save " + QString::number(frames.size()) + " light directions");

    const QString title = REVIEW_TITLE;
    for (QSpinBox* box : {highlight_x, highlight_y}) {
        connect(box, &QSpinBox::valueChanged, this, [this, title] { guarded(this, title, [&] { _coordinate_changed(); }); });
    }
    connect(reset, &QPushButton::clicked, this, [this, title] { guarded(this, title, [&] { _reset_current(); }); });
    connect(previous_button, &QPushButton::clicked, this, [this, title] { guarded(this, title, [&] { _move(-1); }); });
    connect(next_button, &QPushButton::clicked, this, [this, title] { guarded(this, title, [&] { _move(1); }); });
    connect(save_button, &QPushButton::clicked, this, [this, title] { guarded(this, title, [&] { _accept_review(); }); });
    connect(view, &HighlightView::marker_changed, this,
            [this, title](int x, int y) { guarded(this, title, [&] { _marker_changed(x, y); }); });
    connect(frame_list, &QListWidget::currentRowChanged, this,
            [this, title](int row) { guarded(this, title, [&] { _show_frame(row); }); });

    // Every preview is looked at now, not only when its frame is shown: a calibration is saved
    // as reviewed, so Save waits until each frame can be seen.
    _preview_problems.resize(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        _preview_problems[i] = preview_header_problem(frames[i].preview_path);
    }
    _update_vector();
    if (!frames.empty()) frame_list->setCurrentRow(0);
}

void HighlightReviewDialog::_show_frame(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= frames.size()) return;
    const ProbeHighlight& frame = frames[static_cast<std::size_t>(index)];
    QString& problem = _preview_problems[static_cast<std::size_t>(index)];
    problem.clear();
    const QImage image = read_probe_preview(frame.preview_path, problem);
    if (image.isNull()) {
        if (problem.isEmpty()) problem = QStringLiteral("Unknown error");  // an empty problem means none
        // The panel and the view still show the previous frame: the list goes back to it, so
        // that an edit made now is recorded for the frame on screen.
        {
            const QSignalBlocker blocker(frame_list);
            frame_list->setCurrentRow(_shown_index);
        }
        _update_navigation();
        _update_vector();
        _prompts.critical(this, "Probe preview", "Could not open " + path_text(frame.preview_path) + ": " + problem);
        return;
    }
    const QPixmap pixmap = QPixmap::fromImage(image);
    {
        const QScopedValueRollback<bool> updating(_updating, true);
        highlight_x->setMaximum(static_cast<int>(std::min<int64_t>(frame.preview_size.first - 1, COORDINATE_MAXIMUM)));
        highlight_y->setMaximum(static_cast<int>(std::min<int64_t>(frame.preview_size.second - 1, COORDINATE_MAXIMUM)));
        const HighlightPosition& position = positions[static_cast<std::size_t>(index)];
        highlight_x->setValue(static_cast<int>(position.x));
        highlight_y->setValue(static_cast<int>(position.y));
    }
    view->set_frame(pixmap, positions[static_cast<std::size_t>(index)]);
    _shown_index = index;
    frame_counter->setText("Image " + QString::number(index + 1) + " of " + QString::number(frames.size()));
    frame_name->setText(name_of(frame.image_path));
    _update_navigation();
    _update_vector();
}

int HighlightReviewDialog::_current_index() const { return frame_list->currentRow(); }

void HighlightReviewDialog::_marker_changed(int x, int y) {
    const int index = _current_index();
    if (index < 0) return;
    const auto i = static_cast<std::size_t>(index);
    positions[i] = HighlightPosition{x, y};
    adjusted[i] = positions[i] != frames[i].automatic_position;
    {
        const QScopedValueRollback<bool> updating(_updating, true);
        highlight_x->setValue(x);
        highlight_y->setValue(y);
    }
    _update_item(index);
    _update_vector();
}

void HighlightReviewDialog::_coordinate_changed() {
    if (_updating) return;
    if (_current_index() < 0) return;
    // The view pulls the point onto the sphere and reports where it went, which records it.
    view->set_marker(highlight_x->value(), highlight_y->value(), true);
}

void HighlightReviewDialog::_update_item(int index) {
    const auto i = static_cast<std::size_t>(index);
    const QString mark = adjusted[i] ? QStringLiteral("*") : QStringLiteral(" ");
    frame_list->item(index)->setText(
        QString("%1 %2  %3").arg(mark).arg(index + 1, 2, 10, QChar('0')).arg(name_of(frames[i].image_path)));
}

QString HighlightReviewDialog::preview_problem() const {
    std::size_t count = 0;
    std::size_t first = 0;
    for (std::size_t i = 0; i < _preview_problems.size(); ++i) {
        if (_preview_problems[i].isEmpty()) continue;
        if (count++ == 0) first = i;
    }
    if (count == 0) return {};
    // Short: the side panel has little height to spare at large interface scales.
    const QString frame = QString::number(first + 1) + " (" + name_of(frames[first].image_path) + ")";
    const QString which = count == 1 ? "Image " + frame + " cannot be shown"
                                     : QString::number(count) + " images cannot be shown, first image " + frame;
    return which + ": " + _preview_problems[first];
}

void HighlightReviewDialog::_update_vector() {
    // A frame nobody can see must not be saved as reviewed: the panel says which and why.
    const QString problem = preview_problem();
    save_button->setEnabled(problem.isEmpty());
    preview_problem_label->setText(problem);
    preview_problem_label->setVisible(!problem.isEmpty());
    const int index = _current_index();
    if (index < 0) return;
    const auto i = static_cast<std::size_t>(index);
    QString text;
    bool danger = false;
    try {
        const LightVector v = light_vector_from_highlight(positions[i], frames[i].preview_size);
        text = QString::asprintf("Direction  %+.4f  %+.4f  %+.4f", v.x, v.y, v.z);
    } catch (const CalibrationError& error) {
        text = QString::fromUtf8(error.what());
        danger = true;
    }
    vector_label->setText(text);
    set_dynamic_property(vector_label, "status", danger ? QStringLiteral("danger") : QString());
}

void HighlightReviewDialog::_reset_current() {
    const int index = _current_index();
    if (index < 0) return;
    const auto i = static_cast<std::size_t>(index);
    positions[i] = frames[i].automatic_position;
    adjusted[i] = false;
    _update_item(index);
    _show_frame(index);
}

int HighlightReviewDialog::_step_target(int offset) const {
    if (offset == 0) return -1;
    const int direction = offset < 0 ? -1 : 1;
    const int count = static_cast<int>(frames.size());
    int target = _current_index() + offset;
    while (target >= 0 && target < count && !_preview_problems[static_cast<std::size_t>(target)].isEmpty()) {
        target += direction;
    }
    return target >= 0 && target < count ? target : -1;
}

void HighlightReviewDialog::_update_navigation() {
    previous_button->setEnabled(_step_target(-1) >= 0);
    next_button->setEnabled(_step_target(1) >= 0);
}

void HighlightReviewDialog::_move(int offset) {
    // A preview that stops opening only now is found by trying it; the list then returns to the
    // frame on screen with that preview's problem known, and the next try passes over it.
    for (int target = _step_target(offset); target >= 0; target = _step_target(offset)) {
        frame_list->setCurrentRow(target);
        if (_shown_index == target) return;
    }
}

void HighlightReviewDialog::_accept_review() {
    if (!preview_problem().isEmpty()) return;
    try {
        (void)lights_from_highlights(frames, positions);
    } catch (const CalibrationError& error) {
        _prompts.warning(this, "Invalid highlight", QString::fromUtf8(error.what()));
        return;
    }
    accept();
}

}  // namespace morvane_capture::ui
