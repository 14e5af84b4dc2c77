// The small widgets of the pages, and how each page keeps its level and displacement-source
// boxes in step with its output choices.
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QToolButton>

#include "app_window_support.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
using ui::testing::IsolatedSettings;
using ui::testing::MainWindowProbe;
using ui::testing::ScriptedUi;

namespace {

// Checks the page widgets on their own first, then the same controls inside a MainWindow whose
// dialogs and tools answer from a script. The Pages fixture builds a new window for each test,
// reaches its controls through w and queues datasets through MainWindowProbe. Both page tests hand
// rows to check_page, which brings the four controls to a common start, applies a row and reads
// the result. The rule under test is that the source box offers "Main normal" plus the flat maps
// that the flatten choice and level yield, keeping the earlier source if it is still offered and
// otherwise falling back to "normal".
TEST(DatasetStatusButton, RendersEveryState) {
    struct Case {
        QString state;
        bool enabled;
        QString symbol;
    };
    // "surprise" stands for a state the button does not know: it gets the same circle as
    // "optional" and is still stored in the property.
    const Case cases[] = {
        {"ready", true, QString::fromUtf8("\u2713")}, {"missing", true, "+"},
        {"warning", false, "!"},                      {"optional", true, QString::fromUtf8("\u25cb")},
        {"empty", false, QString::fromUtf8("\u2014")}, {"surprise", true, QString::fromUtf8("\u25cb")},
    };
    // One button passes through all the states in turn, so anything left over from the state
    // before would show.
    ui::DatasetStatusButton button;
    EXPECT_EQ(button.property("role"), "datasetStatus");
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(button.text().isEmpty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state.toStdString());
        button.set_status("Capture Mask", "Ready · Edit", c.state, c.enabled);
        EXPECT_EQ(button.text(), c.symbol + "  Capture Mask\n    Ready · Edit");
        // The symbol appears only in the visible text; a screen reader gets the title and detail
        // alone.
        EXPECT_EQ(button.accessibleName(), "Capture Mask: Ready · Edit");
        EXPECT_EQ(button.property("state"), c.state);
        EXPECT_EQ(button.isEnabled(), c.enabled);
    }
    QSignalSpy clicked(&button, &QPushButton::clicked);
    button.set_status("Capture Mask", "x", "warning", false);
    button.click();
    EXPECT_EQ(clicked.count(), 0) << "a disabled button does not reach its handler";
}

