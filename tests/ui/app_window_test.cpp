// The main window's skeleton, start state, appearance controls, About dialog, keyboard order
// and event filter, on the offscreen platform with settings in a temporary folder.
#include <algorithm>
#include <map>
#include <tuple>

#include <QTextCursor>
#include <QTextDocument>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QToolButton>
#include <QVBoxLayout>

#include "app_window_support.h"
#include "morvane_capture/ui/progress.h"
#include "morvane_capture/ui/theme.h"
#include "morvane_capture/ui/theme_detail.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using ui::testing::IsolatedSettings;
using ui::testing::MainWindowProbe;
using ui::testing::ScriptedUi;

namespace {

// Fixture for every test here. Members are built in the order written and destroyed in reverse, so
// the isolated settings are in place before the services and the screen area, and outlive both.
// Each test gets a fresh set, so a preference stored in one test can't reach the next.
class Window : public ::testing::Test {
protected:
    IsolatedSettings settings;
    ScriptedUi script;
    // A screen on which the designed sizes fit; the offscreen one is 800 x 800.
    ui::detail::ScopedScreenArea screen{QRect(0, 0, 3840, 2160)};

    // Builds a window the way a start with stored preferences would. Within one test the settings
    // persist between calls: an argument left out keeps whatever an earlier call or the window
    // itself stored, or the built-in default if nothing was stored.
    std::unique_ptr<ui::MainWindow> make(std::optional<int> scale = std::nullopt,
                                         std::optional<QString> scheme = std::nullopt) {
        // The preferences have to be written before the constructor runs, because the window takes
        // its scale and scheme from the settings while it is being built.
        if (scale) ui::interface_settings()->setValue("interfaceScale", *scale);
        if (scheme) ui::interface_settings()->setValue("colorScheme", *scheme);
        return std::make_unique<ui::MainWindow>(script.services());
    }
};

// Snapshot of the settings folder as one byte string of "name:content" pieces, for comparing two
// moments. QDir sorts by name by default, so the same files give the same string. It covers the
// folder and one level of subfolders; a file that can't be opened is left out.
QByteArray settings_bytes(const IsolatedSettings& settings) {
    QByteArray all;
    for (const QString& name : QDir(settings.dir().path()).entryList(QDir::Files)) {
        QFile file(settings.dir().filePath(name));
        if (file.open(QIODevice::ReadOnly)) all += name.toUtf8() + ":" + file.readAll();
    }
    // NoDotAndDotDot matters: with "." and ".." in the list, the folder's own files would be read
    // twice and the parent folder's files would be added.
    for (const QString& sub : QDir(settings.dir().path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QDir dir(settings.dir().filePath(sub));
        for (const QString& name : dir.entryList(QDir::Files)) {
            QFile file(dir.filePath(name));
            if (file.open(QIODevice::ReadOnly)) all += name.toUtf8() + ":" + file.readAll();
        }
    }
    return all;
}

TEST_F(Window, SkeletonAtEveryScale) {
    struct Case {
        int scale;
        QSize size;
        QSize minimum;
        int header, toggle, combo, start, open, stop, handle, icon, logo;
    };
    // Each row is the 100 % row times the scale, rounded to whole pixels with halves going to the
    // even number. At 125 % the start button is 190 x 1.25 = 237.5, so 238, while the toggle is 82
    // x 1.25 = 102.5, so 102, and the splitter handle 10 x 1.25 = 12.5, so 12. A change to one
    // design size means recomputing its whole column.
    const Case cases[] = {
        {90, {1152, 774}, {882, 612}, 50, 74, 68, 171, 133, 74, 9, 16, 25},
        {100, {1280, 860}, {980, 680}, 56, 82, 76, 190, 148, 82, 10, 18, 28},
        {110, {1408, 946}, {1078, 748}, 62, 90, 84, 209, 163, 90, 11, 20, 31},
        {125, {1600, 1075}, {1225, 850}, 70, 102, 95, 238, 185, 102, 12, 22, 35},
        {150, {1920, 1290}, {1470, 1020}, 84, 123, 114, 285, 222, 123, 15, 27, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        // A new window per row, so these are sizes reached at construction. Changing the scale of
        // a living window is checked in ScaleChangesAreStoredAndNeverAccumulate.
        auto window = make(c.scale);
        const auto w = window->widgets();
        EXPECT_EQ(window->size(), c.size);
        EXPECT_EQ(window->minimumSize(), c.minimum);
        EXPECT_EQ(w.header->minimumHeight(), c.header);
        EXPECT_EQ(w.theme_toggle->minimumWidth(), c.toggle);
        // Minimum and maximum are both checked because equal values fix the toggle's width; with
        // the minimum alone it could still grow.
        EXPECT_EQ(w.theme_toggle->maximumWidth(), c.toggle);
        EXPECT_EQ(w.scale_combo->maximumWidth(), c.combo);
        EXPECT_EQ(w.start_button->minimumWidth(), c.start);
        EXPECT_EQ(w.open_output_button->minimumWidth(), c.open);
        EXPECT_EQ(w.stop_button->minimumWidth(), c.stop);
        EXPECT_EQ(w.open_output_button->iconSize(), QSize(c.icon, c.icon));
        EXPECT_EQ(w.dataset_splitter->handleWidth(), c.handle);
        EXPECT_EQ(w.workspace_splitter->handleWidth(), c.handle);
        EXPECT_EQ(w.logo_label->size(), QSize(c.logo, c.logo));
        EXPECT_EQ(w.logo_label->pixmap().width(), c.logo);
        EXPECT_EQ(w.progress_bar->scale_percent(), c.scale);
        // Not scaled: the boxes' fixed widths and the list's height.
        EXPECT_EQ(w.dataset_flatten_level->minimumWidth(), 150);
        EXPECT_EQ(w.normal_depth_source->maximumWidth(), 210);
        EXPECT_EQ(w.dataset_list->minimumHeight(), 160);
    }
}

// At 150 % the designed window is 1920 x 1290: on a 1920 x 1080 screen the Activity panel would
// start below its bottom edge. Start size and minimum keep within the screen's free area, also
// after a change of scale; the About dialog likewise.
TEST_F(Window, StartAndMinimumSizesFitTheScreen) {
    struct Case {
        int scale;
        QRect area;
        QSize size, minimum;
        bool maximized;  // no room is left for a window manager's frame
    };
    // Width and height are cut to the free area separately. At 125 % the design is 1600 x 1075
    // with minimum 1225 x 850; in 1366 x 736 both start dimensions shrink, but only the minimum's
    // height does, giving 1225 x 736. One dimension without spare room is enough to maximize: at
    // 100 % on 1280 x 1024 the height has 164 lines left, but the width of 1280 has none.
    const Case cases[] = {
        {150, {0, 0, 1920, 1040}, {1920, 1040}, {1470, 1020}, true},
        {150, {0, 0, 1920, 1080}, {1920, 1080}, {1470, 1020}, true},
        {125, {0, 32, 1366, 736}, {1366, 736}, {1225, 736}, true},
        {125, {0, 0, 1920, 1080}, {1600, 1075}, {1225, 850}, false},
        {100, {0, 0, 1920, 1040}, {1280, 860}, {980, 680}, false},
        {100, {0, 0, 1280, 1024}, {1280, 860}, {980, 680}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        // Hides the fixture's large screen for this iteration. It is declared before the window so
        // that the window is destroyed first and lives its whole life under this area.
        ui::detail::ScopedScreenArea screen(c.area);
        auto window = make(c.scale);
        EXPECT_EQ(window->size(), c.size);
        EXPECT_EQ(window->minimumSize(), c.minimum);
        // The window has not been shown yet, so this state was decided during construction from
        // the sizes alone, before a frame is known.
        EXPECT_EQ(window->windowState() == Qt::WindowMaximized, c.maximized);
    }
    // The area stays the same from here on while the scale changes, so the limits must be applied
    // again by the rescale and not just by the constructor.
    ui::detail::ScopedScreenArea screen(QRect(0, 32, 1366, 736));
    auto window = make(100);
    window->widgets().scale_combo->setCurrentIndex(4);  // 150 %
    // The designed minimum at 150 % is 1470 x 1020. Both numbers exceed the free area, so the
    // minimum becomes the area itself; otherwise the user could not shrink the window to fit the
    // screen.
    EXPECT_EQ(window->minimumSize(), QSize(1366, 736));
    // The dialog is a child of the window but is owned here too. Declared after the window, it is
    // deleted first and takes itself off the parent's child list, so it isn't deleted twice.
    std::unique_ptr<QDialog> about(MainWindowProbe{*window}.create_about_dialog());
    // The dialog's design size is 680 x 560, which makes 1020 x 840 at 150 %. The width fits into
    // 1366 and stays, the height is cut to 736.
    EXPECT_EQ(about->size(), QSize(1020, 736));
}

// A window manager's frame is known once the window is shown. Where window and frame together
// are taller or wider than the free area, the window is maximized so both fit; a later move is
// the user's.
TEST_F(Window, AWindowWhoseFrameDoesNotFitIsMaximized) {
    struct Case {
        int scale;
        QRect area;
        bool maximized;
    };
    // The first two rows differ by two lines of screen height: 1075 + 2 x 2 = 1079 is more than
    // 1078 but fits into 1080.
    const Case cases[] = {
        // The offscreen platform's frame is 2 pixels wide on every side.
        {125, {0, 0, 1920, 1078}, true},  // 1075 lines inside, 1079 with the frame
        {125, {0, 0, 1920, 1080}, false},
        {100, {0, 0, 1920, 1080}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        ui::detail::ScopedScreenArea screen(c.area);
        auto window = make(c.scale);
        // Without the frame all three sizes fit, so construction must not maximize. This makes
        // sure that the state checked below comes from showing the window.
        ASSERT_EQ(window->windowState(), Qt::WindowNoState);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // If the platform gave no frame, frame and client geometry would be equal and the first
        // case would have nothing to detect.
        ASSERT_NE(window->frameGeometry(), window->geometry()) << "the platform gives the window a frame";
        EXPECT_EQ(window->windowState() == Qt::WindowMaximized, c.maximized);
    }
    ui::detail::ScopedScreenArea screen(QRect(0, 0, 1920, 1080));
    auto window = make(100);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // With the frame this makes 1084 lines on a screen of 1080, the very condition that maximizes
    // a window when it is first shown. Here it comes after showing, so it counts as the user's
    // choice.
    window->resize(1280, 1080);
    window->move(10, 10);
    // Lets any handler queued by the resize and the move run before the state is read; otherwise a
    // late maximize would go unnoticed.
    QCoreApplication::processEvents();
    // Confirms that the window really is too tall now. If the resize had been limited, the check
    // after it would pass without testing anything.
    ASSERT_GT(window->frameGeometry().height(), 1080);
    EXPECT_EQ(window->windowState(), Qt::WindowNoState);
}

TEST_F(Window, NamesTabsAndSplitters) {
    auto window = make();
    const auto w = window->widgets();
    EXPECT_EQ(window->objectName(), "MorvaneCaptureWindow");
    EXPECT_EQ(window->windowTitle(), "Morvane Capture");
    EXPECT_EQ(window->parent(), nullptr);
    ASSERT_EQ(w.workflow_tabs->count(), 2);
    EXPECT_EQ(w.workflow_tabs->tabText(0), "Capture");
    EXPECT_EQ(w.workflow_tabs->tabText(1), "Normal Processing");
    EXPECT_EQ(w.workflow_tabs->widget(0), w.dataset_scroll);
    EXPECT_EQ(w.workflow_tabs->widget(1), w.normal_scroll);
    EXPECT_EQ(w.workflow_tabs->currentIndex(), 0);
    EXPECT_TRUE(w.workflow_tabs->documentMode());
    EXPECT_TRUE(w.dataset_scroll->widgetResizable());
    EXPECT_EQ(w.dataset_scroll->frameShape(), QFrame::NoFrame);
    EXPECT_EQ(w.dataset_scroll->widget()->objectName(), "WorkflowPage");
    EXPECT_EQ(w.normal_scroll->widget()->objectName(), "WorkflowPage");
    EXPECT_EQ(w.workspace_splitter->orientation(), Qt::Vertical);
    EXPECT_FALSE(w.workspace_splitter->childrenCollapsible());
    EXPECT_FALSE(w.dataset_splitter->childrenCollapsible());
    EXPECT_EQ(w.header->objectName(), "AppHeader");
    EXPECT_TRUE(window->acceptDrops());

    // Extra height goes to the workflow area only.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    const QList<int> before = w.workspace_splitter->sizes();

    window->resize(window->width(), window->height() + 200);
    // The new size reaches the splitter through layout events, so the test waits for it and
    // doesn't read straight after the resize. All 200 extra lines must arrive in the first pane.
    ASSERT_TRUE(ui::testing::wait_until([&] { return w.workspace_splitter->sizes().at(0) == before.at(0) + 200; }))
        << "awaited the workflow area's height " << before.at(0) + 200 << ", saw "
        << w.workspace_splitter->sizes().at(0);
    // The second pane keeps its exact height; a shared stretch would have split the 200 lines
    // between the two.
    EXPECT_EQ(w.workspace_splitter->sizes().at(1), before.at(1));
}

// Every widget's text, role and state right after start.
TEST_F(Window, StartState) {
    auto window = make();
    const auto w = window->widgets();
    // One row per property, read by name through QObject::property(). That reaches Qt's own
    // properties such as "text" and dynamic ones such as "role" or "variant" alike. A name the
    // widget doesn't have gives an invalid QVariant, which fails the comparison.
    struct Text {
        QWidget* widget;
        const char* property;
        QVariant value;
    };
    // Texts are compared with their "&" mnemonic markers, so moving an access key breaks a row
    // just as a changed word does.
    const Text expected[] = {
        {w.queue_count_label, "text", "No datasets queued"},
        {w.queue_count_label, "role", "muted"},
        {w.queue_error, "status", "danger"},
        {w.add_dataset_button, "text", QString::fromUtf8("Add &dataset\u2026")},
        {w.remove_dataset_button, "text", "&Remove"},
        {w.clear_datasets_button, "text", "Clear"},
        {w.clear_datasets_button, "variant", "ghost"},
        {w.selected_dataset_name, "text", "No dataset selected"},
        {w.selected_dataset_name, "role", "sectionTitle"},
        {w.selected_dataset_status, "role", "statusBadge"},
        {w.light_calibration_button, "text", QString::fromUtf8("\u2014  Light calibration\n    No dataset selected")},
        {w.light_calibration_button, "state", "empty"},
        {w.light_calibration_button, "role", "datasetStatus"},
        {w.material_mask_button, "accessibleName", "Capture Mask: No dataset selected"},
        {w.flat_calibration_button, "accessibleName", "Flat surface lighting correction: No dataset selected"},
        {w.flat_calibration_button, "toolTip", ui::LIGHTING_CORRECTION_HELP.toString()},
        {w.flat_calibration_button, "accessibleDescription", ui::LIGHTING_CORRECTION_HELP.toString()},
        {w.dataset_output_label, "text", "OUTPUTS"},
        {w.dataset_output_label, "role", "meta"},
        {w.dataset_list, "accessibleName", "Dataset processing queue"},
        {w.dataset_flatten_level, "accessibleName", "Flatten level"},
        {w.dataset_depth_source, "accessibleName", "Displacement source normal"},
        {w.more_options_toggle, "text", "More options"},
        {w.more_options_toggle, "variant", "ghost"},
        {w.expert_options_label, "text", "COMMAND-LINE OPTIONS"},
        {w.expert_options, "placeholderText", "Advanced options, for example: --resolution 4096 --workers 8"},
        {w.expert_options, "toolTip",
         "Optional Capture command-line switches. The dataset path and selected outputs are added automatically."},
        {w.normal_path_edit, "placeholderText", "Example: " + QDir::homePath() + "/capture/Output_Full_Res/surface_normal.tif"},
        {w.normal_path_edit, "role", "path"},
        {w.normal_file_button, "text", QString::fromUtf8("&Browse\u2026")},
        {w.normal_input_summary, "text", "No normal map selected"},
        {w.normal_flatten_level, "accessibleName", "Normal flatten level"},
        {w.state_label, "text", "Ready"},
        {w.state_label, "status", "active"},
        {w.progress_detail, "text", "Add one or more datasets"},
        {w.start_button, "text", "Process &queue"},
        {w.start_button, "accessibleName", "Process dataset queue"},
        {w.start_button, "toolTip", "Start processing (Ctrl+Enter)"},
        {w.start_button, "variant", "primary"},
        {w.open_output_button, "text", "&Open output folder"},
        {w.open_output_button, "toolTip", "Open the latest output folder in the file manager"},
        {w.stop_button, "text", "&Stop"},
        {w.stop_button, "toolTip", "Stop after the current safe processing step"},
        {w.progress_bar, "accessibleName", "Processing progress"},
        {w.context_label, "text", "No datasets queued"},
        {w.context_label, "toolTip", "Current workflow input"},
        {w.context_label, "role", "path"},
        {w.log, "placeholderText", "Processing activity will appear here."},
        {w.log, "accessibleName", "Processing activity log"},
        {w.log, "role", "log"},
        {w.about_button, "text", "About"},
        {w.about_button, "accessibleName", "About Morvane Capture"},
        {w.logo_label, "accessibleName", "Morvane"},
        {w.scale_combo, "accessibleName", "Interface scale"},
        {w.scale_combo, "toolTip", "Scale the interface from 90% to 150%"},
        {w.theme_toggle, "role", "themeSwitch"},
    };
    for (const Text& t : expected) {
        // Many rows share a property name, so the trace adds the widget's class to narrow down
        // which row failed.
        SCOPED_TRACE(t.property + std::string(" of ") + t.widget->metaObject()->className());
        EXPECT_EQ(t.widget->property(t.property), t.value);
    }
    // isHidden() and not isVisible(): the window is never shown in this test, so isVisible() would
    // be false for all its children. isHidden() tells whether the widget itself was hidden.
    EXPECT_TRUE(w.queue_error->isHidden());
    EXPECT_TRUE(w.selected_dataset_status->isHidden());
    EXPECT_TRUE(w.more_options_panel->isHidden());
    EXPECT_TRUE(w.normal_path_error->isHidden());
    EXPECT_FALSE(w.light_calibration_button->isEnabled());
    EXPECT_FALSE(w.dataset_maps_output->isEnabled()) << "no dataset selected: the outputs wait";
    EXPECT_TRUE(w.start_button->isEnabled());
    EXPECT_FALSE(w.open_output_button->isEnabled());
    EXPECT_FALSE(w.stop_button->isEnabled());
    EXPECT_EQ(w.progress_bar->minimum(), 0);
    // The range is 0 to 1 although nothing is queued, because QProgressBar takes a range of 0 to 0
    // as a busy indicator.
    EXPECT_EQ(w.progress_bar->maximum(), 1);
    EXPECT_EQ(w.progress_bar->value(), 0);
    EXPECT_FALSE(w.progress_bar->isTextVisible());
    EXPECT_FALSE(w.progress_bar->processing_active());
    EXPECT_TRUE(w.log->isReadOnly());
    EXPECT_TRUE(w.log->toPlainText().isEmpty());
    EXPECT_FALSE(w.start_button->icon().isNull());
    EXPECT_FALSE(w.stop_button->icon().isNull());
    // The key comes from the "&q" in "Process &queue". Setting a button's text replaces its
    // shortcut with the mnemonic, so any other shortcut assigned to the button would be lost at
    // the next text change.
    EXPECT_EQ(w.start_button->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Q))
        << "only the mnemonic: Ctrl+Return lives apart from the button's text";
    // Labels that show paths or error texts never read them as markup.
    for (QLabel* label : {w.context_label, w.state_label, w.progress_detail, w.queue_error, w.selected_dataset_name,
                          w.normal_input_summary, w.normal_path_error}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
    }
}

TEST_F(Window, PanelsAndForms) {
    using Probe = ui::detail::MainWindowProbe;
    // Texts of all labels under the widget that the layout is installed on. The search starts from
    // that widget because labels are children of the widget, not of the layout, and it is
    // recursive.
    auto labels_of = [](QLayout* layout) {
        QStringList texts;
        for (QLabel* label : layout->parentWidget()->findChildren<QLabel*>()) texts.append(label->text());
        return texts;
    };
    // No value and a null string must both count as "no description": the heading stays the only
    // label and no empty one takes up space.
    for (const std::optional<QString>& none : {std::optional<QString>(), std::optional<QString>(QString())}) {
        auto [frame, layout] = Probe::panel("Selected dataset", none);
        // The frame comes back without a parent, so the caller owns it. The layout belongs to the
        // frame and goes with it.
        std::unique_ptr<QFrame> owner(frame);
        EXPECT_EQ(frame->property("role"), "panel");
        EXPECT_EQ(layout->contentsMargins(), QMargins(14, 12, 14, 14));
        EXPECT_EQ(layout->spacing(), 8);
        EXPECT_EQ(labels_of(layout), QStringList{"Selected dataset"});
        EXPECT_EQ(frame->parent(), nullptr);
    }
    {
        auto [frame, layout] = Probe::panel("Activity", std::nullopt, {.horizontal_title = true});
        std::unique_ptr<QFrame> owner(frame);
        // With a horizontal title, heading and stretch sit together in one row, which is the panel
        // layout's single item.
        ASSERT_EQ(layout->count(), 1);
        auto* row = qobject_cast<QHBoxLayout*>(layout->itemAt(0)->layout());
        ASSERT_NE(row, nullptr);
        ASSERT_EQ(row->count(), 2);
        EXPECT_NE(row->itemAt(1)->spacerItem(), nullptr) << "heading and stretch";
        EXPECT_EQ(row->spacing(), 12);
    }
    {
        auto [frame, layout] = Probe::panel("Normal map", "A long description", {.horizontal_title = true});
        std::unique_ptr<QFrame> owner(frame);
        // The same row as above, but with a description its second item is the label where the
        // stretch was.
        auto* row = qobject_cast<QHBoxLayout*>(layout->itemAt(0)->layout());
        auto* description = qobject_cast<QLabel*>(row->itemAt(1)->widget());
        ASSERT_NE(description, nullptr);
        EXPECT_TRUE(description->wordWrap());
        // The description takes the free width in place of the stretch, which gives its wrapped
        // text room.
        EXPECT_EQ(row->stretch(1), 1);
        EXPECT_EQ(description->property("role"), "muted");
    }
    QWidget parent;
    QFormLayout* form = Probe::form_layout(&parent);
    // Passing a parent installs the layout on it, so the parent deletes the form.
    EXPECT_EQ(parent.layout(), form);
    EXPECT_EQ(form->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(form->horizontalSpacing(), 12);
    EXPECT_EQ(form->verticalSpacing(), 8);
    EXPECT_EQ(form->rowWrapPolicy(), QFormLayout::DontWrapRows);
    EXPECT_EQ(form->fieldGrowthPolicy(), QFormLayout::AllNonFixedFieldsGrow);
    EXPECT_EQ(form->labelAlignment(), Qt::AlignLeft | Qt::AlignVCenter);
    // Without a parent the form belongs to the caller. This call also checks that the argument may
    // be left out.
    delete Probe::form_layout();
}

TEST_F(Window, RunPanelMarginsFollowTheScale) {
    auto window = make(125);
    const auto w = window->widgets();
    // The run panel has no entry of its own among the widgets used here, so it is reached through
    // the start button's parent.
    auto* run_panel = qobject_cast<QFrame*>(w.start_button->parentWidget());
    ASSERT_NE(run_panel, nullptr);
    // These numbers match the rounding in the skeleton table: 14 x 1.25 = 17.5 becomes 18, and 10
    // x 1.25 = 12.5 becomes 12.
    EXPECT_EQ(run_panel->layout()->contentsMargins(), QMargins(18, 12, 18, 12));
    EXPECT_EQ(run_panel->layout()->spacing(), 10);
    auto* state_row = run_panel->layout()->itemAt(0)->layout();
    EXPECT_EQ(state_row->spacing(), 12);
}

TEST_F(Window, StoredPreferencesShowWithoutBeingWritten) {
    {
        auto window = make(125, QString("light"));
        const QByteArray before = settings_bytes(settings);
        const auto w = window->widgets();
        EXPECT_EQ(w.scale_combo->currentIndex(), 3);
        EXPECT_EQ(w.scale_combo->currentText(), "125%");
        EXPECT_TRUE(w.theme_toggle->isChecked());
        // The stored value is "light", but the user reads "Bright". The text names the current
        // appearance, while the tooltip names the one a click leads to.
        EXPECT_EQ(w.theme_toggle->text(), "Bright");
        EXPECT_EQ(w.theme_toggle->accessibleName(), "Appearance: Bright");
        EXPECT_EQ(w.theme_toggle->toolTip(), "Switch to dark appearance");
        window.reset();
        EXPECT_EQ(settings_bytes(settings), before) << "start-up leaves the settings untouched";
    }
    // 95 is not one of the offered scales. It lies midway between 90 and 100, and the lower one is
    // taken, both in the box and as the window's own scale.
    auto window = make(95, QString("dark"));
    const auto w = window->widgets();
    EXPECT_EQ(w.scale_combo->currentText(), "90%");
    EXPECT_EQ(MainWindowProbe{*window}.scale_percent(), 90);
    EXPECT_FALSE(w.theme_toggle->isChecked());
    EXPECT_EQ(w.theme_toggle->text(), "Dark");
    EXPECT_EQ(w.theme_toggle->toolTip(), "Switch to bright appearance");
    QStringList items;
    for (int i = 0; i < w.scale_combo->count(); ++i) {
        // Text and stored number are joined so that one comparison covers both, along with the
        // order that the tests rely on when they pick a scale by index.
        items.append(w.scale_combo->itemText(i) + "=" + w.scale_combo->itemData(i).toString());
    }
    EXPECT_EQ(items, QStringList({"90%=90", "100%=100", "110%=110", "125%=125", "150%=150"}));
}

TEST_F(Window, ScaleChangesAreStoredAndNeverAccumulate) {
    auto window = make(100);
    const auto w = window->widgets();
    // Keyed by layout pointer, which works because a rescale adjusts the existing layouts and
    // doesn't rebuild them. A layout added in between would be looked up as zero margins and zero
    // spacing.
    std::map<QLayout*, QMargins> margins;
    std::map<QLayout*, int> spacing;
    for (QLayout* layout : window->findChildren<QLayout*>()) {
        margins[layout] = layout->contentsMargins();
        spacing[layout] = layout->spacing();
    }
    w.scale_combo->setCurrentIndex(4);
    EXPECT_EQ(ui::interface_settings()->value("interfaceScale").toInt(), 150);
    EXPECT_EQ(w.header->minimumHeight(), 84);
    // Back to 100 % by way of 150 %. Scaling from the current pixels and not from the design
    // values would carry rounding errors along, and some margin or spacing would end up different
    // from the recorded one.
    w.scale_combo->setCurrentIndex(1);
    EXPECT_EQ(MainWindowProbe{*window}.scale_percent(), 100);
    for (QLayout* layout : window->findChildren<QLayout*>()) {
        EXPECT_EQ(layout->contentsMargins(), margins[layout]);
        EXPECT_EQ(layout->spacing(), spacing[layout]);
    }
    w.scale_combo->setCurrentIndex(3);
    // The third change in a row still gives the number a fresh window has at 125 %: 190 x 1.25 =
    // 237.5, rounded to 238.
    EXPECT_EQ(w.start_button->minimumWidth(), 238);
    EXPECT_EQ(w.stop_button->minimumWidth(), 102);
    EXPECT_EQ(window->minimumSize(), QSize(1225, 850));
}

// Colour of the first fully opaque pixel, row by row from the top left. Pixels on smoothed edges
// are partly transparent and are skipped so that the solid tint is compared. With no opaque pixel
// the result is an invalid colour, which equals none of the theme's colours.
QColor first_opaque_pixel(const QPixmap& pixmap) {
    const QImage image = pixmap.toImage();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) == 255) return image.pixelColor(x, y);
        }
    }
    return {};
}

TEST_F(Window, AppearanceSwitchRetintsAndSwapsTheFolderIcon) {
    auto window = make(110, QString("dark"));
    const auto w = window->widgets();
    // Loads the icon straight from its file at the size used at 110 %: 18 x 1.1 = 19.8, so 20. The
    // tone is that of the icon, not of the appearance: the dark appearance needs the light icon
    // and the other way round.
    auto expected_icon = [](const char* tone) {
        return QIcon(ui::ICON_ROOT() + "/folder-open-" + tone + ".svg").pixmap(QSize(20, 20)).toImage();
    };
    EXPECT_EQ(first_opaque_pixel(w.logo_label->pixmap()), QColor(ui::DARK_COLORS.text("text")));
    EXPECT_EQ(w.open_output_button->icon().pixmap(QSize(20, 20)).toImage(), expected_icon("light"));
    // Two null images compare equal, so the check above proves something only if the file could
    // really be drawn.
    ASSERT_FALSE(expected_icon("light").isNull()) << "the SVG icon plug-in is installed";

    w.theme_toggle->click();
    EXPECT_EQ(MainWindowProbe{*window}.color_scheme(), "light");
    // The switch is stored at once, without waiting for the window to close.
    EXPECT_EQ(ui::interface_settings()->value("colorScheme").toString(), "light");
    EXPECT_EQ(w.theme_toggle->text(), "Bright");
    EXPECT_EQ(first_opaque_pixel(w.logo_label->pixmap()), QColor(ui::LIGHT_COLORS.text("text")));
    EXPECT_EQ(w.open_output_button->icon().pixmap(QSize(20, 20)).toImage(), expected_icon("dark"));
    EXPECT_EQ(w.progress_bar->color_scheme(), "light");
    // The style sheet depends on scale and scheme together, so changing the scheme must keep the
    // scale; the application-wide sheet is then compared for exactly this pair.
    EXPECT_EQ(MainWindowProbe{*window}.scale_percent(), 110);
    EXPECT_EQ(qApp->styleSheet(), ui::stylesheet(110, u"light"));
}

TEST_F(Window, AFailingAppearanceSwitchIsReportedAndTheWindowStays) {
    auto window = make(100, QString("dark"));
    // The window is built before the asset root is replaced, so its construction still finds the
    // symbol and only the later switch fails.
    QTemporaryDir empty;
    // The symbol is gone: re-tinting the logo fails inside the slot.
    ui::detail::ScopedAssetRoot root(empty.path());
    // Must exist before the click: the box opens and is recorded during it, which is why its
    // contents are checked right afterwards without waiting.
    ui::testing::RealBoxReader reader;
    window->widgets().theme_toggle->click();
    ASSERT_EQ(reader.boxes.size(), 1u);
    EXPECT_EQ(reader.boxes[0].title, "Appearance");
    EXPECT_EQ(reader.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(reader.boxes[0].text, "Approved Morvane symbol could not be loaded");
}

// ---- About ----

struct AboutTexts {
    QString notes;
    QString notices;
};

// The text browser on one page of the About dialog; page 1 holds the release notes, page 2 the
// licence notices. The page and a browser on it must exist, as the results are not tested for
// null.
QTextBrowser* about_browser(QDialog* dialog, int tab) {
    return dialog->findChild<QTabWidget*>()->widget(tab)->findChild<QTextBrowser*>();
}

AboutTexts about_texts(QDialog* dialog) {
    return {about_browser(dialog, 1)->toPlainText(), about_browser(dialog, 2)->toPlainText()};
}

TEST_F(Window, AboutDialogFollowsTheScale) {
    // The design values are 680 x 560 and a logo of 38: at 125 % that gives 850 x 700 and 47.5, so
    // 48; at 90 % it gives 612 x 504 and 34.2, so 34.
    for (auto [scale, size, logo] : {std::tuple{125, QSize(850, 700), 48}, std::tuple{90, QSize(612, 504), 34}}) {
        SCOPED_TRACE(scale);
        auto window = make(scale);
        std::unique_ptr<QDialog> dialog(MainWindowProbe{*window}.create_about_dialog());
        EXPECT_EQ(dialog->parent(), window.get());
        EXPECT_EQ(dialog->objectName(), "AboutDialog");
        EXPECT_EQ(dialog->windowTitle(), "About Morvane Capture");
        EXPECT_EQ(dialog->size(), size);
        // The logo label is recognised by having a pixmap, as opposed to the labels that show
        // text.
        QLabel* logo_label = nullptr;
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (!label->pixmap().isNull()) logo_label = label;
        }
        ASSERT_NE(logo_label, nullptr);
        EXPECT_EQ(logo_label->size(), QSize(logo, logo));
        auto* tabs = dialog->findChild<QTabWidget*>();
        ASSERT_EQ(tabs->count(), 3);
        EXPECT_EQ(tabs->tabText(0), "About");
        EXPECT_EQ(tabs->tabText(1), "What's new");
        EXPECT_EQ(tabs->tabText(2), "Open-source licenses");
        QStringList facts;
        // Each row becomes "label=value", so the comparison covers the wording, the values and the
        // order of the rows.
        auto* form = dialog->findChild<QFormLayout*>();
        for (int row = 0; row < form->rowCount(); ++row) {
            facts.append(qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget())->text() + "=" +
                         qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::FieldRole)->widget())->text());
        }
        EXPECT_EQ(facts, QStringList({"Version=1.0.4", "Updated=2026-10-25", "Edition=Atelier toolset",
                                      "Processing backend=CPU"}));
        const AboutTexts texts = about_texts(dialog.get());
        EXPECT_TRUE(texts.notes.startsWith("Release notes")) << texts.notes.left(40).toStdString();
        EXPECT_FALSE(texts.notes.contains('#')) << "the notes are rendered as Markdown";
        EXPECT_FALSE(texts.notices.isEmpty());
    }
}

