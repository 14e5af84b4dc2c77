// One session with the real core and the real set-up tools: two rendered datasets without
// light calibration are queued, calibrated from their probes on Start, processed and compared
// file by file with what the command line writes for the same lights, mask and options; then
// a second run is stopped mid-job and leaves the first run's outputs as they were. Only the
// choosers and the window's own message boxes are scripted; the tools' dialogs are answered
// as they open.
#include <atomic>
#include <semaphore>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>

#include "app_journey_driver.h"
#include "app_window_support.h"
#include "morvane_capture/cli.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using mc::testing::read_file;
using mc::testing::sorted_names;
using mc::testing::TempDir;
using mc::testing::tree_listing;
using ui::testing::IsolatedSettings;
using ui::testing::MainWindowProbe;
using ui::testing::qtext;
using ui::testing::ScriptedUi;

namespace {

/// The pipeline, holding the job at its first normal-map event until the test has pressed Stop.
struct HeldRunner {
    std::atomic<bool> hold{false};
    std::atomic<bool> at_normals{false};
    std::binary_semaphore resume{0};

    ui::JobRunner runner() {
        return [this, real = ui::pipeline_job_runner()](const mc::ProcessingOptions& options,
                                                         mc::ProgressCallback progress,
                                                         mc::CancellationCheck cancel) {
            mc::ProgressCallback forward = [this, progress](const mc::ProgressEvent& event) {
                progress(event);
                if (hold && event.stage == mc::ProgressStage::NORMALS && !at_normals.exchange(true)) resume.acquire();
            };
            return real(options, forward, cancel);
        };
    }
};

/// Copies what both programs read: captures, masks and the light calibration.
void copy_inputs(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
    }
    fs::copy(from / "lights", to / "lights", fs::copy_options::recursive);
}

