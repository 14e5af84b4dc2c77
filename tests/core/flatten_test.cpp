/*
 * Checks how an encoded normal map is accepted, prepared and flattened, where flattening subtracts
 * a low-frequency version and renormalises the rest into 16-bit codes. The low frequency is either
 * a blur of the map itself or a fixed image taken from a reference. Smooth synthetic maps go
 * through real PNG and TIFF files, while seeded random maps feed the blur tests, which demand
 * identical bits from different thread counts. Expected values are rebuilt with plain OpenCV calls
 * or by hand, so a change of rounding, kernel or interpolation is noticed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/flatten.h"
#include "morvane_capture/flatten_detail.h"
#include "support/renderer.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace detail = morvane_capture::detail;
namespace fs = std::filesystem;
using mc::testing::TempDir;

namespace {

const std::string NOT_ENOUGH = "The selected image does not contain enough encoded normal-map pixels: ";
const std::string NOT_A_MAP =
    "The selected image does not look like an encoded RGB normal map. Choose a normal-map image instead: ";

// Returns the refusal text or the word "accepted", so one table can hold both outcomes. The path
// is passed just for the message; the pixels come from the image argument.
std::string check_message(const cv::Mat& image, mc::ImageMode mode) {
    try {
        detail::encoded_normal_from_decoded(image, mode, "in/map.png");
    } catch (const mc::DatasetError& e) {
        return e.what();
    }
    return "accepted";
}

// A smooth bumpy normal map, 16-bit codes as the system writes them ((n + 1) * 32767).
cv::Mat bumpy_codes(int rows, int cols) {
    cv::Mat codes(rows, cols, CV_16UC3);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const double hx = 0.4 * std::sin(c / 9.0), hy = 0.3 * std::cos(r / 7.0);
            const double len = std::sqrt(hx * hx + hy * hy + 1.0);
            // The casts truncate. A component of 0 becomes 32767 and a component of 1 becomes
            // 65534, so a flat normal is (32767, 32767, 65534).
            codes.at<cv::Vec3w>(r, c) = cv::Vec3w(static_cast<uint16_t>((-hx / len + 1) * 32767),
                                                  static_cast<uint16_t>((-hy / len + 1) * 32767),
                                                  static_cast<uint16_t>((1 / len + 1) * 32767));
        }
    }
    return codes;
}

fs::path write_png16(const fs::path& path, const cv::Mat& codes) {
    mc::testing::write_rgb_image(path, codes, mc::testing::CaptureFormat::Png16);
    return path;
}

// Compares row by row, so it also works on matrices with gaps between rows, such as regions of a
// larger image. The size and type test comes first and keeps memcmp inside both rows.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int r = 0; r < a.rows; ++r) {
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

// The seed makes the content repeatable, so a failing comparison can be run again on the same
// pixels. Values stay between 0.2 and 0.8, clear of both ends of the encoded range.
cv::Mat random_map(int rows, int cols, uint64_t seed) {
    cv::Mat map(rows, cols, CV_32FC3);
    cv::RNG rng(seed);
    rng.fill(map, cv::RNG::UNIFORM, 0.2, 0.8);
    return map;
}

cv::Mat read_tiff_codes(const fs::path& path) {
    // read_encoded_normal divides 16-bit codes by 65536 exactly, so the codes come back.
    cv::Mat scaled = mc::read_encoded_normal(path);
    cv::Mat codes;
    scaled.convertTo(codes, CV_64FC3, 65536.0);
    return codes;
}

// ------------------------------------------------------------------ reading

TEST(EncodedNormal, ScalesBy256And65536) {
    // The divisors are powers of two, not the largest codes, so 255 reads as 255 / 256 =
    // 0.99609375 and never reaches 1. The quotients are exact in a float, which is why plain
    // equality is used.
    const cv::Mat eight(4, 4, CV_8UC3, cv::Scalar(128, 128, 255));
    const cv::Mat a = detail::encoded_normal_from_decoded(eight, mc::ImageMode::STANDARD_8_BIT, "x");
    EXPECT_EQ(a.at<cv::Vec3f>(3, 3), cv::Vec3f(0.5f, 0.5f, 0.99609375f));
    const cv::Mat sixteen(4, 4, CV_16UC3, cv::Scalar(32767, 32767, 65534));
    const cv::Mat b = detail::encoded_normal_from_decoded(sixteen, mc::ImageMode::TIFF_16_BIT, "x");
    EXPECT_EQ(b.at<cv::Vec3f>(0, 0), cv::Vec3f(0.4999847412109375f, 0.4999847412109375f, 0.999969482421875f));
}

TEST(EncodedNormal, RefusesWhatIsClearlyNotANormalMap) {
    using M = mc::ImageMode;
    const auto uniform8 = [](double r, double g, double b) { return cv::Mat(5, 5, CV_8UC3, cv::Scalar(r, g, b)); };
    // Grey 128 decodes to a vector of length zero: it counts as a candidate but not as a plausible
    // normal. The first 13 pixels in row order are then made flat normals.
    cv::Mat half_flat = uniform8(128, 128, 128);  // 25 candidates: 13 flat and plausible, 12 grey
    cv::Mat under_half = uniform8(128, 128, 128);
    for (int i = 0; i < 13; ++i) half_flat.at<cv::Vec3b>(i / 5, i % 5) = cv::Vec3b(128, 128, 255);
    for (int i = 0; i < 12; ++i) under_half.at<cv::Vec3b>(i / 5, i % 5) = cv::Vec3b(128, 128, 255);
    // Eight of 16 is exactly one half. Together with 13 of 25 accepted and 12 of 25 refused, it
    // fixes the rule as at least half, the boundary included.
    cv::Mat exactly_half(4, 4, CV_8UC3, cv::Scalar(128, 128, 128));
    for (int i = 0; i < 8; ++i) exactly_half.at<cv::Vec3b>(i / 4, i % 4) = cv::Vec3b(128, 128, 255);
    // Unit vectors (0.8, 0, -0.6): plausible lengths, but facing away.
    const cv::Mat away(4, 4, CV_16UC3, cv::Scalar(0.9 * 65535, 0.5 * 65535, 0.2 * 65535));
    // The smallest accepted image in the table: nine candidates pass, and blacking out the centre
    // leaves eight, which is too few.
    cv::Mat nine(3, 3, CV_8UC3, cv::Scalar(128, 128, 255));
    cv::Mat nine_with_background = nine.clone();
    nine_with_background.at<cv::Vec3b>(1, 1) = cv::Vec3b(0, 0, 0);
    // The two refusals mean different things: too few pixels remain once background is dropped, or
    // enough remain but too few look like normals. The grey pairs fix the background limits
    // between codes 5 and 6 and between 249 and 250. The pixel (5, 250, 5) shows that the channels
    // must agree on one side. A float image in 0..1 is read on the 16-bit scale, so even 1.0
    // counts as black.
    const struct {
        const char* name;
        cv::Mat image;
        M mode;
        std::string expected;
    } cases[] = {
        {"all black", uniform8(0, 0, 0), M::STANDARD_8_BIT, NOT_ENOUGH},
        {"all white", cv::Mat(5, 5, CV_16UC3, cv::Scalar::all(65535)), M::TIFF_16_BIT, NOT_ENOUGH},
        {"mid grey", uniform8(128, 128, 128), M::STANDARD_8_BIT, NOT_A_MAP},
        {"float TIFF in 0..1", cv::Mat(5, 5, CV_32FC3, cv::Scalar(0.5, 0.5, 1.0)), M::TIFF_16_BIT, NOT_ENOUGH},
        {"5 is dark background", uniform8(5, 5, 5), M::STANDARD_8_BIT, NOT_ENOUGH},
        {"6 is not", uniform8(6, 6, 6), M::STANDARD_8_BIT, NOT_A_MAP},
        {"250 is bright background", uniform8(250, 250, 250), M::STANDARD_8_BIT, NOT_ENOUGH},
        {"249 is not", uniform8(249, 249, 249), M::STANDARD_8_BIT, NOT_A_MAP},
        {"mixed sides are not background", uniform8(5, 250, 5), M::STANDARD_8_BIT, NOT_A_MAP},
        {"13 of 25 plausible", half_flat, M::STANDARD_8_BIT, "accepted"},
        {"exactly half plausible", exactly_half, M::STANDARD_8_BIT, "accepted"},
        {"12 of 25 plausible", under_half, M::STANDARD_8_BIT, NOT_A_MAP},
        {"facing away", away, M::TIFF_16_BIT, NOT_A_MAP},
        {"nine candidates", nine, M::STANDARD_8_BIT, "accepted"},
        {"nine pixels, one background", nine_with_background, M::STANDARD_8_BIT, NOT_ENOUGH},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // The refusals end in the path; the word "accepted" stands alone.
        const std::string expected = tc.expected == "accepted" ? tc.expected : tc.expected + "in/map.png";
        EXPECT_EQ(check_message(tc.image, tc.mode), expected);
    }
}

TEST(EncodedNormal, FileRefusalNamesThePathAsPassed) {
    TempDir dir;
    const fs::path grey = dir / "grey.png";
    mc::testing::write_rgb_image(grey, cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(128)), mc::testing::CaptureFormat::Png8);
    try {
        mc::validate_encoded_normal(grey);
        FAIL() << "accepted";
    } catch (const mc::DatasetError& e) {
        EXPECT_EQ(e.what(), NOT_A_MAP + grey.string());
    }
    const fs::path map = write_png16(dir / "map.png", bumpy_codes(6, 7));
    const cv::Mat read = mc::read_encoded_normal(map);
    // cv::Size is width first, so six rows by seven columns reads as (7, 6).
    EXPECT_EQ(read.size(), cv::Size(7, 6));
    // Channel 2 must still be z after the round trip through the file, so the reader has to return
    // RGB order and not OpenCV's usual BGR.
    EXPECT_EQ(read.at<cv::Vec3f>(2, 3)[2], static_cast<float>(bumpy_codes(6, 7).at<cv::Vec3w>(2, 3)[2] / 65536.0));
}

// ------------------------------------------------------------------ flattening

TEST(FlattenRadius, IsTheLargestSafeOddKernel) {
    // The result is odd and bounded by the requested radius, the short edge and 4095. So 200
    // becomes 199, 5000 on a short edge of 3000 becomes 2999, and 5000 on a short edge of 6000
    // stops at 4095. Shapes are listed rows first, with or without a channel count.
    const struct {
        int64_t radius;
        std::vector<int64_t> shape;
        int64_t expected;
    } cases[] = {
        {1, {10, 10, 3}, 1},       {2, {10, 10, 3}, 1},          {200, {4000, 3000, 3}, 199},
        {5000, {6000, 8000, 3}, 4095}, {5000, {3000, 8000, 3}, 2999}, {7, {4, 4, 3}, 3},
        {300, {300, 400}, 299},
    };
    for (const auto& tc : cases) EXPECT_EQ(mc::normalize_flatten_radius(tc.radius, tc.shape), tc.expected) << tc.radius;

    const auto message = [](int64_t radius, std::vector<int64_t> shape) {
        try {
            mc::normalize_flatten_radius(radius, shape);
        } catch (const mc::DatasetError& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // Three refusals with their exact texts. A shape with a single dimension is treated as empty
    // and printed with a trailing comma, as a one-element tuple.
    EXPECT_EQ(message(0, {10, 10, 3}), "Flatten radius must be greater than zero");
    EXPECT_EQ(message(5, {0, 4, 3}), "Cannot flatten an empty normal map with shape (0, 4, 3)");
    EXPECT_EQ(message(5, {5}), "Cannot flatten an empty normal map with shape (5,)");
}

TEST(FlattenBlur, WorksOnABoundedCopy) {
    // Arguments are rows, columns and kernel, while the result is width, height and kernel. A
    // kernel above 255 shrinks the image by 255 / kernel: for 1999 that is 0.1276, so 4000 x 3000
    // becomes 510.3 x 382.7, rounded to 510 x 383. Kernels of 255 and 99 leave these sizes alone.
    EXPECT_EQ(detail::blur_geometry(3000, 4000, 1999), (detail::BlurGeometry{510, 383, 255}));
    EXPECT_EQ(detail::blur_geometry(1536, 2048, 255), (detail::BlurGeometry{2048, 1536, 255}));
    EXPECT_EQ(detail::blur_geometry(1536, 2048, 257), (detail::BlurGeometry{2032, 1524, 255}));
    EXPECT_EQ(detail::blur_geometry(800, 1000, 99), (detail::BlurGeometry{1000, 800, 99}));
}

// The blur of a single bright sample is the kernel itself: g(dy) g(dx) with OpenCV's Gaussian of
// k taps and the sigma it derives from k, and nothing beyond the k x k window.
TEST(FlattenBlur, IsTheGaussianOfTheKernelSize) {
    // The sample lies 20 pixels or more from every edge, so border handling cannot reach the
    // values compared below.
    cv::Mat impulse(41, 51, CV_32FC3, cv::Scalar::all(0));
    // The second channel carries twice the first, which shows that channels are blurred separately
    // and in proportion; its tolerance is doubled to match.
    impulse.at<cv::Vec3f>(20, 25) = cv::Vec3f(1.0f, 2.0f, 0.0f);
    const int k = 9;
    const cv::Mat low = detail::blur_low_frequency(impulse, k);
    const cv::Mat g = cv::getGaussianKernel(k, -1, CV_64F);
    // A kernel of 9 reaches 4 pixels to each side. The loops go to 6, so two rings outside the
    // window are checked to be zero.
    for (int dy = -6; dy <= 6; ++dy) {
        for (int dx = -6; dx <= 6; ++dx) {
            const double expected = std::abs(dy) <= 4 && std::abs(dx) <= 4 ? g.at<double>(4 + dy) * g.at<double>(4 + dx) : 0.0;
            const cv::Vec3f v = low.at<cv::Vec3f>(20 + dy, 25 + dx);
            EXPECT_NEAR(v[0], expected, 1e-7) << dy << " " << dx;
            EXPECT_NEAR(v[1], 2.0 * expected, 2e-7) << dy << " " << dx;
        }
    }
}

// A reduced working copy: area-averaged down, blurred with the reduced kernel, brought back
// with cubic interpolation (300 x 300 at 299 works on 256 x 256 with 255).
TEST(FlattenBlur, ReducedCopyIsAreaAveragedAndCubicallyRestored) {
    const cv::Mat map = random_map(300, 300, 7);
    // The scale is 255 / 299 = 0.853, and 300 times that is 255.85, rounded to 256. The assertion
    // stops the test if this changes, since the sizes below are written out.
    ASSERT_EQ(detail::blur_geometry(300, 300, 299), (detail::BlurGeometry{256, 256, 255}));
    cv::Mat work, blurred, expected;
    cv::resize(map, work, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(work, blurred, cv::Size(255, 255), -1);
    cv::resize(blurred, expected, cv::Size(300, 300), 0, 0, cv::INTER_CUBIC);
    EXPECT_TRUE(same_bytes(detail::blur_low_frequency(map, 299), expected));
}

// Row bands on any number of threads give the bits of one whole-image blur, also on a band
// of a larger image (the blur reads beyond a band's own rows).
TEST(FlattenBlur, BandsGiveTheBitsOfTheWholeImage) {
    const cv::Mat map = random_map(301, 173, 3);
    // Kernels run from 1, which changes nothing, to 173, the full width of the map. The largest
    // reaches 86 rows beyond a band, so with many threads it crosses several bands.
    for (int k : {1, 3, 31, 173}) {
        cv::Mat whole;
        cv::GaussianBlur(map, whole, cv::Size(k, k), -1);
        for (int threads : {1, 2, 7, 16}) EXPECT_TRUE(same_bytes(detail::gaussian_blur_bands(map, k, threads), whole)) << k << " " << threads;
    }
    // OpenCV filters on a region read the parent image's pixels around it, as far as they exist.
    // The areas cover plenty of rows above and below, just five rows above, and a region that
    // touches the bottom edge (250 + 51 = 301). Cloning the region would remove those neighbours
    // and change the expected bits.
    for (const cv::Rect area : {cv::Rect(0, 40, 173, 220), cv::Rect(20, 5, 100, 200), cv::Rect(30, 250, 90, 51)}) {
        const cv::Mat part = map(area);
        cv::Mat whole;
        cv::GaussianBlur(part, whole, cv::Size(63, 63), -1);
        EXPECT_TRUE(same_bytes(detail::gaussian_blur_bands(part, 63, 16), whole)) << area;
    }
}

TEST(FlattenLevel, SameCodesForEveryWorkerCount) {
    const mc::PreparedFlattening prepared{random_map(257, 311, 11), std::nullopt};
    cv::Mat mask(257, 311, CV_8UC1, cv::Scalar(1));
    // Zero in the mask marks pixels to be filled. The rectangle covers columns 10 to 59 and rows
    // 20 to 79, so the pixel at row 30, column 20 checked below lies inside it.
    mask(cv::Rect(10, 20, 50, 60)).setTo(0);
    const cv::Mat one = detail::encode_flattened_level(prepared, 41, mask, {.workers = 1});
    EXPECT_TRUE(same_bytes(detail::encode_flattened_level(prepared, 41, mask, {.workers = 16}), one));
    EXPECT_EQ(one.at<cv::Vec3w>(30, 20), cv::Vec3w(32767, 32767, 65534));
    int polls = 0;
    // Stops at the very first poll, so cancelling does not depend on how far the work has come.
    EXPECT_THROW(detail::encode_flattened_level(prepared, 41, mask, {.should_cancel = [&] { return ++polls == 1; }}),
                 mc::ProcessingCancelled);
}

TEST(FlattenLevel, EncodesZeroDifferenceAndTheMaskFillDifferently) {
    const cv::Mat map(6, 8, CV_32FC3, cv::Scalar(0.3, 0.6, 0.9));
    // The low frequency equals the map, so the difference is zero everywhere. Zero is moved to 0.5
    // and decoded to 0.5 * 2 - 1 + 1/256 = 0.0039. After normalising and encoding, x and y come to
    // about 0.50195 * 65535 = 32895.5, cut to 32895.
    const mc::PreparedFlattening fixed{map, map.clone()};
    const cv::Mat level = detail::encode_flattened_level(fixed, 5, std::nullopt);
    // The images are reshaped to one channel because countNonZero accepts nothing else. A count of
    // zero means that no component of any pixel differs.
    EXPECT_EQ(cv::countNonZero(level.reshape(1) != cv::Mat(6, 8, CV_16UC3, cv::Scalar(32895, 32895, 65534)).reshape(1)), 0);
    // A fixed low frequency makes the radius irrelevant, but it is still checked.
    EXPECT_EQ(cv::countNonZero(detail::encode_flattened_level(fixed, 99, std::nullopt).reshape(1) != level.reshape(1)), 0);
    EXPECT_THROW(detail::encode_flattened_level(fixed, 0, std::nullopt), mc::DatasetError);

    const mc::PreparedFlattening blurred{map, std::nullopt};
    // With an all-zero mask every pixel takes the fill. The fill is the plain flat normal without
    // the 1/256 offset, hence 32767 and not 32895.
    const cv::Mat masked = detail::encode_flattened_level(blurred, 3, cv::Mat::zeros(6, 8, CV_8UC1));
    EXPECT_EQ(cv::countNonZero(masked.reshape(1) != cv::Mat(6, 8, CV_16UC3, cv::Scalar(32767, 32767, 65534)).reshape(1)), 0);
}

TEST(FlattenLevel, KnownDifferenceIsRenormalisedAndTruncated) {
    // Difference (0.25, 0.5, 0.5) + 0.5 -> x = 0.5 * 2 - 1 + 1/256 ... computed by hand in floats.
    cv::Mat map(1, 1, CV_32FC3, cv::Scalar(0.75, 0.5, 0.5));
    const cv::Mat low(1, 1, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    // With the low frequency fixed at 0.5, the values after adding 0.5 back are (0.75, 0.5, 0.5).
    // That gives x = 0.50390625, y = 0.00390625, z = 1 and a length of about 1.11979, so the
    // truncated codes are 47512, 32881 and 58524.
    const mc::PreparedFlattening prepared{map, low};
    const cv::Mat level = detail::encode_flattened_level(prepared, 1, std::nullopt);
    const float z = 1.0f;                                 // clip(0.5 + 0.5)
    const float y = 0.5f * 2.0f - 1.0f + 0.00390625f;     // 1/256
    const float x = 0.75f * 2.0f - 1.0f + 0.00390625f;
    // The sum keeps this grouping because the order of float additions can change the last bit,
    // and truncation can turn that into a different code.
    const float m = std::sqrt((x * x + y * y) + z * z);
    const auto code = [](float v) { return static_cast<uint16_t>(v * 65535.0f); };
    // z is scaled directly, without the shift to (v + 1) / 2 that x and y get.
    EXPECT_EQ(level.at<cv::Vec3w>(0, 0),
              cv::Vec3w(code((x / m + 1.0f) / 2.0f), code((y / m + 1.0f) / 2.0f), code(z / m)));
}

TEST(FlattenLevel, WritesATiffThatReadsBackAsCodesOver65536) {
    TempDir dir;
    const fs::path map_path = write_png16(dir / "normal.png", bumpy_codes(40, 50));
    const mc::PreparedFlattening prepared = mc::prepare_flattening(map_path, std::nullopt, false);
    const fs::path out = dir / "level.tif";
    EXPECT_EQ(mc::write_prepared_flattened_normal(prepared, 9, out), out);
    const cv::Mat expected = detail::encode_flattened_level(prepared, 9, std::nullopt);
    cv::Mat expected64;
    expected.convertTo(expected64, CV_64FC3);
    // A largest difference of zero means the file returned each code unchanged.
    EXPECT_EQ(cv::norm(read_tiff_codes(out), expected64, cv::NORM_INF), 0.0);

    const fs::path refused = dir / "refused.tif";
    // The mask has 39 rows and the map 40. The size must be checked before the output is opened,
    // so that a refused call leaves no file behind.
    EXPECT_THROW(mc::write_prepared_flattened_normal(prepared, 9, refused, cv::Mat::ones(39, 50, CV_8UC1)), mc::DatasetError);
    EXPECT_FALSE(fs::exists(refused));
}

TEST(PrepareFlattening, LimitsTheLongEdgeAndSubtractsTheReference) {
    TempDir dir;
    const fs::path map_path = write_png16(dir / "normal.png", bumpy_codes(60, 80));
    // The limit only shrinks: 100 leaves the 80 x 60 map alone, and 20 scales it by a quarter to
    // 20 x 15.
    EXPECT_EQ(mc::prepare_flattening(map_path, std::nullopt, false, {.max_long_edge = 100}).normal_map.size(), cv::Size(80, 60));
    EXPECT_EQ(mc::prepare_flattening(map_path, std::nullopt, false, {.max_long_edge = 20}).normal_map.size(), cv::Size(20, 15));
    // Asking for the reference as low frequency without giving a reference leaves the map as it
    // was read.
    const cv::Mat plain = mc::prepare_flattening(map_path, std::nullopt, true).normal_map;
    EXPECT_EQ(cv::norm(plain, mc::read_encoded_normal(map_path), cv::NORM_INF), 0.0);

    // A reference equal to the map leaves a zero difference: the flat code of every pixel.
    const fs::path reference = write_png16(dir / "reference.png", bumpy_codes(60, 80));
    const auto prepared = mc::prepare_flattening(map_path, reference, false);
    // The last argument decides what the reference does. False subtracts it from the map and
    // leaves the low frequency open, to be blurred later; true keeps the map untouched and stores
    // the blurred reference as the fixed low frequency.
    EXPECT_FALSE(prepared.fixed_low_frequency);
    // The term 2 * 0x1p-16 is the sum of two squares of 1/256, from x and y, and 1 is the square
    // of z. The expected value is about 0.50195.
    EXPECT_NEAR(prepared.normal_map.at<cv::Vec3f>(30, 40)[0], (0.00390625f / std::sqrt(2 * 0x1p-16f + 1.0f) + 1.0f) / 2.0f, 1e-6);
    const auto as_low = mc::prepare_flattening(map_path, reference, true);
    ASSERT_TRUE(as_low.fixed_low_frequency);
    EXPECT_EQ(as_low.fixed_low_frequency->size(), cv::Size(80, 60));
    EXPECT_EQ(cv::norm(as_low.normal_map, plain, cv::NORM_INF), 0.0);

    // A map already decoded by the caller is used as it is; the file is not read.
    const cv::Mat held = mc::read_encoded_normal(map_path);
    EXPECT_TRUE(same_bytes(mc::prepare_flattening(dir / "absent.png", std::nullopt, false, {.decoded_normal_map = held}).normal_map,
                           held));
}

// The reference as low frequency is blurred with kernel 199 (not capped on a 210 x 240 map).
TEST(PrepareFlattening, ReferenceAsLowFrequencyIsBlurredWith199) {
    TempDir dir;
    const fs::path map_path = write_png16(dir / "normal.png", bumpy_codes(240, 210));
    // The transpose gives the reference the map's shape of 240 x 210 but another pattern, so
    // blurring the map by mistake would not match.
    const fs::path reference = write_png16(dir / "reference.png", bumpy_codes(210, 240).t());
    const auto prepared = mc::prepare_flattening(map_path, reference, true);
    ASSERT_TRUE(prepared.fixed_low_frequency);
    cv::Mat expected;
    // Kernel 199 is below 255, so no reduced copy is involved and the expectation is one full-size
    // blur.
    cv::GaussianBlur(mc::read_encoded_normal(reference), expected, cv::Size(199, 199), -1);
    EXPECT_TRUE(same_bytes(*prepared.fixed_low_frequency, expected));
}

// The reference is brought to the processing shape with Lanczos-4, cropped to the region and
// subtracted: a map equal to that crop leaves the zero difference everywhere.
TEST(PrepareFlattening, AlignsTheReferenceToTheRegion) {
    TempDir dir;
    const cv::Mat reference_codes = bumpy_codes(40, 60);
    const fs::path reference = write_png16(dir / "reference.png", reference_codes);
    cv::Mat processed;
    // cv::Size takes the width first, while the processing shape passed below is rows first: 120 x
    // 80 here is {80, 120} there.
    cv::resize(mc::read_encoded_normal(reference), processed, cv::Size(120, 80), 0, 0, cv::INTER_LANCZOS4);
    const cv::Mat region = processed(cv::Rect(10, 20, 100, 50)).clone();
    const mc::PreparedFlattening fixed{region, std::nullopt};
    // The crop box holds its corners, left, top, right and bottom, with the far ones exclusive:
    // 10, 20, 110, 70 is the 100 x 50 rectangle cut out above. The path names no file, as the map
    // is handed over already decoded.
    const auto prepared = mc::prepare_flattening(dir / "absent.png", reference, false,
                                                 {.reference_processing_shape = std::pair<int64_t, int64_t>{80, 120},
                                                  .reference_crop_box = mc::CropBox{10, 20, 110, 70},
                                                  .decoded_normal_map = region});
    cv::Mat zero(50, 100, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
    // A zero difference is 0.5 in each channel before normalising. Passing it through the same
    // normalisation gives the exact bits to expect.
    detail::normalize_vectors(zero);
    EXPECT_TRUE(same_bytes(prepared.normal_map, zero));
}

TEST(PrepareFlattening, ChecksTheReferenceGeometryInOrder) {
    TempDir dir;
    const fs::path map_path = write_png16(dir / "normal.png", bumpy_codes(10, 10));
    // Ten rows by five columns, which the messages print width first as 5x10.
    const fs::path reference = write_png16(dir / "reference.png", bumpy_codes(10, 5));
    const auto message = [&](mc::PrepareFlatteningOptions options) {
        try {
            mc::prepare_flattening(map_path, reference, false, options);
        } catch (const mc::DatasetError& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    const std::string outside = "Capture Mask crop is outside the processed flat-reference image: ";
    // Three ways to be outside: a negative corner, a right edge of 10 on a width of 5, and a box
    // from 3 to 3 with no width.
    EXPECT_EQ(message({.reference_crop_box = mc::CropBox{-1, 0, 10, 10}}), outside + "(-1, 0, 10, 10) for 5x10");
    EXPECT_EQ(message({.reference_crop_box = mc::CropBox{0, 0, 10, 10}}), outside + "(0, 0, 10, 10) for 5x10");
    EXPECT_EQ(message({.reference_crop_box = mc::CropBox{3, 0, 3, 10}}), outside + "(3, 0, 3, 10) for 5x10");
    // A 3 x 7 crop inside the reference is accepted although the map is 10 x 10, so the crop need
    // not have the map's size.
    EXPECT_EQ(message({.reference_crop_box = mc::CropBox{1, 2, 4, 9}}), "accepted");
    EXPECT_EQ(message({.reference_processing_shape = std::pair<int64_t, int64_t>{0, 5}}),
              "Processed flat-reference dimensions must both be greater than zero");
    // The box is judged against the processed size and not the file's own 5 x 10: the right edge
    // 41 exceeds the width 40 by one.
    EXPECT_EQ(message({.reference_processing_shape = std::pair<int64_t, int64_t>{20, 40},
                       .reference_crop_box = mc::CropBox{0, 0, 41, 20}}),
              outside + "(0, 0, 41, 20) for 40x20");
}

}  // namespace
