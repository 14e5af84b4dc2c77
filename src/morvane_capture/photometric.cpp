/*
 * Recovers a normal and an albedo per pixel from captures taken under known light directions. The
 * plain solve multiplies a pixel's intensities by the pseudo-inverse of the light matrix and
 * derives the colour from that inverse's third row. The robust solve prepares the same inputs,
 * then hands batches of selected pixels to a lane kernel that is included once per instruction
 * set, with BatchCrew spreading the pieces over threads. Workers share the captures and matrices
 * read-only and write to separate pixels, so the result buffers need no lock.
 */
#include "morvane_capture/photometric.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define MORVANE_AVX2_KERNEL 1
#else
#define MORVANE_AVX2_KERNEL 0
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
// Three unknowns need at least three equations, so a pixel with fewer usable weights is refused
// before any determinant is formed.
constexpr int MINIMUM_USABLE_CAPTURES = 3;
// 64 machine epsilons of binary64.
constexpr double ERROR_MARGIN = 64.0 * 0x1p-52;

// Helper threads only pay off above a few hundred pixels each; the cut never changes results.
constexpr int64_t MIN_PIXELS_PER_THREAD = 512;

// Captures converted once to 32-bit floats, addressed per pixel.
template <class T>
struct CaptureStack {
    // Keeps alive the pixel data that base points into. A capture already of depth T shares its
    // buffer with the caller's image, so the samples must be treated as read-only.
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
        // Rows may be padded, so the row offset is in bytes and is added before the cast; the
        // column offset counts samples, three per pixel.
        return reinterpret_cast<const T*>(base[k] + static_cast<size_t>(r) * step[k]) + 3 * c;
    }
};

// Checks that the captures agree in size and channels, then brings them to depth T. The conversion
// does not rescale: an 8-bit 255 becomes 255.0.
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
    // While true, indices stays empty and a position is its own pixel index. A mask that happens
    // to select every pixel still leaves this false.
    bool all = true;
    int64_t count = 0;
    std::vector<int64_t> indices;
    int64_t operator[](int64_t position) const { return all ? position : indices[static_cast<size_t>(position)]; }
};

// Maps positions to pixels in row-major order; with 4 columns, row 1, column 2 is index 6. A mask
// of zeros gives count 0, which both solvers reject.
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
    // Signed bytes can be read as unsigned since the test is for non-zero alone. Other depths are
    // first compared with 0, which yields a byte image.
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

// Maps a normal's z from [-1, 1] to [0, 1]: z = 0 gives 0.5. At z = -1 the floor of 1e-8 prevents
// a division by zero; a NaN fails the comparison and takes the floor too.
inline double albedo_divisor(double normal_z) {
    const double denominator = normal_z / 2.0 + 0.5;
    return std::abs(denominator) > 1e-8 ? denominator : 1e-8;
}

