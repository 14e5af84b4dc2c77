// Capture-mask and material work at full size: the region search on a 6000 x 4000 mask, the
// automatic subject mask on a 4000 x 3000 albedo, and the material correction of a 4000 x 3000
// normal map (fit at preview size, chunked full-resolution encoding).
#include <benchmark/benchmark.h>

#include <cmath>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/material.h"
#include "morvane_capture/material_detail.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace md = morvane_capture::detail;
namespace mt = morvane_capture::testing;

namespace {

// One set of inputs serves all benchmarks here. The capture mask goes to disk because the region
// search takes a path, while the other maps stay in memory.
struct Inputs {
    mt::TempDir dir{"morvane-bench"};
    cv::Mat albedo;
    cv::Mat normals;
    cv::Mat disc;
    Inputs() {
        // cv::Mat takes rows before columns, while cv::circle takes x before y: this is 6000 wide
        // and 4000 high, with the disc at its centre.
        cv::Mat mask = cv::Mat::zeros(4000, 6000, CV_8UC1);
        cv::circle(mask, {3000, 2000}, 1500, cv::Scalar(255), cv::FILLED);
        cv::imwrite((dir / "object_mask.png").string(), mask);

        albedo = cv::Mat(3000, 4000, CV_32FC3);
        normals = cv::Mat(3000, 4000, CV_32FC3);
        disc = cv::Mat::zeros(3000, 4000, CV_8UC1);
        cv::circle(disc, {2000, 1500}, 1200, cv::Scalar(1), cv::FILLED);
        for (int r = 0; r < 3000; ++r) {
            for (int c = 0; c < 4000; ++c) {
                const bool inside = disc.at<uint8_t>(r, c) != 0;
                // Integer division makes a checkerboard of cells 37 rows by 53 columns: (0, 0)
                // gives 0.1 and (0, 53) gives 0.4. The disc has one flat colour against it.
                const float texture = 0.1f + 0.3f * static_cast<float>(((r / 37) + (c / 53)) % 2);
                albedo.at<cv::Vec3f>(r, c) = inside ? cv::Vec3f(0.7f, 0.6f, 0.5f) : cv::Vec3f::all(texture);
                // A constant tilt plus slopes that grow linearly from the centre: gx runs from
                // -0.2 at column 0 to about 0.6 at the right edge. Dividing by n gives unit
                // length, and z stays positive. At the centre the normal is about (-0.195, 0.098,
                // 0.976).
                const double gx = 0.2 + 0.0002 * (c - 2000), gy = -0.1 + 0.0002 * (r - 1500);
                const double n = std::sqrt(gx * gx + gy * gy + 1.0);
                normals.at<cv::Vec3f>(r, c) = cv::Vec3f(static_cast<float>(-gx / n), static_cast<float>(-gy / n),
                                                        static_cast<float>(1.0 / n));
            }
        }
    }
};

// Built on the first call. Each benchmark calls this before its loop, so generation is never
// timed.
Inputs& inputs() {
    static Inputs i;
    return i;
}

void BM_LoadProcessingRegion6000(benchmark::State& state) {
    Inputs& in = inputs();
    for (auto _ : state) benchmark::DoNotOptimize(mc::load_processing_region(in.dir / "object_mask.png", 2048));
}
BENCHMARK(BM_LoadProcessingRegion6000)->Unit(benchmark::kMillisecond);

void BM_AutomaticSubjectMask4000(benchmark::State& state) {
    Inputs& in = inputs();
    for (auto _ : state) benchmark::DoNotOptimize(mc::estimate_material_mask(in.albedo, std::nullopt, 1));
}
BENCHMARK(BM_AutomaticSubjectMask4000)->Unit(benchmark::kMillisecond);

void BM_MaterialBiasFit4000(benchmark::State& state) {
    Inputs& in = inputs();
    // The mask and confidence are prepared once, so the loop times the fit alone.
    const mc::MaterialMaskEstimate est = mc::estimate_material_mask(in.albedo, std::nullopt, 1, std::nullopt, in.disc);
    for (auto _ : state) {
        benchmark::DoNotOptimize(mc::fit_material_bias(in.normals, est.material_mask, est.confidence, 201));
    }
}
BENCHMARK(BM_MaterialBiasFit4000)->Unit(benchmark::kMillisecond);

void BM_EncodeCorrectedNormals4000(benchmark::State& state) {
    Inputs& in = inputs();
    // Estimate, fit and weight are prepared outside the loop, which leaves only the encoding in
    // the measurement. Bias and weight come from the same estimate and so belong together.
    const mc::MaterialMaskEstimate est = mc::estimate_material_mask(in.albedo, std::nullopt, 1, std::nullopt, in.disc);
    const mc::MaterialBiasFit fit = mc::fit_material_bias(in.normals, est.material_mask, est.confidence, 0);
    const cv::Mat weight = md::correction_weight(est.material_mask);
    for (auto _ : state) benchmark::DoNotOptimize(md::encode_corrected_normals(in.normals, fit.bias, weight));
}
BENCHMARK(BM_EncodeCorrectedNormals4000)->Unit(benchmark::kMillisecond);

}  // namespace
