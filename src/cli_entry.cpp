// Entry of the console program morvane-capture.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "morvane_capture/cli.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/support/process.h"

int main(int argc, char** argv) {
    morvane_capture::support::bind_missing_standard_streams();
    // A closed pipe on standard output becomes a write error (status 1), not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return morvane_capture::cli::main(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    } catch (const std::exception& error) {
        try {
            const std::string report = "morvane-capture: unexpected error: " +
                                       morvane_capture::describe_exception_report(error) + "\n";
            std::fwrite(report.data(), 1, report.size(), stderr);
            std::fflush(stderr);
        } catch (...) {
        }
        return 1;
    } catch (...) {
        std::fputs("morvane-capture: unexpected error: unknown error\n", stderr);
        std::fflush(stderr);
        return 1;
    }
}
