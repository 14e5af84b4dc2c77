// The automatic subject mask: seeds and sizes, the display stretch, the confidence, the
// component choice, and the outline found on rendered subjects with a known mask.
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/material.h"
#include "morvane_capture/material_detail.h"
#include "support/renderer.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace md = morvane_capture::detail;
namespace mt = morvane_capture::testing;

namespace {

constexpr const char* COVERAGE_MESSAGE =
    "Could not identify a sufficiently large capture region. Create or review the Capture Mask before processing.";

// Albedo of a disc on a textured background, and the true subject mask.
mt::RenderedScene disc_scene(int width, int height, double cx, double cy, double radius) {
    mt::RenderSpec s;
    s.width = width;
    s.height = height;
    s.lights = {mt::Vec3{0, 0, 1}};
    s.spheres = {mt::SphereShape{cx, cy, radius}};
    s.albedo = mt::AlbedoKind::Pattern;
    s.background = mt::BackgroundKind::Textured;
    return mt::render_scene(s, false);
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    const cv::Mat ta = a != 0, tb = b != 0;
    return static_cast<double>(cv::countNonZero(ta & tb)) / static_cast<double>(cv::countNonZero(ta | tb));
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

}  // namespace

TEST(MaterialMaskSizes, MarginRadiusAndSeedsFollowTheShortEdge) {
    struct Case {
        int rows, cols;
        int64_t margin, radius;
    };
    // Ties go to even: 180 * 0.025 = 4.5 -> 4; 750 * 0.006 = 4.5 -> 4.
    for (const Case& c : {Case{180, 400, 4, 1}, Case{100, 100, 2, 1}, Case{750, 900, 19, 4}, Case{768, 1024, 19, 5}}) {
        SCOPED_TRACE(c.rows);
        EXPECT_EQ(md::border_margin(c.rows, c.cols), c.margin);
        EXPECT_EQ(md::morphology_radius(c.rows, c.cols), c.radius);
    }
    // The 1024 x 768 example: margin 19, centre box rows 269..498 and columns 358..665.
    const cv::Mat seeds = md::grabcut_seeds(768, 1024);
    EXPECT_EQ(seeds.at<uint8_t>(0, 500), cv::GC_BGD);
    EXPECT_EQ(seeds.at<uint8_t>(18, 500), cv::GC_BGD);
    EXPECT_EQ(seeds.at<uint8_t>(19, 500), cv::GC_PR_BGD);
    EXPECT_EQ(seeds.at<uint8_t>(749, 500), cv::GC_BGD);
    EXPECT_EQ(seeds.at<uint8_t>(748, 500), cv::GC_PR_BGD);
    EXPECT_EQ(seeds.at<uint8_t>(400, 1005), cv::GC_BGD);
    EXPECT_EQ(seeds.at<uint8_t>(400, 1004), cv::GC_PR_BGD);
    EXPECT_EQ(cv::countNonZero(seeds == cv::GC_FGD), (499 - 269) * (666 - 358));
    EXPECT_EQ(seeds.at<uint8_t>(269, 358), cv::GC_FGD);
    EXPECT_EQ(seeds.at<uint8_t>(498, 665), cv::GC_FGD);
    EXPECT_EQ(seeds.at<uint8_t>(499, 665), cv::GC_PR_BGD);
    EXPECT_EQ(seeds.at<uint8_t>(498, 666), cv::GC_PR_BGD);
    // On a tiny picture the centre box is written over the border.
    const cv::Mat tiny = md::grabcut_seeds(5, 5);
    EXPECT_EQ(tiny.at<uint8_t>(2, 2), cv::GC_FGD);
}

TEST(MaterialMaskSizes, PreviewKeepsSmallImagesAndReducesLargeOnes) {
    const cv::Mat small(300, 200, CV_64FC3, cv::Scalar(0.25, 0.5, 2.0));
    const cv::Mat p = md::preview_image(small);
    EXPECT_EQ(p.type(), CV_32FC3);
    EXPECT_EQ(p.size(), small.size());
    EXPECT_EQ(p.at<cv::Vec3f>(7, 9), cv::Vec3f(0.25f, 0.5f, 2.0f));
    // 4000 x 3000 -> 1024 x 768; 6000 x 4000 -> 1024 x 683 (682.67 rounds up).
    EXPECT_EQ(md::preview_image(cv::Mat(3000, 4000, CV_8UC3, cv::Scalar::all(9))).size(), cv::Size(1024, 768));
    EXPECT_EQ(md::preview_image(cv::Mat(4000, 6000, CV_8UC3, cv::Scalar::all(9))).size(), cv::Size(1024, 683));
    EXPECT_EQ(md::preview_image(cv::Mat(1, 3000, CV_32FC3, cv::Scalar::all(9))).size(), cv::Size(1024, 1));
}

TEST(MaterialMaskDisplay, StretchesEachChannelBetweenItsPercentiles) {
    // Channel 0: a ramp 0..100; channel 1 flat; channel 2 with NaN and infinities.
    cv::Mat image(1, 101, CV_32FC3);
    for (int c = 0; c <= 100; ++c) image.at<cv::Vec3f>(0, c) = cv::Vec3f(static_cast<float>(c), 0.3f, 1.0f);
    image.at<cv::Vec3f>(0, 50)[2] = std::numeric_limits<float>::quiet_NaN();
    const cv::Mat d = md::display_rgb(image);
    ASSERT_EQ(d.type(), CV_8UC3);
    // low = 1, high = 99: 0 and 1 map to 0, 99 and 100 to 255, 50 to trunc(49/98 * 255) = 127.
    EXPECT_EQ(d.at<cv::Vec3b>(0, 0)[0], 0);
    EXPECT_EQ(d.at<cv::Vec3b>(0, 1)[0], 0);
    EXPECT_EQ(d.at<cv::Vec3b>(0, 2)[0], 2);  // 1/98 * 255 = 2.6 -> 2
    EXPECT_EQ(d.at<cv::Vec3b>(0, 50)[0], 127);
    EXPECT_EQ(d.at<cv::Vec3b>(0, 98)[0], 252);
    EXPECT_EQ(d.at<cv::Vec3b>(0, 99)[0], 255);
    EXPECT_EQ(d.at<cv::Vec3b>(0, 100)[0], 255);
    // A flat channel is shown as 127.
    for (int c = 0; c <= 100; ++c) EXPECT_EQ(d.at<cv::Vec3b>(0, c)[1], 127);
    // NaN counts as 0: the 1st percentile is 1.0 = the 99th, so the channel is flat.
    EXPECT_EQ(d.at<cv::Vec3b>(0, 50)[2], 127);
}

TEST(MaterialMaskConfidence, CountsValidBitsOverAllWords) {
    mc::WordImage words(2, 3, 2);
    words.pixel(0, 0)[0] = 0xFFFFFFFFu;  // 32 valid
    words.pixel(0, 0)[1] = 0x3u;         // + 2
    words.pixel(0, 1)[1] = 0x1u;         // 1
    words.pixel(1, 2)[0] = 0x0000FFFFu;  // 16
    const cv::Mat conf = md::observation_confidence(words, 34, cv::Size(3, 2));
    ASSERT_EQ(conf.type(), CV_32FC1);
    EXPECT_FLOAT_EQ(conf.at<float>(0, 0), 1.0f);
    EXPECT_FLOAT_EQ(conf.at<float>(0, 1), 1.0f / 34.0f);
    EXPECT_FLOAT_EQ(conf.at<float>(0, 2), 0.0f);
    EXPECT_FLOAT_EQ(conf.at<float>(1, 2), 16.0f / 34.0f);
    // A light count of 0 divides by 1 and the result is clipped to 1.
    const cv::Mat zero = md::observation_confidence(words, 0, cv::Size(3, 2));
    EXPECT_FLOAT_EQ(zero.at<float>(0, 1), 1.0f);
    EXPECT_FLOAT_EQ(zero.at<float>(0, 2), 0.0f);
    // No observation data: confidence 1 everywhere at the requested size.
    const cv::Mat ones = md::observation_confidence(std::nullopt, 5, cv::Size(4, 7));
    EXPECT_EQ(ones.size(), cv::Size(4, 7));
    EXPECT_EQ(cv::countNonZero(ones != 1.0f), 0);
    // Another size is area-resized: 2 x 2 blocks average.
    mc::WordImage big(4, 4, 1);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) big.pixel(r, c)[0] = (c % 2 == 0) ? 0x3u : 0x1u;  // 2 and 1 of 2
    }
    const cv::Mat resized = md::observation_confidence(big, 2, cv::Size(2, 2));
    EXPECT_FLOAT_EQ(resized.at<float>(1, 1), 0.75f);
}

