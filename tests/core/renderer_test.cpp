// The synthetic renderer is the yardstick of every numerical test, so its own answer is
// checked here against closed forms, and its files against what decoders read back.
#include "support/renderer.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <numbers>
#include <sstream>

#include <gtest/gtest.h>
#include <libexif/exif-data.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

#include "morvane_capture/calibration.h"
#include "morvane_capture/image_io.h"
#include "support/test_paths.h"

namespace mt = morvane_capture::testing;
namespace fs = std::filesystem;

namespace {

// Several tests below repeat these numbers by hand, so a change here breaks them: the probe circle
// spans columns 81 to 109 and rows 4 to 32, the sphere columns 10 to 70, and two rings of six
// lights give twelve captures.
mt::RenderSpec small_spec() {
    mt::RenderSpec s;
    s.width = 120;
    s.height = 96;
    s.lights = mt::ring_lights({35.0, 60.0}, 6);
    s.spheres = {mt::SphereShape{40, 48, 30}};
    s.reliefs = {mt::default_relief(92, 60, 20)};
    s.albedo = mt::AlbedoKind::Pattern;
    s.background = mt::BackgroundKind::Textured;
    s.probe = mt::ProbeSpec{95, 18, 14};
    s.black_white_patches = true;
    return s;
}

// Both lengths are divided out, so the inputs need not be unit vectors. Rounding can push the
// cosine of parallel vectors just past 1, where acos would return NaN; the clamp prevents that. A
// zero vector still gives NaN, and NaN fails an EXPECT_LT.
double angle_degrees(const cv::Vec3d& a, const cv::Vec3d& b) {
    const double c = a.dot(b) / (cv::norm(a) * cv::norm(b));
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// OpenCV decodes colour as BGR while the renderer's matrices are RGB, so three-channel images are
// swapped and others pass unchanged. An unreadable file records a failure but returns an empty
// matrix, so the caller goes on.
cv::Mat read_rgb(const fs::path& path, int flags) {
    cv::Mat m = cv::imread(path.string(), flags);
    EXPECT_FALSE(m.empty()) << path;
    if (!m.empty() && m.channels() == 3) cv::cvtColor(m, m, cv::COLOR_BGR2RGB);
    return m;
}

// Size and type are compared first because absdiff throws on matrices that differ in them.
// countNonZero takes one channel only, so reshape(1) lays the channels side by side, and one
// differing component makes the matrices unequal.
bool equal_mats(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
}

// The EXIF block ("Exif\0\0" + TIFF structure) of a JPEG's APP1 or a PNG's eXIf chunk.
std::vector<unsigned char> exif_block(const fs::path& path, bool png) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto be32 = [&](size_t i) { return (uint32_t(b[i]) << 24) | (uint32_t(b[i + 1]) << 16) | (uint32_t(b[i + 2]) << 8) | b[i + 3]; };
    if (png) {
        // The walk starts after the 8-byte signature. A chunk is 4 bytes of length, 4 of type, the
        // data and 4 of checksum, hence the step of 12 + len: the 13-byte IHDR leads from offset 8
        // to 33.
        for (size_t i = 8; i + 8 <= b.size();) {
            const uint32_t len = be32(i);
            if (std::equal(b.begin() + i + 4, b.begin() + i + 8, "eXIf")) {
                // An eXIf chunk holds the bare TIFF structure, whereas libexif looks for the Exif
                // prefix that a JPEG segment brings along, so it is put in front here.
                std::vector<unsigned char> out = {'E', 'x', 'i', 'f', 0, 0};
                out.insert(out.end(), b.begin() + i + 8, b.begin() + i + 8 + len);
                return out;
            }
            i += 12 + len;
        }
        return {};
    }
    // The walk starts after the two-byte start marker and ends at the first byte that is not 0xFF
    // or when a segment header no longer fits. A segment's length counts its own two bytes but not
    // the marker, so the payload runs from i + 4 to i + 2 + len.
    for (size_t i = 2; i + 4 <= b.size() && b[i] == 0xFF;) {
        const size_t len = (size_t(b[i + 2]) << 8) | b[i + 3];
        if (b[i + 1] == 0xE1) return {b.begin() + i + 4, b.begin() + i + 2 + len};
        i += 2 + len;
    }
    return {};
}

// RGB pixels of a TIFF file in stored order, without any orientation applied.
cv::Mat read_tiff_as_stored(const fs::path& path) {
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "r"), TIFFClose);
    uint32_t w = 0, h = 0;
    uint16_t bits = 0;
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    // The rows are read straight into this matrix, so its layout has to equal the file's: three
    // interleaved samples of 8 or 16 bits. A row of 120 pixels at 16 bits takes 720 bytes in both.
    cv::Mat out(static_cast<int>(h), static_cast<int>(w), bits == 16 ? CV_16UC3 : CV_8UC3);
    for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(tif.get(), out.ptr(static_cast<int>(y)), y, 0);
    return out;
}

}  // namespace

