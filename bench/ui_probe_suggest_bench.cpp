// The probe-circle suggestion on the largest display image the probe selection shows
// (1600 x 1000): a dark neutral probe alone, the same probe in a bright cup (the refinement
// runs), and an image without any probe (every Hough candidate rejected or none found).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/ui/probe_tools_detail.h"

namespace detail = morvane_capture::ui::detail;

namespace {

cv::Mat display_image(bool probe, bool cup) {
    cv::Mat rgb(1000, 1600, CV_8UC3, cv::Scalar(120, 120, 120));
    // A checker texture, as on a copy stand, so the detector sees edges everywhere.
    for (int r = 0; r < rgb.rows; ++r) {
        for (int c = 0; c < rgb.cols; ++c) {
            if (((r / 40) + (c / 40)) % 2 == 0) rgb.at<cv::Vec3b>(r, c) = cv::Vec3b(150, 145, 140);
        }
    }
    if (cup) cv::circle(rgb, {1200, 300}, 57, cv::Scalar(235, 235, 235), cv::FILLED, cv::LINE_AA);
    if (probe) cv::circle(rgb, {1200, 300}, 40, cv::Scalar(20, 20, 20), cv::FILLED, cv::LINE_AA);
    cv::Mat noise(rgb.size(), CV_8UC3);
    cv::RNG rng(7);
    rng.fill(noise, cv::RNG::NORMAL, 0, 5);
    cv::add(rgb, noise, rgb);
    return rgb;
}

void run(benchmark::State& state, const cv::Mat& image) {
    for (auto _ : state) benchmark::DoNotOptimize(detail::suggest_probe_circle(image));
}

void BM_SuggestProbe(benchmark::State& state) { run(state, display_image(true, false)); }
void BM_SuggestProbeInCup(benchmark::State& state) { run(state, display_image(true, true)); }
void BM_SuggestNothing(benchmark::State& state) { run(state, display_image(false, false)); }

}  // namespace

BENCHMARK(BM_SuggestProbe)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestProbeInCup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SuggestNothing)->Unit(benchmark::kMillisecond);
