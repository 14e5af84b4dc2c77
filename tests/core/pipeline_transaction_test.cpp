// The output transaction: a previous output set is either intact or fully replaced, never
// mixed, and nothing stays staged; managed sets and the input snapshot.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "morvane_capture/cli.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/pipeline_detail.h"
#include "morvane_capture/support/file_system.h"
#include "support/child_process.h"
#include "support/other_user.h"
#include "support/process_kill.h"
#include "support/sync.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace fs = std::filesystem;
using mc::detail::OutputTransaction;
using mc::support::FsOp;

using morvane_capture::testing::read_file;
using morvane_capture::testing::write_file;

using morvane_capture::testing::tree_listing;
namespace {

// The trailing dash in the prefix matters: it keeps the lock file .morvane-stage.lock, which stays
// in the folder for good, from counting as a staging folder.
bool has_staging_folder(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().native().starts_with(".morvane-stage-")) return true;
    }
    return false;
}

// A move of the publish step or its rollback (the journal's own rename is not one).
bool is_move(FsOp op, const fs::path& p) {
    // The name is matched by its start, so a longer name that begins with JOURNAL_NAME is left out
    // too. With the journal excluded, the tests can count moves exactly: three backups and two
    // publishes make five.
    return op == FsOp::rename && !p.filename().native().starts_with(mc::detail::JOURNAL_NAME);
}

// EIO comes in the generic category so that tests can rebuild the expected text with
// std::error_code(EIO, std::generic_category()).message(). The word "injected" is not part of the
// messages they compare.
std::system_error io_error() { return std::system_error(EIO, std::generic_category(), "injected"); }

// An output folder holding a previous set (normal, albedo, a stale displacement) and a user file.
struct PreviousSet : ::testing::Test {
    mc::testing::TempDir dir;
    fs::path out = dir / "Ouput_Full_Res";
    // The listing taken by reset(). It carries modification times as well as bytes, so comparing
    // with it also catches a file that was rewritten with the same content.
    std::map<std::string, std::string> before;

    void SetUp() override { reset(); }
    // The previous set afresh (the lock file too, which stays once made).
    void reset() {
        // Clears whatever an earlier round left, including staging folders of a killed run, so
        // that tests which loop can start each round from the same state.
        fs::remove_all(out);
        fs::create_directories(out);
        write_file(out / "rock_0_normal.tif", "old normal");
        write_file(out / "rock_0_albedo.exr", "old albedo");
        write_file(out / "rock_0_displacement.exr", "old displacement");
        // This name does not belong to the managed set of rock_0, so a publication has to leave
        // the file alone.
        write_file(out / "notes.txt", "mine");
        { mc::detail::OutputLock lock(out); }
        // Taken after the lock file exists. Otherwise the first transaction would add that file
        // and a comparison with the listing would fail although the set was intact.
        before = tree_listing(out);
    }
    // Stages a new normal and albedo (written) and publishes with the managed set of rock_0.
    void stage_and_publish(OutputTransaction& t, const mc::detail::PublishPoll& poll = {},
                           const std::string& tag = "new") {
        // stage() returns a path inside the staging folder, so these writes do not touch the old
        // files in out. No displacement is staged, which makes the old one stale: publishing backs
        // it up and puts nothing in its place.
        write_file(t.stage(out / "rock_0_normal.tif"), tag + " normal");
        write_file(t.stage(out / "rock_0_albedo.exr"), tag + " albedo");
        // The managed set is read from the folder just before publishing, so it holds the three
        // old files. They give three backup moves, then the two staged files give two publish
        // moves; the move numbers in the tests below rest on this count.
        t.publish(mc::detail::dataset_managed_outputs(out, "rock_0"), poll);
    }
    // The output folder as stage_and_publish leaves it, by name and bytes.
    std::map<std::string, std::string> published_set(const std::string& tag = "new") const {
        return {{".morvane-stage.lock", ""},
                {"notes.txt", "mine"},
                {"rock_0_albedo.exr", tag + " albedo"},
                {"rock_0_normal.tif", tag + " normal"}};
    }
};

// A listing without modification times.
std::map<std::string, std::string> contents(std::map<std::string, std::string> listing) {
    // Cuts at the last '@', so an '@' within the file's own bytes survives. A value without one is
    // kept whole, because substr with npos as its length takes the full string.
    for (auto& [name, value] : listing) value = value.substr(0, value.rfind('@'));
    return listing;
}

}  // namespace

