// Runs from the window with a scripted job runner on the real processing thread: start
// refusals, progress display, every way a run ends, stopping and closing during a run, the
// start shortcut, the job records the window builds, and access to the output folder.
#include <chrono>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>

#include "app_window_support.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/ui/progress.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using mc::testing::TempDir;
using ui::testing::Box;
using ui::testing::IsolatedSettings;
using ui::testing::MainWindowProbe;
using ui::testing::qtext;
using ui::testing::ScriptedUi;

namespace {

using namespace std::chrono_literals;

/// Receives the folders the window asks the desktop services to open.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    // One entry per call in the order the calls came, so the size also tells how often the window
    // asked.
    QList<QUrl> urls;

public slots:
    // Found by its name through the meta-object when a URL handler is registered as "open", so
    // renaming this slot means changing that string as well.
    void open(const QUrl& url) { urls.append(url); }
};

/// A job runner scripted per dataset folder name. A job that blocks waits at a safe point
/// until released, observing the stop flag meanwhile, so a window can always be destroyed.
struct Jobs {
    using Step = std::function<mc::ProcessingOutputs(const mc::ProcessingOptions&, const mc::ProgressCallback&,
                                                     const mc::CancellationCheck&)>;
    // Keyed by the last part of the job's path: the folder name for a dataset, or the file name,
    // such as "map.tif", for a normal map. The processing thread reads this map without the mutex,
    // so a test fills it before it clicks start.
    std::map<std::string, Step> steps;
    // Counts the jobs that reached a point where the test may act. A test acquires it once for
    // each such point, which proves that the job is running and that everything before that point
    // has been done.
    std::counting_semaphore<8> entered{0};
    // One token lets one waiting job go on by one step. Tokens are not tied to a job, so a surplus
    // one would let a later wait pass at once.
    std::counting_semaphore<8> release{0};
    // Guards threads and seen, which the processing thread appends to while the test may be
    // reading.
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    // Copies of the job records in the order they were run, so a test can compare what the window
    // built with what reached the runner.
    std::vector<mc::ProcessingOptions> seen;

    // For reading while a run is still going. Tests that have waited for the end of the run read
    // the vector directly.
    std::size_t seen_count() {
        std::lock_guard lock(mutex);
        return seen.size();
    }

    // The returned function holds a pointer to this object, so Jobs has to outlive the window that
    // is given the runner. The step is looked up when a job runs, which lets tests add steps after
    // the window exists.
    ui::JobRunner runner() {
        return [this](const mc::ProcessingOptions& options, mc::ProgressCallback progress,
                      mc::CancellationCheck cancel) {
            {
                // The lock covers the bookkeeping and ends with the block. A step may block for a
                // long time, and seen_count() would hang on the GUI thread if the mutex were still
                // held then.
                std::lock_guard lock(mutex);
                threads.push_back(std::this_thread::get_id());
                seen.push_back(options);
            }
            // at() throws std::out_of_range for a name that has no step, so a job the test did not
            // expect cannot pass for a finished one.
            return steps.at(support_name(options.path))(options, progress, cancel);
        };
    }
    // A path ending in "first" gives "first". The name is taken raw, with any control characters
    // in it, so a step's key must hold the same bytes as the folder name.
    static std::string support_name(const fs::path& p) { return p.filename().string(); }

    /// A job that waits at a safe point until released or stopped and writes nothing.
    Step held_until_released() {
        // The empty outputs matter if the job is released: the run then ends normally but has no
        // file to report. On a stop the exception from safe_point() leaves this function instead.
        return [this](const mc::ProcessingOptions&, const mc::ProgressCallback&, const mc::CancellationCheck& cancel) {
            safe_point(cancel);
            return mc::ProcessingOutputs{};
        };
    }

    /// Waits at a safe point until released or stopped.
    void safe_point(const mc::CancellationCheck& cancel) {
        // Signalled before the wait starts, so a test that has acquired it knows that the job's
        // earlier progress calls have returned.
        entered.release();
        // Polls in steps of 5 ms, so a stop gets through without a release token. A plain
        // acquire() here would hang the destruction of a window in the middle of a run, because
        // nobody would hand out a token any more.
        while (!release.try_acquire_for(5ms)) {
            if (cancel()) throw mc::ProcessingCancelled();
        }
        // Release and stop can arrive together. The flag is looked at once more after the token
        // was taken, so a stop made before the release still cancels the job.
        if (cancel()) throw mc::ProcessingCancelled();
    }
};

/// Writes the files of a published dataset set and returns them as the pipeline would.
mc::ProcessingOutputs publish(const fs::path& dataset) {
    // For a dataset folder "solo" the normal map becomes solo/Output_Full_Res/solo_normal.tif. The
    // log, tooltip and output folder checks of the tests spell out these same names.
    const fs::path out = dataset / "Output_Full_Res";
    fs::create_directories(out);
    const std::string name = dataset.filename().string();
    mc::ProcessingOutputs outputs;
    outputs.normal = out / (name + "_normal.tif");
    outputs.albedo = out / (name + "_albedo.exr");
    outputs.flattened_normals = {out / (name + ".flat-broad-3px.tif")};
    outputs.depth = out / (name + "_displacement.exr");
    // The files exist on disk but hold a single letter, not an image. That is enough because the
    // fixture's normal-map validator accepts whatever it is given.
    for (const fs::path& p : {*outputs.normal, *outputs.albedo, outputs.flattened_normals[0], *outputs.depth}) {
        mc::testing::write_file(p, "x");
    }
    return outputs;
}

// Members are destroyed in reverse order of declaration: the window goes first, while the jobs,
// the script and the temporary folder it may still use are alive. Moving the window above them
// would let a running job touch destroyed objects.
class Run : public ::testing::Test {
protected:
    IsolatedSettings settings;
    TempDir dir;
    ScriptedUi script;
    Jobs jobs;
    std::unique_ptr<ui::MainWindow> window;
    // Null until make() has run, and dangling once the window is gone, so tables that copy a
    // widget pointer are built after make().
    ui::detail::MainWindowWidgets w;

