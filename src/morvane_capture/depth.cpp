#include "morvane_capture/depth.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "morvane_capture/depth_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture {

namespace {

constexpr float QUOTIENT_EPSILON = static_cast<float>(1e-16);

// Rows and columns of one transform block. Blocks are cut from the image geometry alone, so
// every row and column goes through the same plan whatever the thread count, and every block
// start keeps the buffer's 64-byte alignment (16 rows of any padded width; 32 complex columns).
constexpr int ROW_BLOCK = 16;
constexpr int COLUMN_BLOCK = 32;

struct Complex {
    float re = 0.0f;
    float im = 0.0f;
};

// -i (u Gx + v Gy) / (u^2 + v^2 + eps) in 32-bit floats, always in this order: the x terms
// (real Gx.im * u, imaginary -Gx.re * u), then the y terms added to them, the denominator
// summed before eps is added, and both parts divided last. Each step rounds, so another order
// would change the last bits of every stored displacement; this one keeps the files the same
// from one version to the next. Element (0, 0) is cleared; it is not the zero-frequency pair
// of this grid.
inline Complex quotient_at(int row, int column, Complex gx, Complex gy, float u, float v) {
    if (row == 0 && column == 0) return {};
    float real = gx.im * u;
    float imag = (-gx.re) * u;
    real = real + gy.im * v;
    imag = imag - gy.re * v;
    const float denominator = (u * u + v * v) + QUOTIENT_EPSILON;
    return {real / denominator, imag / denominator};
}

std::string shape_text(const cv::Mat& m) {
    std::vector<int64_t> shape;
    for (int i = 0; i < m.dims; ++i) shape.push_back(m.size[i]);
    if (m.channels() > 1) shape.push_back(m.channels());
    return support::tuple_text(shape);
}

cv::Mat allocate_plane(int rows, int cols) {
    try {
        return cv::Mat(rows, cols, CV_32FC1);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        throw;
    }
}

// FFTW's planner keeps global state: plans are made and destroyed under one lock; executing
// a plan on new arrays is safe from any thread.
std::mutex& planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

class Plan {
public:
    Plan() = default;
    explicit Plan(fftwf_plan plan) : plan_(plan) {
        if (!plan_) throw std::runtime_error("The Fourier transform could not be planned");
    }
    Plan(Plan&& other) noexcept : plan_(other.plan_) { other.plan_ = nullptr; }
    Plan& operator=(Plan&& other) noexcept {
        std::swap(plan_, other.plan_);
        return *this;
    }
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() {
        if (!plan_) return;
        const std::lock_guard lock(planner_mutex());
        fftwf_destroy_plan(plan_);
    }
    fftwf_plan get() const { return plan_; }

private:
    fftwf_plan plan_ = nullptr;
};

// One pass of 1-D transforms over a padded in-place buffer of `rows` x `stride` floats (a row
// holds `width` reals, or width / 2 + 1 complex values): along the rows (real <-> half
// complex) or along the complex columns. Blocks of a fixed size run on the workers.
class Pass {
public:
    enum Kind { ROWS_FORWARD, COLUMNS_FORWARD, COLUMNS_BACKWARD, ROWS_BACKWARD };

    Pass(Kind kind, float* buffer, int rows, int width, int stride)
        : kind_(kind), buffer_(buffer), rows_(rows), width_(width), stride_(stride) {
        const int count = along_rows() ? rows_ : width_ / 2 + 1;
        block_ = along_rows() ? ROW_BLOCK : COLUMN_BLOCK;
        blocks_ = (count + block_ - 1) / block_;
        const int full = count / block_;
        const int rest = count % block_;
        const std::lock_guard lock(planner_mutex());
        if (full > 0) full_ = make(0, block_);
        if (rest > 0) rest_ = make(full, rest);
        rest_index_ = full;
    }

    void run(int threads) const {
        support::parallel_ranges(blocks_, threads, 1, [&](int64_t begin, int64_t end) {
            for (int64_t b = begin; b < end; ++b) execute(static_cast<int>(b));
        });
    }

private:
    bool along_rows() const { return kind_ == ROWS_FORWARD || kind_ == ROWS_BACKWARD; }

