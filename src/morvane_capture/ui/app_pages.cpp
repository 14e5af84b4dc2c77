// The two workflow pages, the run and Activity panels, and the panel and form builders they
// share.
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/app_build.h"
#include "morvane_capture/ui/app_detail.h"
#include "morvane_capture/ui/progress.h"
#include "morvane_capture/ui/theme.h"
#include "morvane_capture/ui/ui_strings.h"

namespace morvane_capture::ui {

using detail::box_layout;
using detail::plain_label;
using detail::styled_label;

namespace {

// Creates the widgets, keeps those needed later in window members, connects them to MainWindow
// slots and returns each finished page or panel for the caller to place. On both pages the flatten
// switch and its level decide which sources the displacement output offers: a change runs the
// page's sync method, which refills the source box through _set_depth_source_choices and shows or
// hides it. Each page builder calls its sync method once at the end, when the widgets that method
// reads all exist. _panel supplies the titled frames, and _set_run_state writes the state line of
// the run panel.
const QString OUTPUTS_TITLE = QStringLiteral("Outputs");

// Makes the level box for either page. The data strings, not the visible texts, are compared in
// _set_depth_source_choices, so both tables must use the same words. A combo box selects the first
// entry it receives, so a new one starts at "all".
QComboBox* level_box(const QString& accessible_name) {
    auto* box = new QComboBox;
    const std::pair<const char*, const char*> levels[] = {
        {"All levels", "all"}, {"Broad", "broad"}, {"Medium", "medium"}, {"Fine", "fine"}, {"Detail", "detail"},
    };
    for (const auto& [text, data] : levels) box->addItem(QString::fromUtf8(text), QString::fromUtf8(data));
    box->setAccessibleName(accessible_name);
    box->setMinimumWidth(150);
    box->setMaximumWidth(210);
    return box;
}

// Left empty here; the first sync call of the page fills it through _set_depth_source_choices.
QComboBox* source_box() {
    auto* box = new QComboBox;
    box->setAccessibleName(QStringLiteral("Displacement source normal"));
    box->setMinimumWidth(150);
    box->setMaximumWidth(210);
    return box;
}

}  // namespace

// ---- Capture page ----

QWidget* MainWindow::_build_dataset_workflow() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("WorkflowPage"));
    auto* page_layout = box_layout<QHBoxLayout>(0, {}, page);
    dataset_splitter = new QSplitter(Qt::Horizontal);
    // Keeps a dragged handle from shrinking either panel to nothing.
    dataset_splitter->setChildrenCollapsible(false);

    // Queue panel.
    auto [queue_panel, queue_layout] =
        _panel(QStringLiteral("Dataset queue"),
               QStringLiteral("Drop one or more capture folders anywhere in this window, or use Add dataset."));
    dataset_list = new DatasetQueueList;
    dataset_list->setMinimumHeight(160);
    // The current row, not the selection: Ctrl+Up/Down moves it without changing the selection,
    // and every entry point acts on the current row.
    connect(dataset_list, &QListWidget::currentItemChanged, this, &MainWindow::_refresh_dataset_inspector);
    // Its folder may have changed since it was shown.
    connect(dataset_list, &DatasetQueueList::current_item_clicked, this, &MainWindow::_refresh_dataset_inspector);
    queue_layout->addWidget(dataset_list, 1);

    auto* queue_buttons = box_layout<QHBoxLayout>(8);
    add_dataset_button = new QPushButton(strings::ADD_DATASET);
    connect(add_dataset_button, &QPushButton::clicked, this, &MainWindow::_add_dataset);
    queue_buttons->addWidget(add_dataset_button);
    remove_dataset_button = new QPushButton(QStringLiteral("&Remove"));
    connect(remove_dataset_button, &QPushButton::clicked, this, &MainWindow::_remove_selected_datasets);
    queue_buttons->addWidget(remove_dataset_button);
    clear_datasets_button = new QPushButton(QStringLiteral("Clear"));
    clear_datasets_button->setProperty("variant", "ghost");
    connect(clear_datasets_button, &QPushButton::clicked, this, &MainWindow::_clear_datasets);
    queue_buttons->addWidget(clear_datasets_button);
    queue_buttons->addStretch(1);
    queue_count_label = styled_label(QStringLiteral("No datasets queued"), "role", "muted");
    queue_buttons->addWidget(queue_count_label);
    queue_layout->addLayout(queue_buttons);

    // Starts empty and hidden, so it takes no room in the layout until there is something to show.
    queue_error = plain_label(QString(), "status", "danger");
    queue_error->setWordWrap(true);
    queue_error->hide();
    queue_layout->addWidget(queue_error);
    dataset_splitter->addWidget(queue_panel);

    // Settings panel.
    auto [settings_panel, settings_layout] = _panel(QStringLiteral("Selected dataset"), std::nullopt);
    auto* dataset_heading = box_layout<QHBoxLayout>(8);
    selected_dataset_name = plain_label(QStringLiteral("No dataset selected"), "role", "sectionTitle");
    dataset_heading->addWidget(selected_dataset_name, 1);
    selected_dataset_status = styled_label(QString(), "role", "statusBadge");
    selected_dataset_status->setAlignment(Qt::AlignCenter);
    selected_dataset_status->hide();
    dataset_heading->addWidget(selected_dataset_status);
    settings_layout->addLayout(dataset_heading);

    light_calibration_button = new DatasetStatusButton;
    connect(light_calibration_button, &QPushButton::clicked, this, &MainWindow::_edit_light_calibration);
    settings_layout->addWidget(light_calibration_button);
    material_mask_button = new DatasetStatusButton;
    connect(material_mask_button, &QPushButton::clicked, this, &MainWindow::_edit_material_mask);
    settings_layout->addWidget(material_mask_button);

    dataset_output_label = styled_label(QStringLiteral("OUTPUTS"), "role", "meta");
    settings_layout->addWidget(dataset_output_label);
    // Marked as required, unlike the two outputs that follow. It has no toggled connection, since
    // _sync_dataset_output_controls does not read it.
    dataset_maps_output = new OutputChoiceButton(
        {.title = QStringLiteral("Normal + Albedo"), .detail = QStringLiteral("Your main textures"), .required = true});
    settings_layout->addWidget(dataset_maps_output);

    // Made before the button that receives it as its accessory.
    dataset_flatten_level = level_box(QStringLiteral("Flatten level"));
    dataset_flatten_variants = new OutputChoiceButton({.title = QStringLiteral("Flatten Normal"),
                                                       .detail = QStringLiteral("Remove large bends from the surface"),
                                                       .checked = true,
                                                       .accessory = dataset_flatten_level});
    settings_layout->addWidget(dataset_flatten_variants);
    // Connected only after the button was created as checked. The slot also reads
    // dataset_depth_source and dataset_depth_output, which do not exist yet, so it must not run
    // before the end of this builder.
    connect(dataset_flatten_variants, &OutputChoiceButton::toggled, this, &MainWindow::_sync_dataset_output_controls);
    // A different level changes which flattened normals can serve as the source, so the source box
    // has to be filled again.
    connect(dataset_flatten_level, &QComboBox::currentIndexChanged, this, &MainWindow::_sync_dataset_output_controls);

    dataset_depth_source = source_box();
    dataset_depth_output = new OutputChoiceButton({.title = QStringLiteral("Displacement"),
                                                   .detail = QStringLiteral("Build from the selected normal"),
                                                   .checked = true,
                                                   .accessory = dataset_depth_source});
    settings_layout->addWidget(dataset_depth_output);
    // The source box itself is not connected: picking a source changes no other control on the
    // page.
    connect(dataset_depth_output, &OutputChoiceButton::toggled, this, &MainWindow::_sync_dataset_output_controls);

    more_options_toggle = new QToolButton;
    more_options_toggle->setText(QStringLiteral("More options"));
    more_options_toggle->setProperty("variant", "ghost");
    more_options_toggle->setCheckable(true);
    more_options_toggle->setChecked(false);
    more_options_toggle->setArrowType(Qt::RightArrow);
    more_options_toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    connect(more_options_toggle, &QToolButton::toggled, this, &MainWindow::_toggle_more_options);
    settings_layout->addWidget(more_options_toggle);

    more_options_panel = new QWidget;
    auto* more_options_layout = box_layout<QVBoxLayout>(8, {}, more_options_panel);
    flat_calibration_button = new DatasetStatusButton;
    flat_calibration_button->setToolTip(LIGHTING_CORRECTION_HELP.toString());
    // The accessible description repeats the tooltip, so that the help can be read without
    // hovering.
    flat_calibration_button->setAccessibleDescription(LIGHTING_CORRECTION_HELP.toString());
    connect(flat_calibration_button, &QPushButton::clicked, this, &MainWindow::_edit_flat_calibration);
    more_options_layout->addWidget(flat_calibration_button);
    expert_options_label = styled_label(QStringLiteral("COMMAND-LINE OPTIONS"), "role", "meta");
    more_options_layout->addWidget(expert_options_label);
    // No signal of this box is connected here, so its text is not checked while it is being typed.
    expert_options = new QLineEdit;
    expert_options->setPlaceholderText(QStringLiteral("Advanced options, for example: --resolution 4096 --workers 8"));
    expert_options->setToolTip(QStringLiteral("Optional Capture command-line switches. The dataset path and selected "
                                              "outputs are added automatically."));
    expert_options->setClearButtonEnabled(true);
    more_options_layout->addWidget(expert_options);
    // Agrees with the unchecked toggle and its right arrow; _toggle_more_options shows the panel
    // later.
    more_options_panel->hide();
    settings_layout->addWidget(more_options_panel);
    settings_layout->addStretch(1);

    dataset_splitter->addWidget(settings_panel);
    // The factors weight how a change of the splitter's width is shared, with the queue favoured
    // over the settings.
    dataset_splitter->setStretchFactor(0, 3);
    dataset_splitter->setStretchFactor(1, 2);
    // These act as weights, not as fixed widths: the splitter keeps its own width and shares it
    // out at 600 to 420, roughly 59% to 41%.
    dataset_splitter->setSizes({600, 420});
    page_layout->addWidget(dataset_splitter);

    _refresh_dataset_inspector();
    // This first call fills dataset_depth_source, which has had no entries until now.
    _sync_dataset_output_controls();
    return page;
}

