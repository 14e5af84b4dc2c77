/*
 * Checks the plain data models and the error helpers: default values, enum texts, figures derived
 * from a region, and the text built from a chain of nested exceptions. The error tests throw
 * inside nested try blocks, wrap the caught exception with raise_from_current, and then compare
 * the whole report as one string. A change to wording, indentation or cause order therefore fails
 * here. Expected texts that include a standard library message are built from that library's own
 * what(), because its wording differs between implementations.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "morvane_capture/errors.h"
#include "morvane_capture/models.h"

using namespace morvane_capture;

namespace {
// Kinds whose full names carry what a reader does not need: an ABI tag, an anonymous
// namespace, a class local to a function.
struct [[gnu::abi_tag("v2")]] TaggedError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// It has no std::exception base, so there is no what() to read and a report can give nothing but
// the type name.
struct NotAnException {};
// LocalError cannot be named outside this function, so it travels as an exception_ptr and the
// caller rethrows it.
std::exception_ptr local_error() {
    struct LocalError : std::logic_error {
        using std::logic_error::logic_error;
    };
    return std::make_exception_ptr(LocalError("local"));
}
}  // namespace

TEST(Models, ProgressEventDefaultsAndStageText) {
    ProgressEvent e{ProgressStage::OUTPUT, "Writing"};
    EXPECT_EQ(e.current, 0);
    EXPECT_EQ(e.total, 0);
    EXPECT_EQ(to_string(ProgressStage::OUTPUT), "output");
    // The text lookup is case-sensitive: "complete" is found, while "Output" with a capital O
    // throws instead of falling back to a default.
    EXPECT_EQ(progress_stage_from_string("complete"), ProgressStage::COMPLETE);
    EXPECT_THROW(progress_stage_from_string("Output"), std::invalid_argument);
    EXPECT_EQ(static_cast<int>(ImageMode::TIFF_16_BIT), 2);
}

TEST(Models, OutputsAndMasksStartEmpty) {
    ProcessingOutputs a, b;
    // Filling a must leave b empty, which would fail if the two objects shared a vector.
    a.flattened_normals.push_back("x.tif");
    EXPECT_TRUE(b.flattened_normals.empty());
    EXPECT_FALSE(a.normal || a.albedo || a.depth || a.lights);
    MaskPaths m;
    EXPECT_FALSE(m.object_mask || m.probe_mask || m.flat_reference);
}

TEST(Models, RegionDerivedValues) {
    cv::Mat mask = cv::Mat::zeros(2, 2, CV_8UC1);
    // One non-zero pixel out of four gives 0.25, and the value 1 counts as fully as 255 would.
    mask.at<uint8_t>(0, 0) = 1;
    // The box reads left, top, right, bottom: 110 - 10 = 100 wide and 70 - 20 = 50 high. The mask
    // size plays no part in either figure.
    ProcessingRegion r{{10, 20, 110, 70}, mask};
    EXPECT_EQ(r.width(), 100);
    EXPECT_EQ(r.height(), 50);
    EXPECT_DOUBLE_EQ(r.coverage(), 0.25);
    r.mask = cv::Mat::ones(3, 3, CV_8UC1);
    EXPECT_DOUBLE_EQ(r.coverage(), 1.0);
    // An empty mask has no pixels to divide by, so the coverage is NaN. Callers have to test for
    // it, since NaN compares false with every threshold.
    r.mask = cv::Mat();
    EXPECT_TRUE(std::isnan(r.coverage()));
}

TEST(Errors, FamilyAndCause) {
    try {
        try {
            throw std::runtime_error("low level");
        } catch (...) {
            // This call belongs inside the catch block, because the exception being handled there
            // becomes the cause.
            raise_from_current(DatasetError("Could not read x.png"));
        }
    } catch (const CaptureError& e) {
        EXPECT_STREQ(e.what(), "Could not read x.png");
        EXPECT_EQ(describe_exception_chain(e), "Could not read x.png\ncaused by: low level");
        EXPECT_NE(dynamic_cast<const DatasetError*>(&e), nullptr);
    }
    ProcessingCancelled c;
    EXPECT_STREQ(c.what(), "Processing was stopped by the user");
    const CaptureError& base = c;
    EXPECT_NE(dynamic_cast<const ProcessingCancelled*>(&base), nullptr);
}

TEST(Errors, ReportNamesEveryKindInTheChain) {
    try {
        try {
            try {
                // An int carries no message. As a cause it reads "unknown error", but as the
                // outermost exception, further down, the report adds its type.
                throw 42;
            } catch (...) {
                raise_from_current(std::invalid_argument("bad value"));
            }
        } catch (...) {
            raise_from_current(DatasetError("Could not read x.png"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(describe_exception_report(e),
                  "DatasetError: Could not read x.png\n"
                  "  caused by: invalid_argument: bad value\n"
                  "  caused by: unknown error");
        // Both overloads must agree, so this runs while e is still the exception being handled.
        EXPECT_EQ(describe_exception_report(std::current_exception()), describe_exception_report(e));
    }
    try {
        throw 42;
    } catch (...) {
        EXPECT_EQ(describe_exception_report(std::current_exception()), "unknown error of type int");
    }
    EXPECT_EQ(describe_exception_report(std::exception_ptr()), "unknown error");
}

TEST(Errors, KindsReadWithoutNamespacesOrAbiTags) {
    // Each case pairs a function that throws with the exact report expected. Throwing from a
    // function keeps the real type, which the report has to recover at run time.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[] { throw ImageReadError("Could not read PNG image: /d/IMG_0003.png"); },
         "ImageReadError: Could not read PNG image: /d/IMG_0003.png"},
        {[] {
             throw std::filesystem::filesystem_error("create", "/d/lights", std::make_error_code(std::errc::not_a_directory));
         },
         "filesystem_error: " + std::string(std::filesystem::filesystem_error(
                                                "create", "/d/lights", std::make_error_code(std::errc::not_a_directory))
                                                .what())},
        {[] { throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write"); },
         "system_error: " + std::string(std::system_error(std::make_error_code(std::errc::broken_pipe), "write").what())},
        {[] { throw std::bad_alloc(); }, "bad_alloc: std::bad_alloc"},
        {[] { throw TaggedError("tagged"); }, "TaggedError: tagged"},
        {[] { std::rethrow_exception(local_error()); }, "LocalError: local"},
        {[] {
             try {
                 throw std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::no_space_on_device));
             } catch (...) {
                 raise_from_current(CalibrationError("Could not write lights.txt"));
             }
         },
         "CalibrationError: Could not write lights.txt\n  caused by: filesystem_error: " +
             std::string(
                 std::filesystem::filesystem_error("rename", std::make_error_code(std::errc::no_space_on_device)).what())},
        {[] { throw NotAnException(); }, "unknown error of type NotAnException"},
    };
    for (const auto& [raise, expected] : cases) {
        try {
            raise();
            ADD_FAILURE() << "nothing raised for " << expected;
        } catch (...) {
            EXPECT_EQ(describe_exception_report(std::current_exception()), expected);
        }
    }
    EXPECT_EQ(error_kind(ImageReadError("x")), "ImageReadError");
    EXPECT_EQ(error_kind(std::filesystem::filesystem_error("x", std::error_code())), "filesystem_error");
}

// A report goes to a terminal or a log line: the names in its messages show their control
// characters written out, while a message laid out in lines of its own keeps its line breaks.
TEST(Errors, ReportsWriteOutControlCharactersOfNames) {
    // The escape \x1b ends at the bracket, which is not a hex digit, so the path holds a real
    // escape byte and a real line break.
    const std::filesystem::filesystem_error cause("create", "/d/set\x1b[31m\nred/lights",
                                                  std::make_error_code(std::errc::not_a_directory));
    // The doubled backslash makes this name plain text that is already written out. A message
    // marked as laid out passes through unchanged, so whoever builds one must write out the names
    // beforehand.
    const DatasetError laid_out(LaidOutInLines{}, "Heading:\n- Capture IMG_\\x1b.png is 1x1");
    EXPECT_TRUE(laid_out.laid_out_in_lines());
    EXPECT_FALSE(DatasetError("one line").laid_out_in_lines());
    EXPECT_EQ(printable_message(laid_out), laid_out.what());
    EXPECT_EQ(printable_message(ImageReadError("Could not read /d/IMG_\x1b[31m.png")),
              "Could not read /d/IMG_\\x1b[31m.png");
    // A backslash is not doubled, so the printed form cannot be turned back into the exact
    // original name.
    EXPECT_EQ(printable_message(std::invalid_argument("plain \\ name")), "plain \\ name");
    try {
        try {
            throw cause;
        } catch (...) {
            raise_from_current(laid_out);
        }
    } catch (const CaptureError& error) {
        EXPECT_TRUE(error.laid_out_in_lines());
        std::string cause_text = cause.what();
        // Replaces the first match of each, which is enough because the path holds one escape byte
        // and one line break. A text without them would make find return npos and replace throw.
        for (auto [from, to] : {std::pair<std::string, std::string>{"\x1b", "\\x1b"}, {"\n", "\\n"}}) {
            cause_text.replace(cause_text.find(from), from.size(), to);
        }
        EXPECT_EQ(describe_exception_report(error), "DatasetError: Heading:\n- Capture IMG_\\x1b.png is 1x1\n"
                                                    "  caused by: filesystem_error: " + cause_text);
        EXPECT_EQ(cause_text.find('\x1b'), std::string::npos);
    }
}
