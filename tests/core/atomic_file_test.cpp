/*
 * Checks that atomic_write_bytes replaces a target completely or leaves its old contents in place.
 * A ScopedFsFaultHook is called with the file-system steps of a write, so one test makes a chosen
 * step throw and another records the order of the steps. Other failures are real: a target that
 * cannot be replaced and a temporary name that is already taken. The last test covers the names
 * that temporary_beside builds for the rest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "morvane_capture/support/atomic_file.h"
#include "morvane_capture/support/file_system.h"
#include "support/test_paths.h"

using namespace morvane_capture::support;
namespace support = morvane_capture::support;
using morvane_capture::testing::TempDir;
using morvane_capture::testing::read_file;
using morvane_capture::testing::sorted_names;
using morvane_capture::testing::write_file;

namespace {

// The explicit length 13 (3 + 1 + 8 + 1) keeps the bytes after the NUL; without it the string
// would end at "old".
const std::string OLD_BYTES = std::string("old\0contents\xff", 13);

}  // namespace

TEST(AtomicFile, FailureAtEachStepKeepsOldTargetAndLeavesNoTemporary) {
    for (FsOp failing : {FsOp::open_temporary, FsOp::write, FsOp::sync, FsOp::close, FsOp::rename}) {
        SCOPED_TRACE(static_cast<int>(failing));
        TempDir dir;
        const fs::path target = dir / "map.tif";
        write_file(target, OLD_BYTES);
        {
            ScopedFsFaultHook hook([failing](FsOp op, const fs::path&) {
                if (op == failing) throw std::system_error(EIO, std::system_category(), "injected");
            });
            const fs::path temporary = temporary_beside(target, ".map.", ".tmp");
            // The last argument must be true here: with false the sync step never happens, so the
            // FsOp::sync round would throw nothing.
            EXPECT_THROW(atomic_write_bytes(target, temporary, std::string(100000, 'n'), true), std::system_error);
        }
        EXPECT_EQ(read_file(target), OLD_BYTES);
        EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"map.tif"});
    }
}

TEST(AtomicFile, RealRenameFailureRemovesTemporary) {
    TempDir dir;
    const fs::path target = dir / "taken";
    fs::create_directories(target / "child");  // rename(2) cannot replace a non-empty folder
    const fs::path temporary = dir / ".taken.tmp";
    // No hook is set, so the error comes from the operating system at the rename, when the
    // temporary already exists and has to be cleaned up.
    EXPECT_THROW(atomic_write_bytes(target, temporary, "data", false), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(fs::is_directory(target / "child"));
}

TEST(AtomicFile, LinkPlantedAtTemporaryNameIsNeverFollowed) {
    TempDir dir;
    const fs::path target = dir / "out.bin";
    const fs::path victim = dir / "victim.txt";
    write_file(target, OLD_BYTES);
    write_file(victim, "precious");
    const fs::path temporary = dir / ".out.planted.tmp";
    fs::create_symlink(victim, temporary);

    // The open has to fail because the name is taken, even though only by a link. Writing through
    // the link would change victim.txt.
    EXPECT_THROW(atomic_write_bytes(target, temporary, "attacker-controlled", true), std::system_error);
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(target), OLD_BYTES);
}

TEST(AtomicFile, SuccessReplacesTargetInOrderAndLeavesOnlyTarget) {
    for (bool sync : {true, false}) {
        SCOPED_TRACE(sync);
        TempDir dir;
        const fs::path target = dir / "lights.txt";
        write_file(target, OLD_BYTES);
        std::vector<FsOp> seen;
        const std::string data = std::string("new\0bytes", 9);
        {
            ScopedFsFaultHook hook([&seen](FsOp op, const fs::path&) { seen.push_back(op); });
            atomic_write_bytes(target, temporary_beside(target, ".lights.", ".tmp"), data, sync);
        }
        EXPECT_EQ(read_file(target), data);
        EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"lights.txt"});
        std::vector<FsOp> expected{FsOp::open_temporary, FsOp::write};
        if (sync) expected.push_back(FsOp::sync);
        // The remove step is reported after a successful rename too, when the temporary name is
        // already gone, so cleanup must accept a missing file.
        expected.insert(expected.end(), {FsOp::close, FsOp::rename, FsOp::remove});
        EXPECT_EQ(seen, expected);
    }
}

TEST(AtomicFile, TemporaryBesideCarriesPidAndRandomHex) {
    const fs::path target = fs::path("/data/set") / "albedo.exr";
    const fs::path a = temporary_beside(target, ".albedo.", ".tmp");
    const fs::path b = temporary_beside(target, ".albedo.", ".tmp");
    EXPECT_EQ(a.parent_path(), target.parent_path());
    const std::regex form("\\.albedo\\." + std::to_string(::getpid()) + "-[0-9a-f]{32}\\.tmp");
    EXPECT_TRUE(std::regex_match(a.filename().string(), form)) << a;
    EXPECT_NE(a, b);
    // A bare file name has no folder part, so its temporary stays relative as well.
    EXPECT_EQ(temporary_beside("bare.png", "p", "s").parent_path(), fs::path());
}
