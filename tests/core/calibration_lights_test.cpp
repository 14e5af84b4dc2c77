/*
 * Tests the plain-text light file, with one vector of three words per line, and the validation
 * rules behind it. Text passes through UTF-8 decoding, line and word splitting, number parsing and
 * then validation of the whole set, and the expected messages fix which stage reports first. The
 * write tests check exact round trips and inject a failure at each file operation to show that the
 * previous file survives.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <system_error>

#include "morvane_capture/calibration.h"
#include "morvane_capture/calibration_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/support/file_system.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using morvane_capture::testing::TempDir;
using morvane_capture::testing::read_file;
using morvane_capture::testing::sorted_names;
using morvane_capture::testing::write_file;

namespace {

const auto calibration_message = morvane_capture::testing::error_message<CalibrationError>;

// A valid set whose squared lengths are 0.9525, 1 and 1.01.
const std::vector<LightVector> THREE = {{0.5, -0.25, 0.8}, {0.0, 0.0, 1.0}, {-0.6, 0.4, 0.7}};

}  // namespace

// The checks run in a fixed order over the whole set: empty, non-finite, too short, too long, then
// rank. In the second row the NaN in vector 2 is therefore reported although vector 3 is zero.
// Vector numbers in messages start at 1.
TEST(CalibrationLights, ValidationMessagesInOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::vector<LightVector> lights;
        std::string message;
    } rows[] = {
        {{}, "Light calibration contains no vectors in x/lights.txt"},
        {{{0, 0, 1}, {nan, 0, 1}, {0, 0, 0}}, "Light calibration contains a non-finite value in x/lights.txt"},
        {{{0, 0, 1}, {0, inf, 1}}, "Light calibration contains a non-finite value in x/lights.txt"},
        {{{0, 0, 0}, {0, 0, 1}}, "Light vector 1 is zero or too short to be valid in x/lights.txt"},
        // A too-short vector is reported even when a too-long one comes first.
        {{{0, 0, 1}, {0, 0, 1.3}, {1, 0, 0}, {0, 1, 0}, {0, 0, 0.7}}, "Light vector 5 is zero or too short to be valid in x/lights.txt"},
        {{{0, 0, 1}, {0, 0, 1.2500001}}, "Light vector 2 is not close to unit length in x/lights.txt"},
        {{{1, 0, 0}, {0, 1, 0}, {0.6, 0.8, 0}},
         "Light directions do not span three dimensions; choose at least three independent light positions in x/lights.txt"},
        {{{0, 0, 0.75}, {0, 1.25, 0}}, ""},          // both limits are inclusive
        {{{1, 0, 0}, {0.6, 0.8, 0}}, ""},            // two vectors skip the rank test
        {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6, 0.8, 0}}, ""},
    };
    for (const auto& r : rows) {
        // Nothing is read from this path; it serves only as the ending of the message. Without a
        // path, as in the last check, the " in ..." part is dropped.
        EXPECT_EQ(calibration_message([&] { validate_light_vectors(r.lights, fs::path("x/lights.txt")); }), r.message);
    }
    EXPECT_EQ(calibration_message([] { validate_light_vectors({}); }), "Light calibration contains no vectors");
}

// The limit is a ratio of 0.001 between the first and second argument, and it counts as too low.
// 0.002 against 2.0 gives the same ratio, so scale doesn't matter.
TEST(CalibrationLights, RankRatioBoundaryFails) {
    EXPECT_TRUE(detail::light_rank_too_low(0.001, 1.0));
    EXPECT_TRUE(detail::light_rank_too_low(0.002, 2.0));
    // nextafter gives the closest double above 0.001, so the smallest possible step over the limit
    // already passes.
    EXPECT_FALSE(detail::light_rank_too_low(std::nextafter(0.001, 1.0), 1.0));
    // Two zeros must count as too low. A plain quotient would be 0 / 0 = NaN, which compares false
    // with any limit.
    EXPECT_TRUE(detail::light_rank_too_low(0.0, 0.0));
}

TEST(CalibrationLights, ReadAcceptsTheWordGrammar) {
    // The words themselves: several of these values would make any light set invalid, so the
    // reader could not show them.
    const struct {
        // Digits may be missing on one side of the point, a plus sign and leading zeros are
        // allowed, and values too small for a double become zero with their sign kept.
        // "00012.5e-1" is 12.5 / 10 = 1.25.
        std::string word;
        double value;
    } rows[] = {{"1", 1.0},        {"-1.", -1.0},      {".5", 0.5},    {"+1e-3", 0.001},   {"1E+05", 1e5},
                {"1e-400", 0.0},   {"-1e-400", -0.0},  {"0.00", 0.0},  {"5e-324", 5e-324}, {"00012.5e-1", 1.25}};
    for (const auto& r : rows) {
        const double value = detail::parse_decimal_word(r.word);
        EXPECT_EQ(value, r.value) << r.word;
        // 0.0 == -0.0 is true, so the comparison above can't see a lost minus sign.
        EXPECT_EQ(std::signbit(value), std::signbit(r.value)) << r.word;
    }
    // The reader goes through that grammar.
    TempDir dir;
    const fs::path p = dir / "lights.txt";
    // The odd spellings still form a valid set: "+1E0" is 1, "1." is 1 and "00008e-1" is 0.8,
    // which gives the last vector length 1 with .6.
    write_file(p, "0 0 +1E0\n1. -0 0\n0 .6 00008e-1\n");
    const std::vector<LightVector> lights = read_lights(p);
    ASSERT_EQ(lights.size(), 3u);
    EXPECT_EQ(lights[0].z, 1.0);
    EXPECT_EQ(lights[1].x, 1.0);
    EXPECT_TRUE(std::signbit(lights[1].y));
    EXPECT_EQ(lights[2].y, 0.6);
    EXPECT_EQ(lights[2].z, 0.8);
    // These words pass the number grammar, with 1e400 overflowing to infinity, and are refused
    // later by the finite check. That is why the message differs from the one for non-numeric
    // words.
    for (const char* special : {"nan", "-Infinity", "INF", "+nAn", "1e400"}) {
        write_file(p, std::string("0 0 1\n1 0 0\n0 1 ") + special + "\n");
        EXPECT_EQ(calibration_message([&] { read_lights(p); }), "Light calibration contains a non-finite value in " + p.string())
            << special;
    }
}

TEST(CalibrationLights, ReadRejectsNonNumericWords) {
    TempDir dir;
    const fs::path p = dir / "lights.txt";
    const std::string message = "Light calibration contains a non-numeric value: " + p.string();
    // Includes forms that common number parsers take in part or in full, such as "0x10", "nan(1)"
    // or the leading part of "1e". A word must match the grammar as a whole.
    for (const char* word : {"1e", ".", "1_0", "0x10", "nan(1)", "1,", "--1", "1e+", "e5", "infinit", "\xd9\xa3"}) {
        write_file(p, std::string("0 0 1\n1 0 ") + word + "\n0 1 0\n");
        EXPECT_EQ(calibration_message([&] { read_lights(p); }), message) << word;
    }
    // A byte-order mark is part of the first word; bytes that are not UTF-8 fail wherever they are.
    write_file(p, "\xEF\xBB\xBF" "0 0 1\n1 0 0\n0 1 0\n");
    EXPECT_EQ(calibration_message([&] { read_lights(p); }), message);
    write_file(p, "0 0\n1 0 0\n0 1 0\n0 1 \xff\n");
    EXPECT_EQ(calibration_message([&] { read_lights(p); }), message);
    // The original decoding error must stay reachable as the nested cause. The check above has
    // already shown that this call throws, so the try block can't pass silently.
    try {
        read_lights(p);
    } catch (const CalibrationError& e) {
        EXPECT_NE(nested_cause(e), nullptr);
    }
}

TEST(CalibrationLights, ReadLinesAndWords) {
    TempDir dir;
    const fs::path p = dir / "lights.txt";
    const std::vector<LightVector> expected = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}};
    // All five texts must give the same vectors, whichever line end, blank lines or spacing they
    // use. The last literal is split after \xa8 so that the following 0 isn't taken into the hex
    // escape.
    for (const std::string& text : {std::string("0 0 1\n1 0 0\n0 1 0"), std::string("0 0 1\r\n1 0 0\r\n0 1 0\r\n"),
                                   std::string("0 0 1\r1 0 0\r0 1 0\r"), std::string("\n  \n0\t0   1\n\n1 0 0 \n0 1 0\n\n"),
                                   // U+2028 and U+3000 separate words without starting a line
                                   std::string("0\xe2\x80\xa8" "0 1\n1\xe3\x80\x80" "0 0\n0 1 0\n")}) {
        write_file(p, text);
        EXPECT_EQ(read_lights(p), expected) << text;
    }
    // Line numbers count blank lines and every kind of line end.
    write_file(p, "0 0 1\n\r\n\r1 0\n");
    EXPECT_EQ(calibration_message([&] { read_lights(p); }), "Expected three light-vector values at " + p.string() + ":4");
    // Without spaces this is one word, so the word count fails first. With spaces, as below, there
    // are three words and "0," fails as a number.
    write_file(p, "0,0,1\n");
    EXPECT_EQ(calibration_message([&] { read_lights(p); }), "Expected three light-vector values at " + p.string() + ":1");
    write_file(p, "0, 0, 1\n1 0 0\n0 1 0\n");
    EXPECT_EQ(calibration_message([&] { read_lights(p); }), "Light calibration contains a non-numeric value: " + p.string());
    write_file(p, "\n \n\t\n");
    EXPECT_EQ(calibration_message([&] { read_lights(p); }), "Light calibration contains no vectors in " + p.string());
    EXPECT_EQ(calibration_message([&] { read_lights(dir / "missing.txt"); }),
              "Could not read light calibration: " + (dir / "missing.txt").string());
    // A directory gives the same message as a missing file, with no system reason added.
    EXPECT_EQ(calibration_message([&] { read_lights(dir.path()); }), "Could not read light calibration: " + dir.path().string());
}

TEST(CalibrationLights, WriteGoldenAndBitExactRoundTrip) {
    TempDir dir;
    const fs::path p = dir / "lights" / "lights.txt";  // the folder does not exist yet
    std::vector<LightVector> lights = THREE;
    // Tiny components need the exponent form in the text, while the third one keeps the length
    // close to 1 and the vector valid.
    lights.push_back({1e-05, -3.5e-07, 1.0});
    write_lights(p, lights);
    EXPECT_EQ(read_file(p), read_file(fs::path(MORVANE_SOURCE_DIR) / "tests/fixtures/calibration/lights_example.txt"));
    EXPECT_EQ(sorted_names(p.parent_path()), std::vector<std::string>{"lights.txt"});

    // The fixed seed makes the generator yield the same sequence on each run, so a failure can be
    // repeated.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<LightVector> random;
    while (random.size() < 500) {
        LightVector v{u(rng), u(rng), u(rng)};
        if (random.size() % 7 == 0) v.x *= 1e-6;  // some components need the exponent form
        const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        // Drops draws too short to give a reliable direction, and avoids a division by nearly zero
        // below.
        if (len < 0.1) continue;
        // The new length lies between 0.8 and 1.2, inside the accepted range of 0.75 to 1.25, so
        // the writer can't refuse the set.
        const double scale = (0.8 + 0.4 * std::abs(u(rng))) / len;
        random.push_back({v.x * scale, v.y * scale, v.z * scale});
    }
    write_lights(p, random);
    const auto back = read_lights(p);
    ASSERT_EQ(back.size(), random.size());
    for (size_t i = 0; i < back.size(); ++i) {
        // Bit equality requires the text to carry enough digits, up to 17 significant ones, to
        // restore each double.
        EXPECT_EQ(std::memcmp(&back[i], &random[i], sizeof(LightVector)), 0) << i;
    }
}

TEST(CalibrationLights, FailedWritesKeepThePreviousFile) {
    TempDir dir;
    // An invalid set creates nothing at all.
    EXPECT_EQ(calibration_message([&] { write_lights(dir / "lights" / "lights.txt", std::vector<LightVector>{{0, 0, 0}}); }),
              "Light vector 1 is zero or too short to be valid in " + (dir / "lights" / "lights.txt").string());
    EXPECT_FALSE(fs::exists(dir / "lights"));

    const fs::path p = dir / "lights.txt";
    write_lights(p, THREE);
    const std::string before = read_file(p);
    // Covers each step from opening the temporary file to the rename. The hook lives inside the
    // loop body, so one step's failure is removed before the next is installed.
    for (support::FsOp failing : {support::FsOp::open_temporary, support::FsOp::write, support::FsOp::sync,
                                  support::FsOp::close, support::FsOp::rename}) {
        support::ScopedFsFaultHook hook([failing](support::FsOp op, const fs::path&) {
            if (op == failing) throw std::system_error(EIO, std::system_category(), "injected");
        });
        try {
            write_lights(p, std::vector<LightVector>{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}});
            // Reached only if the write succeeds despite the injected error; without it, such a
            // run could go unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const CalibrationError& e) {
            EXPECT_EQ(std::string(e.what()), "Could not write light calibration " + p.string() + ": " +
                                                 std::error_code(EIO, std::system_category()).message());
        }
        EXPECT_EQ(read_file(p), before);
        EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"lights.txt"});
    }
    // A folder that cannot be created is translated the same way.
    write_file(dir / "blocker", "x");
    EXPECT_EQ(calibration_message([&] { write_lights(dir / "blocker" / "lights.txt", THREE); })
                  .rfind("Could not write light calibration " + (dir / "blocker" / "lights.txt").string() + ": ", 0),
              0u);
}

TEST(CalibrationLights, TemporaryNameBesideTarget) {
    TempDir dir;
    const fs::path p = dir / "lights.txt";
    fs::path seen;
    // This hook only records the path and doesn't throw, so the write runs to its end.
    support::ScopedFsFaultHook hook([&](support::FsOp op, const fs::path& path) {
        if (op == support::FsOp::open_temporary) seen = path;
    });
    detail::atomic_write_text(p, "x\n");
    const std::string name = seen.filename().string();
    const std::string prefix = ".lights.txt." + std::to_string(::getpid()) + "-";
    // The temporary must share the target's folder, since a rename replaces a file atomically only
    // within one file system.
    EXPECT_EQ(seen.parent_path(), dir.path());
    // The name is the prefix with the process id, 32 further characters and ".tmp". ASSERT stops
    // the test here on a mismatch, before substr works with positions that may not exist.
    ASSERT_EQ(name.size(), prefix.size() + 32 + 4) << name;
    EXPECT_EQ(name.substr(0, prefix.size()), prefix);
    EXPECT_EQ(name.substr(name.size() - 4), ".tmp");
    EXPECT_EQ(read_file(p), "x\n");
}
