/*
 * Forks a child whose file-system hook counts steps and exits at the chosen one; the exit code
 * tells the parent which way the run went.
 */
#include "support/process_kill.h"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/child_process.h"

namespace morvane_capture::testing {

namespace {
constexpr int KILLED = 77;
constexpr int FINISHED = 0;
}  // namespace

bool run_until_killed(const std::function<void()>& body, int step, const StepFilter& counts) {
    ChildProcess child([&](ChildProcess::Link&) {
        int seen = 0;
        support::set_fs_fault_hook([&](support::FsOp op, const std::filesystem::path& p) {
            if (counts && !counts(op, p)) return;
            if (++seen == step) ::_exit(KILLED);
        });
        try {
            body();
        } catch (...) {
        }
        return FINISHED;
    });
    const int status = child.wait();
    // A signal or another exit code is neither outcome, so it must not pass for a result.
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != KILLED && WEXITSTATUS(status) != FINISHED))
        throw std::runtime_error("the child process " + exit_status_text(status));
    return WEXITSTATUS(status) == KILLED;
}

}  // namespace morvane_capture::testing
