// The console program: progress and output lines, exit statuses, interrupts, closed streams.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

#include "morvane_capture/calibration.h"
#include "morvane_capture/cli.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/models.h"
#include "morvane_capture/pipeline.h"
#include "morvane_capture/pipeline_detail.h"
#include "morvane_capture/support/parallel.h"
#include "support/child_process.h"
#include "support/dataset_refusals.h"
#include "support/image_fixtures.h"
#include "support/opencv_threads.h"
#include "support/renderer.h"
#include "support/test_paths.h"

// POSIX leaves this declaration to the program. It is handed to `posix_spawn` so that the child
// runs with the test's own environment.
extern char** environ;

namespace mc = morvane_capture;
namespace fs = std::filesystem;

namespace {

// Captures what the program writes to its two streams.
struct CapturedIo {
    // Temporary files hold whatever amount is written without blocking, unlike a pipe that nobody
    // is reading, and they vanish when closed.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    // The struct owns both streams and must not be copied, since a second copy would close them
    // again.
    ~CapturedIo() {
        std::fclose(out);
        std::fclose(err);
    }
    static std::string read(std::FILE* f) {
        // C requires a flush or a reposition between writing and reading the same stream. The
        // rewind makes each call return the whole text from the start.
        std::fflush(f);
        std::rewind(f);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        return text;
    }
    std::string out_text() { return read(out); }
    std::string err_text() { return read(err); }
    // Hands out the raw streams without giving up ownership, so this object must outlive the call
    // that uses them.
    mc::cli::CliIo io() { return {out, err}; }
};

// Looks for the program beside the running test executable, so the tests do not depend on the
// current folder. It needs /proc, and so must be called where /proc is still visible.
fs::path program_path() { return fs::read_symlink("/proc/self/exe").parent_path() / "morvane-capture"; }

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Returns at end of file, which a pipe reaches once its last write end is closed. The caller must
// therefore close its own copy of that end first, or the loop would wait forever.
std::string read_fd(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}

// Runs the real program; `close_std` closes descriptors 0-2 instead of capturing them.
RunResult run_program(const std::vector<std::string>& args, bool close_std = false, bool close_stdout_reader = false) {
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(::pipe(out_pipe), 0);
    EXPECT_EQ(::pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With the streams closed, both captured texts stay empty. The child still inherits the pipes'
    // write ends, so the reads further down end when it exits.
    if (close_std) {
        for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    }
    // The child must not keep the read ends. If it held a reader of its own output pipe, writing
    // to that pipe would not fail after the parent closes its reader.
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    const std::string program = program_path().native();
    // `posix_spawn` wants mutable pointers but does not write through them. They point into
    // `program` and `args`, which both live until the call is over.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The argument array has to end with a null pointer.
    argv.push_back(nullptr);
    // Closed before the child starts, so that the child cannot win a race and write while a reader
    // still exists.
    if (close_stdout_reader) ::close(out_pipe[0]);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    RunResult result;
    // The parent's write ends are closed by now, so these reads can finish. Standard output is
    // drained before standard error, so a child must not fill the error pipe while its output is
    // still open.
    if (!close_stdout_reader) result.out = read_fd(out_pipe[0]);
    result.err = read_fd(err_pipe[0]);
    if (!close_stdout_reader) ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A death by signal becomes 128 plus its number, as shells report it: signal 11 gives 139,
    // which no expected exit status here can be confused with.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A small sphere under four lights, written as a dataset with its legacy light file; returns
// the capture paths.
std::vector<fs::path> write_four_light_dataset(const fs::path& dir, const mc::testing::WriteOptions& options) {
    namespace mt = mc::testing;
    // Rendered once, on the first call, and reused by later tests in the same process. The images
    // are the same for each dataset, while `options` decides how they are written.
    static const mt::RenderedScene scene = [] {
        mt::RenderSpec spec;
        spec.width = 64;
        spec.height = 48;
        spec.lights = mt::ring_lights({40.0}, 4);
        spec.spheres = {mt::SphereShape{32, 24, 18}};
        return mt::render_scene(spec);
    }();
    const std::vector<fs::path> captures = mt::write_dataset(dir, scene, options);
    std::vector<mc::LightVector> lights;
    // Light k belongs to capture k, so the order of the scene's lights must be kept.
    for (const auto& l : scene.lights()) lights.push_back({l[0], l[1], l[2]});
    fs::create_directories(dir / "lights");
    // The file holds four vectors. Tests that add a capture rely on this number to provoke the
    // mismatch, and tests that convert a capture must remove the original to keep it.
    mc::write_lights(dir / "lights" / "lights.txt", lights);
    return captures;
}

}  // namespace

TEST(CliProgress, LinesSpellTypographyInAscii) {
    using mc::ProgressStage;
    // Plain character arrays in the table: GCC 12 misreports a table of events holding strings
    // as used uninitialized.
    struct Case {
        ProgressStage stage;
        const char* message;
        // A total of 0 means the amount is unknown, and the bracketed count is left out even if
        // `current` is 5.
        int64_t current, total;
        const char* line;
    };
    // The last row guards against replacing single bytes. U+2019 is E2 80 99 and shares two bytes
    // with the en dash E2 80 93, while U+00B8 is C2 B8 beside the middle dot C2 B7. A byte-wise
    // replacement would tear such characters apart.
    const Case cases[] = {
        {ProgressStage::NORMALS, "Processing image section", 3, 12, "normals: Processing image section [3/12]\n"},
        {ProgressStage::DISCOVERY, "Checking", 5, 0, "discovery: Checking\n"},
        {ProgressStage::OUTPUT, "Saving normal map \u00B7 a.tif", 0, 0, "output: Saving normal map - a.tif\n"},
        {ProgressStage::DISCOVERY, "Capture Mask ready \u00B7 4,096 \u00D7 10 px", 0, 0,
         "discovery: Capture Mask ready - 4,096 x 10 px\n"},
        {ProgressStage::CALIBRATION, "a\u2013b\u2014c\u2026\u00A0d", 1, 2, "calibration: a-b-c... d [1/2]\n"},
        // Other multi-byte characters pass unchanged, also ones sharing a lead byte.
        {ProgressStage::COMPLETE, "\u00E9\u2019\u00B8", 0, 0, "complete: \u00E9\u2019\u00B8\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mc::cli::detail::progress_line(mc::ProgressEvent{c.stage, c.message, c.current, c.total}),
                  std::string(c.line));
    }
}

TEST(CliProgress, OutputLinesInRecordOrder) {
    mc::ProcessingOutputs outputs;
    // A result without outputs prints nothing at all, not an empty line.
    EXPECT_EQ(mc::cli::detail::output_lines(outputs), "");
    // Depth is set first but printed after the flattened normals further down: the order of the
    // lines is fixed and does not follow the order of assignment.
    outputs.depth = "/d/x_displacement.exr";
    EXPECT_EQ(mc::cli::detail::output_lines(outputs), "displacement: /d/x_displacement.exr\n");
    // The middle dot stays as it is in a path, unlike in progress messages, so a printed path
    // still names the file on disk.
    outputs.normal = "/d/n \u00B7.tif";
    outputs.albedo = "/d/a.exr";
    outputs.flattened_normals = {"/d/f1.tif", "/d/f2.tif"};
    outputs.lights = "/d/lights/light_calibration.json";
    EXPECT_EQ(mc::cli::detail::output_lines(outputs),
              "normal: /d/n \u00B7.tif\nalbedo: /d/a.exr\nflattened normal: /d/f1.tif\nflattened normal: /d/f2.tif\n"
              "displacement: /d/x_displacement.exr\nlight calibration: /d/lights/light_calibration.json\n");
}

TEST(CliMain, StatusesAndStreams) {
    mc::testing::TempDir dir;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;
    };
    const std::string missing = (dir / "missing").native();
    // Refusals of a well-formed command line print one `error:` line. The value `-1e3` starts with
    // a dash but is taken as a number for the option before it, so the complaint concerns its
    // range and not an unknown option.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "morvane-capture 1.0.4\n", ""},
        {{missing}, 2, "", "error: Input path does not exist: " + missing + "\n"},
        {{dir.path().native(), "--workers", "0"}, 2, "", "error: --workers must be greater than zero\n"},
        {{dir.path().native(), "--shadowthreshold", "-1e3"}, 2, "", "error: --shadowthreshold must be in the range [0, 1)\n"},
    };
    for (const auto& c : cases) {
        CapturedIo io;
        EXPECT_EQ(mc::cli::main(c.args, io.io()), c.status) << c.args[0];
        EXPECT_EQ(io.out_text(), c.out);
        EXPECT_EQ(io.err_text(), c.err);
    }
    // An argument that cannot be parsed takes the other route, with the usage text in front of the
    // error. Just the start and the end are compared, which leaves the list of options free to
    // grow.
    CapturedIo io;
    EXPECT_EQ(mc::cli::main(std::vector<std::string>{"--workers", "x"}, io.io()), 2);
    EXPECT_EQ(io.out_text(), "");
    const std::string err = io.err_text();
    EXPECT_TRUE(err.starts_with("usage: morvane-capture [-h]")) << err;
    EXPECT_TRUE(err.ends_with("\nmorvane-capture: error: argument --workers: invalid int value: 'x'\n")) << err;
}