TEST(Renderer, RingLightsSitAtTheirElevationsAndAzimuths) {
    const auto lights = mt::ring_lights({35.0, 60.0}, 6);
    ASSERT_EQ(lights.size(), 12u);
    const double deg = std::numbers::pi / 180.0;
    EXPECT_NEAR(lights[0][0], std::cos(35 * deg), 1e-15);
    EXPECT_EQ(lights[0][1], 0.0);
    EXPECT_NEAR(lights[6][2], std::sin(60 * deg), 1e-15);
    // The second ring is turned by half a step; azimuth runs from +x toward +y (down).
    EXPECT_NEAR(std::atan2(lights[6][1], lights[6][0]) / deg, 30.0, 1e-12);
    // The shading is a plain dot product with the light, so a light that is not of unit length
    // would scale the brightness of its capture.
    for (const auto& l : lights) EXPECT_NEAR(std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]), 1.0, 1e-15);
}

TEST(Renderer, SphereNormalsFollowImageAxes) {
    mt::RenderSpec s;
    s.width = 96;
    s.height = 96;
    s.lights = {{0, 0, 1}};
    s.spheres = {mt::SphereShape{48, 40, 20}};
    const mt::RenderedScene scene = mt::render_scene(s);
    struct Case { int x, y; cv::Vec3d n; };
    const double h = std::sqrt(0.75);
    // A sphere normal is the offset from the centre over the radius, with z filling up the unit
    // length. At (58, 40) that is 10 / 20 = 0.5 in x and sqrt(1 - 0.25) in z; at (48, 30), above
    // the centre, y is -0.5 because y points down. (5, 5) lies on the flat background.
    for (const Case& c : {Case{48, 40, {0, 0, 1}}, Case{58, 40, {0.5, 0, h}}, Case{48, 30, {0, -0.5, h}},
                          Case{38, 50, {-0.5, 0.5, std::sqrt(0.5)}}, Case{5, 5, {0, 0, 1}}}) {
        const cv::Vec3d n = scene.normals.at<cv::Vec3d>(c.y, c.x);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(n[i], c.n[i], 1e-15) << c.x << "," << c.y;
    }
    EXPECT_EQ(scene.subject_mask.at<uint8_t>(40, 48), 255);
    EXPECT_EQ(scene.subject_mask.at<uint8_t>(40, 69), 0);
    EXPECT_NEAR(cv::countNonZero(scene.subject_mask), std::numbers::pi * 400, 40);
}

TEST(Renderer, ReliefAndBowlNormalsMatchTheirHeightFields) {
    mt::RenderSpec s;
    s.width = 100;
    s.height = 60;
    s.lights = {{0, 0, 1}};
    s.reliefs = {mt::default_relief(30, 30, 25)};
    s.plane_bowls = {mt::PlaneBowlShape{75, 30, 20, 0.2, -0.1, 0.01}};
    const mt::RenderedScene scene = mt::render_scene(s);
    EXPECT_DOUBLE_EQ(scene.height.at<double>(35, 80), 0.2 * 5 - 0.1 * 5 + 0.01 * 50);
    EXPECT_EQ(scene.height.at<double>(30, 30), s.reliefs[0].height(30, 30));
    EXPECT_EQ(scene.height.at<double>(2, 2), 0.0);
    // Plane and bowl: analytic gradient (gx + 2b dx, gy + 2b dy).
    const cv::Vec3d bowl = scene.normals.at<cv::Vec3d>(35, 80);
    // The slopes here are 0.2 + 0.1 = 0.3 in x and -0.1 + 0.1 = 0 in y, so the normal points along
    // (-0.3, 0, 1).
    const cv::Vec3d expect = cv::normalize(cv::Vec3d(-(0.2 + 2 * 0.01 * 5), -(-0.1 + 2 * 0.01 * 5), 1));
    // The largest double below 1 already has an arc cosine of about 8.5e-7 degrees, so this bound
    // demands a cosine that rounds to exactly 1.
    EXPECT_LT(angle_degrees(bowl, expect), 1e-12);
    // Relief: compare with a coarser independent difference of the same height function.
    const auto& height = s.reliefs[0].height;
    for (const cv::Point p : {cv::Point(20, 22), cv::Point(33, 40), cv::Point(42, 28)}) {
        // A central difference has an error that grows with the square of the step, which is why
        // the angle may be off by 0.05 degrees while the length must be exact to rounding.
        const double e = 0.05;
        const double hx = (height(p.x + e, p.y) - height(p.x - e, p.y)) / (2 * e);
        const double hy = (height(p.x, p.y + e) - height(p.x, p.y - e)) / (2 * e);
        EXPECT_LT(angle_degrees(scene.normals.at<cv::Vec3d>(p), cv::Vec3d(-hx, -hy, 1)), 0.05);
        EXPECT_NEAR(cv::norm(scene.normals.at<cv::Vec3d>(p)), 1.0, 1e-15);
    }
}