void MainWindow::_set_depth_source_choices(QComboBox* combo, bool flatten_enabled, const QVariant& flatten_level) {
    // Read before the box is cleared, and as data, not as an index, because the position of a
    // source shifts with the number of levels offered.
    const QVariant remembered = combo->currentData();
    // The main normal is offered in every case, so the list is never empty and index 0 exists.
    std::vector<std::pair<QString, QString>> choices{{QStringLiteral("Main normal"), QStringLiteral("normal")}};
    if (flatten_enabled) {
        const std::pair<const char*, const char*> levels[] = {
            {"Broad flat", "broad"}, {"Medium flat", "medium"}, {"Fine flat", "fine"}, {"Detail flat", "detail"}};
        const QString level = flatten_level.toString();
        for (const auto& [text, data] : levels) {
            // The level "all" offers the four flattened sources; a single level such as "fine"
            // offers only its own, "Fine flat".
            if (level == u"all" || level == QLatin1String(data)) {
                choices.emplace_back(QString::fromUtf8(text), QString::fromUtf8(data));
            }
        }
    }
    // Clearing and refilling would announce several passing selections. No signal leaves the box
    // until this method returns, not even for a choice that changes in the end.
    const QSignalBlocker blocker(combo);
    combo->clear();
    for (const auto& [text, data] : choices) combo->addItem(text, data);
    const int found = remembered.isValid() ? combo->findData(remembered) : -1;
    // The earlier source is kept if it is still offered. With "broad" remembered and the level
    // changed to "fine", the entries are "normal" and "fine", the search gives -1, and the main
    // normal is selected. A box that was empty before starts there as well.
    combo->setCurrentIndex(found >= 0 ? found : 0);
}