TEST(MaterialMaskComponents, ChoosesTheCentralThenTheLargestComponent) {
    // Centre pixel on a component: that one, though smaller than another.
    cv::Mat m = cv::Mat::zeros(40, 40, CV_8UC1);
    m(cv::Rect(18, 18, 4, 4)).setTo(1);
    m(cv::Rect(0, 0, 10, 10)).setTo(1);
    cv::Mat out = md::largest_central_component(m);
    EXPECT_EQ(cv::countNonZero(out), 16);
    EXPECT_EQ(out.at<uint8_t>(20, 20), 1);

    // Centre is background; two components in the window with equal counts: the lower label
    // (the first in raster order) wins, though the other is larger outside the window.
    m = cv::Mat::zeros(40, 40, CV_8UC1);
    m(cv::Rect(12, 12, 3, 3)).setTo(1);   // 9 window pixels, area 9
    m(cv::Rect(27, 25, 13, 3)).setTo(1);  // columns 27..29 in the window: 9 pixels, area 39
    out = md::largest_central_component(m);
    EXPECT_EQ(cv::countNonZero(out), 9);
    EXPECT_EQ(out.at<uint8_t>(13, 13), 1);
    // More window pixels win.
    m(cv::Rect(27, 28, 3, 1)).setTo(1);
    out = md::largest_central_component(m);
    EXPECT_EQ(cv::countNonZero(out), 42);

    // Nothing in the window: the largest area, ties to the lower label.
    m = cv::Mat::zeros(40, 40, CV_8UC1);
    m(cv::Rect(0, 0, 5, 2)).setTo(1);
    m(cv::Rect(34, 34, 5, 2)).setTo(1);
    m(cv::Rect(0, 34, 3, 1)).setTo(1);
    out = md::largest_central_component(m);
    EXPECT_EQ(cv::countNonZero(out), 10);
    EXPECT_EQ(out.at<uint8_t>(0, 0), 1);
    m(cv::Rect(34, 36, 1, 1)).setTo(1);
    EXPECT_EQ(md::largest_central_component(m).at<uint8_t>(34, 34), 1);

    // An empty mask comes back empty.
    EXPECT_EQ(cv::countNonZero(md::largest_central_component(cv::Mat::zeros(8, 8, CV_8UC1))), 0);
}