TEST(Renderer, CapturesAreLambertianWithShadowSpecularAndPatches) {
    mt::RenderSpec s = small_spec();
    // The band dims columns 30 to 35 of capture 3 to a tenth, over the full height of the image.
    s.shadow_bands = {mt::ShadowBand{3, cv::Rect(30, 0, 6, 96), 0.1}};
    s.specular_spots = {mt::sphere_specular_spot(s.spheres[0], s.lights[5], 5, 1.5, 0.6)};
    const mt::RenderedScene scene = mt::render_scene(s);
    ASSERT_EQ(scene.captures.size(), 12u);
    // Capture 3 carries the shadow band, and 5 is left out because its specular spot is not part
    // of the Lambertian formula checked here.
    for (size_t k : {size_t{0}, size_t{3}, size_t{7}}) {
        const auto& l = scene.lights()[k];
        for (const cv::Point p : {cv::Point(40, 48), cv::Point(32, 60), cv::Point(90, 60), cv::Point(60, 90)}) {
            const cv::Vec3d n = scene.normals.at<cv::Vec3d>(p);
            const cv::Vec3d a = scene.albedo.at<cv::Vec3d>(p);
            const double shade = std::max((n[0] * l[0] + n[1] * l[1]) + n[2] * l[2], 0.0);
            const double band = (k == 3 && p.x >= 30 && p.x < 36) ? 0.1 : 1.0;
            const cv::Vec3d v = scene.captures[k].at<cv::Vec3d>(p);
            // The comparison is exact, so the order of the operations counts: the sum in shade,
            // then the albedo, then the band. A regrouping that is equal on paper can change the
            // last bit.
            for (int c = 0; c < 3; ++c) EXPECT_EQ(v[c], band == 1.0 ? a[c] * shade : (a[c] * shade) * band) << k << " " << p;
        }
    }
    // The spot sits where the sphere's normal is the half vector of light 5 and the view.
    const mt::SpecularSpot& spot = s.specular_spots[0];
    const cv::Point sp(static_cast<int>(std::lround(spot.x)), static_cast<int>(std::lround(spot.y)));
    EXPECT_GT(scene.captures[5].at<cv::Vec3d>(sp)[1], scene.captures[4].at<cv::Vec3d>(sp)[1] + 0.3);
    // Black and white patches in every capture.
    for (const cv::Mat& c : scene.captures) {
        EXPECT_EQ(c.at<cv::Vec3d>(0, 0), cv::Vec3d(0, 0, 0));
        EXPECT_EQ(c.at<cv::Vec3d>(3, s.width - 1), cv::Vec3d(1, 1, 1));
    }
    // render_capture gives the same bits as the kept captures.
    EXPECT_TRUE(equal_mats(mt::render_capture(scene, 7), scene.captures[7]));
}

TEST(Renderer, ProbeHighlightSitsWhereTheProbeNormalEqualsTheLight) {
    const mt::RenderedScene scene = mt::render_scene(small_spec());
    ASSERT_TRUE(scene.probe.has_value());
    const mt::ProbeTruth& t = *scene.probe;
    EXPECT_EQ(t.cx, 95.0);
    EXPECT_EQ(t.cy, 18.0);
    EXPECT_EQ(t.radius, 14.0);
    EXPECT_EQ(t.crop_box, cv::Rect(81, 4, 29, 29));
    for (size_t k = 0; k < scene.captures.size(); ++k) {
        const auto& l = scene.lights()[k];
        const cv::Point2d hl = t.highlights[k];
        // The probe's normal at an offset d from its centre has d / radius as its horizontal part,
        // so it equals the light at radius times the light's x and y.
        EXPECT_DOUBLE_EQ(hl.x, 95.0 + 14.0 * l[0]);
        EXPECT_DOUBLE_EQ(hl.y, 18.0 + 14.0 * l[1]);
        // The brightest probe pixel is the highlight's pixel (either one on a half-pixel tie).
        cv::Mat grey;
        cv::extractChannel(scene.captures[k](t.crop_box), grey, 0);
        cv::Point at;
        cv::minMaxLoc(grey, nullptr, nullptr, nullptr, &at, scene.probe_mask(t.crop_box));
        EXPECT_EQ(t.preview_highlights[k], hl - cv::Point2d(81, 4));
        EXPECT_LE(std::abs(at.x - t.preview_highlights[k].x), 0.5) << k;
        EXPECT_LE(std::abs(at.y - t.preview_highlights[k].y), 0.5) << k;
        // The peak is the full top value when the highlight falls on a pixel centre.
        if (hl.x == std::round(hl.x) && hl.y == std::round(hl.y)) {
            // For elevation 60 and azimuth 90, the offset is 14 * 0.5 = 7 pixels straight down,
            // which puts the highlight on pixel (95, 25).
            EXPECT_EQ(grey.at<double>(at), 1.0);
        }
    }
}

