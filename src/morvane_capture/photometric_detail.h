#pragma once
// Internals of the photometric solve, declared for the tests.
#include <cstdint>
#include <functional>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "morvane_capture/photometric.h"
#include "morvane_capture/preprocessing.h"

namespace morvane_capture::detail {

/// How the solvers spread their work. Results never depend on these settings.
struct SolverExecution {
    /// Threads per batch; 0 = every core.
    int threads = 0;
    /// Selected pixels per robust batch (cancellation is polled at each batch start).
    int64_t batch_pixels = ROBUST_CHUNK_PIXELS;
    /// Lets the robust solve run its AVX2 kernel where the processor has one; off, it runs
    /// the x86-64 baseline kernel.
    bool use_avx2 = true;
};

using LightMatrix = Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>;
using InverseMatrix = Eigen::Matrix<double, 3, Eigen::Dynamic, Eigen::RowMajor>;

LightMatrix light_matrix(std::span<const LightVector> lights);

/// Moore-Penrose pseudo-inverse (3 x K) by SVD; singular values at or below 1e-15 times the
/// largest count as zero.
InverseMatrix pseudo_inverse(const LightMatrix& light_matrix);

/// Capture intensity (0.2989 R^2 + 0.587 G^2 + 0.114 B^2)^(1/2 * 1/gamma) in 32-bit steps;
/// `inverse_gamma` is (float)(1.0 / gamma).
float capture_intensity(float r, float g, float b, float inverse_gamma);

/// One pixel's weighted solve: light matrix rows `L` (K x 3, row-major), observations `O`
/// (K rows of `channels` values, `stride` apart), weights `w` (K). `X` (3 x channels,
/// row-major) holds the fallback and receives N^-1 B when the system is well determined.
/// Returns whether it was solved.
bool weighted_solve_pixel(const double* L, int K, const double* O, int stride, int channels, const double* w,
                          double* X);

struct WeightedSolveResult {
    std::vector<double> result;  // P x 3 x C
    std::vector<bool> solvable;  // P
};

/// Solve independent weighted 3-variable systems for a pixel batch: observations P x K x C,
/// weights P x K, fallback P x 3 x C (copied, never modified).
WeightedSolveResult weighted_gradient_solve(const LightMatrix& light_matrix, std::span<const double> observations,
                                            int channels, std::span<const double> weights,
                                            std::span<const double> fallback);

/// 1.4826 * MAD(r) + (double)(0.005f * max(I)) + 1e-6 over K values; `scratch` holds K doubles.
double robust_residual_scale(const double* residual, const float* intensity, int K, double* scratch);

/// Words with the bits of captures 0 .. light_count - 1 set in every pixel.
WordImage all_valid_observation_mask(int height, int width, int light_count);

/// Writes observation_validity.npy / .json and rejected_observations.png into `directory`
/// (created when missing). An operating-system failure after the folder exists becomes a
/// DatasetError; no temporary is left behind.
void write_observation_mask(const std::filesystem::path& directory, const WordImage& mask, int capture_count,
                            const std::optional<cv::Mat>& processing_mask = std::nullopt);

NormalMapResult compute_normal_map(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                                   const NormalMapOptions& options, const SolverExecution& execution);
cv::Mat compute_pseudo_albedo(std::span<const cv::Mat> images, double gamma, const SolverExecution& execution);
ShadowAwareResult compute_shadow_aware_normals(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                                               const ShadowAwareOptions& options,
                                               const SolverExecution& execution);

/// The order to read one capture's strip at one strip position.
struct StripLoadTask {
    std::filesystem::path filename;
    std::optional<std::filesystem::path> correction;
    int64_t position = 0;
    int64_t resolution = 0;
    int64_t strip_height = 0;
    double gamma = 2.2;
    std::optional<std::filesystem::path> corrected;
    std::filesystem::path cache_directory;
    std::optional<CropBox> crop_box;
    CancellationCheck should_cancel;
};

using StripLoader = std::function<Strip(const StripLoadTask&)>;

/// Reads the strips of one position in task order: on the calling thread when `workers` is 1,
/// else on a pool of min(workers, tasks) threads made for this call. When the task being
/// collected failed, tasks not yet started are dropped, running ones finish, and that task's
/// error is raised.
std::vector<Strip> load_images(const std::vector<StripLoadTask>& tasks, int64_t workers, const StripLoader& loader);

/// What the driver calls outside this module, replaceable by tests.
struct DriverServices {
    std::function<void(const std::filesystem::path&, const std::vector<CaptureInput>&, const PrebuildOptions&)> prebuild;
    std::function<int64_t(const std::filesystem::path&, int64_t, int64_t, const std::optional<CropBox>&)> count_strips;
    /// (width, height) of a capture at the processing resolution.
    std::function<std::pair<int64_t, int64_t>(const std::filesystem::path&, int64_t)> processed_size;
    StripLoader load;
};
DriverServices default_driver_services();

PhotometricResult solve_photometric_stereo(const DatasetManifest& manifest, std::span<const LightVector> lights,
                                           const PhotometricSolveOptions& options, const DriverServices& services,
                                           const SolverExecution& execution);

}  // namespace morvane_capture::detail
