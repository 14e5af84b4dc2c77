// The flat-surface photo entry of the window on real folders: every check before anything is
// written, the confirmation, the installation with its Activity line, and failures injected
// through the file-system seam.
#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QPlainTextEdit>

#include "app_window_support.h"
#include "morvane_capture/support/file_system.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using mc::testing::sorted_names;
using mc::testing::TempDir;
using mc::testing::tree_listing;
using ui::testing::IsolatedSettings;
using ui::testing::MainWindowProbe;
using ui::testing::qtext;
using ui::testing::ScriptedUi;

namespace {

// Drives the flat-photo button of a real main window, with ScriptedUi answering the folder and
// confirmation dialogs and recording the message boxes. FlatEntry queues a dataset and choose()
// runs one complete attempt, after which the tests compare boxes, confirmations, log and folder
// listings. The order under test is checks first, then the question, then the installation. An
// attempt that is refused, declined or failed must leave the log empty or the old photos in place,
// and a failure that strands them must name their backup.
const QString TITLE = "Flat surface lighting correction";

// The order of the members matters: settings are isolated and the script exists before the window
// is built from them, and destruction in reverse order removes the window first.
class FlatEntry : public ::testing::Test {
protected:
    IsolatedSettings settings;
    TempDir dir;
    ScriptedUi script;
    ui::MainWindow window{script.services()};
    ui::detail::MainWindowWidgets w = window.widgets();
    fs::path dataset = dir / "set";
    fs::path destination = dataset / "flat_calibration";

