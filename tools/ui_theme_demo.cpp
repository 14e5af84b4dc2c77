// Shows the themed widgets of the desktop program, for looking at the theme by eye.
//
//   ui_theme_demo [--scheme dark|light] [--scale PERCENT] [--out PREFIX]   (--help for more)
//
// With --out it saves PREFIX-widgets.png, PREFIX-dialog.png and the widgets Qt draws itself
// (PREFIX-filedialog.png, PREFIX-menu.png, PREFIX-tooltip.png, PREFIX-message.png) and exits;
// without it, it shows the window. Settings go to a temporary folder, never to the user's store.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>

#include "morvane_capture/ui/dialogs.h"
#include "morvane_capture/ui/progress.h"
#include "morvane_capture/ui/theme.h"
#include "ui_demo_options.h"

namespace ui = morvane_capture::ui;

namespace {

// Builds a label and tags it with dynamic properties that style sheet selectors can match. A null
// role or status leaves that property unset, so label("Success", nullptr, "success") carries a
// status but no role. The label has no parent yet; the layout it is added to hands it to a widget.
QLabel* label(const QString& text, const char* role = nullptr, const char* status = nullptr) {
    auto* l = new QLabel(text);
    if (role != nullptr) l->setProperty("role", role);
    if (status != nullptr) l->setProperty("status", status);
    return l;
}

// Sets at most one property; `value` counts only when `property` is given. Further properties,
// such as "state" or "preferred", are set by the caller on the returned button. As with label(),
// ownership comes from the layout.
QPushButton* button(const QString& text, const char* property = nullptr, const char* value = nullptr) {
    auto* b = new QPushButton(text);
    if (property != nullptr) b->setProperty(property, value);
    return b;
}

QFrame* panel() {
    auto* f = new QFrame;
    f->setProperty("role", "panel");
    return f;
}

// Builds the sample window from top to bottom: header, then two columns side by side, then the
// status bar. The caller gets a window without a parent, not yet shown. `bars` is an output: the
// two progress bars are appended to it so that main can start their animation, while the widget
// tree keeps owning them.
QWidget* build_window(int scale, const QString& scheme, QList<ui::ActiveProgressBar*>& bars) {
    auto* window = new QMainWindow;
    window->setWindowTitle("Morvane Capture theme");
    auto* central = new QWidget;
    central->setObjectName("WorkflowPage");
    auto* root = new QVBoxLayout(central);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* header = new QFrame;
    header->setObjectName("AppHeader");
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(16, 10, 16, 10);
    header_layout->setSpacing(10);
    auto* symbol = new QLabel;
    // Scaled once and used for both the pixmap and the fixed size, so the label's frame always
    // fits the logo.
    const int symbol_size = ui::scaled(28, scale);
    symbol->setPixmap(ui::tinted_logo_pixmap(symbol_size, ui::theme_colors(scheme).text("text")));
    symbol->setFixedSize(symbol_size, symbol_size);
    header_layout->addWidget(symbol);
    header_layout->addWidget(label("Morvane Capture", "sectionTitle"));
    header_layout->addStretch();
    auto* theme_switch = new QToolButton;
    // Caption and checked state both come from `scheme`: "light" gives a checked button reading
    // "Light". No slot is connected here, so a click toggles the button without switching the
    // theme.
    theme_switch->setText(scheme == "dark" ? "Dark" : "Light");
    theme_switch->setProperty("role", "themeSwitch");
    theme_switch->setCheckable(true);
    theme_switch->setChecked(scheme == "light");
    header_layout->addWidget(theme_switch);
    root->addWidget(header);

    auto* body = new QWidget;
    auto* body_layout = new QHBoxLayout(body);
    body_layout->setContentsMargins(16, 16, 16, 16);
    body_layout->setSpacing(12);
    // Stretch 1 against the header's 0 gives the body all the height the header leaves over.
    root->addWidget(body, 1);

    // Left column: text roles, badges, buttons.
    auto* left = panel();
    auto* l = new QVBoxLayout(left);
    l->setContentsMargins(14, 12, 14, 12);
    l->setSpacing(8);
    l->addWidget(label("Capture", "pageTitle"));
    l->addWidget(label("Dataset queue", "sectionTitle"));
    l->addWidget(label("Field label", "fieldLabel"));
    l->addWidget(label("META TEXT", "meta"));
    l->addWidget(label("Muted explanation of a setting.", "muted"));
    l->addWidget(label("/data/captures/bronze_coin_042", "path"));
    auto* statuses = new QHBoxLayout;
    statuses->addWidget(label("Success", nullptr, "success"));
    statuses->addWidget(label("Warning", nullptr, "warning"));
    statuses->addWidget(label("Danger", nullptr, "danger"));
    statuses->addWidget(label("Active", nullptr, "active"));
    l->addLayout(statuses);
    auto* badges = new QHBoxLayout;
    // The lower-case word is the property value and its upper-case form the text, so "success"
    // reads SUCCESS. A new state needs only an entry in this list.
    for (const char* state : {"neutral", "success", "warning", "danger"}) {
        auto* b = label(QString(state).toUpper(), "statusBadge");
        b->setProperty("state", state);
        b->setAlignment(Qt::AlignCenter);
        badges->addWidget(b);
    }
    badges->addStretch();
    l->addLayout(badges);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(button("Start", "variant", "primary"));
    buttons->addWidget(button("Add folder"));
    buttons->addWidget(button("Clear", "variant", "ghost"));
    auto* disabled = button("Stop");
    disabled->setEnabled(false);
    buttons->addWidget(disabled);
    auto* disabled_primary = button("Processing", "variant", "primary");
    disabled_primary->setEnabled(false);
    buttons->addWidget(disabled_primary);
    l->addLayout(buttons);
    // The line break in the caption puts a title on the first line and its explanation on the
    // second.
    l->addWidget(button("Detect highlights\nFind the probe's highlight in every capture", "role", "choice"));
    auto* preferred = button("Use the saved calibration\nlight_calibration.json matches the captures", "role", "choice");
    preferred->setProperty("preferred", "true");
    l->addWidget(preferred);
    for (const char* state : {"ready", "missing", "optional"}) {
        auto* b = button(QString("Light calibration · ") + state, "role", "datasetStatus");
        b->setProperty("state", state);
        l->addWidget(b);
    }
    auto* disabled_status = button("Capture Mask · ready, disabled", "role", "datasetStatus");
    disabled_status->setProperty("state", "ready");
    disabled_status->setEnabled(false);
    l->addWidget(disabled_status);
    // Takes up the spare height, so the rows above keep their natural size at the top of the
    // column.
    l->addStretch();
    body_layout->addWidget(left, 1);

    // Right column: inputs, tabs, list, progress, log.
    auto* right = panel();
    auto* r = new QVBoxLayout(right);
    r->setContentsMargins(14, 12, 14, 12);
    r->setSpacing(8);
    // Column 0 holds the captions and column 1 the inputs. Row numbers are written out, so a row
    // inserted in the middle means renumbering those below it.
    auto* form = new QGridLayout;
    form->setHorizontalSpacing(8);
    form->setVerticalSpacing(6);
    form->addWidget(label("Base name", "fieldLabel"), 0, 0);
    // Must stay the first QLineEdit of the form: main looks up a line edit without a name and
    // expects this one for its context menu and tool tip.
    form->addWidget(new QLineEdit("coin"), 0, 1);
    form->addWidget(label("Extra switches", "fieldLabel"), 1, 0);
    auto* invalid = new QLineEdit("--strip-height x");
    invalid->setProperty("invalid", "true");
    form->addWidget(invalid, 1, 1);
    form->addWidget(label("Normal map", "fieldLabel"), 2, 0);
    auto* path = new QLineEdit("/data/maps/coin_normal.tif");
    path->setProperty("role", "path");
    form->addWidget(path, 2, 1);
    form->addWidget(label("Scale", "fieldLabel"), 3, 0);
    auto* combo = new QComboBox;
    for (int s : ui::SCALE_OPTIONS) combo->addItem(QString::number(s) + " %");
    // The items were added in the order of SCALE_OPTIONS, so the distance from its start to the
    // matching entry is the item's index. This relies on `scale` being one of the options;
    // otherwise the index would be the item count, where there is no item.
    combo->setCurrentIndex(static_cast<int>(
        std::find(ui::SCALE_OPTIONS.begin(), ui::SCALE_OPTIONS.end(), scale) - ui::SCALE_OPTIONS.begin()));
    form->addWidget(combo, 3, 1);
    form->addWidget(label("Workers", "fieldLabel"), 4, 0);
    auto* spin = new QSpinBox;
    spin->setValue(4);
    form->addWidget(spin, 4, 1);
    form->addWidget(label("Disabled", "fieldLabel"), 5, 0);
    auto* disabled_inputs = new QHBoxLayout;
    auto* disabled_combo = new QComboBox;
    disabled_combo->addItem("IMG_0001.png");
    disabled_combo->setEnabled(false);
    auto* disabled_spin = new QSpinBox;
    disabled_spin->setValue(4);
    disabled_spin->setEnabled(false);
    disabled_inputs->addWidget(disabled_combo, 1);
    disabled_inputs->addWidget(disabled_spin, 1);
    form->addLayout(disabled_inputs, 5, 1);
    r->addLayout(form);
    auto* checks = new QHBoxLayout;
    auto* checked = new QCheckBox("Flattened normals");
    checked->setChecked(true);
    checks->addWidget(checked);
    checks->addWidget(new QCheckBox("Displacement"));
    auto* radio = new QRadioButton("Full resolution");
    // Radio buttons with the same parent exclude each other, so this one and "2048 px" form a pair
    // without a button group. The check boxes beside them stay independent.
    radio->setChecked(true);
    checks->addWidget(radio);
    checks->addWidget(new QRadioButton("2048 px"));
    r->addLayout(checks);
    auto* tabs = new QTabWidget;
    auto* list = new QListWidget;
    list->addItems({"bronze_coin_042", "leaf_fossil_007", "fabric_weave_113"});
    list->setCurrentRow(1);
    tabs->addTab(list, "Capture");
    tabs->addTab(new QWidget, "Normal Processing");
    tabs->setMinimumHeight(ui::scaled(150, scale));
    r->addWidget(tabs);
    r->addWidget(label("Run · solving strip 3 of 12", nullptr, "active"));
    auto* counted = new ui::ActiveProgressBar({.scale_percent = scale, .color_scheme = scheme});
    // A bar with a known total: 5 of 12 steps, so about 42 percent is filled.
    counted->setRange(0, 12);
    counted->setValue(5);
    counted->setTextVisible(false);
    auto* busy = new ui::ActiveProgressBar({.scale_percent = scale, .color_scheme = scheme});
    // A range from 0 to 0 is how a Qt progress bar shows work of unknown length, so this bar needs
    // no value.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    bars << counted << busy;
    r->addWidget(counted);
    r->addWidget(busy);
    auto* log = new QPlainTextEdit("preprocessing: Preparing capture · IMG_0001.tif [1/24]\n"
                                   "normals: Solving strip [3/12]");
    log->setProperty("role", "log");
    log->setMaximumHeight(ui::scaled(80, scale));
    r->addWidget(log);
    body_layout->addWidget(right, 1);

    window->setCentralWidget(central);
    window->setStatusBar(new QStatusBar);
    window->statusBar()->showMessage("Ready");
    // Comes last, when the whole tree including the status bar is in place. Add new widgets above
    // this call.
    ui::apply_layout_metrics(window, scale);
    return window;
}

// Printed as it stands, to standard output for --help and to standard error after a usage error.
// Neither path adds a line break, so the text must end with its own.
constexpr const char* USAGE =
    "usage: ui_theme_demo [--scheme dark|light] [--scale PERCENT] [--out PREFIX]\n"
    "\n"
    "Shows the themed widgets of the desktop program.\n"
    "  --scheme dark|light  colour scheme (default dark)\n"
    "  --scale PERCENT      interface scale, snapped to 90, 100, 110, 125 or 150 (default 100)\n"
    "  --out PREFIX         save PREFIX-widgets.png, PREFIX-dialog.png, PREFIX-filedialog.png,\n"
    "                       PREFIX-menu.png, PREFIX-tooltip.png and PREFIX-message.png and exit\n";

// A folder the file dialog can list.
void fill_browse_folder(const QString& root) {
    // Creates empty folders only. They disappear with the temporary folder that main passes in,
    // and fixed names keep the picture the same from run to run.
    for (const char* name : {"bronze_coin_042", "fabric_weave_113", "leaf_fossil_007", "outputs"}) {
        QDir(root).mkpath(QString::fromLatin1(name));
    }
}

// The widget Qt shows for a tool tip is private; find it among the top-level widgets.
QWidget* shown_tool_tip() {
    // The class is matched by its name as a string because its type cannot be named here. Hidden
    // labels are passed over; if none is visible the result is null, which main counts as a failed
    // picture.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->inherits("QTipLabel") && w->isVisible()) return w;
    }
    return nullptr;
}

}  // namespace

