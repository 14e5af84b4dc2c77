#pragma once
// A forked child process that a test talks to through a socket pair (a pipe both ways). Each
// side closes the end it does not use, so a child that dies is seen at once (the parent reads
// the end of the stream) and its exit status goes into the test's message, instead of a test
// that waits for ever.
#include <functional>
#include <optional>
#include <string>

#include <sys/types.h>

namespace morvane_capture::testing {

/// How a child ended, from its waitpid status: "exited with status 2",
/// "killed by signal 9 (Killed)".
std::string exit_status_text(int wait_status);

class ChildProcess {
public:
    /// The child's end.
    class Link {
    public:
        /// Sends one byte to the parent; false when the parent has closed its end.
        bool tell(char c);
        /// The parent's next byte; nullopt once the parent has closed its end.
        std::optional<char> hear();

    private:
        friend class ChildProcess;
        explicit Link(int fd) : fd_(fd) {}
        int fd_;
    };

    /// Forks a child that runs `body` and leaves with _exit (no destructors, nothing of the
    /// parent's clean-up) with the status `body` returns; an exception ends it with status 2
    /// after its message went to standard error. Call it where no other thread of the process
    /// is at work: the child has the calling thread alone.
    explicit ChildProcess(const std::function<int(Link& parent)>& body);
    /// Kills and reaps a child that has not been waited for (a test that stopped early).
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Sends one byte to the child; false when the child has gone.
    bool tell(char c);
    /// The child's next byte; nullopt when the child closed its end first: it has ended.
    std::optional<char> hear();
    /// Closes the parent's end (the child hears nothing more) and waits for the child to end;
    /// its waitpid status. Waits once; later calls give the same status. Throws
    /// std::system_error when there is no child to wait for.
    int wait();

private:
    pid_t pid_ = -1;
    int fd_ = -1;  // the parent's end
    std::optional<int> status_;
};

}  // namespace morvane_capture::testing
