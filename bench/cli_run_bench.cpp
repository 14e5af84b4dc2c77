// A timed run of the console program on two generated datasets of 24 captures each (16-bit
// LZW TIFF, a capture mask and a light calibration file): 6000 x 4000 and 1600 x 1200 pixels.
// For a cold run (no strip cache) and a warm run (the cache the cold run filled) it reports
// wall time, CPU time / wall time, peak resident memory and the time between the program's
// progress lines, summed per step: where the time goes. The datasets are generated once into
// /tmp/morvane-cli-bench-<width>x<height> and reused by later runs; the program runs with one
// worker per core.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/calibration.h"
#include "morvane_capture/support/memory_budget.h"
#include "support/renderer.h"

// POSIX leaves this declaration to the program. run_cli passes it to posix_spawn, so the child
// runs with the same environment as the benchmark.
extern char** environ;

namespace fs = std::filesystem;
namespace mt = morvane_capture::testing;

namespace {

// Keep this even: half of the lights go to each of two elevations, and every capture index needs
// its own light. The folder name carries only the image size, so a dataset already on disk keeps
// its old count until its folder is deleted.
constexpr int CAPTURES = 24;

struct Dataset {
    int width, height;
    fs::path folder() const {
        return "/tmp/morvane-cli-bench-" + std::to_string(width) + "x" + std::to_string(height);
    }
};

const Dataset LARGE{6000, 4000};
const Dataset SMALL{1600, 1200};

// 16-bit RGB, LZW with the horizontal predictor, as cameras and raw converters write them.
void write_lzw_tiff(const fs::path& path, const cv::Mat& rgb16) {
    // The deleter closes the file on the throwing paths too. unique_ptr does not call it for a
    // null pointer, so a failed open can simply throw.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
    if (!tif) throw std::runtime_error("Could not create " + path.string());
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(rgb16.cols));
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rgb16.rows));
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(tif.get(), TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    // The default strip height depends on the bytes in a row, so width, samples, depth and
    // compression have to be set before this call.
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif.get(), 0));
    for (int y = 0; y < rgb16.rows; ++y) {
        cv::Mat row = rgb16.row(y).clone();  // the predictor works in place
        // Compressed rows have to be written in order from the top. The last argument selects a
        // sample plane and has no effect with contiguous samples.
        if (TIFFWriteScanline(tif.get(), row.data, static_cast<uint32_t>(y), 0) < 0) {
            throw std::runtime_error("Could not write " + path.string());
        }
    }
}

// A sphere and a relief side by side on a textured background, lit from two rings of 12.
void ensure_dataset(const Dataset& d) {
    const fs::path folder = d.folder();
    // The lights file is written last, so its presence marks a finished dataset. A generation that
    // was interrupted leaves none, and the next call starts over.
    if (fs::exists(folder / "lights" / "lights.txt")) return;
    std::printf("generating %s (%d captures, %d x %d, 16-bit LZW TIFF)...\n", folder.c_str(), CAPTURES, d.width,
                d.height);
    std::fflush(stdout);
    // Leftovers of a partial generation go first, together with any strip cache made from them.
    fs::remove_all(folder);
    fs::create_directories(folder / "lights");
    const double w = d.width, h = d.height;
    mt::RenderSpec spec;
    spec.width = d.width;
    spec.height = d.height;
    // Two elevations with 24 / 2 = 12 lights each give the 24 lights that the capture loop below
    // indexes with k.
    spec.lights = mt::ring_lights({35.0, 60.0}, CAPTURES / 2);
    // Positions and radii are fractions of the image size, so the scene scales with the dataset:
    // at 6000 x 4000 the sphere gets 1800, 2000 and 1680.
    spec.spheres = {mt::SphereShape{0.3 * w, 0.5 * h, 0.42 * h}};
    spec.reliefs = {mt::default_relief(0.75 * w, 0.47 * h, 0.32 * h)};
    spec.albedo = mt::AlbedoKind::Pattern;
    spec.albedo_pattern_period = w / 15.0;
    spec.background = mt::BackgroundKind::Textured;
    const mt::RenderedScene scene = mt::render_scene(spec, false);
    for (int k = 0; k < CAPTURES; ++k) {
        char name[32];
        // Zero-padded numbers keep the name order equal to the light order: k = 0 becomes
        // IMG_0001.tif and k = 9 becomes IMG_0010.tif.
        std::snprintf(name, sizeof name, "IMG_%04d.tif", k + 1);
        cv::Mat rgb16 = mt::encode_linear(mt::render_capture(scene, static_cast<size_t>(k)), 16, 2.2);
        write_lzw_tiff(folder / name, rgb16);
    }
    if (!cv::imwrite((folder / "object_mask.png").native(), scene.subject_mask)) {
        throw std::runtime_error("Could not write the capture mask");
    }
    std::vector<morvane_capture::LightVector> lights;
    for (const auto& l : scene.lights()) {
        lights.push_back({static_cast<float>(l[0]), static_cast<float>(l[1]), static_cast<float>(l[2])});
    }
    morvane_capture::write_lights(folder / "lights" / "lights.txt", lights);
}

// The defaults are also the result of a run that never started: run_cli returns them when the pipe
// or the spawn fails, with zero times and status -1.
struct RunFigures {
    double seconds = 0;
    double cpu_seconds = 0;
    double peak_rss_mb = 0;
    int status = -1;
    // Seconds from each progress line to the next, summed per step ("stage: message" without
    // the counts and the file names).
    std::vector<std::pair<std::string, double>> steps;
};