TEST_F(PreviousSet, PublishReplacesTheWholeSet) {
    {
        OutputTransaction t(out);
        EXPECT_TRUE(fs::is_directory(t.staging_directory()));
        // The transaction works on the resolved folder path, so the expected value has to be
        // resolved too, in case the temporary directory is reached through a link.
        EXPECT_EQ(t.staging_directory().parent_path(), fs::canonical(out));
        const std::string name = t.staging_directory().filename().native();
        // An ASSERT because the next line calls substr(15), which throws on a shorter name. The
        // prefix is 15 characters long and 8 more make the folder's own part.
        ASSERT_EQ(name.size(), std::string(".morvane-stage-").size() + 8);
        for (char c : name.substr(15)) EXPECT_TRUE(std::islower(c) || std::isdigit(c) || c == '_') << name;
        stage_and_publish(t);
    }
    // Listed after the block has closed the transaction, since closing is what takes the staging
    // folder away.
    const auto after = tree_listing(out);
    EXPECT_EQ(mc::testing::sorted_names(out),
              (std::vector<std::string>{".morvane-stage.lock", "notes.txt", "rock_0_albedo.exr", "rock_0_normal.tif"}));
    EXPECT_EQ(read_file(out / "rock_0_normal.tif"), "new normal");
    EXPECT_EQ(read_file(out / "rock_0_albedo.exr"), "new albedo");
    // Compares the modification time along with the bytes, so a user file that was copied or
    // rewritten would fail here.
    EXPECT_EQ(after.at("notes.txt"), before.at("notes.txt"));
    EXPECT_FALSE(fs::exists(out / "rock_0_displacement.exr"));
}

TEST_F(PreviousSet, NothingStagedAndNothingManagedChangesNothing) {
    {
        OutputTransaction t(out);
        t.publish({});
    }
    EXPECT_EQ(tree_listing(out), before);
}

TEST_F(PreviousSet, FailureBeforePublishLeavesThePreviousSet) {
    try {
        OutputTransaction t(out);
        write_file(t.stage(out / "rock_0_normal.tif"), "new normal");
        // Thrown with one output staged and written but publish() not called. Unwinding destroys
        // the transaction, which has to drop its staging folder without touching the old set.
        throw mc::ProcessingCancelled();
    } catch (const mc::ProcessingCancelled&) {
    }
    EXPECT_EQ(tree_listing(out), before);
}

TEST_F(PreviousSet, UnwrittenOutputsAreNamedAndNothingMoves) {
    try {
        OutputTransaction t(out);
        write_file(t.stage(out / "rock_0_normal.tif"), "new");
        // Asking for a path is already a promise to write it. Neither this output nor the albedo
        // is written, so publish() has to refuse before it moves the finished normal.
        t.stage(out / "rock_0_displacement.exr");
        t.stage(out / "rock_0_albedo.exr");
        t.publish(mc::detail::dataset_managed_outputs(out, "rock_0"));
        FAIL();
    } catch (const mc::DatasetError& e) {
        // The missing names come in the order they were staged, displacement before albedo, not in
        // alphabetical order. The normal was written and is not listed.
        EXPECT_STREQ(e.what(),
                     "Processing did not finish every requested output: rock_0_displacement.exr, rock_0_albedo.exr");
    }
    EXPECT_EQ(tree_listing(out), before);
}

TEST_F(PreviousSet, RefusedMembersRollBackEverything) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string message_start;
    };
    // Both names fit the managed pattern, so publishing has to deal with them. The link points at
    // nothing, so a check that followed it would take the member for absent.
    const std::vector<Case> cases = {
        {"rock_0_normal.flat-broad-9px.tif", [](const fs::path& p) { fs::create_symlink("nowhere", p); },
         "Managed output path is a symbolic link and was not changed: "},
        {"rock_0_normal.flat-fine-3px.tif", [](const fs::path& p) { fs::create_directory(p); },
         "Managed output path is not a regular file and was not changed: "},
    };
    for (const auto& c : cases) {
        c.make(out / c.name);
        // The baseline is taken with the odd member in place, because the member itself must
        // survive as well.
        const auto with_member = tree_listing(out);
        try {
            OutputTransaction t(out);
            stage_and_publish(t);
            FAIL() << c.name;
        } catch (const mc::DatasetError& e) {
            EXPECT_EQ(std::string(e.what()), c.message_start + (fs::canonical(out) / c.name).native());
        }
        EXPECT_EQ(tree_listing(out), with_member) << c.name;
        // Removes the link or the empty directory so that the next case meets one odd member
        // alone. There is no reset() between cases; the next one relies on the rollback just
        // checked.
        fs::remove(out / c.name);
    }
}