TEST(OutputChoiceButton, RequiredChoiceCannotBeSwitchedOff) {
    ui::OutputChoiceButton choice({.title = "Normal + Albedo", .detail = "Your main textures", .required = true});
    EXPECT_TRUE(choice.isChecked());
    EXPECT_EQ(choice.toggle->text(), QString::fromUtf8("\u2713  Normal + Albedo\n    Your main textures"));
    EXPECT_EQ(choice.toolTip(), "This core output is always generated.");
    EXPECT_EQ(choice.toggle->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(choice.property("role"), "outputChoice");
    EXPECT_EQ(choice.toggle->property("role"), "outputChoiceToggle");
    EXPECT_EQ(choice.focusProxy(), choice.toggle);
    EXPECT_EQ(choice.property("selected"), true);
    EXPECT_EQ(choice.accessibleName(), "Normal + Albedo: selected. Your main textures");

    QSignalSpy toggled(&choice, &ui::OutputChoiceButton::toggled);
    // The click would uncheck the toggle, yet the choice ends checked and still emits once,
    // carrying true. This differs from setChecked(false) below, which is refused without a signal.
    QTest::mouseClick(choice.toggle, Qt::LeftButton);
    EXPECT_TRUE(choice.isChecked());
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_EQ(toggled.at(0).at(0), true);
    choice.setChecked(false);
    EXPECT_TRUE(choice.isChecked());
    EXPECT_EQ(toggled.count(), 1) << "setChecked(false) on a required choice emits nothing";
    choice.set_accessory_visible(false);  // no accessory: nothing happens
}

TEST(OutputChoiceButton, OptionalChoiceFollowsItsToggle) {
    // Created without a parent; the choice adopts it, as checked below, and so deletes it. The
    // test must not.
    auto* accessory = new QComboBox;
    ui::OutputChoiceButton choice(
        {.title = "Flatten Normal", .detail = "Remove large bends", .checked = true, .accessory = accessory});
    EXPECT_EQ(accessory->parent(), &choice);
    EXPECT_EQ(choice.toggle->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(choice.toolTip().isEmpty());
    EXPECT_TRUE(choice.accessibleName().contains("selected"));

    QSignalSpy toggled(&choice, &ui::OutputChoiceButton::toggled);
    choice.setChecked(true);
    EXPECT_EQ(toggled.count(), 0) << "the same state emits nothing";
    choice.setChecked(false);
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_EQ(toggled.at(0).at(0), false);
    EXPECT_EQ(choice.toggle->text(), QString::fromUtf8("\u25cb  Flatten Normal\n    Remove large bends"));
    EXPECT_EQ(choice.property("selected"), false);
    EXPECT_EQ(choice.accessibleName(), "Flatten Normal: available. Remove large bends");
    EXPECT_TRUE(accessory->isEnabled()) << "the page decides about the accessory, not the choice";
    choice.set_accessory_visible(false);
    // isHidden() reads the widget's own flag. isVisible() would be false in any case, because the
    // choice itself is never shown.
    EXPECT_TRUE(accessory->isHidden());
    choice.set_accessory_visible(true);
    EXPECT_FALSE(accessory->isHidden());
}

TEST(DatasetQueueList, DropOnlyWithExtendedSelection) {
    ui::DatasetQueueList list;
    EXPECT_TRUE(list.acceptDrops());
    EXPECT_EQ(list.dragDropMode(), QAbstractItemView::DropOnly);
    EXPECT_EQ(list.selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(list.accessibleName(), "Dataset processing queue");
}

// ---- the pages' output controls ----

struct PageState {
    QStringList items;
    QString current;
    bool source_visible;
    bool level_enabled;
};

// Joins label and stored data, as in "Broad flat=broad", so one comparison covers both as well as
// the order of the items.
QStringList items_of(const QComboBox* box) {
    QStringList items;
    for (int i = 0; i < box->count(); ++i) items.append(box->itemText(i) + "=" + box->itemData(i).toString());
    return items;
}

// The order of the members matters. The settings are isolated before the window is built, and the
// window's services point back into script, so script must be built before the window and
// destroyed after it.
class Pages : public ::testing::Test {
protected:
    IsolatedSettings settings;
    ScriptedUi script;
    ui::MainWindow window{script.services()};
    ui::detail::MainWindowWidgets w = window.widgets();
};

const QStringList ALL_SOURCES{"Main normal=normal", "Broad flat=broad", "Medium flat=medium", "Fine flat=fine",
                              "Detail flat=detail"};

// One row: set the flatten choice, the level, the previous source and the displacement choice,
// then read (items, current data, source visible, level enabled).
struct Row {
    bool flatten;
    QString level;
    // Chosen while all five sources are on offer, so a row may name one that its own level then
    // removes.
    QString previous_source;
    bool displacement;
    QStringList items;
    QString current;
    // True only when both choices are on; with flattening off, "Main normal" is the single source
    // left.
    bool source_visible;
    // Follows the flatten choice alone: a row with displacement off still has the level enabled.
    bool level_enabled;
};

// Each row first turns both choices on and sets the level to "all", which fills the source box
// with all five items whatever the row before left. Only then can the previous source be picked
// and the row's own level and choices applied.
void check_page(ui::OutputChoiceButton* flatten, QComboBox* level, QComboBox* source, ui::OutputChoiceButton* depth,
                const std::vector<Row>& rows) {
    QSignalSpy source_changes(source, &QComboBox::currentIndexChanged);
    for (const Row& r : rows) {
        SCOPED_TRACE((r.level + " / " + r.previous_source).toStdString());
        flatten->setChecked(true);
        depth->setChecked(true);
        level->setCurrentIndex(level->findData(QStringLiteral("all")));
        const int previous = source->findData(r.previous_source);
        // findData gives -1 for an unknown source, and setting that index would clear the box. The
        // assertion leaves this helper only; the calling test goes on.
        ASSERT_GE(previous, 0);
        source->setCurrentIndex(previous);
        // Counted after the set-up, whose own index changes do emit.
        const int changes_before = source_changes.count();
        level->setCurrentIndex(level->findData(r.level));
        flatten->setChecked(r.flatten);
        depth->setChecked(r.displacement);
        EXPECT_EQ(source_changes.count(), changes_before) << "refilling the box emits no index change";
        EXPECT_EQ(items_of(source), r.items);
        EXPECT_EQ(source->currentData().toString(), r.current);
        EXPECT_EQ(!source->isHidden(), r.source_visible);
        EXPECT_EQ(level->isEnabled(), r.level_enabled);
        EXPECT_EQ(level->currentData().toString(), r.level) << "the level box keeps its item";
    }
}

TEST_F(Pages, CaptureOutputs) {
    // The outputs are enabled only for a selected dataset.
    mc::testing::TempDir dir;
    MainWindowProbe{window}.queue({ui::testing::qtext(ui::testing::make_dataset(dir / "set", 3))});
    EXPECT_EQ(items_of(w.dataset_depth_source), ALL_SOURCES);
    EXPECT_EQ(w.dataset_depth_source->currentData(), "normal");
    EXPECT_EQ(items_of(w.dataset_flatten_level),
              QStringList({"All levels=all", "Broad=broad", "Medium=medium", "Fine=fine", "Detail=detail"}));
    EXPECT_TRUE(w.dataset_flatten_variants->isChecked());
    EXPECT_TRUE(w.dataset_depth_output->isChecked());
    EXPECT_TRUE(w.dataset_maps_output->isChecked());
    // In the second row "broad" is picked from five sources, then level "fine" leaves only "Main
    // normal" and "Fine flat", so the box falls back to "normal". In the fourth, switching
    // displacement off merely hides the box: its items and "medium" stay.
    const std::vector<Row> rows{
        {true, "fine", "fine", true, {"Main normal=normal", "Fine flat=fine"}, "fine", true, true},
        {true, "fine", "broad", true, {"Main normal=normal", "Fine flat=fine"}, "normal", true, true},
        {false, "all", "medium", true, {"Main normal=normal"}, "normal", false, false},
        {true, "all", "medium", false, ALL_SOURCES, "medium", false, true},
        {false, "detail", "detail", false, {"Main normal=normal"}, "normal", false, false},
    };
    check_page(w.dataset_flatten_variants, w.dataset_flatten_level, w.dataset_depth_source, w.dataset_depth_output,
               rows);
    // Switching flattening back on offers the flat sources again with "Main normal" kept.
    w.dataset_flatten_level->setCurrentIndex(0);
    // The last row had picked "detail" before flattening went off and the box fell back to
    // "normal". Switching it on again refills the list but does not bring "detail" back.
    w.dataset_flatten_variants->setChecked(false);
    w.dataset_flatten_variants->setChecked(true);
    EXPECT_EQ(items_of(w.dataset_depth_source), ALL_SOURCES);
    EXPECT_EQ(w.dataset_depth_source->currentData(), "normal");
}

TEST_F(Pages, NormalProcessingOutputs) {
    // Unlike on the Capture page, flattening starts off here, which is why the level is disabled
    // and the source box is hidden with one item.
    EXPECT_FALSE(w.normal_flat_output->isChecked());
    EXPECT_FALSE(w.normal_flatten_level->isEnabled());
    EXPECT_TRUE(w.normal_depth_output->isChecked());
    EXPECT_EQ(items_of(w.normal_depth_source), QStringList{"Main normal=normal"});
    EXPECT_TRUE(w.normal_depth_source->isHidden());
    const std::vector<Row> rows{
        {true, "all", "normal", true, ALL_SOURCES, "normal", true, true},
        {true, "medium", "fine", true, {"Main normal=normal", "Medium flat=medium"}, "normal", true, true},
        {true, "all", "medium", true, ALL_SOURCES, "medium", true, true},
        {true, "all", "fine", false, ALL_SOURCES, "fine", false, true},
        {false, "broad", "broad", true, {"Main normal=normal"}, "normal", false, false},
    };
    check_page(w.normal_flat_output, w.normal_flatten_level, w.normal_depth_source, w.normal_depth_output, rows);
    // With "Medium flat" chosen at level "Medium", going back to all levels keeps it.
    w.normal_flat_output->setChecked(true);
    w.normal_flatten_level->setCurrentIndex(2);
    // Index 1 means "Medium flat" only in the two-item list that level "Medium" leaves; in the
    // full list it would be "Broad flat". So the level has to be set first.
    w.normal_depth_source->setCurrentIndex(1);
    // The source is kept by its data, not its position: "Medium flat" moves from index 1 to index
    // 2 when all levels return.
    w.normal_flatten_level->setCurrentIndex(0);
    EXPECT_EQ(w.normal_depth_source->currentData(), "medium");
    // Both choices may be off; the start refuses that later.
    w.normal_flat_output->setChecked(false);
    w.normal_depth_output->setChecked(false);
    EXPECT_FALSE(w.normal_flat_output->isChecked() || w.normal_depth_output->isChecked());
}

TEST_F(Pages, MoreOptionsNeedASelectedDataset) {
    EXPECT_EQ(w.more_options_toggle->arrowType(), Qt::RightArrow);
    // Enabled by hand because click() does nothing on a disabled button, and no dataset is
    // selected yet.
    w.more_options_toggle->setEnabled(true);
    w.more_options_toggle->click();
    EXPECT_EQ(w.more_options_toggle->arrowType(), Qt::DownArrow);
    EXPECT_TRUE(w.more_options_panel->isHidden()) << "no current row: the panel stays hidden";

    mc::testing::TempDir dir;
    // The toggle is still open from the click above, so selecting the dataset must reveal the
    // panel without another click.
    MainWindowProbe{window}.queue({ui::testing::qtext(ui::testing::make_dataset(dir / "set", 3))});
    EXPECT_FALSE(w.more_options_panel->isHidden()) << "selecting a dataset shows the open panel";
    w.more_options_toggle->click();
    EXPECT_TRUE(w.more_options_panel->isHidden());
    EXPECT_EQ(w.more_options_toggle->arrowType(), Qt::RightArrow);
}

TEST_F(Pages, RowWithoutStoredPathGivesItsText) {
    // Has text but no user data, so the path comes from the text. Once Qt::UserRole is set, the
    // stored path wins and the text is only a label.
    QListWidgetItem bare("/data/set one");
    EXPECT_EQ(MainWindowProbe::dataset_item_path(&bare), std::filesystem::path("/data/set one"));
    bare.setData(Qt::UserRole, "/elsewhere/set");
    EXPECT_EQ(MainWindowProbe::dataset_item_path(&bare), std::filesystem::path("/elsewhere/set"));
}

}  // namespace

// These tests share one application, made before they run, because MainWindow cannot be
// constructed without it.
int main(int argc, char** argv) { return morvane_capture::ui::testing::run_window_tests(argc, argv); }