    /// The dataset with `captures` captures, queued and current.
    void queue(int captures = 3) {
        // Captures are 16 x 12 unless told otherwise, the same default as photos(), so sets of
        // equal count match.
        ui::testing::make_ready_dataset(dataset, captures);
        MainWindowProbe{window}.queue({qtext(dataset)});
    }
    /// A folder of `count` photos named flat_1.png ... of w x h pixels.
    fs::path photos(const std::string& name, int count, int width = 16, int height = 12) {
        return ui::testing::make_dataset(dir / name, count, width, height);
    }
    // The answer is queued before the click because the dialog asks for it during the click. The
    // whole attempt is over when click() returns, so callers can check results at once.
    void choose(const fs::path& folder) {
        script.folder_answers.push_back(qtext(folder));
        w.flat_calibration_button->click();
    }
    // The guard matters because back() on an empty list is undefined.
    QString last_box_text() const { return script.boxes.empty() ? QString() : script.boxes.back().text; }
};

TEST_F(FlatEntry, ChecksBeforeAnythingIsWritten) {
    // Qt ignores click() on a disabled button. Enabling it by force makes the handler itself deal
    // with the missing dataset.
    w.flat_calibration_button->setEnabled(true);
    w.flat_calibration_button->click();  // no dataset: nothing
    EXPECT_TRUE(script.folder_captions.empty());

    queue(7);
    const auto before = tree_listing(dataset);
    struct Case {
        std::string name;
        std::function<fs::path()> chosen;
        QMessageBox::Icon icon;
        QString text;  // prefix of the box's text
    };
    // The folders are made by functions so that each comes into being only when its case runs. The
    // texts are prefixes, because the missing-folder message goes on with a reason.
    const std::vector<Case> cases{
        {"six photos", [&] { return photos("six", 6); }, QMessageBox::Warning,
         "Choose a folder with exactly 7 flat-surface photos in the same lighting order as the capture. The selected "
         "folder contains 6."},
        {"seven files, one no image",
         [&] {
             // Seven files but six readable images: the broken one is left out, so the count
             // reported is 6.
             const fs::path f = photos("seven", 6);
             mc::testing::write_file(f / "IMG_7.png", "not an image");
             return f;
         },
         QMessageBox::Warning,
         "Choose a folder with exactly 7 flat-surface photos in the same lighting order as the capture. The selected "
         "folder contains 6."},
        {"two differing pairs",
         [&] {
             // Pairs 3 and 5 both differ, and only pair 3 may be named. Both names in the message
             // are IMG_3.png because photos and captures share one naming scheme.
             const fs::path f = photos("sizes", 7);
             ui::testing::write_capture(f / "IMG_3.png", 32, 24);
             ui::testing::write_capture(f / "IMG_5.png", 8, 6);
             return f;
         },
         QMessageBox::Warning,
         "Reference photos must have the same dimensions as their matching captures. IMG_3.png is 32 x 24 px, but "
         "IMG_3.png is 16 x 12 px."},
        {"a photo turned by its orientation tag",
         [&] {
             const fs::path f = photos("turned", 7);
             // Without the removal there would be eight photos and the count check would answer
             // first. The JPEG takes the same place in the order, so it is paired with the capture
             // IMG_2.png.
             fs::remove(f / "IMG_2.png");
             mc::testing::write_jpeg(f / "IMG_2.jpg", cv::Mat(12, 16, CV_8UC3, cv::Scalar(90, 90, 90)), 6);
             return f;
         },
         QMessageBox::Warning,
         "Reference photos must have the same dimensions as their matching captures. IMG_2.jpg is 12 x 16 px, but "
         "IMG_2.png is 16 x 12 px."},
        {"missing folder", [&] { return dir / "nowhere"; }, QMessageBox::Critical,
         "Could not inspect the selected folder: "},
        {"a folder inside flat_calibration",
         [&] {
             // Seven photos of the right size, so count and dimensions pass and the location is
             // the sole reason for refusing. An installation would replace the folder that holds
             // its own sources.
             const fs::path inner = destination / "originals";
             ui::testing::make_dataset(inner, 7);
             return inner;
         },
         QMessageBox::Warning,
         "Choose a folder outside the dataset's flat_calibration folder; replacing that folder would delete the "
         "selected photos."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path chosen = c.chosen();
        // Taken after the chosen folder has been made, since the last case creates its folder
        // inside the dataset.
        const auto dataset_before = tree_listing(dataset);
        const size_t boxes = script.boxes.size();
        choose(chosen);
        // Exactly one box for each attempt: a failed check must end it, not lead on to further
        // messages.
        ASSERT_EQ(script.boxes.size(), boxes + 1);
        EXPECT_EQ(script.boxes.back().icon, c.icon);
        EXPECT_EQ(script.boxes.back().title, TITLE);
        EXPECT_TRUE(last_box_text().startsWith(c.text)) << last_box_text().toStdString();
        EXPECT_EQ(tree_listing(dataset), dataset_before) << "nothing written";
        EXPECT_TRUE(script.action_specs.empty());
    }
    EXPECT_EQ(script.folder_captions.back(), "Choose a folder of flat-surface photos (one per light)");
    EXPECT_TRUE(w.log->toPlainText().isEmpty());

    // The dataset's own folder: nothing copied, the view refreshed.
    fs::remove_all(destination);
    // Seven photos for seven captures, so the set is complete and the button can show it as ready.
    ui::testing::make_dataset(destination, 7);
    const auto own = tree_listing(destination);
    const size_t boxes = script.boxes.size();
    choose(destination);
    EXPECT_EQ(script.boxes.size(), boxes);
    EXPECT_EQ(tree_listing(destination), own);
    // The photos were put there behind the window's back, so this state shows that choosing the
    // folder made the window look again.
    EXPECT_EQ(w.flat_calibration_button->property("state"), "ready");
    (void)before;
}

TEST_F(FlatEntry, InstallsCopiesWithNamesTimesAndModes) {
    queue(3);
    const fs::path chosen = photos("flats", 3);
    // Access time first, then modification time. The odd nanoseconds, together with mode 0600 on
    // the same file, expose a copy that loses precision or falls back to default permissions.
    const struct ::timespec times[2] = {{1600000000, 123}, {1700000000, 987654321}};
    ::utimensat(AT_FDCWD, (chosen / "IMG_2.png").c_str(), times, 0);
    ::chmod((chosen / "IMG_2.png").c_str(), 0600);
    choose(chosen);
    EXPECT_TRUE(script.boxes.empty());
    EXPECT_TRUE(script.action_specs.empty()) << "no photos to replace: no confirmation";
    EXPECT_EQ(sorted_names(destination), (std::vector<std::string>{"IMG_1.png", "IMG_2.png", "IMG_3.png"}));
    struct ::stat from {}, to {};
    ASSERT_EQ(::stat((chosen / "IMG_2.png").c_str(), &from), 0);
    ASSERT_EQ(::stat((destination / "IMG_2.png").c_str(), &to), 0);
    EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec);
    EXPECT_EQ(to.st_mtim.tv_nsec, from.st_mtim.tv_nsec);
    EXPECT_EQ(to.st_mode & 07777, 0600u);
    // Staging and backup folders share this prefix with a leading dot, which the destination's own
    // name lacks.
    for (const std::string& name : sorted_names(dataset)) EXPECT_FALSE(name.starts_with(".flat_calibration")) << name;
    // Compares the whole log, so a second line or a repeated one would fail as well.
    EXPECT_EQ(w.log->toPlainText(), TITLE + QString::fromUtf8(" ready \u00b7 ") + qtext(destination));
    EXPECT_EQ(w.flat_calibration_button->property("state"), "ready");
    EXPECT_TRUE(w.flat_calibration_button->text().endsWith(QString::fromUtf8("3 reference photos \u00b7 Change folder")));
}

TEST_F(FlatEntry, ConfirmsBeforeReplacingAnything) {
    queue(3);
    const fs::path chosen = photos("flats", 3, 16, 12);
    struct Case {
        std::string name;
        std::function<void()> prepare;
        QString description;
    };
    const std::vector<Case> cases{
        {"installed photos",
         [&] {
             ui::testing::make_dataset(destination, 4);
         },
         "This dataset already contains 4 reference photos. They will be replaced by the 3 photos from the selected "
         "folder."},
        {"only notes",
         [&] {
             fs::create_directories(destination);
             mc::testing::write_file(destination / "notes.txt", "mine");
         },
         "The flat_calibration folder already contains 1 other files or folders. They will be replaced by the 3 "
         "photos from the selected folder."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before ended with an installed set, so each case starts from a clean
        // destination.
        fs::remove_all(destination);
        c.prepare();
        // Taken after prepare(), so it holds the contents that declining must preserve.
        const auto kept = tree_listing(dataset);
        script.action_specs.clear();
        // No value stands for closing the dialog without picking an action.
        script.action_answers = {std::nullopt};  // "Keep existing"
        choose(chosen);
        ASSERT_EQ(script.action_specs.size(), 1u);
        const ui::ActionDialogSpec& spec = script.action_specs[0];
        EXPECT_EQ(spec.window_title, TITLE);
        EXPECT_EQ(spec.heading, "Replace the existing reference photos?");
        EXPECT_EQ(spec.description, c.description);
        EXPECT_EQ(spec.status_text, "Reference photos already added");
        EXPECT_EQ(spec.status_state, "warning");
        EXPECT_EQ(spec.path, qtext(destination));
        EXPECT_EQ(spec.path_label, "DATASET FOLDER");
        EXPECT_EQ(spec.close_text, "Keep existing");
        ASSERT_EQ(spec.actions.size(), 1u);
        EXPECT_EQ(spec.actions[0].key, "replace");
        EXPECT_TRUE(spec.actions[0].preferred);
        // Declining must change nothing in the dataset, not just leave the photos alone.
        EXPECT_EQ(tree_listing(dataset), kept);

        script.action_answers = {QString("replace")};
        choose(chosen);
        // Exact list: the fourth old photo, and in the other case notes.txt, must be gone. The
        // folder is replaced as a whole, not merged.
        EXPECT_EQ(sorted_names(destination), (std::vector<std::string>{"IMG_1.png", "IMG_2.png", "IMG_3.png"}));
    }
    // A destination reached through a link: the confirmation names where the photos really are.
    const fs::path shared = dir / "shared_flats";
    fs::rename(destination, shared);
    // The three photos installed last now lie outside the dataset, reached through a link at the
    // usual place.
    fs::create_directory_symlink(shared, destination);
    script.action_specs.clear();
    // Declined, since this part is about the path shown and not about the replacement.
    script.action_answers = {std::nullopt};
    choose(chosen);
    ASSERT_EQ(script.action_specs.size(), 1u);
    EXPECT_EQ(script.action_specs[0].path, qtext(shared));
}

TEST_F(FlatEntry, FailuresKeepThePreviousPhotos) {
    queue(3);
    // The old photos have the same names and sizes as the new ones, so the confirmation appears
    // and is answered with "replace" below.
    ui::testing::make_dataset(destination, 3);
    const fs::path chosen = photos("flats", 3);
    const auto before = tree_listing(dataset);
    {
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& p) {
            // Fails for the third source only, after the question has been answered, so the
            // staging folder has to be cleared away again.
            if (op == mc::support::FsOp::copy_file && p == chosen / "IMG_3.png") {
                throw fs::filesystem_error("copy", p, std::make_error_code(std::errc::no_space_on_device));
            }
        });
        script.action_answers = {QString("replace")};
        choose(chosen);
    }
    ASSERT_EQ(script.boxes.size(), 1u);
    EXPECT_EQ(script.boxes[0].icon, QMessageBox::Critical);
    // The message joins a fixed opening, the system's reason and the path that failed, so the user
    // can tell which photo was concerned.
    EXPECT_EQ(script.boxes[0].text, "Could not add reference photos: " +
                                        ui::testing::system_reason(std::errc::no_space_on_device) + ": " +
                                        qtext(chosen / "IMG_3.png"));
    EXPECT_EQ(tree_listing(dataset), before) << "no staging folder left, the old set untouched";
    EXPECT_TRUE(w.log->toPlainText().isEmpty());