TEST_F(PreviousSet, FailedPublishRenameRestoresThePreviousSet) {
    // Renames: 3 backups (albedo, displacement, normal), then 2 publishes; fail the 2nd publish.
    int renames = 0;
    try {
        mc::support::ScopedFsFaultHook hook([&](FsOp op, const fs::path& p) {
            // The left side is tested first, so only moves raise the count. The fifth move is the
            // second publish: one new file is already in place and must be withdrawn. The equality
            // test lets the rollback's own moves, from the sixth on, go through.
            if (is_move(op, p) && ++renames == 5) throw io_error();
        });
        OutputTransaction t(out);
        stage_and_publish(t);
        FAIL();
    } catch (const mc::DatasetError& e) {
        // The message carries the text of the error code alone; the original exception stays
        // attached as the nested cause, checked next.
        EXPECT_EQ(std::string(e.what()), "Could not publish the completed output set: " +
                                             std::error_code(EIO, std::generic_category()).message());
        EXPECT_NE(mc::nested_cause(e), nullptr);
    }
    EXPECT_EQ(tree_listing(out), before);
}

TEST_F(PreviousSet, FailedRestoreKeepsTheRecoveryFolder) {
    int renames = 0;
    // Kept outside the try block because the transaction is gone by the time the path is needed in
    // the handler and the checks after it.
    fs::path staging;
    try {
        mc::support::ScopedFsFaultHook hook([&](FsOp op, const fs::path& p) {
            if (!is_move(op, p)) return;
            ++renames;
            // Three backups come first, so the fourth move is the first publish and no new file
            // has reached the output folder yet.
            if (renames == 4) throw io_error();                              // first publish rename
            // The hook is given the source of a move, so a parent folder named "previous" marks a
            // restore. The albedo is let through to show that a failed restore does not stop the
            // ones after it.
            if (renames > 4 && p.parent_path().filename() == "previous" &&  // restores from the backup
                p.filename() != "rock_0_albedo.exr")
                throw io_error();
        });
        OutputTransaction t(out);
        staging = t.staging_directory();
        stage_and_publish(t);
        FAIL();
    } catch (const mc::DatasetError& e) {
        const std::string m = std::error_code(EIO, std::generic_category()).message();
        // Restores run in the reverse of the backup order. Backups went albedo, displacement,
        // normal, so the normal's failure is reported first and the displacement's second.
        EXPECT_EQ(std::string(e.what()), "Could not publish or fully restore the previous output set. Recovery files "
                                         "remain in " +
                                             (staging / "previous").native() + ": restore rock_0_normal.tif: " + m +
                                             "; restore rock_0_displacement.exr: " + m);
    }
    // The folder has to outlive the transaction here, since it holds the sole copies of the two
    // files that could not be put back.
    EXPECT_TRUE(fs::is_directory(staging));
    EXPECT_EQ(read_file(staging / "previous" / "rock_0_normal.tif"), "old normal");
    EXPECT_EQ(read_file(out / "rock_0_albedo.exr"), "old albedo");
}

TEST_F(PreviousSet, InterruptDuringThePassesIsRolledBackAndRethrown) {
    int renames = 0;
    bool interrupted = false;
    try {
        mc::support::ScopedFsFaultHook hook([&](FsOp op, const fs::path& p) {
            // The second move is the displacement's backup. The albedo has already left the output
            // folder at that point, so there is something to roll back.
            if (is_move(op, p) && ++renames == 2) throw mc::cli::ConsoleInterrupted{};
        });
        OutputTransaction t(out);
        stage_and_publish(t);
    } catch (const mc::cli::ConsoleInterrupted&) {
        // Reaching this handler shows that the interrupt keeps its own type and is not turned into
        // a DatasetError as a failed move is.
        interrupted = true;
    }
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(tree_listing(out), before);
}