// The k-th smallest (1-based) of the NaN-free values v[0 .. count): v[0 .. split) descending,
// v[split .. count) ascending. The k smallest are p of the first run and k - p of the second,
// and no other split has a smaller largest member.
inline double kth_of_two_runs(const double* v, int split, int count, int k) {
    constexpr double none = -std::numeric_limits<double>::infinity();
    double best = std::numeric_limits<double>::infinity();
    // The bounds keep both shares inside their runs. For v = {3, 2, 0, 4, 5}, split 3 and k = 3, p
    // goes from 1 to 3; the largest members are 5, 4 and 3, and the smallest of these, 3, is the
    // result.
    const int first = std::max(0, k - (count - split));
    const int last = std::min(k, split);
    for (int p = first; p <= last; ++p) {
        // The descending run has its p smallest values next to the split, the largest of them at
        // split - p; the ascending run's first k - p values end at split + (k - p) - 1.
        const double x = p > 0 ? v[split - p] : none;
        const double y = k - p > 0 ? v[split + (k - p) - 1] : none;
        const double largest = x > y ? x : y;
        best = largest < best ? largest : best;
    }
    return best;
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
    // Two elimination steps suffice for three rows. The last pivot, m[2][2], is used as it is, so
    // the matrix must be non-singular; finish_weighted_solve tests that before it calls.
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
            // Starts at col + 1: the entry below the pivot is not cleared, as back substitution
            // reads nothing left of the diagonal.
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


// Weighted normal equations of one pixel (T = double), or of lanes of pixels side by side.
template <class T, int C, class Count = int>
struct NormalSystem {
    T n00{}, n10{}, n11{}, n20{}, n21{}, n22{};
    T B[3][C]{};
    Count usable{};  // weights above the usable cut
};

// Solves the summed system into X (3 x C, row-major) when it is well determined.
template <int C>
bool finish_weighted_solve(NormalSystem<double, C>& system, double* X) {
    const double n00 = system.n00, n10 = system.n10, n11 = system.n11;
    const double n20 = system.n20, n21 = system.n21, n22 = system.n22;
    auto& B = system.B;
    // A false return leaves X untouched, which lets callers preload it with a fallback.
    if (system.usable < MINIMUM_USABLE_CAPTURES) return false;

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
    // The three minors are of degree one, two and three in the matrix entries, so the margin grows
    // with the matching power of the scale.
    const bool uncertain = std::abs(a) <= ERROR_MARGIN * scale || std::abs(minor) <= ERROR_MARGIN * (scale * scale) ||
                           std::abs(determinant) <= ERROR_MARGIN * ((scale * scale) * scale);
    // For a diagonal matrix 2, 2, 1e-8 the shifted third entry is about -9e-8 and the determinant
    // about -3.6e-7, so the solve is refused.
    bool solvable = a > 0.0 && minor > 0.0 && determinant > 0.0;
    if (uncertain) {
        Eigen::Matrix3d N;
        N << n00, n10, n20, n10, n11, n21, n20, n21, n22;
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(N, Eigen::EigenvaluesOnly);
        solvable = eigen.eigenvalues()(0) > DEFINITENESS_CUTOFF;
    }
    if (!solvable) return false;
    // The elimination works on a full copy of N but overwrites system.B with the solution, so a
    // system can be solved once.
    double m[3][3] = {{n00, n10, n20}, {n10, n11, n21}, {n20, n21, n22}};
    lu_solve_3x3<C>(m, B);
    for (int r = 0; r < 3; ++r) {
        for (int col = 0; col < C; ++col) X[r * C + col] = B[r][col];
    }
    return true;
}

// Inputs of the robust kernel that stay the same for a whole solve. The pointers borrow from
// matrices local to compute_shadow_aware_normals, so the context must not outlive that call.
struct RobustContext {
    int K = 0;
    int words = 0;
    const double* L = nullptr;   // K x 3
    const double* Lp = nullptr;  // 3 x K
    float inverse_gamma = 1.0f;
    double shadow_ratio = CAST_SHADOW_RATIO;
};

constexpr int MAX_NETWORK_SORT = 32;

// Declared ahead of the kernel text and defined after it, because the definition reaches
// SMALL_SORTS, which the include brings in.
double residual_scale_with_noise(const double* residual, int K, double noise, double* scratch);
double noise_term(const float* intensity, int K);

}  // namespace

// The lane kernel once for the baseline instruction set and, on x86-64, once for AVX2; the
// robust solve picks one at run time. Both give the same bits.
namespace lanes_baseline {
namespace {
// Two doubles fill a 128-bit register. The enclosing namespace lets the same text be compiled
// twice without clashing names.
#define MORVANE_LANES 2
#include "morvane_capture/photometric_lanes.inc"
#undef MORVANE_LANES
}  // namespace
}  // namespace lanes_baseline

#if MORVANE_AVX2_KERNEL
#pragma GCC push_options
#pragma GCC target("avx2")
namespace lanes_avx2 {
namespace {
#define MORVANE_LANES 4
#include "morvane_capture/photometric_lanes.inc"
#undef MORVANE_LANES
}  // namespace
}  // namespace lanes_avx2
#pragma GCC pop_options
#endif

