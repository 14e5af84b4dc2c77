// The probe-circle suggestion: detector bounds, the scorer's thresholds, the choice among
// candidates, the centre refinement, and whole images with a known probe.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "morvane_capture/ui/image_preview.h"
#include "morvane_capture/ui/probe_tools.h"
#include "morvane_capture/ui/probe_tools_detail.h"
#include "support/renderer.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace ui = morvane_capture::ui;
namespace detail = morvane_capture::ui::detail;
namespace mt = morvane_capture::testing;
using ui::Circle;

namespace {

// n1 values of v1, then n2 of v2, then n3 of v3.
std::vector<float> grey_samples(int n1, float v1, int n2, float v2, int n3 = 0, float v3 = 0.0f) {
    std::vector<float> out;
    out.insert(out.end(), n1, v1);
    out.insert(out.end(), n2, v2);
    out.insert(out.end(), n3, v3);
    return out;
}

std::vector<double> chroma_samples(int n1, double v1, int n2 = 0, double v2 = 0.0, int n3 = 0, double v3 = 0.0) {
    std::vector<double> out;
    out.insert(out.end(), n1, v1);
    out.insert(out.end(), n2, v2);
    out.insert(out.end(), n3, v3);
    return out;
}

// A uniform RGB image with filled discs (a pixel belongs to a disc when its position lies
// within the radius).
cv::Mat flat_image(int width, int height, cv::Vec3b background) { return cv::Mat(height, width, CV_8UC3, background); }

void fill_disc(cv::Mat& rgb, double cx, double cy, double r, cv::Vec3b value) {
    for (int y = 0; y < rgb.rows; ++y) {
        for (int x = 0; x < rgb.cols; ++x) {
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) rgb.at<cv::Vec3b>(y, x) = value;
        }
    }
}

// A disc whose rim pixels take the covered fraction of their area, as a lens renders an edge:
// the pixel square of (x, y) spans [x - 0.5, x + 0.5] x [y - 0.5, y + 0.5], sampled 8 x 8.
void fill_soft_disc(cv::Mat& rgb, double cx, double cy, double r, cv::Vec3b value) {
    constexpr int N = 8;
    for (int y = std::max(0, static_cast<int>(cy - r) - 2); y <= std::min(rgb.rows - 1, static_cast<int>(cy + r) + 2); ++y) {
        for (int x = std::max(0, static_cast<int>(cx - r) - 2); x <= std::min(rgb.cols - 1, static_cast<int>(cx + r) + 2); ++x) {
            int covered = 0;
            for (int a = 0; a < N; ++a) {
                for (int b = 0; b < N; ++b) {
                    const double px = x - 0.5 + (a + 0.5) / N;
                    const double py = y - 0.5 + (b + 0.5) / N;
                    covered += (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r * r ? 1 : 0;
                }
            }
            const double t = static_cast<double>(covered) / (N * N);
            cv::Vec3b& p = rgb.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) p[c] = cv::saturate_cast<uchar>(p[c] + t * (value[c] - p[c]));
        }
    }
}

void fill_ring(cv::Mat& rgb, double cx, double cy, double inner, double outer, cv::Vec3b value) {
    for (int y = 0; y < rgb.rows; ++y) {
        for (int x = 0; x < rgb.cols; ++x) {
            const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            if (inner * inner < d2 && d2 <= outer * outer) rgb.at<cv::Vec3b>(y, x) = value;
        }
    }
}

// Grey noise of a fixed seed over the whole image, as a camera adds it.
void add_noise(cv::Mat& rgb, double sigma) {
    cv::Mat noise(rgb.size(), CV_32FC1);
    cv::RNG rng(1234);
    rng.fill(noise, cv::RNG::NORMAL, 0.0, sigma);
    for (int y = 0; y < rgb.rows; ++y) {
        for (int x = 0; x < rgb.cols; ++x) {
            cv::Vec3b& p = rgb.at<cv::Vec3b>(y, x);
            for (int c = 0; c < 3; ++c) p[c] = cv::saturate_cast<uchar>(p[c] + noise.at<float>(y, x));
        }
    }
}

void expect_near(const std::optional<Circle>& found, const Circle& truth) {
    ASSERT_TRUE(found.has_value());
    EXPECT_LE(std::hypot(found->x - truth.x, found->y - truth.y), 1.5) << found->x << ", " << found->y;
    EXPECT_LE(std::abs(found->r - truth.r), 2.0) << found->r;
}

const cv::Vec3b GREY_BACKGROUND(150, 150, 150);
const cv::Vec3b DARK(25, 25, 25);

}  // namespace

