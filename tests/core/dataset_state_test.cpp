/*
 * Checks the JSON document that write_dataset_metadata leaves at .morvane/dataset.json under a
 * dataset's root, and which documents read_dataset_metadata accepts back. Comparing bytes with
 * golden files works because everything variable is pinned: Rock fixes names, sizes and
 * modification times, FixedClock fixes the time, and the random temporary path must not appear in
 * the output. The failure tests put an obstacle in the way of a write, then check the error, what
 * is left in the folder and that an earlier document survives.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <system_error>

#include "morvane_capture/dataset_state.h"
#include "morvane_capture/dataset_state_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/ids.h"
#include "support/image_fixtures.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using morvane_capture::testing::read_file;
using morvane_capture::testing::TempDir;
using morvane_capture::testing::sorted_names;
using morvane_capture::testing::write_file;

namespace {

void set_mtime(const fs::path& p, int64_t ns) {
    timespec t[2];
    // Splits the nanoseconds into the two timespec fields: 1700000000123456789 becomes 1700000000
    // s and 123456789 ns. A negative time would leave a negative remainder, which utimensat
    // rejects, so ns must not be below zero.
    t[0].tv_sec = t[1].tv_sec = ns / 1000000000;
    t[0].tv_nsec = t[1].tv_nsec = ns % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

std::string golden(const std::string& name) {
    return read_file(fs::path(MORVANE_SOURCE_DIR) / "tests/fixtures/dataset_state" / name);
}

// A fixed clock for one test.
class FixedClock {
public:
    // The clock is shared state set through a free function, so two FixedClock objects must not
    // overlap: the first one destroyed would clear the other's setting too.
    explicit FixedClock(std::chrono::system_clock::time_point t) {
        support::set_clock_for_tests([t] { return t; });
    }
    ~FixedClock() { support::set_clock_for_tests({}); }
};

std::chrono::system_clock::time_point at_us(int64_t us) {
    // The cast is explicit because the tick of system_clock differs between standard libraries,
    // and a conversion to a coarser tick does not happen implicitly.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::microseconds(us)));
}

// A dataset with a hand-written verdict. The captures are runs of 'x' and not images, so a real
// inspection would reject them; tests pass readiness along to keep the inspection out. dir must
// stay declared before root, whose initialiser uses it.
struct Rock {
    TempDir dir;
    fs::path root = dir / "rock";
    DatasetManifest manifest;
    DatasetReadiness readiness;
    Rock() {
        fs::create_directories(root / "lights");
        manifest.root = root;
        int size = 5;
        // The last name is split into two literals because a hex escape takes in every hex digit
        // that follows, and would otherwise swallow the c of "code".
        for (const char* name : {"IMG_0001.png", "IMG_0002.png", "\xc3\x9cn\xc3\xaf" "code.png"}) {
            manifest.images.push_back(root / name);
            // The files get 5, 6 and 7 bytes, so swapped entries show up in the document. The time
            // is set after writing, as writing would update it.
            write_file(manifest.images.back(), std::string(static_cast<size_t>(size++), 'x'));
            set_mtime(manifest.images.back(), 1700000000123456789);
        }
        manifest.masks.object_mask = root / "object_mask.png";
        // The values follow the declaration order of DatasetReadiness, so a field inserted there
        // shifts those after it. The mask is named but never created, so writing the document must
        // not depend on that file.
        readiness = DatasetReadiness{root,
                                     3,
                                     LightReadiness{root / "lights" / "light_calibration.json", 3, true, "JSON calibration", true},
                                     manifest.masks.object_mask,
                                     2,
                                     true,
                                     false,
                                     true,
                                     true,
                                     {"flat_calibration contains 2 images for 3 captures"}};
    }
};

}  // namespace

TEST(DatasetState, GoldenDocument) {
    Rock rock;
    FixedClock clock(at_us(1797535345123456));
    const fs::path written = write_dataset_metadata(rock.manifest, rock.readiness);
    EXPECT_EQ(written, rock.root / ".morvane" / "dataset.json");
    EXPECT_EQ(read_file(written), golden("dataset.json"));
    EXPECT_EQ(sorted_names(rock.root / ".morvane"), std::vector<std::string>{"dataset.json"});
}

TEST(DatasetState, InspectsWhenNotGivenAVerdict) {
    TempDir dir;
    fs::create_directory(dir / "rock");
    DatasetManifest m;
    // sub does not exist, so the path has to be normalised; asking the system to walk it would
    // fail.
    m.root = dir / "rock" / "sub" / "..";  // the name comes from the resolved root
    FixedClock clock(at_us(1797535345000000));
    write_dataset_metadata(m);
    EXPECT_EQ(read_file(dir / "rock" / ".morvane" / "dataset.json"), golden("empty_dataset.json"));
}

TEST(DatasetState, RelativePaths) {
    TempDir dir;
    const fs::path root = dir / "data";
    fs::create_directories(root / "lights");
    // data2 begins with the same characters as data, so a comparison of path strings without
    // regard to components would wrongly take it to lie inside the root.
    fs::create_directories(dir / "data2");
    write_file(dir / "outside.png", "x");
    fs::create_symlink(dir / "outside.png", root / "object_mask.png");
    const auto rel = [&](const fs::path& p) { return detail::relative_path(root, p).value_or("<null>"); };
    EXPECT_EQ(rel(root / "lights" / "light_calibration.json"), "lights/light_calibration.json");
    EXPECT_EQ(rel(root / "probe_mask.png"), "probe_mask.png");
    EXPECT_EQ(rel(root), ".");
    EXPECT_EQ(rel(root / "lights" / ".."), ".");
    EXPECT_EQ(rel(root / "object_mask.png"), (dir / "outside.png").string());  // link resolved, outside
    EXPECT_EQ(rel(dir / "data2" / "mask.png"), (dir / "data2" / "mask.png").string());
    EXPECT_FALSE(detail::relative_path(root, std::nullopt).has_value());
}

TEST(DatasetState, WriteFailures) {
    Rock rock;
    // A regular file in the way of ".morvane": the bare OS error.
    write_file(rock.root / ".morvane", "x");
    EXPECT_THROW(
        {
            try {
                // Any CaptureError is caught and reported here, so that only the unwrapped
                // filesystem error reaches EXPECT_THROW.
                write_dataset_metadata(rock.manifest, rock.readiness);
            } catch (const CaptureError&) {
                ADD_FAILURE() << "wrapped";
            }
        },
        std::filesystem::filesystem_error);
    fs::remove(rock.root / ".morvane");

    // A folder named "dataset.json": the replace fails, no temporary remains.
    fs::create_directories(rock.root / ".morvane" / "dataset.json");
    try {
        write_dataset_metadata(rock.manifest, rock.readiness);
        ADD_FAILURE() << "no error";
    } catch (const DatasetError& e) {
        // The message names the final path and not the temporary one, which the user would never
        // find; the system's error remains attached as the cause.
        EXPECT_EQ(std::string(e.what()),
                  "Could not save dataset readiness metadata: " + (rock.root / ".morvane" / "dataset.json").string());
        EXPECT_NE(nested_cause(e), nullptr);
    }
    EXPECT_EQ(sorted_names(rock.root / ".morvane"), std::vector<std::string>{"dataset.json"});
    fs::remove(rock.root / ".morvane" / "dataset.json");

    // A capture deleted after discovery: nothing is written, the previous document stays.
    write_dataset_metadata(rock.manifest, rock.readiness);
    const std::string before = read_file(rock.root / ".morvane" / "dataset.json");
    // Each capture's size and time are read from disk, so a missing one has to stop the write
    // before the old document is replaced.
    fs::remove(rock.manifest.images[1]);
    try {
        write_dataset_metadata(rock.manifest, rock.readiness);
        ADD_FAILURE() << "no error";
    } catch (const DatasetError& e) {
        EXPECT_EQ(std::string(e.what()), "Could not inspect capture image: " + rock.manifest.images[1].string());
    }
    EXPECT_EQ(read_file(rock.root / ".morvane" / "dataset.json"), before);
}

TEST(DatasetState, TemporaryName) {
    Rock rock;
    fs::path seen;
    // The hook sees each file operation with its path. If no temporary is ever opened, seen stays
    // empty and the check of its parent folder fails.
    support::ScopedFsFaultHook hook([&](support::FsOp op, const fs::path& p) {
        if (op == support::FsOp::open_temporary) seen = p;
        if (op == support::FsOp::sync) ADD_FAILURE() << "the state file is not synced";
    });
    write_dataset_metadata(rock.manifest, rock.readiness);
    const std::string prefix = "dataset.json." + std::to_string(::getpid()) + "-";
    const std::string name = seen.filename().string();
    EXPECT_EQ(seen.parent_path(), rock.root / ".morvane");
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    // With process id 4321 the prefix has 13 + 4 + 1 = 18 characters, so the whole name must have
    // 54.
    EXPECT_EQ(name.size(), prefix.size() + 32 + 4);
}

TEST(DatasetState, ReadBack) {
    Rock rock;
    write_dataset_metadata(rock.manifest, rock.readiness);
    const auto document = read_dataset_metadata(rock.root);
    ASSERT_TRUE(document.has_value());
    // This value is far above 2^53, so it survives only as an integer; passing it through a double
    // would change the last digits.
    EXPECT_EQ((*document)["captures"]["files"][0]["modified_ns"].get<int64_t>(), 1700000000123456789);
    EXPECT_EQ((*document)["dataset_name"], "rock");

    const fs::path p = rock.root / ".morvane" / "dataset.json";
    const std::string good = read_file(p);
    EXPECT_TRUE(read_dataset_metadata(rock.root).has_value());
    // Each document must give no value rather than an exception. Besides wrong or absent fields,
    // the list has true in place of the number 1, an array at the top level, a byte order mark
    // before an otherwise good document, a byte that is not UTF-8, a number too large for a
    // double, and 100000 nested arrays, which would exhaust the stack of a parser that recurses
    // without limit.
    for (const std::string& bad :
         {std::string(R"({"format": "morvane-capture-dataset", "version": 2})"),
          std::string(R"({"format": "other", "version": 1})"), std::string(R"({"version": 1})"),
          std::string(R"({"format": "morvane-capture-dataset", "version": true})"), std::string("[1]"),
          std::string("{broken"), "\xEF\xBB\xBF" + good, std::string("{\"format\": \"\xff\"}"),
          std::string(R"({"format": "morvane-capture-dataset", "version": 1, "x": 1e400})"),
          R"({"format": "morvane-capture-dataset", "version": 1, "x": )" + std::string(100000, '[') +
              std::string(100000, ']') + "}"}) {
        write_file(p, bad);
        EXPECT_FALSE(read_dataset_metadata(rock.root).has_value()) << bad.substr(0, 100);
    }
    // 1.0 equals 1 as a number, so the version is compared by value and not by how it is written.
    write_file(p, R"({"format": "morvane-capture-dataset", "version": 1.0, "x": []})");
    EXPECT_TRUE(read_dataset_metadata(rock.root).has_value());
    fs::remove(p);
    EXPECT_FALSE(read_dataset_metadata(rock.root).has_value());
    fs::create_directory(p);
    EXPECT_FALSE(read_dataset_metadata(rock.root).has_value());
}

TEST(DatasetState, MessagesShowNameBytesThatAreNotUtf8AsReplacementCharacters) {
    TempDir dir;
    DatasetManifest manifest;
    manifest.root = dir / "r\xff";  // a Linux name that is not UTF-8
    const std::string shown = (dir / "r").string() + "\xEF\xBF\xBD";
    manifest.images = {manifest.root / "a.png"};
    // The folder blocks the final replace from the start, but the first call fails earlier, on the
    // missing a.png. Once that file exists, the second call gets as far as the replace, so both
    // messages are tested with one setup.
    fs::create_directories(manifest.root / ".morvane" / "dataset.json");
    const DatasetReadiness readiness{manifest.root, 1, LightReadiness{std::nullopt, 0, false, "Not found"}, std::nullopt, 0,
                                     true, true, true, true, {}};
    const auto dataset_message = morvane_capture::testing::error_message<DatasetError>;
    EXPECT_EQ(dataset_message([&] { write_dataset_metadata(manifest, readiness); }),
              "Could not inspect capture image: " + shown + "/a.png");
    write_file(manifest.images[0], "x");
    EXPECT_EQ(dataset_message([&] { write_dataset_metadata(manifest, readiness); }),
              "Could not save dataset readiness metadata: " + shown + "/.morvane/dataset.json");
}