namespace {

// Sorts NaN-free values ascending.
void sort_small(double* values, int count) {
    if (count <= MAX_NETWORK_SORT) {
        lanes_baseline::SMALL_SORTS[static_cast<size_t>(count)](values);
    } else {
        std::sort(values, values + count);
    }
}

template <int C>
bool weighted_solve_fixed(const double* L, int K, const double* O, int stride, const double* w, double* X) {
    NormalSystem<double, C> system;
    lanes_baseline::accumulate_system<double, C>(
        L, K, [&](int c, int k) { return O[static_cast<size_t>(k) * stride + c]; }, w, system);
    return finish_weighted_solve<C>(system, X);
}

// The robust scale with the noise term already formed: 1.4826 * MAD(r) + noise + 1e-6.
double residual_scale_with_noise(const double* residual, int K, double noise, double* scratch) {
    // A NaN has no place in a sort order, so one NaN residual makes the whole scale NaN before
    // anything is sorted.
    for (int k = 0; k < K; ++k) {
        if (std::isnan(residual[k])) return std::numeric_limits<double>::quiet_NaN();
    }
    std::copy(residual, residual + K, scratch);
    sort_small(scratch, K);
    const double center = sorted_median(scratch, K);
    // scratch is sorted at this point, and replacing it in place keeps the deviations in that
    // order, which the two-run selection below depends on.
    for (int k = 0; k < K; ++k) scratch[k] = std::abs(scratch[k] - center);
    double mad;
    if (std::isfinite(center)) {
        // The deviations fall towards the center and rise after it, so they are two runs:
        // the lower half descending and the upper half ascending.
        const int half = K / 2;
        // Residuals 1, 2, 4, 8, 9 have the center 4 and the deviations 3, 2, 0 and 4, 5; with
        // lower = 3 the third smallest is 3, found without another sort.
        const int lower = K % 2 == 1 ? half + 1 : half;
        if (K % 2 == 1) {
            mad = kth_of_two_runs(scratch, lower, K, half + 1);
        } else {
            mad = (kth_of_two_runs(scratch, lower, K, half) + kth_of_two_runs(scratch, lower, K, half + 1)) / 2.0;
        }
    } else {
        // An infinite center makes NaN deviations; their order is the network's.
        sort_small(scratch, K);
        mad = sorted_median(scratch, K);
    }
    // 1.4826 turns a median absolute deviation into a standard deviation for normally distributed
    // residuals. The last term keeps the scale above zero when the residuals agree and the pixel
    // is black.
    return (1.4826 * mad + noise) + 1e-6;
}

// Reads intensity[0] unconditionally, so K must be at least 1. The product is formed in 32 bits
// before it is widened.
double noise_term(const float* intensity, int K) {
    float brightest = intensity[0];
    for (int k = 1; k < K; ++k) brightest = support::nan_max(brightest, intensity[k]);
    return static_cast<double>(static_cast<float>(ROBUST_NOISE_FRACTION) * brightest);
}

}  // namespace

// One row per light, in the order of the captures. The vectors are not normalized, so their length
// affects the solved gradient.
LightMatrix light_matrix(std::span<const LightVector> lights) {
    LightMatrix L(static_cast<Eigen::Index>(lights.size()), 3);
    for (size_t k = 0; k < lights.size(); ++k) {
        L(static_cast<Eigen::Index>(k), 0) = static_cast<double>(lights[k].x);
        L(static_cast<Eigen::Index>(k), 1) = static_cast<double>(lights[k].y);
        L(static_cast<Eigen::Index>(k), 2) = static_cast<double>(lights[k].z);
    }
    return L;
}

// Builds V * S^-1 * U^T from a thin SVD, which also covers fewer than three lights or lights in
// one plane: directions they leave open contribute nothing, giving the least-squares solution of
// smallest length.
InverseMatrix pseudo_inverse(const LightMatrix& light_matrix) {
    const Eigen::Index K = light_matrix.rows();
    InverseMatrix inverse = InverseMatrix::Zero(3, K);
    if (K == 0) return inverse;
    const Eigen::MatrixXd L = light_matrix;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(L, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& s = svd.singularValues();
    const Eigen::MatrixXd& U = svd.matrixU();
    const Eigen::MatrixXd& V = svd.matrixV();
    // Relative to the largest singular value, so scaling the lights does not change which
    // directions count. Lights that are all zero give a zero inverse.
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

// Root of the weighted sum of squares, raised to the inverse gamma. A pixel of 1, 1, 1 sums to
// 0.9999, with a root of about 0.99995.
float capture_intensity(float r, float g, float b, float inverse_gamma) {
    static const float wr = static_cast<float>(0.2989);
    static const float wg = static_cast<float>(0.587);
    static const float wb = static_cast<float>(0.114);
    const float sum = (wr * (r * r) + wg * (g * g)) + wb * (b * b);
    return std::pow(std::sqrt(sum), inverse_gamma);
}

// X is row-major, 3 x channels, and is input as well: on a false return it still holds what the
// caller put there. O has stride values per capture.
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
                // Solvability depends on lights and weights, which are the same for each channel,
                // so a refusal comes at the first one, before X has been written.
                if (!solved) return false;
                for (int r = 0; r < 3; ++r) X[r * channels + c] = column[r];
            }
            return solved;
        }
    }
}