void MainWindow::_sync_dataset_output_controls() {
    guarded(this, OUTPUTS_TITLE, [&] {
        const bool flatten_enabled = dataset_flatten_variants->isChecked();
        dataset_flatten_level->setEnabled(flatten_enabled);
        // A disabled level box still reports its current level, so whether flattening is on is
        // passed separately.
        _set_depth_source_choices(dataset_depth_source, flatten_enabled, dataset_flatten_level->currentData());
        // With flattening off the main normal is the only source left, so there is nothing to
        // choose and the box is hidden.
        dataset_depth_output->set_accessory_visible(dataset_depth_output->isChecked() && flatten_enabled);
    });
}

void MainWindow::_toggle_more_options(bool expanded) {
    guarded(this, OUTPUTS_TITLE, [&] {
        more_options_toggle->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
        // The arrow follows the toggle in any case, but the panel also needs a current dataset;
        // without one it stays hidden even when expanded.
        more_options_panel->setVisible(expanded && dataset_list->currentItem() != nullptr);
    });
}

fs::path MainWindow::_dataset_item_path(const QListWidgetItem* item) {
    // The path is taken from the item's user data, and the visible text serves only when no data
    // was stored. The item is dereferenced at once, so callers must not pass null.
    const QVariant data = item->data(Qt::UserRole);
    return path_from_text(data.isValid() ? data.toString() : item->text());
}

