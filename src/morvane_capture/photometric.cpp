#include "morvane_capture/photometric.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "morvane_capture/errors.h"
#include "morvane_capture/photometric_detail.h"
#include "morvane_capture/support/numeric.h"
#include "morvane_capture/support/parallel.h"

namespace morvane_capture {

namespace detail {

namespace {

constexpr double DEFINITENESS_CUTOFF = 1e-7;
constexpr double USABLE_WEIGHT = 1e-6;
constexpr int MINIMUM_USABLE_CAPTURES = 3;
// 64 machine epsilons of binary64.
constexpr double ERROR_MARGIN = 64.0 * 0x1p-52;

// Helper threads only pay off above a few hundred pixels each; the cut never changes results.
constexpr int64_t MIN_PIXELS_PER_THREAD = 512;

// Captures converted once to 32-bit floats, addressed per pixel.
template <class T>
struct CaptureStack {
    std::vector<cv::Mat> owned;
    std::vector<const uchar*> base;
    std::vector<size_t> step;
    int rows = 0;
    int cols = 0;

    const T* pixel(size_t k, int64_t index) const {
        const int64_t r = index / cols;
        return pixel_at(k, r, index - r * cols);
    }
    const T* pixel_at(size_t k, int64_t r, int64_t c) const {
        return reinterpret_cast<const T*>(base[k] + static_cast<size_t>(r) * step[k]) + 3 * c;
    }
};

template <class T>
CaptureStack<T> stack_captures(std::span<const cv::Mat> images) {
    constexpr int depth = cv::DataDepth<T>::value;
    CaptureStack<T> stack;
    if (images.empty()) throw std::invalid_argument("Photometric solve needs at least one capture");
    stack.rows = images[0].rows;
    stack.cols = images[0].cols;
    for (const cv::Mat& image : images) {
        if (image.dims != 2 || image.rows != stack.rows || image.cols != stack.cols || image.channels() != 3) {
            throw std::invalid_argument("Photometric solve needs captures of one size with three channels");
        }
        if (image.depth() == depth) {
            stack.owned.push_back(image);
        } else {
            cv::Mat converted;
            image.convertTo(converted, CV_MAKETYPE(depth, 3));
            stack.owned.push_back(converted);
        }
    }
    for (const cv::Mat& image : stack.owned) {
        stack.base.push_back(image.data);
        stack.step.push_back(image.step[0]);
    }
    return stack;
}

// Row-major indices of the selected pixels, or none when every pixel is selected.
struct Selection {
    bool all = true;
    int64_t count = 0;
    std::vector<int64_t> indices;
    int64_t operator[](int64_t position) const { return all ? position : indices[static_cast<size_t>(position)]; }
};

Selection select_pixels(const std::optional<cv::Mat>& mask, int rows, int cols) {
    Selection selection;
    if (!mask) {
        selection.count = static_cast<int64_t>(rows) * cols;
        return selection;
    }
    if (mask->rows != rows || mask->cols != cols || mask->channels() != 1) {
        throw std::invalid_argument("Pixel mask must have the captures' height and width");
    }
    cv::Mat bytes;
    if (mask->depth() == CV_8U || mask->depth() == CV_8S) {
        bytes = *mask;
    } else {
        bytes = *mask != 0;
    }
    selection.all = false;
    for (int r = 0; r < rows; ++r) {
        const uchar* row = bytes.ptr<uchar>(r);
        for (int c = 0; c < cols; ++c) {
            if (row[c] != 0) selection.indices.push_back(static_cast<int64_t>(r) * cols + c);
        }
    }
    selection.count = static_cast<int64_t>(selection.indices.size());
    return selection;
}

template <class T>
inline T typed_intensity(T r, T g, T b, T inverse_gamma) {
    if constexpr (std::is_same_v<T, float>) {
        return capture_intensity(r, g, b, inverse_gamma);
    } else {
        const T sum = (static_cast<T>(0.2989) * (r * r) + static_cast<T>(0.587) * (g * g)) +
                      static_cast<T>(0.114) * (b * b);
        return std::pow(std::sqrt(sum), inverse_gamma);
    }
}

inline double albedo_divisor(double normal_z) {
    const double denominator = normal_z / 2.0 + 0.5;
    return std::abs(denominator) > 1e-8 ? denominator : 1e-8;
}

// Batcher's odd-even merge sort as a fixed list of compare-exchanges for N a power of two:
// branch-free, so small per-pixel sorts do not pay for mispredicted branches.
template <int N>
struct SortNetwork {
    static constexpr int pair_count() {
        int count = 0;
        for (int p = 1; p < N; p *= 2) {
            for (int k = p; k >= 1; k /= 2) {
                for (int j = k % p; j + k < N; j += 2 * k) {
                    for (int i = 0; i < k && i + j + k < N; ++i) {
                        if ((i + j) / (p * 2) == (i + j + k) / (p * 2)) ++count;
                    }
                }
            }
        }
        return count;
    }
    static constexpr int COUNT = pair_count();
    struct Pairs {
        short a[COUNT];
        short b[COUNT];
    };
    static constexpr Pairs make() {
        Pairs pairs{};
        int n = 0;
        for (int p = 1; p < N; p *= 2) {
            for (int k = p; k >= 1; k /= 2) {
                for (int j = k % p; j + k < N; j += 2 * k) {
                    for (int i = 0; i < k && i + j + k < N; ++i) {
                        if ((i + j) / (p * 2) == (i + j + k) / (p * 2)) {
                            pairs.a[n] = static_cast<short>(i + j);
                            pairs.b[n] = static_cast<short>(i + j + k);
                            ++n;
                        }
                    }
                }
            }
        }
        return pairs;
    }
    static constexpr Pairs PAIRS = make();

