/*
 * Checks that ProcessingOptions::validate() accepts good settings and answers bad ones with
 * std::invalid_argument carrying an exact message, then checks the backend name conversions and
 * that a pipeline run rejects a missing input. The fixture builds a small temporary folder and
 * hands out options that pass, and each test breaks those options in a chosen way before
 * validating. Many table rows break two rules at once, so the message that comes back proves which
 * rule is tested first. The order of the rules is therefore part of what is pinned here, not just
 * their wording.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "morvane_capture/config.h"
#include "morvane_capture/morvane_capture.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using morvane_capture::testing::TempDir;

namespace {

// Every ordered comparison with NaN is false, so a range check written as "x < 0 || x >= 1" would
// let it through. The NaN rows exist to catch that.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// In C++20 a char8_t literal does not convert to std::string, so the UTF-8 bytes are reinterpreted
// unchanged. Reading stops at the first null byte.
std::string u8(const char8_t* text) {
    return std::string(reinterpret_cast<const char*>(text));
}

// Takes a string as its unit because a non-ASCII character spans several bytes. In the
// 128-character row, 64 two-byte and 64 four-byte characters make 384 bytes but only 128 code
// points, so a limit counted in bytes would refuse it. Zero or negative times gives an empty
// string.
std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

}  // namespace

class OptionsValidation : public ::testing::Test {
protected:
    // Runs before each test of the fixture, on a new fixture object, so no test sees files left by
    // another.
    void SetUp() override {
        // The temporary stream closes at the end of this statement, so the file exists on disk
        // before any check looks for it.
        std::ofstream(dir / "lights.json") << "{}";
        std::filesystem::create_directory(dir / "folder");
        std::filesystem::create_directory_symlink(dir / "folder", dir / "folder link");
        // The target is never created, which leaves a link that exists itself but resolves to
        // nothing. Validation has to follow it and report a missing file.
        std::filesystem::create_symlink(dir / "nowhere", dir / "broken link");
    }
    // Sets only the path and leaves the rest at its defaults. Every row relies on those defaults
    // passing, which the first row of the table confirms.
    ProcessingOptions valid() const {
        ProcessingOptions options;
        options.path = dir.path();
        return options;
    }
    TempDir dir;
};

TEST_F(OptionsValidation, EveryRuleInOrderWithItsExactMessage) {
    const std::string missing = (dir / "missing").string();
    struct Case {
        std::string label;
        std::function<void(ProcessingOptions&)> change;
        std::string message;  // empty: must pass
    };
    const std::string windows = "--basename cannot contain Windows filename characters: < > : \" / \\ | ? *";
    // Rows follow the numbered order of the rules, and a second fault in a row belongs to a later
    // rule. For example, 128 letters plus a space is both too long and ends in white space, and
    // the length message must win. When adding a rule, pair it with a fault from the next one.
    // Literals such as "\x1f" "a" are split because a hex escape would otherwise swallow the
    // following letter as another digit.
    const std::vector<Case> cases = {
        {"defaults on an existing folder", [](ProcessingOptions&) {}, ""},
        {"an existing file as input", [&](ProcessingOptions& o) { o.path = dir / "lights.json"; }, ""},
        // 1: the file system first, before any other problem
        {"missing input beats bad workers", [&](ProcessingOptions& o) { o.path = missing; o.workers = -1; },
         "Input path does not exist: " + missing},
        {"input below a file", [&](ProcessingOptions& o) { o.path = dir / "lights.json" / "x"; },
         "Input path does not exist: " + (dir / "lights.json" / "x").string()},
        {"message shows the path in its plain form", [&](ProcessingOptions& o) { o.path = missing + "//./"; },
         "Input path does not exist: " + missing},
        {"empty input path shows nothing", [](ProcessingOptions& o) { o.path = ""; },
         "Input path does not exist: "},
        // 2
        {"lights file is a folder", [&](ProcessingOptions& o) { o.lights_file = dir / "folder"; o.workers = 0; },
         "Light calibration file is a folder: " + (dir / "folder").string()},
        {"lights file is a link to a folder", [&](ProcessingOptions& o) { o.lights_file = dir / "folder link"; },
         "Light calibration file is a folder: " + (dir / "folder link").string()},
        {"lights file is a broken link", [&](ProcessingOptions& o) { o.lights_file = dir / "broken link"; },
         "Light calibration file does not exist: " + (dir / "broken link").string()},
        {"lights file missing", [&](ProcessingOptions& o) { o.lights_file = dir / "nope.txt"; },
         "Light calibration file does not exist: " + (dir / "nope.txt").string()},
        {"empty lights file shows nothing", [](ProcessingOptions& o) { o.lights_file = ""; },
         "Light calibration file does not exist: "},
        {"lights file exists", [&](ProcessingOptions& o) { o.lights_file = dir / "lights.json"; }, ""},
        // 3 - 5: no upper bounds
        {"depth iterations -1", [](ProcessingOptions& o) { o.depth_iterations = -1; o.resolution_in_pixels = -1; },
         "The deprecated depth-quality compatibility value cannot be negative"},
        {"resolution -1", [](ProcessingOptions& o) { o.resolution_in_pixels = -1; o.flatradius = -1; },
         "--resolution must be zero or greater"},
        {"flatradius -1", [](ProcessingOptions& o) { o.flatradius = -1; o.flatten_level = std::string("x"); },
         "--flatradius must be zero or greater"},
        {"huge integers", [](ProcessingOptions& o) {
             // Also guards against narrowing: the low 32 bits of this maximum are all ones, so a
             // cut to a 32-bit int would give -1 and trip the "zero or greater" rules.
             o.depth_iterations = o.resolution_in_pixels = o.flatradius = std::numeric_limits<int64_t>::max();
         }, ""},
        // 6, 7: case-sensitive
        {"level All", [](ProcessingOptions& o) { o.flatten_level = std::string("All"); o.depth_source = std::string("x"); },
         "--flat-level must be all, broad, medium, fine, or detail"},
        {"level detail", [](ProcessingOptions& o) { o.flatten_level = std::string("detail"); }, ""},
        {"source all", [](ProcessingOptions& o) { o.depth_source = std::string("all"); o.shadowthreshold = 2; },
         "--depth-source must be normal, broad, medium, fine, or detail"},
        {"source fine with nodepth", [](ProcessingOptions& o) { o.depth_source = std::string("fine"); o.nodepth = true; }, ""},
        // 8
        {"shadow 0", [](ProcessingOptions& o) { o.shadowthreshold = 0.0; }, ""},
        {"shadow 0.999", [](ProcessingOptions& o) { o.shadowthreshold = 0.999; }, ""},
        {"shadow 1", [](ProcessingOptions& o) { o.shadowthreshold = 1.0; o.input_gamma = 0; },
         "--shadowthreshold must be in the range [0, 1)"},
        {"shadow -0.1", [](ProcessingOptions& o) { o.shadowthreshold = -0.1; },
         "--shadowthreshold must be in the range [0, 1)"},
        {"shadow NaN", [](ProcessingOptions& o) { o.shadowthreshold = NaN; },
         "--shadowthreshold must be in the range [0, 1)"},
        // 9
        {"gamma 0", [](ProcessingOptions& o) { o.input_gamma = 0; o.strip_height = 0; },
         "--input_gamma must be greater than zero"},
        {"gamma tiny", [](ProcessingOptions& o) { o.input_gamma = 5e-324; }, ""},
        {"gamma inf", [](ProcessingOptions& o) { o.input_gamma = INF; }, "--input_gamma must be greater than zero"},
        {"gamma NaN", [](ProcessingOptions& o) { o.input_gamma = NaN; }, "--input_gamma must be greater than zero"},
        // 10, 11
        {"strip 0", [](ProcessingOptions& o) { o.strip_height = 0; o.workers = 0; },
         "--strip_height must be greater than zero"},
        {"workers 0", [](ProcessingOptions& o) { o.workers = 0; o.basename = std::string(" "); },
         "--workers must be greater than zero"},
        {"strip 1 workers 1", [](ProcessingOptions& o) { o.strip_height = 1; o.workers = 1; }, ""},
        // 12: code points, not bytes
        {"128 characters", [](ProcessingOptions& o) { o.basename = std::string(128, 'a'); }, ""},
        {"128 non-ASCII characters", [](ProcessingOptions& o) { o.basename = repeat(u8(u8"\u00e9"), 64) + repeat(u8(u8"\U0001F600"), 64); }, ""},
        {"129 characters", [](ProcessingOptions& o) { o.basename = std::string(128, 'a') + " "; },
         "--basename must be 128 characters or fewer"},
        {"undecodable bytes count one each", [](ProcessingOptions& o) { o.basename = std::string(129, '\xff'); },
         "--basename must be 128 characters or fewer"},
        // 13: Unicode white space at either end
        {"leading space", [](ProcessingOptions& o) { o.basename = std::string(" a:"); }, "--basename cannot start or end with whitespace"},
        {"trailing tab", [](ProcessingOptions& o) { o.basename = std::string("a\t"); }, "--basename cannot start or end with whitespace"},
        {"trailing U+0085", [](ProcessingOptions& o) { o.basename = u8(u8"a\u0085"); },
         "--basename cannot start or end with whitespace"},
        {"leading U+3000", [](ProcessingOptions& o) { o.basename = u8(u8"\u3000a"); },
         "--basename cannot start or end with whitespace"},
        {"leading U+001F", [](ProcessingOptions& o) { o.basename = std::string("\x1f" "a"); },
         "--basename cannot start or end with whitespace"},
        {"trailing U+200B is no white space", [](ProcessingOptions& o) { o.basename = u8(u8"a\u200b"); }, ""},
        // 14 before 17
        {"dot", [](ProcessingOptions& o) { o.basename = std::string("."); }, "--basename cannot be '.' or '..'"},
        {"dot dot", [](ProcessingOptions& o) { o.basename = std::string(".."); }, "--basename cannot be '.' or '..'"},
        // 15 before 16
        {"colon", [](ProcessingOptions& o) { o.basename = std::string("a:b\x01"); }, windows},
        {"each Windows character", [&](ProcessingOptions& o) { o.basename = std::string("x*"); }, windows},
        {"backslash", [&](ProcessingOptions& o) { o.basename = std::string("x\\y"); }, windows},
        // 16 before 17
        {"tab inside", [](ProcessingOptions& o) { o.basename = std::string("a\tb."); }, "--basename cannot contain control characters"},
        {"code point 127", [](ProcessingOptions& o) { o.basename = std::string("a\x7f" "b"); }, ""},
        // 17
        {"three periods", [](ProcessingOptions& o) { o.basename = std::string("..."); }, "--basename cannot end with a period"},
        {"ends with period", [](ProcessingOptions& o) { o.basename = std::string("set."); }, "--basename cannot end with a period"},
        {"ordinary name", [](ProcessingOptions& o) { o.basename = std::string(".set_01 v2"); }, ""},
    };
    for (const Case& c : cases) {
        // All rows share the same assertions, so the label is what tells a reader which row
        // failed.
        SCOPED_TRACE(c.label);
        // Fresh options for each row keep one row's faults from leaking into the next.
        ProcessingOptions options = valid();
        c.change(options);
        if (c.message.empty()) {
            EXPECT_NO_THROW(options.validate());
            continue;
        }
        // A try block is used because the text has to be compared as well as the type. An
        // exception of another type is not caught here and ends the test before the remaining rows
        // run.
        try {
            options.validate();
            // Records the failure without leaving the loop, so later rows are still checked.
            ADD_FAILURE() << "passed, expected: " << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST_F(OptionsValidation, EveryWindowsCharacterIsRefused) {
    // Looping over a std::string visits just the nine characters, whereas a bare literal would
    // also yield its terminating null.
    for (char c : std::string("<>:\"/\\|?*")) {
        ProcessingOptions options = valid();
        // The character sits between two letters so that the rules about the ends of the name
        // cannot cause the throw.
        options.basename = std::string("a") + c + "b";
        EXPECT_THROW(options.validate(), std::invalid_argument) << c;
    }
}

TEST(BackendNameText, RoundTripsAndRefusesOtherText) {
    EXPECT_EQ(to_string(BackendName::AUTO), "auto");
    EXPECT_EQ(to_string(BackendName::CPU), "cpu");
    EXPECT_EQ(backend_name_from_string("auto"), BackendName::AUTO);
    EXPECT_EQ(backend_name_from_string("cpu"), BackendName::CPU);
    // Matching is case-sensitive, so "CPU" is refused although "cpu" is accepted.
    EXPECT_THROW(backend_name_from_string("CPU"), std::invalid_argument);
    EXPECT_THROW(backend_name_from_string("gpu"), std::invalid_argument);
    EXPECT_EQ(ProcessingOptions{}.backend, BackendName::AUTO);
}

TEST(PackageRoot, ProgramVersionAndPublicNames) {
    // Must be changed together with the program version.
    EXPECT_EQ(PROGRAM_VERSION, "1.0.4");
    // The package header alone is enough to run a job.
    TempDir dir;
    ProcessingOptions options;
    options.path = dir / "missing";
    // Built outside the assertion, so the constructor has to accept options that would fail
    // validation. The error may only surface from run().
    CapturePipeline pipeline(options);
    EXPECT_THROW(pipeline.run(), std::invalid_argument);
}