// On a uniform card, a soft rim pixel is the probe and the card mixed by the covered fraction
// of its square, so the fractions add up to the area of the disc the mask's pixels tile.
TEST(Renderer, SoftProbeRimMixesWithTheCardByCoverage) {
    mt::RenderSpec s;
    s.width = 80;
    s.height = 60;
    s.lights = {{0, 0, 1}};
    s.background = mt::BackgroundKind::Textured;
    s.probe = mt::ProbeSpec{40, 30, 15, 0.05, 1.5, true, 22, 0.8};
    const mt::RenderedScene scene = mt::render_scene(s);
    const cv::Mat& img = scene.captures[0];
    const mt::ProbeTruth& t = *scene.probe;
    EXPECT_EQ(t.crop_box, cv::Rect(25, 15, 31, 31));  // the mask is the same as without the soft rim
    EXPECT_EQ(img.at<cv::Vec3d>(30, 40 + 20), cv::Vec3d(0.8, 0.8, 0.8));  // card
    EXPECT_EQ(img.at<cv::Vec3d>(30 + 22, 40 - 22), cv::Vec3d(0.8, 0.8, 0.8));  // its corner
    EXPECT_EQ(scene.albedo.at<cv::Vec3d>(30, 40 + 20), cv::Vec3d(0.8, 0.8, 0.8));
    EXPECT_NE(img.at<cv::Vec3d>(30, 40 + 23), cv::Vec3d(0.8, 0.8, 0.8));  // the textured background
    EXPECT_EQ(img.at<cv::Vec3d>(30 - 10, 40), cv::Vec3d(0.05, 0.05, 0.05));  // the sphere's body
    double area = 0.0;
    for (int y = 30 - 22; y <= 30 + 22; ++y) {
        for (int x = 40 - 22; x <= 40 + 22; ++x) {
            // The highlight sits at the centre; everything near it is covered.
            const bool inner = std::hypot(x - 40, y - 30) < 10;
            // A rim pixel covered by the fraction f has the value 0.8 - 0.75 f, and this solves
            // for f: 0.425 gives 0.5, the bare card 0. Near the centre the highlight breaks that
            // relation, so those pixels count as 1.
            area += inner ? 1.0 : (0.8 - img.at<cv::Vec3d>(y, x)[0]) / (0.8 - 0.05);
        }
    }
    // The mask reaches the centre of the pixel 15 away, so its squares extend to 15.5, an area of
    // about 755 pixels.
    EXPECT_NEAR(area, std::numbers::pi * 15.5 * 15.5, 0.5);
    // A pixel 15.56 from the centre lies half on the disc's edge; along the axes the disc ends
    // on the edge of a pixel square.
    EXPECT_NEAR(img.at<cv::Vec3d>(30 + 11, 40 + 11)[0], 0.8 - 0.5 * 0.75, 0.1);
    EXPECT_EQ(img.at<cv::Vec3d>(30, 40 + 15), cv::Vec3d(0.05, 0.05, 0.05));
    EXPECT_EQ(img.at<cv::Vec3d>(30, 40 + 16), cv::Vec3d(0.8, 0.8, 0.8));
}

TEST(Renderer, RenderingIsDeterministicAcrossThreadCounts) {
    const mt::RenderedScene a = mt::render_scene(small_spec());
    const int threads = cv::getNumThreads();
    // The first scene used the default thread count and the second uses one thread. The earlier
    // count is put back afterwards since it holds for the whole process and later tests run with
    // it.
    cv::setNumThreads(1);
    const mt::RenderedScene b = mt::render_scene(small_spec());
    cv::setNumThreads(threads);
    for (size_t k = 0; k < a.captures.size(); ++k) EXPECT_TRUE(equal_mats(a.captures[k], b.captures[k]));
    EXPECT_TRUE(equal_mats(a.normals, b.normals));
}