// Observations are pixels x captures x channels, weights pixels x captures, results pixels x 3 x
// channels. With 4 lights and 3 channels, 24 observations mean 2 pixels and call for 8 weights and
// 18 fallback values.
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
    // Preloaded because a refused pixel leaves its part of the result untouched and thereby keeps
    // the fallback.
    out.result.assign(fallback.begin(), fallback.end());
    out.solvable.assign(P, false);
    for (size_t p = 0; p < P; ++p) {
        out.solvable[p] = weighted_solve_pixel(light_matrix.data(), K, observations.data() + p * per_pixel, channels,
                                               channels, weights.data() + p * static_cast<size_t>(K),
                                               out.result.data() + p * 3 * static_cast<size_t>(channels));
    }
    return out;
}

double robust_residual_scale(const double* residual, const float* intensity, int K, double* scratch) {
    return residual_scale_with_noise(residual, K, noise_term(intensity, K), scratch);
}

// Light k owns bit k % 32 of word k / 32: with 40 lights there are 2 words per pixel, and light 35
// is bit 3 of word 1. Bits past the last light stay 0.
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

// Least-squares solve without any rejection of shadows or highlights. Intensities are formed in T,
// the gradient is summed in double.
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
    // Defaults for pixels the loop does not write. Freshly allocated images are continuous, which
    // the flat 3 * index addressing below requires.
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
                                             // The z row of the inverse is applied to the raw
                                             // channel values, without the gamma step that the
                                             // intensities go through.
                                             channel_z[c] += Lp[2 * K + k] * static_cast<double>(px[c]);
                                         }
                                     }
                                     const double rho = std::sqrt((g[0] * g[0] + g[1] * g[1]) + g[2] * g[2]);
                                     // A zero vector has no direction, as with a pixel that is
                                     // black in all captures, so the defaults stay. A NaN is not
                                     // equal to 0 and goes on.
                                     if (rho == 0.0) continue;
                                     double* n = normals + 3 * index;
                                     for (int j = 0; j < 3; ++j) n[j] = g[j] / rho;
                                     // Uses the z of the unit normal, so it has to follow the
                                     // division by rho.
                                     const double divisor = albedo_divisor(n[2]);
                                     double* a = albedo + 3 * index;
                                     for (int c = 0; c < 3; ++c) a[c] = support::nan_to_num(channel_z[c] / divisor);
                                 }
                             });
    return result;
}