// Cuts first at the count, then at the file name, so that lines differing only in these share one
// key. For instance, "prepare: captures [3/24] - IMG_0003.tif" gives "prepare: captures". A line
// with neither mark is kept whole, since substr accepts npos as a length.
std::string step_of(const std::string& line) {
    std::string step = line.substr(0, line.find(" ["));
    const size_t dash = step.find(" - ");  // ASCII form of the middle dot before a file name
    if (dash != std::string::npos) step = step.substr(0, dash);
    return step;
}

// Starts the program with its standard output on a pipe, timestamps each line as it arrives, and
// collects exit status and resource usage once the pipe has closed.
RunFigures run_cli(const Dataset& d) {
    // The program is looked up beside the benchmark's own executable, so the working directory
    // does not matter but both must be in the same folder.
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "morvane-capture").native();
    const std::string dataset = d.folder().native();
    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one.
    const std::string workers = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::string> args = {program, dataset, "--workers", workers};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // null pointer ends the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Taken before the spawn, so process creation and program loading count towards the wall time
    // and the "start" step.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    RunFigures figures;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's copy of the write end has to be closed next. While it is open, read never sees
    // the end of the stream and the loop below would not finish.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return figures;
    }
    std::map<std::string, size_t> index;
    std::string line, previous;
    auto previous_time = start;
    bool complete = false;  // the written paths follow the last progress line
    char c;
    // Reading single bytes lets each line be timed when its newline arrives. The loop ends when
    // the pipe closes or a read fails.
    while (::read(out[0], &c, 1) == 1) {
        if (c != '\n') {
            line += c;
            continue;
        }
        // Later lines are still drained, since a full pipe would block the program, but they get
        // no time.
        if (complete) {
            line.clear();
            continue;
        }
        complete = line.starts_with("complete: ");
        const auto now = std::chrono::steady_clock::now();
        // An interval belongs to the line that opened it. With line A at 0.4 s and line B at 1.0
        // s, "start" gets 0.4 s and A gets 0.6 s.
        const std::string step = previous.empty() ? "start" : step_of(previous);
        const double seconds = std::chrono::duration<double>(now - previous_time).count();
        // The map finds the row of a step that comes back, while the vector keeps the order in
        // which steps first appeared.
        if (!index.count(step)) {
            index[step] = figures.steps.size();
            figures.steps.emplace_back(step, 0.0);
        }
        figures.steps[index[step]].second += seconds;
        previous = line;
        previous_time = now;
        line.clear();
    }
    ::close(out[0]);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    // Measured after the child is reaped, so it includes the time from the last progress line to
    // the exit, which no step holds.
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // User and system time are summed over all threads of the child, so dividing by wall time can
    // give more than 1.
    figures.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // Linux reports ru_maxrss in KiB.
    figures.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    // A child ended by a signal has no exit code and is recorded as -1.
    figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return figures;
}

void report(benchmark::State& state, const Dataset& d, const char* label, const RunFigures& f) {
    // The benchmarks are registered with manual time, so this value is what the library reports as
    // the iteration's duration.
    state.SetIterationTime(f.seconds);
    state.counters["wall_s"] = f.seconds;
    state.counters["cpu_per_wall"] = f.seconds > 0 ? f.cpu_seconds / f.seconds : 0;
    state.counters["peak_rss_MB"] = f.peak_rss_mb;
    state.counters["exit_status"] = f.status;
    std::printf("%d x %d %s run: %.1f s wall, CPU / wall %.1f, %.0f MB peak resident, exit status %d "
                "(memory budget %.1f GB)\n",
                d.width, d.height, label, f.seconds, f.seconds > 0 ? f.cpu_seconds / f.seconds : 0.0, f.peak_rss_mb,
                f.status, static_cast<double>(morvane_capture::support::memory_budget_bytes()) / (1u << 30));
    for (const auto& [step, seconds] : f.steps) std::printf("  %7.2f s  %s\n", seconds, step.c_str());
    std::fflush(stdout);
}

void cold_run(benchmark::State& state, const Dataset& d) {
    ensure_dataset(d);
    for (auto _ : state) {
        // With manual timing, this deletion is not part of the reported time.
        fs::remove_all(d.folder() / ".morvane-cache");
        report(state, d, "cold", run_cli(d));
    }
}

void warm_run(benchmark::State& state, const Dataset& d) {
    ensure_dataset(d);
    // Normally the cold benchmark has left a cache. When a filter skips it, this unreported run
    // fills one.
    if (!fs::exists(d.folder() / ".morvane-cache")) run_cli(d);
    for (auto _ : state) report(state, d, "warm", run_cli(d));
}

void BM_CliSmallCold(benchmark::State& state) { cold_run(state, SMALL); }
void BM_CliSmallWarm(benchmark::State& state) { warm_run(state, SMALL); }
void BM_CliLargeCold(benchmark::State& state) { cold_run(state, LARGE); }
void BM_CliLargeWarm(benchmark::State& state) { warm_run(state, LARGE); }

}  // namespace

// Cold is registered before warm for each size, so in the default order the warm run finds the
// cache just written.
BENCHMARK(BM_CliSmallCold)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CliSmallWarm)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CliLargeCold)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CliLargeWarm)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