    // Comes first in each test that needs a window. The scripted services stay as they are except
    // for the two replaced here, the job runner and the normal-map validator.
    void make() {
        ui::Services services = script.services();
        services.runner = jobs.runner();
        // Returning without an exception means the file is accepted, so a file holding just "x"
        // becomes valid. A file that does not exist is still refused, as the refusal test shows.
        services.normal_validator = [](const fs::path&) {};
        window = std::make_unique<ui::MainWindow>(services);
        w = window->widgets();
    }
    // A fresh probe for each call, bound to the current window, so nothing is left pointing to an
    // old one after a reset.
    MainWindowProbe probe() { return MainWindowProbe{*window}; }

    /// Queues ready datasets with the given names.
    void queue(const std::vector<std::string>& names) {
        // Each name becomes a dataset folder on disk before the whole list is handed over in one
        // call. An empty list of names is allowed and passes an empty list of paths.
        QStringList paths;
        for (const std::string& name : names) paths.append(qtext(ui::testing::make_ready_dataset(dir / name)));
        probe().queue(paths);
    }
    QStringList log_lines() const { return w.log->toPlainText().split('\n'); }
    // Yields an assertion result for ASSERT_TRUE to take, so that a timeout stops the test instead
    // of letting it read half-finished state. The text is put together after the wait and
    // therefore shows the state at that moment.
    [[nodiscard]] ::testing::AssertionResult wait_for_idle() {
        return ui::testing::wait_until([&] { return !probe().run_active(); }, 10000)
               << "; awaited the end of the run, state " << ::testing::PrintToString(w.state_label->text());
    }
    // The run's thread is a child of the window while it exists, so a missing child means that no
    // run was started or that the last one has been cleaned up.
    bool has_thread_child() const { return window->findChild<QThread*>() != nullptr; }
};

TEST_F(Run, StartRefusalsShowUnderTheFieldConcerned) {
    make();
    window->show();
    window->activateWindow();
    // Keyboard focus is reported just for an active window. Without this wait the focus checks
    // below could see no focus widget at all.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    struct Case {
        std::string name;
        std::function<void()> setup;
        QString message;
    };
    // The cases build on each other. Dataset "a" is queued by the second one and stays for the two
    // after it, so their refusals come from the switches and not from an empty queue. Reordering
    // the table changes what is tested.
    const std::vector<Case> cases{
        {"empty queue", [] {}, "Add at least one capture dataset to the queue."},
        {"bad switch value", [&] { queue({"a"}); w.expert_options->setText("--workers x"); },
         "Expert command-line options: argument --workers: invalid int value: 'x'"},
        {"rule broken", [&] { w.expert_options->setText("--workers 0"); }, "--workers must be greater than zero"},
        {"help switch", [&] { w.expert_options->setText("\"--help\""); },
         "Help and version switches cannot be used inside Expert command-line options."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        w.start_button->click();
        EXPECT_EQ(w.state_label->text(), "Input required");
        EXPECT_EQ(w.state_label->property("status"), "danger");
        // The run panel and the line under the queue carry the same sentence, so both are compared
        // with the one expected message.
        EXPECT_EQ(w.progress_detail->text(), c.message);
        EXPECT_EQ(w.queue_error->text(), c.message);
        EXPECT_FALSE(w.queue_error->isHidden());
        ASSERT_TRUE(ui::testing::wait_until([&] { return QApplication::focusWidget() == w.dataset_list; }))
            << "awaited the focus on the dataset list, it is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        // A refusal comes before a thread is created and before a line is written to Activity, so
        // neither may leave a trace.
        EXPECT_FALSE(has_thread_child());
        EXPECT_TRUE(w.log->toPlainText().isEmpty());
    }
    w.expert_options->clear();

    // The Normal Processing page, refusals in their order. A failed check's own sentence is
    // already in the summary: the page says it once.
    w.workflow_tabs->setCurrentIndex(1);
    struct NormalCase {
        std::string name;
        std::function<void()> setup;
        QString message;
        // True where the check of the path itself failed and the summary already shows the
        // sentence; the error label then stays hidden. False where the refusal arises at the
        // start, as with no path or no output chosen.
        bool said_by_summary;
    };
    const std::vector<NormalCase> normal_cases{
        {"no path", [] {}, "Choose one normal map.", false},
        {"wrong suffix", [&] { w.normal_path_edit->setText("/data/map.bmp"); }, "Choose a TIFF, PNG, or JPEG normal map.",
         true},
        {"missing file", [&] {
             w.normal_path_edit->setText(qtext(dir / "missing.tif"));
             // The check of the path finishes after setText() returns. Clicking start before the
             // state has settled would test a different refusal.
             ASSERT_TRUE(ui::testing::wait_until([&] { return probe().normal_state() == "invalid"; }))
                 << "awaited the state invalid, saw " << ::testing::PrintToString(probe().normal_state());
         },
         "The selected normal-map file does not exist.", true},
        {"no output", [&] {
             mc::testing::write_file(dir / "map.tif", "x");
             w.normal_path_edit->setText(qtext(dir / "map.tif"));
             ASSERT_TRUE(ui::testing::wait_until([&] { return probe().normal_state() == "valid"; }))
                 << "awaited the state valid, saw " << ::testing::PrintToString(probe().normal_state());
             // Leaves a valid map with no output to make, so the refusal is about the outputs
             // although the path is fine.
             w.normal_depth_output->setChecked(false);
         },
         "Select at least one Normal Processing output.", false},
    };
    // Hidden labels may keep an old text, so a label counts as saying something just when it is
    // visible and the text matches exactly.
    const auto says = [](const QLabel* label, const QString& text) { return !label->isHidden() && label->text() == text; };
    for (const NormalCase& c : normal_cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        w.start_button->click();
        EXPECT_EQ(w.state_label->text(), "Input required");
        EXPECT_EQ(w.progress_detail->text(), c.message);
        // Exactly one of the two labels may show the sentence. The three checks together catch a
        // message that is shown twice, shown nowhere, or left standing in the wrong label.
        EXPECT_EQ(says(w.normal_input_summary, c.message), c.said_by_summary);
        EXPECT_EQ(says(w.normal_path_error, c.message), !c.said_by_summary);
        EXPECT_EQ(w.normal_path_error->isHidden(), c.said_by_summary);
        // The mark on the field is expected in each case, whichever label holds the words.
        EXPECT_EQ(w.normal_path_edit->property("invalid"), true);
        ASSERT_TRUE(ui::testing::wait_until([&] { return QApplication::focusWidget() == w.normal_path_edit; }))
            << "awaited the focus on the normal-map path, it is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "nothing");
        EXPECT_FALSE(has_thread_child());
    }
    // The next change of the text takes the error and its border away, also where only the
    // summary said it.
    w.normal_path_edit->setText(qtext(dir / "map.tif "));
    EXPECT_TRUE(w.normal_path_error->isHidden());
    EXPECT_EQ(w.normal_path_edit->property("invalid"), false);
    w.normal_path_edit->setText("/data/map.bmp");
    w.start_button->click();
    ASSERT_EQ(w.normal_path_edit->property("invalid"), true);
    // The new text has no accepted suffix either. The mark still goes, since it belongs to the
    // refused start and not to the present validity of the path.
    w.normal_path_edit->setText("/data/map.bm");
    EXPECT_EQ(w.normal_path_edit->property("invalid"), false);
}