TEST(MaterialMaskSegmentation, FindsARenderedSubjectOnATexturedBackground) {
    // 1200 x 900 albedo: the preview is 1024 x 768.
    const mt::RenderedScene scene = disc_scene(1200, 900, 560, 470, 330);
    const mc::MaterialMaskEstimate est = mc::estimate_material_mask(scene.albedo, std::nullopt, 1);
    ASSERT_EQ(est.material_mask.size(), cv::Size(1024, 768));
    EXPECT_EQ(est.material_mask.type(), CV_8UC1);
    EXPECT_EQ(est.albedo_preview.size(), cv::Size(1024, 768));
    EXPECT_EQ(est.albedo_preview.type(), CV_32FC3);
    EXPECT_EQ(cv::countNonZero(est.confidence != 1.0f), 0);
    cv::Mat truth;
    cv::resize(scene.subject_mask, truth, est.material_mask.size(), 0, 0, cv::INTER_AREA);
    EXPECT_GE(iou(est.material_mask, truth >= 128), 0.95);
    double lo = 0, hi = 0;
    cv::minMaxLoc(est.material_mask, &lo, &hi);
    EXPECT_EQ(hi, 1.0);
}

TEST(MaterialMaskSegmentation, SameMaskOnEveryRunThreadAndThreadCount) {
    const mt::RenderedScene scene = disc_scene(360, 280, 170, 150, 95);
    const cv::Mat first = mc::estimate_material_mask(scene.albedo, std::nullopt, 1).material_mask;
    EXPECT_GE(iou(first, scene.subject_mask), 0.9);
    EXPECT_TRUE(same(first, mc::estimate_material_mask(scene.albedo, std::nullopt, 1).material_mask));

    cv::Mat a, b;
    std::thread t1([&] { a = mc::estimate_material_mask(scene.albedo, std::nullopt, 1).material_mask; });
    std::thread t2([&] { b = mc::estimate_material_mask(scene.albedo, std::nullopt, 1).material_mask; });
    t1.join();
    t2.join();
    EXPECT_TRUE(same(first, a));
    EXPECT_TRUE(same(first, b));

    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    const cv::Mat serial = mc::estimate_material_mask(scene.albedo, std::nullopt, 1).material_mask;
    cv::setNumThreads(threads);
    EXPECT_TRUE(same(first, serial));
}

