// The run worker on a real processing thread with a scripted job runner: the exact signal
// sequence of every way a run can end, and the thread the jobs ran on.
#include "morvane_capture/ui/app_batch.h"

#include <map>
#include <new>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <QThread>
#include <opencv2/core.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/pipeline.h"
#include "morvane_capture/support/parallel.h"
#include "support/opencv_threads.h"
#include "support/renderer.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;

namespace {

// What the scripted runner does for a job, keyed by the job folder's name.
enum class Act { ok, block_until_released, publish_then_stop, dataset_error, invalid_argument, blank_message,
                 out_of_memory, opencv_out_of_memory, job_out_of_memory, real_job_without_threads,
                 real_job_at_thread_limit, throw_int };

// What the test thread and the processing thread share during one run. `acts` is filled before the
// thread starts and only read afterwards. Both semaphores start at zero, so whichever side
// acquires first waits for the other. The runner keeps a reference to this object, so it must
// outlive the processing thread.
struct Script {
    std::map<std::string, Act> acts;
    ui::CancelToken token;
    std::binary_semaphore entered{0};
    std::binary_semaphore release{0};
    std::vector<std::thread::id> runner_threads;  // written on the processing thread, read after it ended
};

// Builds a runner that, for each job, notes its thread, reports one progress step and then returns
// or throws as the script says. It captures the script by reference. A job name missing from
// `acts` makes at() throw std::out_of_range, which the worker would see as a failed job.
ui::JobRunner scripted_runner(Script& script) {
    return [&script](const mc::ProcessingOptions& options, mc::ProgressCallback progress,
                     mc::CancellationCheck should_cancel) {
        script.runner_threads.push_back(std::this_thread::get_id());
        const std::string name = options.path.filename().string();
        // Reported before the act is chosen, so jobs that fail or are stopped still leave one
        // progress line: job s2 gives "Strip of s2" at 1/2.
        progress(mc::ProgressEvent{mc::ProgressStage::NORMALS, "Strip of " + name, 1, 2});
        mc::ProcessingOutputs outputs;
        // Only a path is made up here, no file is written: for /data/s1 it is
        // /data/s1/s1_normal.tif.
        outputs.normal = options.path / (name + "_normal.tif");
        switch (script.acts.at(name)) {
            case Act::ok:
                break;
            case Act::block_until_released:
                // First half of the handshake with run_worker: tell the test that the job is under
                // way, then wait. The test sets the flag before it releases, so the check that
                // follows finds the stop already requested and the outcome does not depend on
                // timing.
                script.entered.release();
                script.release.acquire();
                if (should_cancel()) throw mc::ProcessingCancelled();
                break;
            case Act::publish_then_stop:
                // The stop arrives after this job published its set: the job still returns.
                script.token.request();
                break;
            case Act::dataset_error:
                try {
                    throw std::runtime_error("disk said no");
                } catch (...) {
                    // Called inside the handler because the exception being handled becomes the
                    // cause; the failure report is later expected to list "disk said no" beneath
                    // the dataset error.
                    mc::raise_from_current(mc::DatasetError("Could not read " + name + "/IMG_2.png"));
                }
            case Act::invalid_argument:
                throw std::invalid_argument("--workers must be greater than zero");
            case Act::blank_message:
                throw std::runtime_error("  \n");
            case Act::out_of_memory:
                throw std::bad_alloc();
            case Act::opencv_out_of_memory:
                throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate", "solve", "x.cpp", 1);
            case Act::job_out_of_memory:
                // As CapturePipeline::run ends a job that ran out of memory.
                try {
                    throw std::bad_alloc();
                } catch (...) {
                    // throw_with_nested stores the exception currently handled, so the bad_alloc
                    // travels along as the cause and appears as the second line of the report.
                    std::throw_with_nested(mc::OutOfMemoryError(mc::ProgressStage::NORMALS));
                }
            case Act::real_job_without_threads:
            case Act::real_job_at_thread_limit: {
                // The real file job, whose OpenCV loops cannot start their workers; with one
                // worker the job starts no thread of its own.
                const mc::testing::TempDir dir;
                // `options` is const and names a made-up folder, so a copy is pointed at a real
                // image in the temporary folder.
                mc::ProcessingOptions job = options;
                job.path = dir / "scan_normal.tif";
                job.generateflat = true;
                job.generateflat_variants = true;
                job.workers = 1;
                const cv::Mat facing_the_camera(480, 640, CV_64FC3, cv::Scalar(0, 0, 1));
                mc::testing::write_rgb_image(job.path, mc::testing::encode_normals16(facing_the_camera),
                                             mc::testing::CaptureFormat::Tiff16);
                const mc::testing::ScopedOpenCvThreads loops(4);
                using mc::support::ThreadStartFailure;
                // Declared after the input image has been encoded and written, so the refusal
                // covers the job but not its preparation. Locals are destroyed in reverse order,
                // also when the job throws: the refusal ends first, then the OpenCV setting, and
                // the temporary folder goes last.
                const mc::support::ScopedThreadStartFailure refused(script.acts.at(name) == Act::real_job_at_thread_limit
                                                                        ? ThreadStartFailure::thread_limit
                                                                        : ThreadStartFailure::out_of_memory);
                // The empty progress callback keeps the real job's own steps out of the log, which
                // then holds just the scripted progress line. The cancellation check is passed on
                // unchanged.
                mc::ProcessingOutputs done = ui::pipeline_job_runner()(job, {}, should_cancel);
                done.normal = outputs.normal;  // reported as the scripted jobs are, should it end
                return done;
            }
            case Act::throw_int:
                throw 42;
        }
        return outputs;
    };
}

// Filled by slots that run on the test's own thread while it processes events, so neither member
// needs a lock.
struct RunLog {
    std::vector<std::string> lines;
    bool thread_finished = false;
};

std::string text(const QString& s) { return s.toStdString(); }

// Runs `jobs` the way the window does: worker moved onto a new QThread, signals queued to an
// object of the GUI thread, end signals quitting the thread, the worker deleted by finished().
RunLog run_worker(Script& script, const std::vector<std::string>& names, bool cancel_first = false,
                  bool stop_while_blocked = false, QString* failure_report = nullptr) {
    std::vector<mc::ProcessingOptions> jobs;
    for (const std::string& name : names) {
        mc::ProcessingOptions job;
        // The folder need not exist: the scripted runner uses its last part as the key into
        // `acts`, and the real-job acts replace the path.
        job.path = fs::path("/data") / name;
        jobs.push_back(job);
    }
    // Set before the thread exists, so the worker finds the request however early it looks.
    if (cancel_first) script.token.request();

    RunLog log;
    // Declared after `log`, so it is destroyed first; that breaks the connections whose lambdas
    // hold references to `log`.
    QObject receiver;
    auto* thread = new QThread;
    auto* worker = new ui::BatchWorker(jobs, script.token, scripted_runner(script));
    QPointer<ui::BatchWorker> watch(worker);
    // A worker without a parent can be moved. Once it belongs to the new thread, the started
    // signal, emitted on that thread, calls run() there and not on the test's thread.
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, &ui::BatchWorker::run);
    // Queued slots run on the thread their receiver belongs to, in the order in which they were
    // posted. `receiver` and the QThread object both belong to the test's thread, so the line for
    // an end signal is logged before the later-connected quit() is called, and everything is
    // logged before `thread_finished` turns true.
    const auto queued = Qt::QueuedConnection;
    QObject::connect(worker, &ui::BatchWorker::job_started, &receiver, [&](int n, int m, const QString& path) {
        log.lines.push_back("started " + std::to_string(n) + "/" + std::to_string(m) + " " + text(path));
    }, queued);
    QObject::connect(worker, &ui::BatchWorker::progress, &receiver, [&](int n, int m, const mc::ProgressEvent& e) {
        log.lines.push_back("progress " + std::to_string(n) + "/" + std::to_string(m) + " " + e.message + " " +
                            std::to_string(e.current) + "/" + std::to_string(e.total));
    }, queued);
    QObject::connect(worker, &ui::BatchWorker::job_completed, &receiver,
                     [&](int n, int m, const QString& path, const mc::ProcessingOutputs& outputs) {
        log.lines.push_back("finished " + std::to_string(n) + "/" + std::to_string(m) + " " + text(path) + " -> " +
                            outputs.normal.value_or("(none)").string());
    }, queued);
    QObject::connect(worker, &ui::BatchWorker::completed, &receiver, [&](const ui::JobResults& results) {
        std::string line = "completed";
        for (const ui::JobResult& r : results) {
            line.append(" ").append(r.path.string()).append(":").append(r.outputs.normal->filename().string());
        }
        log.lines.push_back(line);
    }, queued);
    QObject::connect(worker, &ui::BatchWorker::failed, &receiver, [&](const QString& message, const QString& details) {
        log.lines.push_back("failed " + text(message));
        if (failure_report) *failure_report = details;
    }, queued);
    QObject::connect(worker, &ui::BatchWorker::cancelled, &receiver, [&] { log.lines.push_back("cancelled"); }, queued);
    QObject::connect(worker, &ui::BatchWorker::completed, thread, &QThread::quit, queued);
    QObject::connect(worker, &ui::BatchWorker::failed, thread, &QThread::quit, queued);
    QObject::connect(worker, &ui::BatchWorker::cancelled, thread, &QThread::quit, queued);
    // The worker belongs to the thread that is ending. Qt still carries out deferred deletions
    // there after finished() is emitted, although the event loop has stopped.
    QObject::connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    QObject::connect(thread, &QThread::finished, &receiver, [&] { log.thread_finished = true; });
    thread->start();

