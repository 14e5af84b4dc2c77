// Finding the newest output folder of an interrupted job from folder listings and file times.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "morvane_capture/ui/app_detail.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace mc = morvane_capture;
namespace detail = morvane_capture::ui::detail;
namespace fs = std::filesystem;
using mc::testing::TempDir;

namespace {

// The start of the pretended run, which the tests pass as the cutoff. File times are written
// relative to it: STARTED - SECOND belongs to an earlier run, STARTED + 5 is five nanoseconds into
// this one.
constexpr int64_t STARTED = 1'700'000'000'000'000'000;  // ns
constexpr int64_t SECOND = 1'000'000'000;

// Creates the file (and its folders) with the given modification time in nanoseconds.
void write_at(const fs::path& p, int64_t modified_ns) {
    fs::create_directories(p.parent_path());
    mc::testing::write_file(p, "x");
    // The first entry is the access time and the second the modification time; both get the same
    // value. STARTED + 5 becomes 1700000000 seconds and 5 nanoseconds.
    const struct ::timespec times[2] = {{modified_ns / SECOND, modified_ns % SECOND},
                                        {modified_ns / SECOND, modified_ns % SECOND}};
    // A failed assertion leaves only this helper. The calling test goes on, but is marked as
    // failed.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Each job has default options apart from its path, which may be a dataset folder or a normal map
// file.
std::vector<mc::ProcessingOptions> jobs_of(std::initializer_list<fs::path> paths) {
    std::vector<mc::ProcessingOptions> jobs;
    for (const fs::path& p : paths) {
        mc::ProcessingOptions job;
        job.path = p;
        jobs.push_back(job);
    }
    return jobs;
}

// Gives a missing result a printable form, so that one string comparison covers both outcomes and
// a failure shows which folder was found.
std::string found(const std::optional<fs::path>& p) { return p ? p->string() : "(none)"; }

// The files are added step by step, each newer than the last expected winner, so each lookup shows
// whether the latest addition counts.
TEST(RecentOutputs, DatasetJobTakesTheFolderWithTheNewestFileOfThisRun) {
    TempDir dir;
    const fs::path set = dir / "set";
    write_at(set / "Output_Full_Res" / "set_normal.tif", STARTED - SECOND);  // an earlier run
    write_at(set / "Output_2048px" / "set_normal.tif", STARTED);            // exactly the start counts
    const auto jobs = jobs_of({set});
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED)), (set / "Output_2048px").string());
    // With the cutoff one nanosecond later, the file written at STARTED belongs to an earlier run
    // and no candidate is left.
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED + 1)), "(none)");
    // Not a run yet, or no job: nothing.
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, 0)), "(none)");
    EXPECT_EQ(found(detail::find_recent_output_directory({}, 0, STARTED)), "(none)");

    // Newer still, in a folder named in another letter case; the legacy name too.
    write_at(set / "OUTPUT_512px" / "set_albedo.EXR", STARTED + 5);
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED)), (set / "OUTPUT_512px").string());
    write_at(set / "ouput_FULL_res" / "set.flat-fine-63px.TIFF", STARTED + 6);
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED)), (set / "ouput_FULL_res").string());

    // Names that only look similar, other suffixes and deeper files never count.
    write_at(set / "Ouput_Full_ResX" / "a.tif", STARTED + 9);
    // These files are newer than the winner at STARTED + 6, so wrongly counting any one of them
    // would change the answer.
    write_at(set / "outputx" / "a.tif", STARTED + 9);
    write_at(set / "Output_Full_Res" / "preview.png", STARTED + 9);
    write_at(set / "Output_Full_Res" / "deeper" / "a.tif", STARTED + 9);
    write_at(set / "Output_file.tif", STARTED + 9);  // a file, not a folder
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED)), (set / "ouput_FULL_res").string());
}

// Index 7 in a list of two jobs is taken as the last one, b. A job whose folder does not exist
// gives no result instead of an error.
TEST(RecentOutputs, ActiveJobIsClampedToTheList) {
    TempDir dir;
    write_at(dir / "a" / "Output_Full_Res" / "a_normal.tif", STARTED);
    write_at(dir / "b" / "Output_Full_Res" / "b_normal.tif", STARTED);
    const auto jobs = jobs_of({dir / "a", dir / "b"});
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED)), (dir / "a" / "Output_Full_Res").string());
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 7, STARTED)), (dir / "b" / "Output_Full_Res").string());
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs_of({dir / "gone"}), 0, STARTED)), "(none)");
}