// Brightest value per channel over the captures, raised to gamma: samples 0.25 and 0.5 with gamma
// 2 give pow(0.5, 2) = 0.25.
template <class T>
cv::Mat pseudo_albedo(std::span<const cv::Mat> images, double gamma, const SolverExecution& execution) {
    const CaptureStack<T> stack = stack_captures<T>(images);
    const int rows = stack.rows, cols = stack.cols;
    cv::Mat out(rows, cols, CV_MAKETYPE(cv::DataDepth<T>::value, 3));
    const T exponent = static_cast<T>(gamma);
    // For a gamma of 0 or below the largest power need not come from the largest value, so the
    // shortcut is ruled out.
    const bool rising = exponent > 0;
    T* dst = out.ptr<T>();
    const size_t K = images.size();
    support::parallel_ranges(static_cast<int64_t>(rows) * cols, support::resolve_thread_count(execution.threads),
                             4096, [&](int64_t begin, int64_t end) {
                                 for (int64_t p = begin; p < end; ++p) {
                                     T* o = dst + 3 * p;
                                     // x^gamma rises with x >= 0 for gamma > 0, so the largest
                                     // power is the power of the largest value: one pow per
                                     // channel. A negative sample (whose power may be NaN)
                                     // takes the long way, a power per capture.
                                     const T* first = stack.pixel(0, p);
                                     T largest[3] = {first[0], first[1], first[2]};
                                     bool negative = first[0] < 0 || first[1] < 0 || first[2] < 0;
                                     for (size_t k = 1; k < K; ++k) {
                                         const T* px = stack.pixel(k, p);
                                         for (int c = 0; c < 3; ++c) {
                                             largest[c] = support::nan_max(largest[c], px[c]);
                                             negative = negative || px[c] < 0;
                                         }
                                     }
                                     if (rising && !negative) {
                                         for (int c = 0; c < 3; ++c) {
                                             // Over several captures a NaN is the maximum's own NaN.
                                             o[c] = K > 1 && largest[c] != largest[c]
                                                        ? std::numeric_limits<T>::quiet_NaN()
                                                        : static_cast<T>(std::pow(largest[c], exponent));
                                         }
                                         continue;
                                     }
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

// The first capture decides for the whole stack; those of another depth are converted to match.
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

// Helper threads that live for one robust solve and work through its batches with the caller.
// Each batch returns only when every piece of it is done, so no work is in flight while the
// caller polls for cancellation; starting threads once per solve instead of once per batch
// keeps short batches from paying for thread start-up.
class BatchCrew {
public:
    explicit BatchCrew(int helpers) : helpers_(std::max(0, helpers)) {}
    ~BatchCrew() { stop(); }
    BatchCrew(const BatchCrew&) = delete;
    BatchCrew& operator=(const BatchCrew&) = delete;

    // Calls fn(begin, end) over pieces of at most `piece` covering [0, count); rethrows the
    // error of the first failed piece.
    void run(int64_t count, int64_t piece, const std::function<void(int64_t, int64_t)>& fn) {
        // Runs on the caller alone. fn then gets the whole range in one call, which without
        // helpers may be longer than piece.
        if (helpers_ == 0 || count <= piece) {
            fn(0, count);
            return;
        }
        {
            // The batch is described completely before the lock is released; a helper reads these
            // fields after it has seen the new generation_ under the same lock.
            std::lock_guard lock(mutex_);
            fn_ = &fn;
            count_ = count;
            piece_ = piece;
            next_ = 0;
            failed_ = false;
            error_ = nullptr;
            error_piece_ = -1;
            // Each helper checks out once per batch, including one that finds no piece left, so
            // this counts helpers and not pieces.
            busy_ = helpers_;
            ++generation_;
        }
        wake_.notify_all();
        // The helpers start with the first batch, each working while the next is created.
        while (static_cast<int>(threads_.size()) < helpers_) {
            try {
                // A thread started after the notification misses nothing: it begins with seen = 0,
                // finds a later generation and goes straight to work.
                threads_.push_back(support::start_thread([this] { serve(); }));
            } catch (...) {
                // Fewer helpers than asked for: the others take their share.
                std::lock_guard lock(mutex_);
                // Threads that did not start cannot check out, and the wait below would not end.
                // With 4 wanted and 2 running, busy_ drops by 2 and helpers_ becomes 2, which also
                // ends the loop.
                busy_ -= helpers_ - static_cast<int>(threads_.size());
                helpers_ = static_cast<int>(threads_.size());
            }
        }
        work();
        std::unique_lock lock(mutex_);
        // Waits for the helpers even after a failure, because they may still be using fn, which
        // belongs to the caller.
        done_.wait(lock, [this] { return busy_ == 0; });
        fn_ = nullptr;
        if (error_) std::rethrow_exception(error_);
    }

private:
    // Life of a helper: sleep until the generation changes, take pieces until none are left, check
    // out. The local seen keeps it from running a batch twice and from acting on spurious
    // wake-ups.
    void serve() {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_;
            }
            work();
            std::lock_guard lock(mutex_);
            // Counting down under the mutex also makes the helper's results visible to the caller,
            // which reads busy_ under the same mutex.
            if (--busy_ == 0) done_.notify_one();
        }
    }

    void work() {
        for (;;) {
            // After a failure no new piece is taken; pieces already under way run to their end.
            if (failed_.load(std::memory_order_relaxed)) return;
            // The counter gives each piece to one thread. For 700 pixels in pieces of 256 the
            // ranges are 0-256, 256-512 and 512-700; ticket 3 would begin at 768 and ends the
            // loop.
            const int64_t i = next_.fetch_add(1, std::memory_order_relaxed);
            const int64_t begin = i * piece_;
            if (begin >= count_) return;
            try {
                (*fn_)(begin, std::min(count_, begin + piece_));
            } catch (...) {
                std::lock_guard lock(mutex_);
                // Several pieces can fail in one batch; the lowest index among them wins,
                // whichever thread was first.
                if (!error_ || i < error_piece_) {
                    error_ = std::current_exception();
                    error_piece_ = i;
                }
                failed_ = true;
            }
        }
    }

    // stopping_ has to be set before the threads are cleared: a jthread's destructor joins, and a
    // helper still asleep would keep it waiting.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        threads_.clear();  // joins
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int64_t, int64_t)>* fn_ = nullptr;
    int64_t count_ = 0;
    int64_t piece_ = 1;
    std::atomic<int64_t> next_{0};
    std::atomic<bool> failed_{false};
    std::exception_ptr error_;
    int64_t error_piece_ = -1;
    int busy_ = 0;
    uint64_t generation_ = 0;
    bool stopping_ = false;
    int helpers_ = 0;
    std::vector<std::jthread> threads_;
};

}  // namespace