TEST(Journey, QueueCalibrateRunCompareStop) {
    IsolatedSettings settings;
    TempDir dir;
    const fs::path set_a = dir / "window" / "set_a";
    const fs::path set_b = dir / "window" / "set_b";
    ui::journey::write_small_dataset(set_a, true);
    ui::journey::write_small_dataset(set_b, true);

    ScriptedUi script;
    const ui::Services scripted = script.services();
    ui::Services services = ui::Services::defaults();
    services.ui.show_message = scripted.ui.show_message;
    services.ui.choose_folder = scripted.ui.choose_folder;
    services.ui.choose_file = scripted.ui.choose_file;
    HeldRunner held;
    services.runner = held.runner();
    ui::MainWindow window(services);
    const auto w = window.widgets();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    MainWindowProbe probe{window};

    // Queue both; the inspector shows the probe ready for calibration.
    script.folder_answers = {qtext(set_a)};
    w.add_dataset_button->click();
    ui::testing::drag_and_drop(w.dataset_list->viewport(), {QUrl::fromLocalFile(qtext(set_b))}, Qt::CopyAction);
    ASSERT_EQ(w.dataset_list->count(), 2);
    EXPECT_EQ(w.selected_dataset_name->text(), "set_b");
    EXPECT_EQ(w.selected_dataset_status->text(), "SETUP NEEDED");
    EXPECT_TRUE(w.light_calibration_button->text().endsWith(QString::fromUtf8("Probe ready \u00b7 Find light positions")));

    // Start: each dataset's highlights are detected at once and reviewed, then the run goes.
    ui::journey::ModalDriver driver;
    w.start_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.state_label->text() == "Complete" && !probe.run_active(); }, 120000))
        << w.state_label->text().toStdString() << " / " << w.progress_detail->text().toStdString() << "\n"
        << w.log->toPlainText().toStdString();
    EXPECT_EQ(driver.steps, (std::vector<QString>{"review", "review"}));
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_TRUE(fs::exists(set_a / "lights" / "light_calibration.json"));
    EXPECT_TRUE(fs::exists(set_b / "lights" / "lights.txt"));

    const QStringList lines = w.log->toPlainText().split('\n');
    const QString dot = QString::fromUtf8(" \u00b7 ");
    const fs::path out_a = set_a / "Output_Full_Res";
    const fs::path out_b = set_b / "Output_Full_Res";
    EXPECT_EQ(lines.first(), "2 datasets queued");
    for (const QString& expected : {"Job 1 of 2" + dot + "set_a", "Job 2 of 2" + dot + "set_b",
                                    "Job 1 of 2 finished" + dot + "set_a", "Job 2 of 2 finished" + dot + "set_b",
                                    "Normal" + dot + qtext(out_a / "set_a_normal.tif"),
                                    "Displacement" + dot + qtext(out_b / "set_b_displacement.exr"),
                                    "Complete" + dot + "Processed 2 datasets"}) {
        EXPECT_TRUE(lines.contains(expected)) << expected.toStdString();
    }
    EXPECT_TRUE(lines.contains("Building normal map" + dot + "Processing image section (1 of 1)"));
    EXPECT_EQ(lines.last(), "Complete" + dot + "Processed 2 datasets");
    EXPECT_EQ(w.progress_detail->text(), "Processed 2 jobs");
    EXPECT_EQ(probe.last_output_directory(), out_b);
    EXPECT_EQ(w.normal_path_edit->text(), qtext(out_b / "set_b_normal.tif"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.normal_state() != "checking"; }, 60000));
    EXPECT_EQ(probe.normal_state(), "valid") << probe.normal_error().toStdString();

    // The command line, for a copy with the same folder name, writes the same bytes under its
    // historical folder and file names.
    const fs::path cli_set = dir / "cli" / "set_a";
    copy_inputs(set_a, cli_set);
    std::FILE* sink = std::fopen("/dev/null", "w");
    ASSERT_EQ(mc::cli::main(std::vector<std::string>{cli_set.string()}, {.out = sink, .err = sink}), 0);
    std::fclose(sink);
    const std::vector<std::string> window_names = sorted_names(out_a);
    const std::vector<std::string> cli_names = sorted_names(cli_set / "Ouput_Full_Res");
    ASSERT_EQ(window_names.size(), cli_names.size());
    ASSERT_GE(window_names.size(), 7u) << "normal, albedo, four flattened levels, displacement";
    for (const std::string& name : window_names) {
        SCOPED_TRACE(name);
        if (name.starts_with(".")) continue;  // the publication lock
        ASSERT_TRUE(name.starts_with("set_a"));
        const std::string cli_name = "set_a_0" + name.substr(std::string("set_a").size());
        ASSERT_TRUE(fs::exists(cli_set / "Ouput_Full_Res" / cli_name)) << cli_name;
        EXPECT_TRUE(read_file(out_a / name) == read_file(cli_set / "Ouput_Full_Res" / cli_name));
    }

    // A second run, stopped while the first job builds its normal map.
    const auto before_a = tree_listing(out_a);
    held.hold = true;
    driver.steps.clear();
    w.start_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return held.at_normals.load(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.state_label->text() == "Building normal map"; }, 60000));
    w.stop_button->click();
    held.resume.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !probe.run_active(); }, 120000));
    EXPECT_TRUE(driver.steps.empty()) << "both datasets are calibrated now";
    EXPECT_EQ(w.state_label->text(), "Stopped");
    EXPECT_EQ(w.progress_detail->text(), "The remaining queue was not processed");
    EXPECT_EQ(w.log->toPlainText().split('\n').last(), "Stopped" + dot + "Processing ended safely");
    EXPECT_EQ(tree_listing(out_a), before_a) << "the first run's set is untouched";
    for (const std::string& name : sorted_names(out_a)) EXPECT_FALSE(name.starts_with(".morvane-stage-")) << name;
    EXPECT_TRUE(script.boxes.empty());
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_window_tests(argc, argv); }
