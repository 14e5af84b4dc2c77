/*
 * Exercises light calibration from a mirror probe: writing and reading the circular probe mask,
 * cropping captures to a square preview, finding the highlight and turning it into a light vector.
 * The mask tests fix the rounding and box rules that the highlight tests build on, because the
 * preview's size, and so the vector, follows from the mask's box. Expected values come from
 * hand-worked tables, from a second computation in the test or from a rendered scene whose lights
 * are known. Failures and reader changes are injected through scoped hooks, which hold until their
 * scope ends.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <system_error>

#include <nlohmann/json.hpp>
#include <tiffio.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/calibration.h"
#include "morvane_capture/calibration_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/parallel.h"
#include "support/image_fixtures.h"
#include "support/renderer.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using morvane_capture::testing::TempDir;
using morvane_capture::testing::sorted_names;
using morvane_capture::testing::write_file;

namespace {

// Runs a callable and yields the text of the CalibrationError it throws, so that the tests compare
// whole sentences and not just the exception type.
const auto calibration_message = morvane_capture::testing::error_message<CalibrationError>;

// The assertion returns from this helper alone: after a failed write the calling test is marked as
// failed but still runs on.
void write_grey(const fs::path& p, const cv::Mat& grey) { ASSERT_TRUE(cv::imwrite(p.string(), grey)); }

// A sphere lit by two rings of `per_ring` lights beside a mirror probe of radius 25.
morvane_capture::testing::RenderSpec sphere_and_probe(int per_ring) {
    morvane_capture::testing::RenderSpec spec;
    spec.width = 160;
    spec.height = 120;
    // Two rings share the count, so `per_ring` 6 gives 12 lights and 12 captures, and 2 gives 4.
    spec.lights = morvane_capture::testing::ring_lights({35, 60}, per_ring);
    spec.spheres = {morvane_capture::testing::SphereShape{50, 60, 35}};
    // The probe covers x 100 to 150 and the sphere x 15 to 85, so neither hides the other and both
    // lie inside the 160 by 120 frame.
    spec.probe = morvane_capture::testing::ProbeSpec{125, 60, 25};
    return spec;
}

}  // namespace

TEST(ProbeMask, WriterValidatesFirst) {
    TempDir dir;
    // The folder `sub` does not exist yet. Its absence after a refused call shows that validation
    // ran before the file system was touched.
    const fs::path p = dir / "sub" / "probe_mask.png";
    // The first row has a bad size and a bad radius and expects the size message, which fixes the
    // order of the checks. Radius 40.5 around y 40 starts at -0.5, and radius 6 around x 5 starts
    // at -1. The NaN center needs a check that fails on unordered values, since a test such as `x
    // - r < 0` is false for NaN.
    const struct {
        std::pair<int64_t, int64_t> size;
        std::pair<double, double> center;
        double radius;
        std::string message;
    } rows[] = {
        {{0, 480}, {1, 1}, 0.0, "Probe mask requires a positive image size, got (0, 480)"},
        {{100, 0}, {1, 1}, 1.0, "Probe mask requires a positive image size, got (100, 0)"},
        {{100, 80}, {50, 40}, 0.0, "Probe radius must be greater than zero"},
        {{100, 80}, {50, 40}, -2.0, "Probe radius must be greater than zero"},
        {{100, 80}, {50, 40}, 40.5, "The selected probe circle must remain inside the image"},
        {{100, 80}, {5, 40}, 6.0, "The selected probe circle must remain inside the image"},
        {{100, 80}, {std::nan(""), 40}, 6.0, "The selected probe circle must remain inside the image"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(calibration_message([&] { write_circular_probe_mask(p, r.size, r.center, r.radius); }), r.message);
        EXPECT_FALSE(fs::exists(dir / "sub"));
    }
    // With y 40 and radius 40 the circle spans 0 to 80, exactly the image height, so the bounds
    // are inclusive. The call also creates the missing parent folder and returns the path it was
    // given.
    EXPECT_EQ(write_circular_probe_mask(p, {100, 80}, {50, 40}, 40.0), p);  // touching all four edges
    EXPECT_EQ(sorted_names(dir / "sub"), std::vector<std::string>{"probe_mask.png"});
}

TEST(ProbeMask, CirclesReadBack) {
    TempDir dir;
    const fs::path p = dir / "probe_mask.png";
    // Boxes are left, top, right, bottom with the right and bottom exclusive: columns 40 to 60
    // give 40 and 61. The geometry is worked back from the covered pixels, so center x is (40 +
    // 60) / 2 = 50 and the radius (61 - 40 - 1) / 2 = 10. In the last row the edge at x 100 is
    // clipped to column 99, which moves the center to 59.5 and the radius to 39.5.
    const struct {
        std::pair<double, double> center;
        double radius;
        detail::ProbeCropBox box;
        ProbeGeometry geometry;
    } rows[] = {
        {{50, 40}, 10, {40, 30, 61, 51}, {{100, 80}, {50.0, 40.0}, 10.0}},
        {{10.5, 10}, 2, {8, 8, 13, 13}, {{100, 80}, {10.0, 10.0}, 2.0}},  // 8.5 -> 8, 12.5 -> 12
        {{60, 40}, 40, {20, 0, 100, 80}, {{100, 80}, {59.5, 39.5}, 39.5}},  // box leaves the image
    };
    for (const auto& r : rows) {
        write_circular_probe_mask(p, {100, 80}, r.center, r.radius);
        // An unchanged read keeps the stored channel count. The default mode would turn a grey
        // file into three channels and make the type check below meaningless.
        const cv::Mat stored = cv::imread(p.string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(stored.type(), CV_8UC1);
        EXPECT_EQ(detail::probe_crop_box(detail::load_binary_probe_mask(p), p), r.box);
        EXPECT_EQ(probe_geometry_from_mask(p), r.geometry);
    }
}

TEST(ProbeMask, RandomCirclesReachTheirBox) {
    TempDir dir;
    const fs::path p = dir / "probe_mask.png";
    // The fixed seed repeats the same draws on each run, so a failing circle can be reproduced.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int i = 0; i < 300; ++i) {
        const double radius = 1.5 + u(rng) * 20.0;
        // x runs from the radius to 63 minus the radius, which keeps the right edge at or before
        // the last column of the 64 pixel width.
        const double x = radius + u(rng) * (64.0 - 2.0 * radius - 1.0);
        // The clamp at zero would matter for radii above 23.5, where the span turns negative. The
        // radii drawn here stay at or below 21.5.
        const double y = radius + u(rng) * std::max(0.0, 48.0 - 2.0 * radius - 1.0);
        // Skips a draw whose lower edge lands on the last row, 47, which rounding in the sum above
        // could bring about.
        if (y + radius >= 47.0) continue;
        write_circular_probe_mask(p, {64, 48}, {x, y}, radius);
        // `nearbyint` in the default rounding mode sends halves to the even neighbour, the same
        // rule that turns 8.5 into 8 in the table of the test before.
        const double x0 = std::nearbyint(x - radius), x1 = std::nearbyint(x + radius);
        const double y0 = std::nearbyint(y - radius), y1 = std::nearbyint(y + radius);
        const ProbeGeometry g = probe_geometry_from_mask(p);
        EXPECT_EQ(g.center, std::make_pair((x0 + x1) / 2.0, (y0 + y1) / 2.0)) << x << " " << y << " " << radius;
        // The two sides can differ by a pixel after rounding, and the longer one sets the radius.
        // With radius 2.3, x 10.3 covers 8 to 13 and y 10 covers 8 to 12, so the result is 5 / 2 =
        // 2.5.
        EXPECT_EQ(g.radius, std::max(x1 - x0, y1 - y0) / 2.0) << x << " " << y << " " << radius;
    }
}

TEST(ProbeMask, ReadingMasks) {
    TempDir dir;
    const fs::path p = dir / "m.png";
    // Grey 127 counts as unselected and 128, used for the small square further down, as selected.
    // Together they pin the threshold from both sides.
    write_grey(p, cv::Mat(20, 20, CV_8UC1, cv::Scalar(127)));
    EXPECT_EQ(calibration_message([&] { probe_geometry_from_mask(p); }), "Probe mask is empty: " + p.string());
    cv::Mat red(20, 20, CV_8UC3, cv::Scalar(0, 0, 255));  // BGR pure red: luma 76, outside
    write_grey(p, red);
    EXPECT_EQ(calibration_message([&] { probe_geometry_from_mask(p); }), "Probe mask is empty: " + p.string());
    cv::Mat thin = cv::Mat::zeros(20, 20, CV_8UC1);
    // A strip 2 pixels wide and 9 high is refused although it is long enough one way, while the 3
    // by 3 square below passes: both sides need at least 3 pixels.
    thin(cv::Rect(5, 5, 2, 9)).setTo(200);
    write_grey(p, thin);
    EXPECT_EQ(calibration_message([&] { probe_geometry_from_mask(p); }), "Probe mask selection is too small: " + p.string());
    cv::Mat square = cv::Mat::zeros(20, 20, CV_8UC1);
    square(cv::Rect(5, 6, 3, 3)).setTo(128);
    write_grey(p, square);
    // Columns 5 to 7 and rows 6 to 8 give the center (6, 7) and the radius (3 - 1) / 2 = 1.
    EXPECT_EQ(probe_geometry_from_mask(p), (ProbeGeometry{{20, 20}, {6.0, 7.0}, 1.0}));
    cv::Mat rect = cv::Mat::zeros(60, 80, CV_8UC1);
    rect(cv::Rect(10, 20, 41, 21)).setTo(255);
    write_grey(p, rect);
    // The selection need not be round. Columns 10 to 50 and rows 20 to 40 give half extents of 20
    // and 10, and the larger becomes the radius.
    EXPECT_EQ(probe_geometry_from_mask(p), (ProbeGeometry{{80, 60}, {30.0, 30.0}, 20.0}));
    const cv::Mat binary = detail::load_binary_probe_mask(p);
    // The grey file comes back with three channels, which lets the mask be multiplied with a
    // colour crop pixel by pixel.
    EXPECT_EQ(binary.type(), CV_8UC3);

    EXPECT_EQ(calibration_message([&] { probe_geometry_from_mask(dir / "missing.png"); }),
              "Could not read probe mask: " + (dir / "missing.png").string());
    // A file that exists but does not decode gets the same sentence as a missing one.
    write_file(dir / "text.png", "not an image");
    EXPECT_EQ(calibration_message([&] { probe_geometry_from_mask(dir / "text.png"); }),
              "Could not read probe mask: " + (dir / "text.png").string());
}

TEST(ProbeMask, FailedWriteKeepsTheOldMask) {
    TempDir dir;
    const fs::path p = dir / "probe_mask.png";
    write_circular_probe_mask(p, {40, 30}, {20, 15}, 5);
    const std::string before = morvane_capture::testing::read_file(p);
    // Kept outside the hook's block so that the temporary's name can still be examined after the
    // hook is gone.
    fs::path temporary;
    {
        // The hook is called for the file operations of the save. Throwing from it makes that
        // operation fail, here at the rename, when the new content has already been written beside
        // the old file.
        support::ScopedFsFaultHook hook([&](support::FsOp op, const fs::path& path) {
            if (op == support::FsOp::open_temporary) temporary = path;
            if (op == support::FsOp::sync) ADD_FAILURE() << "the mask is not synced";
            if (op == support::FsOp::rename) throw std::system_error(EIO, std::system_category(), "injected");
        });
        // Radius 9 in place of 5 would change the file's bytes, so the comparison with `before`
        // can tell whether the old mask was replaced.
        EXPECT_EQ(calibration_message([&] { write_circular_probe_mask(p, {40, 30}, {20, 15}, 9); }),
                  "Could not save probe mask " + p.string() + ": " + std::error_code(EIO, std::system_category()).message());
    }
    EXPECT_EQ(morvane_capture::testing::read_file(p), before);
    EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"probe_mask.png"});
    const std::string name = temporary.filename().string();
    // The temporary sits under a leading dot with the process id, 32 further characters and an 8
    // character ending. The id and the long tail keep concurrent writers from sharing a name.
    const std::string prefix = ".probe_mask." + std::to_string(::getpid()) + "-";
    EXPECT_EQ(name.rfind(prefix, 0), 0u) << name;
    EXPECT_EQ(name.size(), prefix.size() + 32 + 8) << name;
    EXPECT_EQ(name.substr(name.size() - 8), ".tmp.png");
}

TEST(ProbeHighlights, LightFromHighlight) {
    // In a 200 by 200 preview the center is (100, 100) and the radius 100. A highlight at x 150
    // gives x = 50 / 100 = 0.5, and z completes the unit length: sqrt(1 - 0.25) = sqrt(7500) /
    // 100. The sign of y follows the image rows, so the top edge gives -1.
    const struct {
        HighlightPosition p;
        LightVector v;
    } rows[] = {{{100, 100}, {0, 0, 1}}, {{150, 100}, {0.5, 0, std::sqrt(7500.0) / 100.0}}, {{0, 100}, {-1, 0, 0}},
                {{100, 0}, {0, -1, 0}},   {{200, 100}, {1, 0, 0}}};
    for (const auto& r : rows) EXPECT_EQ(light_vector_from_highlight(r.p, {200, 200}), r.v) << r.p.x << "," << r.p.y;
    // The corner is sqrt(20000), about 141 pixels, from the center and so beyond the radius of
    // 100. Points exactly on the rim, as in the table, are accepted with z = 0.
    EXPECT_EQ(calibration_message([] { light_vector_from_highlight({0, 0}, {200, 200}); }),
              "Selected probe highlight lies outside the spherical mask");
    EXPECT_EQ(calibration_message([] { light_vector_from_highlight({0, 0}, {1, 1}); }), "Probe preview is too small: (1, 1)");
    // A side of 2 is the smallest accepted here, with radius 1 and its center at (1, 1).
    EXPECT_EQ(light_vector_from_highlight({1, 1}, {2, 2}), (LightVector{0, 0, 1}));

    const ProbeHighlight f{"a.png", "p.jpg", {100, 100}, {200, 200}, 255.0};
    const std::vector<ProbeHighlight> frames(3, f);
    // A reviewed list must match the frames in number. An empty list is the exception: it means no
    // review took place, and the automatic positions are used.
    EXPECT_EQ(calibration_message([&] { lights_from_highlights(frames, std::vector<HighlightPosition>(2)); }),
              "Expected 3 reviewed highlights, received 2");
    EXPECT_EQ(lights_from_highlights(frames, std::vector<HighlightPosition>{}), std::vector<LightVector>(3, {0, 0, 1}));
    // The reviewed position (150, 100) replaces the automatic (100, 100) of the first frame, which
    // moves x from 0 to 0.5.
    EXPECT_EQ(lights_from_highlights(frames, std::vector<HighlightPosition>{{150, 100}, {100, 100}, {100, 100}})[0].x, 0.5);
    EXPECT_TRUE(lights_from_highlights({}).empty());
}

TEST(ProbeHighlights, ProductsRoundDownAndNames) {
    const cv::Mat a(1, 1, CV_8UC1, cv::Scalar(130)), b(1, 1, CV_8UC1, cv::Scalar(200));
    // 130 * 200 / 255 is 101.96. Truncation gives 101 where rounding would give 102, and the
    // preview comparisons at the end of these tests depend on that exact value.
    EXPECT_EQ(detail::multiply_u8(a, b).at<uint8_t>(0, 0), 101);
    // The number is padded to four digits and grows beyond them when needed. The folder and the
    // last extension are dropped, so `x.y.tif` keeps `x.y`.
    EXPECT_EQ(detail::probe_preview_name(12, "/d/IMG_0042.jpg"), "0012_IMG_0042_probe.jpg");
    EXPECT_EQ(detail::probe_preview_name(10000, "/d/x.y.tif"), "10000_x.y_probe.jpg");
}

TEST(ProbeHighlights, DetectionEdgeCases) {
    TempDir dir;
    write_circular_probe_mask(dir / "probe_mask.png", {60, 40}, {30, 20}, 10);
    int reports = 0;
    const auto report = [&](const std::string&, int64_t, int64_t) { ++reports; };
    // With no captures the call still creates its preview folder, but reports no progress and
    // returns an empty list.
    EXPECT_TRUE(detect_probe_highlights({}, dir / "probe_mask.png", dir / "previews", report).empty());
    EXPECT_TRUE(fs::is_directory(dir / "previews"));
    EXPECT_EQ(reports, 0);

    const std::vector<fs::path> captures = {dir / "IMG_0001.png"};
    morvane_capture::testing::write_png(captures[0], cv::Mat(40, 60, CV_8UC3, cv::Scalar(10, 20, 30)));
    // The stop is already requested at the first poll. The folder exists by then, but no preview
    // has been written.
    EXPECT_THROW(detect_probe_highlights(captures, dir / "probe_mask.png", dir / "stopped", report, [] { return true; }),
                 ProcessingCancelled);
    EXPECT_TRUE(fs::is_directory(dir / "stopped"));
    EXPECT_TRUE(fs::is_empty(dir / "stopped"));

    // OpenCV takes rows first, so this image is 40 wide and 60 high. The message gives the width
    // first.
    morvane_capture::testing::write_png(dir / "tall.png", cv::Mat(60, 40, CV_8UC3, cv::Scalar(10, 20, 30)));
    const std::vector<fs::path> tall = {dir / "tall.png"};
    EXPECT_EQ(calibration_message([&] { detect_probe_highlights(tall, dir / "probe_mask.png", dir / "p"); }),
              "Probe mask size (60, 40) does not match tall.png size (40, 60)");

    // A probe region that is black everywhere puts the maximum at the top-left corner, which
    // lies outside the sphere: no calibration file is written.
    fs::create_directories(dir / "lights");
    std::vector<fs::path> dark;
    for (int i = 1; i <= 3; ++i) {
        dark.push_back(dir / ("D" + std::to_string(i) + ".png"));
        morvane_capture::testing::write_png(dark.back(), cv::Mat(40, 60, CV_8UC3, cv::Scalar(0, 0, 0)));
    }
    EXPECT_EQ(calibration_message([&] { calibrate_lights(dark, dir / "probe_mask.png", dir / "lights" / "lights.txt"); }),
              "Selected probe highlight lies outside the spherical mask");
    // The previews are written before the highlights become vectors, so they remain for inspection
    // when that later step refuses them.
    EXPECT_EQ(sorted_names(dir / "lights"), std::vector<std::string>{"probe_previews"});

    // A stop requested while the last capture was analysed: previews stay, no calibration file.
    fs::remove_all(dir / "lights");
    // Three captures take one poll each, and a fourth comes after the last. The dark captures
    // would fail as in the case above if they reached the vector step, so the cancellation also
    // shows that this poll comes before it.
    int polls = 0;
    EXPECT_THROW(calibrate_lights(dark, dir / "probe_mask.png", dir / "lights" / "lights.txt", {},
                                  [&] { return ++polls > 3; }),
                 ProcessingCancelled);
    EXPECT_EQ(polls, 4);
    EXPECT_EQ(sorted_names(dir / "lights"), std::vector<std::string>{"probe_previews"});
    EXPECT_EQ(sorted_names(dir / "lights" / "probe_previews"),
              (std::vector<std::string>{"0001_D1_probe.jpg", "0002_D2_probe.jpg", "0003_D3_probe.jpg"}));
}

// A full disk while a preview is written names the preview and its folder, with the reason,
// whichever step of the write fails; no temporary is left behind.
TEST(ProbeHighlights, AFullDiskNamesThePreviewAndItsFolder) {
    TempDir dir;
    write_circular_probe_mask(dir / "probe_mask.png", {60, 40}, {30, 20}, 10);
    const std::vector<fs::path> captures = {dir / "IMG_0001.png", dir / "IMG_0002.png"};
    for (const fs::path& c : captures)
        morvane_capture::testing::write_png(c, cv::Mat(40, 60, CV_8UC3, cv::Scalar(10, 20, 30)));
    const fs::path previews = dir / "lights" / "probe_previews";
    const std::string full = std::error_code(ENOSPC, std::generic_category()).message();
    // Each step of the write fails in turn, so that the same sentence is required whichever one
    // runs out of space.
    for (const support::FsOp failing :
         {support::FsOp::open_temporary, support::FsOp::write, support::FsOp::close, support::FsOp::rename}) {
        // Clears the first preview left by the previous round before the new hook is installed, so
        // the removal itself meets no injected failure.
        fs::remove_all(previews);
        // Counts just the failing step inside the preview folder, because `&&` stops before the
        // increment for other operations and paths.
        int seen = 0;
        support::ScopedFsFaultHook hook([&](support::FsOp op, const fs::path& p) {
            // The second preview: the first stays written.
            if (op == failing && p.parent_path() == previews && ++seen == 2)
                throw std::system_error(ENOSPC, std::generic_category(), p.string());
        });
        EXPECT_EQ(morvane_capture::testing::error_message<ImageReadError>(
                      [&] { detect_probe_highlights(captures, dir / "probe_mask.png", previews); }),
                  "Could not write 0002_IMG_0002_probe.jpg in " + previews.string() + ": " + full)
            << static_cast<int>(failing);
        EXPECT_EQ(sorted_names(previews), std::vector<std::string>{"0001_IMG_0001_probe.jpg"}) << static_cast<int>(failing);
    }
}

// A rendered mirror probe: every highlight is found where it was drawn, and both calibration
// files hold the returned vectors.
TEST(ProbeHighlights, RenderedProbeCalibration) {
    using namespace morvane_capture::testing;
    TempDir dir;
    const RenderSpec spec = sphere_and_probe(6);
    const RenderedScene scene = render_scene(spec);
    WriteOptions options;
    options.format = CaptureFormat::Png8;
    const std::vector<fs::path> captures = write_dataset(dir / "rock", scene, options);

    std::vector<std::string> messages;
    std::vector<int64_t> counts;
    const fs::path light_file = dir / "rock" / "lights" / "lights.txt";
    const std::vector<LightVector> lights = calibrate_lights(
        captures, dir / "rock" / "probe_mask.png", light_file,
        [&](const std::string& m, int64_t current, int64_t total) {
            messages.push_back(m);
            // Packs both numbers into one: the third of 12 captures gives 3 * 1000 + 12 = 3012,
            // which shows that the count starts at 1.
            counts.push_back(current * 1000 + total);
        });
    ASSERT_EQ(lights.size(), scene.lights().size());
    EXPECT_EQ(messages[2], "Finding probe highlight \xC2\xB7 IMG_0003.png");
    EXPECT_EQ(counts[2], 3 * 1000 + 12);

    const double preview_radius = 51.0 / 2.0;  // side = 2r + 1
    for (size_t k = 0; k < lights.size(); ++k) {
        const Vec3& truth = scene.lights()[k];
        const double cosine = lights[k].x * truth[0] + lights[k].y * truth[1] + lights[k].z * truth[2];
        // Rounding can push the cosine of two nearly equal unit vectors just above 1, where `acos`
        // gives NaN. As an example of the limit below, z = 0.5 allows 1.5 / (25.5 * 0.5) = 0.118
        // radians, about 6.7 degrees.
        const double angle = std::acos(std::min(1.0, cosine));
        // One preview pixel plus the half-pixel offset of the preview's centre, at this elevation.
        // (A shift d in the preview turns the normal by d / (radius * z).)
        EXPECT_LE(angle, 1.5 / (preview_radius * truth[2])) << k;
        EXPECT_TRUE(fs::exists(light_file.parent_path() / "probe_previews" /
                               detail::probe_preview_name(k + 1, captures[k])));
    }
    // Detection on its own exposes the positions behind the vectors. They are compared with the
    // drawn highlights, and must map to exactly the vectors that calibration returned.
    const auto frames = detect_probe_highlights(captures, dir / "rock" / "probe_mask.png", dir / "previews");
    for (size_t k = 0; k < frames.size(); ++k) {
        const cv::Point2d truth = scene.probe->preview_highlights[k];
        EXPECT_LE(std::hypot(frames[k].automatic_position.x - truth.x, frames[k].automatic_position.y - truth.y), 1.0) << k;
        EXPECT_EQ(light_vector_from_highlight(frames[k].automatic_position, frames[k].preview_size), lights[k]);
        EXPECT_EQ(frames[k].preview_size, std::make_pair(int64_t{51}, int64_t{51}));
    }
    const auto document = detail::read_light_calibration_document(light_file.parent_path() / LIGHT_CALIBRATION_FILENAME);
    EXPECT_EQ(document["source"], "automatic-probe-highlight");
    EXPECT_EQ(document["captures"][0]["reviewed"], false);
    EXPECT_EQ(document["probe"]["radius_pixels"], 25.0);
    // `rfind` with position 0 can match at the start alone, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(document["captures"][0]["source_image"]["sampled_content_sha256"].get<std::string>().rfind("sampled-v1:", 0), 0u);
    EXPECT_TRUE(document["captures"][0].contains("hotspot_image_pixels"));
    // Exact equality here and on the next line means that both the text file and the JSON document
    // give the doubles back without loss.
    EXPECT_EQ(read_lights(light_file), lights);
    EXPECT_EQ(read_light_calibration(light_file.parent_path() / LIGHT_CALIBRATION_FILENAME), lights);
    EXPECT_TRUE(validate_calibration_capture_binding(light_file.parent_path() / LIGHT_CALIBRATION_FILENAME, captures));
}

// Detection decodes every capture with the strip decoder on every core (the desktop runs it on
// its window's thread): the count reaches the reader, and one thread or sixteen give the same
// previews, highlights and preview files.
TEST(ProbeHighlights, CapturesDecodeOnEveryCoreWithTheSameResult) {
    using namespace morvane_capture::testing;
    TempDir dir;
    const RenderSpec spec = sphere_and_probe(2);
    WriteOptions options;
    options.format = CaptureFormat::Png8;
    const std::vector<fs::path> pngs = write_dataset(dir / "rock", render_scene(spec), options);
    const fs::path mask = dir / "rock" / "probe_mask.png";
    // 16-bit LZW captures of many strips, as cameras tether them.
    std::vector<fs::path> captures;
    for (const fs::path& png : pngs) {
        cv::Mat rgb16;
        // The factor 257 spreads 8 bits over the full 16: 255 * 257 = 65535.
        read_image(png).first.convertTo(rgb16, CV_16U, 257.0);
        captures.push_back(dir / "tiff" / (png.stem().native() + ".tif"));
        fs::create_directories(captures.back().parent_path());
        // Three rows per strip split the 120 rows into 40 strips, enough for many threads to have
        // work.
        write_tiff(captures.back(), rgb16, 0, {.rows_per_strip = 3, .compression = COMPRESSION_LZW, .predictor = PREDICTOR_HORIZONTAL});
    }

    std::vector<int> workers_seen;
    std::vector<ProbeHighlight> frames;
    {
        // Records the thread count that detection asks for and passes the read on unchanged, so
        // `frames` holds genuine results. The block ends before the next readers are installed.
        detail::ScopedProbeCaptureReader reader([&](const fs::path& p, const ImageReadOptions& o) {
            workers_seen.push_back(o.workers);
            return read_image(p, o);
        });
        frames = detect_probe_highlights(captures, mask, dir / "previews");
    }
    // One entry per capture also shows that no capture was read twice.
    EXPECT_EQ(workers_seen, std::vector<int>(captures.size(), support::resolve_thread_count(0)));

    const cv::Mat binary = detail::load_binary_probe_mask(mask);
    const detail::ProbeCropBox box = detail::probe_crop_box(binary, mask);
    std::vector<cv::Mat> one_thread;
    // One thread must come first: its previews fill `one_thread`, which the pass with 16 is
    // compared against.
    for (const int workers : {1, 16}) {
        const detail::ScopedProbeCaptureReader reader(
            [&](const fs::path& p, const ImageReadOptions&) { return read_image(p, {.workers = workers}); });
        const fs::path previews = dir / ("previews-" + std::to_string(workers));
        const std::vector<ProbeHighlight> forced = detect_probe_highlights(captures, mask, previews);
        ASSERT_EQ(forced.size(), frames.size());
        for (size_t k = 0; k < frames.size(); ++k) {
            EXPECT_EQ(forced[k].automatic_position, frames[k].automatic_position) << workers << " " << k;
            EXPECT_EQ(forced[k].peak_value, frames[k].peak_value) << workers << " " << k;
            // Comparing inside EXPECT_TRUE keeps the binary contents of the previews out of a
            // failure message.
            EXPECT_TRUE(read_file(forced[k].preview_path) == read_file(frames[k].preview_path)) << workers << " " << k;
            const cv::Mat preview = detail::probe_preview(captures[k], binary, box);
            if (workers == 1) one_thread.push_back(preview);
            EXPECT_EQ(cv::norm(preview, one_thread[k], cv::NORM_INF), 0.0) << workers << " " << k;
        }
    }
}

// The preview converts only the crop, with the range of the whole capture: the same pixels as
// converting the whole capture first.
TEST(ProbeHighlights, PreviewEqualsWholeImageConversion) {
    TempDir dir;
    // The fill stays between 1000 and 59999, while two corner pixels outside the probe hold 9 and
    // 65000. A conversion scaled by the crop's own range would therefore give other pixels than
    // one scaled by the whole capture.
    cv::Mat capture(50, 70, CV_16UC3);
    cv::RNG rng(5);
    rng.fill(capture, cv::RNG::UNIFORM, 1000, 60000);
    capture.at<cv::Vec3w>(0, 0) = cv::Vec3w(17, 17, 17);        // global minimum outside the probe
    capture.at<cv::Vec3w>(49, 69) = cv::Vec3w(65000, 9, 9);     // and maximum
    morvane_capture::testing::write_png(dir / "c.png", capture);
    cv::Mat mask_grey = cv::Mat::zeros(50, 70, CV_8UC1);
    cv::ellipse(mask_grey, cv::Point(35, 25), cv::Size(15, 10), 0, 0, 360, cv::Scalar(255), cv::FILLED);  // not square
    write_grey(dir / "m.png", mask_grey);
    const cv::Mat mask = detail::load_binary_probe_mask(dir / "m.png");
    const detail::ProbeCropBox box = detail::probe_crop_box(mask, dir / "m.png");

    const cv::Mat whole = array_to_image(read_image(dir / "c.png").first);
    const cv::Rect rect(static_cast<int>(box[0]), static_cast<int>(box[1]), static_cast<int>(box[2] - box[0]),
                        static_cast<int>(box[3] - box[1]));
    // The crop is stretched to a square with the longer side, so an ellipse wider than it is high
    // ends up round.
    const int side = std::max(rect.width, rect.height);
    cv::Mat crop, sharp, soft;
    cv::resize(whole(rect), crop, {side, side}, 0, 0, cv::INTER_LANCZOS4);
    cv::resize(mask(rect), sharp, {side, side}, 0, 0, cv::INTER_LANCZOS4);
    cv::GaussianBlur(sharp, soft, {0, 0}, 25.0);
    // Squaring darkens the soft edge: 200 becomes 200 * 200 / 255 = 156 after truncation. The
    // products must be taken in this order, since each one rounds down and another grouping could
    // differ by a level.
    soft = detail::multiply_u8(soft, soft);
    const cv::Mat expected = detail::multiply_u8(detail::multiply_u8(crop, sharp), soft);

    const cv::Mat preview = detail::probe_preview(dir / "c.png", mask, box);
    // The sizes must agree before `norm` can compare the two images, hence the assertion that ends
    // the test.
    ASSERT_EQ(preview.size(), cv::Size(side, side));
    EXPECT_EQ(cv::norm(preview, expected, cv::NORM_INF), 0.0);
}
