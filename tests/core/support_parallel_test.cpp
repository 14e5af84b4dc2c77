// Threads the program starts: OpenCV's parallel loops run on workers started where a refused
// thread reaches the caller of the loop, and a thread refused at a limit on threads is told from
// one refused for want of memory.
#include "morvane_capture/support/parallel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/support/process_limits.h"
#include "support/opencv_threads.h"
#include "support/test_paths.h"

namespace ms = morvane_capture::support;
namespace fs = std::filesystem;

namespace {

// Fixture files below a temporary root, as the kernel shows them below "/".
void write_tree(const fs::path& root, const std::map<std::string, std::string>& files) {
    for (const auto& [relative, text] : files) {
        fs::create_directories((root / relative).parent_path());
        morvane_capture::testing::write_file(root / relative, text);
    }
}

std::string limits_file(const std::string& max_processes, const std::string& max_address_space = "unlimited") {
    return "Limit                     Soft Limit           Hard Limit           Units     \n"
           "Max stack size            8388608              unlimited            bytes     \n"
           "Max processes             " + max_processes + "                 " + max_processes +
           "                 processes \n"
           "Max open files            1024                 1048576              files     \n"
           "Max address space         " + max_address_space + "            unlimited            bytes     \n";
}

std::string status_file(int user, int threads) {
    return "Name:\tmorvane-capture\nUmask:\t0022\nState:\tR (running)\nUid:\t" + std::to_string(user) + "\t" +
           std::to_string(user) + "\t" + std::to_string(user) + "\t" + std::to_string(user) +
           "\nGid:\t100\t100\t100\t100\nThreads:\t" + std::to_string(threads) + "\n";
}

}  // namespace

// The loops of OpenCV run on more than one thread, every stripe once: a stripe waits until a
// second thread has run one (a loop run on one thread would only pass the wait by giving up).
TEST(OpenCvLoops, EveryStripeRunsOnceOnSeveralThreads) {
    const morvane_capture::testing::ScopedOpenCvThreads threads(4);
    EXPECT_EQ(cv::getNumThreads(), 4);
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<std::thread::id> seen;
    bool gave_up = false;
    std::vector<int> runs(1000, 0);
    cv::parallel_for_(cv::Range(0, 1000), [&](const cv::Range& range) {
        std::unique_lock lock(mutex);
        for (int i = range.start; i < range.end; ++i) ++runs[static_cast<size_t>(i)];
        seen.insert(std::this_thread::get_id());
        arrived.notify_all();
        if (!gave_up && !arrived.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= 2; })) {
            gave_up = true;
        }
    });
    EXPECT_FALSE(gave_up);
    EXPECT_GE(seen.size(), 2u);
    EXPECT_EQ(runs, std::vector<int>(1000, 1));
}

// A worker that cannot start ends the loop on its caller's thread with ThreadStartError, also
// inside OpenCV's own functions, whatever the cause; once threads start again, so do the loops.
TEST(OpenCvLoops, AWorkerThatCannotStartReachesTheCallerOfTheLoop) {
    const morvane_capture::testing::ScopedOpenCvThreads threads(4);
    const cv::Mat image(1000, 1000, CV_32FC3, cv::Scalar(0.25, 0.5, 1.0));
    for (const ms::ThreadStartFailure cause :
         {ms::ThreadStartFailure::out_of_memory, ms::ThreadStartFailure::thread_limit}) {
        {
            const ms::ScopedThreadStartFailure refused(cause);
            int stripes_run = 0;
            try {
                cv::parallel_for_(cv::Range(0, 100), [&](const cv::Range&) { ++stripes_run; });
                ADD_FAILURE() << "the loop ran";
            } catch (const ms::ThreadStartError& e) {
                EXPECT_EQ(e.cause(), cause);
            }
            EXPECT_EQ(stripes_run, 0);
            cv::Mat resized;
            try {
                cv::resize(image, resized, cv::Size(2000, 2000), 0, 0, cv::INTER_CUBIC);
                ADD_FAILURE() << "the resize ran";
            } catch (const ms::ThreadStartError& e) {
                EXPECT_EQ(e.cause(), cause);
            }
        }
        cv::Mat resized;
        cv::resize(image, resized, cv::Size(2000, 2000), 0, 0, cv::INTER_CUBIC);
        const cv::Vec3f pixel = resized.at<cv::Vec3f>(1234, 567);
        EXPECT_NEAR(pixel[0], 0.25f, 1e-6f);
        EXPECT_NEAR(pixel[2], 1.0f, 1e-6f);
    }
}

