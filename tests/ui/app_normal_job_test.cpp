// A normal-map job from the Normal Processing page with the real check and the real pipeline:
// a rendered normal map is checked, flattened at one level and integrated, and the outputs
// land beside it.
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>

#include "app_window_support.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using mc::testing::sorted_names;
using mc::testing::TempDir;
using ui::testing::IsolatedSettings;
using ui::testing::MainWindowProbe;
using ui::testing::qtext;
using ui::testing::ScriptedUi;

namespace {

// The map is rendered rather than stored, so the check and the integration work on true normals of
// a known relief. The run must add exactly two files to the folder and leave the others alone.
TEST(NormalJob, FlattenedLevelAndDisplacementBesideTheMap) {
    IsolatedSettings settings;
    TempDir dir;
    mc::testing::RenderSpec spec;
    spec.width = 160;
    spec.height = 120;
    spec.lights = mc::testing::ring_lights({45.0}, 4);
    spec.reliefs = {mc::testing::default_relief(80, 60, 55)};
    const mc::testing::RenderedScene scene = mc::testing::render_scene(spec, false);
    const fs::path map = dir / "scan_normal.tif";
    mc::testing::write_rgb_image(map, mc::testing::encode_normals16(scene.normals), mc::testing::CaptureFormat::Tiff16);
    // A file the job has no business with; its content is compared after the run.
    mc::testing::write_file(dir / "notes.txt", "mine");

    ScriptedUi script;
    // Only the message box and the file chooser are replaced. The validator and the runner keep
    // their defaults, which makes this a test of the real ones.
    ui::Services services = ui::Services::defaults();
    services.ui.show_message = script.services().ui.show_message;
    services.ui.choose_file = script.services().ui.choose_file;
    ui::MainWindow window(services);
    const auto w = window.widgets();
    MainWindowProbe probe{window};

    w.workflow_tabs->setCurrentIndex(1);
    // The ampersand marks the keyboard shortcut in the button text; the accessible name is a
    // separate text without it.
    EXPECT_EQ(w.start_button->text(), "Process &normal");
    EXPECT_EQ(w.start_button->accessibleName(), "Process normal map");
    script.file_answers = {qtext(map)};
    w.normal_file_button->click();
    // The check runs in the background, so the state is awaited before Start is pressed.
    ASSERT_TRUE(ui::testing::wait_until([&] { return probe.normal_state() != "checking"; }, 30000))
        << "awaited the answer of the normal-map check";
    ASSERT_EQ(probe.normal_state(), "valid") << probe.normal_error().toStdString();
    EXPECT_EQ(w.context_label->text(), qtext(map));

    w.normal_flat_output->setChecked(true);
    // Levels are picked by their data key, not the visible label. findData gives -1 for an unknown
    // key, which would leave the box without a selection.
    w.normal_flatten_level->setCurrentIndex(w.normal_flatten_level->findData("medium"));
    // The depth source is the same level as the flattened output, so one flattened map and one
    // displacement are expected.
    w.normal_depth_source->setCurrentIndex(w.normal_depth_source->findData("medium"));
    w.start_button->click();
    ASSERT_TRUE(ui::testing::wait_until([&] { return !probe.run_active(); }, 60000))
        << "awaited the end of the run; log:\n" << w.log->toPlainText().toStdString();
    ASSERT_EQ(w.state_label->text(), "Complete") << w.log->toPlainText().toStdString();
    EXPECT_TRUE(script.boxes.empty());

    std::vector<std::string> written;
    for (const std::string& name : sorted_names(dir.path())) {
        // Leaves out the two files the test made and names that begin with a dot.
        if (name != "scan_normal.tif" && name != "notes.txt" && !name.starts_with(".")) written.push_back(name);
    }
    // Stops here on a wrong count, since the lines below index both entries. The names are sorted,
    // so "scan_displacement" comes before "scan_normal".
    ASSERT_EQ(written.size(), 2u);
    EXPECT_TRUE(written[0].starts_with("scan_displacement")) << written[0];
    EXPECT_TRUE(written[1].starts_with("scan_normal.flat-medium-")) << written[1];
    EXPECT_EQ(mc::testing::read_file(dir / "notes.txt"), "mine");

    const QStringList lines = w.log->toPlainText().split('\n');
    const QString dot = QString::fromUtf8(" \u00b7 ");
    EXPECT_EQ(lines.first(), "1 dataset queued");
    EXPECT_TRUE(lines.contains("Job 1 of 1" + dot + "scan_normal.tif"));
    EXPECT_TRUE(lines.contains("Flattened normal" + dot + qtext(dir / written[1])));
    EXPECT_TRUE(lines.contains("Displacement" + dot + qtext(dir / written[0])));
    EXPECT_EQ(lines.last(), "Complete" + dot + "Processed 1 dataset");
    EXPECT_EQ(w.progress_detail->text(), "Processed 1 job");
    // The outputs go straight into the map's own folder, without a subfolder as for a capture
    // dataset.
    EXPECT_EQ(probe.last_output_directory(), dir.path());
    EXPECT_TRUE(w.open_output_button->isEnabled());
    EXPECT_EQ(w.normal_path_edit->text(), qtext(map)) << "a normal-map job offers no new normal map";
    EXPECT_EQ(w.start_button->text(), "Process &normal");
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_window_tests(argc, argv); }
