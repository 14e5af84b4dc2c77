// The capture-mask editor's two heavy steps: writing the mask at capture size on the GUI thread
// (6000 x 4000, one byte per pixel, filled and PNG-encoded) and the automatic outline of a
// 1600 x 1000 preview (segmentation at 1024 pixels) that runs on the pool.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include <QImage>
#include <QPointF>

#include "morvane_capture/ui/material_tools.h"
#include "morvane_capture/ui/material_tools_detail.h"
#include "support/test_paths.h"

namespace ui = morvane_capture::ui;
namespace mt = morvane_capture::testing;

namespace {

// A 60-gon around the middle of a 1600 x 1000 preview.
std::vector<QPointF> outline() {
    std::vector<QPointF> points;
    for (int k = 0; k < 60; ++k) {
        const double a = 2 * M_PI * k / 60;
        points.emplace_back(800 + 600 * std::cos(a), 500 + 380 * std::sin(a));
    }
    return points;
}

void BM_WriteMask6000x4000(benchmark::State& state) {
    mt::TempDir dir("morvane-bench");
    const std::vector<QPointF> points = outline();
    for (auto _ : state) {
        ui::write_polygon_material_mask(dir / "object_mask.png", QSize(6000, 4000), QSize(1600, 1000), points);
    }
}
BENCHMARK(BM_WriteMask6000x4000)->Unit(benchmark::kMillisecond);

// A bright disc on a checked background, as a capture preview shows a subject.
void BM_SuggestOutline1600x1000(benchmark::State& state) {
    cv::Mat rgb(1000, 1600, CV_8UC3);
    for (int r = 0; r < rgb.rows; ++r) {
        for (int c = 0; c < rgb.cols; ++c) {
            const uchar check = ((r / 40) + (c / 40)) % 2 ? 70 : 30;
            rgb.at<cv::Vec3b>(r, c) = cv::Vec3b(check, check, check);
        }
    }
    cv::circle(rgb, {820, 480}, 330, cv::Scalar(200, 170, 140), cv::FILLED);
    const QImage image = QImage(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step),
                                QImage::Format_RGB888)
                             .copy();
    for (auto _ : state) benchmark::DoNotOptimize(ui::detail::suggest_outline(image));
}
BENCHMARK(BM_SuggestOutline1600x1000)->Unit(benchmark::kMillisecond);

}  // namespace
