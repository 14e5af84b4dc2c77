#pragma once
// Internals of the probe tools that tests reach: the steps of the circle suggestion and the
// pieces of the entry operations.
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include <QImage>
#include <QPixmap>
#include <QString>

#include "morvane_capture/ui/probe_tools.h"

namespace morvane_capture::ui::detail {

namespace fs = std::filesystem;

/// The nearest int, halves to the even neighbour, of a pixel coordinate (well inside int's range).
inline int nearest_int(double v) { return static_cast<int>(std::nearbyint(v)); }

// ---- circle suggestion ----

/// Window factor of the scorer (the whole outer ring) and of the refinement (with a margin).
inline constexpr double SCORE_WINDOW_FACTOR = 1.35;
inline constexpr double REFINE_WINDOW_FACTOR = 1.5;
/// Fewer disc or ring pixels than this and a circle cannot be judged.
inline constexpr std::size_t MIN_SAMPLES = 24;
/// A rejected or scored candidate this many times the winner's radius (or more), centred
/// within 0.3 of its own radius, is the probe's holder or rim: the centre is then refined.
inline constexpr double SURROUNDING_RING_RATIO = 1.35;

/// The Hough detector's bounds for an image whose shorter side is `shortest` pixels.
struct DetectorParams {
    int min_dist = 0;
    int min_radius = 0;
    int max_radius = 0;
    bool operator==(const DetectorParams&) const = default;
};
DetectorParams detector_params(int shortest);

/// Every circle the Hough detector finds on the median-blurred grey of an 8-bit RGB image, in
/// the detector's order.
std::vector<Circle> hough_candidates(const cv::Mat& rgb);

/// The pixels around a circle one evaluation reads: the clipped window (image coordinates,
/// right and bottom exclusive), its unblurred grey values, and the positions (window
/// coordinates) of the disc (d <= 0.78 r) and of the ring (1.02 r <= d <= 1.32 r).
struct SampleWindow {
    cv::Rect bounds;
    cv::Mat rgb;   ///< CV_8UC3 view into the image
    cv::Mat grey;  ///< CV_8UC1
    std::vector<cv::Point> interior;
    std::vector<cv::Point> surround;
};
SampleWindow sample_window(const cv::Mat& rgb, const Circle& circle, double factor);

/// The score of a dark, neutral disc against its brighter ring from the window's samples
/// (grey values of disc and ring, the disc's channel spread), or none when it is rejected.
std::optional<double> score_from_samples(std::span<const float> interior_grey, std::span<const float> surround_grey,
                                         std::span<const double> interior_chroma);

/// Scores a circle on the whole 8-bit RGB image: none when it is rejected. Documented as
/// "Score a dark, neutral sphere without mistaking its holder for the probe."
std::optional<double> probe_circle_score(const cv::Mat& rgb, const Circle& circle);

struct ScoredCircle {
    double score = 0.0;
    Circle circle;
};
/// The index of the highest (score, -radius); the first of equals wins. None when empty.
std::optional<std::size_t> pick_best(std::span<const ScoredCircle> scored);

/// Whether any candidate of at least 1.35 times the winner's radius has its centre within 0.3
/// of its own radius from the winner's centre.
bool has_surrounding_ring(std::span<const Circle> candidates, const Circle& winner);

/// Moves the centre onto the dark blob under it, keeping the radius; the input circle when any
/// check fails. Documented as "Move a Hough center toward the dark sphere while retaining its
/// reliable radius."
Circle refine_probe_center(const cv::Mat& rgb, const Circle& circle);

// ---- probe selection ----

/// A pixmap of an 8-bit RGB display image (converted when in another format).
QPixmap pixmap_from_image(const QImage& image);

// ---- entry operations ----

inline const QString CALIBRATION_ERROR_TITLE = QStringLiteral("Light calibration failed");
inline const QString NOTHING_CHANGED_NOTE = QStringLiteral("No calibration files were changed. Fix the setup and try again.");
inline const QString RESTORE_FAILED_PREFIX = QStringLiteral("The previous light calibration could not be restored: ");

/// The error box: `message`, a blank line, then `note`.
void show_calibration_error(QWidget* parent, const QString& message, const Prompts& prompts = {},
                            const QString& note = NOTHING_CHANGED_NOTE);

/// The source tag an imported calibration is stored with: JSON for a ".json" suffix in any
/// case (the rule the reader uses), legacy otherwise.
const char* import_source_tag(const fs::path& chosen);

/// The chosen image as a black-and-white PNG at `dataset`/probe_mask.png, written through
/// ".probe_mask.png.<32 hex>.tmp". Throws what the codec or the file system throws.
fs::path install_probe_mask_file(const fs::path& chosen, const fs::path& dataset);

}  // namespace morvane_capture::ui::detail