TEST(ProbeSuggestion, DetectorBoundsFollowTheShorterSide) {
    EXPECT_EQ(detail::detector_params(1000), (detail::DetectorParams{40, 12, 60}));
    // 10.5 and 52.5 go to the even neighbour.
    EXPECT_EQ(detail::detector_params(875), (detail::DetectorParams{35, 10, 52}));
    EXPECT_EQ(detail::detector_params(300), (detail::DetectorParams{24, 10, 20}));
}

TEST(ProbeSuggestion, ScoreThresholdsOnIntegralSamples) {
    struct Case {
        const char* what;
        std::vector<float> interior;
        std::vector<float> surround;
        std::vector<double> chroma;
        bool accepted;
    };
    // Six samples at each end of the pooled values fix the 10th and 90th percentiles, so the
    // span is exactly high - low.
    const std::vector<Case> cases = {
        {"contrast 5.0, span 40", grey_samples(6, 80, 19, 100), grey_samples(18, 105, 6, 120), chroma_samples(25, 0), true},
        {"contrast 4.5, span 40", grey_samples(6, 80, 19, 100), grey_samples(12, 104, 6, 105, 6, 120),
         chroma_samples(25, 0), false},
        {"contrast 12, span 100", grey_samples(6, 50, 19, 100), grey_samples(18, 112, 6, 150), chroma_samples(25, 0), true},
        {"contrast 11.5, span 100", grey_samples(6, 50, 19, 100), grey_samples(12, 111, 6, 112, 6, 150),
         chroma_samples(25, 0), false},
        {"median chroma 32", grey_samples(0, 0, 24, 40), grey_samples(0, 0, 24, 120), chroma_samples(24, 32), true},
        {"median chroma 32.5", grey_samples(0, 0, 24, 40), grey_samples(0, 0, 24, 120), chroma_samples(12, 32, 12, 33),
         false},
        {"p75 chroma 48", grey_samples(0, 0, 24, 40), grey_samples(0, 0, 24, 120), chroma_samples(13, 0, 11, 48), true},
        {"p75 chroma 48.25", grey_samples(0, 0, 24, 40), grey_samples(0, 0, 24, 120),
         chroma_samples(13, 0, 5, 48, 6, 49), false},
        {"bright disc", grey_samples(0, 0, 24, 200), grey_samples(0, 0, 24, 50), chroma_samples(24, 0), false},
        {"too few disc samples", grey_samples(0, 0, 23, 40), grey_samples(0, 0, 24, 120), chroma_samples(23, 0), false},
        {"too few ring samples", grey_samples(0, 0, 24, 40), grey_samples(0, 0, 23, 120), chroma_samples(24, 0), false},
    };
    for (const Case& c : cases) {
        const std::optional<double> score = detail::score_from_samples(c.interior, c.surround, c.chroma);
        EXPECT_EQ(score.has_value(), c.accepted) << c.what;
    }
    // contrast - 0.4 * dispersion - 0.05 * median chroma: disc 40 +- 10 (dispersion 10), ring 120.
    const std::optional<double> score =
        detail::score_from_samples(grey_samples(12, 30, 12, 50), grey_samples(0, 0, 24, 120), chroma_samples(24, 20));
    ASSERT_TRUE(score.has_value());
    EXPECT_DOUBLE_EQ(*score, 80.0 - 4.0 - 1.0);
}

TEST(ProbeSuggestion, ScoredCirclesKeepOnePixelFromTheEdges) {
    cv::Mat rgb = flat_image(100, 100, GREY_BACKGROUND);
    fill_disc(rgb, 21, 50, 20, DARK);
    fill_disc(rgb, 79, 50, 20, DARK);
    EXPECT_TRUE(detail::probe_circle_score(rgb, {21.0, 50.0, 20.0}).has_value());
    EXPECT_FALSE(detail::probe_circle_score(rgb, {20.5, 50.0, 20.0}).has_value());
    EXPECT_FALSE(detail::probe_circle_score(rgb, {50.0, 50.0, 0.0}).has_value());
    EXPECT_FALSE(detail::probe_circle_score(rgb, {std::nan(""), 50.0, 10.0}).has_value());
    // Along the other edges too.
    EXPECT_TRUE(detail::probe_circle_score(rgb, {79.0, 50.0, 20.0}).has_value());
    EXPECT_FALSE(detail::probe_circle_score(rgb, {79.5, 50.0, 20.0}).has_value());
    EXPECT_FALSE(detail::probe_circle_score(rgb, {50.0, 79.5, 20.0}).has_value());
}

