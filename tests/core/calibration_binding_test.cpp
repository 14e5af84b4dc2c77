/*
 * Checks that a light calibration is accepted only for the ordered set of captures it was made
 * from. The first test pins the sampled content fingerprint that can be stored for a capture. The
 * fixture then writes three small captures and a calibration bound to them, and the tests change
 * files, paths or the JSON text before calling validate_calibration_capture_binding. That call has
 * three outcomes: true for a match, false when the document holds no binding, and a
 * CalibrationError whose message starts with a fixed prefix.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "morvane_capture/calibration.h"
#include "morvane_capture/calibration_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/support/hashing.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using morvane_capture::testing::TempDir;
using morvane_capture::testing::write_file;

namespace {

// Runs a callable and gives the text of the CalibrationError it throws, or an empty string when it
// throws none; the accepted rows of DocumentShapes rely on the latter.
const auto calibration_message = morvane_capture::testing::error_message<CalibrationError>;

// Repeatable bytes that depend on position and seed: with seed 7 they start 7, 38, 69, and
// position 8 gives 255 % 251 = 4. Files of equal size but different seeds therefore differ in
// content.
std::string pattern(size_t size, int seed) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) % 251);
    return s;
}

// The stream the fingerprint is defined over, assembled independently of the implementation.
std::string expected_fingerprint(const std::string& data) {
    std::string stream = "morvane-capture-sampled-content-v1";
    stream.push_back('\0');
    stream += std::to_string(data.size());
    stream.push_back('\0');
    stream += data.substr(0, 65536);
    if (data.size() > 65536) {
        // The tail never starts inside the head, so no byte is hashed twice. A size of 65537 gives
        // max(65536, 1) = 65536, a tail of one byte; 200000 gives 134464, which leaves bytes 65536
        // to 134463 out.
        const size_t tail = std::max<size_t>(65536, data.size() - 65536);
        stream += data.substr(tail, 65536);
    }
    return "sampled-v1:" + support::sha256_hex(stream);
}

// One light for each of the fixture's three images.
const std::vector<LightVector> LIGHTS3 = {{0.5, -0.25, 0.8}, {0.0, 0.0, 1.0}, {-0.6, 0.4, 0.7}};

}  // namespace

TEST(CaptureFingerprint, SamplesHeadAndTail) {
    TempDir dir;
    EXPECT_EQ(detail::FINGERPRINT_LABEL.size(), 34u);
    // The sizes sit on both sides of each boundary: 65536 is all head, 131072 is head and tail
    // with no gap, and 131073 is the first size with an unsampled byte.
    for (size_t size : {0u, 1u, 65535u, 65536u, 65537u, 131072u, 131073u, 200000u}) {
        const fs::path p = dir / ("f" + std::to_string(size));
        const std::string data = pattern(size, 7);
        write_file(p, data);
        const std::string fp = detail::capture_content_fingerprint(p);
        EXPECT_EQ(fp, expected_fingerprint(data)) << size;
        // 11 characters of "sampled-v1:" plus 64 hexadecimal digits.
        EXPECT_EQ(fp.size(), 75u);
    }
    // Frozen: fingerprints stored in calibration files must keep matching.
    write_file(dir / "golden", pattern(200000, 7));
    // The literal digests catch a change of format that was made in the implementation and in
    // expected_fingerprint alike.
    EXPECT_EQ(detail::capture_content_fingerprint(dir / "golden"),
              "sampled-v1:ccd0a36bccfd70bf2674e608af879869864f7f2a1e007f4fe64b87de82770027");
    EXPECT_EQ(detail::capture_content_fingerprint(dir / "f0"),
              "sampled-v1:87d230c22a8986d4ce199581276d22f367949923479ce4aa718c045cf63f6604");

    // Bytes between head and tail are not sampled; the tail's last byte is.
    std::string data = pattern(200000, 7);
    data[100000] ^= 0x55;
    write_file(dir / "middle", data);
    EXPECT_EQ(detail::capture_content_fingerprint(dir / "middle"), detail::capture_content_fingerprint(dir / "golden"));
    // This copy still carries the change at byte 100000, which was just shown to have no effect,
    // so the difference comes from the last byte alone.
    data[199999] ^= 0x55;
    write_file(dir / "end", data);
    EXPECT_NE(detail::capture_content_fingerprint(dir / "end"), detail::capture_content_fingerprint(dir / "golden"));
    EXPECT_THROW(detail::capture_content_fingerprint(dir / "missing"), std::system_error);
}

// Holds three captures of 1001, 1002 and 1003 bytes and a calibration bound to them in that order.
// The sizes differ so that exchanged files can be told apart by size alone.
class CaptureBinding : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 1; i <= 3; ++i) {
            images.push_back(dir / ("IMG_000" + std::to_string(i) + ".CR2"));
            write_file(images.back(), pattern(1000 + static_cast<size_t>(i), i));
        }
        calibration = dir / "lights" / "light_calibration.json";
        // Nothing here creates the "lights" folder, so write_light_calibration has to. Passing
        // image_paths is what puts the binding into the document; NoBindingIsFalse leaves it out.
        write_light_calibration(calibration, LIGHTS3, {.image_paths = images});
    }
    // Returns the error text, or an empty string when validation does not throw. The boolean
    // result is dropped, so an empty string does not tell a match from a missing binding; tests
    // that care call the function directly.
    std::string failure(std::span<const fs::path> paths) {
        return calibration_message([&] { validate_calibration_capture_binding(calibration, paths); });
    }

    TempDir dir;
    std::vector<fs::path> images;
    fs::path calibration;
    const std::string prefix = "Light calibration does not belong to the current ordered capture set: ";
};

TEST_F(CaptureBinding, MatchesAndSurvivesAMove) {
    EXPECT_TRUE(validate_calibration_capture_binding(calibration, images));
    // The whole folder moves, captures and calibration together, so a binding that compared full
    // paths would fail here.
    fs::rename(dir.path(), dir.path().string() + "-moved");
    std::vector<fs::path> moved;
    for (const auto& p : images) moved.push_back(fs::path(dir.path().string() + "-moved") / p.filename());
    EXPECT_TRUE(validate_calibration_capture_binding(fs::path(dir.path().string() + "-moved") / "lights" / "light_calibration.json", moved));
    // Moves the folder back so that dir names an existing folder again when the fixture is torn
    // down.
    fs::rename(dir.path().string() + "-moved", dir.path());
}

TEST_F(CaptureBinding, NoBindingIsFalse) {
    EXPECT_FALSE(validate_calibration_capture_binding(dir / "lights.txt", images));  // not even opened
    write_light_calibration(calibration, LIGHTS3);
    EXPECT_FALSE(validate_calibration_capture_binding(calibration, images));
    write_file(calibration, R"({"captures": [{"source_image": null}, {}, 5]})");
    // A null source_image, a missing one and an entry that is no object all count as unbound. With
    // no bound capture the number of paths is not compared either: three entries against none is
    // still false, not an error.
    EXPECT_FALSE(validate_calibration_capture_binding(calibration, {}));
    write_file(calibration, R"({"captures": []})");
    EXPECT_FALSE(validate_calibration_capture_binding(calibration, images));
}

TEST_F(CaptureBinding, MismatchDetails) {
    // Rename in letter case only.
    fs::rename(images[1], dir / "img_0002.CR2");
    std::vector<fs::path> renamed = images;
    renamed[1] = dir / "img_0002.CR2";
    EXPECT_EQ(failure(renamed), prefix + "capture 2 expects 'IMG_0002.CR2', found 'img_0002.CR2'");
    // Restores the name the calibration expects, so that the next case fails for its own reason.
    fs::rename(dir / "img_0002.CR2", images[1]);

    // Exchanged files of different sizes: reported at the earlier capture, by size.
    std::vector<fs::path> swapped = {images[0], images[2], images[1]};
    // After the three renames IMG_0002.CR2 holds 1003 bytes where 1002 were recorded, and
    // IMG_0003.CR2 holds 1002 instead of 1003. Both are wrong, and the first in capture order is
    // reported.
    fs::rename(images[1], dir / "tmp");
    fs::rename(images[2], images[1]);
    fs::rename(dir / "tmp", images[2]);
    EXPECT_EQ(failure(images), prefix + "capture 2 file size changed for 'IMG_0002.CR2'");

    // Same size, other content.
    write_light_calibration(calibration, LIGHTS3, {.image_paths = images});
    // The calibration was just rewritten for the exchanged files, so capture 2 is now recorded
    // with 1003 bytes made from seed 3. Seed 9 at the same length passes the size check and leaves
    // only the content to differ.
    std::string data = pattern(1003, 9);
    write_file(images[1], data);
    EXPECT_EQ(failure(images), prefix + "capture 2 content changed for 'IMG_0002.CR2'");

    // A capture deleted after calibration: the OS description follows the prefix.
    fs::remove(images[0]);
    // Capture 2 still has the wrong content from the step above, but the missing capture 1 is met
    // first and ends the check.
    EXPECT_EQ(failure(images), prefix + std::error_code(ENOENT, std::system_category()).message());
}

TEST_F(CaptureBinding, DocumentShapes) {
    // Names nested 996 levels (1000 in all, the most a document may have) and far deeper.
    const auto nested_name = [](int levels) {
        std::string name;
        for (int level = 0; level < levels; ++level) name += R"({"a": )";
        return name + "1" + std::string(static_cast<size_t>(levels), '}');
    };
    // The name sits inside four containers (root, captures, capture, source_image), hence 996 + 4
    // = 1000 levels. The text before it is 40 characters long and each level adds 6, so the first
    // brace too deep is at 40 + 996 * 6 = 6016, the position in the last row's message.
    const auto bound = [](const std::string& first_name) {
        return R"({"captures": [{"source_image": {"name": )" + first_name +
               R"(}}, {"source_image": {"name": "IMG_0002.CR2"}}, {"source_image": {"name": "IMG_0003.CR2"}}]})";
    };
    // An empty detail marks a document that is accepted. One bound capture makes the binding
    // count, so unbound neighbours are then an error. Size and hash are optional, and null means
    // not recorded; a size is compared as a number, so 1001.0 matches while "1001" and 1001.5 do
    // not. A name of the wrong type is printed as JSON, cut off after eight levels.
    const struct {
        std::string text;
        std::string detail;
    } rows[] = {
        {R"({"captures": [{"source_image": {"name": "IMG_0001.CR2"}}, {}, {}]})", "capture source-image binding is incomplete"},
        {R"({"captures": [{"source_image": {"name": "IMG_0001.CR2"}}, {"source_image": "IMG_0002.CR2"}, {"source_image": {"name": "IMG_0003.CR2"}}]})",
         "capture source-image binding is incomplete"},
        {R"({"captures": 3})", "captures must be an array"},
        {"[]", "root must be an object"},
        {R"({"captures": [{"source_image": {"name": "IMG_0001.CR2"}}, {"source_image": {"name": "IMG_0002.CR2"}}, {"source_image": {"name": "IMG_0003.CR2"}}]})", ""},
        {R"({"captures": [{"source_image": {"name": "IMG_0001.CR2", "size": 1001.0}}, {"source_image": {"name": "IMG_0002.CR2", "size": null, "sampled_content_sha256": null}}, {"source_image": {"name": "IMG_0003.CR2"}}]})", ""},
        {R"({"captures": [{"source_image": {"name": "IMG_0001.CR2", "size": "1001"}}, {"source_image": {"name": "IMG_0002.CR2"}}, {"source_image": {"name": "IMG_0003.CR2"}}]})",
         "capture 1 file size changed for 'IMG_0001.CR2'"},
        {R"({"captures": [{"source_image": {"name": "IMG_0001.CR2", "size": 1001.5}}, {"source_image": {"name": "IMG_0002.CR2"}}, {"source_image": {"name": "IMG_0003.CR2"}}]})",
         "capture 1 file size changed for 'IMG_0001.CR2'"},
        {R"({"captures": [{"source_image": {"name": 7}}, {"source_image": {"name": "IMG_0002.CR2"}}, {"source_image": {"name": "IMG_0003.CR2"}}]})",
         "capture 1 expects 7, found 'IMG_0001.CR2'"},
        {R"({"captures": [{"source_image": {"name": "IMG_0001.CR2", "sampled_content_sha256": 5}}, {"source_image": {"name": "IMG_0002.CR2"}}, {"source_image": {"name": "IMG_0003.CR2"}}]})",
         "capture 1 content changed for 'IMG_0001.CR2'"},
        {bound(nested_name(996)),
         "capture 1 expects {\"a\": {\"a\": {\"a\": {\"a\": {\"a\": {\"a\": {\"a\": {\"a\": \u2026}}}}}}}}, found 'IMG_0001.CR2'"},
        {bound(nested_name(100000)), "arrays and objects nested more than 1000 levels deep (char 6016)"},
    };
    for (const auto& r : rows) {
        write_file(calibration, r.text);
        EXPECT_EQ(failure(images), r.detail.empty() ? "" : prefix + r.detail) << r.text.substr(0, 200);
    }
    // A number beyond the double range fails like any other syntax error (in the parser's words).
    write_file(calibration, R"({"captures": [], "x": 1e400})");
    const std::string overflow = failure(images);
    // The wording after the prefix belongs to the parser, so the test only asks that the prefix
    // comes first and that some text follows it.
    EXPECT_EQ(overflow.rfind(prefix, 0), 0u) << overflow;
    EXPECT_GT(overflow.size(), prefix.size());
}

TEST_F(CaptureBinding, CountMismatch) {
    std::vector<fs::path> twelve;
    std::string captures;
    for (int i = 0; i < 12; ++i) {
        std::string name(1, 'c');
        name += std::to_string(i);
        twelve.push_back(dir.path() / name);
        if (i) captures += ',';
        captures += R"({"source_image": {"name": "c)";
        captures += std::to_string(i);
        captures += "\"}}";
    }
    write_file(calibration, "{\"captures\": [" + captures + "]}");
    std::vector<fs::path> thirteen = twelve;
    // The thirteenth path has no entry in the document. None of the files exist, so the count has
    // to be compared before any capture is opened.
    thirteen.push_back(dir / "c12");
    EXPECT_EQ(failure(thirteen), prefix + "binding has 12 images but this dataset has 13");
    EXPECT_TRUE(validate_calibration_capture_binding(calibration, twelve));  // name-only binding, files need not exist
    // The same error from the copy shows that the .JSON extension is recognised in upper case; a
    // name not taken for JSON would return false, as lights.txt does in NoBindingIsFalse.
    fs::copy_file(calibration, dir / "lights" / "upper.JSON");
    EXPECT_EQ(calibration_message([&] { validate_calibration_capture_binding(dir / "lights" / "upper.JSON", thirteen); }),
              prefix + "binding has 12 images but this dataset has 13");
}