TEST(MaterialMaskSegmentation, TooSmallAPictureFallsBackAndIsRefused) {
    // 2 x 50: the border covers everything and the centre box is empty, so GrabCut has no
    // foreground seed and throws; the fallback rectangle inside the margin is empty too.
    const cv::Mat albedo(2, 50, CV_32FC3, cv::Scalar(0.5, 0.4, 0.3));
    try {
        mc::estimate_material_mask(albedo, std::nullopt, 1);
        FAIL() << "expected a DatasetError";
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(), COVERAGE_MESSAGE);
    }
}

TEST(MaterialMaskSegmentation, LowConfidencePixelsAreNeverSubject) {
    const mt::RenderedScene scene = disc_scene(200, 160, 100, 80, 60);
    mc::WordImage words(160, 200, 1);
    for (int r = 0; r < 160; ++r) {
        for (int c = 0; c < 200; ++c) words.pixel(r, c)[0] = c < 100 ? 0x3u : 0x1u;  // 2 or 1 of 3
    }
    const mc::MaterialMaskEstimate est = mc::estimate_material_mask(scene.albedo, words, 3);
    EXPECT_GT(cv::countNonZero(est.material_mask(cv::Rect(0, 0, 100, 160))), 0);
    EXPECT_EQ(cv::countNonZero(est.material_mask(cv::Rect(100, 0, 100, 160))), 0);
}

TEST(MaterialMaskGiven, MaskOfAnotherSizeIsAreaResizedAndAndedWithConfidence) {
    const cv::Mat albedo(20, 40, CV_32FC3, cv::Scalar::all(0.5));
    // 40 x 80 with the left half set (values 255): resizes to the left half of 20 x 40.
    cv::Mat given = cv::Mat::zeros(40, 80, CV_8UC1);
    given(cv::Rect(0, 0, 40, 40)).setTo(255);
    for (int r = 0; r < 40; r += 2) given.at<uint8_t>(r, 60) = 255;  // a quarter of each block: 0
    const cv::Mat before = given.clone();
    mc::MaterialMaskEstimate est = mc::estimate_material_mask(albedo, std::nullopt, 1, std::nullopt, given);
    ASSERT_EQ(est.material_mask.size(), cv::Size(40, 20));
    EXPECT_EQ(cv::countNonZero(est.material_mask), 20 * 20);
    EXPECT_EQ(est.material_mask.at<uint8_t>(0, 19), 1);
    EXPECT_EQ(est.material_mask.at<uint8_t>(0, 20), 0);
    EXPECT_TRUE(same(given, before));
    // A given mask without pixels is a caller's mistake, not a request for another source.
    EXPECT_THROW(mc::estimate_material_mask(albedo, std::nullopt, 1, std::nullopt, cv::Mat()), std::invalid_argument);

    // A mask of the preview's size is used as it is, ANDed with the confidence.
    mc::WordImage words(20, 40, 1);
    for (int r = 0; r < 20; ++r) {
        for (int c = 0; c < 40; ++c) words.pixel(r, c)[0] = r < 10 ? 1u : 0u;
    }
    cv::Mat full = cv::Mat::ones(20, 40, CV_8UC1);
    est = mc::estimate_material_mask(albedo, words, 1, std::nullopt, full);
    EXPECT_EQ(cv::countNonZero(est.material_mask), 400);
    EXPECT_EQ(cv::countNonZero(est.material_mask.rowRange(10, 20)), 0);
}