TEST(ProbeSuggestion, BestIsHighestScoreThenSmallestRadiusThenFirst) {
    const std::vector<detail::ScoredCircle> scored = {
        {10.0, {1, 1, 30}}, {12.0, {2, 2, 30}}, {12.0, {3, 3, 20}}, {12.0, {4, 4, 20}}, {11.0, {5, 5, 10}}};
    EXPECT_EQ(detail::pick_best(scored), 2u);
    EXPECT_EQ(detail::pick_best(std::vector<detail::ScoredCircle>{}), std::nullopt);
}

TEST(ProbeSuggestion, SurroundingRingNeedsItsSizeAndItsCentre) {
    const Circle winner{50, 50, 20};
    const double ring = 1.35 * winner.r;
    EXPECT_TRUE(detail::has_surrounding_ring(std::vector<Circle>{{58, 50, ring}}, winner));
    EXPECT_TRUE(detail::has_surrounding_ring(std::vector<Circle>{winner, {52, 49, 60}}, winner));
    EXPECT_FALSE(detail::has_surrounding_ring(std::vector<Circle>{{50, 50, 1.34 * winner.r}}, winner));
    // The distance bound scales with the larger circle: 9 px is within 0.3 of 30 but not of 27.
    EXPECT_TRUE(detail::has_surrounding_ring(std::vector<Circle>{{59, 50, 30}}, winner));
    EXPECT_FALSE(detail::has_surrounding_ring(std::vector<Circle>{{59, 50, 27}}, winner));
    EXPECT_FALSE(detail::has_surrounding_ring(std::vector<Circle>{winner}, winner));
}

TEST(ProbeSuggestion, RefinementMovesOntoTheDarkBlobOrKeepsTheCircle) {
    cv::Mat rgb = flat_image(120, 120, cv::Vec3b(200, 200, 200));
    fill_disc(rgb, 60, 60, 20, cv::Vec3b(30, 30, 30));
    const Circle refined = detail::refine_probe_center(rgb, {63, 60, 20});
    EXPECT_NEAR(refined.x, 60.0, 1e-9);
    EXPECT_NEAR(refined.y, 60.0, 1e-9);
    EXPECT_EQ(refined.r, 20.0);

    // A highlight under the circle's centre: the centre pixel is not dark.
    cv::Mat bright_centre = rgb.clone();
    bright_centre(cv::Rect(62, 59, 3, 3)).setTo(cv::Scalar(250, 250, 250));
    EXPECT_EQ(detail::refine_probe_center(bright_centre, {63, 60, 20}), (Circle{63, 60, 20}));

    // The sphere merged with its dark holder: far more dark area than one disc.
    cv::Mat merged = rgb.clone();
    merged(cv::Rect(60, 20, 60, 80)).setTo(cv::Scalar(30, 30, 30));
    EXPECT_EQ(detail::refine_probe_center(merged, {63, 60, 20}), (Circle{63, 60, 20}));

    // A bar that holds the centre but whose centroid lies 7.5 px (over 0.7 r) away.
    cv::Mat bar = flat_image(120, 120, cv::Vec3b(200, 200, 200));
    bar(cv::Rect(50, 42, 16, 17)).setTo(cv::Scalar(30, 30, 30));
    EXPECT_EQ(detail::refine_probe_center(bar, {50, 50, 10}), (Circle{50, 50, 10}));
    // The same bar half as far off is accepted: the check above is the distance, not the shape.
    const Circle near_bar = detail::refine_probe_center(bar, {54, 50, 10});
    EXPECT_NEAR(near_bar.x, 57.5, 1e-9);
    EXPECT_NEAR(near_bar.y, 50.0, 1e-9);
}

TEST(ProbeSuggestion, FindsADarkNeutralDiscOnANoisyImage) {
    cv::Mat rgb = flat_image(1500, 1000, GREY_BACKGROUND);
    const Circle truth{612.3, 417.8, 40.0};
    fill_disc(rgb, truth.x, truth.y, truth.r, DARK);
    add_noise(rgb, 6.0);
    expect_near(detail::suggest_probe_circle(rgb), truth);
}

// The detector reports centres on its accumulator grid of 1.5 pixels, so a centre may be off by
// half a cell on each axis; across placements spanning one cell those errors must cancel. A
// half-pixel disagreement between the detector's coordinates and the pixel-at-its-index
// convention of the circle and the mask would show as a mean error near 0.5.
TEST(ProbeSuggestion, CentresOfSoftDiscsErrOnlyByTheGridAndWithoutBias) {
    const double r = 16.0;
    double sum_x = 0.0, sum_y = 0.0;
    constexpr int PLACEMENTS = 12;
    for (int i = 0; i < PLACEMENTS; ++i) {
        const Circle truth{200.0 + 0.125 * i, 150.0 + 0.125 * ((5 * i) % PLACEMENTS), r};
        cv::Mat rgb = flat_image(400, 300, GREY_BACKGROUND);
        fill_soft_disc(rgb, truth.x, truth.y, truth.r, DARK);
        const std::optional<Circle> found = detail::suggest_probe_circle(rgb);
        ASSERT_TRUE(found.has_value()) << truth.x << ", " << truth.y;
        EXPECT_LE(std::abs(found->x - truth.x), 0.8) << truth.x << " -> " << found->x;
        EXPECT_LE(std::abs(found->y - truth.y), 0.8) << truth.y << " -> " << found->y;
        EXPECT_LE(std::abs(found->r - truth.r), 2.0) << found->r;
        sum_x += found->x - truth.x;
        sum_y += found->y - truth.y;
    }
    EXPECT_LE(std::abs(sum_x / PLACEMENTS), 0.2);
    EXPECT_LE(std::abs(sum_y / PLACEMENTS), 0.2);
}

