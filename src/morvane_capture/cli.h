#pragma once
// The command-line front end: the option parser (also used by the desktop window for its
// extra switches), the progress and output printers and the program's main.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "morvane_capture/config.h"

namespace morvane_capture {
struct ProgressEvent;
struct ProcessingOutputs;
namespace detail {
struct PipelineServices;
}
}  // namespace morvane_capture

namespace morvane_capture::cli {

namespace fs = std::filesystem;

inline constexpr const char* PROGRAM_NAME = "morvane-capture";

/// Every destination of the parser, with its value when the switch was not given.
struct ParsedArguments {
    fs::path path;
    int64_t depth_iterations = 0;
    int64_t resolution_in_pixels = 0;
    std::string basename{};
    bool nodepth = false;
    bool noflat = false;
    bool generatedepth = false;
    bool generateflat = false;
    int64_t flatradius = 0;
    std::optional<std::string> flat_level{};
    std::string depth_source = "normal";
    double shadowthreshold = 0.55;
    bool noshadow = false;
    double input_gamma = 2.2;
    std::optional<fs::path> lights_file{};
    int64_t strip_height = 1024;
    int64_t workers = 4;
    std::string backend = "auto";
    bool save_intermediates = false;

    bool operator==(const ParsedArguments&) const = default;
};

/// Thrown by the parser instead of ending the process: status 0 for help and version (text for
/// standard output), status 2 for a usage error (text for standard error). Deliberately not a
/// std::exception, so that generic handlers of a caller cannot mistake it for a failure.
struct ParserExit {
    int status = 0;
    std::string text;
};

/// A console interrupt (Ctrl+C) reaching the running job. Not a std::exception either: the
/// services catch std::exception in places and must never swallow it.
struct ConsoleInterrupted {};

enum class OptKind { help, version, positional, text, path, integer, decimal, store_true, store_false };

/// One argument of the parser, in registration order.
struct OptSpec {
    std::vector<std::string> names;  // option strings; empty for the positional
    std::string dest;
    OptKind kind = OptKind::text;
    std::string metavar;
    std::vector<std::string> choices;
    std::string group;  // "" for the general section ("options")
    std::string help;
    bool hidden = false;
};

class ArgumentParser {
public:
    ArgumentParser();
    void add_argument(OptSpec spec) { specs_.push_back(std::move(spec)); }

    /// Parses `arguments`, or the process's own arguments after the program name when absent.
    /// Throws ParserExit for help, version and (with the default reporter) usage errors.
    ParsedArguments parse_args(std::optional<std::vector<std::string>> arguments = std::nullopt) const;

    /// Receives only the message of a usage error and must throw; when it returns,
    /// ParserExit{2} follows. Empty: the default report (usage + "morvane-capture: error: ").
    std::function<void(const std::string&)> error_reporter;

    /// Output width for help and usage; 0 asks the terminal of standard output (80 otherwise).
    int width = 0;

    std::string format_usage() const;
    std::string format_help() const;
    const std::vector<OptSpec>& specs() const { return specs_; }

    /// True when the token would act as the help or the version switch (exact or abbreviated).
    bool is_help_or_version(std::string_view token) const;

private:
    std::vector<OptSpec> specs_;
    int effective_width() const;
    [[noreturn]] void error(const std::string& message) const;
};

/// A fresh parser of the console program.
ArgumentParser build_parser();

/// The options record of a parsed command line; checks nothing.
ProcessingOptions options_from_namespace(const ParsedArguments& parsed);

/// Whether a token is the help or version switch in any form the parser accepts.
bool is_help_or_version(std::string_view token);

struct CliIo {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

/// The whole console program once started: returns 0, 2 or 130; other errors escape.
int main(std::optional<std::vector<std::string>> arguments = std::nullopt, CliIo io = {},
         const detail::PipelineServices* services = nullptr);

namespace detail {
/// Progress line of an event, with its line break.
std::string progress_line(const ProgressEvent& event);
/// Output lines of a result record.
std::string output_lines(const ProcessingOutputs& outputs);
/// Writes all of `text` and flushes; throws std::system_error when the stream fails.
void write_stream(std::FILE* stream, std::string_view text);
/// The process's arguments after the program name (from /proc/self/cmdline).
std::vector<std::string> process_arguments();
/// Sets the console-interrupt flag as the SIGINT handler does (tests).
void request_console_interrupt_for_tests(bool value);
}  // namespace detail

}  // namespace morvane_capture::cli