// A refusal is shown until the queue changes or a start passes: the run panel then tells the
// new story alone.
TEST_F(Run, ARefusalLastsUntilTheQueueChangesOrAStartPasses) {
    make();
    queue({"a", "gone"});
    // Deleted after it was queued as a ready dataset, so the problem first comes up when start
    // looks at the queue again.
    fs::remove_all(dir / "gone");
    // The three things a cleared refusal must bring back together: the state, its colour status
    // and the detail line.
    const auto expect_ready = [&] {
        EXPECT_EQ(w.state_label->text(), "Ready");
        EXPECT_EQ(w.state_label->property("status").toString(), "active");
        EXPECT_EQ(w.progress_detail->text(), "Ready to process the queue");
    };
    w.start_button->click();
    ASSERT_EQ(w.state_label->text(), "Input required");
    // Adding "b" clears the refusal although "gone" is still queued and still missing. The next
    // click refuses again for the same reason.
    queue({"b"});
    expect_ready();
    w.start_button->click();
    ASSERT_EQ(w.state_label->text(), "Input required");
    // The rows are now a, gone, b, so row 1 is the missing dataset. Once it is removed, both
    // remaining ones can run.
    w.dataset_list->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
    w.remove_dataset_button->click();
    expect_ready();

    jobs.steps["a"] = [](const mc::ProcessingOptions& o, auto&, auto&) { return publish(o.path); };
    jobs.steps["b"] = jobs.steps["a"];
    // Makes a refusal that needs no change to the queue, so what clears it below is the passing
    // start alone.
    w.expert_options->setText("--workers 0");
    w.start_button->click();
    ASSERT_FALSE(w.queue_error->isHidden());
    w.expert_options->clear();
    w.start_button->click();
    // Checked straight after the click, before waiting for the run: the error has to go when the
    // run starts, not when it ends.
    EXPECT_TRUE(w.queue_error->isHidden());
    ASSERT_TRUE(wait_for_idle());
    EXPECT_EQ(w.state_label->text(), "Complete");
    EXPECT_TRUE(w.queue_error->isHidden());

    // The Normal Processing page: its error and the field's red border go with a passing start.
    w.workflow_tabs->setCurrentIndex(1);
    mc::testing::write_file(dir / "map.tif", "x");
    // The runner looks steps up by file name, so a normal-map job needs the name of the map as its
    // key, suffix included.
    jobs.steps["map.tif"] = [](const mc::ProcessingOptions&, auto&, auto&) { return mc::ProcessingOutputs{}; };
    w.normal_path_edit->setText(qtext(dir / "map.tif"));
    ASSERT_TRUE(ui::testing::wait_until([&] { return probe().normal_state() == "valid"; }))
        << "awaited the state valid, saw " << ::testing::PrintToString(probe().normal_state());
    // Refuses the start once, then the same box is ticked again so that the second click passes
    // with the path unchanged.
    w.normal_depth_output->setChecked(false);
    w.start_button->click();
    ASSERT_FALSE(w.normal_path_error->isHidden());
    w.normal_depth_output->setChecked(true);
    w.start_button->click();
    EXPECT_TRUE(w.normal_path_error->isHidden());
    EXPECT_FALSE(w.normal_path_edit->property("invalid").toBool());
    ASSERT_TRUE(wait_for_idle());
    EXPECT_EQ(w.state_label->text(), "Complete");
}

// A start refusal answers the queue it saw: emptying the queue takes it away together with the
// run panel's refusal. The notice about a path that is no folder stays until the next add.
TEST_F(Run, ARefusalGoesWhenTheQueueEmpties) {
    make();
    struct Case {
        std::string name;
        QString expert_options;
        std::vector<std::string> queued;
        QPushButton* button;
    };
    // Holds copies of the button pointers, so it has to be built after make(). Each case ends with
    // an empty queue, which is what the next one starts from.
    const Case cases[] = {
        {"invalid options, then Clear", "--workers 0", {"a", "b"}, w.clear_datasets_button},
        {"invalid options, then Remove of the last row", "--workers 0", {"a"}, w.remove_dataset_button},
        {"empty queue, then Clear", "", {}, w.clear_datasets_button},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queue(c.queued);
        w.expert_options->setText(c.expert_options);
        w.start_button->click();
        ASSERT_FALSE(w.queue_error->isHidden());
        ASSERT_EQ(w.state_label->text(), "Input required");
        // The Remove case queues a single dataset and relies on the newly queued row being the
        // selected one.
        c.button->click();
        EXPECT_EQ(w.dataset_list->count(), 0);
        EXPECT_TRUE(w.queue_error->isHidden());
        EXPECT_EQ(w.state_label->text(), "Ready");
        // The empty queue has its own detail text. The wording for a filled queue would be wrong
        // here, although the state is Ready in both cases.
        EXPECT_EQ(w.progress_detail->text(), "Add one or more datasets");
    }
    w.expert_options->clear();

    // The path was not created, so the notice comes from the add and not from a start. It is
    // compared with its own earlier text, which leaves the wording open here.
    probe().queue({qtext(dir / "missing")});
    const QString notice = w.queue_error->text();
    w.clear_datasets_button->click();
    EXPECT_FALSE(w.queue_error->isHidden());
    EXPECT_EQ(w.queue_error->text(), notice);
}