TEST_F(Window, AboutFallsBackToOneLinePerUnreadableText) {
    QTemporaryDir root;
    auto services = script.services();
    // The folder is set before the window is built, since the window receives the services through
    // its constructor.
    services.resources.ui_root = root.path();
    ui::MainWindow window(services);
    // ASSERT_TRUE needs a function returning void, and on failure it leaves just this lambda, not
    // the whole test.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(root.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    struct Case {
        std::optional<QByteArray> notes, notices;
        QString expected_notes, expected_notices;
    };
    const QString missing_notices =
        "The open-source notices file is missing from this engineering build. Release builds must include "
        "legal/THIRD_PARTY_NOTICES.txt.";
    // The two texts fail independently of each other. A missing notices file has its own message,
    // distinct from that for a file which can't be decoded; missing and undecodable release notes
    // share one. The byte 0xff can't occur in UTF-8, so it makes a file unreadable as text. In the
    // last row the Markdown heading and list item come out as the plain lines "Notes" and "one".
    const Case cases[] = {
        {std::nullopt, std::nullopt, "The release notes could not be read.", missing_notices},
        {QByteArray("# Notes\n\n\xff\xfe broken"), QByteArray("Inter \xc3\xa9"), "The release notes could not be read.",
         QString::fromUtf8("Inter \u00e9")},
        {QByteArray("# Notes\n\n- one"), QByteArray("bad \xff"), "Notes\none", "The open-source notices could not be read."},
    };
    for (const Case& c : cases) {
        // Files from the previous row are removed first, or a row without a file would find the
        // old one. One window serves all rows because the texts are read anew each time the dialog
        // is created.
        QFile::remove(root.filePath("CHANGELOG.md"));
        QFile::remove(root.filePath("THIRD_PARTY_NOTICES.txt"));
        if (c.notes) write("CHANGELOG.md", *c.notes);
        if (c.notices) write("THIRD_PARTY_NOTICES.txt", *c.notices);
        std::unique_ptr<QDialog> dialog(MainWindowProbe{window}.create_about_dialog());
        const AboutTexts texts = about_texts(dialog.get());
        EXPECT_EQ(texts.notes, c.expected_notes);
        EXPECT_EQ(texts.notices, c.expected_notices);
    }
}