TEST(ProbeSuggestion, ABrightCupAroundTheSphereTakesTheRefinement) {
    cv::Mat rgb = flat_image(1500, 1000, cv::Vec3b(110, 110, 110));
    const Circle truth{700.4, 500.6, 40.0};
    fill_ring(rgb, truth.x, truth.y, truth.r, 57.0, cv::Vec3b(235, 235, 235));
    fill_disc(rgb, truth.x, truth.y, truth.r, DARK);
    add_noise(rgb, 4.0);
    // The cup is found as a circle of its own around the sphere, so the winner is refined.
    const std::vector<Circle> candidates = detail::hough_candidates(rgb);
    const bool cup_found = std::any_of(candidates.begin(), candidates.end(), [&](const Circle& c) {
        return c.r >= 1.35 * truth.r && std::hypot(c.x - truth.x, c.y - truth.y) <= 0.3 * c.r;
    });
    EXPECT_TRUE(cup_found);
    expect_near(detail::suggest_probe_circle(rgb), truth);
}

// The probe selection opens the sample dataset on its first capture, through the quick preview,
// and must find the probe there: it has to lie inside the radius range of that display image
// and stand out from what surrounds it.
TEST(ProbeSuggestion, FindsTheSampleDatasetsProbe) {
    mt::RenderSpec spec = mt::sample_spec();
    spec.lights.resize(1);  // the first capture is the same without the others
    mt::WriteOptions options = mt::sample_write_options();
    options.object_mask = false;
    options.probe_mask = false;
    options.ground_truth = false;
    const mt::RenderedScene scene = mt::render_scene(spec, false);
    mt::TempDir dir;
    const std::vector<std::filesystem::path> captures = mt::write_dataset(dir.path(), scene, options);
    const std::optional<ui::PreviewResult> preview = ui::load_quick_display_image(captures.at(0));
    ASSERT_TRUE(preview.has_value());
    ASSERT_EQ(preview->original_size, QSize(spec.width, spec.height));

    const double to_display = static_cast<double>(preview->image.width()) / spec.width;
    const Circle probe{scene.probe->cx * to_display, scene.probe->cy * to_display, scene.probe->radius * to_display};
    const detail::DetectorParams range =
        detail::detector_params(std::min(preview->image.width(), preview->image.height()));
    EXPECT_LT(range.min_radius, probe.r);
    EXPECT_LT(probe.r, range.max_radius);
    const std::optional<Circle> found = detail::suggest_probe_circle(ui::rgb_view(preview->image));
    ASSERT_TRUE(found.has_value()) << "probe " << probe.x << ", " << probe.y << ", " << probe.r;
    // One accumulator cell of 1.5 pixels and a little more for the radius.
    EXPECT_NEAR(found->x, probe.x, 1.5);
    EXPECT_NEAR(found->y, probe.y, 1.5);
    EXPECT_NEAR(found->r, probe.r, 2.0);
}

TEST(ProbeSuggestion, ColouredDiscsAndPlainImagesGiveNone) {
    cv::Mat red = flat_image(1500, 1000, GREY_BACKGROUND);
    fill_disc(red, 600, 400, 40, cv::Vec3b(200, 20, 20));
    add_noise(red, 6.0);
    EXPECT_EQ(detail::suggest_probe_circle(red), std::nullopt);
    cv::Mat plain = flat_image(1500, 1000, GREY_BACKGROUND);
    add_noise(plain, 6.0);
    EXPECT_EQ(detail::suggest_probe_circle(plain), std::nullopt);
}

TEST(ProbeSuggestion, HypotIsTheEuclideanLength) {
    EXPECT_EQ(ui::math_hypot(3, 4), 5.0);
    EXPECT_EQ(ui::math_hypot(0, 0), 0.0);
    EXPECT_DOUBLE_EQ(ui::math_hypot(3e200, 4e200), 5e200);  // no overflow on the way
}

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