TEST_F(PreviousSet, AnInterruptBeforeTheLastNewFileRollsBackOneAfterItIsTooLate) {
    // Five moves (three backups, two publishes), each preceded by the poll.
    for (int n = 1; n <= 6; ++n) {
        reset();
        int polls = 0;
        bool interrupted = false;
        try {
            OutputTransaction t(out);
            stage_and_publish(t, [&] {
                // The poll comes before its move, so a throw at poll n leaves n - 1 moves to undo:
                // none for n = 1, four for n = 5.
                if (++polls == n) throw mc::cli::ConsoleInterrupted{};
            });
        } catch (const mc::cli::ConsoleInterrupted&) {
            interrupted = true;
        }
        // With n = 6 the poll would have to be asked a sixth time, but there are just five moves.
        // The last new file goes in unhindered and the publication stands.
        EXPECT_EQ(interrupted, n <= 5) << n;
        if (interrupted) {
            EXPECT_EQ(tree_listing(out), before) << n;
        } else {
            EXPECT_EQ(polls, 5);
            EXPECT_EQ(contents(tree_listing(out)), published_set());
        }
    }
}

TEST_F(PreviousSet, KilledAtEveryStepTheNextRunFindsOneWholeSet) {
    struct Scenario {
        std::string label;
        // Moves are counted from 1, so 0 matches none of them. With 5 the second publish fails
        // after one new file is in place.
        int failing_move;  // a move that fails and starts the rollback; 0 for none
    };
    for (const Scenario& scenario : {Scenario{"clean publication", 0}, Scenario{"rollback after a failed move", 5}}) {
        int moves = 0;
        // Makes the chosen move fail; every other step counts.
        auto step = [&](FsOp op, const fs::path& p) {
            // Returning true marks a step as one to count towards the kill. The failing move
            // throws instead, so it is not counted.
            if (is_move(op, p) && ++moves == scenario.failing_move) throw io_error();
            return true;
        };
        auto body = [&] {
            OutputTransaction t(out);
            stage_and_publish(t);
        };
        // Every file-system step the transaction takes, from opening to closing.
        int steps = 0;
        reset();
        {
            mc::support::ScopedFsFaultHook count([&](FsOp op, const fs::path& p) {
                step(op, p);
                // Raised after step() returns, so a move that throws is left out, in line with how
                // step() behaves in the killed runs below.
                ++steps;
            });
            try {
                // Expected in the rollback scenario, where the failed move ends the publication
                // with this error.
                body();
            } catch (const mc::DatasetError&) {
            }
        }
        // Guards the loop below: if the hook saw hardly anything, the test would try few kill
        // points and still pass.
        ASSERT_GT(steps, 10) << scenario.label;
        int kept = 0, replaced = 0;
        for (int k = 1; k <= steps + 1; ++k) {
            reset();
            // The counting run left this at five or more. Without the reset, the move chosen to
            // fail would not be met again.
            moves = 0;
            // The round k = steps + 1 has no step left to be killed at, so it runs to its end and
            // must report false; this also confirms the count.
            EXPECT_EQ(mc::testing::run_until_killed(body, k, step), k <= steps) << scenario.label << " step " << k;
            // Recovery first, as every later job does; then one whole set, and no staging folder.
            mc::detail::recover_output_folder(out);
            const auto after = tree_listing(out);
            if (after == before) {
                ++kept;
            } else {
                // A new set has new modification times, so it is compared by name and bytes, while
                // the kept set above must match with its times.
                EXPECT_EQ(contents(after), published_set()) << scenario.label << " step " << k;
                ++replaced;
            }
            EXPECT_FALSE(has_staging_folder(out)) << scenario.label << " step " << k;
        }
        EXPECT_GT(kept, 0) << scenario.label;
        // A clean publication must end in the new set at some kill points. One that fails and
        // rolls back must not do so at a single one, wherever it is killed.
        EXPECT_EQ(replaced > 0, scenario.failing_move == 0) << scenario.label;
    }
}