    // Comparators that reach into the +inf padding above `Count` change nothing: they are
    // left out at compile time.
    template <int Count, size_t I>
    static inline void exchange(double* v) {
        constexpr int a = PAIRS.a[I];
        constexpr int b = PAIRS.b[I];
        if constexpr (b < Count) {
#if defined(__SSE2__)
            // minsd / maxsd: no branch, and equal values (+0, -0) keep both members.
            const __m128d x = _mm_set_sd(v[a]), y = _mm_set_sd(v[b]);
            v[a] = _mm_cvtsd_f64(_mm_min_sd(y, x));
            v[b] = _mm_cvtsd_f64(_mm_max_sd(x, y));
#else
            const double x = v[a], y = v[b];
            v[a] = y < x ? y : x;
            v[b] = x > y ? x : y;
#endif
        }
    }
    template <int Count, size_t... I>
    static inline void run(double* v, std::index_sequence<I...>) {
        (exchange<Count, I>(v), ...);
    }

    // Sorts exactly `Count` (<= N) NaN-free values in place. The indices are compile-time
    // constants, so the values can stay in registers.
    template <int Count>
    static void sort(double* values) {
        double v[N];
        for (int i = 0; i < Count; ++i) v[i] = values[i];
        run<Count>(v, std::make_index_sequence<static_cast<size_t>(COUNT)>{});
        for (int i = 0; i < Count; ++i) values[i] = v[i];
    }
};

using SortFunction = void (*)(double*);

template <int... Count>
constexpr std::array<SortFunction, sizeof...(Count)> sort_table(std::integer_sequence<int, Count...>) {
    return {(Count <= 16 ? &SortNetwork<16>::template sort<(Count <= 16 ? Count : 16)>
                         : &SortNetwork<32>::template sort<Count>)...};
}

// One branch-free network per count up to 32.
constexpr auto SMALL_SORTS = sort_table(std::make_integer_sequence<int, 33>{});

// Sorts NaN-free values ascending.
inline void sort_small(double* values, int count) {
    if (count <= 32) {
        SMALL_SORTS[static_cast<size_t>(count)](values);
    } else {
        std::sort(values, values + count);
    }
}

// Median of values already sorted ascending; an even count gives the mean of the middle two.
inline double sorted_median(const double* sorted, int count) {
    const int half = count / 2;
    if (count % 2 == 1) return sorted[half];
    return (sorted[half - 1] + sorted[half]) / 2.0;
}

// Solves N X = B for a 3 x 3 matrix by LU with partial pivoting (rows swapped to the largest
// magnitude in each column). B has C columns, row-major; the solution replaces it.
template <int C>
inline void lu_solve_3x3(double m[3][3], double b[3][C]) {
    for (int col = 0; col < 2; ++col) {
        int pivot = col;
        double best = std::abs(m[col][col]);
        for (int r = col + 1; r < 3; ++r) {
            const double v = std::abs(m[r][col]);
            if (v > best) {
                best = v;
                pivot = r;
            }
        }
        if (pivot != col) {
            std::swap(m[pivot], m[col]);
            std::swap(b[pivot], b[col]);
        }
        for (int r = col + 1; r < 3; ++r) {
            const double factor = m[r][col] / m[col][col];
            for (int j = col + 1; j < 3; ++j) m[r][j] -= factor * m[col][j];
            for (int j = 0; j < C; ++j) b[r][j] -= factor * b[col][j];
        }
    }
    for (int j = 0; j < C; ++j) {
        const double x2 = b[2][j] / m[2][2];
        const double x1 = (b[1][j] - m[1][2] * x2) / m[1][1];
        const double x0 = ((b[0][j] - m[0][1] * x1) - m[0][2] * x2) / m[0][0];
        b[0][j] = x0;
        b[1][j] = x1;
        b[2][j] = x2;
    }
}

template <int C>
bool weighted_solve_fixed(const double* L, int K, const double* O, int stride, const double* w, double* X) {
    double n00 = 0.0, n10 = 0.0, n11 = 0.0, n20 = 0.0, n21 = 0.0, n22 = 0.0;
    double B[3][C] = {};
    int usable = 0;
    for (int k = 0; k < K; ++k) {
        const double weight = w[k];
        if (weight > USABLE_WEIGHT) ++usable;
        const double lx = L[3 * k], ly = L[3 * k + 1], lz = L[3 * k + 2];
        const double wx = weight * lx, wy = weight * ly, wz = weight * lz;
        n00 += wx * lx;
        n10 += wy * lx;
        n11 += wy * ly;
        n20 += wz * lx;
        n21 += wz * ly;
        n22 += wz * lz;
        const double* o = O + static_cast<size_t>(k) * stride;
        for (int c = 0; c < C; ++c) {
            B[0][c] += wx * o[c];
            B[1][c] += wy * o[c];
            B[2][c] += wz * o[c];
        }
    }
    if (usable < MINIMUM_USABLE_CAPTURES) return false;

    // Leading principal minors of N - cutoff * I: all positive exactly when every eigenvalue
    // of N exceeds the cut-off. Near zero, rounding could decide, so an eigenvalue routine does.
    const double a = n00 - DEFINITENESS_CUTOFF;
    const double b = n11 - DEFINITENESS_CUTOFF;
    const double c = n22 - DEFINITENESS_CUTOFF;
    const double d = n10, e = n20, f = n21;
    const double minor = a * b - d * d;
    const double determinant = ((minor * c + ((2.0 * d) * e) * f) - (a * f) * f) - (b * e) * e;
    double largest = 0.0;
    for (double v : {n00, n10, n11, n20, n21, n22}) largest = support::nan_max(largest, std::abs(v));
    const double scale = largest + DEFINITENESS_CUTOFF;
    const bool uncertain = std::abs(a) <= ERROR_MARGIN * scale || std::abs(minor) <= ERROR_MARGIN * (scale * scale) ||
                           std::abs(determinant) <= ERROR_MARGIN * ((scale * scale) * scale);
    bool solvable = a > 0.0 && minor > 0.0 && determinant > 0.0;
    if (uncertain) {
        Eigen::Matrix3d N;
        N << n00, n10, n20, n10, n11, n21, n20, n21, n22;
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(N, Eigen::EigenvaluesOnly);
        solvable = eigen.eigenvalues()(0) > DEFINITENESS_CUTOFF;
    }
    if (!solvable) return false;
    double m[3][3] = {{n00, n10, n20}, {n10, n11, n21}, {n20, n21, n22}};
    lu_solve_3x3<C>(m, B);
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < C; ++col) X[r * C + col] = B[r][col];
    }
    return true;
}

}  // namespace

