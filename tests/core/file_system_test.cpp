/*
 * Exercises the file operations against a real temporary folder, and their fault and free-space
 * hooks. A hook is told the operation and its path and may throw, which lets a test fail one step
 * on purpose and then inspect what is left on disk. The tests pin what survives a failure:
 * existing files keep their content, failed creations leave nothing behind, and a failed close
 * still gives up its descriptor.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "morvane_capture/support/file_system.h"
#include "support/test_paths.h"

using namespace morvane_capture::support;
namespace support = morvane_capture::support;
using morvane_capture::testing::TempDir;
using morvane_capture::testing::read_file;
using morvane_capture::testing::write_file;

namespace {

}  // namespace

// A close that reports an error must still release the descriptor, otherwise failures would leak
// them. The fcntl call probes the old number: -1 with EBADF means it is no longer open. Nothing
// may open another file between the close and the probe, because the system could hand out the
// same number again.
TEST(FileSystem, InjectedCloseFailureStillReleasesDescriptor) {
    TempDir dir;
    const int fd = open_exclusive(dir / "f");
    ScopedFsFaultHook hook([](FsOp op, const fs::path&) {
        if (op == FsOp::close) throw std::system_error(EIO, std::system_category(), "injected");
    });
    EXPECT_THROW(close_fd(fd, dir / "f"), std::system_error);
    // Cleared so that the EBADF below can only come from the probe and not from an earlier call.
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// The content check matters as much as the exception: an open that truncated before failing would
// leave an empty file.
TEST(FileSystem, ExclusiveOpenRefusesExistingName) {
    TempDir dir;
    write_file(dir / "exists", "x");
    EXPECT_THROW(open_exclusive(dir / "exists"), std::system_error);
    EXPECT_EQ(read_file(dir / "exists"), "x");
}

TEST(FileSystem, CreateDirectoriesAndFreeSpaceGoThroughTheSeam) {
    TempDir dir;
    support::create_directories(dir / "a" / "b" / "c");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
    support::create_directories(dir / "a" / "b");  // already there: fine
    write_file(dir / "file", "x");
    // A regular file stands where a parent folder is needed, so this fails in the file system
    // itself, with no hook involved.
    EXPECT_THROW(support::create_directories(dir / "file" / "sub"), fs::filesystem_error);

    set_free_space_hook({});  // the real query, not the tests' ample answer
    EXPECT_GT(available_space(dir.path()), 0u);
    set_free_space_hook([](const fs::path&) { return uint64_t{1234}; });
    EXPECT_EQ(available_space(dir.path()), 1234u);
    set_free_space_hook({});
    // Clearing the hook must bring the real query back. A leftover hook would still answer 1234.
    EXPECT_NE(available_space(dir.path()), 1234u);

    ScopedFsFaultHook hook([](FsOp op, const fs::path&) {
        if (op == FsOp::create_directories) throw std::system_error(ENOSPC, std::system_category(), "injected");
    });
    EXPECT_THROW(support::create_directories(dir / "x"), std::system_error);
    // The hook's exception has to come before any real work, so the folder must not exist.
    EXPECT_FALSE(fs::exists(dir / "x"));
}

// The access and modification times differ in seconds and nanoseconds, so swapping them or
// dropping the fraction shows up. The mode is set with chmod because the mode at creation depends
// on the umask.
TEST(FileSystem, CopyKeepsTimesToTheNanosecondAndPermissionBits) {
    TempDir dir;
    write_file(dir / "photo", "pixels");
    ASSERT_EQ(::chmod((dir / "photo").c_str(), 0640), 0);
    const struct ::timespec times[2] = {{1600000000, 123456789}, {1700000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "photo").c_str(), times, 0), 0);

    support::copy_file(dir / "photo", dir / "copy");
    struct ::stat copy {};
    // The times are taken before the copy is read back, since reading a file can advance its
    // access time. The same holds for the source inside copy_file: the access time to carry over
    // is the one from before the copying.
    ASSERT_EQ(::stat((dir / "copy").c_str(), &copy), 0);
    EXPECT_EQ(read_file(dir / "copy"), "pixels");
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(copy.st_mode & 07777, 0640u);
    EXPECT_EQ(copy.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(copy.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(copy.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(copy.st_mtim.tv_nsec, 987654321);

    // An existing target is refused and kept.
    write_file(dir / "other", "keep");
    EXPECT_THROW(support::copy_file(dir / "photo", dir / "other"), fs::filesystem_error);
    EXPECT_EQ(read_file(dir / "other"), "keep");
}

TEST(FileSystem, NewFolderRemovalAndListingGoThroughTheSeam) {
    TempDir dir;
    support::create_directory(dir / "new");
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    try {
        support::create_directory(dir / "new");
        ADD_FAILURE() << "an existing folder was accepted";
    } catch (const fs::filesystem_error& e) {
        // Asking for one new folder is strict, unlike create_directories, which accepts a path
        // that is already there.
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }

    // Removing a tree removes a link inside it, never what the link points to.
    fs::create_directory(dir / "kept");
    write_file(dir / "kept" / "photo", "x");
    write_file(dir / "new" / "a", "a");
    fs::create_directory_symlink(dir / "kept", dir / "new" / "link");
    const std::vector<fs::path> listed = support::list_directory(dir / "new");
    // Two entries, the file and the link. The photo behind the link is not counted, so listing
    // does not descend.
    EXPECT_EQ(listed.size(), 2u);
    support::remove_tree(dir / "new");
    EXPECT_FALSE(fs::exists(dir / "new"));
    EXPECT_EQ(read_file(dir / "kept" / "photo"), "x");
    // Removing a missing tree is quiet, while listing a missing folder throws.
    support::remove_tree(dir / "missing");
    EXPECT_THROW(support::list_directory(dir / "missing"), fs::filesystem_error);

    // Fails one operation per round. The hook lives in the loop body, so it is gone before the
    // next round, and the record it writes to is declared before it and outlives it. The rounds
    // share the kept folder: the removal must leave it intact, because the listing round uses it
    // afterwards.
    for (FsOp failing : {FsOp::create_directory, FsOp::copy_file, FsOp::remove_tree, FsOp::list_directory}) {
        std::vector<std::pair<FsOp, fs::path>> seen;
        ScopedFsFaultHook hook([&](FsOp op, const fs::path& p) {
            seen.emplace_back(op, p);
            if (op == failing) throw std::system_error(EIO, std::system_category(), "injected");
        });
        switch (failing) {
            case FsOp::create_directory:
                EXPECT_THROW(support::create_directory(dir / "d"), std::system_error);
                EXPECT_FALSE(fs::exists(dir / "d"));
                break;
            case FsOp::copy_file:
                EXPECT_THROW(support::copy_file(dir / "kept" / "photo", dir / "c"), std::system_error);
                EXPECT_FALSE(fs::exists(dir / "c"));
                break;
            case FsOp::remove_tree:
                EXPECT_THROW(support::remove_tree(dir / "kept"), std::system_error);
                EXPECT_TRUE(fs::exists(dir / "kept" / "photo"));
                break;
            default:
                EXPECT_THROW(support::list_directory(dir / "kept"), std::system_error);
                break;
        }
        // One public call reports exactly one operation, with no nested steps passing through the
        // hook. The assertion also guards the element access below.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, failing);
        // The copy is reported with its source, like a rename with its origin.
        EXPECT_EQ(seen[0].second, failing == FsOp::copy_file   ? dir / "kept" / "photo"
                                  : failing == FsOp::create_directory ? dir / "d"
                                                                    : dir / "kept");
    }
}
