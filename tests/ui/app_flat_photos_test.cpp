// Installing flat-surface photos as one unit on real folders, with failures injected at every
// step through the file-system seam (the tests run as root, so permissions cannot fail them).
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "morvane_capture/errors.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/ui/app_detail.h"
#include "support/image_fixtures.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace mc = morvane_capture;
namespace fx = morvane_capture::testing;
namespace detail = morvane_capture::ui::detail;
namespace support = morvane_capture::support;
namespace fs = std::filesystem;
using fx::TempDir;
using fx::tree_listing;

namespace {

// Exercises the functions that inspect, compare and install flat-surface photos, without a window.
// Most installation tests start from Fixture, which holds an old set and a chosen folder in one
// temporary directory. A fault hook then throws, or damages a copy, when a particular operation
// reaches a particular path. Directory listings taken before and after show whether the old set
// survived and whether a staging or backup folder was left over. The remaining tests cover the
// checks and the confirmation text that come before an installation.
void write_photo(const fs::path& p, int width = 16, int height = 12, int shade = 90) {
    fs::create_directories(p.parent_path());
    fx::write_png(p, cv::Mat(height, width, CV_8UC3, cv::Scalar(shade, shade, shade)));
}

// A dataset with an installed set of two photos and a chosen folder of three new ones, each
// with its own mode bits and a nanosecond modification time.
struct Fixture {
    // Must stay first: members are initialised in order of declaration, and the paths below are
    // built from it.
    TempDir dir;
    fs::path dataset = dir / "dataset";
    fs::path destination = dataset / "flat_calibration";
    fs::path chosen = dir / "chosen";
    std::vector<fs::path> photos;

    Fixture() {
        write_photo(dataset / "c1.png");
        // Shades 10 and 20 differ from the new photos' 101 to 103, so old and new pixels cannot be
        // confused.
        write_photo(destination / "old1.png", 16, 12, 10);
        write_photo(destination / "old2.png", 16, 12, 20);
        for (int i = 1; i <= 3; ++i) {
            const fs::path p = chosen / ("flat" + std::to_string(i) + ".png");
            write_photo(p, 16, 12, 100 + i);
            ::chmod(p.c_str(), i == 2 ? 0600 : 0644);
            // The first entry is the access time, the second the modification time. Photo 2 gets a
            // modification time of 1700000002 s and 123456791 ns, and it is also the one with mode
            // 0600, so a copy that falls back to default modes or whole seconds shows up.
            const struct ::timespec times[2] = {{1600000000 + i, 111111111 * i}, {1700000000 + i, 123456789 + i}};
            ::utimensat(AT_FDCWD, p.c_str(), times, 0);
            photos.push_back(p);
        }
    }