LightMatrix light_matrix(std::span<const LightVector> lights) {
    LightMatrix L(static_cast<Eigen::Index>(lights.size()), 3);
    for (size_t k = 0; k < lights.size(); ++k) {
        L(static_cast<Eigen::Index>(k), 0) = static_cast<double>(lights[k].x);
        L(static_cast<Eigen::Index>(k), 1) = static_cast<double>(lights[k].y);
        L(static_cast<Eigen::Index>(k), 2) = static_cast<double>(lights[k].z);
    }
    return L;
}

InverseMatrix pseudo_inverse(const LightMatrix& light_matrix) {
    const Eigen::Index K = light_matrix.rows();
    InverseMatrix inverse = InverseMatrix::Zero(3, K);
    if (K == 0) return inverse;
    const Eigen::MatrixXd L = light_matrix;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(L, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    const Eigen::MatrixXd& U = svd.matrixU();
    const Eigen::MatrixXd& V = svd.matrixV();
    const double cutoff = 1e-15 * s.maxCoeff();
    // Written out so that the sum order is fixed; a value equal to the cut-off is dropped.
    for (Eigen::Index j = 0; j < 3; ++j) {
        for (Eigen::Index k = 0; k < K; ++k) {
            double sum = 0.0;
            for (Eigen::Index i = 0; i < s.size(); ++i) {
                if (s(i) > cutoff) sum += V(j, i) * ((1.0 / s(i)) * U(k, i));
            }
            inverse(j, k) = sum;
        }
    }
    return inverse;
}

float capture_intensity(float r, float g, float b, float inverse_gamma) {
    static const float wr = static_cast<float>(0.2989);
    static const float wg = static_cast<float>(0.587);
    static const float wb = static_cast<float>(0.114);
    const float sum = (wr * (r * r) + wg * (g * g)) + wb * (b * b);
    return std::pow(std::sqrt(sum), inverse_gamma);
}

bool weighted_solve_pixel(const double* L, int K, const double* O, int stride, int channels, const double* w,
                          double* X) {
    switch (channels) {
        case 1:
            return weighted_solve_fixed<1>(L, K, O, stride, w, X);
        case 4:
            return weighted_solve_fixed<4>(L, K, O, stride, w, X);
        default: {
            // Columns are solved independently, so one channel at a time gives the same bits.
            bool solved = false;
            for (int c = 0; c < channels; ++c) {
                double column[3] = {X[c], X[channels + c], X[2 * channels + c]};
                solved = weighted_solve_fixed<1>(L, K, O + c, stride, w, column);
                if (!solved) return false;
                for (int r = 0; r < 3; ++r) X[r * channels + c] = column[r];
            }
            return solved;
        }
    }
}

WeightedSolveResult weighted_gradient_solve(const LightMatrix& light_matrix, std::span<const double> observations,
                                            int channels, std::span<const double> weights,
                                            std::span<const double> fallback) {
    const int K = static_cast<int>(light_matrix.rows());
    const size_t per_pixel = static_cast<size_t>(K) * static_cast<size_t>(channels);
    const size_t P = per_pixel == 0 ? 0 : observations.size() / per_pixel;
    if (weights.size() != P * static_cast<size_t>(K) || fallback.size() != P * 3 * static_cast<size_t>(channels)) {
        throw std::invalid_argument("Weighted solve arrays do not describe the same pixels");
    }
    WeightedSolveResult out;
    out.result.assign(fallback.begin(), fallback.end());
    out.solvable.assign(P, false);
    for (size_t p = 0; p < P; ++p) {
        out.solvable[p] = weighted_solve_pixel(light_matrix.data(), K, observations.data() + p * per_pixel, channels,
                                               channels, weights.data() + p * static_cast<size_t>(K),
                                               out.result.data() + p * 3 * static_cast<size_t>(channels));
    }
    return out;
}

namespace {

// The robust scale with the noise term already formed: 1.4826 * MAD(r) + noise + 1e-6.
double residual_scale_with_noise(const double* residual, int K, double noise, double* scratch) {
    for (int k = 0; k < K; ++k) {
        if (std::isnan(residual[k])) return std::numeric_limits<double>::quiet_NaN();
    }
    std::copy(residual, residual + K, scratch);
    sort_small(scratch, K);
    const double center = sorted_median(scratch, K);
    for (int k = 0; k < K; ++k) scratch[k] = std::abs(scratch[k] - center);
    sort_small(scratch, K);
    const double mad = sorted_median(scratch, K);
    return (1.4826 * mad + noise) + 1e-6;
}

double noise_term(const float* intensity, int K) {
    float brightest = intensity[0];
    for (int k = 1; k < K; ++k) brightest = support::nan_max(brightest, intensity[k]);
    return static_cast<double>(static_cast<float>(ROBUST_NOISE_FRACTION) * brightest);
}

}  // namespace

double robust_residual_scale(const double* residual, const float* intensity, int K, double* scratch) {
    return residual_scale_with_noise(residual, K, noise_term(intensity, K), scratch);
}

WordImage all_valid_observation_mask(int height, int width, int light_count) {
    const int words = (light_count + 31) / 32;
    WordImage mask(height, width, words);
    std::vector<uint32_t> pattern(static_cast<size_t>(words), 0u);
    for (int k = 0; k < light_count; ++k) pattern[static_cast<size_t>(k / 32)] |= 1u << (k % 32);
    uint32_t* data = mask.data->data();
    const size_t pixels = static_cast<size_t>(height) * static_cast<size_t>(width);
    for (size_t p = 0; p < pixels; ++p) std::copy(pattern.begin(), pattern.end(), data + p * words);
    return mask;
}

// ---------------------------------------------------------------- plain solve

namespace {

template <class T>
NormalMapResult plain_solve(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                            const NormalMapOptions& options, const SolverExecution& execution) {
    const int rows = images.empty() ? 0 : images[0].rows;
    const int cols = images.empty() ? 0 : images[0].cols;
    const Selection selection = select_pixels(options.pixel_mask, rows, cols);
    if (selection.count == 0) throw DatasetError(NO_SELECTED_PIXELS_MESSAGE);
    const CaptureStack<T> stack = stack_captures<T>(images);
    const int K = static_cast<int>(images.size());
    if (static_cast<size_t>(K) != lights.size()) throw std::invalid_argument("One light per capture is required");
    const InverseMatrix inverse = pseudo_inverse(light_matrix(lights));
    const T inverse_gamma = static_cast<T>(1.0 / options.gamma);

    NormalMapResult result;
    result.normals = cv::Mat(rows, cols, CV_64FC3, cv::Scalar(0.0, 0.0, 1.0));
    result.albedo = cv::Mat(rows, cols, CV_64FC3, cv::Scalar::all(0.0));
    double* normals = result.normals.ptr<double>();
    double* albedo = result.albedo.ptr<double>();
    const double* Lp = inverse.data();

    support::parallel_ranges(selection.count, support::resolve_thread_count(execution.threads),
                             MIN_PIXELS_PER_THREAD, [&](int64_t begin, int64_t end) {
                                 std::vector<double> intensity(static_cast<size_t>(K));
                                 for (int64_t position = begin; position < end; ++position) {
                                     const int64_t index = selection[position];
                                     double g[3] = {0.0, 0.0, 0.0};
                                     double channel_z[3] = {0.0, 0.0, 0.0};
                                     const int64_t row = index / cols;
                                     const int64_t col = index - row * cols;
                                     for (int k = 0; k < K; ++k) {
                                         const T* px = stack.pixel_at(static_cast<size_t>(k), row, col);
                                         const double value =
                                             static_cast<double>(typed_intensity<T>(px[0], px[1], px[2], inverse_gamma));
                                         for (int j = 0; j < 3; ++j) g[j] += Lp[j * K + k] * value;
                                         for (int c = 0; c < 3; ++c) {
                                             channel_z[c] += Lp[2 * K + k] * static_cast<double>(px[c]);
                                         }
                                     }
                                     const double rho = std::sqrt((g[0] * g[0] + g[1] * g[1]) + g[2] * g[2]);
                                     if (rho == 0.0) continue;
                                     double* n = normals + 3 * index;
                                     for (int j = 0; j < 3; ++j) n[j] = g[j] / rho;
                                     const double divisor = albedo_divisor(n[2]);
                                     double* a = albedo + 3 * index;
                                     for (int c = 0; c < 3; ++c) a[c] = support::nan_to_num(channel_z[c] / divisor);
                                 }
                             });
    return result;
}

template <class T>
cv::Mat pseudo_albedo(std::span<const cv::Mat> images, double gamma, const SolverExecution& execution) {
    const CaptureStack<T> stack = stack_captures<T>(images);
    const int rows = stack.rows, cols = stack.cols;
    cv::Mat out(rows, cols, CV_MAKETYPE(cv::DataDepth<T>::value, 3));
    const T exponent = static_cast<T>(gamma);
    T* dst = out.ptr<T>();
    const size_t K = images.size();
    support::parallel_ranges(static_cast<int64_t>(rows) * cols, support::resolve_thread_count(execution.threads),
                             4096, [&](int64_t begin, int64_t end) {
                                 for (int64_t p = begin; p < end; ++p) {
                                     T* o = dst + 3 * p;
                                     const T* first = stack.pixel(0, p);
                                     for (int c = 0; c < 3; ++c) o[c] = std::pow(first[c], exponent);
                                     for (size_t k = 1; k < K; ++k) {
                                         const T* px = stack.pixel(k, p);
                                         for (int c = 0; c < 3; ++c) {
                                             o[c] = support::nan_max(o[c], static_cast<T>(std::pow(px[c], exponent)));
                                         }
                                     }
                                 }
                             });
    return out;
}

bool is_double_stack(std::span<const cv::Mat> images) {
    return !images.empty() && images[0].depth() == CV_64F;
}

}  // namespace

NormalMapResult compute_normal_map(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                                   const NormalMapOptions& options, const SolverExecution& execution) {
    if (is_double_stack(images)) return plain_solve<double>(lights, images, options, execution);
    return plain_solve<float>(lights, images, options, execution);
}

cv::Mat compute_pseudo_albedo(std::span<const cv::Mat> images, double gamma, const SolverExecution& execution) {
    if (is_double_stack(images)) return pseudo_albedo<double>(images, gamma, execution);
    return pseudo_albedo<float>(images, gamma, execution);
}

// ---------------------------------------------------------------- robust solve

namespace {

struct RobustContext {
    int K = 0;
    int words = 0;
    const double* L = nullptr;   // K x 3
    const double* Lp = nullptr;  // 3 x K
    float inverse_gamma = 1.0f;
    double shadow_ratio = CAST_SHADOW_RATIO;
};

struct RobustScratch {
    std::vector<float> intensity;
    std::vector<double> observations;  // K x 4: intensity, R, G, B
    std::vector<double> prediction, residual, weights, valid_weights, scratch;

    explicit RobustScratch(int K)
        : intensity(static_cast<size_t>(K)),
          observations(static_cast<size_t>(K) * 4),
          prediction(static_cast<size_t>(K)),
          residual(static_cast<size_t>(K)),
          weights(static_cast<size_t>(K)),
          valid_weights(static_cast<size_t>(K)),
          scratch(static_cast<size_t>(K)) {}
};

// e = L g, r = I - e; returns the robust scale of r.
inline double predict(const RobustContext& ctx, const double g[3], double noise, RobustScratch& s) {
    for (int k = 0; k < ctx.K; ++k) {
        const double* l = ctx.L + 3 * k;
        const double e = (g[0] * l[0] + g[1] * l[1]) + g[2] * l[2];
        s.prediction[static_cast<size_t>(k)] = e;
        s.residual[static_cast<size_t>(k)] = static_cast<double>(s.intensity[static_cast<size_t>(k)]) - e;
    }
    return residual_scale_with_noise(s.residual.data(), ctx.K, noise, s.scratch.data());
}

void solve_robust_pixel(const RobustContext& ctx, const CaptureStack<float>& stack, int64_t index, RobustScratch& s,
                        double* normal, double* albedo, uint32_t* words) {
    const int K = ctx.K;
    const int64_t row = index / stack.cols;
    const int64_t col = index - row * stack.cols;
    for (int k = 0; k < K; ++k) {
        const float* px = stack.pixel_at(static_cast<size_t>(k), row, col);
        const float value = capture_intensity(px[0], px[1], px[2], ctx.inverse_gamma);
        s.intensity[static_cast<size_t>(k)] = value;
        double* o = s.observations.data() + 4 * static_cast<size_t>(k);
        o[0] = static_cast<double>(value);
        o[1] = static_cast<double>(px[0]);
        o[2] = static_cast<double>(px[1]);
        o[3] = static_cast<double>(px[2]);
    }

    const double noise = noise_term(s.intensity.data(), K);

    // Initial fit over every capture.
    double g[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < K; ++k) {
        const double value = s.observations[4 * static_cast<size_t>(k)];
        for (int j = 0; j < 3; ++j) g[j] += ctx.Lp[j * K + k] * value;
    }

    for (int pass = 0; pass < ROBUST_ITERATIONS; ++pass) {
        const double scale = predict(ctx, g, noise, s);
        const double divisor = ROBUST_CAUCHY_SCALE * scale;
        const double* residual = s.residual.data();
        const double* prediction = s.prediction.data();
        double* weights = s.weights.data();
        // Branch-free so that the divisions run two at a time; each value is the same.
        for (int k = 0; k < K; ++k) {
            const double u = residual[k] / divisor;
            weights[k] = 1.0 / (1.0 + u * u);
        }
        for (int k = 0; k < K; ++k) {
            if (prediction[k] <= 0.0) weights[k] = 0.0;
        }
        // A pass that cannot be solved keeps the previous fit.
        weighted_solve_fixed<1>(ctx.L, K, s.observations.data(), 4, s.weights.data(), g);
    }

    const double scale = predict(ctx, g, noise, s);
    double brightest = s.prediction[0];
    for (int k = 1; k < K; ++k) brightest = support::nan_max(brightest, s.prediction[static_cast<size_t>(k)]);
    const double floor = support::nan_max(1e-8, GEOMETRIC_SIGNAL_FRACTION * brightest);
    for (int k = 0; k < K; ++k) {
        const size_t i = static_cast<size_t>(k);
        const double e = s.prediction[i];
        const double r = s.residual[i];
        const double ratio = static_cast<double>(s.intensity[i]) / support::nan_max(e, 1e-8);
        const bool shadow = e <= floor || (ratio < ctx.shadow_ratio && r < (-CAST_SHADOW_SIGMA) * scale);
        const bool highlight = ratio > HIGHLIGHT_RATIO && r > HIGHLIGHT_SIGMA * scale;
        const bool valid = !(shadow || highlight);
        s.valid_weights[i] = valid ? 1.0 : 0.0;
        if (valid) words[k / 32] |= 1u << (k % 32);
    }

    // Refit intensity and colour: the valid observations, else the last pass's weights, else
    // plain least squares over every capture.
    double unweighted[12] = {};
    for (int k = 0; k < K; ++k) {
        const double* o = s.observations.data() + 4 * static_cast<size_t>(k);
        for (int j = 0; j < 3; ++j) {
            const double coefficient = ctx.Lp[j * K + k];
            for (int c = 0; c < 4; ++c) unweighted[j * 4 + c] += coefficient * o[c];
        }
    }
    double solution[12];
    std::copy(std::begin(unweighted), std::end(unweighted), solution);
    if (!weighted_solve_fixed<4>(ctx.L, K, s.observations.data(), 4, s.valid_weights.data(), solution)) {
        weighted_solve_fixed<4>(ctx.L, K, s.observations.data(), 4, s.weights.data(), solution);
    }

    const double mx = solution[0], my = solution[4], mz = solution[8];
    const double length = std::sqrt((mx * mx + my * my) + mz * mz);
    if (length > 1e-12) {
        normal[0] = mx / length;
        normal[1] = my / length;
        normal[2] = mz / length;
    } else {
        normal[0] = 0.0;
        normal[1] = 0.0;
        normal[2] = 1.0;
    }
    const double divisor = albedo_divisor(normal[2]);
    for (int c = 0; c < 3; ++c) albedo[c] = support::nan_to_num(solution[8 + 1 + c] / divisor);
}

}  // namespace

ShadowAwareResult compute_shadow_aware_normals(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                                               const ShadowAwareOptions& options,
                                               const SolverExecution& execution) {
    const int rows = images.empty() ? 0 : images[0].rows;
    const int cols = images.empty() ? 0 : images[0].cols;
    const Selection selection = select_pixels(options.pixel_mask, rows, cols);
    if (selection.count == 0) throw DatasetError(NO_SELECTED_PIXELS_MESSAGE);
    const CaptureStack<float> stack = stack_captures<float>(images);
    const int K = static_cast<int>(lights.size());
    if (static_cast<size_t>(K) != images.size()) throw std::invalid_argument("One light per capture is required");

    const LightMatrix L = light_matrix(lights);
    const InverseMatrix inverse = pseudo_inverse(L);
    RobustContext ctx;
    ctx.K = K;
    ctx.words = (K + 31) / 32;
    ctx.L = L.data();
    ctx.Lp = inverse.data();
    ctx.inverse_gamma = static_cast<float>(1.0 / options.gamma);
    ctx.shadow_ratio = options.shadow_ratio;

    ShadowAwareResult result;
    result.normals = cv::Mat(rows, cols, CV_64FC3, cv::Scalar(0.0, 0.0, 1.0));
    result.albedo = cv::Mat(rows, cols, CV_64FC3, cv::Scalar::all(0.0));
    result.observation_mask = WordImage(rows, cols, ctx.words);
    double* normals = result.normals.ptr<double>();
    double* albedo = result.albedo.ptr<double>();
    uint32_t* words = result.observation_mask.data->data();

    const int threads = support::resolve_thread_count(execution.threads);
    const int64_t batch = std::max<int64_t>(1, execution.batch_pixels);
    for (int64_t start = 0; start < selection.count; start += batch) {
        if (options.should_cancel && options.should_cancel()) throw ProcessingCancelled();
        const int64_t end = std::min(start + batch, selection.count);
        support::parallel_ranges(end - start, threads, MIN_PIXELS_PER_THREAD, [&](int64_t begin, int64_t stop) {
            RobustScratch scratch(K);
            for (int64_t position = start + begin; position < start + stop; ++position) {
                const int64_t index = selection[position];
                solve_robust_pixel(ctx, stack, index, scratch, normals + 3 * index, albedo + 3 * index,
                                   words + static_cast<size_t>(index) * static_cast<size_t>(ctx.words));
            }
        });
    }
    return result;
}

}  // namespace detail

