#include "morvane_capture/depth.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "morvane_capture/depth_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture {

namespace detail {

std::vector<float> integration_frequencies(int n) {
    const int h = n / 2;
    const float m = static_cast<float>(n - n % 2);
    std::vector<float> centred(static_cast<size_t>(n));
    for (int j = 0; j < n; ++j) centred[static_cast<size_t>(j)] = static_cast<float>(j - (h + 1)) / m;
    std::vector<float> out(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) out[static_cast<size_t>(k)] = centred[static_cast<size_t>((k + h) % n)];
    return out;
}

}  // namespace detail

namespace {

std::string shape_text(const cv::Mat& m) {
    std::vector<int64_t> shape;
    for (int i = 0; i < m.dims; ++i) shape.push_back(m.size[i]);
    if (m.channels() > 1) shape.push_back(m.channels());
    return support::tuple_text(shape);
}

bool all_finite(const cv::Mat& plane) {
    for (int r = 0; r < plane.rows; ++r) {
        const float* p = plane.ptr<float>(r);
        for (int c = 0; c < plane.cols * plane.channels(); ++c) {
            if (!std::isfinite(p[c])) return false;
        }
    }
    return true;
}

}  // namespace

cv::Mat integrate_normals_fft(const cv::Mat& normal_map, int64_t iterations, const ArrayBackend& /*backend*/) {
    cv::Mat normal;
    if (normal_map.depth() == CV_32F) {
        normal = normal_map;
    } else {
        normal_map.convertTo(normal, CV_MAKETYPE(CV_32F, normal_map.channels()));
    }
    if (normal.dims != 2 || normal.channels() < 3) {
        throw DatasetError("Normal map must be an HxWx3 image, got shape " + shape_text(normal_map));
    }
    const int H = normal.rows, W = normal.cols, channels = normal.channels();
    for (int r = 0; r < H; ++r) {
        const float* p = normal.ptr<float>(r);
        for (int c = 0; c < W; ++c) {
            for (int ch = 0; ch < 3; ++ch) {
                if (!std::isfinite(p[c * channels + ch])) {
                    throw DatasetError("Normal map contains non-finite vector components");
                }
            }
        }
    }
    if (H < 2 || W < 2) throw DatasetError("Normal map must be at least 2 x 2 pixels to create displacement");

    const int64_t long_edge = std::max(H, W);
    if (iterations == 0) iterations = static_cast<int64_t>(static_cast<double>(long_edge) / 4.0);
    iterations = std::min<int64_t>(std::max<int64_t>(iterations, 1), long_edge);

    cv::Mat gradient_x(H, W, CV_32FC1), gradient_y(H, W, CV_32FC1);
    for (int r = 0; r < H; ++r) {
        const float* p = normal.ptr<float>(r);
        float* gx = gradient_x.ptr<float>(r);
        float* gy = gradient_y.ptr<float>(r);
        for (int c = 0; c < W; ++c) {
            const float* n = p + c * channels;
            const float signed_z = (n[2] - 0.5f) * 2.0f;
            const float safe_z = std::abs(signed_z) > 1e-08f ? signed_z : 1e-08f;
            gx[c] = (n[0] - 0.5f) * 2.0f / safe_z * -1.0f;
            gy[c] = (n[1] - 0.5f) * 2.0f / safe_z * -1.0f;
        }
    }
    if (!all_finite(gradient_x) || !all_finite(gradient_y)) {
        throw DatasetError("Normal map produced invalid or unbounded surface gradients");
    }

    cv::Mat frequency_x, frequency_y;
    cv::dft(gradient_x, frequency_x, cv::DFT_COMPLEX_OUTPUT);
    cv::dft(gradient_y, frequency_y, cv::DFT_COMPLEX_OUTPUT);
    gradient_x.release();
    gradient_y.release();

    const std::vector<float> row_scale = detail::integration_frequencies(H);
    const std::vector<float> column_scale = detail::integration_frequencies(W);
    const float epsilon = static_cast<float>(1e-16);
    for (int r = 0; r < H; ++r) {
        cv::Vec2f* fx = frequency_x.ptr<cv::Vec2f>(r);
        const cv::Vec2f* fy = frequency_y.ptr<cv::Vec2f>(r);
        const float v = row_scale[static_cast<size_t>(r)];
        for (int c = 0; c < W; ++c) {
            const float u = column_scale[static_cast<size_t>(c)];
            const float real_x = fx[c][0], imag_x = fx[c][1];
            const float real_y = fy[c][0], imag_y = fy[c][1];
            // -i (u Gx + v Gy), built in the order the reference builds it.
            float real = imag_x * u;
            float imag = (-real_x) * u;
            real = real + imag_y * v;
            imag = imag - real_y * v;
            const float denominator = (u * u + v * v) + epsilon;
            fx[c][0] = real / denominator;
            fx[c][1] = imag / denominator;
        }
    }
    frequency_y.release();
    // Element (0, 0) is cleared, which is not the zero-frequency pair of this grid.
    frequency_x.at<cv::Vec2f>(0, 0) = cv::Vec2f(0.0f, 0.0f);
    cv::idft(frequency_x, frequency_x, cv::DFT_SCALE | cv::DFT_COMPLEX_OUTPUT);
    cv::Mat field;
    cv::extractChannel(frequency_x, field, 0);
    frequency_x.release();

    cv::Mat depth;
    cv::blur(field, depth, cv::Size(static_cast<int>(iterations), static_cast<int>(iterations)));
    for (int r = 0; r < H; ++r) {
        const float* f = field.ptr<float>(r);
        float* d = depth.ptr<float>(r);
        for (int c = 0; c < W; ++c) d[c] = f[c] - d[c];
    }
    if (!all_finite(depth)) throw DatasetError("Normal map produced a non-finite displacement field");
    double lo = 0.0, hi = 0.0;
    cv::minMaxLoc(depth, &lo, &hi);
    if (hi <= lo) return cv::Mat::zeros(H, W, CV_32FC1);
    const float offset = static_cast<float>(lo);
    const float range = static_cast<float>(hi - lo);
    for (int r = 0; r < H; ++r) {
        float* d = depth.ptr<float>(r);
        for (int c = 0; c < W; ++c) d[c] = (d[c] - offset) / range;
    }
    return depth;
}

}  // namespace morvane_capture