// Runs in one of two ways. Without --out it shows the window and the dialog and stays in the event
// loop. With --out it also opens Qt's own widgets, and two chained timers take the pictures, print
// "saved" or "failed" and quit.
int main(int argc, char** argv) {
    int exit_status = 0;
    // The empty list means the tool has no options of its own, so anything but the shared ones is
    // a usage error.
    const std::optional<morvane_capture::tools::DemoOptions> options =
        morvane_capture::tools::parse_demo_options(argc, argv, "ui_theme_demo", USAGE, {}, exit_status);
    if (!options) return exit_status;

    QApplication app(argc, argv);
    QTemporaryDir settings_dir;
    // Must come before any widget is built, since it redirects the settings and applies the theme.
    // Use the returned scale from here on, not options->scale: a typed 300, for example, is not a
    // scale on offer and gets snapped.
    const int scale = morvane_capture::tools::start_demo(app, settings_dir, *options);
    const QString scheme = options->scheme;
    const QString out = options->out;

    QList<ui::ActiveProgressBar*> bars;
    QWidget* window = build_window(scale, scheme, bars);
    window->resize(ui::scaled(1000, scale), ui::scaled(640, scale));
    window->show();
    for (ui::ActiveProgressBar* bar : bars) {
        bar->set_processing_active(true);
        // Moves the animation eight steps on, so a still picture does not catch it at its start.
        // The call goes by name and runs at once, being in the same thread; if the method were
        // renamed, this would still compile and fail only at run time.
        for (int i = 0; i < 8; ++i) QMetaObject::invokeMethod(bar, "_advance_animation");
    }

    ui::ActionDialog dialog({
        .window_title = "Light calibration",
        .heading = "Light calibration is ready",
        .description = "The saved calibration matches the 24 captures of this dataset. "
                       "You can keep it or prepare a new one.",
        .status_text = "Ready",
        .status_state = "success",
        .path = "/data/captures/bronze_coin_042/lights/light_calibration.json",
        .actions = {{"keep", "Keep this calibration", "Processing uses it as it is", true},
                    {"review", "Review highlights again", "Open the highlight review"},
                    {"choose", "Choose another file", ""}},
    });
    // show() returns at once, where exec() would wait here for an answer.
    dialog.show();

    // An empty prefix given as --out "" counts as no prefix too. The loop ends when the last
    // window is closed.
    if (out.isEmpty()) return app.exec();

    // The widgets Qt draws itself, opened the way the main window opens them: the folder
    // chooser of "Add dataset" (QFileDialog::getExistingDirectory's options), a text field's
    // own context menu, a tool tip and a message box.
    QTemporaryDir browse_dir;
    fill_browse_folder(browse_dir.path());
    QFileDialog file_dialog(window, "Add capture dataset", browse_dir.path());
    // Set up by hand because getExistingDirectory() itself would block until the user chooses a
    // folder.
    file_dialog.setFileMode(QFileDialog::Directory);
    file_dialog.setOptions(QFileDialog::ShowDirsOnly);
    file_dialog.resize(ui::scaled(640, scale), ui::scaled(420, scale));
    file_dialog.show();
    auto* field = window->findChild<QLineEdit*>();
    field->setFocus();
    // Selects "co" of "coin" before the menu is created, because the menu enables Cut and Copy
    // only if text is selected at that moment.
    field->setSelection(0, 2);
    // The caller owns this menu. It has to live until the event loop ends, as the timer below
    // still uses it.
    const std::unique_ptr<QMenu> menu(field->createStandardContextMenu());
    // popup() returns at once, unlike exec(). The point is the field's lower left corner, so the
    // menu opens beneath it.
    menu->popup(field->mapToGlobal(QPoint(0, field->height())));
    QMessageBox message(QMessageBox::Warning, "Add dataset",
                        "Not a dataset folder: /data/captures/notes\nIt holds no capture images.",
                        QMessageBox::Ok, window);
    message.setTextFormat(Qt::PlainText);
    message.show();

    // The delay gives the event loop time to lay out and paint everything just shown. Capturing by
    // reference works because main's locals live until exec() returns.
    QTimer::singleShot(300, [&] {
        bool saved = window->grab().save(out + "-widgets.png");
        // The save stands to the left of &&, so it runs even after an earlier failure; the other
        // way round, one failure would skip all later pictures.
        saved = dialog.grab().save(out + "-dialog.png") && saved;
        saved = file_dialog.grab().save(out + "-filedialog.png") && saved;
        // Undo and Redo are disabled in an unedited field, so the first enabled entry is Cut.
        for (QAction* action : menu->actions()) {
            // One entry under the pointer, to show how a chosen entry looks.
            if (action->isEnabled() && !action->isSeparator()) {
                menu->setActiveAction(action);
                break;
            }
        }
        saved = menu->grab().save(out + "-menu.png") && saved;
        saved = message.grab().save(out + "-message.png") && saved;
        QToolTip::showText(field->mapToGlobal(QPoint(0, 0)), "Base name of the files written for this dataset",
                           field);
        // The tip needs its own wait to appear. `saved` is copied because it belongs to the outer
        // lambda, which has returned by the time this one runs.
        QTimer::singleShot(300, [&, saved] {
            QWidget* tip = shown_tool_tip();
            const bool tip_saved = tip != nullptr && tip->grab().save(out + "-tooltip.png");
            std::printf("%s\n", saved && tip_saved ? "saved" : "failed");
            app.quit();
        });
    });
    return app.exec();
}