TEST(RecentOutputs, NormalMapJobCountsOnlyFilesNamedAfterItsInput) {
    TempDir dir;
    const fs::path input = dir / "maps" / "scan_normal.png";
    write_at(input, STARTED + 50);  // rewritten during the run: still never counts
    write_at(dir / "maps" / "scan_displacement.exr", STARTED + 40);  // named without "_normal"
    write_at(dir / "maps" / "other.flat-fine-9px.tif", STARTED + 40);
    const auto jobs = jobs_of({input});
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED)), "(none)");
    // The name matches scan_normal despite the other letter case. Its time is exactly STARTED,
    // older than the files rejected above, so it wins by its name and not by its age. The result
    // is the folder that holds the file.
    write_at(dir / "maps" / "SCAN_normal.flat-medium-17px.TIF", STARTED);
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED)), (dir / "maps").string());
}

// The three folders are one nanosecond apart, with Output_512px the newest. Each failure below
// takes out the best remaining candidates, and the next one in age must be found without an
// exception reaching the caller.
TEST(RecentOutputs, UnreadableListingsAndTimesOnlyRemoveCandidates) {
    TempDir dir;
    const fs::path set = dir / "set";
    write_at(set / "Output_Full_Res" / "set_normal.tif", STARTED + 1);
    write_at(set / "Output_1024px" / "set_normal.tif", STARTED + 2);
    write_at(set / "Output_512px" / "set_normal.tif", STARTED + 3);
    const auto jobs = jobs_of({set});
    const detail::FsView real = detail::FsView::real();
    // The declared return type lets a call to this lambda share a conditional expression with
    // real.list, although it never returns a value.
    auto failing = [](const fs::path& p) -> std::vector<fs::path> {
        throw fs::filesystem_error("cannot list", p, std::make_error_code(std::errc::permission_denied));
    };

    detail::FsView view = real;
    // If the dataset folder itself cannot be listed, no output folder is known at all.
    view.list = [&](const fs::path& p) { return p == set ? failing(p) : real.list(p); };
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED, view)), "(none)");

    view = real;
    // Only the newest folder, at STARTED + 3, cannot be listed, so the one at STARTED + 2 wins.
    view.list = [&](const fs::path& p) { return p.filename() == "Output_512px" ? failing(p) : real.list(p); };
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED, view)), (set / "Output_1024px").string());

    // Two different failures at once: Output_1024px is of unknown kind and the time of the file in
    // Output_512px cannot be read. Output_Full_Res at STARTED + 1 is what remains.
    view = real;
    view.kind = [&](const fs::path& p) {
        return p.filename() == "Output_1024px" ? detail::FsView::Kind::unknown : real.kind(p);
    };
    view.modified_ns = [&](const fs::path& p) -> int64_t {
        if (p.parent_path().filename() == "Output_512px") throw std::system_error(EIO, std::system_category());
        return real.modified_ns(p);
    };
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs, 0, STARTED, view)), (set / "Output_Full_Res").string());
}

// The view is made up entirely of scripted answers, so the listing order is fixed and no such
// folder need exist on disk. Output_B is listed before Output_A and all times are equal; a search
// that sorted by name or let a later equal time win would return Output_A.
TEST(RecentOutputs, OnEqualTimesTheFirstListedWins) {
    const fs::path set = "/virtual/set";
    detail::FsView view;
    view.kind = [&](const fs::path& p) {
        return p.extension() == ".tif" ? detail::FsView::Kind::file : detail::FsView::Kind::folder;
    };
    view.list = [&](const fs::path& p) -> std::vector<fs::path> {
        if (p == set) return {set / "Output_B", set / "Output_A"};
        return {p / "x.tif"};
    };
    view.modified_ns = [](const fs::path&) { return STARTED; };
    EXPECT_EQ(found(detail::find_recent_output_directory(jobs_of({set}), 0, STARTED, view)),
              (set / "Output_B").string());
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
