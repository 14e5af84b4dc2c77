/*
 * Forks a child joined to the parent by a stream socket pair, runs the given function in it and
 * collects its end with waitpid. Both sides pass single bytes through the same two helpers, which
 * repeat a call that a signal interrupted. The parent's descriptor stays open until wait() closes
 * it, and the stored status marks a child already reaped, so that later waits and the destructor
 * leave the process id alone.
 */
#include "support/child_process.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>

namespace morvane_capture::testing {

namespace {

// MSG_NOSIGNAL: a peer that has gone is a false answer, never a SIGPIPE that ends the test.
bool send_byte(int fd, char c) {
    ssize_t n;
    do {
        n = ::send(fd, &c, 1, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

std::optional<char> receive_byte(int fd) {
    char c = 0;
    ssize_t n;
    do {
        n = ::recv(fd, &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    // recv gives 0 at the end of the stream and -1 on an error; both become nullopt, while a
    // received zero byte is still a value.
    if (n != 1) return std::nullopt;
    return c;
}

}  // namespace

std::string exit_status_text(int wait_status) {
    if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) {
        const int signal = WTERMSIG(wait_status);
        const char* name = ::strsignal(signal);
        return "killed by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
    }
    return "ended with wait status " + std::to_string(wait_status);
}

bool ChildProcess::Link::tell(char c) { return send_byte(fd_, c); }

std::optional<char> ChildProcess::Link::hear() { return receive_byte(fd_); }

ChildProcess::ChildProcess(const std::function<int(Link& parent)>& body) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    pid_ = ::fork();
    if (pid_ < 0) {
        // Saved first, because the close calls may overwrite errno.
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::system_error(error, std::generic_category(), "fork");
    }
    if (pid_ == 0) {
        ::close(ends[0]);
        Link parent(ends[1]);
        // Stays 2 when body throws, since the assignment below is then never reached.
        int status = 2;
        try {
            status = body(parent);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "child process: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "child process: an exception of unknown type\n");
        }
        // _exit does not flush stdio buffers.
        std::fflush(stderr);
        ::_exit(status);
    }
    ::close(ends[1]);
    fd_ = ends[0];
}

ChildProcess::~ChildProcess() {
    // Once reaped, the process id may belong to another process, which must not be killed.
    if (status_) return;
    ::kill(pid_, SIGKILL);
    // wait() can throw, and an exception must not leave a destructor.
    try {
        wait();
    } catch (const std::system_error&) {
    }
}

bool ChildProcess::tell(char c) { return fd_ >= 0 && send_byte(fd_, c); }

std::optional<char> ChildProcess::hear() { return fd_ >= 0 ? receive_byte(fd_) : std::nullopt; }

int ChildProcess::wait() {
    if (status_) return *status_;
    // Closed before waiting: a child blocked in hear() then sees the end of the stream and can
    // finish, where otherwise both sides would wait for each other.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) throw std::system_error(errno, std::generic_category(), "waitpid");
    status_ = status;
    return status;
}

}  // namespace morvane_capture::testing