TEST_F(Run, ProgressCompletionAndTheFinishedNormalMap) {
    make();
    queue({"solo"});
    // Stops at three points. At each one the test checks the bar and then gives one token, so the
    // stages cannot overtake the checks.
    jobs.steps["solo"] = [&](const mc::ProcessingOptions& o, const mc::ProgressCallback& progress,
                             const mc::CancellationCheck& cancel) {
        // The last two numbers are the count and the total. With a total of 0 the log line has no
        // count, while 1 and 4 add "(1 of 4)".
        progress({mc::ProgressStage::DISCOVERY, "Found 3 captures", 0, 0});
        progress({mc::ProgressStage::NORMALS, "Strip", 1, 4});
        jobs.safe_point(cancel);  // counted
        progress({mc::ProgressStage::OUTPUT, "Writing", 0, 0});
        jobs.safe_point(cancel);  // uncounted
        progress({mc::ProgressStage::FLATTEN, "Level", 2, 5});
        jobs.safe_point(cancel);  // counted again
        return publish(o.path);
    };
    w.start_button->click();
    // The job cannot get past its first wait without a token, so the run is certain to be going
    // while these checks are made.
    EXPECT_TRUE(probe().run_active());
    EXPECT_FALSE(w.workflow_tabs->isEnabled());
    EXPECT_FALSE(w.start_button->isEnabled());
    EXPECT_EQ(w.start_button->text(), QString::fromUtf8("Processing\u2026"));
    EXPECT_TRUE(w.stop_button->isEnabled());
    EXPECT_TRUE(w.progress_bar->processing_active());
    EXPECT_GT(probe().run_started_ns(), 0);

    jobs.entered.acquire();
    // The job has sent its progress, but the window gets it through the event loop of its own
    // thread, so the value has to be waited for.
    ASSERT_TRUE(ui::testing::wait_until([&] { return w.progress_bar->maximum() == 4; }))
        << "awaited the bar's maximum 4, saw " << w.progress_bar->maximum();
    EXPECT_EQ(w.progress_bar->value(), 1);
    EXPECT_EQ(w.state_label->text(), "Building normal map");
    EXPECT_EQ(w.progress_detail->text(), QString::fromUtf8("Job 1 of 1 \u00b7 Strip"));
    jobs.release.release();
    jobs.entered.acquire();
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator. That is how a
    // stage without a total is displayed, and the next counted stage must bring a real range back.
    ASSERT_TRUE(ui::testing::wait_until([&] { return w.progress_bar->maximum() == 0; }))
        << "awaited the bar's maximum 0, saw " << w.progress_bar->maximum();
    EXPECT_EQ(w.progress_bar->minimum(), 0);
    jobs.release.release();
    jobs.entered.acquire();
    ASSERT_TRUE(ui::testing::wait_until([&] { return w.progress_bar->maximum() == 5; }))
        << "awaited the bar's maximum 5, saw " << w.progress_bar->maximum();
    EXPECT_EQ(w.progress_bar->value(), 2);
    jobs.release.release();
    ASSERT_TRUE(wait_for_idle());

    const fs::path out = dir / "solo" / "Output_Full_Res";
    const QString dot = QString::fromUtf8(" \u00b7 ");
    // Compares the whole log, so an extra, missing or reordered line fails too. Outputs are listed
    // after the job's finished line and before the summary of the run.
    EXPECT_EQ(log_lines(), QStringList({
                               "1 dataset queued",
                               "",
                               "Job 1 of 1" + dot + "solo",
                               "Preparing" + dot + "Found 3 captures",
                               "Building normal map" + dot + "Strip (1 of 4)",
                               "Saving files" + dot + "Writing",
                               "Flattening normal" + dot + "Level (2 of 5)",
                               "Job 1 of 1 finished" + dot + "solo",
                               "Normal" + dot + qtext(out / "solo_normal.tif"),
                               "Albedo" + dot + qtext(out / "solo_albedo.exr"),
                               "Flattened normal" + dot + qtext(out / "solo.flat-broad-3px.tif"),
                               "Displacement" + dot + qtext(out / "solo_displacement.exr"),
                               "Complete" + dot + "Processed 1 dataset",
                           }));
    EXPECT_EQ(w.state_label->text(), "Complete");
    EXPECT_EQ(w.progress_detail->text(), "Processed 1 job");
    EXPECT_EQ(w.state_label->property("status"), "success");
    // The range is set to one full step, so the 2 of 5 from the last stage does not remain on
    // display.
    EXPECT_EQ(w.progress_bar->value(), 1);
    EXPECT_EQ(w.progress_bar->maximum(), 1);
    EXPECT_FALSE(w.progress_bar->processing_active());
    EXPECT_EQ(w.context_label->text(), qtext(dir / "solo"));
    // The folder that holds the files, not the dataset folder above it.
    EXPECT_EQ(probe().last_output_directory(), out);
    EXPECT_TRUE(w.open_output_button->isEnabled());
    EXPECT_EQ(w.open_output_button->toolTip(), ui::detail::plain_tool_tip("Open " + qtext(out) + " in the file manager"));
    EXPECT_EQ(w.normal_path_edit->text(), qtext(out / "solo_normal.tif")) << "the normal map is offered for the next step";
    EXPECT_EQ(w.start_button->text(), "Process &queue");
    EXPECT_TRUE(w.workflow_tabs->isEnabled());
    EXPECT_FALSE(w.stop_button->isEnabled());
    // Read without the lock, which is fine once the run has ended and the processing thread is
    // gone.
    ASSERT_EQ(jobs.threads.size(), 1u);
    EXPECT_NE(jobs.threads[0], std::this_thread::get_id()) << "the job ran off the GUI thread";
    EXPECT_FALSE(has_thread_child()) << "the thread object is gone with the run";
    EXPECT_EQ(jobs.seen[0].backend, mc::BackendName::CPU);
    EXPECT_FALSE(jobs.seen[0].legacy_output_names);
}

