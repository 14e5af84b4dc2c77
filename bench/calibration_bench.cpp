// The probe crop box of an all-white 8000 x 6000 mask: time, and the peak resident memory the
// call adds above what the mask itself holds (the kernel's high-water mark is reset first).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "morvane_capture/calibration_detail.h"

namespace md = morvane_capture::detail;

namespace {

// VmRSS or VmHWM of this process in MiB, from /proc/self/status.
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0.0;
}

void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_ProbeCropBoxWhite48MP(benchmark::State& state) {
    const cv::Mat mask(6000, 8000, CV_8UC3, cv::Scalar::all(255));
    double extra = 0.0;
    for (auto _ : state) {
        reset_peak_resident();
        const double before = status_mib("VmRSS");
        benchmark::DoNotOptimize(md::probe_crop_box(mask, "probe_mask.png"));
        extra = std::max(extra, status_mib("VmHWM") - before);
    }
    state.counters["peak_extra_MiB"] = extra;
}
BENCHMARK(BM_ProbeCropBoxWhite48MP)->Unit(benchmark::kMillisecond);

}  // namespace
