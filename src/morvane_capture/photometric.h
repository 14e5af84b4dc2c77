#pragma once
// Photometric stereo: per-pixel normals, albedo and observation-validity words from a stack of
// captures lit from known directions, solved strip by strip over the processed captures.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/backends.h"
#include "morvane_capture/callbacks.h"
#include "morvane_capture/models.h"

namespace morvane_capture {

/// Layout version of the observation-validity files; also names their folder ("residual-v1").
inline constexpr int OBSERVATION_MASK_VERSION = 1;

inline constexpr int ROBUST_ITERATIONS = 3;
inline constexpr double ROBUST_CAUCHY_SCALE = 2.3849;
inline constexpr double CAST_SHADOW_RATIO = 0.55;
inline constexpr double CAST_SHADOW_SIGMA = 2.0;
inline constexpr double HIGHLIGHT_RATIO = 1.5;
inline constexpr double HIGHLIGHT_SIGMA = 3.0;
inline constexpr double GEOMETRIC_SIGNAL_FRACTION = 0.01;
inline constexpr double ROBUST_NOISE_FRACTION = 0.005;
inline constexpr int64_t ROBUST_CHUNK_PIXELS = 65536;

/// Message of both solvers when a strip has no pixel to solve.
inline constexpr const char* NO_SELECTED_PIXELS_MESSAGE =
    "The Capture mask selects no pixels in this processing strip";

/// Normals and albedo of a strip, each height x width x 3 (CV_64FC3).
struct NormalMapResult {
    cv::Mat normals;
    cv::Mat albedo;
};

struct NormalMapOptions {
    double gamma = 2.2;
    /// Accepted for the pipeline's sake; the solve always runs on host memory.
    ArrayBackend backend{};
    /// CV_8UC1 of the images' size, non-zero = solve this pixel; absent = every pixel.
    std::optional<cv::Mat> pixel_mask{};
};

/// Ordinary least-squares normals and RGB albedo over all captures (CV_32FC3 or CV_64FC3
/// images, all of one size; one light per image). Throws DatasetError when no pixel is selected.
NormalMapResult compute_normal_map(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                                   const NormalMapOptions& options = {});

/// Per-channel length of the least-squares solution over the captures (CV_64FC(channels)).
cv::Mat compute_albedo_map(std::span<const LightVector> lights, std::span<const cv::Mat> images,
                           const ArrayBackend& backend);

/// Per pixel and channel, the largest image^gamma over the captures (NaN wins); same type as
/// the images (CV_32FC3 or CV_64FC3).
cv::Mat compute_pseudo_albedo(std::span<const cv::Mat> images, double gamma);

struct ShadowAwareOptions {
    /// Input gamma, greater than 0.
    double gamma = 2.2;
    /// Accepted for the pipeline's sake; the solve always runs on host memory.
    ArrayBackend backend{};
    double shadow_ratio = CAST_SHADOW_RATIO;
    CancellationCheck should_cancel{};
    std::optional<cv::Mat> pixel_mask{};
};

struct ShadowAwareResult {
    cv::Mat normals;  // CV_64FC3
    cv::Mat albedo;   // CV_64FC3
    WordImage observation_mask;
};

/// Reject shadow/highlight observations and refit normals in pixel batches.
/// Throws DatasetError when no pixel is selected and ProcessingCancelled at a batch start.
ShadowAwareResult compute_shadow_aware_normals(std::span<const LightVector> lights,
                                               std::span<const cv::Mat> images,
                                               const ShadowAwareOptions& options);

/// Named arguments of solve_photometric_stereo; every field without a default is required.
struct PhotometricSolveOptions {
    int64_t resolution = 0;
    int64_t strip_height = 1024;
    double gamma = 2.2;
    double shadow_threshold = CAST_SHADOW_RATIO;
    bool no_shadow = false;
    int64_t workers = 1;
    /// Handed to the solver unchanged.
    ArrayBackend backend{};
    bool save_intermediates = false;
    CancellationCheck should_cancel{};
    ReportCallback report{};
    std::optional<ProcessingRegion> processing_region{};
    /// Build the pseudo albedo; a caller that never reads it turns it off, and the result's
    /// pseudo_albedo is then empty (saving its pass over every capture and its buffer).
    bool pseudo_albedo = true;
};

/// The photometric solve of a dataset job: builds the strip cache, solves every strip and
/// assembles full-size maps. Throws DatasetError, ProcessingCancelled and whatever the strip
/// reads and the observation writer raise.
PhotometricResult solve_photometric_stereo(const DatasetManifest& manifest, std::span<const LightVector> lights,
                                           const PhotometricSolveOptions& options);

}  // namespace morvane_capture