TEST_F(Run, FailureAfterTwoFinishedJobsKeepsTheirOutputsReachable) {
    make();
    queue({"one", "two", "three"});
    // Both of these jobs leave files behind, which is what adds the sentence about saved output to
    // the box and the detail line.
    jobs.steps["one"] = [](const mc::ProcessingOptions& o, auto&, auto&) { return publish(o.path); };
    jobs.steps["two"] = jobs.steps["one"];
    jobs.steps["three"] = [](const mc::ProcessingOptions&, auto&, auto&) -> mc::ProcessingOutputs {
        try {
            throw std::runtime_error("disk said no");
        } catch (...) {
            // Called inside the catch block so that the error in flight can be attached as the
            // cause. The final check looks for its text, "disk said no", in Activity, while the
            // box shows just the outer sentence.
            mc::raise_from_current(mc::DatasetError("Could not read three/IMG_2.png"));
        }
    };
    // Starts as false, so the test also fails if no box is shown or if the callback returns early.
    bool restored_while_box_open = false;
    script.on_box = [&](const Box&) {
        // The box spins the event loop: the thread ends and the controls come back meanwhile.
        ASSERT_TRUE(ui::testing::wait_until([&] { return !probe().run_active(); })) << "awaited the end of the run";
        restored_while_box_open = w.start_button->isEnabled() && w.workflow_tabs->isEnabled() &&
                                  !w.stop_button->isEnabled() && w.start_button->text() == "Process &queue";
    };
    w.start_button->click();
    ASSERT_TRUE(wait_for_idle());
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].icon, QMessageBox::Critical);
    EXPECT_EQ(script.boxes[0].title, "Processing failed");
    EXPECT_EQ(script.boxes[0].text,
              "Could not read three/IMG_2.png\n\nThe remaining queue was not processed. Review Activity, then try "
              "again.\n\nSome output files were saved. Use Open output folder to review them.");
    EXPECT_TRUE(restored_while_box_open);
    EXPECT_EQ(w.state_label->text(), "Failed");
    EXPECT_EQ(w.progress_detail->text(),
              QString::fromUtf8("Some output files were saved \u00b7 The remaining queue was not processed"));
    EXPECT_EQ(w.progress_bar->value(), 0);
    EXPECT_TRUE(w.open_output_button->isEnabled());
    // Follows the latest job that published, so it is the folder of "two" and neither that of
    // "one" nor that of the failed "three".
    EXPECT_EQ(probe().last_output_directory(), dir / "two" / "Output_Full_Res");
    EXPECT_EQ(w.open_output_button->toolTip(),
              ui::detail::plain_tool_tip("Open " + qtext(dir / "two" / "Output_Full_Res") + " in the file manager"));
    const QStringList lines = log_lines();
    const QString dot = QString::fromUtf8(" \u00b7 ");
    const auto at = [&](const QString& line) { return lines.indexOf(line); };
    EXPECT_EQ(lines.first(), "3 datasets queued");
    EXPECT_LT(at("Job 1 of 3 finished" + dot + "one"), at("Job 2 of 3 finished" + dot + "two"));
    EXPECT_LT(at("Job 2 of 3 finished" + dot + "two"), at("Job 3 of 3" + dot + "three"));
    // The error block starts with an empty line, then "ERROR:", then a line that begins with the
    // type of the exception.
    const int error_at = at("ERROR:");
    ASSERT_GT(error_at, at("Job 3 of 3" + dot + "three"));
    EXPECT_EQ(lines[error_at - 1], "");
    EXPECT_TRUE(lines[error_at + 1].startsWith("DatasetError: ")) << lines[error_at + 1].toStdString();
    EXPECT_TRUE(lines.join('\n').contains("disk said no"));
}

// A run over a folder and captures whose names hold an escape sequence or a line break: the
// state line, the current input and every Activity line show them written out, so no name
// splits a line there; the failure box says the sentence the same way.
TEST_F(Run, NamesShowTheirControlCharactersWrittenOut) {
    make();
    // The hexadecimal escape ends at the bracket, which is no hex digit, so this is one ESC
    // character followed by "[31m" and a real line break.
    const std::string name = "set\x1b[31m\nred";
    queue({name});
    jobs.steps[name] = [&](const mc::ProcessingOptions& o, const mc::ProgressCallback& progress,
                           const mc::CancellationCheck& cancel) -> mc::ProcessingOutputs {
        progress({mc::ProgressStage::CALIBRATION, "Finding probe highlight \u00b7 IMG_\x1b[31mred.png", 1, 4});
        jobs.safe_point(cancel);
        // The raw path goes into the message, line break and all. Writing it out is therefore the
        // work of the window, not of the code that throws.
        throw mc::CalibrationError((o.path / "lights.txt").native() + " has 4 vectors for 5 images: IMG_\nline.png");
    };
    w.start_button->click();
    jobs.entered.acquire();
    const QString dot = QString::fromUtf8(" \u00b7 ");
    // The doubled backslashes make the expected text hold the visible characters \x1b and \n in
    // place of the two control characters.
    const QString shown_dataset = qtext(dir.path()) + "/set\\x1b[31m\\nred";
    const QString progress_message = "Finding probe highlight" + dot + "IMG_\\x1b[31mred.png";
    // The job posted its start and its progress before it reached the safe point.
    QCoreApplication::sendPostedEvents();
    // The detail line leaves the count out; "(1 of 4)" appears in the log alone, as the comparison
    // below shows.
    EXPECT_EQ(w.progress_detail->text(), "Job 1 of 1" + dot + progress_message);
    EXPECT_EQ(w.context_label->text(), shown_dataset);
    jobs.release.release();
    ASSERT_TRUE(wait_for_idle());

    const QString sentence = shown_dataset + "/lights.txt has 4 vectors for 5 images: IMG_\\nline.png";
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_TRUE(script.boxes[0].text.startsWith(sentence + "\n\nThe remaining queue"))
        << script.boxes[0].text.toStdString();
    const QStringList lines = log_lines();
    const QString calibrating = ui::stage_label(mc::ProgressStage::CALIBRATION).toString();
    // This list and the next one cover the log completely, seven lines in all. A line break that
    // got through from a name would add an entry and fail the comparison.
    EXPECT_EQ(lines.mid(0, 4), QStringList({"1 dataset queued", "", "Job 1 of 1" + dot + "set\\x1b[31m\\nred",
                                             calibrating + dot + progress_message + " (1 of 4)"}));
    EXPECT_EQ(lines.mid(4), QStringList({"", "ERROR:", "CalibrationError: " + sentence}));
}

