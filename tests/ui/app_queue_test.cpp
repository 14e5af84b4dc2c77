// The dataset queue, the readiness view of its current dataset on real folders, the Capture
// Mask entry, and the light-calibration entry points with scripted tools that write real
// calibration files.
#include <semaphore>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QToolButton>

#include "app_window_support.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/ui/progress.h"
#include "support/dataset_refusals.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using mc::testing::TempDir;
using ui::testing::IsolatedSettings;
using ui::testing::MainWindowProbe;
using ui::testing::qtext;
using ui::testing::ScriptedUi;

namespace {

// The middle dot between the two halves of a status button's detail, as in "Ready · Edit".
const QString DOT = QString::fromUtf8(" \u00b7 ");

// Each test gets a fresh window whose dialogs and tools are answered by script, while dataset
// folders are real ones below dir. The window is declared after settings, dir and script, so it is
// destroyed before them.
class Queue : public ::testing::Test {
protected:
    IsolatedSettings settings;
    TempDir dir;
    ScriptedUi script;
    std::unique_ptr<ui::MainWindow> window;
    ui::detail::MainWindowWidgets w;
    /// The folder name of each dataset whose readiness the window inspected, in order.
    std::vector<std::string> inspected;

    void SetUp() override { make(); }
    // Builds the window again, with the given runner in place of the scripted one if there is one.
    // The widgets are fetched anew each time, because those held in w before belong to the window
    // that is replaced here.
    void make(ui::JobRunner runner = {}) {
        ui::Services services = script.services();
        if (runner) services.runner = std::move(runner);
        // Notes the folder name and then runs the real inspection, so tests can count and order
        // the readings while the view still shows true results.
        services.inspect_readiness = [this](const mc::DatasetManifest& manifest,
                                            const std::optional<fs::path>& output_directory) {
            inspected.push_back(manifest.root.filename().string());
            return mc::inspect_dataset_readiness(manifest, output_directory);
        };
        window = std::make_unique<ui::MainWindow>(services);
        w = window->widgets();
    }
    // Made on each call, so it refers to the present window even after make() has replaced it.
    MainWindowProbe probe() { return MainWindowProbe{*window}; }
    QStringList rows() const {
        QStringList texts;
        for (int i = 0; i < w.dataset_list->count(); ++i) texts.append(w.dataset_list->item(i)->text());
        return texts;
    }
    // The current row and the selected rows are separate things in a Qt list: the current one has
    // the keyboard focus, while any number of others may be selected. Tests check both, here and
    // through selected().
    QString current_text() const {
        return w.dataset_list->currentItem() ? w.dataset_list->currentItem()->text() : QString("(none)");
    }
    QStringList selected() const {
        QStringList texts;
        for (int i = 0; i < w.dataset_list->count(); ++i) {
            if (w.dataset_list->item(i)->isSelected()) texts.append(w.dataset_list->item(i)->text());
        }
        return texts;
    }
    // The click goes to the viewport, since visualItemRect() gives viewport coordinates. It is a
    // real mouse event, so the list updates its selection and current row just as it does for a
    // user.
    void click_row(int row) {
        QTest::mouseClick(w.dataset_list->viewport(), Qt::LeftButton, Qt::NoModifier,
                          w.dataset_list->visualItemRect(w.dataset_list->item(row)).center());
    }
};

// ---- the queue ----

TEST_F(Queue, QueueingTable) {
    // Set and set must be two folders for the step about letter case, so the test needs a file
    // system that tells them apart.
    for (const char* name : {"a", "b", "c", "d", "e", "Set", "set"}) ui::testing::make_dataset(dir / name, 3);
    mc::testing::write_file(dir / "file.txt", "x");
    fs::create_directory_symlink(dir / "a", dir / "a-link");
    const auto p = [&](const char* name) { return qtext(dir / name); };

    // The steps build on one another: each starts with the queue that the previous one left, and
    // rows is the whole list afterwards, not what was added.
    struct Step {
        std::string name;
        QStringList paths;
        QStringList rows;
        QString current;
        QString count;
        QString error;  // empty: hidden
    };
    // Folders that can be queued are taken even if others in the same call are refused, and the
    // last one added becomes current. Paths already queued, recognised through the link as well,
    // add no row and leave the current row at "e". A step without a problem also hides the error
    // of the step before.
    const std::vector<Step> steps{
        {"missing path on an empty queue", {p("missing")}, {}, "(none)", "No datasets queued",
         "Not a dataset folder: " + p("missing")},
        {"three folders", {p("a"), p("b"), p("c")}, {"a", "b", "c"}, "c", "3 datasets queued", ""},
        {"two new folders and a file", {p("d"), p("file.txt"), p("e")}, {"a", "b", "c", "d", "e"}, "e",
         "5 datasets queued", "Not a dataset folder: " + p("file.txt")},
        {"already queued, also through a link and twice", {p("a-link"), p("b"), p("b")}, {"a", "b", "c", "d", "e"}, "e",
         "5 datasets queued", ""},
        {"names differing in case are different folders", {p("Set"), p("set"), p("set")},
         {"a", "b", "c", "d", "e", "Set", "set"}, "set", "7 datasets queued", ""},
        {"nothing", {}, {"a", "b", "c", "d", "e", "Set", "set"}, "set", "7 datasets queued", ""},
        {"the root", {"/"}, {"a", "b", "c", "d", "e", "Set", "set", "/"}, "/", "8 datasets queued", ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        // Inspecting the root must not leave a state file there.
        mc::support::ScopedFsFaultHook no_writes([](mc::support::FsOp, const fs::path& path) {
            // Covers both the creation of /.morvane, whose parent is the root, and files written
            // inside it. The datasets below the temporary folder have other parents and are
            // written normally.
            if (path.parent_path() == "/" || path.parent_path() == "/.morvane") {
                throw std::system_error(std::make_error_code(std::errc::read_only_file_system));
            }
        });
        probe().queue(s.paths);
        EXPECT_EQ(rows(), s.rows);
        EXPECT_EQ(current_text(), s.current);
        EXPECT_EQ(w.queue_count_label->text(), s.count);
        // isHidden() tells whether the label itself was hidden. isVisible() would not do, because
        // it is false for each widget of a window that has not been shown, as here.
        EXPECT_EQ(w.queue_error->isHidden(), s.error.isEmpty());
        if (!s.error.isEmpty()) {
            EXPECT_EQ(w.queue_error->text(), s.error);
        }
        EXPECT_EQ(w.context_label->text(), s.count);
        EXPECT_EQ(w.progress_detail->text(),
                  s.rows.isEmpty() ? QString("Add one or more datasets") : QString("Ready to process the queue"));
    }
    // The row's text is only the folder name. The full path is kept in the item's user data and
    // its tool tip, which is what tells apart two datasets of the same name in different places.
    const QListWidgetItem* first = w.dataset_list->item(0);
    EXPECT_EQ(first->data(Qt::UserRole).toString(), p("a"));
    EXPECT_TRUE(first->toolTip().contains(p("a")));

    // On the other page the run panel and the input line belong to the normal map.
    w.workflow_tabs->setCurrentIndex(1);
    // Read after the change of page, so these are the normal map's texts. Queueing a bad path must
    // leave them alone and still show its error on the queue.
    const QString context = w.context_label->text();
    const QString detail = w.progress_detail->text();
    probe().queue({p("missing")});
    EXPECT_EQ(w.context_label->text(), context);
    EXPECT_EQ(w.progress_detail->text(), detail);
    EXPECT_FALSE(w.queue_error->isHidden());
}

TEST_F(Queue, AddRemoveAndClear) {
    for (const char* name : {"a", "b", "c"}) ui::testing::make_dataset(dir / name, 3);
    // The answers are used up in order, one per folder dialog. The empty one stands for a
    // cancelled dialog and must add nothing.
    script.folder_answers = {"", qtext(dir / "a")};
    w.add_dataset_button->click();  // cancelled
    EXPECT_EQ(w.dataset_list->count(), 0);
    w.add_dataset_button->click();
    EXPECT_EQ(rows(), QStringList{"a"});
    EXPECT_EQ(script.folder_captions.at(0), "Add capture dataset");
    EXPECT_EQ(w.queue_count_label->text(), "1 dataset queued");

    probe().queue({qtext(dir / "b"), qtext(dir / "c")});
    // Rows a and c are selected while b is made current without being selected. Remove goes by the
    // selection, so b stays although it is the current row, and the inspector then shows it.
    w.dataset_list->clearSelection();
    w.dataset_list->item(0)->setSelected(true);
    w.dataset_list->item(2)->setSelected(true);
    w.dataset_list->setCurrentRow(1, QItemSelectionModel::NoUpdate);
    w.remove_dataset_button->click();
    EXPECT_EQ(rows(), QStringList{"b"});
    EXPECT_EQ(w.queue_count_label->text(), "1 dataset queued");
    EXPECT_EQ(w.selected_dataset_name->text(), "b");

    probe().queue({qtext(dir / "nope")});  // an error stays visible after the queue empties
    w.clear_datasets_button->click();
    EXPECT_EQ(w.dataset_list->count(), 0);
    EXPECT_EQ(w.queue_count_label->text(), "No datasets queued");
    EXPECT_EQ(w.progress_detail->text(), "Add one or more datasets");
    EXPECT_FALSE(w.queue_error->isHidden());
    EXPECT_EQ(w.selected_dataset_name->text(), "No dataset selected");
    EXPECT_TRUE(w.selected_dataset_status->isHidden());
    EXPECT_TRUE(w.more_options_panel->isHidden());
    // With no dataset to act on, all three buttons return to the neutral "empty" state and are
    // disabled, so no text of the removed dataset stays behind.
    for (ui::DatasetStatusButton* button : {w.light_calibration_button, w.material_mask_button, w.flat_calibration_button}) {
        EXPECT_TRUE(button->text().endsWith("No dataset selected"));
        EXPECT_EQ(button->property("state"), "empty");
        EXPECT_FALSE(button->isEnabled());
    }
    // A folder queued after a complaint about the empty queue hides the complaint.
    w.start_button->click();
    // Starting with an empty queue is refused with a sentence of its own, which takes the place of
    // the earlier complaint about the missing folder.
    EXPECT_EQ(w.queue_error->text(), "Add at least one capture dataset to the queue.");
    probe().queue({qtext(dir / "a")});
    EXPECT_TRUE(w.queue_error->isHidden());
}

// What the queue adds (one folder at a time, two dropped at once, or the row the check before a
// run refuses) becomes the only selected row, so Remove takes out what the user sees selected.
TEST_F(Queue, RemoveTakesOutTheRowJustAdded) {
    for (const char* name : {"a", "b", "c", "d", "e"}) ui::testing::make_ready_dataset(dir / name);
    script.folder_answers = {qtext(dir / "a"), qtext(dir / "b"), qtext(dir / "c")};
    // Each click adds one folder, and each time the selection must move on to the new row. If the
    // earlier rows stayed selected, the single Remove below would take out all three.
    for (int i = 0; i < 3; ++i) w.add_dataset_button->click();
    ASSERT_EQ(rows(), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(selected(), QStringList{"c"});
    w.remove_dataset_button->click();
    EXPECT_EQ(rows(), (QStringList{"a", "b"}));

    // Both folders arrive in one drop, yet only the last of them ends up selected, so Remove takes
    // out e and leaves d.
    ui::testing::drag_and_drop(w.dataset_list->viewport(),
                               {QUrl::fromLocalFile(qtext(dir / "d")), QUrl::fromLocalFile(qtext(dir / "e"))},
                               Qt::CopyAction);
    ASSERT_EQ(rows(), (QStringList{"a", "b", "d", "e"}));
    EXPECT_EQ(current_text(), "e");
    EXPECT_EQ(selected(), QStringList{"e"});
    w.remove_dataset_button->click();
    EXPECT_EQ(rows(), (QStringList{"a", "b", "d"}));

    // Two captures are one too few, so the check before a run must refuse this dataset.
    ui::testing::make_dataset(dir / "few", 2);
    probe().queue({qtext(dir / "few")});
    // The worst starting point for the refusal: all rows are selected and the first is current.
    // The check has to make "few" the current row and the only selected one, or Remove would empty
    // the whole queue.
    w.dataset_list->setCurrentRow(0, QItemSelectionModel::NoUpdate);
    for (int i = 0; i < w.dataset_list->count(); ++i) w.dataset_list->item(i)->setSelected(true);
    w.start_button->click();
    ASSERT_EQ(w.state_label->text(), "Input required");
    EXPECT_EQ(current_text(), "few");
    EXPECT_EQ(selected(), QStringList{"few"});
    w.remove_dataset_button->click();
    EXPECT_EQ(rows(), (QStringList{"a", "b", "d"}));
}

// The row that becomes current after Remove is selected as well, so Alt+R, Alt+R takes out two
// rows, each one the inspector showed.
TEST_F(Queue, RemoveTwiceByKeyTakesOutTwoRows) {
    for (const char* name : {"a", "b", "c", "d"}) ui::testing::make_dataset(dir / name, 3);
    script.folder_answers = {qtext(dir / "a"), qtext(dir / "b"), qtext(dir / "c"), qtext(dir / "d")};
    for (int i = 0; i < 4; ++i) w.add_dataset_button->click();
    // Alt+R reaches the button through its shortcut, and Qt delivers shortcuts only in an active
    // window, so the test waits for that before it sends keys.
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    click_row(1);
    ASSERT_EQ(selected(), QStringList{"b"});

    // The state after each key press. Starting with b selected: removing b makes a current, the
    // row above; removing a, the top row, makes c current; then c goes and d is left; the last
    // press empties the list. If the new current row were not selected as well, the second press
    // would remove nothing.
    struct Step {
        QStringList rows;
        QString current;
    };
    // The list makes the row above a removed one current, or the one below at the top.
    const Step steps[] = {{{"a", "c", "d"}, "a"}, {{"c", "d"}, "c"}, {{"d"}, "d"}, {{}, "(none)"}};
    for (const Step& s : steps) {
        SCOPED_TRACE(s.current.toStdString());
        QTest::keyClick(window.get(), Qt::Key_R, Qt::AltModifier);
        // A mnemonic clicks its button as an animated click, from the event loop.
        ASSERT_TRUE(ui::testing::wait_until([&] { return rows() == s.rows; }))
            << "awaited the rows " << ::testing::PrintToString(s.rows) << ", saw " << ::testing::PrintToString(rows());
        EXPECT_EQ(current_text(), s.current);
        // The current row must be the single selected one, and after the last press there is no
        // selection at all.
        EXPECT_EQ(selected(), s.rows.isEmpty() ? QStringList{} : QStringList{s.current});
        EXPECT_EQ(w.selected_dataset_name->text(), s.rows.isEmpty() ? QString("No dataset selected") : s.current);
    }
}

// Remove with no row selected takes nothing out and changes nothing: the end of the last run
// stays beside its bar, and the inspector does not read the folder again.
TEST_F(Queue, RemoveOfNothingChangesNoState) {
    // The runner decides how the run ends, and state and detail are the texts that this end leaves
    // in the run panel. They must survive the press of Remove.
    struct Case {
        std::string name;
        ui::JobRunner runner;
        QString state, detail;
    };
    const Case cases[] = {
        {"complete", [](const mc::ProcessingOptions&, mc::ProgressCallback, mc::CancellationCheck) {
             // Returning without an exception counts as a completed job, even with empty outputs.
             return mc::ProcessingOutputs{};
         },
         "Complete", "Processed 1 job"},
        {"failed", [](const mc::ProcessingOptions&, mc::ProgressCallback, mc::CancellationCheck) -> mc::ProcessingOutputs {
             // Any end by CaptureError turns the state to "Failed" and leaves the rest of the
             // queue unprocessed.
             throw mc::CaptureError("The disk is full.");
         },
         "Failed", "The remaining queue was not processed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The runner is fixed when the window is built, so each case needs a window of its own.
        // This also gives it an empty queue.
        make(c.runner);
        probe().queue({qtext(ui::testing::make_ready_dataset(dir / "a"))});
        window->show();
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
        w.start_button->click();
        // The run goes on outside this thread, so the test keeps the event loop turning until the
        // window reports its end; only then are the final texts in place.
        ASSERT_TRUE(ui::testing::wait_until([&] { return !probe().run_active(); }, 10000))
            << "awaited the end of the run";
        ASSERT_EQ(w.state_label->text(), c.state);
        ASSERT_EQ(w.progress_detail->text(), c.detail);
        // Bar and status are noted after the run and compared after the key press, because the
        // tables above give only the texts.
        const int bar = w.progress_bar->value();
        const QString status = w.state_label->property("status").toString();

        // A Ctrl+click on the selected row unselects it; it stays current.
        QTest::mouseClick(w.dataset_list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          w.dataset_list->visualItemRect(w.dataset_list->item(0)).center());
        ASSERT_EQ(selected(), QStringList{});
        // Counted after the Ctrl+click, so that only readings caused by Remove itself would make a
        // difference.
        const size_t inspections = inspected.size();
        QTest::keyClick(window.get(), Qt::Key_R, Qt::AltModifier);
        // The mnemonic's animated click has run once the button is released again.
        ASSERT_TRUE(ui::testing::wait_until([&] { return !w.remove_dataset_button->isDown(); }))
            << "awaited the release of the Remove button";
        EXPECT_EQ(rows(), QStringList{"a"});
        EXPECT_EQ(w.state_label->text(), c.state);
        EXPECT_EQ(w.state_label->property("status").toString(), status);
        EXPECT_EQ(w.progress_detail->text(), c.detail);
        EXPECT_EQ(w.progress_bar->value(), bar);
        EXPECT_EQ(inspected.size(), inspections);
    }
}

// Ctrl+Up/Down moves the current row without changing the selection; the panel and its
// buttons follow the current row.
TEST_F(Queue, InspectorFollowsTheCurrentRow) {
    for (const char* name : {"r0", "r1", "r2"}) ui::testing::make_dataset(dir / name, 3);
    probe().queue({qtext(dir / "r0"), qtext(dir / "r1"), qtext(dir / "r2")});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The click makes r0 both current and selected. Ctrl+Down then separates the two: r1 is
    // current while r0 stays selected.
    QTest::mouseClick(w.dataset_list->viewport(), Qt::LeftButton, Qt::NoModifier,
                      w.dataset_list->visualItemRect(w.dataset_list->item(0)).center());
    ASSERT_EQ(w.dataset_list->currentRow(), 0);
    QTest::keyClick(w.dataset_list, Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(w.dataset_list->currentRow(), 1);
    ASSERT_EQ(w.dataset_list->selectedItems().size(), 1);
    EXPECT_EQ(w.dataset_list->selectedItems()[0]->text(), "r0") << "the selection stays";
    EXPECT_EQ(w.selected_dataset_name->text(), "r1");
    // The button must act on r1, which the panel shows, and not on the selected r0.
    w.light_calibration_button->click();
    ASSERT_EQ(script.tool_calls.size(), 1u);
    EXPECT_EQ(script.tool_calls[0], "missing-calibration r1");
}

// The folder of the current row may have changed since it was shown: a click on that row reads
// it again, a click on another row reads that one once.
TEST_F(Queue, ClickingTheCurrentRowReadsItAgain) {
    for (const char* name : {"r0", "r1"}) ui::testing::make_ready_dataset(dir / name);
    probe().queue({qtext(dir / "r0"), qtext(dir / "r1")});
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    ASSERT_EQ(w.selected_dataset_status->text(), "READY");
    // Changes r1 behind the window's back. The window still shows READY from its earlier reading.
    fs::remove_all(dir / "r1" / "lights");
    // Queueing has already inspected the datasets; from here on the list holds only what the two
    // clicks cause.
    inspected.clear();
    // r1 is current already, so this click does not change the current row. The new reading must
    // therefore come from the click itself.
    click_row(1);
    EXPECT_EQ(w.selected_dataset_status->text(), "SETUP NEEDED");
    EXPECT_EQ(w.light_calibration_button->text().section("\n    ", 1), "Required" + DOT + "Set up lights");
    click_row(0);
    EXPECT_EQ(w.selected_dataset_name->text(), "r0");
    // One reading per click. The second click both changes the current row and is a click on a
    // row, and must still not read r0 twice.
    EXPECT_EQ(inspected, (std::vector<std::string>{"r1", "r0"}));
}

// ---- the readiness view ----

void write_grey(const fs::path& p, const cv::Mat& grey) { mc::testing::write_png(p, grey); }

// What the inspector shows for one dataset: the badge, then text, state and enabled flag of the
// light, mask and flat buttons. The table below and rendered() fill the members by position, so a
// new member has to go in the same place in both.
struct Rendered {
    QString badge, badge_state;
    QString light, light_state;
    bool light_enabled;
    QString mask, mask_state;
    bool mask_enabled;
    QString flat, flat_state;
    bool flat_enabled;
};

Rendered rendered(const ui::detail::MainWindowWidgets& w) {
    // A button's text is a title line and an indented detail line. Splitting at the line break
    // with its four spaces keeps only the detail; for the light button of a ready dataset that is
    // "3 calibrated lights".
    const auto detail = [](const QPushButton* b) { return b->text().section("\n    ", 1); };
    return {w.selected_dataset_status->text(),
            w.selected_dataset_status->property("state").toString(),
            detail(w.light_calibration_button),
            w.light_calibration_button->property("state").toString(),
            w.light_calibration_button->isEnabled(),
            detail(w.material_mask_button),
            w.material_mask_button->property("state").toString(),
            w.material_mask_button->isEnabled(),
            detail(w.flat_calibration_button),
            w.flat_calibration_button->property("state").toString(),
            w.flat_calibration_button->isEnabled()};
}

// Compares member by member with checks that do not stop the test, so one failure names the part
// that differs and the others are still reported.
void expect_rendered(const Rendered& got, const Rendered& want) {
    EXPECT_EQ(got.badge, want.badge);
    EXPECT_EQ(got.badge_state, want.badge_state);
    EXPECT_EQ(got.light, want.light);
    EXPECT_EQ(got.light_state, want.light_state);
    EXPECT_EQ(got.light_enabled, want.light_enabled);
    EXPECT_EQ(got.mask, want.mask);
    EXPECT_EQ(got.mask_state, want.mask_state);
    EXPECT_EQ(got.mask_enabled, want.mask_enabled);
    EXPECT_EQ(got.flat, want.flat);
    EXPECT_EQ(got.flat_state, want.flat_state);
    EXPECT_EQ(got.flat_enabled, want.flat_enabled);
}

TEST_F(Queue, ReadinessOfEveryKindOfDataset) {
    const QString optional_flat = "Optional" + DOT + "Choose photo folder";
    const QString no_mask = "Full image" + DOT + "No mask";
    // light_tip has two kinds of empty. By default it holds an empty string, so the button must
    // have no tool tip; without a value the button must have some tool tip, whose wording is not
    // fixed here. mask_tip is compared exactly in each case.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        Rendered want;
        std::optional<QString> light_tip = QString();  // none: a text of the core's own
        QString mask_tip = QString();
    };
    // The badge sums up the whole dataset. Missing or unusable lights give SETUP NEEDED, since the
    // setup dialogs can cure them. Too few captures, a bad mask or unsuitable flat photos give
    // CHECK DATASET, even with the lights ready. Having no mask or no flat photos is no problem at
    // all.
    const std::vector<Case> cases{
        {"empty", [](const fs::path& d) { fs::create_directories(d); },
         {"CHECK DATASET", "danger", "Add at least 3 captures" + DOT + "Found 0", "warning", false, no_mask, "optional",
          false, optional_flat, "optional", false}},
        {"two captures", [](const fs::path& d) { ui::testing::make_dataset(d, 2); },
         {"CHECK DATASET", "danger", "Add at least 3 captures" + DOT + "Found 2", "warning", false, no_mask, "optional",
          true, optional_flat, "optional", true}},
        {"three captures", [](const fs::path& d) { ui::testing::make_dataset(d, 3); },
         {"SETUP NEEDED", "warning", "Required" + DOT + "Set up lights", "missing", true, no_mask, "optional", true,
          optional_flat, "optional", true}},
        {"calibrated", [](const fs::path& d) { ui::testing::make_ready_dataset(d); },
         {"READY", "success", "3 calibrated lights", "ready", true, no_mask, "optional", true, optional_flat, "optional",
          true}},
        {"calibration for other captures",
         [](const fs::path& d) {
             // The calibration is written for three captures and a fourth is added afterwards, so
             // it no longer fits the dataset.
             ui::testing::make_ready_dataset(d);
             ui::testing::write_capture(d / "IMG_4.png");
         },
         {"SETUP NEEDED", "warning", "Needs attention" + DOT + "Click to fix", "warning", true, no_mask, "optional", true,
          optional_flat, "optional", true},
         std::nullopt},
        {"probe mask",
         [](const fs::path& d) {
             // The mask has the size of the captures, 16x12, and selects some pixels. The lights
             // are still missing, but the button now offers to find them with the mask.
             ui::testing::make_dataset(d, 3);
             write_grey(d / "probe_mask.png", mc::testing::circle_mask(16, 12, 8, 6, 4));
         },
         {"SETUP NEEDED", "warning", "Probe ready" + DOT + "Find light positions", "missing", true, no_mask, "optional",
          true, optional_flat, "optional", true}},
        {"empty probe mask",
         [](const fs::path& d) {
             ui::testing::make_dataset(d, 3);
             // OpenCV takes rows before columns, so 12, 16 makes an image 16 wide and 12 high. The
             // size fits; the only fault is that no pixel is selected.
             write_grey(d / "probe_mask.png", cv::Mat::zeros(12, 16, CV_8UC1));
         },
         {"CHECK DATASET", "danger", "Probe Mask needs attention", "warning", true, no_mask, "optional", true,
          optional_flat, "optional", true},
         "<qt>Probe Mask probe_mask.png contains no selected pixels</qt>"},
        {"capture mask",
         [](const fs::path& d) {
             ui::testing::make_ready_dataset(d);
             write_grey(d / "object_mask.png", cv::Mat(12, 16, CV_8UC1, cv::Scalar(255)));
         },
         {"READY", "success", "3 calibrated lights", "ready", true, "Ready" + DOT + "Edit", "ready", true, optional_flat,
          "optional", true}},
        {"black capture mask",
         [](const fs::path& d) {
             ui::testing::make_ready_dataset(d);
             // The lights are ready and the mask has the right size, yet the dataset is held back:
             // with a mask that selects nothing there is nothing to process.
             write_grey(d / "object_mask.png", cv::Mat::zeros(12, 16, CV_8UC1));
         },
         {"CHECK DATASET", "danger", "3 calibrated lights", "ready", true, "Empty" + DOT + "Replace", "warning", true,
          optional_flat, "optional", true},
         "", "<qt>Capture Mask object_mask.png contains no selected pixels</qt>"},
        {"capture mask of another size",
         [](const fs::path& d) {
             ui::testing::make_ready_dataset(d);
             // All pixels are selected and only the size is wrong: 24 rows by 32 columns, which
             // the tool tip gives as 32x24 against the captures' 16x12.
             write_grey(d / "object_mask.png", cv::Mat(24, 32, CV_8UC1, cv::Scalar(255)));
         },
         {"CHECK DATASET", "danger", "3 calibrated lights", "ready", true, "Doesn't match images" + DOT + "Replace",
          "warning", true, optional_flat, "optional", true},
         "", "<qt>Capture Mask object_mask.png is 32x24; capture images are 16x12</qt>"},
        {"three flat photos for five captures",
         [](const fs::path& d) {
             // The calibration is written after the five captures are there, so it covers all of
             // them and only the flat photos fall short. The button then reads "3 of 5 photos".
             ui::testing::make_dataset(d, 5);
             ui::testing::write_calibration(d);
             ui::testing::make_dataset(d / "flat_calibration", 3);
         },
         {"CHECK DATASET", "danger", "5 calibrated lights", "ready", true, no_mask, "optional", true,
          "Needs attention" + DOT + "3 of 5 photos", "warning", true}},
        {"flat photos of another size",
         [](const fs::path& d) {
             ui::testing::make_ready_dataset(d);
             // The number of photos is right; 32x24 against 16x12 is the only fault.
             ui::testing::make_dataset(d / "flat_calibration", 3, 32, 24);
         },
         {"CHECK DATASET", "danger", "3 calibrated lights", "ready", true, no_mask, "optional", true,
          "Image sizes do not match captures" + DOT + "Click to replace", "warning", true}},
        {"flat photos",
         [](const fs::path& d) {
             ui::testing::make_ready_dataset(d);
             ui::testing::make_dataset(d / "flat_calibration", 3);
         },
         {"READY", "success", "3 calibrated lights", "ready", true, no_mask, "optional", true,
          "3 reference photos" + DOT + "Change folder", "ready", true}},
        {"copied from a Mac",
         [](const fs::path& d) {
             ui::testing::make_ready_dataset(d);
             ui::testing::make_dataset(d / "flat_calibration", 3);
             // macOS puts such "._" companions beside files on foreign volumes. Their names end
             // like images, but their content is not an image. Here they sit beside the captures,
             // the mask and a flat photo, and the result must be the same as for the plain "flat
             // photos" case: still three captures, no mask and three reference photos.
             for (const char* name : {"._IMG_1.png", "._IMG_2.png", "._IMG_3.png", "._object_mask.png",
                                      "flat_calibration/._IMG_1.png"})
                 mc::testing::write_file(d / name, mc::testing::appledouble_bytes());
         },
         {"READY", "success", "3 calibrated lights", "ready", true, no_mask, "optional", true,
          "3 reference photos" + DOT + "Change folder", "ready", true}},
        {"stray copy of a capture",
         [](const fs::path& d) {
             ui::testing::make_dataset(d, 3);
             // Three directions of length one, as 0.6 and 0.8 squared add up to 1. Nothing is
             // wrong with the file itself.
             std::vector<mc::LightVector> lights{{0, 0, 1}, {0.6, 0, 0.8}, {0, 0.6, 0.8}};
             fs::create_directories(d / "lights");
             mc::write_lights(d / "lights" / "lights.txt", lights);
             // The copy makes four captures for three directions. It sorts before IMG_1.png, so
             // pairing by position would give each capture the wrong light; the tool tip lists all
             // four names so that the user can spot the stray one.
             fs::copy_file(d / "IMG_1.png", d / "IMG_1 (1).png");
         },
         {"SETUP NEEDED", "warning", "Needs attention" + DOT + "Click to fix", "warning", true, no_mask, "optional", true,
          optional_flat, "optional", true},
         "<qt>lights.txt has 3 light directions for 4 capture images: IMG_1 (1).png, IMG_1.png, IMG_2.png, "
         "IMG_3.png</qt>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name doubles as the folder name, which is why the inspector's title can be
        // checked against it.
        const fs::path dataset = dir / c.name;
        c.make(dataset);
        // click() does nothing on a disabled button, so it is enabled first, whatever state the
        // previous case or the empty queue left it in.
        w.clear_datasets_button->setEnabled(true);
        // Leaves the dataset of this case as the only row, so currentItem() below is certain to be
        // the one just queued.
        w.clear_datasets_button->click();
        probe().queue({qtext(dataset)});
        EXPECT_EQ(w.selected_dataset_name->text(), QString::fromStdString(c.name));
        EXPECT_FALSE(w.selected_dataset_status->isHidden());
        expect_rendered(rendered(w), c.want);
        if (c.light_tip) {
            EXPECT_EQ(w.light_calibration_button->toolTip(), *c.light_tip);
        } else {
            EXPECT_FALSE(w.light_calibration_button->toolTip().isEmpty()) << "why the calibration cannot be used";
        }
        EXPECT_EQ(w.material_mask_button->toolTip(), c.mask_tip);
        EXPECT_EQ(w.dataset_maps_output->isEnabled(), true) << "an inspected dataset enables the outputs";
        EXPECT_TRUE(fs::exists(dataset / ".morvane" / "dataset.json")) << "every refresh rewrites the state file";
        // The row's tool tip: the path, then the verdict in words, then the issues.
        const QString tip = w.dataset_list->currentItem()->toolTip();
        EXPECT_TRUE(tip.startsWith("<qt>" + qtext(dataset).toHtmlEscaped() + "<br>")) << tip.toStdString();
        // The same verdict in title case, worked out from the expected badge so that row and badge
        // cannot drift apart.
        const QString verdict = c.want.badge == "READY" ? "Ready" : c.want.badge == "SETUP NEEDED" ? "Setup Needed" : "Check Dataset";
        EXPECT_TRUE(tip.contains("<br>" + verdict)) << tip.toStdString();
    }
}

// The folder name looks like markup. Tool tips are rich text, so the path has to be escaped there,
// or the rest would turn bold and the tag vanish from view. The name label is expected to hold the
// name exactly as it is.
TEST_F(Queue, BadgeAndRowToolTips) {
    const fs::path dataset = ui::testing::make_dataset(dir / "two<b>", 2);
    probe().queue({qtext(dataset)});
    // The badge's tool tip starts with the number of captures, the row's with the path and the
    // verdict; both end with the same issue.
    EXPECT_EQ(w.selected_dataset_status->toolTip(),
              "<qt>2 capture images<br>At least three capture images are required; found 2.</qt>");
    EXPECT_EQ(w.dataset_list->currentItem()->toolTip(),
              "<qt>" + qtext(dataset).toHtmlEscaped() +
                  "<br>Check Dataset<br>At least three capture images are required; found 2.</qt>");
    EXPECT_EQ(w.selected_dataset_name->text(), "two<b>");
}

// A folder or capture from elsewhere whose name holds an escape sequence or a line break shows
// it written out, in the row, the readouts and their tool tips: no name splits a line.
TEST_F(Queue, NamesShowTheirControlCharactersWrittenOut) {
    const fs::path dataset = ui::testing::make_dataset(dir / "set\x1b[31m\nred", 3);
    // The odd size, 8x6 against 16x12, is there to raise an issue whose sentence has to name this
    // capture. That brings the awkward file name into both tool tips.
    ui::testing::write_capture(dataset / "IMG_9\x1b[31m\n.png", 8, 6);
    probe().queue({qtext(dataset), qtext(dir / "gone\x1b[2J")});
    // The doubled backslashes stand for visible text: the single escape byte appears as the four
    // characters \x1b and the line break as \n.
    const QString shown_dataset = qtext(dir.path()) + "/set\\x1b[31m\\nred";
    EXPECT_EQ(rows(), QStringList{"set\\x1b[31m\\nred"});
    EXPECT_EQ(w.selected_dataset_name->text(), "set\\x1b[31m\\nred");
    EXPECT_EQ(w.queue_error->text(), "Not a dataset folder: " + qtext(dir.path()) + "/gone\\x1b[2J");
    EXPECT_EQ(w.selected_dataset_status->text(), "CHECK DATASET");
    const QString issue = "Capture IMG_9\\x1b[31m\\n.png is 8x6, but IMG_1.png is 16x12";
    EXPECT_EQ(w.selected_dataset_status->toolTip(), "<qt>4 capture images<br>" + issue + "</qt>");
    EXPECT_EQ(w.dataset_list->currentItem()->toolTip(),
              "<qt>" + shown_dataset + "<br>Check Dataset<br>" + issue + "</qt>");
}

TEST_F(Queue, DeletedFolderFailsInspectionAndWritesNothing) {
    const fs::path dataset = ui::testing::make_dataset(dir / "gone", 3);
    probe().queue({qtext(dataset)});
    // Kept from the last good reading. A failed inspection must leave the row's tool tip as it
    // was.
    const QString row_tip = w.dataset_list->currentItem()->toolTip();
    // The folder goes while its row is still queued, so the refresh has a path to read but nothing
    // behind it.
    fs::remove_all(dataset);
    probe().refresh();
    EXPECT_EQ(w.selected_dataset_status->text(), "CHECK DATASET");
    EXPECT_EQ(w.selected_dataset_status->property("state"), "danger");
    EXPECT_TRUE(w.selected_dataset_status->toolTip().contains(qtext(dataset))) << w.selected_dataset_status->toolTip().toStdString();
    for (ui::DatasetStatusButton* button : {w.light_calibration_button, w.material_mask_button, w.flat_calibration_button}) {
        // The first line of the button is its title after three leading characters, which mid(3)
        // skips. After a failed inspection all three buttons share the title "Dataset input".
        EXPECT_EQ(button->text().section('\n', 0, 0).mid(3), "Dataset input");
        EXPECT_TRUE(button->text().endsWith("Inspection failed"));
        EXPECT_EQ(button->property("state"), "warning");
        EXPECT_FALSE(button->isEnabled());
    }
    EXPECT_FALSE(w.dataset_maps_output->isEnabled());
    EXPECT_FALSE(w.more_options_toggle->isEnabled());
    EXPECT_EQ(w.dataset_list->currentItem()->toolTip(), row_tip);
    // A refresh normally writes .morvane/dataset.json. Doing so here would bring the deleted
    // folder back, empty of captures.
    EXPECT_FALSE(fs::exists(dataset));
}

TEST_F(Queue, StateFileThatCannotBeWrittenChangesNothingShown) {
    const fs::path writable = ui::testing::make_ready_dataset(dir / "writable");
    const fs::path read_only = ui::testing::make_ready_dataset(dir / "read-only");
    probe().queue({qtext(writable)});
    // Both datasets are built in the same way, so the view of the writable one is exactly what the
    // other must show.
    const Rendered expected = rendered(w);
    {
        // Fails the steps that creating the state file needs, its folder and its temporary file,
        // and nothing else. The hook is in force only to the end of this block, while the dataset
        // is queued and inspected.
        mc::support::ScopedFsFaultHook hook([](mc::support::FsOp op, const fs::path&) {
            if (op == mc::support::FsOp::open_temporary || op == mc::support::FsOp::create_directories) {
                throw std::system_error(std::make_error_code(std::errc::read_only_file_system));
            }
        });
        probe().queue({qtext(read_only)});
    }
    EXPECT_EQ(w.selected_dataset_name->text(), "read-only");
    const Rendered got = rendered(w);
    expect_rendered(got, expected);
    // Proves that the write really failed; otherwise equal views would say nothing.
    EXPECT_FALSE(fs::exists(read_only / ".morvane" / "dataset.json"));
}

// The folder a run of the window's options would write into, taken by a file: named in the
// badge and in the refusal of the run, for the folder of the resolution asked for.
TEST_F(Queue, OutputFolderTakenByAFile) {
    const fs::path dataset = ui::testing::make_ready_dataset(dir / "taken");
    mc::testing::write_file(dataset / "Ouput_Full_Res", "the console program's folder name; not the window's");
    probe().queue({qtext(dataset)});
    EXPECT_EQ(w.selected_dataset_status->text(), "READY");

    // The switches and the output folder that a run with them would use: full resolution without a
    // switch, and Output_32px for a resolution of 32.
    const struct {
        const char* switches;
        const char* folder;
    } rows[] = {{"", "Output_Full_Res"}, {"--resolution 32", "Output_32px"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.folder);
        w.expert_options->setText(r.switches);
        probe().refresh();
        // In the second round the file named Output_Full_Res from the first is still there. READY
        // shows that only the folder for the present resolution is looked at.
        EXPECT_EQ(w.selected_dataset_status->text(), "READY");
        mc::testing::write_file(dataset / r.folder, "notes");
        probe().refresh();
        const QString issue = "Output folder " + qtext(dataset / r.folder) + " is taken by a file";
        EXPECT_EQ(w.selected_dataset_status->text(), "CHECK DATASET");
        // The same sentence appears in two places: escaped in the tool tip, which is rich text,
        // and as plain text after the dataset's name in the queue error.
        EXPECT_EQ(w.selected_dataset_status->toolTip(), "<qt>3 capture images<br>" + issue.toHtmlEscaped() + "</qt>");
        w.start_button->click();
        EXPECT_EQ(w.queue_error->text(), "taken needs attention before processing: " + issue);
        // Neither the inspection nor the refused start may replace or alter the user's file.
        EXPECT_EQ(mc::testing::read_file(dataset / r.folder), "notes");
    }
}

// A dataset the user may not read, or may not write where a run writes, shows CHECK DATASET
// with the sentence the run would refuse it with; one whose folders are all there to be
// written is ready, however its own folder may be written.
TEST_F(Queue, ADatasetOutOfTheUsersReachShowsWhy) {
    int index = 0;
    for (const auto& refusal : mc::testing::dataset_refusals()) {
        SCOPED_TRACE(refusal.name);
        // Each refusal gets a numbered folder of its own. Links in the temporary path are resolved
        // first, so the path compared in the sentences has one spelling.
        const fs::path dataset = ui::testing::make_ready_dataset(fs::canonical(dir.path()) / std::to_string(index++));
        const fs::path output = dataset / "Output_Full_Res";
        probe().queue({qtext(dataset)});
        // Shown to be ready before the restriction is applied, so the change of badge below can
        // only come from the restriction.
        ASSERT_EQ(w.selected_dataset_status->text(), "READY");
        // Holds for the rest of this round of the loop, including the early continue, and ends
        // before the next dataset is made.
        const mc::testing::ScopedDatasetRefusal scoped(refusal, dataset, output);
        probe().refresh();
        const std::string sentence = refusal.sentence(dataset, output);
        // An empty sentence marks a restriction that would not stop a run. The view must then
        // agree and stay at READY.
        if (sentence.empty()) {
            EXPECT_EQ(w.selected_dataset_status->text(), "READY");
            continue;
        }
        EXPECT_EQ(w.selected_dataset_status->text(), "CHECK DATASET");
        EXPECT_EQ(w.selected_dataset_status->property("state"), "danger");
        // The sentence stands alone, without a line for the number of captures, because the
        // inspection as a whole failed.
        EXPECT_EQ(w.selected_dataset_status->toolTip(),
                  "<qt>" + QString::fromStdString(sentence).toHtmlEscaped() + "</qt>");
        for (ui::DatasetStatusButton* button :
             {w.light_calibration_button, w.material_mask_button, w.flat_calibration_button}) {
            EXPECT_TRUE(button->text().endsWith("Inspection failed")) << button->text().toStdString();
            EXPECT_FALSE(button->isEnabled());
        }
    }
}

// ---- Capture Mask ----

TEST_F(Queue, CaptureMaskEntry) {
    // The button is disabled while there is no dataset, and click() would then do nothing.
    // Enabling it by hand reaches the handler's own check; the two cases below do the same.
    w.material_mask_button->setEnabled(true);
    w.material_mask_button->click();
    // The number of boxes is asserted before each look at the newest, as the index would otherwise
    // be out of range.
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(script.boxes[0].title, "Capture Mask");
    EXPECT_EQ(script.boxes[0].text, "Select a dataset first.");

    const fs::path empty = dir / "empty";
    fs::create_directories(empty);
    probe().queue({qtext(empty)});
    w.material_mask_button->setEnabled(true);
    w.material_mask_button->click();
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_EQ(script.boxes[1].icon, QMessageBox::Warning);
    EXPECT_EQ(script.boxes[1].text, "No capture images found.");

    // The dataset is still the current row, but its folder is gone. That is an error with a
    // critical box, unlike the warning for a folder that exists without captures.
    fs::remove_all(empty);
    w.material_mask_button->setEnabled(true);
    w.material_mask_button->click();
    ASSERT_EQ(script.boxes.size(), 3u);
    EXPECT_EQ(script.boxes[2].icon, QMessageBox::Critical);
    EXPECT_TRUE(script.boxes[2].text.startsWith("Could not inspect the dataset: ")) << script.boxes[2].text.toStdString();
    EXPECT_TRUE(script.tool_calls.empty());

    // Closed without saving: nothing changes.
    const fs::path dataset = ui::testing::make_ready_dataset(dir / "set");
    probe().queue({qtext(dataset)});
    const QString tip = w.dataset_list->currentItem()->toolTip();
    // Collects what the editor is given. It must be the captures that discover_dataset finds, in
    // the same order.
    std::vector<fs::path> handed;
    script.mask_editor = [&](const fs::path&, const std::vector<fs::path>& images) -> std::optional<fs::path> {
        handed = images;
        // No path means that the user closed the editor without saving. The log must stay empty
        // and the row's tool tip must not change.
        return std::nullopt;
    };
    w.material_mask_button->click();
    EXPECT_EQ(script.tool_calls, std::vector<std::string>{"mask-editor set"});
    EXPECT_EQ(handed, mc::discover_dataset(dataset).images);
    EXPECT_EQ(w.dataset_list->currentItem()->toolTip(), tip);
    EXPECT_TRUE(w.log->toPlainText().isEmpty());

    // Saved: the log says so and the view shows the new mask.
    script.mask_editor = [&](const fs::path& d, const std::vector<fs::path>&) -> std::optional<fs::path> {
        // The new mask has the captures' size and selects all pixels, so the refreshed view must
        // accept it. "Ready" on the button shows that the dataset was read again after the editor
        // closed.
        mc::testing::write_png(d / "object_mask.png", cv::Mat(12, 16, CV_8UC1, cv::Scalar(255)));
        return d / "object_mask.png";
    };
    w.material_mask_button->click();
    EXPECT_EQ(w.log->toPlainText(), "Capture Mask saved");
    // Before the save this detail line said that there was no mask, so the text can only come from
    // a fresh reading.
    EXPECT_EQ(w.material_mask_button->text().section("\n    ", 1), "Ready" + DOT + "Edit");
}

// ---- light calibration ----

/// Scripted tools that write what the real ones write.
void write_mask_and_lights(ScriptedUi& script) {
    // The mask matches the 16x12 captures and selects some pixels, so light detection can follow
    // directly. choose_probe_mask is not set here; tests that need it have to do so themselves.
    script.create_probe_mask = [](const fs::path& d, const std::vector<fs::path>&) -> std::optional<fs::path> {
        mc::testing::write_png(d / "probe_mask.png", mc::testing::circle_mask(16, 12, 8, 6, 4));
        return d / "probe_mask.png";
    };
    // Detecting lights and choosing a file both end in a valid calibration for the captures
    // present in the folder, so the check that follows accepts the dataset either way.
    script.detect_lights = [](const fs::path& d, const std::vector<fs::path>&, const fs::path&) -> std::optional<fs::path> {
        return ui::testing::write_calibration(d);
    };
    script.choose_lights = [](const fs::path& d, size_t) -> std::optional<fs::path> {
        return ui::testing::write_calibration(d);
    };
}

// A is ready and passes without a dialog, B is the first without calibration, and C would need one
// too.
TEST_F(Queue, QueueCheckStopsAtTheFirstDatasetThatCannotBePrepared) {
    ui::testing::make_ready_dataset(dir / "A");
    ui::testing::make_dataset(dir / "B", 3);
    ui::testing::make_dataset(dir / "C", 3);
    probe().queue({qtext(dir / "A"), qtext(dir / "B"), qtext(dir / "C")});
    script.missing_calibration_answers = {std::nullopt};  // "Not now"
    w.start_button->click();
    EXPECT_EQ(script.tool_calls, std::vector<std::string>{"missing-calibration B"}) << "C is never examined";
    ASSERT_EQ(script.missing_calibration_calls.size(), 1u);
    // The dialog is told how many captures the dataset has, here three.
    EXPECT_EQ(script.missing_calibration_calls[0].second, 3u);
    // Queueing left C current. The check moves to B, so the user sees the dataset that the message
    // is about.
    EXPECT_EQ(w.dataset_list->currentRow(), 1);
    EXPECT_EQ(w.selected_dataset_name->text(), "B");
    EXPECT_EQ(w.queue_error->text(),
              "Light calibration is required before processing B. Complete the setup, then process the queue again.");
    EXPECT_EQ(w.state_label->text(), "Input required");
    // No thread belongs to the window, so the refused start has not begun a run.
    EXPECT_EQ(window->findChild<QThread*>(), nullptr);

    // Prepared on the next start: a probe mask is made and the lights are detected with it.
    write_mask_and_lights(script);
    script.tool_calls.clear();
    // One answer per dialog, in queue order: B gets a new probe mask, then C an existing
    // calibration. The calls below show that making a mask leads straight on to detection, while
    // choosing lights finishes at once.
    script.missing_calibration_answers = {ui::CalibrationChoice::CREATE_MASK, ui::CalibrationChoice::CHOOSE_LIGHTS};
    EXPECT_TRUE(probe().prepare_queued_calibrations());
    EXPECT_EQ(script.tool_calls, (std::vector<std::string>{"missing-calibration B", "create-probe-mask B",
                                                           "detect-lights B", "missing-calibration C",
                                                           "choose-lights C 3"}));
    EXPECT_EQ(w.light_calibration_button->text().section("\n    ", 1), "3 calibrated lights");
}

// The check before a run reads each queued dataset once; the shown dataset is drawn from that
// reading, and read again only when a tool has just changed it.
TEST_F(Queue, QueueCheckInspectsEachDatasetOnce) {
    struct Case {
        std::string name;
        std::string uncalibrated;  // set up by the scripted tools during the check
        std::vector<std::string> inspected;
    };
    // c is the shown dataset, being the last one queued. When a is set up during the check its
    // reading is not repeated, because it is not on show. When c is set up the view would be out
    // of date, so c is read a second time.
    const std::vector<Case> cases{
        {"all calibrated", "", {"a", "b", "c"}},
        {"an earlier dataset set up", "a", {"a", "b", "c"}},
        {"the shown dataset set up", "c", {"a", "b", "c", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh folders for each case under the same three names, so a calibration written in one
        // case cannot make the next one ready.
        TempDir here;
        QStringList paths;
        for (const char* name : {"a", "b", "c"}) {
            const fs::path dataset = here / name;
            if (c.uncalibrated == name) {
                ui::testing::make_dataset(dataset, 3);
            } else {
                ui::testing::make_ready_dataset(dataset);
            }
            paths.append(qtext(dataset));
        }
        w.clear_datasets_button->click();
        probe().queue(paths);
        ASSERT_EQ(current_text(), "c");
        // Changed after it was shown: the view after the check shows the mask.
        mc::testing::write_png(here / "c" / "object_mask.png", cv::Mat(12, 16, CV_8UC1, cv::Scalar(255)));
        // The tools and the single answer are used only where a dataset lacks its calibration; in
        // the first case no dialog asks for them.
        write_mask_and_lights(script);
        script.missing_calibration_answers = {ui::CalibrationChoice::CHOOSE_LIGHTS};
        // Queueing has inspected datasets as well. Emptying the list here leaves just the readings
        // made by the check.
        inspected.clear();
        EXPECT_TRUE(probe().prepare_queued_calibrations());
        EXPECT_EQ(inspected, c.inspected);
        EXPECT_EQ(w.selected_dataset_status->text(), "READY");
        EXPECT_EQ(w.light_calibration_button->text().section("\n    ", 1), "3 calibrated lights");
        // The mask was written after c was last shown, so this text proves that the view was
        // redrawn from the check's reading and not left as it was.
        EXPECT_EQ(w.material_mask_button->text().section("\n    ", 1), "Ready" + DOT + "Edit");
    }
}

TEST_F(Queue, QueueCheckReportsCapturesAndIssuesBeforeAnyDialog) {
    // With two captures no calibration could be valid, so the user is asked for more captures
    // instead of being led into the light setup.
    ui::testing::make_dataset(dir / "few", 2);
    probe().queue({qtext(dir / "few")});
    w.start_button->click();
    EXPECT_EQ(w.queue_error->text(), "few needs at least three capture images; found 2. Add more captures before "
                                     "setting up lights or processing.");
    w.clear_datasets_button->click();

    // This dataset also lacks its lights. The empty mask has to be reported first, since setting
    // up lights would not make it ready; the empty list of tool calls below confirms that no
    // dialog opened.
    ui::testing::make_dataset(dir / "masked", 3);
    mc::testing::write_png(dir / "masked" / "object_mask.png", cv::Mat::zeros(12, 16, CV_8UC1));
    probe().queue({qtext(dir / "masked")});
    w.start_button->click();
    EXPECT_EQ(w.queue_error->text(),
              "masked needs attention before processing: Capture Mask object_mask.png contains no selected pixels");
    EXPECT_TRUE(script.tool_calls.empty());

    // A folder that vanished passes the check; validation refuses it at the start.
    w.clear_datasets_button->click();
    ui::testing::make_dataset(dir / "vanishing", 3);
    probe().queue({qtext(dir / "vanishing")});
    fs::remove_all(dir / "vanishing");
    // A folder that cannot be read gives the check nothing to judge, so it returns true and leaves
    // the refusal to the start itself, whose sentence names the path.
    EXPECT_TRUE(probe().prepare_queued_calibrations());
    w.start_button->click();
    EXPECT_EQ(w.queue_error->text(), "Input path does not exist: " + qtext(dir / "vanishing"));
}

TEST_F(Queue, PreparationRoutes) {
    // probe_mask says whether a mask exists beforehand, choice is the answer to the dialog for
    // missing calibration, and none means declined. calls lists the tools in the order they must
    // run. The result is true only when the dataset ends up calibrated.
    struct Case {
        std::string name;
        bool probe_mask;
        std::optional<ui::CalibrationChoice> choice;
        bool tools_succeed;
        std::vector<std::string> calls;
        bool result;
    };
    // An existing probe mask skips the question and goes straight to detection, so the missing
    // choice in the first two rows is never asked for. Where the tools do not succeed, the first
    // cancelled one ends the route: after a cancelled choice of mask no detection follows.
    const std::vector<Case> cases{
        {"probe mask: detection at once", true, std::nullopt, true, {"detect-lights d"}, true},
        {"probe mask: review cancelled", true, std::nullopt, false, {"detect-lights d"}, false},
        {"declined", false, std::nullopt, true, {"missing-calibration d"}, false},
        {"existing probe mask cancelled", false, ui::CalibrationChoice::CHOOSE_MASK, false,
         {"missing-calibration d", "choose-probe-mask d"}, false},
        {"existing calibration", false, ui::CalibrationChoice::CHOOSE_LIGHTS, true, {"missing-calibration d", "choose-lights d 3"},
         true},
        {"new probe mask", false, ui::CalibrationChoice::CREATE_MASK, true,
         {"missing-calibration d", "create-probe-mask d", "detect-lights d"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir here;
        const fs::path d = ui::testing::make_dataset(here / "d", 3);
        if (c.probe_mask) mc::testing::write_png(d / "probe_mask.png", mc::testing::circle_mask(16, 12, 8, 6, 4));
        script.tool_calls.clear();
        script.missing_calibration_answers = {c.choice};
        // A tool without a script acts as one the user cancelled. Clearing all four keeps the
        // tools of an earlier case from succeeding in a case that expects a cancellation.
        script.create_probe_mask = nullptr;
        script.choose_probe_mask = nullptr;
        script.detect_lights = nullptr;
        script.choose_lights = nullptr;
        if (c.tools_succeed) write_mask_and_lights(script);
        EXPECT_EQ(probe().prepare_dataset_calibration(d), c.result);
        EXPECT_EQ(script.tool_calls, c.calls);
    }
    // Datasets that cannot be judged here do not hold the queue back.
    script.tool_calls.clear();
    // A missing folder, a dataset with too few captures and one already calibrated all pass
    // without a dialog. The first two are reported by other checks before a run.
    EXPECT_TRUE(probe().prepare_dataset_calibration(dir / "missing"));
    EXPECT_TRUE(probe().prepare_dataset_calibration(ui::testing::make_dataset(dir / "two", 2)));
    EXPECT_TRUE(probe().prepare_dataset_calibration(ui::testing::make_ready_dataset(dir / "ready")));
    EXPECT_TRUE(script.tool_calls.empty());
}

TEST_F(Queue, LightsFileSwitchStillSendsUncalibratedDatasetsThroughTheDialogs) {
    ui::testing::make_ready_dataset(dir / "A");
    ui::testing::make_dataset(dir / "B", 3);
    // The calibration of A, which B could also use through the switch as both have three captures.
    // The switch does not count as B's own calibration, so the dialog still opens for B, and for B
    // alone.
    const fs::path shared = ui::testing::write_calibration(dir / "A");
    probe().queue({qtext(dir / "A"), qtext(dir / "B")});
    w.expert_options->setText("--lightsfile " + qtext(shared));
    w.start_button->click();
    EXPECT_EQ(script.tool_calls, std::vector<std::string>{"missing-calibration B"});
}

TEST_F(Queue, LightCalibrationButton) {
    // Two captures: the warning, no dialog, no refresh.
    const fs::path two = ui::testing::make_dataset(dir / "two", 2);
    probe().queue({qtext(two)});
    // The button is disabled for fewer than three captures; enabling it by hand reaches the check
    // inside its handler.
    w.light_calibration_button->setEnabled(true);
    w.light_calibration_button->click();
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].icon, QMessageBox::Warning);
    EXPECT_EQ(script.boxes[0].title, "Light calibration");
    EXPECT_EQ(script.boxes[0].text, "At least three readable capture images are required.");
    // The warning ends the click, so no maintenance dialog was requested.
    EXPECT_TRUE(script.action_specs.empty());

    // Valid calibration without a probe mask: the maintenance dialog offers replacing only.
    const fs::path ready = ui::testing::make_ready_dataset(dir / "ready");
    // The dataset just queued becomes current, so the button now belongs to "ready" and no longer
    // to "two".
    probe().queue({qtext(ready)});
    // Closing the dialog without choosing an action must not start a tool, as the empty list of
    // calls below confirms.
    script.action_answers = {std::nullopt};
    w.light_calibration_button->click();
    ASSERT_EQ(script.action_specs.size(), 1u);
    // Refers into action_specs, to which the next clicks append. The later checks therefore index
    // the list afresh instead of using this reference again.
    const ui::ActionDialogSpec& spec = script.action_specs[0];
    EXPECT_EQ(spec.window_title, "Light calibration");
    EXPECT_EQ(spec.heading, "Light calibration is ready");
    EXPECT_EQ(spec.description, "3 ordered light directions match this dataset. Nothing needs attention unless the "
                                "capture lighting changed or you want to review the detected highlights again.");
    EXPECT_EQ(spec.status_text, "Ready");
    EXPECT_EQ(spec.status_state, "success");
    EXPECT_EQ(spec.path, qtext(ready / "lights" / "light_calibration.json"));
    EXPECT_EQ(spec.path_label, "CALIBRATION FILE");
    EXPECT_EQ(spec.section_title, "CALIBRATION MAINTENANCE");
    EXPECT_EQ(spec.close_text, "Done");
    // Detecting the lights again needs a probe mask. Without one the dialog offers just the
    // replacement, and does not recommend it.
    ASSERT_EQ(spec.actions.size(), 1u);
    EXPECT_EQ(spec.actions[0].key, "replace");
    EXPECT_EQ(spec.actions[0].title, "Replace calibration");
    EXPECT_FALSE(spec.actions[0].preferred);
    EXPECT_TRUE(script.tool_calls.empty());

    // With a probe mask, reviewing again comes first and is preferred.
    mc::testing::write_png(ready / "probe_mask.png", mc::testing::circle_mask(16, 12, 8, 6, 4));
    // Two clicks use up two answers. "review" runs the detection with the existing mask, "replace"
    // asks for a calibration file for three captures.
    script.action_answers = {QString("review"), QString("replace")};
    w.light_calibration_button->click();
    w.light_calibration_button->click();
    ASSERT_EQ(script.action_specs.size(), 3u);
    ASSERT_EQ(script.action_specs[1].actions.size(), 2u);
    EXPECT_EQ(script.action_specs[1].actions[0].key, "review");
    EXPECT_EQ(script.action_specs[1].actions[0].title, "Detect and review again");
    EXPECT_TRUE(script.action_specs[1].actions[0].preferred);
    EXPECT_EQ(script.tool_calls, (std::vector<std::string>{"detect-lights ready", "choose-lights ready 3"}));

    // A dataset that can no longer be inspected: the box, and nothing else.
    fs::remove_all(ready);
    // Enabled by hand in case the button is off, so that the click is sure to reach the handler
    // with the folder gone.
    w.light_calibration_button->setEnabled(true);
    w.light_calibration_button->click();
    EXPECT_EQ(script.boxes.back().icon, QMessageBox::Critical);
    EXPECT_TRUE(script.boxes.back().text.startsWith("Could not inspect the dataset: ")) << script.boxes.back().text.toStdString();
}

TEST_F(Queue, SummaryDuringARunTouchesOnlyTheCount) {
    // entered tells the test that the job has begun, and release lets the job end. Between the two
    // the run is held still, so the texts can be compared without a race. Both are locals that the
    // job refers to, so they must outlive it.
    std::binary_semaphore entered{0};
    std::binary_semaphore release{0};
    make([&](const mc::ProcessingOptions&, mc::ProgressCallback, mc::CancellationCheck cancel) {
        entered.release();
        // Waits in steps of 5 ms instead of blocking for good, so that a cancellation is still
        // noticed and ends the job.
        while (!release.try_acquire_for(std::chrono::milliseconds(5))) {
            if (cancel()) throw mc::ProcessingCancelled();
        }
        return mc::ProcessingOutputs{};
    });
    probe().queue({qtext(ui::testing::make_ready_dataset(dir / "a"))});
    w.start_button->click();
    // Blocks this thread until the job is running, which works because the job runs on another
    // thread.
    entered.acquire();
    // The job has begun, but its progress text reaches the window through the event loop, which
    // has to turn before the text can be compared.
    ASSERT_TRUE(ui::testing::wait_until([&] { return w.progress_detail->text() == "Job 1 of 1"; }))
        << "awaited the detail \"Job 1 of 1\", saw " << ::testing::PrintToString(w.progress_detail->text());
    const QString context = w.context_label->text();
    // The second dataset joins the queue and raises its count to 2, but the run began with one
    // job. The run panel must go on saying "Job 1 of 1" and the input line must not change.
    probe().queue({qtext(ui::testing::make_ready_dataset(dir / "b"))});
    EXPECT_EQ(w.queue_count_label->text(), "2 datasets queued");
    EXPECT_EQ(w.context_label->text(), context);
    EXPECT_EQ(w.progress_detail->text(), "Job 1 of 1");
    release.release();
    // The run has to be over before the test returns, because the job uses the semaphores declared
    // above.
    ASSERT_TRUE(ui::testing::wait_until([&] { return !probe().run_active(); })) << "awaited the end of the run";
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_window_tests(argc, argv); }