// A thread refused for want of resources met a limit on threads when the threads of the user
// have reached its limit on processes, or a cgroup holding the process has as many tasks as it
// allows (its own group or one enclosing it, in either cgroup version); otherwise it is running
// out of memory.
TEST(ThreadLimit, ReachedWhenTheUserOrACgroupHasAllTheThreadsItMayHave) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // below the fixture root
        bool reached;
    };
    // The process (user 1000, 3 threads) and another process of that user (2 threads); root's
    // processes do not count.
    const std::map<std::string, std::string> processes = {
        {"proc/self/status", status_file(1000, 3)},
        {"proc/4242/status", status_file(1000, 3)},
        {"proc/4243/status", status_file(1000, 2)},
        {"proc/1/status", status_file(0, 40)},
    };
    const auto with = [&](std::map<std::string, std::string> files) {
        files.insert(processes.begin(), processes.end());
        return files;
    };
    const std::vector<Case> cases = {
        {"the user's threads are at its limit", with({{"proc/self/limits", limits_file("5")}}), true},
        {"the user's threads are below its limit", with({{"proc/self/limits", limits_file("6")}}), false},
        {"no limit on the user's processes", with({{"proc/self/limits", limits_file("unlimited")}}), false},
        {"v2: the process's own group is full",
         with({{"proc/self/cgroup", "0::/user.slice/run.scope\n"},
               {"sys/fs/cgroup/user.slice/run.scope/pids.max", "64\n"},
               {"sys/fs/cgroup/user.slice/run.scope/pids.current", "64\n"}}),
         true},
        {"v2: an enclosing group is full",
         with({{"proc/self/cgroup", "0::/user.slice/run.scope\n"},
               {"sys/fs/cgroup/user.slice/run.scope/pids.max", "max\n"},
               {"sys/fs/cgroup/user.slice/run.scope/pids.current", "12\n"},
               {"sys/fs/cgroup/user.slice/pids.max", "100\n"},
               {"sys/fs/cgroup/user.slice/pids.current", "100\n"}}),
         true},
        {"v2: room left in every group",
         with({{"proc/self/cgroup", "0::/user.slice/run.scope\n"},
               {"sys/fs/cgroup/user.slice/run.scope/pids.max", "64\n"},
               {"sys/fs/cgroup/user.slice/run.scope/pids.current", "63\n"},
               {"sys/fs/cgroup/user.slice/pids.max", "max\n"},
               {"sys/fs/cgroup/user.slice/pids.current", "400\n"},
               {"proc/self/limits", limits_file("4096")}}),
         false},
        {"v1: the pids hierarchy among others",
         with({{"proc/self/cgroup", "8:pids:/docker/abc\n4:memory:/docker/abc\n0::/\n"},
               {"sys/fs/cgroup/pids/docker/abc/pids.max", "32\n"},
               {"sys/fs/cgroup/pids/docker/abc/pids.current", "32\n"}}),
         true},
        {"v1: another controller's files are not the pids limit",
         with({{"proc/self/cgroup", "4:memory:/docker/abc\n"},
               {"sys/fs/cgroup/memory/docker/abc/pids.max", "1\n"},
               {"sys/fs/cgroup/memory/docker/abc/pids.current", "9\n"}}),
         false},
        {"the system's threads are at kernel.threads-max",
         with({{"proc/sys/kernel/threads-max", "500\n"}, {"proc/loadavg", "0.52 0.48 0.40 2/500 4242\n"}}), true},
        {"the system's threads are below kernel.threads-max",
         with({{"proc/sys/kernel/threads-max", "500\n"}, {"proc/loadavg", "0.52 0.48 0.40 2/499 4242\n"}}), false},
        {"nothing readable", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const morvane_capture::testing::TempDir root;
        write_tree(root.path(), c.files);
        EXPECT_EQ(ms::thread_limit_reached(root.path()), c.reached);
    }
}

