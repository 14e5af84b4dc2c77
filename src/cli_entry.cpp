// Entry of the console program morvane-capture.
#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "morvane_capture/cli.h"

namespace {

// Standard streams the process was started without are bound to the null device before any
// file is opened; otherwise the first file opened would take descriptor 1 and receive the
// progress text.
void bind_missing_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int null_fd = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd < 0) continue;
        if (null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

std::string type_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

void report_chain(const std::exception& error, int depth) {
    std::string line = depth == 0 ? "morvane-capture: unexpected error: " : "  caused by: ";
    line += type_name(typeid(error)) + ": " + error.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        report_chain(cause, depth + 1);
    } catch (...) {
        const std::string unknown = "  caused by: unknown error\n";
        std::fwrite(unknown.data(), 1, unknown.size(), stderr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bind_missing_standard_streams();
    // A closed pipe on standard output becomes a write error (status 1), not a silent death.
    ::signal(SIGPIPE, SIG_IGN);
    try {
        return morvane_capture::cli::main(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
    } catch (const std::exception& error) {
        try {
            report_chain(error, 0);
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