// ---- Normal Processing page ----

QWidget* MainWindow::_build_normal_workflow() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("WorkflowPage"));
    auto* page_layout = box_layout<QHBoxLayout>(12, {}, page);

    auto [input_panel, input_layout] =
        _panel(QStringLiteral("Normal map"), QStringLiteral("Choose one normal output from Capture, including any "
                                                            "flattened variant."));
    normal_path_edit = new QLineEdit;
    normal_path_edit->setProperty("role", "path");
    normal_path_edit->setPlaceholderText(
        QStringLiteral("Example: ") +
        QDir::toNativeSeparators(QDir(QDir::homePath()).filePath(QStringLiteral("capture/Output_Full_Res/surface_normal.tif"))));
    normal_path_edit->setClearButtonEnabled(true);
    // Fires for typing, the clear button and setText alike, so _choose_normal_file only has to set
    // the text to start a check.
    connect(normal_path_edit, &QLineEdit::textChanged, this, &MainWindow::_on_normal_path_changed);
    auto* directory_row = box_layout<QHBoxLayout>(8);
    directory_row->addWidget(normal_path_edit, 1);
    normal_file_button = new QPushButton(strings::BROWSE);
    connect(normal_file_button, &QPushButton::clicked, this, &MainWindow::_choose_normal_file);
    directory_row->addWidget(normal_file_button);
    input_layout->addLayout(directory_row);

    normal_input_summary = plain_label(QStringLiteral("No normal map selected"), "role", "muted");
    normal_input_summary->setWordWrap(true);
    input_layout->addWidget(normal_input_summary);
    // Hidden again by _clear_normal_input_error whenever the path changes.
    normal_path_error = plain_label(QString(), "status", "danger");
    normal_path_error->setWordWrap(true);
    normal_path_error->hide();
    input_layout->addWidget(normal_path_error);
    input_layout->addStretch(1);
    page_layout->addWidget(input_panel, 3);

    auto [outputs_panel, outputs_layout] =
        _panel(OUTPUTS_TITLE, QStringLiteral("Choose what you want to make from this normal map."));
    normal_flatten_level = level_box(QStringLiteral("Normal flatten level"));
    // The sync call at the end of this builder sets this again from the state of
    // normal_flat_output.
    normal_flatten_level->setEnabled(false);
    normal_flat_output = new OutputChoiceButton({.title = QStringLiteral("Flatten Normal"),
                                                 .detail = QStringLiteral("Remove large bends from the surface"),
                                                 .accessory = normal_flatten_level});
    outputs_layout->addWidget(normal_flat_output);
    // As on the Capture page, the slot reads the displacement widgets made further down, so
    // nothing may trigger it before they exist.
    connect(normal_flat_output, &OutputChoiceButton::toggled, this, &MainWindow::_sync_normal_output_controls);
    connect(normal_flatten_level, &QComboBox::currentIndexChanged, this, &MainWindow::_sync_normal_output_controls);

    normal_depth_source = source_box();
    normal_depth_output = new OutputChoiceButton({.title = QStringLiteral("Displacement"),
                                                  .detail = QStringLiteral("Build from the selected normal"),
                                                  .checked = true,
                                                  .accessory = normal_depth_source});
    outputs_layout->addWidget(normal_depth_output);
    connect(normal_depth_output, &OutputChoiceButton::toggled, this, &MainWindow::_sync_normal_output_controls);
    outputs_layout->addStretch(1);
    page_layout->addWidget(outputs_panel, 2);

    _sync_normal_output_controls();
    return page;
}