NormalMapResult compute_normal_map(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                                   const NormalMapOptions& options) {
    return detail::compute_normal_map(lights, images, options, {});
}

cv::Mat compute_albedo_map(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                           const ArrayBackend& /*backend*/) {
    if (images.empty()) throw std::invalid_argument("Albedo needs at least one capture");
    const int rows = images[0].rows, cols = images[0].cols, channels = images[0].channels();
    const size_t K = images.size();
    std::vector<cv::Mat> converted;
    for (const cv::Mat& image : images) {
        if (image.rows != rows || image.cols != cols || image.channels() != channels) {
            throw std::invalid_argument("Albedo needs captures of one shape");
        }
        cv::Mat as_double;
        image.convertTo(as_double, CV_MAKETYPE(CV_64F, channels));
        converted.push_back(as_double);
    }
    const detail::InverseMatrix inverse = detail::pseudo_inverse(detail::light_matrix(lights));
    cv::Mat out(rows, cols, CV_MAKETYPE(CV_64F, channels));
    for (int r = 0; r < rows; ++r) {
        double* o = out.ptr<double>(r);
        for (int c = 0; c < cols * channels; ++c) {
            double x[3] = {0.0, 0.0, 0.0};
            for (size_t k = 0; k < K; ++k) {
                const double v = converted[k].ptr<double>(r)[c];
                for (int j = 0; j < 3; ++j) x[j] += inverse(j, static_cast<Eigen::Index>(k)) * v;
            }
            o[c] = std::sqrt((x[0] * x[0] + x[1] * x[1]) + x[2] * x[2]);
        }
    }
    return out;
}

cv::Mat compute_pseudo_albedo(std::span<const cv::Mat> images, double gamma) {
    return detail::compute_pseudo_albedo(images, gamma, {});
}

ShadowAwareResult compute_shadow_aware_normals(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                                               const ShadowAwareOptions& options) {
    return detail::compute_shadow_aware_normals(lights, images, options, {});
}

}  // namespace morvane_capture