TEST(CliMain, ConsoleInterruptEndsWith130) {
    mc::testing::TempDir dir;
    mc::detail::PipelineServices services = mc::detail::default_services();
    bool restored_later = false;
    // Raising the signal from inside a service places it at a known point, after `main` has
    // installed its handler. `raise` returns after the handler has run, so no timing is involved.
    // The expected 130 is 128 plus SIGINT's number, 2.
    services.validate_options = [](const mc::ProcessingOptions&) { ::raise(SIGINT); };
    {
        CapturedIo io;
        EXPECT_EQ(mc::cli::main(std::vector<std::string>{dir.path().native()}, io.io(), &services), 130);
        EXPECT_EQ(io.out_text(), "");
        EXPECT_EQ(io.err_text(), "\nProcessing interrupted. Existing completed outputs were kept.\n");
    }
    // The previous handler is back once main returns: SIGINT is ignored here again.
    struct sigaction ignore {}, previous {};
    // Ignoring the signal serves as a recognisable marker. If `main` put back the default handler
    // instead of the one it found, the query below would not see SIG_IGN.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &previous);
    {
        CapturedIo io;
        EXPECT_EQ(mc::cli::main(std::vector<std::string>{"--version"}, io.io()), 0);
        // A null new action makes `sigaction` report the current handler without changing it.
        struct sigaction now {};
        ::sigaction(SIGINT, nullptr, &now);
        restored_later = now.sa_handler == SIG_IGN;
    }
    ::sigaction(SIGINT, &previous, nullptr);
    EXPECT_TRUE(restored_later);
}

