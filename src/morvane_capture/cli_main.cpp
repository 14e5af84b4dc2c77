// The console program's behaviour once started: parse, run one job, print, map outcomes to
// exit statuses.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <system_error>

#include "morvane_capture/cli.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/models.h"
#include "morvane_capture/pipeline.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture::cli {

namespace {

// Set by the SIGINT handler; tested at the job's safe points and between the steps of main.
std::atomic<bool> g_console_interrupt{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_console_interrupt(int) { g_console_interrupt.store(true); }

class ConsoleInterruptHandler {
public:
    ConsoleInterruptHandler() {
        g_console_interrupt.store(false);
        struct sigaction action {};
        action.sa_handler = on_console_interrupt;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        installed_ = ::sigaction(SIGINT, &action, &previous_) == 0;
    }
    ~ConsoleInterruptHandler() {
        if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
    }
    ConsoleInterruptHandler(const ConsoleInterruptHandler&) = delete;
    ConsoleInterruptHandler& operator=(const ConsoleInterruptHandler&) = delete;

private:
    struct sigaction previous_ {};
    bool installed_ = false;
};

void check_console_interrupt() {
    if (g_console_interrupt.load()) throw ConsoleInterrupted{};
}

// Error text goes out best-effort: a failing standard error must not change the status.
void write_quietly(std::FILE* stream, std::string_view text) noexcept {
    if (!stream) return;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

struct Replacement {
    std::string_view from;
    std::string_view to;
};
// UTF-8 sequences of the typographic characters that the progress lines spell in ASCII.
constexpr Replacement PROGRESS_REPLACEMENTS[] = {
    {"\xC2\xB7", "-"},        // middle dot
    {"\xC3\x97", "x"},        // multiplication sign
    {"\xE2\x80\x93", "-"},    // en dash
    {"\xE2\x80\x94", "-"},    // em dash
    {"\xE2\x80\xA6", "..."},  // horizontal ellipsis
    {"\xC2\xA0", " "},        // no-break space
};

}  // namespace

namespace detail {

std::string progress_line(const ProgressEvent& event) {
    std::string message;
    const std::string& in = event.message;
    for (size_t i = 0; i < in.size();) {
        bool replaced = false;
        for (const auto& r : PROGRESS_REPLACEMENTS) {
            if (in.compare(i, r.from.size(), r.from) == 0) {
                message += r.to;
                i += r.from.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) message += in[i++];
    }
    std::string line = std::string(to_string(event.stage)) + ": " + message;
    if (event.total != 0) line += " [" + std::to_string(event.current) + "/" + std::to_string(event.total) + "]";
    return support::escape_control_characters(line) + "\n";
}

std::string output_lines(const ProcessingOutputs& outputs) {
    std::string text;
    const auto line = [&text](std::string_view label, const fs::path& path) {
        text += support::escape_control_characters(std::string(label) + path.native()) + "\n";
    };
    if (outputs.normal) line("normal: ", *outputs.normal);
    if (outputs.albedo) line("albedo: ", *outputs.albedo);
    for (const auto& p : outputs.flattened_normals) line("flattened normal: ", p);
    if (outputs.depth) line("displacement: ", *outputs.depth);
    if (outputs.lights) line("light calibration: ", *outputs.lights);
    return text;
}

void write_stream(std::FILE* stream, std::string_view text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size() || std::fflush(stream) != 0) {
        const int error = errno ? errno : EIO;
        std::clearerr(stream);
        throw std::system_error(error, std::generic_category(), "Could not write to the output stream");
    }
}

void request_console_interrupt_for_tests(bool value) { g_console_interrupt.store(value); }

}  // namespace detail

int main(std::optional<std::vector<std::string>> arguments, CliIo io, const morvane_capture::detail::PipelineServices* services) {
    ConsoleInterruptHandler interrupt_handler;
    const ArgumentParser parser = build_parser();
    try {
        const ParsedArguments parsed = parser.parse_args(std::move(arguments));
        check_console_interrupt();
        const ProcessingOptions options = options_from_namespace(parsed);
        CapturePipeline pipeline(
            options, [&io](const ProgressEvent& event) { detail::write_stream(io.out, detail::progress_line(event)); },
            // Never answers true: an interrupt unwinds the job as ConsoleInterrupted, which no
            // CaptureError handler can take for a user's stop.
            [] {
                check_console_interrupt();
                return false;
            },
            services);
        const ProcessingOutputs outputs = pipeline.run();
        // The set is published: an interrupt from here on comes too late to keep the previous
        // outputs, so the run is reported as the success it is.
        detail::write_stream(io.out, detail::output_lines(outputs));
        return 0;
    } catch (const ParserExit& exit) {
        if (exit.status == 0) {
            detail::write_stream(io.out, exit.text);
        } else {
            write_quietly(io.err, exit.text);
        }
        return exit.status;
    } catch (const ConsoleInterrupted&) {
        write_quietly(io.err, "\nProcessing interrupted. Existing completed outputs were kept.\n");
        return 130;
    } catch (const CaptureError& error) {
        write_quietly(io.err, "error: " + printable_message(error) + "\n");
        return 2;
    } catch (const std::invalid_argument& error) {
        write_quietly(io.err, "error: " + printable_message(error) + "\n");
        return 2;
    } catch (const std::bad_alloc& error) {
        // A job's OutOfMemoryError names its step; a failure outside the job says only what
        // happened. Written in pieces: building one more string could fail the same way.
        const auto* job = dynamic_cast<const OutOfMemoryError*>(&error);
        write_quietly(io.err, "error: ");
        write_quietly(io.err, job ? job->what() : OutOfMemoryError().what());
        write_quietly(io.err, "\n");
        return 2;
    }
}

}  // namespace morvane_capture::cli