TEST(Renderer, EncodingRoundsTiesToEvenAfterTheGammaPower) {
    cv::Mat lin(1, 2, CV_64FC3);
    // In units of one code these are 0.5, 1.5 and 2.5. Ties go to the even neighbour, giving 0, 2
    // and 2, where rounding half up would give 1, 2 and 3.
    lin.at<cv::Vec3d>(0, 0) = {0.5 / 255, 1.5 / 255, 2.5 / 255};
    lin.at<cv::Vec3d>(0, 1) = {-0.2, 1.7, std::nan("")};
    const cv::Mat c8 = mt::encode_linear(lin, 8, 1.0);
    EXPECT_EQ(c8.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 2, 2));
    EXPECT_EQ(c8.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 255, 0));
    cv::Mat mid(1, 1, CV_64FC3, cv::Scalar::all(0.5));
    // 0.5 to the power 2.2 is about 0.2176, so the code is 14263: gamma is used as the exponent
    // itself, not as its reciprocal.
    EXPECT_EQ(mt::encode_linear(mid, 16, 2.2).at<cv::Vec3w>(0, 0)[0],
              static_cast<uint16_t>(std::nearbyint(65535 * std::pow(0.5, 2.2))));
}

TEST(Renderer, NormalsEncodeAsTheSystemStoresNormalMaps) {
    cv::Mat n(1, 4, CV_64FC3);
    n.at<cv::Vec3d>(0, 0) = {0, 0, 1};
    n.at<cv::Vec3d>(0, 1) = {-1, 0.5, std::sqrt(0.75)};
    n.at<cv::Vec3d>(0, 2) = {1.5, -3, std::nan("")};
    // Truncation makes the neighbourhood of zero uneven: 1e-9 stays at 32767, while -1e-9 gives
    // 32766.99997 and drops to 32766.
    n.at<cv::Vec3d>(0, 3) = {-0.0, 1e-9, -1e-9};
    // A component is clamped to the range -1 to 1 and stored as (n + 1) * 32767 with the fraction
    // cut off, and NaN becomes 0. So 0 becomes 32767, 1 becomes 65534, and 0.5 becomes 49150 from
    // 49150.5.
    const cv::Mat c = mt::encode_normals16(n);
    EXPECT_EQ(c.at<cv::Vec3w>(0, 0), cv::Vec3w(32767, 32767, 65534));
    EXPECT_EQ(c.at<cv::Vec3w>(0, 1), cv::Vec3w(0, 49150, static_cast<uint16_t>((std::sqrt(0.75) + 1) * 32767)));
    EXPECT_EQ(c.at<cv::Vec3w>(0, 2), cv::Vec3w(65534, 0, 0));
    EXPECT_EQ(c.at<cv::Vec3w>(0, 3), cv::Vec3w(32767, 32767, 32766));
}

struct RoundTripCase {
    mt::CaptureFormat format;
    double gamma;
    int bits;
};

class RendererRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RendererRoundTrip, DecodedCapturesEqualTheComputedCodes) {
    const RoundTripCase c = GetParam();
    mt::TempDir dir;
    const mt::RenderedScene scene = mt::render_scene(small_spec());
    mt::WriteOptions o;
    o.format = c.format;
    o.gamma = c.gamma;
    const auto paths = mt::write_dataset(dir.path(), scene, o);
    ASSERT_EQ(paths.size(), 12u);
    for (size_t k = 0; k < paths.size(); ++k) {
        // The captures in memory are encoded afresh, so the comparison covers the written file,
        // its channel order and the pairing of paths[k] with captures[k].
        const cv::Mat expect = mt::encode_linear(scene.captures[k], c.bits, c.gamma);
        const cv::Mat got = read_rgb(paths[k], cv::IMREAD_UNCHANGED);
        EXPECT_TRUE(equal_mats(got, expect)) << paths[k];
    }
}

// JPEG is absent because its loss rules out equal codes; it is held to a tolerance in a test of
// its own.
INSTANTIATE_TEST_SUITE_P(Formats, RendererRoundTrip,
                         ::testing::Values(RoundTripCase{mt::CaptureFormat::Png8, 1.0, 8},
                                           RoundTripCase{mt::CaptureFormat::Png8, 2.2, 8},
                                           RoundTripCase{mt::CaptureFormat::Png16, 2.2, 16},
                                           RoundTripCase{mt::CaptureFormat::Tiff16, 1.0, 16},
                                           RoundTripCase{mt::CaptureFormat::Tiff16, 2.2, 16}));