// Libraries that start threads where a refusal ends the process (LibRaw's OpenMP loops) get
// them only when nothing could refuse them all: memory could not, and every limit on threads
// leaves room for as many more. The system-wide count is the total of /proc/loadavg.
TEST(ThreadLimit, LibrariesGetThreadsOnlyWhereNothingCouldRefuseThem) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // below the fixture root
        bool can_start;                            // 8 more threads
    };
    // The process (4242: user 1000, 3 threads) and another of that user (2 threads): 5 in all.
    const auto tree = [](const std::string& max_processes, const std::string& address_space,
                         const std::string& overcommit, const std::string& pids_current,
                         const std::string& loadavg) {
        return std::map<std::string, std::string>{
            {"proc/self/limits", limits_file(max_processes, address_space)},
            {"proc/self/status", status_file(1000, 3)},
            {"proc/4242/status", status_file(1000, 3)},
            {"proc/4243/status", status_file(1000, 2)},
            {"proc/sys/vm/overcommit_memory", overcommit},
            {"proc/self/cgroup", "0::/a\n"},
            {"sys/fs/cgroup/a/pids.max", "100\n"},
            {"sys/fs/cgroup/a/pids.current", pids_current},
            {"proc/sys/kernel/threads-max", "1000\n"},
            {"proc/loadavg", loadavg},
        };
    };
    const std::string idle = "0.52 0.48 0.40 2/500 4242\n";
    const std::vector<Case> cases = {
        {"room everywhere", tree("13", "unlimited", "0\n", "92\n", "0.52 0.48 0.40 2/992 4242\n"), true},
        {"an address-space limit", tree("4096", "900000000", "0\n", "10\n", idle), false},
        {"memory not overcommitted", tree("4096", "unlimited", "2\n", "10\n", idle), false},
        {"the user's limit leaves room for fewer", tree("12", "unlimited", "0\n", "10\n", idle), false},
        {"the group leaves room for fewer", tree("4096", "unlimited", "0\n", "93\n", idle), false},
        {"the system leaves room for fewer", tree("4096", "unlimited", "0\n", "10\n", "0.52 0.48 0.40 2/993 4242\n"),
         false},
        {"nothing readable", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const morvane_capture::testing::TempDir root;
        write_tree(root.path(), c.files);
        EXPECT_EQ(ms::threads_can_start(8, root.path()), c.can_start);
    }
}

// A thread the system refused for want of resources (EAGAIN, as for both causes) met a limit on
// threads when one is reached now, or when memory could not have been wanting: no address-space
// limit, and memory is overcommitted. Threads come and go while the limits are read, so a limit
// reached a moment ago may show room by then.
TEST(ThreadLimit, ARefusedThreadIsNamedByWhatCouldHaveRefusedIt) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> files;  // below the fixture root
        int error;
        ms::ThreadStartFailure cause;
    };
    const std::string pids_full = "8\n";
    const std::string pids_room = "7\n";
    const auto tree = [](const std::string& address_space, const std::string& overcommit, const std::string& tasks) {
        return std::map<std::string, std::string>{
            {"proc/self/limits", limits_file("4096", address_space)},
            {"proc/sys/vm/overcommit_memory", overcommit},
            {"proc/self/cgroup", "0::/a\n"},
            {"sys/fs/cgroup/a/pids.max", "8\n"},
            {"sys/fs/cgroup/a/pids.current", tasks},
        };
    };
    using enum ms::ThreadStartFailure;
    const std::vector<Case> cases = {
        {"at a limit on threads, under an address-space limit", tree("900000000", "0\n", pids_full), EAGAIN,
         thread_limit},
        {"room for threads under an address-space limit", tree("900000000", "0\n", pids_room), EAGAIN, out_of_memory},
        {"room for threads, memory not overcommitted", tree("unlimited", "2\n", pids_room), EAGAIN, out_of_memory},
        {"room for threads now, and memory could not have refused", tree("unlimited", "0\n", pids_room), EAGAIN,
         thread_limit},
        {"nothing readable", {}, EAGAIN, out_of_memory},
        {"not for want of resources", tree("unlimited", "0\n", pids_full), EPERM, out_of_memory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const morvane_capture::testing::TempDir root;
        write_tree(root.path(), c.files);
        const std::system_error refusal(c.error, std::generic_category());
        EXPECT_EQ(ms::ThreadStartError::after_refusal(refusal, root.path()).cause(), c.cause);
    }
    EXPECT_STREQ(ms::ThreadStartError(out_of_memory).what(), "a worker thread could not be started");
    EXPECT_STREQ(ms::ThreadStartError(thread_limit).what(),
                 "a worker thread could not be started: the limit on threads was reached");
}