TEST_F(PreviousSet, RecoveryLeavesWhatItCannotJudge) {
    // A live transaction's staging folder, one that never reached publication, and one with
    // backups but no journal (made by a build that kept none).
    OutputTransaction live(out);
    write_file(live.stage(out / "rock_0_normal.tif"), "staged");
    // The "previous" folder is empty, so no old file was moved here. Recovery can delete the whole
    // folder without losing part of the old set.
    fs::create_directories(out / ".morvane-stage-unfinish" / "previous");
    write_file(out / ".morvane-stage-unfinish" / "rock_0_normal.tif", "staged");
    fs::create_directories(out / ".morvane-stage-oldbuild" / "previous");
    // This backup may be the last copy of an old output, and without a journal nothing tells where
    // it stood. Recovery has to leave it.
    write_file(out / ".morvane-stage-oldbuild" / "previous" / "rock_0_albedo.exr", "older albedo");
    mc::detail::recover_output_folder(out);
    // The staged file of the open transaction must still be there, as that job has yet to publish
    // it.
    EXPECT_EQ(read_file(live.staging_directory() / "rock_0_normal.tif"), "staged");
    EXPECT_FALSE(fs::exists(out / ".morvane-stage-unfinish"));
    EXPECT_EQ(read_file(out / ".morvane-stage-oldbuild" / "previous" / "rock_0_albedo.exr"), "older albedo");

    // Without staging folders nothing happens, not even a lock file.
    mc::testing::TempDir empty;
    mc::detail::recover_output_folder(empty.path());
    EXPECT_TRUE(fs::is_empty(empty.path()));
}

TEST_F(PreviousSet, ARestoreOverSomethingElseKeepsTheBackup) {
    // Killed after the first backup (the albedo) moved; then another file takes its name.
    ASSERT_TRUE(mc::testing::run_until_killed(
        [&] {
            // The run is killed at its second move, counting with is_move, so exactly one backup
            // has been made and the old normal is still in the output folder.
            OutputTransaction t(out);
            stage_and_publish(t);
        },
        2, is_move));
    // Recovery wants to put the old albedo back under this name, so it finds the place taken.
    write_file(out / "rock_0_albedo.exr", "someone else's");
    try {
        mc::detail::recover_output_folder(out);
        FAIL();
    } catch (const mc::DatasetError& e) {
        const std::string message = e.what();
        // The staging folder's name ends in characters that differ from run to run, so the message
        // is checked by its start and its end.
        EXPECT_TRUE(message.starts_with("Could not restore an interrupted output set. Recovery files remain in " +
                                        fs::canonical(out).native() + "/.morvane-stage-"))
            << message;
        // EEXIST shows that the restore refuses to replace an existing file rather than writing
        // over it.
        EXPECT_TRUE(message.ends_with("/previous: restore rock_0_albedo.exr: " +
                                      std::error_code(EEXIST, std::generic_category()).message()))
            << message;
    }
    EXPECT_EQ(read_file(out / "rock_0_albedo.exr"), "someone else's");
    EXPECT_EQ(read_file(out / "rock_0_normal.tif"), "old normal");
    // Without this check the loop below could find no folder and pass without comparing anything.
    ASSERT_TRUE(has_staging_folder(out));
    for (const auto& e : fs::directory_iterator(out)) {
        if (e.path().filename().native().starts_with(".morvane-stage-")) {
            EXPECT_EQ(read_file(e.path() / "previous" / "rock_0_albedo.exr"), "old albedo");
        }
    }
}

TEST_F(PreviousSet, ASecondPublicationWaitsForTheFirstAndNeverMixes) {
    // The first publication stops at its first move until released.
    static thread_local bool held_inside = false;
    std::mutex m;
    std::condition_variable cv;
    bool first_inside = false, release = false;
    std::atomic<int> moves_of_others{0};
    mc::support::ScopedFsFaultHook hook([&](FsOp op, const fs::path& p) {
        if (!is_move(op, p)) return;
        // The flag is thread_local and set in the first thread alone, so a move made by the second
        // thread lands in this branch and is counted without blocking.
        if (!held_inside) {
            ++moves_of_others;
            return;
        }
        std::unique_lock lock(m);
        first_inside = true;
        cv.notify_all();
        // Waiting gives up the mutex, so the main thread can see first_inside and later set
        // release. The first thread's remaining moves pass straight through, because release is
        // true by then.
        cv.wait(lock, [&] { return release; });
    });
    // Both transactions are open on the same folder before either publishes, so each has its own
    // staging folder and it is publishing that has to take turns.
    auto a = std::make_unique<OutputTransaction>(out);
    auto b = std::make_unique<OutputTransaction>(out);
    std::atomic<int> failures{0};
    std::thread first([&] {
        held_inside = true;
        try {
            // An exception that left a std::thread's function would end the whole process, so
            // failures are counted and checked after the joins.
            stage_and_publish(*a, {}, "A");
        } catch (...) {
            ++failures;
        }
    });
    {
        std::unique_lock lock(m);
        // An EXPECT rather than an ASSERT: returning early would destroy a thread that has not
        // been joined, which terminates the program. The time limit keeps a broken publication
        // from hanging here.
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return first_inside; }));
    }
    // The second publication asks its poll while it waits for the folder's lock: at the
    // second ask it is still waiting, having moved nothing.
    mc::testing::EventCount second_waited;
    std::atomic<bool> second_done{false};
    std::thread second([&] {
        try {
            stage_and_publish(*b, [&] { second_waited.add(); }, "B");
        } catch (...) {
            ++failures;
        }
        second_done = true;
    });
    EXPECT_TRUE(second_waited.wait_for(2));
    // The first publication is still held at its first move and has the lock, so the second must
    // not have moved a file.
    EXPECT_EQ(moves_of_others, 0);
    EXPECT_FALSE(second_done);
    {
        // Set under the mutex so that the first thread cannot miss it between testing release and
        // going to sleep.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    // Closes both transactions before the folder is listed, so their staging folders do not show
    // up in the comparison.
    a.reset();
    b.reset();
    EXPECT_EQ(failures, 0);
    // The later publication replaced the earlier one whole.
    EXPECT_EQ(contents(tree_listing(out)), published_set("B"));
}