    float* block_start(int block) const {
        const size_t offset = along_rows() ? static_cast<size_t>(block) * block_ * static_cast<size_t>(stride_)
                                           : static_cast<size_t>(block) * block_ * 2;
        return buffer_ + offset;
    }

    // Called with the planner lock held.
    Plan make(int block, int howmany) const {
        float* start = block_start(block);
        auto* complex = reinterpret_cast<fftwf_complex*>(start);
        const int complex_stride = stride_ / 2;
        int n = along_rows() ? width_ : rows_;
        switch (kind_) {
            case ROWS_FORWARD:
                return Plan(fftwf_plan_many_dft_r2c(1, &n, howmany, start, nullptr, 1, stride_, complex, nullptr, 1,
                                                    complex_stride, FFTW_ESTIMATE));
            case ROWS_BACKWARD:
                return Plan(fftwf_plan_many_dft_c2r(1, &n, howmany, complex, nullptr, 1, complex_stride, start, nullptr,
                                                    1, stride_, FFTW_ESTIMATE));
            case COLUMNS_FORWARD:
            case COLUMNS_BACKWARD:
                return Plan(fftwf_plan_many_dft(1, &n, howmany, complex, nullptr, complex_stride, 1, complex, nullptr,
                                                complex_stride, 1,
                                                kind_ == COLUMNS_FORWARD ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE));
        }
        throw std::logic_error("transform kind");
    }

    void execute(int block) const {
        const Plan& plan = block < rest_index_ ? full_ : rest_;
        float* start = block_start(block);
        auto* complex = reinterpret_cast<fftwf_complex*>(start);
        switch (kind_) {
            case ROWS_FORWARD: fftwf_execute_dft_r2c(plan.get(), start, complex); break;
            case ROWS_BACKWARD: fftwf_execute_dft_c2r(plan.get(), complex, start); break;
            case COLUMNS_FORWARD:
            case COLUMNS_BACKWARD: fftwf_execute_dft(plan.get(), complex, complex); break;
        }
    }

    Kind kind_;
    float* buffer_;
    int rows_, width_, stride_;
    int block_ = 1, blocks_ = 0, rest_index_ = 0;
    Plan full_, rest_;
};

// Runs fn(first_row, end_row) over row bands on the workers.
void for_row_bands(int rows, int threads, const std::function<void(int, int)>& fn) {
    support::parallel_ranges(rows, threads, 64, [&](int64_t begin, int64_t end) {
        fn(static_cast<int>(begin), static_cast<int>(end));
    });
}

}  // namespace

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

cv::Mat integration_quotient(const cv::Mat& frequency_x, const cv::Mat& frequency_y) {
    CV_Assert(frequency_x.type() == CV_32FC2 && frequency_y.type() == CV_32FC2 &&
              frequency_x.size() == frequency_y.size());
    const int H = frequency_x.rows, W = frequency_x.cols;
    const std::vector<float> row_scale = integration_frequencies(H);
    const std::vector<float> column_scale = integration_frequencies(W);
    cv::Mat out(H, W, CV_32FC2);
    for (int r = 0; r < H; ++r) {
        for (int c = 0; c < W; ++c) {
            const cv::Vec2f gx = frequency_x.at<cv::Vec2f>(r, c), gy = frequency_y.at<cv::Vec2f>(r, c);
            const Complex q = quotient_at(r, c, {gx[0], gx[1]}, {gy[0], gy[1]}, column_scale[static_cast<size_t>(c)],
                                          row_scale[static_cast<size_t>(r)]);
            out.at<cv::Vec2f>(r, c) = cv::Vec2f(q.re, q.im);
        }
    }
    return out;
}

}  // namespace detail