TEST_F(Window, ReleaseNotesLinksAreReportedNotFollowed) {
    QTemporaryDir root;
    QFile notes(root.filePath("CHANGELOG.md"));
    ASSERT_TRUE(notes.open(QIODevice::WriteOnly));
    notes.write("# Notes\n\nSee [the site](http://example.invalid/) for more.\n");
    // Closing writes the buffered text to disk before the dialog reads the file.
    notes.close();
    auto services = script.services();
    services.resources.ui_root = root.path();
    ui::MainWindow window(services);
    std::unique_ptr<QDialog> dialog(MainWindowProbe{window}.create_about_dialog());
    // The dialog must be on screen and the notes page in front; otherwise the browser has no final
    // layout and the click position computed below would be meaningless.
    dialog->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    auto* tabs = dialog->findChild<QTabWidget*>();
    tabs->setCurrentIndex(1);
    QTextBrowser* browser = about_browser(dialog.get(), 1);
    EXPECT_EQ(browser->property("role"), "releaseNotes");
    // With openLinks off, a click emits anchorClicked and loads nothing. The licence page differs:
    // its links open in an external program.
    EXPECT_FALSE(browser->openLinks());
    EXPECT_FALSE(browser->openExternalLinks());
    EXPECT_TRUE(about_browser(dialog.get(), 2)->openExternalLinks());
    const QString before = browser->toPlainText();
    QSignalSpy clicked(browser, &QTextBrowser::anchorClicked);
    QTextCursor cursor = browser->document()->find("the site");
    ASSERT_FALSE(cursor.isNull());
    // Moves two characters into the link's text and drops the selection. At the very start the
    // cursor's rectangle would sit on the link's edge, where the click might miss it.
    cursor.setPosition(cursor.selectionStart() + 2);
    const QPoint at = browser->cursorRect(cursor).center();
    QTest::mouseClick(browser->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_TRUE(ui::testing::wait_until([&] { return clicked.count() == 1; }))
        << "awaited one click, saw " << clicked.count();
    EXPECT_EQ(clicked.at(0).at(0).toUrl(), QUrl("http://example.invalid/"));
    QCoreApplication::processEvents();  // whatever the click left queued
    // Following the link would have replaced the page, so an unchanged text shows that the browser
    // stayed where it was.
    EXPECT_EQ(browser->toPlainText(), before);
    EXPECT_EQ(clicked.count(), 1);
}

// ---- keyboard order ----

TEST_F(Window, TabOrderFollowsTheList) {
    auto window = make();
    const auto w = window->widgets();
    const std::vector<QWidget*> expected{
        w.about_button,          w.theme_toggle,          w.scale_combo,
        w.dataset_list,          w.add_dataset_button,    w.remove_dataset_button,
        w.clear_datasets_button, w.light_calibration_button, w.material_mask_button,
        w.dataset_maps_output,   w.dataset_flatten_variants, w.dataset_flatten_level,
        w.dataset_depth_output,  w.dataset_depth_source,  w.more_options_toggle,
        w.flat_calibration_button, w.expert_options,      w.normal_path_edit,
        w.normal_file_button,    w.normal_flat_output,    w.normal_flatten_level,
        w.normal_depth_output,   w.open_output_button,    w.start_button,
        w.stop_button,
    };
    // A compound control passes its focus on to an inner widget, its focus proxy. The chain is
    // searched for the widget that really takes the focus.
    auto resolved = [](QWidget* widget) { return widget->focusProxy() != nullptr ? widget->focusProxy() : widget; };
    std::vector<QWidget*> chain;
    QWidget* current = w.about_button;
    // The focus chain is a ring, so the walk ends when it is back at the About button. The limit
    // of 500 steps stops it should that never happen.
    for (int guard = 0; guard < 500; ++guard) {
        // Kept by focus policy alone, so disabled controls and those on the tab page not shown
        // count too. That way both pages can be checked in one walk.
        if (current->focusPolicy() & Qt::TabFocus) chain.push_back(current);
        current = current->nextInFocusChain();
        if (current == w.about_button) break;
    }
    // The listed controls appear in this order (other widgets may sit between them).
    size_t position = 0;
    for (QWidget* widget : expected) {
        // Each search starts just behind the previous hit, so a control that exists but comes too
        // early is reported the same way as a missing one.
        const auto found = std::find(chain.begin() + static_cast<std::ptrdiff_t>(position), chain.end(), resolved(widget));
        ASSERT_NE(found, chain.end()) << "missing or out of order: " << resolved(widget)->metaObject()->className() << " "
                                      << resolved(widget)->accessibleName().toStdString();
        position = static_cast<size_t>(found - chain.begin()) + 1;
    }
    // Directly one after the other where both are on the same page.
    auto next_tab_stop = [&](QWidget* from) {
        const auto it = std::find(chain.begin(), chain.end(), from);
        return it + 1 == chain.end() ? chain.front() : *(it + 1);
    };
    // Output rows are compared through their inner toggle, since that is the widget standing in
    // the chain.
    EXPECT_EQ(next_tab_stop(w.dataset_flatten_variants->toggle), w.dataset_flatten_level);
    EXPECT_EQ(next_tab_stop(w.dataset_maps_output->toggle), w.dataset_flatten_variants->toggle);
    EXPECT_EQ(next_tab_stop(w.normal_depth_output->toggle), w.open_output_button);
    EXPECT_EQ(next_tab_stop(w.open_output_button), w.start_button);
}

// ---- the event filter ----

TEST_F(Window, EventFilterWatchesOnlyWidgetsBuiltWithTheWindow) {
    auto window = make();
    const auto w = window->widgets();
    mc::testing::TempDir dir;
    const fs::path folder = ui::testing::make_dataset(dir / "set", 3);
    const QList<QUrl> urls{QUrl::fromLocalFile(ui::testing::qtext(folder))};

    // A child of the window, yet made after it, so being a child isn't enough to be watched. The
    // window deletes it.
    auto* late = new QDialog(window.get());
    auto* late_edit = new QLineEdit(late);
    // With drops switched on, the refusal can't be explained by the widget taking no drops at all.
    late_edit->setAcceptDrops(true);
    const ui::testing::DragResult refused = ui::testing::drag_and_drop(late_edit, urls, Qt::CopyAction);
    EXPECT_FALSE(refused.enter_accepted);
    EXPECT_EQ(w.dataset_list->count(), 0) << "a dialog made later is not watched";

    // The same files over the list are taken, so the refusal above was not due to the files. The
    // drag goes to the viewport because that is the part of an item view which receives drag
    // events.
    const ui::testing::DragResult taken = ui::testing::drag_and_drop(w.dataset_list->viewport(), urls, Qt::CopyAction);
    EXPECT_TRUE(taken.enter_accepted);
    EXPECT_TRUE(taken.drop_accepted);
    EXPECT_EQ(w.dataset_list->count(), 1);
}

}  // namespace

// Widgets need a QApplication before the first one is built, so the test program has its own main
// and hands the arguments on; the result becomes the exit code.
int main(int argc, char** argv) { return morvane_capture::ui::testing::run_window_tests(argc, argv); }