    // Hidden names are included, which is how leftover staging and backup folders become visible
    // to the tests.
    std::vector<std::string> dataset_names() const { return fx::sorted_names(dataset); }
};

struct stat stat_of(const fs::path& p) {
    // The struct keyword is required, because a function of the same name hides the type. Zeroed
    // first, so a failed call, which is reported without ending the test, still returns defined
    // values.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

std::error_code io_error() { return std::make_error_code(std::errc::io_error); }

TEST(FlatPhotos, InstallReplacesTheSetKeepingNamesTimesAndModes) {
    Fixture f;
    detail::install_flat_photos(f.destination, f.photos);
    EXPECT_EQ(fx::sorted_names(f.destination), (std::vector<std::string>{"flat1.png", "flat2.png", "flat3.png"}));
    for (const fs::path& photo : f.photos) {
        const struct stat from = stat_of(photo), to = stat_of(f.destination / photo.filename());
        EXPECT_EQ(fx::read_file(f.destination / photo.filename()), fx::read_file(photo));
        // The mask drops the file type bits and keeps the permission bits: 0100600 becomes 0600.
        EXPECT_EQ(to.st_mode & 07777, from.st_mode & 07777) << photo;
        EXPECT_EQ(to.st_mtim.tv_sec, from.st_mtim.tv_sec);
        EXPECT_EQ(to.st_mtim.tv_nsec, from.st_mtim.tv_nsec);
    }
    // No staging or backup folder stays beside it.
    EXPECT_EQ(f.dataset_names(), (std::vector<std::string>{"c1.png", "flat_calibration"}));

    // A first installation creates the folder.
    TempDir fresh;
    // Neither "set" nor the folder in it exists yet, so both levels have to be created. The same
    // sources are used a second time, which works because an installation copies them and does not
    // move them.
    detail::install_flat_photos(fresh / "set" / "flat_calibration", f.photos);
    EXPECT_EQ(fx::sorted_names(fresh / "set"), (std::vector<std::string>{"flat_calibration"}));
    EXPECT_EQ(fx::sorted_names(fresh / "set" / "flat_calibration").size(), 3u);
}

TEST(FlatPhotos, EveryFailureKeepsThePreviousSet) {
    // The points follow the course of an installation: filling the staging folder, checking it,
    // moving the old set aside, moving the new one in.
    enum class Point { copy_of_third, staging_listing, verification, old_to_backup, staging_to_destination };
    for (Point point : {Point::copy_of_third, Point::staging_listing, Point::verification, Point::old_to_backup,
                        Point::staging_to_destination}) {
        SCOPED_TRACE(static_cast<int>(point));
        Fixture f;
        const auto before = tree_listing(f.dataset);
        std::string message;
        {
            // Installed for the inner block only, so the injected faults are gone before the
            // folders are compared.
            support::ScopedFsFaultHook hook([&](support::FsOp op, const fs::path& p) {
                const std::string name = p.filename().string();
                switch (point) {
                    case Point::copy_of_third:
                        // Matches the source path of flat3.png alone; the other copies are not
                        // hindered, so a partly filled staging folder has to be cleaned up.
                        if (op == support::FsOp::copy_file && p == f.photos[2]) throw std::system_error(io_error());
                        break;
                    case Point::staging_listing:
                        // The staging folder's full name is not known in advance, so it is
                        // recognised by its prefix.
                        if (op == support::FsOp::list_directory && name.starts_with(".flat_calibration.new-"))
                            throw std::system_error(io_error());
                        break;
                    // Does not throw. It overwrites a finished copy just as the staging folder is
                    // listed, so the error has to come from the installation's own check.
                    case Point::verification:
                        // A copy that no longer reads as an image when it is checked.
                        if (op == support::FsOp::list_directory && name.starts_with(".flat_calibration.new-"))
                            fx::write_file(p / "flat2.png", "not an image");
                        break;
                    case Point::old_to_backup:
                        // For a rename the hook sees the path being moved, so this stops the old
                        // set on its way out, before anything has changed place.
                        if (op == support::FsOp::rename && p == f.destination) throw std::system_error(io_error());
                        break;
                    case Point::staging_to_destination:
                        // By now the old set is already in the backup. Moving it back is a rename
                        // from the backup's name, which this case lets through, so the set can
                        // return to its place.
                        if (op == support::FsOp::rename && name.starts_with(".flat_calibration.new-"))
                            throw std::system_error(io_error());
                        break;
                }
            });
            try {
                detail::install_flat_photos(f.destination, f.photos);
                ADD_FAILURE() << "the installation succeeded";
            } catch (const std::system_error& e) {
                // Injected faults and the failed verification both arrive as std::system_error;
                // another exception type would escape and fail the test.
                message = e.what();
                // The note is empty because the old set is back in place and there is no backup to
                // point to.
                EXPECT_EQ(detail::kept_backup_note(e), "");
            }
        }
        EXPECT_EQ(tree_listing(f.dataset), before) << "the previous set is back, nothing left beside it";
        if (point == Point::verification) {
            EXPECT_EQ(message, "one or more copied reference photos could not be verified");
        }
    }
}

TEST(FlatPhotos, FailedMoveBackLeavesThePreviousSetInTheNamedBackup) {
    Fixture f;
    const auto old_set = tree_listing(f.destination);
    support::ScopedFsFaultHook hook([&](support::FsOp op, const fs::path& p) {
        const std::string name = p.filename().string();
        // Blocks both moves into the destination, the new set's and the old set's return. The
        // first move, from flat_calibration to the backup, matches neither prefix and succeeds,
        // which leaves the backup as the only copy of the old photos.
        if (op == support::FsOp::rename &&
            (name.starts_with(".flat_calibration.new-") || name.starts_with(".flat_calibration.previous-")))
            throw fs::filesystem_error("cannot replace file", p, std::make_error_code(std::errc::no_space_on_device));
    });
    try {
        detail::install_flat_photos(f.destination, f.photos);
        ADD_FAILURE() << "the installation succeeded";
    } catch (const detail::PreviousPhotosKeptError& e) {
        // The code must be the one the hook raised, so the user still learns the cause, here a
        // full disk.
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
        const std::vector<std::string> names = f.dataset_names();
        // The two names are the backup and c1.png. A dot sorts before a letter, so the backup is
        // names[0].
        ASSERT_EQ(names.size(), 2u) << "the staging folder is removed, the backup stays";
        EXPECT_TRUE(names[0].starts_with(".flat_calibration.previous-")) << names[0];
        EXPECT_EQ(e.backup_folder(), f.dataset / names[0]);
        EXPECT_EQ(tree_listing(e.backup_folder()), old_set);
        // The note starts with an empty line because it is meant to be appended to an error
        // message.
        EXPECT_EQ(detail::kept_backup_note(e).toStdString(),
                  "\n\nThe previous photos were kept in: " + (f.dataset / names[0]).string());
    }
}

TEST(FlatPhotos, LinkedDestinationReplacesTheFolderItLeadsTo) {
    Fixture f;
    const fs::path shared = f.dir / "shared_flats";
    fs::rename(f.destination, shared);
    // The old set now lives outside the dataset, and flat_calibration is only a link to it.
    fs::create_directory_symlink(shared, f.destination);
    detail::install_flat_photos(f.destination, f.photos);
    // Replacing the link itself would leave the shared folder with its old photos, so the link
    // must survive and its target must change.
    EXPECT_TRUE(fs::is_symlink(f.destination));
    EXPECT_EQ(fx::sorted_names(shared), (std::vector<std::string>{"flat1.png", "flat2.png", "flat3.png"}));
    // Looks beside the real folder, where leftovers of a replacement would lie.
    EXPECT_EQ(fx::sorted_names(f.dir.path()), (std::vector<std::string>{"chosen", "dataset", "shared_flats"}));
}

TEST(FlatPhotos, ChosenFolderInsideTheDestinationIsRecognised) {
    struct Case {
        const char *path, *folder;
        bool inside;
    };
    // Containment goes by whole path components. "flat_calibration_old" shares the text prefix but
    // is a sibling, the folder does not count as inside itself, and a trailing slash on either
    // side changes nothing. None of these paths has to exist.
    const std::vector<Case> cases{
        {"/d/flat_calibration/originals", "/d/flat_calibration", true},
        {"/d/flat_calibration/a/b", "/d/flat_calibration/", true},
        {"/d/flat_calibration", "/d/flat_calibration", false},
        {"/d/flat_calibration/", "/d/flat_calibration", false},
        {"/d/flat_calibration_old", "/d/flat_calibration", false},
        {"/d", "/d/flat_calibration", false},
        {"/elsewhere/photos", "/d/flat_calibration", false},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::is_inside_folder(c.path, c.folder), c.inside) << c.path;
}

TEST(FlatPhotos, MismatchNamesCountsOrTheFirstDifferingPair) {
    TempDir dir;
    std::vector<fs::path> captures, photos;
    for (int i = 1; i <= 3; ++i) {
        captures.push_back(dir / ("c" + std::to_string(i) + ".png"));
        write_photo(captures.back());
        photos.push_back(dir / "flats" / ("p" + std::to_string(i) + ".png"));
        write_photo(photos.back());
    }
    // Pairs are formed by position, so c1.png against p1.png is fine although the names differ.
    EXPECT_EQ(detail::flat_photos_mismatch(captures, photos), std::nullopt);
    // Two photos for three captures: the count is reported before any sizes are compared.
    EXPECT_EQ(detail::flat_photos_mismatch(captures, {photos[0], photos[1]}),
              "Choose a folder with exactly 3 flat-surface photos in the same lighting order as the capture. The "
              "selected folder contains 2.");

    // The displayed size counts: a JPEG turned by its orientation tag, then a plainly larger one.
    photos[1] = dir / "flats" / "p2.jpg";
    // Stored 16 wide and 12 high, but orientation 6 swaps the sides, so it counts as 12 x 16.
    // Photo 3 becomes 20 x 12 as well, and the message must still name the first differing pair.
    fx::write_jpeg(photos[1], cv::Mat(12, 16, CV_8UC3, cv::Scalar(80, 80, 80)), 6);
    write_photo(photos[2], 20, 12);
    EXPECT_EQ(detail::flat_photos_mismatch(captures, photos),
              "Reference photos must have the same dimensions as their matching captures. p2.jpg is 12 x 16 px, but "
              "c2.png is 16 x 12 px.");

    fx::write_file(photos[2], "broken");
    // Pair 2 still differs here, yet the unreadable third photo must raise an error instead of the
    // size message.
    EXPECT_THROW(detail::flat_photos_mismatch(captures, photos), mc::CaptureError);
}

TEST(FlatPhotos, ConfirmationBeforeReplacingAnythingThatIsThere) {
    TempDir dir;
    const fs::path dest = dir / "flat_calibration";
    EXPECT_FALSE(detail::inspect_flat_destination(dest).exists);
    EXPECT_EQ(detail::flat_replacement_confirmation(dest, detail::inspect_flat_destination(dest), 3), std::nullopt);

    fs::create_directory(dest);
    // An empty folder holds nothing that could be lost, so no question is asked.
    EXPECT_EQ(detail::flat_replacement_confirmation(dest, detail::inspect_flat_destination(dest), 3), std::nullopt);

    fx::write_file(dest / "notes.txt", "mine");
    auto contents = detail::inspect_flat_destination(dest);
    // A file that is not a photo counts as another entry, and one such entry is enough to require
    // the question.
    EXPECT_EQ(contents.installed_photos, 0);
    EXPECT_EQ(contents.other_entries, 1);
    auto spec = detail::flat_replacement_confirmation(dest, contents, 3);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->description.toStdString(),
              "The flat_calibration folder already contains 1 other files or folders. They will be replaced by the 3 "
              "photos from the selected folder.");

