#include "support/process_kill.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace morvane_capture::testing {

namespace {
constexpr int KILLED = 77;
constexpr int FINISHED = 0;
}  // namespace

bool run_until_killed(const std::function<void()>& body, int step, const StepFilter& counts) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int seen = 0;
        support::set_fs_fault_hook([&](support::FsOp op, const std::filesystem::path& p) {
            if (counts && !counts(op, p)) return;
            if (++seen == step) ::_exit(KILLED);
        });
        try {
            body();
        } catch (...) {
        }
        ::_exit(FINISHED);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != KILLED && WEXITSTATUS(status) != FINISHED))
        throw std::runtime_error("the child process ended abnormally");
    return WEXITSTATUS(status) == KILLED;
}

}  // namespace morvane_capture::testing
