/*
 * Exercises the JSON light-calibration writer and reader against real files in temporary folders.
 * Written files are compared with golden fixtures or parsed back, and read vectors are compared
 * bit for bit. The failure tests compare exact message texts and check that a refused or broken
 * write leaves the folder as it was. Rename failures are injected through a scoped hook, which
 * stays active until its scope ends, so ordinary writes have to come before it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/calibration.h"
#include "morvane_capture/calibration_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/unicode.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using morvane_capture::testing::TempDir;
using morvane_capture::testing::read_file;
using morvane_capture::testing::sorted_names;
using morvane_capture::testing::write_file;

namespace {

// Runs a callable and gives the text of the CalibrationError it throws. The table tests rely on
// the text being empty when nothing is thrown.
const auto calibration_message = morvane_capture::testing::error_message<CalibrationError>;

// The path is built from the MORVANE_SOURCE_DIR macro, so finding a fixture doesn't depend on the
// test's working directory.
std::string golden(const std::string& name) {
    return read_file(fs::path(MORVANE_SOURCE_DIR) / "tests/fixtures/calibration" / name);
}

// Valid input for the writer: three vectors near unit length that span three dimensions (their
// determinant is -0.05). Option lists in the tests below need three entries to match it.
const std::vector<LightVector> THREE = {{0.5, -0.25, 0.8}, {0.0, 0.0, 1.0}, {-0.6, 0.4, 0.7}};

// memcmp is stricter than ==, since it also tells -0.0 from 0.0. ASSERT_EQ returns from this
// helper only: a size mismatch skips the loop and keeps it inside both vectors, but the calling
// test carries on.
void expect_same_bits(const std::vector<LightVector>& a, const std::vector<LightVector>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(LightVector)), 0) << i;
}

// Builds a highlight with a 200 by 200 preview, the scale for the hot-spot positions used below.
// The tests never create preview.jpg, so writing a calibration must not depend on that file
// existing.
ProbeHighlight frame(const fs::path& image) {
    return ProbeHighlight{image, image.parent_path() / "preview.jpg", {0, 0}, {200, 200}, 255.0};
}

}  // namespace

// The smallest document: vectors and no options. The "lights" folder doesn't exist beforehand, so
// the writer has to create it.
TEST(CalibrationFile, LightsOnlyGolden) {
    TempDir dir;
    const fs::path p = dir / "lights" / LIGHT_CALIBRATION_FILENAME;
    EXPECT_EQ(write_light_calibration(p, THREE), p);
    EXPECT_EQ(read_file(p), golden("lights_only.json"));
    expect_same_bits(read_light_calibration(p), THREE);
    // A single name in the folder shows that the temporary file used for writing is gone after
    // success.
    EXPECT_EQ(sorted_names(p.parent_path()), std::vector<std::string>{"light_calibration.json"});
}

// Covers the options together: geometry, frames, positions, review state and adjustment flags,
// with one entry per light in each list.
TEST(CalibrationFile, ProbeExampleGolden) {
    TempDir dir;
    const std::vector<std::string> contents = {"capture one", "", std::string()};
    // 300 rounds of all 256 byte values give 76,800 bytes, so the third image holds binary data,
    // including zero bytes and bytes that aren't UTF-8.
    std::string big;
    for (int k = 0; k < 300; ++k)
        for (int b = 0; b < 256; ++b) big.push_back(static_cast<char>(b));
    std::vector<ProbeHighlight> frames;
    for (int i = 0; i < 3; ++i) {
        const fs::path image = dir / ("IMG_000" + std::to_string(i + 1) + ".tif");
        // The third entry of contents is never used, because index 2 takes the large binary text
        // instead.
        write_file(image, i == 2 ? big : contents[i]);
        frames.push_back(frame(image));
    }
    const fs::path p = dir / "lights" / LIGHT_CALIBRATION_FILENAME;
    // With a 200-pixel preview, the positions {100, 100}, {200, 100} and {0, 50} are the centre,
    // the right edge and a point on the left edge halfway between top and centre.
    write_light_calibration(p, THREE,
                            {.geometry = ProbeGeometry{{4000, 3000}, {1000.0, 800.0}, 50.0},
                             .frames = frames,
                             .positions = std::vector<HighlightPosition>{{100, 100}, {200, 100}, {0, 50}},
                             .reviewed = true,
                             .manually_adjusted = std::vector<bool>{false, true, false}});
    EXPECT_EQ(read_file(p), golden("probe_example.json"));
    expect_same_bits(read_light_calibration(p), THREE);
    // The binding check gets the paths in frame order, one for each light, and the images haven't
    // changed since the write.
    std::vector<fs::path> images;
    for (const auto& f : frames) images.push_back(f.image_path);
    EXPECT_TRUE(validate_calibration_capture_binding(p, images));
}

// Names with non-ASCII letters, a control character and quotes have to survive JSON escaping. The
// golden file fixes how they are written, and the binding check shows that they still match the
// real files.
TEST(CalibrationFile, NamesWrittenAsThemselves) {
    TempDir dir;
    // The first literal is split because a hex escape takes in every hex digit that follows:
    // without the break, the "c" of "code" would become part of \xaf.
    const std::vector<std::string> names = {"\xc3\x9cn\xc3\xaf" "code.tif", "tab\x1f.tif", "plain \"q\".tif"};
    std::vector<fs::path> images;
    for (size_t i = 0; i < names.size(); ++i) {
        images.push_back(dir / names[i]);
        // Gives each image a different size and content ("a", "bb", "ccc"), so that a mix-up
        // between captures would show in the golden file.
        write_file(images.back(), std::string(i + 1, static_cast<char>('a' + i)));
    }
    const fs::path p = dir / "light_calibration.json";
    write_light_calibration(p, THREE, {.source = "imported-morvane-calibration", .image_paths = images});
    EXPECT_EQ(read_file(p), golden("imported_names.json"));
    EXPECT_TRUE(validate_calibration_capture_binding(p, images));
}

TEST(CalibrationFile, HotSpotsNeedFramesAndPositions) {
    TempDir dir;
    write_file(dir / "a.tif", "a");
    // The same image stands behind all three frames. Repeated paths are accepted; only the number
    // of frames has to match the lights.
    const std::vector<ProbeHighlight> frames(3, frame(dir / "a.tif"));
    const std::vector<HighlightPosition> positions = {{100, 100}, {200, 100}, {0, 50}};
    const fs::path p = dir / "c.json";
    // There is no geometry here, so the document has a null probe and no pixel hot spots, while
    // the normalized ones need only frames and positions.
    write_light_calibration(p, THREE, {.frames = frames, .positions = positions});
    const auto doc = detail::read_light_calibration_document(p);
    // Position {0, 50} on the 200-pixel preview becomes 0 / 200 * 2 - 1 = -1.0 and 50 / 200 * 2 -
    // 1 = -0.5.
    EXPECT_EQ(doc["captures"][2]["hotspot_probe_normalized"], nlohmann::ordered_json::parse("[-1.0, -0.5]"));
    EXPECT_FALSE(doc["captures"][2].contains("hotspot_image_pixels"));
    EXPECT_TRUE(doc["probe"].is_null());
    // With only one of the two lists, the write still succeeds and leaves the hot spot out. Both
    // calls replace the same file, so each result is read before the next write.
    write_light_calibration(p, THREE, {.frames = frames});
    EXPECT_FALSE(detail::read_light_calibration_document(p)["captures"][0].contains("hotspot_probe_normalized"));
    write_light_calibration(p, THREE, {.positions = positions});
    EXPECT_FALSE(detail::read_light_calibration_document(p)["captures"][0].contains("hotspot_probe_normalized"));
}

// Each option set is refused before the writer creates anything, even the target's parent folder.
TEST(CalibrationFile, WriterChecksBeforeWriting) {
    TempDir dir;
    const fs::path p = dir / "lights" / "light_calibration.json";
    write_file(dir / "a.tif", "a");
    write_file(dir / "b.tif", "b");
    const auto f = frame(dir / "a.tif");
    // The first row has both a wrong frame count and a wrong position count, and the frame message
    // wins, which fixes the order of those checks. An empty positions list is not the same as an
    // absent one: it counts as 0 against 3 lights and fails. In the path-order row every file
    // exists, so only the swapped order can cause the error.
    const struct {
        LightCalibrationWriteOptions options;
        std::string message;
    } rows[] = {
        {{.frames = std::vector<ProbeHighlight>(2, f), .positions = std::vector<HighlightPosition>(2)},
         "Highlight frame count does not match the light-vector count"},
        {{.frames = std::vector<ProbeHighlight>(3, f), .positions = std::vector<HighlightPosition>(2)},
         "Hot-spot count does not match the light-vector count"},
        {{.positions = std::vector<HighlightPosition>{}}, "Hot-spot count does not match the light-vector count"},
        {{.manually_adjusted = std::vector<bool>(4)}, "Adjustment-state count does not match the light-vector count"},
        {{.image_paths = std::vector<fs::path>(2)}, "Capture image count does not match the light-vector count"},
        {{.frames = std::vector<ProbeHighlight>{frame(dir / "a.tif"), frame(dir / "b.tif"), f},
          .image_paths = std::vector<fs::path>{dir / "b.tif", dir / "a.tif", dir / "a.tif"}},
         "Capture image paths do not match the probe-highlight frame order"},
        {{.image_paths = std::vector<fs::path>{dir / "a.tif", dir / "missing.tif", dir / "a.tif"}},
         "Could not bind light calibration to capture image " + (dir / "missing.tif").string() + ": " +
             std::error_code(ENOENT, std::system_category()).message()},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(calibration_message([&] { write_light_calibration(p, THREE, r.options); }), r.message);
        // The successful writes create this folder, so its absence shows that the checks ran
        // before any directory was made.
        EXPECT_FALSE(fs::exists(dir / "lights"));
    }
    // A zero image side or preview width would divide by zero: refused before anything exists.
    EXPECT_THROW(write_light_calibration(p, THREE, {.geometry = ProbeGeometry{{0, 480}, {1.0, 1.0}, 1.0}}), std::domain_error);
    // Only the middle frame gets the zero preview size, so a check of the first frame alone would
    // miss it.
    std::vector<ProbeHighlight> zero_width(3, f);
    zero_width[1].preview_size = {0, 0};
    EXPECT_THROW(write_light_calibration(p, THREE, {.frames = zero_width, .positions = std::vector<HighlightPosition>(3)}),
                 std::domain_error);
    EXPECT_FALSE(fs::exists(dir / "lights"));
}

// The frames use a path relative to the working directory and image_paths a detour through
// "sub/..". As plain text they differ, so the write succeeds only if both are resolved to the same
// file first.
TEST(CalibrationFile, FrameOrderComparesResolvedPaths) {
    TempDir dir;
    write_file(dir / "a.tif", "a");
    // The folder must exist, because the file system can't resolve "sub/.." through a missing
    // directory.
    fs::create_directory(dir / "sub");
    const fs::path relative = fs::relative(dir / "a.tif");
    const fs::path p = dir / "c.json";
    write_light_calibration(p, THREE,
                            {.frames = std::vector<ProbeHighlight>(3, frame(relative)),
                             .image_paths = std::vector<fs::path>(3, dir / "sub" / ".." / "a.tif")});
    EXPECT_EQ(detail::read_light_calibration_document(p)["captures"][0]["source_image"]["name"], "a.tif");
}

// A missing image behind a frame is tolerated, and its entry keeps just the name. This differs
// from image_paths, where a missing file makes the whole write fail.
TEST(CalibrationFile, FrameIdentityKeepsWhatCouldBeRead) {
    TempDir dir;
    write_file(dir / "a.tif", "a");
    const fs::path p = dir / "c.json";
    write_light_calibration(p, THREE,
                            {.frames = std::vector<ProbeHighlight>{frame(dir / "a.tif"), frame(dir / "gone.tif"),
                                                                   frame(dir / "a.tif")}});
    const auto doc = detail::read_light_calibration_document(p);
    EXPECT_EQ(doc["captures"][1]["source_image"], nlohmann::ordered_json::parse(R"({"name": "gone.tif"})"));
    EXPECT_EQ(doc["captures"][0]["source_image"]["size"], 1);
}

// A file name with a byte that isn't UTF-8 can't go into JSON as it is, so U+FFFD takes its place.
// The binding check must still accept the real path, although the stored name no longer has the
// same bytes.
TEST(CalibrationFile, UndecodableNameUsesReplacementCharacter) {
    TempDir dir;
    std::vector<fs::path> images;
    for (const char* name : {"a\xff.tif", "b.tif", "c.tif"}) {
        images.push_back(dir / name);
        write_file(images.back(), name);
    }
    const fs::path p = dir / "c.json";
    write_light_calibration(p, THREE, {.image_paths = images});
    EXPECT_EQ(detail::read_light_calibration_document(p)["captures"][0]["source_image"]["name"], "a\xef\xbf\xbd.tif");
    EXPECT_TRUE(validate_calibration_capture_binding(p, images));
}

// The failure comes at the rename, after the new content has gone to a temporary file. The old
// target must stay untouched and the temporary must be removed.
TEST(CalibrationFile, FailedWriteKeepsPreviousFile) {
    TempDir dir;
    const fs::path p = dir / "light_calibration.json";
    write_light_calibration(p, THREE);
    const std::string before = read_file(p);
    support::ScopedFsFaultHook hook([](support::FsOp op, const fs::path&) {
        if (op == support::FsOp::rename) throw std::system_error(ENOSPC, std::system_category(), "injected");
    });
    // The expected text ends with the message of the error code alone, so the "injected" text
    // given to the exception must not appear in it.
    EXPECT_EQ(calibration_message([&] { write_light_calibration(p, THREE, {.reviewed = true}); }),
              "Could not write light calibration " + p.string() + ": " + std::error_code(ENOSPC, std::system_category()).message());
    EXPECT_EQ(read_file(p), before);
    EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"light_calibration.json"});
}

// Pairs each malformed document with the exact reason reported after the path, followed by cases
// where only the start of the message is fixed.
TEST(CalibrationFile, ReaderReasons) {
    TempDir dir;
    const std::string direction = R"("light_direction": [0.0, 0.0, 1.0])";
    // Assembles a document from raw JSON snippets, and an empty count leaves capture_count out.
    // The text before the version is 51 characters long, so the 1000th "[" of a nested version
    // stands at offset 51 + 999 = 1050, the position named in the nesting row. The root object is
    // level 1, which makes that bracket level 1001.
    const auto doc = [&](const std::string& version, const std::string& captures, const std::string& count) {
        return R"({"format": "morvane-light-calibration", "version": )" + version + R"(, "captures": )" + captures +
               (count.empty() ? "" : R"(, "capture_count": )" + count) + "}";
    };
    const std::string good_captures = "[{\"index\": 0, " + direction + "}, {\"index\": 1, \"light_direction\": [1, 0, 0]}, "
                                      "{\"index\": 2, \"light_direction\": [0, 1, 0]}]";
    // Version 1.0 and count 3.0 are accepted like 1 and 3, while the string "1" and true are
    // refused as versions. The nesting rows sit on both sides of the limit: 999 brackets plus the
    // root make exactly 1000 levels and reach the version check.
    const struct {
        std::string text;
        std::string reason;  // "" when the file reads
    } rows[] = {
        {doc("1", good_captures, "3"), ""},
        {doc("1.0", good_captures, "3.0"), ""},
        {"\xEF\xBB\xBF" + doc("1", good_captures, "3"), "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {doc("2", good_captures, "3"), "unsupported version 2"},
        {doc("1.5", good_captures, "3"), "unsupported version 1.5"},
        {doc("\"1\"", good_captures, "3"), "unsupported version '1'"},
        {doc("true", good_captures, "3"), "unsupported version true"},
        // Nesting: up to 1000 levels in all (the root is one) read, and messages show the first
        // levels; deeper documents are refused before the parser, whose copies recurse per level.
        {doc(std::string(999, '[') + std::string(999, ']'), good_captures, "3"), "unsupported version [[[[[[[[\u2026]]]]]]]]"},
        {doc(std::string(100000, '[') + std::string(100000, ']'), good_captures, "3"),
         "arrays and objects nested more than 1000 levels deep (char 1050)"},  // the version's 1000th "["
        {R"({"format": "other", "version": 1})", "unknown calibration format"},
        {"[1, 2]", "root must be an object"},
        {doc("1", "{}", "0"), "captures must be an array"},
        {doc("1", "[{\"index\": 1, " + direction + "}]", "1"), "capture indices must be consecutive and ordered from zero"},
        {doc("1", "[3]", "1"), "capture indices must be consecutive and ordered from zero"},
        {doc("1", "[{\"index\": true, " + direction + "}]", "1"), "capture indices must be consecutive and ordered from zero"},
        {doc("1", R"([{"index": 0, "light_direction": [0, 0, 1, 0]}])", "1"), "capture 0 has no three-value light direction"},
        {doc("1", good_captures, ""), "capture_count does not match the captures array"},
        {doc("1", good_captures, "true"), "capture_count does not match the captures array"},
    };
    const fs::path p = dir / "light_calibration.json";
    for (const auto& r : rows) {
        write_file(p, r.text);
        const std::string message = calibration_message([&] { read_light_calibration(p); });
        if (r.reason.empty())
            EXPECT_EQ(message, "") << r.text.substr(0, 200);
        else
            EXPECT_EQ(message, "Could not read light calibration " + p.string() + ": " + r.reason) << r.text.substr(0, 200);
    }
    // Prefix only: the wording after the colon is the parser's or the converter's.
    const std::string prefix = "Could not read light calibration " + p.string() + ": ";
    // The inputs are trailing text, a number too large for a double, an unquoted non-ASCII
    // character, null and a string as components, and a byte that isn't UTF-8. The last one is
    // wrapped in std::string because the braced list needs a single element type.
    for (const std::string& text : {doc("1", good_captures, "3") + " x", doc("1e400", good_captures, "3"),
                                   doc("\xc3\xa9", good_captures, "3"), doc("1", R"([{"index": 0, "light_direction": [0, null, 1]}])", "1"),
                                   doc("1", R"([{"index": 0, "light_direction": [0, "0", 1]}])", "1"), std::string("{\"a\": \"\xff\"}")}) {
        write_file(p, text);
        const std::string message = calibration_message([&] { read_light_calibration(p); });
        // rfind with start 0 can match only at the beginning, so this is a prefix test. The size
        // check below then requires some reason after the colon.
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << text << " -> " << message;
        EXPECT_GT(message.size(), prefix.size()) << text;
        // The parser's text quotes the bytes it stopped at; the message stays UTF-8 all the same.
        EXPECT_TRUE(support::decode_utf8_strict(message).has_value()) << message;
    }
    // Empty captures reach the light-set rule, whose message arrives unchanged.
    write_file(p, doc("1", "[]", "0"));
    EXPECT_EQ(calibration_message([&] { read_light_calibration(p); }), "Light calibration contains no vectors in " + p.string());
    // A missing .json file is reported with the system's reason, while a missing .txt file goes to
    // the plain-text reader, whose message has only the path.
    EXPECT_EQ(calibration_message([&] { read_light_calibration(dir / "none.json"); }),
              "Could not read light calibration " + (dir / "none.json").string() + ": " +
                  std::error_code(ENOENT, std::system_category()).message());
    EXPECT_EQ(calibration_message([&] { read_light_calibration(dir / "none.txt"); }),
              "Could not read light calibration: " + (dir / "none.txt").string());
}

// The .json suffix is matched without regard to case, and other names or a missing suffix lead to
// the plain-text reader. Each file is written in the format its name should select, so a wrong
// choice would fail to parse.
TEST(CalibrationFile, SuffixChoosesTheReader) {
    TempDir dir;
    write_light_calibration(dir / "upper.JSON", THREE);
    expect_same_bits(read_light_calibration(dir / "upper.JSON"), THREE);
    write_lights(dir / "lights", THREE);  // no suffix: the legacy file
    expect_same_bits(read_light_calibration(dir / "lights"), THREE);
    write_lights(dir / "lights.txt", THREE);
    expect_same_bits(read_light_calibration(dir / "lights.txt"), THREE);
    // Extra members are ignored at every level.
    write_file(dir / "extra.json", R"({"format": "morvane-light-calibration", "version": 1, "new": {"a": 1},
        "captures": [{"index": 0, "light_direction": [0.0, 0.0, 1.0], "x": [1]}], "capture_count": 1})");
    // One vector is enough here, because the test for three independent directions doesn't apply
    // to so small a set.
    expect_same_bits(read_light_calibration(dir / "extra.json"), {{0.0, 0.0, 1.0}});
}

// Error texts must stay valid UTF-8 even when the path isn't. The calls cover both readers, vector
// validation, the mask reader and the writers, each with the same undecodable folder.
TEST(CalibrationFile, MessagesShowNameBytesThatAreNotUtf8AsReplacementCharacters) {
    TempDir dir;
    const fs::path folder = dir / "l\xff";  // a Linux name that is not UTF-8
    // The readable part of the path is kept, and the single byte 0xff becomes one U+FFFD.
    const std::string shown = (dir / "l").string() + "\xEF\xBF\xBD";
    fs::create_directories(folder);
    // Two words instead of three, so the reader opens the file and then fails with a message that
    // holds both path and line number.
    write_file(folder / "short.txt", "0 0\n");
    // An all-zero mask can be read but marks no probe pixel, which leads to the "empty" message
    // rather than the "could not read" one.
    cv::imwrite((folder / "black.png").string(), cv::Mat::zeros(8, 8, CV_8UC1));
    const std::string enoent = std::error_code(ENOENT, std::system_category()).message();
    const std::string enospc = std::error_code(ENOSPC, std::system_category()).message();
    // std::function gives the lambdas, which all have different types, one common type for the
    // table.
    const struct {
        std::function<void()> call;
        std::string message;
    } rows[] = {
        {[&] { read_light_calibration(folder / "lights.txt"); }, "Could not read light calibration: " + shown + "/lights.txt"},
        {[&] { read_light_calibration(folder / "short.txt"); }, "Expected three light-vector values at " + shown + "/short.txt:1"},
        {[&] { read_light_calibration(folder / "none.json"); },
         "Could not read light calibration " + shown + "/none.json: " + enoent},
        {[&] { validate_light_vectors({}, folder / "lights.txt"); }, "Light calibration contains no vectors in " + shown + "/lights.txt"},
        {[&] { probe_geometry_from_mask(folder / "none.png"); }, "Could not read probe mask: " + shown + "/none.png"},
        {[&] { probe_geometry_from_mask(folder / "black.png"); }, "Probe mask is empty: " + shown + "/black.png"},
        {[&] { write_light_calibration(folder / "lights.json", THREE, {.image_paths = std::vector<fs::path>(3, folder / "x.png")}); },
         "Could not bind light calibration to capture image " + shown + "/x.png: " + enoent},
    };
    for (const auto& r : rows) EXPECT_EQ(calibration_message(r.call), r.message);

    // Installed after the table, so from here on renames fail. The three writers below, for text,
    // JSON and mask image, all reach that step and put their own wording before the system's
    // reason.
    support::ScopedFsFaultHook hook([](support::FsOp op, const fs::path&) {
        if (op == support::FsOp::rename) throw std::system_error(ENOSPC, std::system_category(), "injected");
    });
    EXPECT_EQ(calibration_message([&] { write_lights(folder / "lights.txt", THREE); }),
              "Could not write light calibration " + shown + "/lights.txt: " + enospc);
    EXPECT_EQ(calibration_message([&] { write_light_calibration(folder / "lights.json", THREE); }),
              "Could not write light calibration " + shown + "/lights.json: " + enospc);
    EXPECT_EQ(calibration_message([&] { write_circular_probe_mask(folder / "probe_mask.png", {20, 20}, {10, 10}, 5); }),
              "Could not save probe mask " + shown + "/probe_mask.png: " + enospc);
}
