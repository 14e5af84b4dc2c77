#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "morvane_capture/support/file_system.h"
#include "support/test_paths.h"

using namespace morvane_capture::support;
namespace support = morvane_capture::support;
using morvane_capture::testing::TempDir;
using morvane_capture::testing::read_file;
using morvane_capture::testing::write_file;

namespace {

}  // namespace

TEST(FileSystem, InjectedCloseFailureStillReleasesDescriptor) {
    TempDir dir;
    const int fd = open_exclusive(dir / "f");
    ScopedFsFaultHook hook([](FsOp op, const fs::path&) {
        if (op == FsOp::close) throw std::system_error(EIO, std::system_category(), "injected");
    });
    EXPECT_THROW(close_fd(fd, dir / "f"), std::system_error);
    errno = 0;
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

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
    EXPECT_THROW(support::create_directories(dir / "file" / "sub"), fs::filesystem_error);

    EXPECT_GT(available_space(dir.path()), 0u);
    set_free_space_hook([](const fs::path&) { return uint64_t{1234}; });
    EXPECT_EQ(available_space(dir.path()), 1234u);
    set_free_space_hook({});
    EXPECT_NE(available_space(dir.path()), 1234u);

    ScopedFsFaultHook hook([](FsOp op, const fs::path&) {
        if (op == FsOp::create_directories) throw std::system_error(ENOSPC, std::system_category(), "injected");
    });
    EXPECT_THROW(support::create_directories(dir / "x"), std::system_error);
    EXPECT_FALSE(fs::exists(dir / "x"));
}
