// Robust solve throughput: pixels per second for 12 and 24 captures, one thread and all cores.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/photometric.h"
#include "morvane_capture/photometric_detail.h"
#include "morvane_capture/support/parallel.h"

namespace mc = morvane_capture;

namespace {

// A square of a million pixels: a default strip of 1024 rows is about this size or larger, and
// a solve this size keeps the once-per-solve start of the helper threads out of the figures.
constexpr int SIDE = 1024;

struct Scene {
    std::vector<mc::LightVector> lights;
    std::vector<cv::Mat> images;
};

// A textured sphere filling a square strip, lit from two rings, with one cast-shadow band.
Scene make_scene(int K, int side) {
    Scene scene;
    for (int k = 0; k < K; ++k) {
        const double elevation = (k % 2 == 0 ? 35.0 : 60.0) * M_PI / 180.0;
        const double azimuth = 2.0 * M_PI * k / K;
        scene.lights.push_back({static_cast<float>(std::cos(elevation) * std::cos(azimuth)),
                                static_cast<float>(std::cos(elevation) * std::sin(azimuth)),
                                static_cast<float>(std::sin(elevation))});
    }
    for (int k = 0; k < K; ++k) {
        cv::Mat image(side, side, CV_32FC3);
        const auto& l = scene.lights[static_cast<size_t>(k)];
        for (int r = 0; r < side; ++r) {
            for (int c = 0; c < side; ++c) {
                const double x = (c + 0.5) / side * 2.0 - 1.0, y = (r + 0.5) / side * 2.0 - 1.0;
                const double rr = std::min(0.99, x * x + y * y);
                const double z = std::sqrt(1.0 - rr);
                double shade = std::max(0.0, x * l.x + y * l.y + z * l.z) * (0.4 + 0.3 * ((r / 7 + c / 5) % 2));
                if (k == 1 && r > side / 3 && r < side / 2) shade *= 0.1;
                const float v = static_cast<float>(std::pow(shade, 2.2) + 1e-4);
                image.at<cv::Vec3f>(r, c) = cv::Vec3f(v, v * 0.9f, v * 0.8f);
            }
        }
        scene.images.push_back(image);
    }
    return scene;
}

// Times `solve(scene, execution)` for the capture count and thread count (0 = every core) of
// the benchmark's arguments.
template <class Solve>
void time_solver(benchmark::State& state, Solve&& solve) {
    const int K = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const Scene scene = make_scene(K, SIDE);
    const mc::detail::SolverExecution execution{.threads = threads};
    for (auto _ : state) {
        const cv::Mat out = solve(scene, execution);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetItemsProcessed(state.iterations() * SIDE * SIDE);
    state.counters["threads"] = mc::support::resolve_thread_count(threads);
}

void BM_RobustSolve(benchmark::State& state) {
    time_solver(state, [](const Scene& scene, const mc::detail::SolverExecution& execution) {
        return mc::detail::compute_shadow_aware_normals(scene.lights, scene.images, {.gamma = 2.2}, execution).normals;
    });
}

void BM_PlainSolve(benchmark::State& state) {
    time_solver(state, [](const Scene& scene, const mc::detail::SolverExecution& execution) {
        return mc::detail::compute_normal_map(scene.lights, scene.images, {.gamma = 2.2}, execution).normals;
    });
}

void BM_PseudoAlbedo(benchmark::State& state) {
    time_solver(state, [](const Scene& scene, const mc::detail::SolverExecution& execution) {
        return mc::detail::compute_pseudo_albedo(scene.images, 2.2, execution);
    });
}

}  // namespace

// Second argument: threads (0 = every core).
BENCHMARK(BM_RobustSolve)->Args({12, 1})->Args({12, 0})->Args({24, 1})->Args({24, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainSolve)->Args({24, 1})->Args({24, 0})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PseudoAlbedo)->Args({24, 1})->Args({24, 0})->Unit(benchmark::kMillisecond)->UseRealTime();

namespace {

// One robust scale of K residuals: two medians per call, four calls per pixel.
void BM_RobustScale(benchmark::State& state) {
    const int K = static_cast<int>(state.range(0));
    std::vector<double> residuals(static_cast<size_t>(K) * 1024);
    std::vector<float> intensity(static_cast<size_t>(K), 0.5f);
    uint32_t seed = 12345;
    for (double& r : residuals) {
        seed = seed * 1664525u + 1013904223u;
        r = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.1;
    }
    std::vector<double> scratch(static_cast<size_t>(K));
    size_t i = 0;
    for (auto _ : state) {
        const double s = mc::detail::robust_residual_scale(residuals.data() + (i++ % 1024) * K, intensity.data(), K,
                                                           scratch.data());
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_RobustScale)->Arg(12)->Arg(24);