// The system's own capture decoder sees the upright scene with the computed codes, whatever
// the stored orientation.
TEST(Renderer, TheCaptureDecoderReadsTheComputedCodesUpright) {
    mt::RenderSpec s = small_spec();
    s.lights.resize(3);
    const mt::RenderedScene scene = mt::render_scene(s);
    for (const auto& [format, bits] : {std::pair{mt::CaptureFormat::Png8, 8}, std::pair{mt::CaptureFormat::Png16, 16},
                                        std::pair{mt::CaptureFormat::Tiff16, 16}}) {
        // Tag 3 is a half turn, while 6 and 7 swap the axes, so those files hold 96 x 120 pixels
        // for a scene of 120 x 96.
        for (int orientation : {0, 3, 6, 7}) {
            mt::TempDir dir;
            mt::WriteOptions o;
            o.format = format;
            o.gamma = 2.2;
            o.exif_orientation = orientation;
            o.ground_truth = false;
            const auto paths = mt::write_dataset(dir.path(), scene, o);
            const auto [rgb, mode] = morvane_capture::read_image(paths[2]);
            EXPECT_TRUE(equal_mats(rgb, mt::encode_linear(scene.captures[2], bits, 2.2)))
                << paths[2].filename() << " orientation " << orientation;
            EXPECT_EQ(morvane_capture::image_dimensions(paths[2]), (std::pair<int64_t, int64_t>(120, 96)));
        }
    }
}

TEST(Renderer, JpegCapturesStayCloseToTheComputedCodes) {
    mt::TempDir dir;
    const mt::RenderedScene scene = mt::render_scene(small_spec());
    mt::WriteOptions o;
    o.format = mt::CaptureFormat::Jpeg8;
    const auto paths = mt::write_dataset(dir.path(), scene, o);
    EXPECT_EQ(paths[0].filename(), "IMG_0001.jpg");
    const cv::Mat expect = mt::encode_linear(scene.captures[0], 8, 1.0);
    const cv::Mat got = read_rgb(paths[0], cv::IMREAD_COLOR);
    cv::Mat diff;
    cv::absdiff(got, expect, diff);
    EXPECT_LT(cv::mean(diff)[1], 2.0);
}

// The array is indexed by the enum's numeric value, so its order must follow CaptureFormat; a case
// is then named like Jpeg8_6. GoogleTest accepts only letters, digits and underscores here.
std::string orientation_case_name(const ::testing::TestParamInfo<std::tuple<mt::CaptureFormat, int>>& info) {
    static const char* const names[] = {"Png8", "Png16", "Jpeg8", "Tiff16"};
    return std::string(names[static_cast<int>(std::get<0>(info.param))]) + "_" + std::to_string(std::get<1>(info.param));
}

class RendererOrientation : public ::testing::TestWithParam<std::tuple<mt::CaptureFormat, int>> {};

// The tag and the pixels are checked apart, since a wrong tag and a wrong turn could cancel out in
// a reader that applies the one to the other.
TEST_P(RendererOrientation, ReadersApplyingTheTagSeeTheUprightScene) {
    const auto [format, orientation] = GetParam();
    mt::TempDir dir;
    mt::RenderSpec s = small_spec();
    s.lights.resize(3);
    const mt::RenderedScene scene = mt::render_scene(s);
    mt::WriteOptions o;
    o.format = format;
    o.exif_orientation = orientation;
    const auto paths = mt::write_dataset(dir.path(), scene, o);
    const int bits = format == mt::CaptureFormat::Png8 || format == mt::CaptureFormat::Jpeg8 ? 8 : 16;
    const cv::Mat upright = mt::encode_linear(scene.captures[1], bits, 1.0);

    // The tag as stored, read by the format's own library.
    int tag = 0;
    if (format == mt::CaptureFormat::Tiff16) {
        std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(paths[1].c_str(), "r"), TIFFClose);
        ASSERT_TRUE(tif);
        uint16_t v = 0;
        // TIFFGetField fails when the tag is not in the file, so even the default orientation 1
        // has to be written.
        ASSERT_TRUE(TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &v));
        tag = v;
    } else {
        const std::vector<unsigned char> block = exif_block(paths[1], format == mt::CaptureFormat::Png8);
        ASSERT_FALSE(block.empty());
        ExifData* ed = exif_data_new_from_data(block.data(), static_cast<unsigned int>(block.size()));
        ASSERT_NE(ed, nullptr);
        ExifEntry* e = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
        if (e) tag = exif_get_short(e->data, exif_data_get_byte_order(ed));
        exif_data_unref(ed);
    }
    EXPECT_EQ(tag, orientation);

    // The stored pixels are the inverse transform; a reader applying the tag gets upright pixels.
    // (OpenCV turns TIFF files upright whatever the flags, so TIFF pixels are read by libtiff.)
    const cv::Mat stored = format == mt::CaptureFormat::Tiff16
                               ? read_tiff_as_stored(paths[1])
                               : read_rgb(paths[1], cv::IMREAD_UNCHANGED | cv::IMREAD_IGNORE_ORIENTATION);
    // IMREAD_ANYDEPTH keeps 16-bit samples; without it the matrix would be 8 bits deep and differ
    // from upright in type.
    const cv::Mat applied = read_rgb(paths[1], cv::IMREAD_ANYDEPTH | cv::IMREAD_COLOR);
    // This also holds for JPEG, whose pixels cannot be compared exactly: tags 5 to 8 must swap
    // width and height.
    EXPECT_EQ(stored.size(), mt::to_stored_orientation(upright, orientation).size());
    if (format == mt::CaptureFormat::Jpeg8) {
        cv::Mat diff;
        cv::absdiff(applied, upright, diff);
        EXPECT_LT(cv::mean(diff)[1], 2.0);
    } else {
        EXPECT_TRUE(equal_mats(stored, mt::to_stored_orientation(upright, orientation)));
        EXPECT_TRUE(equal_mats(applied, upright));
    }
}

