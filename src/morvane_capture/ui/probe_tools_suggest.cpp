// The automatic probe-circle suggestion: Hough circles scored as dark, colour-neutral discs
// standing out against a brighter ring, the best one refined when its holder surrounds it.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "morvane_capture/support/numeric.h"
#include "morvane_capture/ui/probe_tools.h"
#include "morvane_capture/ui/probe_tools_detail.h"

namespace morvane_capture::ui {

// Turns an image into at most one probe circle, or an empty result when no candidate passes.
// suggest_probe_circle brings the input to 8-bit RGB, hough_candidates proposes circles,
// probe_circle_score rates each and pick_best chooses among those that passed. The winner is
// recentred by refine_probe_center only if has_surrounding_ring finds a larger, nearly concentric
// candidate. Scoring and refinement both take their pixels from sample_window, each with its own
// window factor, and no state is kept between calls.
double math_hypot(double x, double y) { return std::hypot(x, y); }

namespace detail {

namespace {

// Hough settings: accumulator resolution, Canny's upper threshold and the circle-perfectness
// vote of the gradient-alt method.
constexpr double HOUGH_DP = 1.5;
constexpr double HOUGH_CANNY_THRESHOLD = 120;
constexpr double HOUGH_PERFECTNESS = 0.88;
constexpr int GREY_MEDIAN_APERTURE = 5;

// Disc and ring of the sample window, in radii.
constexpr double INTERIOR_FRACTION = 0.78;
// Pixels between 0.78 and 1.02 radii belong to neither set, so a blurred rim or a slightly wrong
// radius does not disturb the two medians. For a radius of 100 the disc reaches 78 pixels from the
// centre and the ring runs from 102 to 132.
constexpr double SURROUND_INNER = 1.02;
constexpr double SURROUND_OUTER = 1.32;

// Scoring bounds.
constexpr double MIN_CONTRAST = 5.0;
// The stricter of the two contrast bounds applies: a grey span of 100 demands a contrast of 12,
// while below a span of about 41.7 the fixed 5 takes over.
constexpr double CONTRAST_SPAN_FRACTION = 0.12;
constexpr double MAX_MEDIAN_CHROMA = 32.0;
constexpr double MAX_UPPER_CHROMA = 48.0;
constexpr double DISPERSION_WEIGHT = 0.4;
constexpr double CHROMA_WEIGHT = 0.05;

// Refinement bounds.
constexpr double MIN_AREA_RATIO = 0.55;
constexpr double MAX_AREA_RATIO = 1.8;
// Measured in radii of the circle being refined, whereas the ring tolerance below is in radii of
// the larger candidate.
constexpr double MAX_CENTER_SHIFT = 0.7;
constexpr double RING_CENTER_TOLERANCE = 0.3;

// floor/ceil of a coordinate as an int, held inside a range no image reaches so that the cast
// stays defined for any finite circle.
int clamped_int(double v) {
    // 1e9 fits an int and leaves room for the + 1 that sample_window adds after the cast.
    constexpr double LIMIT = 1e9;
    return static_cast<int>(std::min(std::max(v, -LIMIT), LIMIT));
}

// Whether the circle lies inside a W x H image with one pixel to spare.
bool inside_with_margin(double x, double y, double r, int width, int height) {
    // In an image 100 wide, a circle of radius 10 may have its centre at x from 11 to 89, both
    // included.
    return !(x - r < 1.0 || y - r < 1.0 || x + r > width - 1.0 || y + r > height - 1.0);
}

cv::Mat as_rgb8(const cv::Mat& image) {
    if (image.depth() != CV_8U) throw std::invalid_argument("The probe suggestion needs an 8-bit image");
    // A three-channel image is taken as RGB already and returned without a copy, so the result
    // shares the caller's pixels and must not be written to.
    if (image.channels() == 3) return image;
    cv::Mat rgb;
    if (image.channels() == 1) {
        cv::cvtColor(image, rgb, cv::COLOR_GRAY2RGB);
    } else if (image.channels() == 4) {
        cv::cvtColor(image, rgb, cv::COLOR_RGBA2RGB);
    } else {
        throw std::invalid_argument("The probe suggestion needs a grey, RGB or RGBA image");
    }
    return rgb;
}

}  // namespace

// The limits grow with the shorter image side but have floors: a side of 1000 gives 40, 12 and 60,
// a side of 300 falls back to 24, 10 and 20.
DetectorParams detector_params(int shortest) {
    return {std::max(24, nearest_int(0.04 * shortest)), std::max(10, nearest_int(0.012 * shortest)),
            std::max(20, nearest_int(0.06 * shortest))};
}

// Lists the pixels of the disc and of the ring around a circle, as positions relative to the
// clipped window so that they index window.grey and window.rgb directly. Whatever lies beyond the
// image edge is left out, and a factor below SURROUND_OUTER would cut the ring as well.
SampleWindow sample_window(const cv::Mat& rgb, const Circle& circle, double factor) {
    const double sample_radius = factor * circle.r;
    const int left = std::max(0, clamped_int(std::floor(circle.x - sample_radius)));
    const int top = std::max(0, clamped_int(std::floor(circle.y - sample_radius)));
    // The + 1 makes the right and bottom edges exclusive, as cv::Rect and the loops expect: x =
    // 50, r = 10 and factor 1.5 give columns 35 up to, not including, 66.
    const int right = std::min(rgb.cols, clamped_int(std::ceil(circle.x + sample_radius)) + 1);
    const int bottom = std::min(rgb.rows, clamped_int(std::ceil(circle.y + sample_radius)) + 1);

    SampleWindow window;
    // A window wholly off the image gets a zero width or height here instead of a negative one,
    // and returns with both point lists empty.
    window.bounds = cv::Rect(left, top, std::max(0, right - left), std::max(0, bottom - top));
    if (window.bounds.empty()) return window;
    window.rgb = rgb(window.bounds);
    cv::cvtColor(window.rgb, window.grey, cv::COLOR_RGB2GRAY);

    // Squared limits spare a square root per pixel. For r = 10 the disc ends at 60.84 and the ring
    // spans 104.04 to 174.24.
    const double interior_limit = (INTERIOR_FRACTION * circle.r) * (INTERIOR_FRACTION * circle.r);
    const double surround_low = (SURROUND_INNER * circle.r) * (SURROUND_INNER * circle.r);
    const double surround_high = (SURROUND_OUTER * circle.r) * (SURROUND_OUTER * circle.r);
    for (int row = top; row < bottom; ++row) {
        const double dy = row - circle.y;
        for (int column = left; column < right; ++column) {
            const double dx = column - circle.x;
            const double distance_squared = dx * dx + dy * dy;
            const cv::Point local(column - left, row - top);
            if (distance_squared <= interior_limit) window.interior.push_back(local);
            if (surround_low <= distance_squared && distance_squared <= surround_high) window.surround.push_back(local);
        }
    }
    return window;
}

// The score is the contrast less penalties for uneven grey and for colour: medians of 40 and 120,
// a dispersion of 5 and a median chroma of 10 give 80 - 2 - 0.5 = 77.5. Only the grey spans are
// checked for size, so callers must pass one chroma value per interior pixel.
std::optional<double> score_from_samples(std::span<const float> interior_grey, std::span<const float> surround_grey,
                                         std::span<const double> interior_chroma) {
    if (interior_grey.size() < MIN_SAMPLES || surround_grey.size() < MIN_SAMPLES) return std::nullopt;
    const float interior_median = support::median(interior_grey);
    const float surround_median = support::median(surround_grey);
    // Signed on purpose: a disc brighter than its ring comes out negative and fails the contrast
    // bound.
    const float contrast = surround_median - interior_median;

    std::vector<float> local(interior_grey.begin(), interior_grey.end());
    local.insert(local.end(), surround_grey.begin(), surround_grey.end());
    // Taken over disc and ring together. The 10th and 90th percentiles keep a few extreme pixels
    // from raising the contrast demanded.
    const double local_span = support::percentile_linear(std::span<const float>(local), 90.0) -
                              support::percentile_linear(std::span<const float>(local), 10.0);
    // Only a contrast below the bound rejects: exactly the bound is a probe.
    if (static_cast<double>(contrast) < std::max(MIN_CONTRAST, CONTRAST_SPAN_FRACTION * local_span)) return std::nullopt;

    const double median_chroma = support::median(interior_chroma);
    if (median_chroma > MAX_MEDIAN_CHROMA) return std::nullopt;
    // The median alone would accept a disc with a strongly coloured part smaller than half its
    // area; the upper quartile catches one that covers more than a quarter.
    if (support::percentile_linear(interior_chroma, 75.0) > MAX_UPPER_CHROMA) return std::nullopt;

    std::vector<float> deviation;
    deviation.reserve(interior_grey.size());
    // Median absolute deviation: a bright reflection on a small part of the disc hardly moves it,
    // where a standard deviation would grow.
    for (const float v : interior_grey) deviation.push_back(std::abs(v - interior_median));
    const float dispersion = support::median(std::span<const float>(deviation));
    return static_cast<double>(contrast) - DISPERSION_WEIGHT * static_cast<double>(dispersion) -
           CHROMA_WEIGHT * median_chroma;
}

std::optional<double> probe_circle_score(const cv::Mat& rgb, const Circle& circle) {
    // NaN has to stop here: every comparison in inside_with_margin would be false, so the circle
    // would pass and reach the integer casts of sample_window.
    if (!std::isfinite(circle.x) || !std::isfinite(circle.y) || !std::isfinite(circle.r) || circle.r <= 0.0)
        return std::nullopt;
    // Only the circle itself must fit. Its ring may be cut by the image edge, as long as enough
    // ring pixels remain for the count below.
    if (!inside_with_margin(circle.x, circle.y, circle.r, rgb.cols, rgb.rows)) return std::nullopt;
    const SampleWindow window = sample_window(rgb, circle, SCORE_WINDOW_FACTOR);
    if (window.interior.size() < MIN_SAMPLES || window.surround.size() < MIN_SAMPLES) return std::nullopt;

    std::vector<float> interior_grey, surround_grey;
    std::vector<double> chroma;
    interior_grey.reserve(window.interior.size());
    chroma.reserve(window.interior.size());
    surround_grey.reserve(window.surround.size());
    for (const cv::Point& p : window.interior) {
        interior_grey.push_back(window.grey.at<uint8_t>(p));
        const cv::Vec3b& pixel = window.rgb.at<cv::Vec3b>(p);
        // Largest minus smallest channel: any grey gives 0, (200, 150, 140) gives 60. The bytes
        // are promoted to int before the subtraction.
        chroma.push_back(static_cast<double>(std::max({pixel[0], pixel[1], pixel[2]}) -
                                             std::min({pixel[0], pixel[1], pixel[2]})));
    }
    for (const cv::Point& p : window.surround) surround_grey.push_back(window.grey.at<uint8_t>(p));
    return score_from_samples(interior_grey, surround_grey, chroma);
}

// Returns an index into the span, empty for an empty span. On equal scores the smaller radius
// wins, so of two circles scoring 50 with radii 30 and 20 the second is taken.
std::optional<std::size_t> pick_best(std::span<const ScoredCircle> scored) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < scored.size(); ++i) {
        if (!best) {
            best = i;
            continue;
        }
        const ScoredCircle& a = scored[i];
        const ScoredCircle& b = scored[*best];
        // Strictly greater on (score, -radius): the first of equals keeps its place.
        if (a.score > b.score || (a.score == b.score && -a.circle.r > -b.circle.r)) best = i;
    }
    return best;
}