void MainWindow::_sync_normal_output_controls() {
    guarded(this, OUTPUTS_TITLE, [&] {
        // Applies the rules of _sync_dataset_output_controls to this page's own widgets; the two
        // pages keep separate choices.
        const bool flatten_enabled = normal_flat_output->isChecked();
        normal_flatten_level->setEnabled(flatten_enabled);
        _set_depth_source_choices(normal_depth_source, flatten_enabled, normal_flatten_level->currentData());
        normal_depth_output->set_accessory_visible(normal_depth_output->isChecked() && flatten_enabled);
    });
}

// ---- run and Activity panels ----

QFrame* MainWindow::_build_run_panel() {
    auto* frame = new QFrame;
    frame->setProperty("role", "panel");
    auto* layout = box_layout<QVBoxLayout>(8, {14, 10, 14, 10}, frame);

    auto* state_row = box_layout<QHBoxLayout>(10);
    auto* heading = styled_label(QStringLiteral("Processing"), "role", "sectionTitle");
    // Text, detail and status are starting values that _set_run_state replaces together.
    state_label = plain_label(QStringLiteral("Ready"), "status", "active");
    progress_detail = plain_label(QStringLiteral("Add one or more datasets"), "role", "muted");
    progress_detail->setWordWrap(true);

    // The ampersand marks the letter that works with Alt, here Q; it is not shown as part of the
    // text.
    start_button = new QPushButton(QStringLiteral("Process &queue"));
    start_button->setProperty("variant", "primary");
    start_button->setToolTip(QStringLiteral("Start processing (Ctrl+Enter)"));
    // Set apart from the button text, so assistive tools announce this name whatever the button
    // shows.
    start_button->setAccessibleName(QStringLiteral("Start processing"));
    start_button->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
    connect(start_button, &QPushButton::clicked, this, &MainWindow::_start);

    open_output_button = new QPushButton(QStringLiteral("&Open output folder"));
    open_output_button->setToolTip(detail::OPEN_LATEST_OUTPUT_TIP.toString());
    // There is no folder to open when the panel is built, and in the same way the stop button
    // below starts disabled because nothing runs yet.
    open_output_button->setEnabled(false);
    connect(open_output_button, &QPushButton::clicked, this, &MainWindow::_open_output_directory);

    stop_button = new QPushButton(QStringLiteral("&Stop"));
    stop_button->setToolTip(QStringLiteral("Stop after the current safe processing step"));
    stop_button->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    stop_button->setEnabled(false);
    connect(stop_button, &QPushButton::clicked, this, &MainWindow::_stop);

    state_row->addWidget(heading);
    state_row->addWidget(state_label);
    state_row->addWidget(progress_detail, 1);
    state_row->addWidget(open_output_button);
    state_row->addWidget(start_button);
    state_row->addWidget(stop_button);
    layout->addLayout(state_row);

    // Receives the scale and scheme in force at construction; later changes reach it through
    // set_visual_context in _apply_scale_metrics.
    progress_bar = new ActiveProgressBar({.scale_percent = scale_percent, .color_scheme = color_scheme});
    progress_bar->setAccessibleName(QStringLiteral("Processing progress"));
    // A range of 0 to 1 with the value 0 shows an empty bar. A range of 0 to 0 would put a Qt
    // progress bar into its busy display.
    progress_bar->setRange(0, 1);
    progress_bar->setValue(0);
    progress_bar->setTextVisible(false);
    layout->addWidget(progress_bar);
    return frame;
}