    // Moving the new set in and the old one back both fail: the box says where the old set is.
    {
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& p) {
            const std::string name = p.filename().string();
            // The first rename, old set to backup, starts from flat_calibration and passes. The
            // two that would refill the destination are stopped.
            if (op == mc::support::FsOp::rename &&
                (name.starts_with(".flat_calibration.new-") || name.starts_with(".flat_calibration.previous-"))) {
                throw fs::filesystem_error("rename", p, std::make_error_code(std::errc::io_error));
            }
        });
        script.action_answers = {QString("replace")};
        choose(chosen);
    }
    ASSERT_EQ(script.boxes.size(), 2u);
    std::string backup;
    // The end of the backup's name is not known beforehand, so the folder is searched for by
    // prefix.
    for (const std::string& name : sorted_names(dataset)) {
        if (name.starts_with(".flat_calibration.previous-")) backup = name;
    }
    // Fatal, because an empty name would make the path below mean the dataset itself.
    ASSERT_FALSE(backup.empty());
    EXPECT_TRUE(script.boxes[1].text.startsWith("Could not add reference photos: "));
    EXPECT_TRUE(script.boxes[1].text.endsWith("\n\nThe previous photos were kept in: " + qtext(dataset / backup)))
        << script.boxes[1].text.toStdString();
    EXPECT_EQ(sorted_names(dataset / backup), (std::vector<std::string>{"IMG_1.png", "IMG_2.png", "IMG_3.png"}));
    EXPECT_TRUE(w.log->toPlainText().isEmpty());

    // The installed photos cannot be listed: nothing is written.
    fs::remove_all(dataset / backup);
    // The failed attempt left no flat_calibration behind, so a fresh installed set is made for the
    // last case.
    ui::testing::make_dataset(destination, 3);
    const auto again = tree_listing(dataset);
    {
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& p) {
            // Matches the destination's own listing, which is needed to find out what would be
            // replaced. No dialog answer is scripted, as the attempt has to stop before the
            // question.
            if (op == mc::support::FsOp::list_directory && p == destination) {
                throw fs::filesystem_error("list", p, std::make_error_code(std::errc::io_error));
            }
        });
        choose(chosen);
    }
    ASSERT_EQ(script.boxes.size(), 3u);
    EXPECT_EQ(script.boxes[2].text,
              "Could not add reference photos: " + ui::testing::system_reason(std::errc::io_error) + ": " +
                  qtext(destination));
    // Without knowing what is there, the window must not replace it, so the dataset stays exactly
    // as it was.
    EXPECT_EQ(tree_listing(dataset), again);
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_window_tests(argc, argv); }