// The winner is itself among the candidates passed in, so SURROUNDING_RING_RATIO must stay above 1
// or it would match itself. A candidate of radius 100 may be up to 30 pixels off centre.
bool has_surrounding_ring(std::span<const Circle> candidates, const Circle& winner) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const Circle& other) {
        return other.r >= SURROUNDING_RING_RATIO * winner.r &&
               math_hypot(other.x - winner.x, other.y - winner.y) <= RING_CENTER_TOLERANCE * other.r;
    });
}

// Moves the centre to the centroid of the dark region under it and keeps the radius. Each failed
// check returns the circle unchanged, so the result is never worse than a valid input in form: the
// radius stays and the margin still holds.
Circle refine_probe_center(const cv::Mat& rgb, const Circle& circle) {
    const SampleWindow window = sample_window(rgb, circle, REFINE_WINDOW_FACTOR);
    if (window.interior.size() < MIN_SAMPLES || window.surround.size() < MIN_SAMPLES) return circle;

    std::vector<double> interior_grey, surround_grey;
    interior_grey.reserve(window.interior.size());
    surround_grey.reserve(window.surround.size());
    for (const cv::Point& p : window.interior) interior_grey.push_back(window.grey.at<uint8_t>(p));
    for (const cv::Point& p : window.surround) surround_grey.push_back(window.grey.at<uint8_t>(p));
    // Halfway between the medians: 40 and 120 give 80, and a pixel of exactly 80 counts as dark.
    const double threshold = (support::median(std::span<const double>(interior_grey)) +
                              support::median(std::span<const double>(surround_grey))) /
                             2.0;

    cv::Mat dark(window.grey.size(), CV_8UC1);
    for (int row = 0; row < dark.rows; ++row) {
        const uint8_t* grey = window.grey.ptr<uint8_t>(row);
        uint8_t* out = dark.ptr<uint8_t>(row);
        for (int column = 0; column < dark.cols; ++column) out[column] = grey[column] <= threshold ? 1 : 0;
    }
    cv::Mat labels, statistics, centroids;
    const int component_count = cv::connectedComponentsWithStats(dark, labels, statistics, centroids, 8, CV_32S);

    // Rounding can land outside the clipped window, so the index is held inside before labels is
    // read.
    const int local_x = std::min(std::max(nearest_int(circle.x) - window.bounds.x, 0), window.bounds.width - 1);
    const int local_y = std::min(std::max(nearest_int(circle.y) - window.bounds.y, 0), window.bounds.height - 1);
    const int label = labels.at<int>(local_y, local_x);
    // Label 0 is the background: the centre pixel is brighter than the threshold, for instance on
    // a reflection, and there is no region to measure.
    if (label <= 0 || label >= component_count) return circle;

    const double area = statistics.at<int>(label, cv::CC_STAT_AREA);
    // Compares the region with the ideal disc. For r = 20, about 1257 pixels, areas from roughly
    // 691 to 2262 pass; a fragment or a region merged with dark surroundings falls outside.
    const double area_ratio = area / (M_PI * circle.r * circle.r);
    if (!(MIN_AREA_RATIO <= area_ratio && area_ratio <= MAX_AREA_RATIO)) return circle;

    // Centroids are relative to the window, so its offset leads back to image coordinates.
    const double refined_x = centroids.at<double>(label, 0) + window.bounds.x;
    const double refined_y = centroids.at<double>(label, 1) + window.bounds.y;
    if (math_hypot(refined_x - circle.x, refined_y - circle.y) > MAX_CENTER_SHIFT * circle.r) return circle;
    if (!inside_with_margin(refined_x, refined_y, circle.r, rgb.cols, rgb.rows)) return circle;
    return {refined_x, refined_y, circle.r};
}

