// Displacement integration on a full-size map. The Fourier transforms dominate, and their cost
// depends on the factors of each side: 3501 x 1901 (1901 is prime, 3501 = 3 * 3 * 389) next to
// 3500 x 1900 (small factors only), and 5557 x 3761 (both prime) next to 5550 x 3760. Every
// side should cost within twice its nearest smooth neighbour. The map is not padded, since
// padding changes the result. One worker and one per core.
#include <benchmark/benchmark.h>

#include <cmath>

#include <opencv2/core.hpp>

#include "morvane_capture/depth.h"

namespace mc = morvane_capture;

namespace {

// Encoded normals ((n + 1) / 2 per component) of a field of gentle bumps.
cv::Mat bump_normals(int width, int height) {
    cv::Mat map(height, width, CV_32FC3);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            const double x = 2.0 * M_PI * c / 400.0, y = 2.0 * M_PI * r / 300.0;
            const double dx = 0.3 * std::cos(x) * std::sin(y), dy = 0.3 * std::sin(x) * std::cos(y);
            const double length = std::sqrt(dx * dx + dy * dy + 1.0);
            map.at<cv::Vec3f>(r, c) = cv::Vec3f(static_cast<float>(-dx / length / 2.0 + 0.5),
                                                static_cast<float>(-dy / length / 2.0 + 0.5),
                                                static_cast<float>(1.0 / length / 2.0 + 0.5));
        }
    }
    return map;
}

void BM_IntegrateNormalsFft(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const int64_t workers = state.range(2);
    const cv::Mat normals = bump_normals(width, height);
    for (auto _ : state) {
        cv::Mat depth = mc::integrate_normals_fft(normals, 0, {}, {.workers = workers});
        benchmark::DoNotOptimize(depth.data);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(width) * height);
}

}  // namespace

// Arguments: width, height, workers (0 = one per core).
BENCHMARK(BM_IntegrateNormalsFft)
    ->ArgsProduct({{3501}, {1901}, {1, 0}})
    ->ArgsProduct({{3500}, {1900}, {1, 0}})
    ->ArgsProduct({{5557}, {3761}, {1, 0}})
    ->ArgsProduct({{5550}, {3760}, {1, 0}})
    ->ArgNames({"width", "height", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