// Running out of memory anywhere in a job ends it with status 2 and one sentence naming the step,
// whatever ran out: an allocation, OpenCV's, or a thread that could not start, also inside a
// writer (which must not blame the file it was writing) or among the workers of OpenCV's loops
// (with one worker the job starts no thread of its own). A thread refused at a limit on threads
// is named as that.
TEST(CliMain, RunningOutOfMemoryEndsWithOneSentenceNamingTheStep) {
    namespace mt = mc::testing;
    using Services = mc::detail::PipelineServices;
    using mc::support::ThreadStartFailure;
    // The injected services call back into this set by reference, so it has to outlive the cases.
    const Services real = mc::detail::default_services();
    // Gives OpenCV's own loops four threads whatever the machine has, so that there are threads to
    // refuse even on a single core.
    const mt::ScopedOpenCvThreads loops(4);
    // Threads are refused while this holds a value. It lives outside the cases because some of
    // them set it in the middle of a run, and the refusal must last beyond the lambda that started
    // it.
    std::optional<mc::support::ScopedThreadStartFailure> no_threads;
    struct Case {
        std::string name;
        std::function<void(Services&)> inject;
        std::string step;
        // With "1" the job starts no threads itself, which leaves OpenCV's loops as the place
        // where the refusal strikes.
        std::string workers = "4";
        bool file_job = false;
        std::string what = "ran out of memory";
    };
    // Takes effect as soon as the case is injected, so the first thread the job asks for is
    // refused.
    const auto refuse_threads = [&](ThreadStartFailure cause) {
        return [&no_threads, cause](Services&) { no_threads.emplace(cause); };
    };
    const auto after_the_solve = [&](ThreadStartFailure cause) {
        // `cause` is copied at both levels because the inner lambda runs long after this
        // function's parameter is gone. The captured references point to variables of the test
        // itself.
        return [&, cause](Services& s) {
            s.solve_photometric_stereo = [&, cause](const mc::DatasetManifest& manifest,
                                                    const mc::detail::LightList& lights,
                                                    const mc::detail::SolveRequest& request) {
                mc::PhotometricResult result = real.solve_photometric_stereo(manifest, lights, request);
                // The solve has succeeded by this point, and the failure strikes in what follows
                // it. The sentence still names the normal map as the step.
                no_threads.emplace(cause);
                return result;
            };
        };
    };
    const std::vector<Case> cases = {
        {"allocation reading the lights",
         [](Services& s) {
             // A plain `bad_alloc` carries no useful text, so the sentence has to come from the
             // step the job had reached.
             s.read_light_calibration = [](const fs::path&) -> mc::detail::LightList { throw std::bad_alloc(); };
         },
         "calibrating the lights"},
        {"no thread for preparing the captures", [&](Services&) { no_threads.emplace(); }, "preparing the captures"},
        {"OpenCV allocation in the solve",
         [](Services& s) {
             s.solve_photometric_stereo = [](const mc::DatasetManifest&, const mc::detail::LightList&,
                                             const mc::detail::SolveRequest& request) -> mc::PhotometricResult {
                 // Reports the solve's progress before failing, as a solve under way would have
                 // done.
                 request.report("Processing image section", 1, 1);
                 // OpenCV signals its failed allocations with its own exception type and the code
                 // StsNoMem. It must lead to the same sentence as `bad_alloc`, without OpenCV's
                 // text.
                 throw cv::Exception(cv::Error::StsNoMem, "Failed to allocate 1 bytes", "solve", "solve.cpp", 1);
             };
         },
         "computing the normal map"},
        {"no thread for encoding the normal map",
         [&](Services& s) {
             s.write_tiff16 = [&](const fs::path& path, const cv::Mat& codes) {
                 // Limited to this call, so that the threads run out inside the encoder. The
                 // expected sentence speaks of saving the results and does not name the file.
                 const mc::support::ScopedThreadStartFailure in_the_encoder;
                 real.write_tiff16(path, codes);
             };
         },
         "saving the results"},
        {"no thread for the flattened levels",
         [&](Services& s) {
             s.prepare_flattening = [&](const fs::path& path, const mc::detail::FlatteningRequest& request) {
                 // The real preparation runs first and succeeds. The refusal then begins with the
                 // flattened levels, which are computed from the prepared data.
                 const mc::detail::PreparedFlatteningHandle prepared = real.prepare_flattening(path, request);
                 no_threads.emplace();
                 return prepared;
             };
         },
         "flattening the normal map"},
        {"no thread for OpenCV's loops in the dataset job", after_the_solve(ThreadStartFailure::out_of_memory),
         "computing the normal map", "1"},
        {"no thread for OpenCV's loops in the file job", refuse_threads(ThreadStartFailure::out_of_memory),
         "flattening the normal map", "1", true},
        {"the limit on threads in the dataset job", refuse_threads(ThreadStartFailure::thread_limit),
         "preparing the captures", "4", false, "reached the limit on threads"},
        {"the limit on threads in OpenCV's loops of the file job", refuse_threads(ThreadStartFailure::thread_limit),
         "flattening the normal map", "1", true, "reached the limit on threads"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mt::TempDir dir;
        mt::WriteOptions options;
        options.object_mask = false;
        options.ground_truth = false;
        write_four_light_dataset(dir.path(), options);
        const fs::path map = dir / "scan_normal.tif";
        // The dataset job takes the folder as its input. The file job below replaces these
        // arguments with a single normal map as input.
        std::vector<std::string> args{dir.path().native(), "--workers", c.workers};
        if (c.file_job) {
            // Large enough for OpenCV to split its resizing into several stripes.
            const cv::Mat facing_the_camera(480, 640, CV_64FC3, cv::Scalar(0, 0, 1));
            mt::write_rgb_image(map, mt::encode_normals16(facing_the_camera), mt::CaptureFormat::Tiff16);
            args = {map.native(), "--generateflat", "--flat-level", "all", "--generatedepth", "--workers", c.workers};
        }
        // Starts from a fresh copy for each case, so one case's replacement does not carry over
        // into the next.
        Services services = real;
        c.inject(services);
        CapturedIo io;
        const int status = mc::cli::main(args, io.io(), &services);
        // Lifted before the checks and before the next round, whose dataset has to be rendered and
        // written without refused threads.
        no_threads.reset();
        EXPECT_EQ(status, 2);
        EXPECT_EQ(io.err_text(), "error: Morvane Capture " + c.what + " while " + c.step + ".\n");
        // Holds for the failures that come late as well: even when the flattening fails after a
        // finished solve, no normal map may stand under its final name.
        EXPECT_FALSE(fs::exists(dir / "Ouput_Full_Res" / (dir.path().filename().string() + "_0_normal.tif")));
        EXPECT_FALSE(fs::exists(dir / "scan_displacement.exr"));
    }
}

TEST(CliProgram, ExitStatusesOfTheRealProgram) {
    mc::testing::TempDir dir;
    // These runs go through the real executable, so they also cover its entry point and exit
    // status, which calls to `cli::main` inside the test do not.
    const RunResult version = run_program({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "morvane-capture 1.0.4\n");

    const RunResult missing = run_program({(dir / "nope").native()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "error: Input path does not exist: " + (dir / "nope").native() + "\n");

    // An empty path is named as given: nothing after the colon.
    const RunResult empty = run_program({""});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err, "error: Input path does not exist: \n");
    // An empty value still counts as given. It is refused as a file that does not exist, and the
    // run does not fall back to finding the lights by itself.
    const RunResult empty_lights = run_program({dir.path().native(), "--lightsfile", ""});
    EXPECT_EQ(empty_lights.status, 2);
    EXPECT_EQ(empty_lights.err, "error: Light calibration file does not exist: \n");
    const RunResult folder_lights = run_program({dir.path().native(), "--lightsfile", dir.path().native()});
    EXPECT_EQ(folder_lights.status, 2);
    EXPECT_EQ(folder_lights.err, "error: Light calibration file is a folder: " + dir.path().native() + "\n");

    // The status is 2 here too, so a script sees usage errors and refused inputs alike; the usage
    // text tells them apart for a reader.
    const RunResult usage = run_program({dir.path().native(), "--backend", "gpu"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_TRUE(usage.err.ends_with("morvane-capture: error: argument --backend: invalid choice: 'gpu' (choose from 'auto', 'cpu')\n"));

    // Without standard streams the program still runs and ends normally.
    EXPECT_EQ(run_program({"--version"}, true).status, 0);
    EXPECT_EQ(run_program({"--help"}, true).status, 0);

    // Standard output whose reader is gone: the write fails, reported as an unexpected error.
    const RunResult broken = run_program({"--help"}, false, true);
    // Status 1 sets the unexpected error apart from the refusals, which end with 2. It also shows
    // that the broken pipe reached the program as a failed write: a death by SIGPIPE, signal 13,
    // would be reported as 141.
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("unexpected error: system_error: "), std::string::npos) << broken.err;
}

TEST(CliProgram, ReadsItsArgumentsWithoutProcfs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The skip returns from the test, so nothing after it runs in such a build.
    GTEST_SKIP() << "the sanitizer runtimes cannot start without /proc";
#endif
    // In a mount namespace of its own, /proc is hidden under an empty file system: the program
    // must take its arguments from its entry, not from /proc/self/cmdline.
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    // Resolved before the fork because it reads /proc/self/exe, which the child is about to hide.
    const std::string program = program_path().native();
    // A plain fork leaves room for the child to change its mount namespace before starting the
    // program. The parent keeps its own view of /proc.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The tree is made private before the mount, since otherwise the empty file system could
        // spread to the namespace it came from. Status 77 stands for a refused namespace or mount
        // and 78 for a program that did not start. `_exit` skips the exit handlers and buffered
        // output inherited from the test process.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0)
            ::_exit(77);
        ::dup2(out_pipe[1], 1);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--version"), nullptr};
        ::execv(program.c_str(), argv);
        ::_exit(78);
    }
    ::close(out_pipe[1]);
    // Ends when the child closes its output. The parent's own write end was closed just before, as
    // `read_fd` requires.
    const std::string out = read_fd(out_pipe[0]);
    ::close(out_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << mc::testing::exit_status_text(status);
    // Creating a mount namespace usually needs privileges, so a refusal skips the test. Status 78
    // is not excused and fails the check below.
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no permission for a private mount namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, "morvane-capture 1.0.4\n");
}

// Decoders keep their messages to themselves: a capture that cannot be decoded ends the run
// with the program's own error line and nothing else, and the line says why where it can.
TEST(CliProgram, DecoderMessagesStayOffStandardError) {
    namespace mt = mc::testing;
    struct Case {
        mt::CaptureFormat format;
        std::string damage;
        std::string suffix;  // the capture rewritten in this format by OpenCV; empty: as rendered
        std::string reason;  // the end of the error line; empty: not judged
    };
    const std::string cut_short = "; the file ends before its image data is complete\n";
    // The damage is chosen per format, and a reason is expected where the program can give one.
    // The BMP and PPM rows start from a PNG dataset, whose second capture is then converted.
    const std::vector<Case> cases = {
        {mt::CaptureFormat::Png8, "truncated", "", ""},
        {mt::CaptureFormat::Png16, "crc", "", ""},
        {mt::CaptureFormat::Jpeg8, "truncated", "", cut_short},
        {mt::CaptureFormat::Jpeg8, "scan cut, end kept", "", "; its image data is damaged\n"},
        {mt::CaptureFormat::Tiff16, "lzw strips", "", ""},
        {mt::CaptureFormat::Png8, "truncated", ".bmp", cut_short},
        {mt::CaptureFormat::Png8, "truncated", ".ppm", cut_short},
    };
    for (const Case& c : cases) {
        mt::TempDir dir;
        mt::WriteOptions options;
        options.format = c.format;
        options.object_mask = false;
        options.ground_truth = false;
        std::vector<fs::path> captures = write_four_light_dataset(dir.path(), options);
        if (!c.suffix.empty()) {
            // Works on a copy of the path, because the original is still needed to read the old
            // file and to remove it.
            const fs::path converted = fs::path(captures[1]).replace_extension(c.suffix);
            ASSERT_TRUE(cv::imwrite(converted.native(), cv::imread(captures[1].native(), cv::IMREAD_UNCHANGED)));
            // Left in place, the original would be a fifth capture for four lights, and the run
            // would stop over the count and not over the damage.
            fs::remove(captures[1]);
            captures[1] = converted;
        }
        std::string bytes = mt::read_file(captures[1]);
        SCOPED_TRACE(captures[1].filename().string() + " " + c.damage);
        if (c.damage == "truncated" && captures[1].extension() == ".png") {
            // The end chunk is 12 bytes long: 4 of length, 4 of type and 4 of checksum.
            bytes.resize(bytes.size() - 12);  // the end chunk: the header and sizes stay readable
        } else if (c.damage == "truncated") {
            // Two thirds of the file keep the header, so the capture still identifies itself and
            // fails when its pixels are decoded.
            bytes.resize(bytes.size() * 2 / 3);
        } else if (c.damage == "scan cut, end kept") {
            bytes = mt::damaged_jpeg(bytes, mt::JpegDamage::scan_cut_end_kept);
        } else if (c.damage == "crc") {
            // Skips the four letters of the chunk type and six bytes of data, then flips bits
            // there. The stored checksum no longer matches the chunk.
            bytes[bytes.find("IDAT") + 10] ^= 0x55;
        } else {
            // The same capture in compressed one-row strips, some of which no longer decode;
            // the directory at the end of the file stays intact.
            cv::Mat rgb;
            // OpenCV reads colours as blue, green, red, while the TIFF is written as red, green,
            // blue.
            cv::cvtColor(cv::imread(captures[1].native(), cv::IMREAD_UNCHANGED), rgb, cv::COLOR_BGR2RGB);
            mt::write_tiff(captures[1], rgb, 0,
                           {.rows_per_strip = 1, .compression = COMPRESSION_LZW, .predictor = PREDICTOR_HORIZONTAL});
            bytes = mt::read_file(captures[1]);
            // Overwrites the stretch from a third to half of the file. For 9000 bytes that is 3000
            // up to 4500, which hits strip data and leaves the header at the start intact.
            std::fill(bytes.begin() + bytes.size() / 3, bytes.begin() + bytes.size() / 2, '\xff');
        }
        mt::write_file(captures[1], bytes);
        const RunResult run = run_program({dir.path().native(), "--workers", "1"});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
        // Exactly one line break means one line in total. A message that libtiff or another
        // decoder printed by itself would add a second.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
        if (!c.reason.empty()) {
            EXPECT_TRUE(run.err.ends_with(captures[1].filename().native() + c.reason)) << run.err;
        }
    }
}

// A capture or mask that calls itself an image but cannot be opened stops the run, named;
// neither a light fewer nor the whole frame in place of the masked region.
TEST(CliProgram, ImagesThatCannotBeOpenedStopTheRunByName) {
    namespace mt = mc::testing;
    // `file` is the member of the dataset to damage and `issue` the start of the line expected for
    // it. The rest of that line depends on the temporary folder and is not compared.
    struct Case {
        std::string file;
        bool empty;  // otherwise a 16-bit palette header behind a valid signature and CRC
        std::string issue;
    };
    const std::vector<Case> cases = {
        {"IMG_0003.png", true, "- Could not read capture IMG_0003.png: Cannot identify image file "},
        {"IMG_0002.png", false, "- Could not read capture IMG_0002.png: Damaged PNG header in "},
        {"object_mask.png", false, "- Could not read Capture Mask object_mask.png: Damaged PNG header in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        mt::TempDir dir;
        mt::WriteOptions options;
        options.format = mt::CaptureFormat::Png8;
        options.ground_truth = false;
        write_four_light_dataset(dir.path(), options);
        const std::string bytes = mt::read_file(dir / c.file);
        // Guards the premise of the case: the dataset must contain the named file, the mask
        // included, before it is replaced.
        ASSERT_FALSE(bytes.empty());
        // PNG allows palette images up to 8 bits per sample, so 16 bits with colour type 3 is a
        // header no decoder should accept, although its checksum is right.
        mt::write_file(dir / c.file, c.empty ? std::string() : mt::with_png_ihdr_modes(bytes, 16, 3));
        const RunResult run = run_program({dir.path().native(), "--workers", "1"});
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
        // Searches from the second character on, so that the leading prefix is passed over and a
        // repeated one is found.
        EXPECT_EQ(run.err.find("error: ", 1), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.issue), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(dir / "Output_Full_Res")) << run.err;
    }
}

// What a dataset copied from a Mac brings along, "._NAME" beside each file at the top level
// and in flat_calibration, changes nothing a run writes.
TEST(CliProgram, MacCompanionFilesChangeNothing) {
    namespace mt = mc::testing;
    mt::TempDir dir;
    mt::WriteOptions options;
    options.ground_truth = false;
    // Both folders are called `set` because the output names are built from the folder's name.
    // Different names would make the files incomparable.
    const fs::path plain = dir / "plain" / "set", copied = dir / "copied" / "set";
    write_four_light_dataset(plain, options);
    for (const fs::path& capture : write_four_light_dataset(copied, options))
        mt::write_file(copied / ("._" + capture.filename().native()), mt::appledouble_bytes());
    mt::write_file(copied / "._object_mask.png", mt::appledouble_bytes());
    // This folder holds nothing but a companion file, so the run has to behave as if there were no
    // flat calibration images at all.
    fs::create_directories(copied / "flat_calibration");
    mt::write_file(copied / "flat_calibration" / "._IMG_0001.png", mt::appledouble_bytes());
    for (const fs::path& root : {plain, copied}) {
        const RunResult run = run_program({root.native(), "--workers", "1", "--nodepth", "--noflat"});
        ASSERT_EQ(run.status, 0) << run.err;
    }
    for (const char* name : {"set_0_normal.tif", "set_0_albedo.exr"}) {
        // The comparison is byte for byte, so a companion that slightly changed the light count,
        // the mask or the flat correction would show.
        EXPECT_EQ(mt::read_file(copied / "Ouput_Full_Res" / name), mt::read_file(plain / "Ouput_Full_Res" / name))
            << name;
    }
}

// The folder a run would write into, taken by something that is not a folder, is named before
// any capture is read; a link to a folder elsewhere is written through as before.
TEST(CliProgram, ATakenOutputFolderStopsTheRunBeforeAnyCaptureIsRead) {
    namespace mt = mc::testing;
    enum class Kind { file, link_to_file, broken_link, link_to_folder };
    struct Case {
        // `folder` is the place that gets occupied and `switches` choose where the run writes.
        // With a resolution of 32 that is `Output_32px`, so a file in the place of the full size
        // folder is then no obstacle.
        std::string folder;
        Kind kind;
        std::vector<std::string> switches;
        std::string taken_by;  // empty: the run succeeds
    };
    const std::vector<Case> cases = {
        {"Ouput_Full_Res", Kind::file, {}, "a file"},
        {"Ouput_Full_Res", Kind::link_to_file, {}, "a link to a file"},
        {"Ouput_Full_Res", Kind::broken_link, {}, "a broken link"},
        {"Output_32px", Kind::file, {"--resolution", "32"}, "a file"},
        {"Ouput_Full_Res", Kind::file, {"--resolution", "32"}, ""},  // not where this run writes
        {"Ouput_Full_Res", Kind::link_to_folder, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder + " kind " + std::to_string(static_cast<int>(c.kind)) + " with " +
                     std::to_string(c.switches.size()) + " switches");
        mt::TempDir dir;
        // The path is made canonical because the error line is compared in full, and the temporary
        // folder may itself be reached through a link.
        const fs::path root = fs::canonical(dir.path()) / "set", place = root / c.folder;
        mt::WriteOptions options;
        options.ground_truth = false;
        write_four_light_dataset(root, options);
        // Serves as the target of the link to a file. Its text is checked after the run to show
        // that nothing was written through the link.
        mt::write_file(dir / "notes.txt", "the user's own");
        fs::create_directory(dir / "results");
        switch (c.kind) {
            case Kind::file: mt::write_file(place, "the user's own"); break;
            case Kind::link_to_file: fs::create_symlink(dir / "notes.txt", place); break;
            case Kind::broken_link: fs::create_symlink(dir / "missing", place); break;
            case Kind::link_to_folder: fs::create_directory_symlink(dir / "results", place); break;
        }
        std::vector<std::string> args{root.native(), "--workers", "1", "--nodepth", "--noflat"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        const RunResult run = run_program(args);
        if (c.taken_by.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
        } else {
            EXPECT_EQ(run.status, 2);
            EXPECT_EQ(run.err, "error: Dataset images and setup files do not align:\n- Output folder " + place.native() +
                                   " is taken by " + c.taken_by + "\n");
            // The run keeps its cache in the dataset folder, so the cache's absence shows that the
            // run stopped before that work began.
            EXPECT_FALSE(fs::exists(root / ".morvane-cache")) << "no capture was read";
        }
        EXPECT_EQ(mt::read_file(dir / "notes.txt"), "the user's own");
        if (c.kind == Kind::file) {
            // The file in the way keeps its content both when it stops the run and when the run
            // writes elsewhere.
            EXPECT_EQ(mt::read_file(place), "the user's own");
        } else if (c.kind == Kind::link_to_folder) {
            // The result appears in the folder the link points to, which shows that the link was
            // followed and not replaced.
            EXPECT_TRUE(fs::is_regular_file(dir / "results" / "set_0_normal.tif"));
        }
    }
}

// A dataset the user may not read, or may not write where the run writes, ends the run before
// any capture is read with one sentence naming the place and the cause, and status 2.
TEST(CliMain, ADatasetOutOfTheUsersReachIsRefusedInWords) {
    namespace mt = mc::testing;
    for (const auto& refusal : mt::dataset_refusals()) {
        SCOPED_TRACE(refusal.name);
        mt::TempDir dir;
        const fs::path root = fs::canonical(dir.path()) / "set", output = root / "Ouput_Full_Res";
        mt::WriteOptions options;
        options.ground_truth = false;
        write_four_light_dataset(root, options);
        // Applied after the dataset is complete, since writing it would fail otherwise. It is
        // declared after `dir` and so undone first, which gives the temporary folder back its
        // access before it is removed.
        const mt::ScopedDatasetRefusal scoped(refusal, root, output);
        CapturedIo io;
        const std::vector<std::string> args{root.native(), "--workers", "1", "--nodepth", "--noflat"};
        const int status = mc::cli::main(args, io.io());
        const std::string sentence = refusal.sentence(root, output);
        // An empty sentence marks a restriction that does not stand in the way of this run, so
        // success is expected.
        if (sentence.empty()) {
            EXPECT_EQ(status, 0) << io.err_text();
            continue;
        }
        EXPECT_EQ(status, 2);
        EXPECT_EQ(io.err_text(), "error: " + sentence + "\n");
        // One progress line and nothing after it: the refusal comes during discovery, before a
        // later stage reports.
        EXPECT_EQ(io.out_text(), "discovery: Checking the capture images\n");
    }
}

// A capture that fails only while the run goes, removed or made unreadable, ends it with one
// sentence naming the file and the reason, status 2; so does a file that a run-time folder
// finds in its place.
TEST(CliMain, AnInputThatFailsDuringTheRunIsNamedWithTheReason) {
    namespace mt = mc::testing;
    using Services = mc::detail::PipelineServices;
    const Services real = mc::detail::default_services();
    // Lives outside the cases because one of them installs the hook from within the solve, and the
    // program's checks after the failure must still meet it.
    std::optional<mc::support::ScopedFsFaultHook> unreadable;
    struct Case {
        std::string name;
        std::function<void(const fs::path& capture)> during_solve;  // then the real solve runs
        std::vector<std::string> switches;
        std::function<std::string(const fs::path& root)> error;
    };
    const std::vector<Case> cases = {
        {"capture removed", [](const fs::path& capture) { fs::remove(capture); }, {},
         [](const fs::path&) { return "Processing input disappeared during the job: IMG_0002.png"; }},
        {"capture made unreadable",
         [&](const fs::path& capture) {
             // The path is captured by value because the hook outlives the call that receives it.
             // Just this capture becomes unreadable; the other files keep working.
             unreadable.emplace([capture](mc::support::FsOp op, const fs::path& path) {
                 if (op == mc::support::FsOp::read_access && path == capture)
                     throw fs::filesystem_error("injected", path, std::make_error_code(std::errc::permission_denied));
             });
             // What reading it then meets, as root cannot be made to meet it.
             try {
                 throw fs::filesystem_error("cannot open", capture, std::make_error_code(std::errc::permission_denied));
             } catch (...) {
                 // Wraps the system's refusal in the reader's own error, the shape a failed read
                 // has. The expected sentence names the file and the permission, not the PNG
                 // wording used here.
                 std::throw_with_nested(mc::ImageReadError("Could not read PNG image: " + capture.native()));
             }
         },
         {},
         [](const fs::path& root) {
             return "Processing input " + (root / "IMG_0002.png").native() + " cannot be read: permission denied";
         }},
        {"a file where the intermediates folder belongs",
         [](const fs::path&) { ADD_FAILURE() << "the run went past its folders"; }, {"--save-intermediates"},
         [](const fs::path& root) { return (root / "shadows").native() + " is a file where a folder belongs"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mt::TempDir dir;
        const fs::path root = fs::canonical(dir.path()) / "set";
        mt::WriteOptions options;
        options.ground_truth = false;
        write_four_light_dataset(root, options);
        // Written for all cases at first. It matters when intermediates are to be saved, as their
        // folder would bear this name.
        mt::write_file(root / "shadows", "the user's notes");
        Services services = real;
        services.solve_photometric_stereo = [&](const mc::DatasetManifest& manifest, const mc::detail::LightList& lights,
                                                const mc::detail::SolveRequest& request) {
            // Strikes after the dataset has been checked and before the real solve reads it, so
            // the failure belongs to the run and not to discovery.
            c.during_solve(root / "IMG_0002.png");
            return real.solve_photometric_stereo(manifest, lights, request);
        };
        // Cases without switches are about the captures, so the stray file is taken away again.
        if (c.switches.empty()) fs::remove(root / "shadows");
        std::vector<std::string> args{root.native(), "--workers", "1", "--nodepth", "--noflat"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        CapturedIo io;
        const int status = mc::cli::main(args, io.io(), &services);
        // The hook is removed before the next case, whose dataset uses the same file name.
        unreadable.reset();
        EXPECT_EQ(status, 2);
        EXPECT_EQ(io.err_text(), "error: " + c.error(root) + "\n");
        // The failure must not leave a normal map under its final name.
        EXPECT_FALSE(fs::exists(root / "Ouput_Full_Res" / "set_0_normal.tif"));
    }
}

// A stray copy of a capture that decodes is a capture too: the refusal of the light count names
// every capture, so that the stray one can be seen.
TEST(CliProgram, ALightCountThatDoesNotMatchNamesTheCaptures) {
    namespace mt = mc::testing;
    mt::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    mt::WriteOptions options;
    options.ground_truth = false;
    options.object_mask = false;
    write_four_light_dataset(root, options);
    // The name does not end in an image extension, yet the file counts, because the content
    // decodes.
    fs::copy_file(root / "IMG_0001.png", root / "IMG_0001.png~");
    fs::copy_file(root / "IMG_0002.png", root / "IMG_0002 (1).png");
    const RunResult run = run_program({root.native(), "--workers", "1"});
    EXPECT_EQ(run.status, 2);
    // The names are in byte order. `IMG_0001.png` is a prefix of the copy with the tilde and comes
    // first, while the space in `IMG_0002 (1).png` (0x20) sorts before the dot (0x2E) of
    // `IMG_0002.png`.
    EXPECT_EQ(run.err, "error: " + (root / "lights" / "lights.txt").native() +
                           " has 4 vectors for 6 images: IMG_0001.png, IMG_0001.png~, IMG_0002 (1).png, IMG_0002.png, "
                           "IMG_0003.png, IMG_0004.png\n");
}

// Names from elsewhere reach the terminal with their control characters written out: an escape
// sequence in a name must not recolour the user's terminal, nor a line break split a line that
// a script reads. Names without them print as before, backslashes included.
TEST(CliProgress, ControlCharactersInNamesAreWrittenOut) {
    using mc::ProgressStage;
    // The escape byte comes out as the four visible characters \x1b. The middle dot is still
    // turned into a dash, so both conversions work on the same line.
    EXPECT_EQ(mc::cli::detail::progress_line(mc::ProgressEvent{
                  ProgressStage::CALIBRATION, "Finding probe highlight \u00B7 IMG_\x1b[31mred.png", 2, 12}),
              "calibration: Finding probe highlight - IMG_\\x1b[31mred.png [2/12]\n");
    // The bytes C2 9B encode U+009B, a single control character that terminals may treat like an
    // escape and bracket. The backslash is doubled because this name contains control characters:
    // a written out \n cannot then be mistaken for a backslash and an n in the name.
    EXPECT_EQ(mc::cli::detail::progress_line(
                  mc::ProgressEvent{ProgressStage::OUTPUT, "Saving normal map \u00B7 a\nb\\c\xc2\x9b.tif", 0, 0}),
              "output: Saving normal map - a\\nb\\\\c\\xc2\\x9b.tif\n");
    mc::ProcessingOutputs outputs;
    outputs.normal = "/d/set\x1b[31m\nred/n.tif";
    // Without a control character in the path the backslash stays single. The rule is applied path
    // by path, whatever the other outputs contain.
    outputs.albedo = "/d/a\\b.exr";
    outputs.flattened_normals = {"/d/f\r.tif"};
    EXPECT_EQ(mc::cli::detail::output_lines(outputs),
              "normal: /d/set\\x1b[31m\\nred/n.tif\nalbedo: /d/a\\b.exr\nflattened normal: /d/f\\r.tif\n");
}

// Error lines name paths, arguments and captures as they are written out above; a message laid
// out in lines of its own keeps them, and a name in it cannot add one.
TEST(CliMain, ErrorLinesWriteOutControlCharactersInNames) {
    namespace mt = mc::testing;
    mt::TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const std::string root_text = root.native();
    {
        CapturedIo io;
        // Carries the sequence that sets a terminal's window title and then a line break. Both
        // must appear as text on a single line.
        EXPECT_EQ(mc::cli::main(std::vector<std::string>{(root / "no\x1b]0;title\x07pe\nx").native()}, io.io()), 2);
        EXPECT_EQ(io.err_text(), "error: Input path does not exist: " + root_text + "/no\\x1b]0;title\\x07pe\\nx\n");
    }
    {
        CapturedIo io;
        // An argument echoed by the usage error needs the same treatment: printed raw, this value
        // would clear the screen and the message with it.
        EXPECT_EQ(mc::cli::main(std::vector<std::string>{root_text, "--backend", "gpu\x1b[2J"}, io.io()), 2);
        const std::string err = io.err_text();
        EXPECT_TRUE(err.starts_with("usage: morvane-capture [-h]")) << err;
        EXPECT_TRUE(err.ends_with("\nmorvane-capture: error: argument --backend: invalid choice: 'gpu\\x1b[2J' "
                                  "(choose from 'auto', 'cpu')\n"))
            << err;
    }
    {
        mt::WriteOptions options;
        options.ground_truth = false;
        options.object_mask = false;
        const fs::path set = root / "set";
        const std::vector<fs::path> captures = write_four_light_dataset(set, options);
        cv::Mat small;
        // Half the size of the other captures, so that this image is refused and its name appears
        // in the message.
        cv::resize(cv::imread(captures[0].native(), cv::IMREAD_UNCHANGED), small, cv::Size(32, 24));
        // Printed raw, the line break in the name would forge a second list item. The message's
        // own line breaks must survive while this one is written out.
        ASSERT_TRUE(cv::imwrite((set / "IMG_9\n- forged.png").native(), small));
        CapturedIo io;
        EXPECT_EQ(mc::cli::main(std::vector<std::string>{set.native(), "--workers", "1"}, io.io()), 2);
        EXPECT_EQ(io.err_text(),
                  "error: Dataset images and setup files do not align:\n"
                  "- Capture IMG_9\\n- forged.png is 32x24, but IMG_0001.png is 64x48\n");
    }
}

// The real program on a dataset whose folder and captures carry an escape sequence and a line
// break: no raw control character other than the line ends reaches either stream.
TEST(CliProgram, NamesWithControlCharactersNeverReachTheTerminalRaw) {
    namespace mt = mc::testing;
    mt::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "set\x1b[31m\nred";
    // What the program should print for the folder. The backslashes are literal here, whereas
    // `root` holds the real control characters.
    const std::string shown_root = (fs::canonical(dir.path()) / "set").native() + "\\x1b[31m\\nred";
    mt::WriteOptions options;
    options.ground_truth = false;
    options.object_mask = false;
    write_four_light_dataset(root, options);
    // Renaming keeps the number of captures at four, so the first run below still matches its
    // lights and succeeds.
    fs::rename(root / "IMG_0003.png", root / "IMG_\x1b[31mred.png");
    fs::rename(root / "IMG_0004.png", root / "IMG_\nline.png");
    // The test for `c >= 0` leaves out the bytes of multi-byte characters where `char` is signed.
    // Line breaks are exempt because ordinary line ends contain them, so stray ones are caught by
    // the exact texts below.
    const auto raw_controls = [](const std::string& text) {
        return std::count_if(text.begin(), text.end(),
                             [](char c) { return (c >= 0 && c < 0x20 && c != '\n') || c == 0x7F; });
    };

    const RunResult run = run_program({root.native(), "--workers", "1", "--nodepth", "--noflat"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(raw_controls(run.out), 0) << run.out;
    EXPECT_EQ(run.err, "");
    // The folder's name appears twice, as part of the path and as the stem of the output files,
    // and must be written out in both places.
    const std::string output_folder = shown_root + "/Ouput_Full_Res/set\\x1b[31m\\nred_0_";
    EXPECT_NE(run.out.find("\noutput: Saving normal map - set\\x1b[31m\\nred_0_normal.tif\n"), std::string::npos)
        << run.out;
    EXPECT_TRUE(run.out.ends_with("\nnormal: " + output_folder + "normal.tif\nalbedo: " + output_folder +
                                  "albedo.exr\nlight calibration: " + shown_root + "/lights/lights.txt\n"))
        << run.out;

    // Two more copies make six images for four lights, so the second run is refused with a message
    // that lists the names.
    fs::copy_file(root / "IMG_0001.png", root / "IMG_0005.png");
    fs::copy_file(root / "IMG_0002.png", root / "IMG_0006.png");
    const RunResult refused = run_program({root.native(), "--workers", "1"});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(raw_controls(refused.out), 0) << refused.out;
    // The list is sorted by the real names and written out afterwards. The line break (0x0A) and
    // the escape (0x1B) come before the digit 0 (0x30), whereas the printed backslash (0x5C) would
    // have put both names last.
    EXPECT_EQ(refused.err, "error: " + shown_root +
                               "/lights/lights.txt has 4 vectors for 6 images: IMG_\\nline.png, IMG_\\x1b[31mred.png, "
                               "IMG_0001.png, IMG_0002.png, IMG_0005.png, IMG_0006.png\n");
}
