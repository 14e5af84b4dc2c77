// The probe crop box of an all-white 8000 x 6000 mask: time, and the peak resident memory the
// call adds above what the mask itself holds (the kernel's high-water mark is reset first).
// The probe preview of one 8000 x 6000 16-bit LZW capture (decode, crop, vignette) with its
// strips decoded on one thread and on every core, as detection decodes them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

#include <opencv2/core.hpp>

#include "morvane_capture/calibration.h"
#include "morvane_capture/calibration_detail.h"
#include "morvane_capture/image_io.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace md = morvane_capture::detail;
namespace mt = morvane_capture::testing;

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

// A tethered capture: photograph-like 16-bit samples (smooth shading and sensor noise, so that
// LZW works as hard as on a real one), a probe of radius 600 in the right half.
struct ProbeCapture {
    mt::TempDir dir{"morvane-bench"};
    ProbeCapture() {
        cv::Mat codes(6000, 8000, CV_16UC3);
        cv::RNG rng(7);
        for (int y = 0; y < codes.rows; ++y) {
            uint16_t* row = codes.ptr<uint16_t>(y);
            for (int x = 0; x < codes.cols; ++x)
                for (int c = 0; c < 3; ++c) {
                    const double v = 20000.0 + 12000.0 * std::sin(x / 310.0 + c) * std::cos(y / 190.0) + rng.gaussian(40.0);
                    row[3 * x + c] = static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
                }
        }
        mc::set_image_writer_threads(16);
        mc::write_tiff16(dir / "IMG_0001.tif", codes);  // LZW, horizontal predictor, one row per strip
        mc::set_image_writer_threads(1);
        mc::write_circular_probe_mask(dir / "probe_mask.png", {8000, 6000}, {6000.0, 3000.0}, 600.0);
    }
};

// Argument: decoding threads, 0 for what detection uses (one per core).
void BM_ProbePreview48MPLzw(benchmark::State& state) {
    static ProbeCapture capture;
    const cv::Mat mask = md::load_binary_probe_mask(capture.dir / "probe_mask.png");
    const md::ProbePreviewMasks masks = md::prepare_probe_preview_masks(mask, md::probe_crop_box(mask, "probe_mask.png"));
    const int workers = static_cast<int>(state.range(0));
    const md::ScopedProbeCaptureReader reader([&](const mc::fs::path& p, const mc::ImageReadOptions& o) {
        return mc::read_image(p, workers > 0 ? mc::ImageReadOptions{.workers = workers} : o);
    });
    for (auto _ : state) benchmark::DoNotOptimize(md::probe_preview(capture.dir / "IMG_0001.tif", masks));
}
BENCHMARK(BM_ProbePreview48MPLzw)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