/// A rendered dataset with the lights it was rendered with, for the real pipeline.
fs::path rendered_ready_dataset(const fs::path& folder) {
    mc::testing::RenderSpec spec;
    spec.width = 64;
    spec.height = 48;
    spec.lights = mc::testing::ring_lights({45.0}, 4);
    // The first two numbers are half of the width and height set above, so they have to change
    // along with the image size.
    spec.spheres = {mc::testing::SphereShape{32, 24, 18}};
    const mc::testing::RenderedScene scene = mc::testing::render_scene(spec);
    // The captures are written first because their paths go into the calibration below. No probe
    // mask is written, so the dataset gets its lights from that file.
    const std::vector<fs::path> captures =
        mc::testing::write_dataset(folder, scene, {.probe_mask = false, .ground_truth = false});
    std::vector<mc::LightVector> lights;
    for (const mc::testing::Vec3& l : scene.lights()) lights.push_back({l[0], l[1], l[2]});
    fs::create_directories(folder / "lights");
    // Stored in the folder "lights" with the capture paths, which ties each light to its image.
    // With it the inspector reports the dataset as READY.
    mc::write_light_calibration(folder / "lights" / mc::LIGHT_CALIBRATION_FILENAME, lights, {.image_paths = captures});
    return folder;
}

// With the real pipeline: the shown dataset is deleted while the first job runs, so the run
// fails when it reaches it; at the end of the run the panel shows it can no longer be read.
TEST_F(Run, TheInspectorFollowsTheEndOfARun) {
    make();
    const fs::path first = rendered_ready_dataset(dir / "first");
    const fs::path second = rendered_ready_dataset(dir / "second");
    probe().queue({qtext(first), qtext(second)});
    // The dataset queued last is the one shown, so the one deleted later is also the one on
    // display.
    ASSERT_EQ(w.selected_dataset_name->text(), "second");
    ASSERT_EQ(w.selected_dataset_status->text(), "READY");
    const ui::JobRunner pipeline = ui::pipeline_job_runner();
    jobs.steps["first"] = [&](const mc::ProcessingOptions& o, const mc::ProgressCallback& progress,
                              const mc::CancellationCheck& cancel) {
        // Runs on the processing thread after the start was accepted. Deleted any earlier, the
        // missing folder would make the window refuse the start and no job would run.
        fs::remove_all(second);
        return pipeline(o, progress, cancel);
    };
    jobs.steps["second"] = pipeline;
    w.start_button->click();
    ASSERT_TRUE(wait_for_idle());
    // The log is added to the message because the real pipeline may fail for reasons the script
    // does not control.
    ASSERT_EQ(w.state_label->text(), "Failed") << w.log->toPlainText().toStdString();
    EXPECT_TRUE(log_lines().contains(QString::fromUtf8("Job 1 of 2 finished \u00b7 first")));
    EXPECT_EQ(w.selected_dataset_name->text(), "second");
    EXPECT_EQ(w.selected_dataset_status->text(), "CHECK DATASET");
    EXPECT_TRUE(w.light_calibration_button->text().endsWith("Inspection failed"));
    EXPECT_FALSE(w.light_calibration_button->isEnabled());
}

TEST_F(Run, StopAfterTheLastJobPublishedEndsComplete) {
    make();
    queue({"last"});
    // Does not look at the stop flag at all, so the job returns its outputs although a stop was
    // requested.
    jobs.steps["last"] = [&](const mc::ProcessingOptions& o, auto&, const mc::CancellationCheck&) {
        mc::ProcessingOutputs outputs = publish(o.path);
        jobs.entered.release();
        // A plain acquire, which a stop does not end. The test has to give the token itself before
        // it waits for the end of the run.
        jobs.release.acquire();  // published: a stop now comes too late
        return outputs;
    };
    w.start_button->click();
    jobs.entered.acquire();
    w.stop_button->click();
    EXPECT_EQ(w.state_label->text(), "Stopping");
    // Checked while the job is still held, so the window has to show the request at once and not
    // when the job answers.
    EXPECT_EQ(w.progress_detail->text(), "Waiting for the current safe processing step to finish");
    EXPECT_FALSE(w.stop_button->isEnabled());
    jobs.release.release();
    ASSERT_TRUE(wait_for_idle());
    // Nothing was left unprocessed, so the finished work decides the result and the late stop
    // stays visible as a log line.
    EXPECT_EQ(w.state_label->text(), "Complete");
    EXPECT_TRUE(log_lines().contains("Stopping after the current safe processing step"));
}

TEST_F(Run, StopMidJobKeepsEarlierOutputsReachable) {
    make();
    queue({"done", "stopped"});
    jobs.steps["done"] = [](const mc::ProcessingOptions& o, auto&, auto&) { return publish(o.path); };
    // The first job does not signal, so the first signal comes from this one. When the test stops
    // the run, "done" has already published.
    jobs.steps["stopped"] = jobs.held_until_released();
    w.start_button->click();
    jobs.entered.acquire();
    w.stop_button->click();
    // No token is given: the job ends because its polling sees the stop flag and throws the
    // cancellation.
    ASSERT_TRUE(wait_for_idle());
    EXPECT_TRUE(script.boxes.empty()) << "a stop shows no box";
    EXPECT_EQ(w.state_label->text(), "Stopped");
    EXPECT_EQ(w.state_label->property("status"), "warning");
    EXPECT_EQ(w.progress_detail->text(),
              QString::fromUtf8("Some output files were saved \u00b7 The remaining queue was not processed"));
    EXPECT_EQ(log_lines().last(),
              QString::fromUtf8("Stopped \u00b7 Some output files were saved; the remaining queue was not processed"));
    // Counted from 0, so 1 is the second job, the one that was stopped. The index keeps its value
    // after the run has ended.
    EXPECT_EQ(probe().active_job_index(), 1);
}

TEST_F(Run, StopBeforeAnyOutputEndsSafely) {
    make();
    queue({"only"});
    jobs.steps["only"] = jobs.held_until_released();
    w.start_button->click();
    jobs.entered.acquire();
    w.stop_button->click();
    ASSERT_TRUE(wait_for_idle());
    // Without saved files the detail has just this part, and the log says that processing ended
    // safely instead of naming saved output.
    EXPECT_EQ(w.progress_detail->text(), "The remaining queue was not processed");
    EXPECT_EQ(log_lines().last(), QString::fromUtf8("Stopped \u00b7 Processing ended safely"));
    EXPECT_FALSE(w.open_output_button->isEnabled());
    EXPECT_FALSE(probe().last_output_directory().has_value());
}