QFrame* MainWindow::_build_activity_panel() {
    auto [frame, layout] = _panel(QStringLiteral("Activity"), std::nullopt, {.horizontal_title = true});
    auto* context_row = box_layout<QHBoxLayout>(8);
    context_row->addWidget(styled_label(QStringLiteral("CURRENT INPUT"), "role", "meta"));
    // Starts with the wording of the Capture page; _render_normal_validation_state rewrites it
    // while the other page is in front and no run is active.
    context_label = plain_label(QStringLiteral("No datasets queued"), "role", "path");
    context_label->setToolTip(QStringLiteral("Current workflow input"));
    context_row->addWidget(context_label, 1);
    layout->addLayout(context_row);

    log = new QPlainTextEdit;
    log->setProperty("role", "log");
    log->setPlaceholderText(QStringLiteral("Processing activity will appear here."));
    log->setAccessibleName(QStringLiteral("Processing activity log"));
    // Read-only still lets the user select and copy text from the log.
    log->setReadOnly(true);
    layout->addWidget(log, 1);
    return frame;
}

std::pair<QFrame*, QVBoxLayout*> MainWindow::_panel(const QString& title, const std::optional<QString>& description,
                                                     PanelOptions options) {
    auto* frame = new QFrame;
    frame->setProperty("role", "panel");
    auto* layout = box_layout<QVBoxLayout>(8, {14, 12, 14, 14}, frame);
    // An absent description and an empty one are treated alike, so no blank label takes up space
    // under the title.
    const bool has_description = description.has_value() && !description->isEmpty();
    auto* heading = styled_label(title, "role", "sectionTitle");
    if (options.horizontal_title) {
        auto* title_row = box_layout<QHBoxLayout>(12);
        title_row->addWidget(heading);
        if (has_description) {
            auto* text = styled_label(*description, "role", "muted");
            text->setWordWrap(true);
            title_row->addWidget(text, 1);
        } else {
            // Takes the space a description would have filled, so the heading stays at the leading
            // edge.
            title_row->addStretch(1);
        }
        layout->addLayout(title_row);
    } else {
        layout->addWidget(heading);
        if (has_description) {
            auto* text = styled_label(*description, "role", "muted");
            text->setWordWrap(true);
            layout->addWidget(text);
        }
    }
    // Callers add their own content to the returned layout, below the title. The layout belongs to
    // the frame, and the frame gets its parent once the caller places it.
    return {frame, layout};
}

QScrollArea* MainWindow::_scrollable(QWidget* content) {
    auto* area = new QScrollArea;
    // Without this the content would keep its own size and not follow the width of the viewport.
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    // The scroll area takes ownership of the content and deletes it together with itself.
    area->setWidget(content);
    return area;
}

QFormLayout* MainWindow::_form_layout(QWidget* parent) {
    // With a parent the form becomes that widget's layout, so the widget must not have one yet.
    // Without a parent the caller has to add the form to another layout or widget.
    auto* form = parent != nullptr ? new QFormLayout(parent) : new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setHorizontalSpacing(12);
    form->setVerticalSpacing(8);
    // The defaults for field growth, row wrapping and label alignment depend on the platform
    // style, so all three are set to give the same form everywhere.
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return form;
}

void MainWindow::_set_run_state(const QString& state, const QString& detail, const QString& status) {
    state_label->setText(state);
    progress_detail->setText(detail);
    // Qt does not evaluate a style sheet again after a plain setProperty on a widget already
    // shown, so the status goes through the helper.
    set_dynamic_property(state_label, "status", status);
}

}  // namespace morvane_capture::ui
