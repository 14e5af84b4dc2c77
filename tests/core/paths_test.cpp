/*
 * Pins the path helpers to exact answers: splitting names, tidying path text, ordering captures,
 * testing existence, reading size and time, and resolving links. The text tests run from tables
 * and touch no files. The others build a small tree of files and links in a temporary folder,
 * which covers the ways a lookup can fail without an exception reaching the caller.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>
#include <string>

#include "morvane_capture/support/paths.h"
#include "support/test_paths.h"

using namespace morvane_capture::support;
namespace support = morvane_capture::support;
using morvane_capture::testing::TempDir;

namespace {

// The stream closes on return, so the file has its full size before a test looks at it.
void write_text(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

}  // namespace

TEST(Paths, NameSuffixStemFollowPythonRules) {
    struct Case {
        const char* path;
        const char* name;
        const char* suffix;
        const char* stem;
    };
    // A dot at the start or end of a name does not begin a suffix, so ".hidden" and "name." have
    // none. Only the last suffix is split off: "file.tar.gz" gives ".gz" and "file.tar".
    const Case cases[] = {
        {"a.b.c", "a.b.c", ".c", "a.b"},
        {"/x/y/photo.TIF", "photo.TIF", ".TIF", "photo"},
        {".hidden", ".hidden", "", ".hidden"},
        {"name.", "name.", "", "name."},
        {"dir/name..", "name..", "", "name.."},
        {"noext", "noext", "", "noext"},
        {"folder/sub/", "sub", "", "sub"},
        {"folder/file.tar.gz/.", "file.tar.gz", ".gz", "file.tar"},
        {"a/..", "..", "", ".."},
        {"/", "", "", ""},
        {".", "", "", ""},
        {"", "", "", ""},
        {"..x", "..x", ".x", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_name(c.path), c.name);
        EXPECT_EQ(path_suffix(c.path), c.suffix);
        EXPECT_EQ(path_stem(c.path), c.stem);
    }
}

TEST(Paths, TextIsThePurePathForm) {
    // Two leading slashes stay, while three become one. ".." stays as well, because if a is a
    // link, a/../b need not be b.
    const std::pair<const char*, const char*> cases[] = {
        {"data//set/./", "data/set"}, {"", "."}, {".", "."}, {"./a", "a"}, {"/", "/"},
        {"//srv/x", "//srv/x"}, {"///srv", "/srv"}, {"a/../b", "a/../b"}, {"/x/./y//", "/x/y"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(path_text(in), out) << in;
}

TEST(Paths, CaptureSortIgnoresCaseThenUsesRawBytes) {
    std::vector<fs::path> names = {"d/IMG_2.jpg", "d/img_10.jpg", "d/img_1.jpg", "d/Img_1.jpg",
                                   "d/\xc3\x89t\xc3\xa9.png", "d/zz.png"};
    // Img_1 and img_1 tie without case, so the bytes decide and 'I' (0x49) comes before 'i'
    // (0x69). Digits compare as characters, which puts img_10 before IMG_2, and the byte 0xC3
    // sorts after 'z'.
    std::sort(names.begin(), names.end(), capture_sort_less);
    const std::vector<fs::path> expected = {"d/Img_1.jpg", "d/img_1.jpg", "d/img_10.jpg", "d/IMG_2.jpg",
                                            "d/zz.png", "d/\xc3\x89t\xc3\xa9.png"};
    EXPECT_EQ(names, expected);
    // std::sort needs an order in which no element is less than itself.
    EXPECT_FALSE(capture_sort_less("d/a.jpg", "d/a.jpg"));
}

TEST(Paths, ExistenceTestsAnswerFalseForEveryKindOfNotFound) {
    TempDir dir;
    write_text(dir / "file.txt", "x");
    fs::create_directory(dir / "folder");
    // A link may name a target that does not exist yet, which is how the two links can point at
    // each other.
    fs::create_symlink("loop_b", dir / "loop_a");
    fs::create_symlink("loop_a", dir / "loop_b");
    fs::create_symlink("file.txt", dir / "link_to_file");
    fs::create_symlink("missing", dir / "dangling");

    std::string with_nul = (dir / "file.txt").native();
    // The NUL lands before ".txt". A C call would stop there and look up "file" instead of the
    // whole name.
    with_nul.insert(with_nul.size() - 4, 1, '\0');

    struct Case {
        std::string label;
        fs::path path;
        bool exists, regular, directory;
    };
    const Case cases[] = {
        {"regular file", dir / "file.txt", true, true, false},
        {"folder", dir / "folder", true, false, true},
        {"link to file is followed", dir / "link_to_file", true, true, false},
        {"missing", dir / "nothing", false, false, false},
        {"dangling link", dir / "dangling", false, false, false},
        {"file used as a folder", dir / "file.txt" / "inside", false, false, false},
        {"loop of links", dir / "loop_a", false, false, false},
        {"name too long", dir / std::string(300, 'n'), false, false, false},
        {"contains NUL", fs::path(with_nul), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(path_exists(c.path), c.exists);
        // The qualifier is needed: an fs::path argument also brings in std::filesystem's function
        // of the same name, and the plain call would be ambiguous.
        EXPECT_EQ(support::is_regular_file(c.path), c.regular);
        EXPECT_EQ(support::is_directory(c.path), c.directory);
    }
}

TEST(Paths, FileStatGivesExactNanoseconds) {
    TempDir dir;
    const fs::path p = dir / "f.bin";
    write_text(p, "hello");
    // A time whose nanoseconds a double of seconds since the epoch cannot hold.
    const struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
    // At this size a double of seconds moves in steps of about 238 ns, so a time that passed
    // through one would miss the exact value below.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    const FileStat st = file_stat(p);
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(st.modified_ns, int64_t{1'700'000'000'123'456'789});
    EXPECT_THROW(file_stat(dir / "missing"), fs::filesystem_error);
}

TEST(Paths, ResolveGivesAbsolutePathWithLinksResolvedEvenWhenMissing) {
    TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_symlink("real", dir / "alias");
    // The temporary folder may itself be reached through a link, so the expected path starts from
    // its canonical form.
    const fs::path base = fs::canonical(dir.path());
    // alias becomes real, and ".." then cancels not_yet, although neither not_yet nor x.png
    // exists.
    EXPECT_EQ(resolve_path(dir / "alias" / "not_yet" / ".." / "x.png"), base / "real" / "x.png");
    EXPECT_TRUE(resolve_path("relative").is_absolute());
}