cv::Mat integrate_normals_fft(const cv::Mat& normal_map, int64_t iterations, const ArrayBackend& /*backend*/,
                              const IntegrationExecution& execution) {
    const auto check_cancelled = [&] {
        if (execution.should_cancel && execution.should_cancel()) throw ProcessingCancelled();
    };
    const int threads = support::resolve_thread_count(static_cast<int>(std::clamp<int64_t>(execution.workers, 0, 1024)));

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
    std::atomic<bool> non_finite{false};
    for_row_bands(H, threads, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const float* p = normal.ptr<float>(r);
            for (int c = 0; c < W; ++c) {
                const float* n = p + static_cast<size_t>(c) * channels;
                if (!std::isfinite(n[0]) || !std::isfinite(n[1]) || !std::isfinite(n[2])) non_finite = true;
            }
        }
    });
    if (non_finite) throw DatasetError("Normal map contains non-finite vector components");
    if (H < 2 || W < 2) throw DatasetError("Normal map must be at least 2 x 2 pixels to create displacement");

    const int64_t long_edge = std::max(H, W);
    if (iterations == 0) iterations = static_cast<int64_t>(static_cast<double>(long_edge) / 4.0);
    iterations = std::min<int64_t>(std::max<int64_t>(iterations, 1), long_edge);

    // The gradient planes are transformed in place: each row is padded to width / 2 + 1
    // complex values, the half spectrum of a real row.
    const int stride = 2 * (W / 2 + 1);
    cv::Mat gradient_x = allocate_plane(H, stride);
    cv::Mat gradient_y = allocate_plane(H, stride);
    std::atomic<bool> unbounded{false};
    for_row_bands(H, threads, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const float* p = normal.ptr<float>(r);
            float* gx = gradient_x.ptr<float>(r);
            float* gy = gradient_y.ptr<float>(r);
            bool finite = true;
            for (int c = 0; c < W; ++c) {
                const float* n = p + static_cast<size_t>(c) * channels;
                const float signed_z = (n[2] - 0.5f) * 2.0f;
                const float safe_z = std::abs(signed_z) > 1e-08f ? signed_z : 1e-08f;
                gx[c] = (n[0] - 0.5f) * 2.0f / safe_z * -1.0f;
                gy[c] = (n[1] - 0.5f) * 2.0f / safe_z * -1.0f;
                finite = finite && std::isfinite(gx[c]) && std::isfinite(gy[c]);
            }
            if (!finite) unbounded = true;
        }
    });
    if (unbounded) throw DatasetError("Normal map produced invalid or unbounded surface gradients");
    check_cancelled();

    // Spectra: rows (real to half complex), then columns. Only the half spectrum of each real
    // plane is kept; the other half is its mirror image conjugated.
    const auto forward = [&](cv::Mat& plane) {
        Pass(Pass::ROWS_FORWARD, plane.ptr<float>(), H, W, stride).run(threads);
        check_cancelled();
        Pass(Pass::COLUMNS_FORWARD, plane.ptr<float>(), H, W, stride).run(threads);
        check_cancelled();
    };
    forward(gradient_x);
    forward(gradient_y);

    // The integrated spectrum X is not Hermitian (the frequency grid is shifted by one bin),
    // and only the real part of its inverse is kept. That real part is the inverse of the
    // Hermitian part (X[k] + conj(X[-k])) / 2, which a half-spectrum inverse computes; X[-k]
    // needs the spectra at -k, the conjugates of those at k. The 1 / (H W) of the inverse
    // is applied here too.
    const std::vector<float> row_scale = detail::integration_frequencies(H);
    const std::vector<float> column_scale = detail::integration_frequencies(W);
    const int half = W / 2 + 1;
    const float scale = static_cast<float>(1.0 / (static_cast<double>(H) * static_cast<double>(W)));
    for_row_bands(H, threads, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            const int mirror_row = (H - r) % H;
            const float v = row_scale[static_cast<size_t>(r)];
            const float mirror_v = row_scale[static_cast<size_t>(mirror_row)];
            auto* fx = reinterpret_cast<Complex*>(gradient_x.ptr<float>(r));
            const auto* fy = reinterpret_cast<const Complex*>(gradient_y.ptr<float>(r));
            for (int c = 0; c < half; ++c) {
                const int mirror_column = (W - c) % W;
                const Complex gx = fx[c], gy = fy[c];
                const Complex at = quotient_at(r, c, gx, gy, column_scale[static_cast<size_t>(c)], v);
                const Complex mirrored = quotient_at(mirror_row, mirror_column, {gx.re, -gx.im}, {gy.re, -gy.im},
                                                     column_scale[static_cast<size_t>(mirror_column)], mirror_v);
                fx[c] = {(at.re + mirrored.re) * 0.5f * scale, (at.im - mirrored.im) * 0.5f * scale};
            }
        }
    });
    gradient_y.release();
    check_cancelled();

    Pass(Pass::COLUMNS_BACKWARD, gradient_x.ptr<float>(), H, W, stride).run(threads);
    check_cancelled();
    Pass(Pass::ROWS_BACKWARD, gradient_x.ptr<float>(), H, W, stride).run(threads);
    check_cancelled();
    const cv::Mat field = gradient_x.colRange(0, W);

    cv::Mat depth;
    // The field is a view into the padded buffer: the border must not reach the padding.
    cv::blur(field, depth, cv::Size(static_cast<int>(iterations), static_cast<int>(iterations)), cv::Point(-1, -1),
             cv::BORDER_REFLECT_101 | cv::BORDER_ISOLATED);
    check_cancelled();
    const int bands = std::max(1, (H + 63) / 64);
    std::vector<float> band_low(static_cast<size_t>(bands), 0.0f), band_high(static_cast<size_t>(bands), 0.0f);
    std::vector<char> band_used(static_cast<size_t>(bands), 0);
    std::atomic<bool> diverged{false};
    // Fixed 64-row bands for the extremes, so that the reduction does not depend on the threads
    // (min and max are exact whatever the order; the bands only keep the code simple).
    support::parallel_ranges(bands, threads, 1, [&](int64_t first, int64_t last) {
        for (int64_t b = first; b < last; ++b) {
            const int begin = static_cast<int>(b) * 64, end = std::min(H, begin + 64);
            float lo = 0.0f, hi = 0.0f;
            bool any = false, finite = true;
            for (int r = begin; r < end; ++r) {
                const float* f = field.ptr<float>(r);
                float* d = depth.ptr<float>(r);
                for (int c = 0; c < W; ++c) {
                    const float value = f[c] - d[c];
                    d[c] = value;
                    if (!std::isfinite(value)) {
                        finite = false;
                        continue;
                    }
                    if (!any) {
                        lo = hi = value;
                        any = true;
                    }
                    lo = std::min(lo, value);
                    hi = std::max(hi, value);
                }
            }
            if (!finite) diverged = true;
            band_low[static_cast<size_t>(b)] = lo;
            band_high[static_cast<size_t>(b)] = hi;
            band_used[static_cast<size_t>(b)] = any ? 1 : 0;
        }
    });
    gradient_x.release();
    if (diverged) throw DatasetError("Normal map produced a non-finite displacement field");
    double lo = 0.0, hi = 0.0;
    bool first = true;
    for (int b = 0; b < bands; ++b) {
        if (!band_used[static_cast<size_t>(b)]) continue;
        if (first) {
            lo = band_low[static_cast<size_t>(b)];
            hi = band_high[static_cast<size_t>(b)];
            first = false;
        }
        lo = std::min<double>(lo, band_low[static_cast<size_t>(b)]);
        hi = std::max<double>(hi, band_high[static_cast<size_t>(b)]);
    }
    if (hi <= lo) return cv::Mat::zeros(H, W, CV_32FC1);
    const float offset = static_cast<float>(lo);
    const float range = static_cast<float>(hi - lo);
    for_row_bands(H, threads, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            float* d = depth.ptr<float>(r);
            for (int c = 0; c < W; ++c) d[c] = (d[c] - offset) / range;
        }
    });
    return depth;
}

}  // namespace morvane_capture