TEST_F(Run, CloseDuringARunStopsItInstead) {
    make();
    queue({"long"});
    jobs.steps["long"] = jobs.held_until_released();
    window->show();
    w.start_button->click();
    jobs.entered.acquire();
    // close() returns false when the window ignores the close event. During a run the event is
    // turned into a stop request.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(log_lines().last(), "Stopping after the current safe processing step");
    // The job may have seen the stop by now, but its end reaches the window through the event
    // loop, so the run still counts as active.
    EXPECT_FALSE(window->close());
    const QStringList lines = log_lines();
    EXPECT_EQ(lines.at(lines.size() - 2), lines.last()) << "a second close repeats the stop request";
    ASSERT_TRUE(wait_for_idle());
    EXPECT_EQ(w.state_label->text(), "Stopped");
    EXPECT_TRUE(window->isVisible()) << "the window does not close by itself";
    // With the run over, the same call is accepted, so the refusal does not outlast the run.
    EXPECT_TRUE(window->close());
}

TEST_F(Run, DestroyingTheWindowMidRunStopsAndWaits) {
    make();
    queue({"long"});
    jobs.steps["long"] = jobs.held_until_released();
    w.start_button->click();
    // Makes sure the job is really inside its wait. Otherwise the window might be destroyed before
    // the thread had anything to stop.
    jobs.entered.acquire();
    // No token is given here either, so the job can leave its wait just through the stop flag that
    // the destruction sets.
    window.reset();  // must neither hang nor destroy a running thread
    SUCCEED();
}

// Between the worker's deletion on its ending thread and _on_thread_finished, Stop and close
// still reach the window; neither may touch the worker.
TEST_F(Run, StopAndCloseWhileTheWorkerIsAlreadyGone) {
    make();
    queue({"fails"});
    jobs.steps["fails"] = [](const mc::ProcessingOptions&, auto&, auto&) -> mc::ProcessingOutputs {
        throw mc::DatasetError("broken");
    };
    window->show();
    // Set inside the callback and checked after it. It begins as false, so a callback that did not
    // run or returned early fails the test.
    bool stayed_open = false;
    script.on_box = [&](const Box&) {
        QThread* thread = window->findChild<QThread*>();
        ASSERT_NE(thread, nullptr);
        thread->quit();
        // Blocks the GUI thread while the processing thread ends, so no queued call is handled in
        // between and the run still counts as active on the next line.
        thread->wait();  // the worker is deleted; _on_thread_finished is still queued
        ASSERT_TRUE(probe().run_active());
        w.stop_button->click();
        window->close();
        stayed_open = window->isVisible();
    };
    w.start_button->click();
    ASSERT_TRUE(wait_for_idle());
    EXPECT_TRUE(stayed_open);
    EXPECT_TRUE(window->isVisible());
}

TEST_F(Run, StartWhileRunningChangesNothing) {
    make();
    queue({"long"});
    jobs.steps["long"] = jobs.held_until_released();
    w.start_button->click();
    jobs.entered.acquire();
    const QString log_before = w.log->toPlainText();
    // Compared by address after the extra clicks: a second start would have put another thread in
    // its place.
    QThread* thread = probe().thread();
    QMetaObject::invokeMethod(w.start_button, "click");  // as a shortcut would, ignoring the disabled state
    // click() does nothing on a disabled button, so the button is enabled by hand to let the next
    // click reach the window's start code during the run.
    w.start_button->setEnabled(true);
    w.start_button->click();
    EXPECT_EQ(probe().thread(), thread);
    EXPECT_EQ(w.log->toPlainText(), log_before);
    jobs.release.release();
    ASSERT_TRUE(wait_for_idle());
    // A second start that had merely been put off would show up here as another job, since the
    // queue still holds the dataset.
    EXPECT_EQ(jobs.seen.size(), 1u);
}

TEST_F(Run, CtrlReturnStartsOnEveryPageAndAfterARun) {
    make();
    window->show();
    window->activateWindow();
    // Shortcuts are delivered to an active window, so the key presses below depend on this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(ui::testing::wait_until([&] { return w.state_label->text() == "Input required"; }))
        << "awaited the state \"Input required\", saw " << ::testing::PrintToString(w.state_label->text());
    EXPECT_EQ(w.progress_detail->text(), "Add at least one capture dataset to the queue.");

    w.workflow_tabs->setCurrentIndex(1);
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(ui::testing::wait_until([&] { return w.progress_detail->text() == "Choose one normal map."; }))
        << "awaited the detail \"Choose one normal map.\", saw " << ::testing::PrintToString(w.progress_detail->text());

    w.workflow_tabs->setCurrentIndex(0);
    queue({"quick"});
    jobs.steps["quick"] = [](const mc::ProcessingOptions& o, auto&, auto&) { return publish(o.path); };
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(ui::testing::wait_until([&] { return w.state_label->text() == "Complete"; }))
        << "awaited the state \"Complete\", saw " << ::testing::PrintToString(w.state_label->text());
    // The state can read Complete before the thread has been cleaned up. A start made in that gap
    // would be ignored, as during a run.
    ASSERT_TRUE(wait_for_idle());

    // After a run the button's text was replaced twice; the shortcut still starts.
    QTest::keyClick(window.get(), Qt::Key_Return, Qt::ControlModifier);
    // Finished datasets stay in the queue, so the second start runs "quick" again. The count goes
    // through the lock because the processing thread may be appending at this moment.
    ASSERT_TRUE(ui::testing::wait_until([&] { return jobs.seen_count() == 2u; }))
        << "awaited the second job, jobs seen: " << jobs.seen_count();  // the second run is still going
    ASSERT_TRUE(wait_for_idle());
}

// ---- job records ----