TEST(MaterialMaskGiven, CoverageOfExactlyFivePercentPasses) {
    const cv::Mat albedo(20, 20, CV_32FC3, cv::Scalar::all(0.5));
    cv::Mat given = cv::Mat::zeros(20, 20, CV_8UC1);
    given.row(3).setTo(1);  // 20 of 400 = 0.05
    EXPECT_NO_THROW(mc::estimate_material_mask(albedo, std::nullopt, 1, std::nullopt, given));
    given.at<uint8_t>(3, 0) = 0;
    EXPECT_THROW(mc::estimate_material_mask(albedo, std::nullopt, 1, std::nullopt, given), mc::DatasetError);
}

TEST(MaterialMaskFile, CaptureMaskFileIsResizedAndThresholdedAtHalfItsMaximum) {
    mt::TempDir dir;
    const auto path = dir / "object_mask.png";
    cv::Mat file = cv::Mat::zeros(40, 80, CV_8UC1);
    file(cv::Rect(0, 0, 40, 40)).setTo(200);
    file(cv::Rect(40, 0, 10, 40)).setTo(100);  // exactly half the maximum: selected
    ASSERT_TRUE(cv::imwrite(path.string(), file));
    const cv::Mat albedo(20, 40, CV_32FC3, cv::Scalar::all(0.5));
    const mc::MaterialMaskEstimate est = mc::estimate_material_mask(albedo, std::nullopt, 1, path);
    EXPECT_EQ(cv::countNonZero(est.material_mask), 25 * 20);
    EXPECT_EQ(est.material_mask.at<uint8_t>(5, 24), 1);
    EXPECT_EQ(est.material_mask.at<uint8_t>(5, 25), 0);

    // ANDed with the confidence: rows valid in fewer than half of the captures drop out.
    mc::WordImage words(20, 40, 1);
    for (int r = 0; r < 20; ++r) {
        for (int c = 0; c < 40; ++c) words.pixel(r, c)[0] = r < 8 ? 0x3u : 0x1u;  // 2 or 1 of 3
    }
    const cv::Mat confident = mc::estimate_material_mask(albedo, words, 3, path).material_mask;
    EXPECT_EQ(cv::countNonZero(confident), 25 * 8);
    EXPECT_EQ(cv::countNonZero(confident.rowRange(0, 8) != est.material_mask.rowRange(0, 8)), 0);

    // A given mask takes precedence over the file.
    cv::Mat given = cv::Mat::ones(20, 40, CV_8UC1);
    EXPECT_EQ(cv::countNonZero(mc::estimate_material_mask(albedo, std::nullopt, 1, path, given).material_mask), 800);

    const auto black = dir / "black.png";
    ASSERT_TRUE(cv::imwrite(black.string(), cv::Mat::zeros(20, 40, CV_8UC1)));
    try {
        mc::estimate_material_mask(albedo, std::nullopt, 1, black);
        FAIL() << "expected a DatasetError";
    } catch (const mc::DatasetError& e) {
        EXPECT_EQ(std::string(e.what()), "Capture Mask contains no selected pixels: " + black.string());
    }
}