    if (stop_while_blocked) {
        // Blocking here is possible because the worker reaches the job without help from this
        // thread's event loop; its signals wait in the queue and are logged later. A script used
        // with this option needs a job that blocks, otherwise nothing raises `entered`. The
        // request must come before the release, or the job could pass its check and complete.
        script.entered.acquire();  // the runner sits at a safe point of job 2
        script.token.request();
        script.release.release();
    }
    // Runs the event loop while it waits. The queued log lines and quit() are delivered in here,
    // so a plain blocking wait would never see the thread finish.
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.thread_finished; }, 10000));
    // finished() is emitted shortly before the thread has really ended; deleting a QThread that is
    // still running would abort the program. After this join, what the runner wrote to the script
    // can be read without a lock.
    thread->wait();
    delete thread;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(watch.isNull()) << "the worker is deleted when its thread ends";
    return log;
}

TEST(BatchWorker, EveryWayARunEnds) {
    const std::string oom = ui::BatchWorker::OUT_OF_MEMORY_MESSAGE;
    const std::string unexpected = ui::BatchWorker::UNEXPECTED_ERROR_MESSAGE;
    // One row of the table: act number i belongs to job s(i+1), and `expected` is the complete
    // log, so an extra, missing or misplaced signal fails the comparison.
    struct Case {
        std::string name;
        std::vector<Act> acts;
        bool cancel_first = false, stop_while_blocked = false;
        std::vector<std::string> expected;
    };
    auto started = [](int n, int m) {
        return "started " + std::to_string(n) + "/" + std::to_string(m) + " /data/s" + std::to_string(n);
    };
    auto progress = [](int n, int m) {
        return "progress " + std::to_string(n) + "/" + std::to_string(m) + " Strip of s" + std::to_string(n) + " 1/2";
    };
    // finished(2, 3) gives "finished 2/3 /data/s2 -> /data/s2/s2_normal.tif".
    auto finished = [](int n, int m) {
        const std::string s = "s" + std::to_string(n);
        return "finished " + std::to_string(n) + "/" + std::to_string(m) + " /data/" + s + " -> /data/" + s + "/" + s +
               "_normal.tif";
    };
    // The rows pin down when a stop counts. With no jobs the run completes even if the flag is
    // set; with jobs and the flag set beforehand, none starts. A job that returns is reported as
    // finished even when the stop came during it. After job 2 of 3 the run then ends as cancelled,
    // but after job 2 of 2 nothing is left to stop and it completes.
    const std::vector<Case> cases{
        {"empty list", {}, false, false, {"completed"}},
        {"empty list with the flag set", {}, true, false, {"completed"}},
        {"flag set before the start", {Act::ok, Act::ok}, true, false, {"cancelled"}},
        {"two jobs complete",
         {Act::ok, Act::ok},
         false,
         false,
         {started(1, 2), progress(1, 2), finished(1, 2), started(2, 2), progress(2, 2), finished(2, 2),
          "completed /data/s1:s1_normal.tif /data/s2:s2_normal.tif"}},
        {"stop during job 2 of 3",
         {Act::ok, Act::block_until_released, Act::ok},
         false,
         true,
         {started(1, 3), progress(1, 3), finished(1, 3), started(2, 3), progress(2, 3), "cancelled"}},
        {"stop after job 2 of 3 published",
         {Act::ok, Act::publish_then_stop, Act::ok},
         false,
         false,
         {started(1, 3), progress(1, 3), finished(1, 3), started(2, 3), progress(2, 3), finished(2, 3), "cancelled"}},
        {"stop after the last job published",
         {Act::ok, Act::publish_then_stop},
         false,
         false,
         {started(1, 2), progress(1, 2), finished(1, 2), started(2, 2), progress(2, 2), finished(2, 2),
          "completed /data/s1:s1_normal.tif /data/s2:s2_normal.tif"}},
        {"dataset error in job 2",
         {Act::ok, Act::dataset_error, Act::ok},
         false,
         false,
         {started(1, 3), progress(1, 3), finished(1, 3), started(2, 3), progress(2, 3),
          "failed Could not read s2/IMG_2.png"}},
        {"invalid argument",
         {Act::invalid_argument},
         false,
         false,
         {started(1, 1), progress(1, 1), "failed --workers must be greater than zero"}},
        {"blank message", {Act::blank_message}, false, false, {started(1, 1), progress(1, 1), "failed " + unexpected}},
        {"allocation failure", {Act::out_of_memory}, false, false, {started(1, 1), progress(1, 1), "failed " + oom}},
        {"OpenCV allocation failure",
         {Act::opencv_out_of_memory},
         false,
         false,
         {started(1, 1), progress(1, 1), "failed " + oom}},
        {"the job names the step that ran out of memory",
         {Act::job_out_of_memory},
         false,
         false,
         {started(1, 1), progress(1, 1),
          "failed Morvane Capture ran out of memory while computing the normal map. Choose a lower processing "
          "resolution and try again."}},
        {"a real job whose loops cannot start their threads",
         {Act::real_job_without_threads},
         false,
         false,
         {started(1, 1), progress(1, 1),
          "failed Morvane Capture ran out of memory while flattening the normal map. Choose a lower processing "
          "resolution and try again."}},
        {"a real job at the limit on threads",
         {Act::real_job_at_thread_limit},
         false,
         false,
         {started(1, 1), progress(1, 1),
          "failed Morvane Capture reached the limit on threads while flattening the normal map."}},
        {"not a std::exception", {Act::throw_int}, false, false, {started(1, 1), progress(1, 1), "failed " + unexpected}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script for each case: a token set by one case would cancel the next.
        Script script;
        std::vector<std::string> names;
        for (size_t i = 0; i < c.acts.size(); ++i) {
            names.push_back(std::string("s").append(std::to_string(i + 1)));
            script.acts[names.back()] = c.acts[i];
        }
        const RunLog log = run_worker(script, names, c.cancel_first, c.stop_while_blocked);
        EXPECT_EQ(log.lines, c.expected);
        // Where no job ran the list is empty and this checks nothing; otherwise each recorded id
        // must differ from the test's own thread.
        for (std::thread::id id : script.runner_threads) EXPECT_NE(id, std::this_thread::get_id());
    }
}

// Checks the details that accompany the failure message: the error's type without its namespace,
// then its text, then each nested cause on an indented line. The memory error appears here without
// the advice to choose a lower resolution that its message carries.
TEST(BatchWorker, FailureReportNamesTheKindAndEveryCause) {
    const std::vector<std::pair<Act, std::string>> cases{
        {Act::dataset_error,
         "DatasetError: Could not read s1/IMG_2.png\n  caused by: runtime_error: disk said no"},
        {Act::out_of_memory, "bad_alloc: std::bad_alloc"},
        {Act::job_out_of_memory,
         "OutOfMemoryError: Morvane Capture ran out of memory while computing the normal map.\n"
         "  caused by: bad_alloc: std::bad_alloc"},
        {Act::real_job_at_thread_limit,
         "ThreadLimitError: Morvane Capture reached the limit on threads while flattening the normal map.\n"
         "  caused by: ThreadStartError: a worker thread could not be started: the limit on threads was reached"},
        {Act::throw_int, "unknown error of type int"},
    };
    for (const auto& [act, expected] : cases) {
        Script script;
        script.acts["s1"] = act;
        QString report;
        // The returned log is not needed. `report` is filled by the queued failure slot, which has
        // run by the time run_worker returns.
        run_worker(script, {"s1"}, false, false, &report);
        EXPECT_EQ(report.toStdString(), expected);
    }
}

TEST(BatchWorker, RequestCancelSetsTheSharedFlag) {
    ui::CancelToken token;
    // Taken before the request, to show that a check handed out earlier still sees a flag set
    // later. The worker gets no jobs and an empty runner, as run() is never called; the second
    // request shows that repeating it changes nothing.
    const mc::CancellationCheck check = token.check();
    ui::BatchWorker worker({}, token, {});
    EXPECT_FALSE(check());
    worker.request_cancel();
    worker.request_cancel();
    EXPECT_TRUE(token.requested());
    EXPECT_TRUE(check());
    EXPECT_FALSE(ui::CancelToken().requested()) << "a new token starts clear";
}

TEST(CancelToken, SetOnOneThreadSeenOnOthers) {
    ui::CancelToken token;
    std::vector<std::jthread> readers;
    std::atomic<int> saw_it{0};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([check = token.check(), &saw_it] {
            while (!check()) std::this_thread::yield();
            ++saw_it;
        });
    }
    // The token is captured by value, so the readers can finish only if a copy shares its flag
    // with the checks taken from the original.
    std::jthread writer([token] { token.request(); });
    // Destroying the jthreads joins them, so the counter has its final value afterwards. It must
    // happen here: `saw_it` is declared after `readers` and would be destroyed before them at the
    // end of the scope.
    readers.clear();
    EXPECT_EQ(saw_it.load(), 4);
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
