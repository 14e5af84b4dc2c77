// A timed run of the console program on a generated large dataset: 12 captures of
// 4000 x 3000 pixels as 16-bit TIFF, with a capture mask and a light calibration file.
// Reports wall time and peak resident memory of a cold run (no strip cache) and of a warm
// run (strip cache filled by the cold run). The dataset is generated once into
// /tmp/morvane-cli-bench-dataset and reused by later runs.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "morvane_capture/calibration.h"
#include "support/renderer.h"

extern char** environ;

namespace fs = std::filesystem;
namespace mt = morvane_capture::testing;

namespace {

const fs::path DATASET = "/tmp/morvane-cli-bench-dataset";

void ensure_dataset() {
    if (fs::exists(DATASET / "lights" / "lights.txt")) return;
    std::printf("generating %s (12 captures, 4000 x 3000, 16-bit TIFF)...\n", DATASET.c_str());
    std::fflush(stdout);
    mt::RenderSpec spec;
    spec.width = 4000;
    spec.height = 3000;
    spec.lights = mt::ring_lights({35.0, 60.0}, 6);
    spec.spheres = {mt::SphereShape{1250, 1600, 950}};
    spec.reliefs = {mt::default_relief(3000, 1500, 800)};
    spec.albedo = mt::AlbedoKind::Pattern;
    spec.albedo_pattern_period = 400;
    spec.background = mt::BackgroundKind::Textured;
    const mt::RenderedScene scene = mt::render_scene(spec, false);
    mt::WriteOptions options;
    options.format = mt::CaptureFormat::Tiff16;
    options.gamma = 2.2;
    options.ground_truth = false;
    options.probe_mask = false;
    mt::write_dataset(DATASET, scene, options);
    std::vector<morvane_capture::LightVector> lights;
    for (const auto& l : scene.lights()) lights.push_back({l[0], l[1], l[2]});
    fs::create_directories(DATASET / "lights");
    morvane_capture::write_lights(DATASET / "lights" / "lights.txt", lights);
}

struct RunFigures {
    double seconds = 0;
    double peak_rss_mb = 0;
    int status = -1;
};

RunFigures run_cli() {
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "morvane-capture").native();
    const std::string dataset = DATASET.native();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dataset.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    RunFigures figures;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) return figures;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.peak_rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return figures;
}

void report(benchmark::State& state, const char* label, const RunFigures& f) {
    state.SetIterationTime(f.seconds);
    state.counters["wall_s"] = f.seconds;
    state.counters["peak_rss_MB"] = f.peak_rss_mb;
    state.counters["exit_status"] = f.status;
    std::printf("%s run: %.1f s wall, %.0f MB peak resident, exit status %d\n", label, f.seconds, f.peak_rss_mb,
                f.status);
}

void BM_CliColdRun(benchmark::State& state) {
    ensure_dataset();
    for (auto _ : state) {
        fs::remove_all(DATASET / ".morvane-cache");
        report(state, "cold", run_cli());
    }
}

void BM_CliWarmRun(benchmark::State& state) {
    ensure_dataset();
    if (!fs::exists(DATASET / ".morvane-cache")) run_cli();
    for (auto _ : state) report(state, "warm", run_cli());
}

}  // namespace

BENCHMARK(BM_CliColdRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CliWarmRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
