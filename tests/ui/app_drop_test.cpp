// Folders dragged from the file manager onto any part of the window: which drags the window
// takes, which it refuses, and what reaches the widget under the cursor.
#include <semaphore>

#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>

#include "app_window_support.h"
#include "morvane_capture/errors.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using mc::testing::TempDir;
using ui::testing::DragResult;
using ui::testing::IsolatedSettings;
using ui::testing::MainWindowProbe;
using ui::testing::qtext;
using ui::testing::ScriptedUi;

namespace {

// Sends synthetic drags to a real main window and compares what it accepts with the rows that
// appear in its queue. The first test crosses targets, URL lists and offered actions, once while
// idle and once while a run is held open by two semaphores. The second builds its own events,
// because it needs mime data that carries text as well as URLs. Accepted folders must end up in
// the queue wherever they are dropped, and refused drags must leave the rows and the current tab
// alone.
TEST(Drop, EveryTargetContentActionAndRunState) {
    IsolatedSettings settings;
    TempDir dir;
    ScriptedUi script;
    // Handshake with the runner: entered tells the test that a run has begun, release lets that
    // run end. Both are declared before the window, so they outlive it while the runner holds
    // references to them.
    std::binary_semaphore entered{0};
    std::binary_semaphore release{0};
    ui::Services services = script.services();
    services.runner = [&](const mc::ProcessingOptions&, mc::ProgressCallback, mc::CancellationCheck cancel) {
        entered.release();
        // Waits in steps of 5 ms instead of blocking for good, so a cancellation is noticed even
        // when the test never reaches release.
        while (!release.try_acquire_for(std::chrono::milliseconds(5))) {
            if (cancel()) throw mc::ProcessingCancelled();
        }
        return mc::ProcessingOutputs{};
    };
    ui::MainWindow window(services);
    const auto w = window.widgets();
    const fs::path first = ui::testing::make_ready_dataset(dir / "first");
    const fs::path second = ui::testing::make_ready_dataset(dir / "second");
    mc::testing::write_file(dir / "notes.txt", "x");
    const QUrl folder_a = QUrl::fromLocalFile(qtext(first));
    const QUrl folder_b = QUrl::fromLocalFile(qtext(second));
    const QUrl file = QUrl::fromLocalFile(qtext(dir / "notes.txt"));
    const QUrl web("http://example.invalid/set");
    // A local URL with nothing behind it, unlike the web link, which has no local path at all.
    const QUrl missing = QUrl::fromLocalFile(qtext(dir / "missing"));

    struct Target {
        const char* name;
        QWidget* widget;
        int tab;  // the page shown when the drag starts
    };
    // The list is addressed through its viewport because Qt delivers drag events of a scroll area
    // there. The last two targets start on tab 1, which makes the switch to the queue's tab
    // visible.
    const Target targets[] = {
        {"queue list", w.dataset_list->viewport(), 0},
        {"options field", w.expert_options, 0},
        {"input label", w.context_label, 1},
        {"window", &window, 1},
    };
    struct Content {
        const char* name;
        QList<QUrl> urls;
        QStringList queued;  // rows queued when the window takes the drop
    };
    // An empty queued list means the drag must be refused. The mixed case puts "second" before
    // "first", so sorting the folders by name would fail, and its plain file has to be skipped
    // without spoiling the drop.
    const Content contents[] = {
        {"folder", {folder_a}, {"first"}},
        {"folders and a file", {folder_b, file, folder_a}, {"second", "first"}},
        {"file", {file}, {}},
        {"web link", {web}, {}},
        {"missing path", {missing}, {}},
    };
    // A source that offers only a move may delete its originals once the drop is accepted, so that
    // set must be refused.
    const Qt::DropActions action_sets[] = {Qt::CopyAction | Qt::MoveAction, Qt::MoveAction};

    auto check_all = [&](bool running) {
        for (const Target& t : targets) {
            for (const Content& c : contents) {
                for (const Qt::DropActions actions : action_sets) {
                    SCOPED_TRACE(std::string(t.name) + " / " + c.name + (actions & Qt::CopyAction ? " / copy" : " / move") +
                                 (running ? " / running" : ""));
                    // During a run the queue holds the folder being processed, so rows and tab
                    // stay as they are and are only compared afterwards.
                    if (!running) {
                        w.dataset_list->clear();
                        w.workflow_tabs->setCurrentIndex(t.tab);
                    }
                    const int rows_before = w.dataset_list->count();
                    const int tab_before = w.workflow_tabs->currentIndex();
                    // Two folders and a file offered with copy and move are taken while idle; the
                    // same list with move alone, or during a run, is not.
                    const bool taken = !c.queued.isEmpty() && !running && (actions & Qt::CopyAction);
                    const DragResult r = ui::testing::drag_and_drop(t.widget, c.urls, actions);
                    EXPECT_EQ(r.enter_accepted, taken);
                    EXPECT_EQ(r.drop_accepted, taken);
                    if (taken) {
                        // Copy must be the chosen action even where move was offered too.
                        EXPECT_EQ(r.enter_action, Qt::CopyAction);
                        QStringList rows;
                        for (int i = 0; i < w.dataset_list->count(); ++i) rows.append(w.dataset_list->item(i)->text());
                        EXPECT_EQ(rows, c.queued) << "queued in the order of the URLs";
                        EXPECT_EQ(w.workflow_tabs->currentIndex(), 0);
                    } else {
                        EXPECT_EQ(w.dataset_list->count(), rows_before);
                        EXPECT_EQ(w.workflow_tabs->currentIndex(), tab_before);
                    }
                    EXPECT_TRUE(w.expert_options->text().isEmpty());
                }
            }
        }
    };
    check_all(false);

    w.dataset_list->clear();
    w.workflow_tabs->setCurrentIndex(0);
    MainWindowProbe{window}.queue({qtext(first)});
    w.start_button->click();
    // Blocks until the runner has been entered, so the second round cannot start before the run.
    // The runner must be on another thread for this to return.
    entered.acquire();
    check_all(true);
    release.release();
    // The runner's return and the window's notice of it are separate moments, so the test waits
    // for the window before it is destroyed.
    ASSERT_TRUE(ui::testing::wait_until([&] { return !MainWindowProbe{window}.run_active(); }))
        << "awaited the end of the run";
}

TEST(Drop, FolderOverTheOptionsFieldIsQueuedNeverInserted) {
    IsolatedSettings settings;
    TempDir dir;
    ScriptedUi script;
    ui::MainWindow window(script.services());
    const auto w = window.widgets();
    const fs::path folder = ui::testing::make_dataset(dir / "set", 3);
    w.expert_options->setText("--workers 2");

    // File managers offer the path as text too; the field would insert it.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(qtext(folder))});
    data.setText(qtext(folder));
    // The event only borrows the mime data, which therefore has to live until sendEvent, a
    // synchronous call, has returned.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.expert_options, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.expert_options, &drop);
    EXPECT_EQ(w.expert_options->text(), "--workers 2");
    ASSERT_EQ(w.dataset_list->count(), 1);
    EXPECT_EQ(w.dataset_list->item(0)->text(), "set");

    // Text alone is the field's own business.
    QMimeData words;
    words.setText(" --nodepth");
    QDragEnterEvent enter_text(QPoint(5, 5), Qt::CopyAction, &words, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.expert_options, &enter_text);
    EXPECT_TRUE(enter_text.isAccepted());
    QDropEvent drop_text(QPointF(5, 5), Qt::CopyAction, &words, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w.expert_options, &drop_text);
    // Checks for the word alone, since the place of insertion depends on the field's cursor.
    EXPECT_TRUE(w.expert_options->text().contains("--nodepth"));
    EXPECT_EQ(w.dataset_list->count(), 1);
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_window_tests(argc, argv); }