// Prepares the shared inputs once, then has the kernel write the selected pixels straight into the
// result's buffers. Captures are used as 32-bit floats whatever their depth.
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

    const int threads = support::resolve_thread_count(execution.threads);
    // At least 1, or the batch loop would not advance.
    const int64_t batch = std::max<int64_t>(1, execution.batch_pixels);

    // Every selected pixel is written by the solve; the others get (0, 0, 1) and 0, on all
    // cores, so that a large strip is not first filled on one thread.
    ShadowAwareResult result;
    result.normals = cv::Mat(rows, cols, CV_64FC3);
    result.albedo = cv::Mat(rows, cols, CV_64FC3);
    // Unlike the two images above, this storage starts at zero, so pixels outside the selection
    // have no light marked.
    result.observation_mask = WordImage(rows, cols, ctx.words);
    double* normals = result.normals.ptr<double>();
    double* albedo = result.albedo.ptr<double>();
    uint32_t* words = result.observation_mask.data->data();
    if (!selection.all) {
        support::parallel_ranges(static_cast<int64_t>(rows) * cols, threads, 1 << 16, [&](int64_t begin, int64_t end) {
            for (int64_t p = begin; p < end; ++p) {
                double* n = normals + 3 * p;
                double* a = albedo + 3 * p;
                n[0] = 0.0;
                n[1] = 0.0;
                n[2] = 1.0;
                a[0] = a[1] = a[2] = 0.0;
            }
        });
    }
#if MORVANE_AVX2_KERNEL
    // The option can turn the AVX2 copy off but cannot force it on; without processor support its
    // instructions would be illegal.
    const bool avx2 = execution.use_avx2 && __builtin_cpu_supports("avx2");
#endif
    // Pieces of a few hundred pixels: small enough that the last one of a batch leaves the
    // other threads idle only briefly, large enough that handing them out costs nothing.
    constexpr int64_t PIECE_PIXELS = 256;
    const int64_t largest_batch = std::min(batch, selection.count);
    // Sized by the largest batch, since the helpers share one batch at a time. With 8 threads, a
    // batch of 2000 and 10000 pixels selected, 2000 / 512 gives 3 threads: the caller and 2
    // helpers.
    const int64_t useful_threads = std::max<int64_t>(1, largest_batch / MIN_PIXELS_PER_THREAD);
    BatchCrew crew(static_cast<int>(std::min<int64_t>(threads, useful_threads)) - 1);
    const std::function<void(int64_t, int64_t)> solve_range = [&](int64_t begin, int64_t stop) {
#if MORVANE_AVX2_KERNEL
        if (avx2) {
            lanes_avx2::solve_robust_range(ctx, stack, selection, begin, stop, normals, albedo, words);
            return;
        }
#endif
        lanes_baseline::solve_robust_range(ctx, stack, selection, begin, stop, normals, albedo, words);
    };
    for (int64_t start = 0; start < selection.count; start += batch) {
        // Polled before a batch starts, when no helper is working. The batch size thus bounds the
        // pixels still solved after a request to cancel.
        if (options.should_cancel && options.should_cancel()) throw ProcessingCancelled();
        const int64_t end = std::min(start + batch, selection.count);
        // The crew counts from 0 within the batch, so start is added to return to selection
        // positions.
        crew.run(end - start, PIECE_PIXELS, [&](int64_t begin, int64_t stop) { solve_range(start + begin, start + stop); });
    }
    return result;
}

}  // namespace detail

NormalMapResult compute_normal_map(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                                   const NormalMapOptions& options) {
    return detail::compute_normal_map(lights, images, options, {});
}

// Treats each channel on its own: its albedo is the length of the gradient the pseudo-inverse
// yields for the raw values, without gamma or the z-based divisor of the plain solve. The backend
// argument plays no part.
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
        // Channels lie side by side in a row, so one loop over cols * channels samples covers any
        // channel count.
        for (int c = 0; c < cols * channels; ++c) {
            double x[3] = {0.0, 0.0, 0.0};
            for (size_t k = 0; k < K; ++k) {
                const double v = converted[k].ptr<double>(r)[c];
                for (int j = 0; j < 3; ++j) x[j] += inverse(j, static_cast<Eigen::Index>(k)) * v;
            }
            // A gradient of (3, 0, 4) gives 5.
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