    for (int i = 0; i < 4; ++i) write_photo(dest / ("f" + std::to_string(i) + ".png"));
    // Four photos now lie beside notes.txt. As soon as there are photos, the description counts
    // those and no longer mentions the other entry.
    contents = detail::inspect_flat_destination(dest);
    spec = detail::flat_replacement_confirmation(dest, contents, 3);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->window_title, "Flat surface lighting correction");
    EXPECT_EQ(spec->heading, "Replace the existing reference photos?");
    EXPECT_EQ(spec->description.toStdString(),
              "This dataset already contains 4 reference photos. They will be replaced by the 3 photos from the "
              "selected folder.");
    EXPECT_EQ(spec->status_text, "Reference photos already added");
    EXPECT_EQ(spec->status_state, "warning");
    EXPECT_EQ(spec->path, QString::fromStdString(dest.string()));
    EXPECT_EQ(spec->path_label, "DATASET FOLDER");
    EXPECT_EQ(spec->section_title, "AVAILABLE ACTIONS");
    ASSERT_EQ(spec->actions.size(), 1u);
    EXPECT_EQ(spec->actions[0], (mc::ui::DialogAction{"replace", "Replace all photos",
                                                      "Use the reference photos from the selected folder.", true}));
    EXPECT_EQ(spec->close_text, "Keep existing");

    // Something that is no folder is replaced too, so it is asked about as well.
    fs::remove_all(dest);
    fx::write_file(dest, "a file");
    contents = detail::inspect_flat_destination(dest);
    EXPECT_TRUE(contents.exists);
    // A plain file in the folder's place counts as one other entry, itself, so the confirmation
    // has something to report.
    EXPECT_EQ(contents.other_entries, 1);
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