INSTANTIATE_TEST_SUITE_P(Tags, RendererOrientation,
                         ::testing::Combine(::testing::Values(mt::CaptureFormat::Jpeg8, mt::CaptureFormat::Png8,
                                                              mt::CaptureFormat::Tiff16),
                                            ::testing::Range(1, 9)),
                         orientation_case_name);

TEST(Renderer, DatasetFolderHoldsMasksFlatsAndGroundTruth) {
    mt::TempDir dir;
    mt::RenderSpec s = small_spec();
    s.vignette = mt::VignetteSpec{};
    s.vignette->flat_albedo = {0.9, 0.8, 0.7};
    // With false the scene keeps no captures, yet all twelve files must still be written, so
    // write_dataset has to render them itself.
    const mt::RenderedScene scene = mt::render_scene(s, false);
    EXPECT_TRUE(scene.captures.empty());
    mt::WriteOptions o;
    o.format = mt::CaptureFormat::Tiff16;
    o.flat_calibration = true;
    const auto paths = mt::write_dataset(dir.path(), scene, o);
    ASSERT_EQ(paths.size(), 12u);
    EXPECT_EQ(paths[11].filename(), "IMG_0012.tif");
    EXPECT_TRUE(fs::exists(dir / "flat_calibration" / "FLAT_0012.tif"));
    EXPECT_FALSE(fs::exists(dir / "lights"));

    // Vignetting: the centre of a flat photo is brighter than its corner, by the stated factor.
    const cv::Mat flat = read_rgb(dir / "flat_calibration" / "FLAT_0001.tif", cv::IMREAD_UNCHANGED);
    const double lz = scene.lights()[0][2];
    const double corner = 1.0 - 0.3;  // the vignette at a corner
    // A flat card faces the camera, so its shading is the light's z alone. The brackets repeat the
    // order of the multiplications, since another order could round to a neighbouring code.
    EXPECT_EQ(flat.at<cv::Vec3w>(0, 0), cv::Vec3w(static_cast<uint16_t>(std::nearbyint(65535 * ((0.9 * lz) * corner))),
                                                  static_cast<uint16_t>(std::nearbyint(65535 * ((0.8 * lz) * corner))),
                                                  static_cast<uint16_t>(std::nearbyint(65535 * ((0.7 * lz) * corner)))));
    EXPECT_GT(flat.at<cv::Vec3w>(48, 60)[0], flat.at<cv::Vec3w>(0, 0)[0]);
    // The captures carry the same fall-off.
    const cv::Mat capture = read_rgb(paths[0], cv::IMREAD_UNCHANGED);
    const cv::Vec3d bg = scene.albedo.at<cv::Vec3d>(95, 0) * std::max(scene.lights()[0][2], 0.0) * (1.0 - 0.3);
    EXPECT_EQ(capture.at<cv::Vec3w>(95, 0)[1], static_cast<uint16_t>(std::nearbyint(65535 * bg[1])));

    const cv::Mat object = cv::imread((dir / "object_mask.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_TRUE(equal_mats(object, scene.subject_mask));
    const cv::Mat probe = cv::imread((dir / "probe_mask.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_TRUE(equal_mats(probe, mt::circle_mask(s.width, s.height, 95, 18, 14)));

    cv::Mat normals = read_rgb(dir / "ground_truth" / "normals.tif", cv::IMREAD_UNCHANGED);
    ASSERT_EQ(normals.type(), CV_32FC3);
    cv::Mat expect;
    scene.normals.convertTo(expect, CV_32F);
    EXPECT_TRUE(equal_mats(normals, expect));
    const cv::Mat height = cv::imread((dir / "ground_truth" / "height.tif").string(), cv::IMREAD_UNCHANGED);
    scene.height.convertTo(expect, CV_32F);
    EXPECT_TRUE(equal_mats(height, expect));

    std::ifstream in(dir / "ground_truth" / "truth.json");
    const nlohmann::json truth = nlohmann::json::parse(in);
    ASSERT_EQ(truth["lights"].size(), 12u);
    for (size_t k = 0; k < 12; ++k) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(truth["lights"][k][i].get<double>(), scene.lights()[k][i]);
        EXPECT_EQ(truth["captures"][k].get<std::string>(), paths[k].filename().string());
        EXPECT_EQ(truth["probe"]["highlights"][k][0].get<double>(), scene.probe->highlights[k].x);
    }
    // The box is stored as left, top, right, bottom with the far edges exclusive: 81 + 29 = 110
    // and 4 + 29 = 33.
    EXPECT_EQ(truth["probe"]["crop_box"], nlohmann::json::parse("[81, 4, 110, 33]"));
}

TEST(Renderer, RejectsSpecsWithoutAnAnswer) {
    // The same spec is reused: each step mends what the one before had broken and breaks one new
    // thing, so a throw can be traced to its cause.
    mt::RenderSpec s;
    EXPECT_THROW(mt::render_scene(s), std::invalid_argument);  // no lights
    s.lights = {{0, 0, 0}};
    EXPECT_THROW(mt::render_scene(s), std::invalid_argument);
    s.lights = {{0, 0, 1}};
    s.width = 0;
    EXPECT_THROW(mt::render_scene(s), std::invalid_argument);
    s.width = 8;
    s.probe = mt::ProbeSpec{4, 4, 4};  // leaves the 8 x 8 image (last pixel is 7)
    EXPECT_THROW(mt::render_scene(s), std::invalid_argument);
    s.width = 40;
    s.height = 40;
    s.probe = mt::ProbeSpec{10, 10, 5};
    s.spheres = {mt::SphereShape{18, 18, 8}};  // overlaps the probe circle
    EXPECT_THROW(mt::render_scene(s), std::invalid_argument);
    s.probe.reset();
    const mt::RenderedScene scene = mt::render_scene(s);
    mt::TempDir dir;
    mt::WriteOptions o;
    o.exif_orientation = 9;
    EXPECT_THROW(mt::write_dataset(dir.path(), scene, o), std::invalid_argument);
    // Back to a valid value, so that the last throw comes from asking for flat photos of a scene
    // that has no vignette.
    o.exif_orientation = 0;
    o.flat_calibration = true;
    EXPECT_THROW(mt::write_dataset(dir.path(), scene, o), std::invalid_argument);
}

// The sample dataset must let probe calibration work: the system's own detection finds every
// rendered highlight on its nearest preview pixel, and the lights it derives point where the
// rendered ones do, within the angle of a preview pixel plus the half-pixel offset of the
// preview's centre, and for the sample's probe within 1 degree.
TEST(Renderer, SampleDatasetCalibratesFromItsProbe) {
    mt::TempDir dir;
    const mt::RenderedScene scene = mt::render_scene(mt::sample_spec(), false);
    const auto paths = mt::write_dataset(dir.path(), scene, mt::sample_write_options());
    const auto lights = morvane_capture::calibrate_lights(paths, dir / "probe_mask.png", dir / "lights" / "lights.txt");
    ASSERT_EQ(lights.size(), paths.size());
    const auto frames = morvane_capture::detect_probe_highlights(paths, dir / "probe_mask.png", dir / "previews");
    const double side = scene.probe->crop_box.width;
    for (size_t k = 0; k < paths.size(); ++k) {
        const cv::Point2d want = scene.probe->preview_highlights[k];
        EXPECT_LE(std::abs(frames[k].automatic_position.x - want.x), 0.5) << k;
        EXPECT_LE(std::abs(frames[k].automatic_position.y - want.y), 0.5) << k;
        const auto& l = scene.lights()[k];
        // A shift of one and a half pixels turns the normal by about 1.5 / radius at the probe's
        // centre and by 1 / z times as much toward the rim, so for z = 0.5 the bound doubles. The
        // floor of 0.1 keeps the bound finite for grazing lights.
        const double pixel = std::atan(1.5 / (side / 2)) / std::max(l[2], 0.1) * 180 / std::numbers::pi;
        const double error = angle_degrees({lights[k].x, lights[k].y, lights[k].z}, {l[0], l[1], l[2]});
        EXPECT_LT(error, pixel) << k;
        EXPECT_LT(error, 1.0) << k;
    }
    EXPECT_TRUE(fs::exists(dir / "lights" / "light_calibration.json"));
}