TEST(OutputLock, SharedWithOtherUsers) {
    mc::testing::TempDir dir;
    // With an empty mask the mode on disk is the one the lock ends up giving the file, with
    // nothing filtered out. The mask belongs to the whole process, so it is put back straight
    // after.
    const mode_t old_mask = ::umask(0);
    { mc::detail::OutputLock lock(dir.path()); }
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat((dir / ".morvane-stage.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // Another user who cannot write the lock file still takes the lock through a read-only
    // descriptor.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string why_not;
    const std::unique_ptr<mc::testing::TempDir> shared = mc::testing::temp_dir_for_other_user(why_not);
    if (!shared) GTEST_SKIP() << why_not;
    { mc::detail::OutputLock lock(shared->path()); }
    // Root owns the file, so 0644 leaves the other user with read access and forces the read-only
    // path.
    ASSERT_EQ(::chmod((*shared / ".morvane-stage.lock").c_str(), 0644), 0);
    // A child process takes on the other user, so the test process itself stays root for the tests
    // that follow.
    mc::testing::ChildProcess other([&](mc::testing::ChildProcess::Link&) {
        mc::testing::act_as_other_user();
        mc::detail::OutputLock lock(shared->path());
        return 0;
    });
    EXPECT_EQ(mc::testing::exit_status_text(other.wait()), "exited with status 0");
}

// A user who may not write the output folder, where no lock file is there to share, is told
// that, not that the lock file is missing.
TEST(OutputLock, AFolderThatMayNotBeWrittenGivesTheTrueReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    std::string why_not;
    const std::unique_ptr<mc::testing::TempDir> dir = mc::testing::temp_dir_for_other_user(why_not);
    if (!dir) GTEST_SKIP() << why_not;
    const fs::path out = *dir / "out";
    fs::create_directory(out);
    // Mode 0555 lets others list and enter the folder but not create a file in it. It has to be
    // another user who tries, because root is not held back by these bits.
    ASSERT_EQ(::chmod(out.c_str(), 0555), 0);
    mc::testing::ChildProcess other([&](mc::testing::ChildProcess::Link&) {
        mc::testing::act_as_other_user();
        try {
            mc::detail::OutputLock lock(out);
        } catch (const mc::DatasetError& e) {
            const std::string reason = ": " + std::error_code(EACCES, std::generic_category()).message();
            // Only the end of the message is compared, as the reason is what matters here. The
            // full text goes to stderr if it is a different one.
            if (std::string(e.what()).ends_with(reason)) return 0;
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        return 3;
    });
    EXPECT_EQ(mc::testing::exit_status_text(other.wait()), "exited with status 0")
        << "1: another reason than permission denied, 3: the lock was taken";
    EXPECT_FALSE(fs::exists(out / ".morvane-stage.lock"));
}

TEST_F(PreviousSet, MemberDifferingInLetterCaseIsReplaced) {
    // On a file system that tells letter cases apart, the new normal would not overwrite this
    // name, so the old file would stay beside it unless the managed set matched without regard to
    // case.
    fs::rename(out / "rock_0_normal.tif", out / "ROCK_0_NORMAL.TIF");
    {
        OutputTransaction t(out);
        stage_and_publish(t);
    }
    EXPECT_FALSE(fs::exists(out / "ROCK_0_NORMAL.TIF"));
    EXPECT_EQ(read_file(out / "rock_0_normal.tif"), "new normal");
}

TEST(OutputTransactionStage, OnlyDirectMembersOfTheOutputFolder) {
    mc::testing::TempDir dir;
    // The folder "out" does not exist yet in the fresh temporary directory; opening a transaction
    // on it must work all the same.
    OutputTransaction t(dir / "out");
    fs::create_directories(dir / "out" / "sub");
    const fs::path a = t.stage(dir / "out" / "a.tif");
    EXPECT_EQ(a, t.staging_directory() / "a.tif");
    // The path leads back into the output folder through "..", so it counts as a direct member.
    // Staging the same output twice gives the same path and no error.
    EXPECT_EQ(t.stage(dir / "out" / "sub" / ".." / "a.tif"), a);
    // The third path ends in a slash and so has no file name. The relative one is refused because
    // the current directory is not the output folder.
    for (const fs::path& bad : {dir / "out" / "sub" / "b.tif", dir / "b.tif", dir / "out" / "sub" / "",
                                fs::path("relative.tif")}) {
        try {
            t.stage(bad);
            ADD_FAILURE() << bad;
        } catch (const mc::DatasetError& e) {
            EXPECT_STREQ(e.what(), "A managed output cannot be published outside its output directory");
        }
    }
    const fs::path cwd = fs::current_path();
    fs::current_path(dir / "out");
    // A relative name is resolved against the current directory, so it is accepted now that this
    // is the output folder.
    EXPECT_EQ(t.stage("c.tif"), t.staging_directory() / "c.tif");
    // The current directory belongs to the whole process, so later tests would be affected if it
    // stayed here.
    fs::current_path(cwd);
    write_file(a, "x");
    write_file(t.staging_directory() / "c.tif", "y");
    // An empty managed set means no old files to back up; the staged files are still published.
    // Both had to be written first, or this call would throw.
    t.publish({});
    EXPECT_EQ(read_file(dir / "out" / "a.tif"), "x");
}

TEST(ManagedOutputs, WholeNamesOfTheSetOnly) {
    mc::testing::TempDir dir;
    const std::vector<std::string> names = {
        "rock_0_normal.tif", "ROCK_0_NORMAL.TIF", "rock_0_albedo.exr", "rock_0_displacement.exr",
        "rock_0_normal.flat-broad-2999px.tif", "rock_0_normal.flat-custom-5px.tif",
        "rock_0_displacement.flat-fine-127px.exr",
        // not members
        "rock_0_normal.png", "rock_0_notes.txt", "rock_0_normal.flat-legacy-3px.tif", "rock_0_normal.flat200.tif",
        "rock_0px_normal.tif", "rock_01_normal.tif", "xrock_0_normal.tif", "rock_0_normal.flat-broad-px.tif",
        ".morvane-stage-abcdefgh"};
    // The files are empty because membership is decided by name alone.
    for (const auto& n : names) write_file(dir / n, "");
    std::set<std::string> got;
    for (const auto& p : mc::detail::dataset_managed_outputs(dir.path(), "rock_0")) {
        EXPECT_EQ(p.parent_path(), dir.path());
        got.insert(p.filename().native());
    }
    // The size after "px" naming must have digits and a known kind: "flat-broad-px" and
    // "flat-legacy-3px" are out, as are "rock_01" and "xrock_0", which merely contain the
    // dataset's name.
    EXPECT_EQ(got, (std::set<std::string>{"rock_0_normal.tif", "ROCK_0_NORMAL.TIF", "rock_0_albedo.exr",
                                          "rock_0_displacement.exr", "rock_0_normal.flat-broad-2999px.tif",
                                          "rock_0_normal.flat-custom-5px.tif",
                                          "rock_0_displacement.flat-fine-127px.exr"}));
}

TEST(ManagedOutputs, NormalMapFileSets) {
    mc::testing::TempDir dir;
    const std::vector<std::string> names = {
        "scan_normal.png", "scan.png", "scan_normal.flat200.tif", "scan_normal.flat-medium-255px.tif",
        "scan_displacement.exr", "scan_displacement.flat-broad-1023px.exr", "scan_normal_v2.flat200.tif",
        "scan_normal_v2_displacement.exr", "scan_normal_v2.flat-fine-3px.tif",
        "scan_normal_v2_displacement.flat-fine-3px.exr", "X_NORMAL.TIF", "X_NORMAL_displacement.exr",
        "X_displacement.exr"};
    for (const auto& n : names) write_file(dir / n, "");
    auto set_of = [&](const std::string& input, const std::string& basename) {
        std::set<std::string> got;
        for (const auto& p : mc::detail::normal_file_managed_outputs(dir / input, basename))
            got.insert(p.filename().native());
        return got;
    };
    // A trailing "_normal" is swapped for "_displacement", giving scan_displacement.exr. The input
    // scan_normal.png is not in its own set, so publishing cannot remove it, while flat200.tif
    // does count here, unlike in a dataset's set.
    EXPECT_EQ(set_of("scan_normal.png", ""),
              (std::set<std::string>{"scan_normal.flat200.tif", "scan_normal.flat-medium-255px.tif",
                                     "scan_displacement.exr", "scan_displacement.flat-broad-1023px.exr"}));
    // scan.png shares the displacement names of scan_normal.*
    EXPECT_EQ(set_of("scan.png", ""),
              (std::set<std::string>{"scan_displacement.exr", "scan_displacement.flat-broad-1023px.exr"}));
    // The second argument is added to the whole stem, giving scan_normal_v2. That no longer ends
    // in "_normal", so the displacement name is appended to it: scan_normal_v2_displacement.exr.
    EXPECT_EQ(set_of("scan_normal.png", "_v2"),
              (std::set<std::string>{"scan_normal_v2.flat200.tif", "scan_normal_v2_displacement.exr",
                                     "scan_normal_v2.flat-fine-3px.tif",
                                     "scan_normal_v2_displacement.flat-fine-3px.exr"}));
    // The "_normal" ending is recognised in lower case only, so "_NORMAL" stays in the stem and
    // X_displacement.exr belongs to another input.
    EXPECT_EQ(set_of("X_NORMAL.TIF", ""), (std::set<std::string>{"X_NORMAL_displacement.exr"}));
}

TEST(InputSnapshot, DetectsChangesAndNamesTheFirst) {
    mc::testing::TempDir dir;
    write_file(dir / "a.tif", "aaaa");
    write_file(dir / "b.tif", "bbbb");
    fs::create_symlink(dir / "b.tif", dir / "link.tif");
    const auto snapshot = mc::detail::snapshot_input_files({dir / "a.tif", dir / "link.tif", dir / "b.tif", dir / "a.tif"});
    // Four paths give two entries: the link resolves to b.tif and a.tif is listed twice. An ASSERT
    // because entries[1] is read next.
    ASSERT_EQ(snapshot.entries.size(), 2u);
    EXPECT_EQ(snapshot.entries[1].first, fs::canonical(dir / "b.tif"));
    EXPECT_NO_THROW(mc::detail::verify_input_snapshot(snapshot));
    EXPECT_NO_THROW(mc::detail::verify_input_snapshot({}));

    // Same size, other modification time: changed.
    const auto t = fs::last_write_time(dir / "b.tif");
    // The bytes stay as they are; a shift of one second in the modification time is enough to
    // count as a change.
    fs::last_write_time(dir / "b.tif", t + std::chrono::seconds(1));
    try {
        mc::detail::verify_input_snapshot(snapshot);
        FAIL();
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(), "Processing input b.tif changed during the job. No new output was published; run the dataset again.");
    }
    // With the old time back, the snapshot verifies again, so b.tif is no longer a difference when
    // a.tif is removed below.
    fs::last_write_time(dir / "b.tif", t);
    EXPECT_NO_THROW(mc::detail::verify_input_snapshot(snapshot));

    fs::remove(dir / "a.tif");
    try {
        mc::detail::verify_input_snapshot(snapshot);
        FAIL();
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(), "Processing input disappeared during the job: a.tif");
        EXPECT_NE(mc::nested_cause(e), nullptr);
    }
    try {
        mc::detail::snapshot_input_files({dir / "a.tif"});
        FAIL();
    } catch (const mc::DatasetError& e) {
        // The missing file cannot be resolved itself, so the expected path is built from its
        // resolved folder plus the name.
        EXPECT_EQ(std::string(e.what()), "Could not inspect processing input: " + (fs::canonical(dir.path()) / "a.tif").native());
    }
}