std::vector<Circle> hough_candidates(const cv::Mat& rgb) {
    cv::Mat grey;
    cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
    // The median removes specks that would add false edges, yet keeps the disc's rim sharper than
    // an averaging blur would.
    cv::medianBlur(grey, grey, GREY_MEDIAN_APERTURE);
    const DetectorParams params = detector_params(std::min(grey.rows, grey.cols));
    std::vector<cv::Vec3f> detected;
    cv::HoughCircles(grey, detected, cv::HOUGH_GRADIENT_ALT, HOUGH_DP, params.min_dist, HOUGH_CANNY_THRESHOLD,
                     HOUGH_PERFECTNESS, params.min_radius, params.max_radius);
    std::vector<Circle> candidates;
    candidates.reserve(detected.size());
    for (const cv::Vec3f& d : detected) {
        candidates.push_back({static_cast<double>(d[0]), static_cast<double>(d[1]), static_cast<double>(d[2])});
    }
    return candidates;
}

std::optional<Circle> suggest_probe_circle(const cv::Mat& image) {
    const cv::Mat rgb = as_rgb8(image);
    const std::vector<Circle> candidates = hough_candidates(rgb);
    std::vector<ScoredCircle> scored;
    for (const Circle& candidate : candidates) {
        if (const std::optional<double> score = probe_circle_score(rgb, candidate)) scored.push_back({*score, candidate});
    }
    const std::optional<std::size_t> best = pick_best(scored);
    if (!best) return std::nullopt;
    const Circle winner = scored[*best].circle;
    // The search covers all candidates, not just the scored ones, because a holder's outline may
    // well have failed the probe scoring.
    if (!has_surrounding_ring(candidates, winner)) return winner;
    return refine_probe_center(rgb, winner);
}

}  // namespace detail

}  // namespace morvane_capture::ui