TEST_F(Run, DatasetRecordTakesSwitchesAndThePageChoices) {
    make();
    queue({"set"});
    // Mixes switches the page has no control for, such as the resolution, with some it also
    // decides, such as --nodepth and --flat-level. The blanks at both ends and the quoted name
    // check how the text is split.
    w.expert_options->setText("  --resolution 4096 --workers 8 --nodepth --flat-level broad --backend auto "
                              "--basename \"my name\" --lightsfile /x/l.json  ");
    // The page says fine while the switch says broad; the record below must carry the page's
    // choice.
    w.dataset_flatten_level->setCurrentIndex(3);  // fine
    w.dataset_depth_source->setCurrentIndex(1);   // fine flat
    const mc::ProcessingOptions o = probe().dataset_options(dir / "set");
    EXPECT_EQ(o.path, dir / "set");
    EXPECT_EQ(o.resolution_in_pixels, 4096);
    EXPECT_EQ(o.workers, 8);
    EXPECT_EQ(o.basename, "my name");
    EXPECT_EQ(o.lights_file, fs::path("/x/l.json"));
    EXPECT_FALSE(o.nodepth) << "the page's displacement choice wins";
    EXPECT_FALSE(o.noflat);
    EXPECT_EQ(o.flatten_level, "fine");
    EXPECT_EQ(o.depth_source, "fine");
    // These two fields belong to jobs that start from a normal map and stay off for a dataset.
    EXPECT_FALSE(o.generatedepth);
    EXPECT_FALSE(o.generateflat);
    // The text asks for auto, but the record holds CPU, so this switch does not decide the backend
    // of a run from the window.
    EXPECT_EQ(o.backend, mc::BackendName::CPU);
    EXPECT_FALSE(o.legacy_output_names);

    w.expert_options->setText("   ");
    w.dataset_depth_output->setChecked(false);
    // An index of -1 leaves the box without a current item. The record then keeps the default
    // level instead of an empty or invalid one.
    w.dataset_flatten_level->setCurrentIndex(-1);
    const mc::ProcessingOptions blank = probe().dataset_options(dir / "set");
    // Just the fields the window sets itself are filled in. Comparing whole records shows that
    // blank options leave all others at their defaults.
    mc::ProcessingOptions expected;
    expected.path = dir / "set";
    expected.nodepth = true;
    expected.backend = mc::BackendName::CPU;
    expected.legacy_output_names = false;
    EXPECT_EQ(blank, expected) << "a box without current item gives all levels";
}

TEST_F(Run, NormalMapRecord) {
    make();
    mc::testing::write_file(dir / "scan_normal.tif", "x");
    w.workflow_tabs->setCurrentIndex(1);
    // The blanks around the path must be gone both from the check, which reaches valid, and from
    // the path in the record.
    w.normal_path_edit->setText("  " + qtext(dir / "scan_normal.tif") + " ");
    ASSERT_TRUE(ui::testing::wait_until([&] { return probe().normal_state() == "valid"; }))
        << "awaited the state valid, saw " << ::testing::PrintToString(probe().normal_state());
    w.normal_flat_output->setChecked(true);
    w.normal_flatten_level->setCurrentIndex(2);
    // Builds the job list as a start would, but runs nothing, so no step is scripted for this
    // test.
    const std::vector<mc::ProcessingOptions> jobs_list = probe().jobs();
    ASSERT_EQ(jobs_list.size(), 1u);
    mc::ProcessingOptions expected;
    expected.path = dir / "scan_normal.tif";
    expected.generatedepth = true;
    expected.generateflat = true;
    // Set together with generateflat once the flattened output is ticked; the chosen level, index
    // 2 or "medium", is passed on separately.
    expected.generateflat_variants = true;
    expected.flatten_level = "medium";
    expected.depth_source = "normal";
    expected.workers = 1;
    expected.backend = mc::BackendName::CPU;
    EXPECT_EQ(jobs_list[0], expected);
}

// ---- results ----

TEST_F(Run, RenderedOutputs) {
    // Needs no window, as the rendering is called on the class itself.
    mc::ProcessingOutputs outputs;
    EXPECT_EQ(MainWindowProbe::render_outputs(outputs), "");
    outputs.normal = "/o/a_normal.tif";
    outputs.flattened_normals = {"/o/a.flat-broad-3px.tif", "/o/a.flat-fine-1px.tif"};
    // Set on purpose although no line is expected for it: the rendered text leaves the lights file
    // out.
    outputs.lights = "/o/lights.json";
    const QString dot = QString::fromUtf8(" \u00b7 ");
    // One line for each file, in the order of the vector for the flattened maps, joined without a
    // line break at the end.
    EXPECT_EQ(MainWindowProbe::render_outputs(outputs), "Normal" + dot + "/o/a_normal.tif\nFlattened normal" + dot +
                                                            "/o/a.flat-broad-3px.tif\nFlattened normal" + dot +
                                                            "/o/a.flat-fine-1px.tif");
}

TEST_F(Run, OpenOutputFolder) {
    make();
    const fs::path out = dir / "set" / "Output_Full_Res";
    fs::create_directories(out);
    // The window is given the link and not the folder, so the test can tell whether the path is
    // resolved before it is opened.
    fs::create_directory_symlink(out, dir / "link");
    probe().set_last_output_directory(dir / "link");
    // No run has taken place that would have enabled the button, and a click on a disabled one
    // does nothing.
    w.open_output_button->setEnabled(true);

    // The offscreen platform opens nothing: the desktop services refuse.
    w.open_output_button->click();
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].title, "Output folder");
    EXPECT_EQ(script.boxes[0].icon, QMessageBox::Warning);
    // The message names the path as the window stored it, the link, while the address that is
    // opened further down is the resolved one.
    EXPECT_EQ(script.boxes[0].text, "Could not open this folder:\n" + qtext(dir / "link"));
    // The folder is still there, so a failed attempt leaves the button usable for another try.
    EXPECT_TRUE(w.open_output_button->isEnabled());

    UrlRecorder recorder;
    // Sends every file address that is opened in this process to the recorder's slot, so no
    // desktop is needed.
    QDesktopServices::setUrlHandler("file", &recorder, "open");
    w.open_output_button->click();
    // Removed before the recorder goes out of scope, and early enough that the last click below
    // runs without it.
    QDesktopServices::unsetUrlHandler("file");
    ASSERT_EQ(recorder.urls.size(), 1);
    EXPECT_EQ(recorder.urls[0], QUrl::fromLocalFile(qtext(out))) << "links resolved";
    EXPECT_EQ(script.boxes.size(), 1u);

    // Removes the target and leaves the link dangling, so the stored path no longer leads to a
    // folder.
    fs::remove_all(dir / "set");
    w.open_output_button->click();
    ASSERT_EQ(script.boxes.size(), 2u);
    EXPECT_EQ(script.boxes[1].text, "The latest output folder is no longer available.");
    // Unlike the failed opening above, a folder that is gone disables the button, since another
    // click could not succeed.
    EXPECT_FALSE(w.open_output_button->isEnabled());
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_window_tests(argc, argv); }

#include "app_run_test.moc"
