// The working image against a plain scalar re-statement of the equations: each step written out
// element by element in float, in the order the preparation takes them (the order fixes every
// rounding), apart from the production code.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/npy.h"
#include "support/test_paths.h"

using namespace morvane_capture;
namespace fs = std::filesystem;

namespace {

// The decode mode is stored beside the samples, not derived from their depth, so a test can label
// 8-bit pixels as a 16-bit decode.
struct Decoded {
    cv::Mat pixels;
    ImageMode mode;
};

// Serves decoded images by path instead of files, and counts decodes.
class FakeDecoder {
public:
    // The hook captures `this`, so the object must outlive each preprocessing call made in the
    // test. A path that was not put in `images` makes `at` throw std::out_of_range.
    FakeDecoder() {
        detail::set_image_decoder_for_tests([this](const fs::path& p) {
            ++decodes;
            const Decoded& d = images.at(p.string());
            // A deep copy, since cv::Mat copies share their pixels: work done in place on the
            // decoded image would otherwise alter the registered one, which later runs and the
            // reference read again.
            return std::make_pair(d.pixels.clone(), d.mode);
        });
    }
    // Clears the hook, which would otherwise keep a dangling pointer to this object for the tests
    // that run next.
    ~FakeDecoder() { detail::set_image_decoder_for_tests({}); }
    std::map<std::string, Decoded> images;
    std::atomic<int> decodes{0};
};

// The same seed gives the same image. For integer types `hi` is exclusive, so 0 to 256 covers 8
// bits and 0 to 65536 covers 16 bits.
cv::Mat make_capture(int rows, int cols, int type, double lo, double hi, uint64_t seed) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

// Reference: the equations, one element at a time.
cv::Mat reference(const Decoded& capture, const std::optional<Decoded>& flat, int64_t resolution, double gamma) {
    // The reciprocal is taken in double and rounded to float once. Dividing in float could give
    // another exponent, and so other bits in each power below.
    const float p = static_cast<float>(1.0 / gamma), g = static_cast<float>(gamma);
    // The long side becomes `resolution` and the short side is truncated, but is at least 1. A 64
    // x 48 image becomes 40 x 30 at 40 and 80 x 60 at 80. Zero or less keeps the size.
    auto scaled = [&](const cv::Mat& m) {
        if (resolution <= 0) return m.clone();
        int w, h;
        if (m.rows > m.cols) {
            h = static_cast<int>(resolution);
            // The product is formed in 64-bit integers and only the division is in double, so the
            // truncation acts on a single rounded quotient.
            w = std::max(1, static_cast<int>(static_cast<double>(int64_t{m.cols} * resolution) / m.rows));
        } else {
            w = static_cast<int>(resolution);
            h = std::max(1, static_cast<int>(static_cast<double>(int64_t{m.rows} * resolution) / m.cols));
        }
        cv::Mat out;
        // Resampling runs in the source's own sample type, so integer images are rounded and
        // saturated here, before the conversion to float.
        cv::resize(m, out, cv::Size(w, h), 0, 0, cv::INTER_LANCZOS4);
        return out;
    };
    cv::Mat a;
    scaled(capture.pixels).convertTo(a, CV_32F);
    // Counts samples, not pixels, and relies on three channels and on the unbroken storage of a
    // freshly converted matrix.
    const size_t n = a.total() * 3;
    float* A = a.ptr<float>();
    for (size_t i = 0; i < n; ++i) A[i] = powf(A[i], p);
    if (flat) {
        cv::Mat f;
        // The flat is blurred at its source size and in its own depth, before scaling. Swapping
        // blur and scaling would change the area the window covers and the rounding.
        cv::blur(flat->pixels, f, cv::Size(200, 200));
        cv::Mat c;
        scaled(f).convertTo(c, CV_32F);
        EXPECT_EQ(c.size(), a.size());
        float* C = c.ptr<float>();
        // An 8-bit flat gets one extra power here and then the same power as other flats in the
        // next loop. The decode mode decides this, not the sample type.
        if (flat->mode == ImageMode::STANDARD_8_BIT)
            for (size_t i = 0; i < n; ++i) C[i] = powf(C[i], p);
        for (size_t i = 0; i < n; ++i) C[i] = 1.0f - powf(C[i], p);
        // The mix is done in place, one channel at a time, so each pass reads what the passes
        // before it wrote. From (1, 0, 0) the first channel becomes 0.2989, the second 0.2989 *
        // 0.2989 = 0.0893, and the third 0.0893 + 0.587 * 0.0893 = 0.1418. Computing the three
        // from the old values would give equal channels.
        for (size_t i = 0; i < n; i += 3) C[i] = 0.2989f * C[i] + 0.587f * C[i + 1] + 0.114f * C[i + 2];
        for (size_t i = 0; i < n; i += 3) C[i + 1] = 0.2989f * C[i] + 0.587f * C[i + 1] + 0.114f * C[i + 2];
        for (size_t i = 0; i < n; i += 3) C[i + 2] = 0.2989f * C[i] + 0.587f * C[i + 1] + 0.114f * C[i + 2];
        for (size_t i = 0; i < n; ++i) A[i] = (A[i] + C[i]) / 1.25f;
    }
    float m = A[0];
    // fmin passes over a NaN when the other operand is a number, so a bad sample stays in its own
    // element instead of becoming the minimum of the whole image.
    for (size_t i = 0; i < n; ++i) m = std::fmin(m, A[i]);
    for (size_t i = 0; i < n; ++i) A[i] = A[i] - m;
    float M = A[0];
    for (size_t i = 0; i < n; ++i) M = std::fmax(M, A[i]);
    // After the subtraction the maximum is zero for a constant image. The added 0.1 keeps the
    // divisor positive, so that case gives 0 / 0.1 = 0 and not NaN.
    const float d = M + 0.1f;
    for (size_t i = 0; i < n; ++i) A[i] = A[i] / d;
    for (size_t i = 0; i < n; ++i) A[i] = powf(A[i], g);
    // Lifts the lowest result from 0 to 0.0001, so finite output is strictly positive.
    for (size_t i = 0; i < n; ++i) A[i] = A[i] + 0.0001f;
    for (size_t i = 0; i < n; ++i) {
        // From 0.0001 upward the product is at least about 1e11, where floats have no fractional
        // part, so nearbyintf changes nothing. What can move a value is the rounding of the
        // product and of the quotient.
        float scaled_value = A[i] * 1e15f;
        A[i] = nearbyintf(scaled_value) / 1e15f;
    }
    return a;
}

// Neighbouring floats of the same sign have bit patterns one apart, so the integer difference
// counts the steps between them. This does not hold across signs, but finite preprocessing results
// are positive. Widening to 64 bits keeps the subtraction from overflowing.
int64_t ulp_distance(float a, float b) {
    int32_t x, y;
    std::memcpy(&x, &a, 4);
    std::memcpy(&y, &b, 4);
    return std::llabs(int64_t{x} - int64_t{y});
}

// Returns void because the ASSERT macros need it. A failed ASSERT leaves only this helper, before
// samples of a wrong type or size are read.
void expect_close(const cv::Mat& got, const cv::Mat& want, int64_t max_ulp) {
    ASSERT_EQ(got.type(), CV_32FC3);
    ASSERT_EQ(got.size(), want.size());
    const float* g = got.ptr<float>();
    const float* w = want.ptr<float>();
    int64_t worst = 0;
    // Keeps the largest distance rather than checking each sample, so a bad image gives one
    // failure with its worst error.
    for (size_t i = 0; i < got.total() * 3; ++i) worst = std::max(worst, ulp_distance(g[i], w[i]));
    EXPECT_LE(worst, max_ulp);
}

}  // namespace

struct EquationCase {
    const char* name;
    int capture_type;
    // Exclusive upper bound of the random samples; the lower bound is 0.
    double capture_max;
    int flat_type;  // -1: no flat
    // Read only when `flat_type` names a type.
    ImageMode flat_mode;
    // Target long side; 0 keeps the source size.
    int64_t resolution;
    double gamma;
};

class Equations : public ::testing::TestWithParam<EquationCase> {};

TEST_P(Equations, MatchTheReference) {
    const auto& c = GetParam();
    FakeDecoder decoder;
    // A float capture also gets the 16-bit mode. The reference never looks at the capture's mode,
    // only at the flat's.
    const ImageMode capture_mode =
        CV_MAT_DEPTH(c.capture_type) == CV_8U ? ImageMode::STANDARD_8_BIT : ImageMode::TIFF_16_BIT;
    Decoded capture{make_capture(48, 64, c.capture_type, 0, c.capture_max, 7), capture_mode};
    decoder.images["cap"] = capture;
    std::optional<Decoded> flat;
    std::optional<fs::path> flat_path;
    if (c.flat_type >= 0) {
        // The flat's samples start at 30 percent of the range, and its seed differs from the
        // capture's, so the two images are unrelated.
        double top = CV_MAT_DEPTH(c.flat_type) == CV_8U ? 256 : 65536;
        flat = Decoded{make_capture(48, 64, c.flat_type, top * 0.3, top, 11), c.flat_mode};
        decoder.images["flat"] = *flat;
        flat_path = "flat";
    }
    // Both sides start from the same samples: the production code gets clones through the decoder,
    // the reference reads the originals.
    cv::Mat got = detail::preprocess_full_image("cap", flat_path, c.resolution, c.gamma);
    // At gamma 1 every power is exact, so nothing is left to the math library: the result must
    // be the reference's bits (the 15-decimal rounding moves about one value in ten by one unit).
    expect_close(got, reference(capture, flat, c.resolution, c.gamma), c.gamma == 1.0 ? 0 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, Equations,
    ::testing::Values(
        EquationCase{"u8_noflat", CV_8UC3, 256, -1, ImageMode::STANDARD_8_BIT, 0, 2.2},
        EquationCase{"u16_noflat_enlarge", CV_16UC3, 65536, -1, ImageMode::STANDARD_8_BIT, 80, 2.2},
        EquationCase{"u16_noflat_shrink", CV_16UC3, 65536, -1, ImageMode::STANDARD_8_BIT, 40, 1.8},
        EquationCase{"u8_flat8", CV_8UC3, 256, CV_8UC3, ImageMode::STANDARD_8_BIT, 0, 2.2},
        EquationCase{"u16_flat16_shrink", CV_16UC3, 65536, CV_16UC3, ImageMode::TIFF_16_BIT, 40, 2.2},
        EquationCase{"u16_flat8_enlarge", CV_16UC3, 65536, CV_8UC3, ImageMode::STANDARD_8_BIT, 80, 2.2},
        EquationCase{"f32_flat16", CV_32FC3, 1.0, CV_16UC3, ImageMode::RAW_16_BIT, 0, 1.0},
        EquationCase{"u16_noflat_gamma1", CV_16UC3, 65536, -1, ImageMode::STANDARD_8_BIT, 0, 1.0},
        EquationCase{"u8_flat8_shrink_gamma1", CV_8UC3, 256, CV_8UC3, ImageMode::STANDARD_8_BIT, 40, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- integer captures: the steps evaluated once per sample value, mapped over the image

namespace {

// An integer capture of 128 x 192 pixels: with `every_value`, each value of its depth at least
// once (a permutation, then random values); else random values in [lo, hi].
cv::Mat integer_capture(int depth, bool every_value, int lo, int hi, uint64_t seed) {
    // 128 * 192 * 3 = 73,728 samples, enough to hold each of the 65,536 values of 16 bits once
    // with 8,192 left for random ones. A smaller image would break the `every_value` promise.
    cv::Mat m(128, 192, CV_MAKETYPE(depth, 3));
    cv::RNG rng(seed);
    const int values = depth == CV_8U ? 256 : 65536;
    const size_t n = m.total() * 3;
    for (size_t i = 0; i < n; ++i) {
        // 40503 is odd, so multiplying by it modulo a power of two visits each value exactly once,
        // in scattered order: for 16 bits, index 1 gives 40503 and index 2 gives 81006 - 65536 =
        // 15470. The other branch adds 1 because uniform excludes its upper bound.
        int v = every_value ? (i < size_t(values) ? int((i * 40503u) % unsigned(values)) : rng.uniform(0, values))
                            : rng.uniform(lo, hi + 1);
        if (depth == CV_8U) {
            m.ptr<uint8_t>()[i] = static_cast<uint8_t>(v);
        } else {
            m.ptr<uint16_t>()[i] = static_cast<uint16_t>(v);
        }
    }
    return m;
}

// Tells the test below whether a reference result is one the production code must match or one it
// must refuse.
bool all_finite(const cv::Mat& m) {
    const float* v = m.ptr<float>();
    for (size_t i = 0; i < m.total() * m.channels(); ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

}  // namespace

// Runs 4 contents, 4 gammas, 2 sizes and 3 flat choices, 96 combinations. The reference decides
// what is expected of each: the same bits, or a refusal when its own result is not finite.
TEST(Equations, IntegerCapturesGiveTheElementWiseBitsForEveryValue) {
    FakeDecoder decoder;
    decoder.images["flat8"] = {make_capture(128, 192, CV_8UC3, 70, 256, 21), ImageMode::STANDARD_8_BIT};
    decoder.images["flat16"] = {make_capture(128, 192, CV_16UC3, 20000, 65536, 22), ImageMode::TIFF_16_BIT};
    struct Content {
        int depth;
        bool every_value;
        int lo, hi;  // the band of values when not every value occurs
    };
    int refused = 0, compared = 0;
    // The 8-bit band from 40 to 80 stays finite even at gamma 0.05 when there is no flat and no
    // scaling: 80 to the 20th power is about 1.2e38, below the float limit of 3.4e38, while 85
    // already exceeds it.
    for (const Content& content : {Content{CV_8U, true, 0, 0}, Content{CV_8U, false, 40, 80},
                                   Content{CV_16U, true, 0, 0}, Content{CV_16U, false, 3000, 9000}}) {
        const ImageMode mode = content.depth == CV_8U ? ImageMode::STANDARD_8_BIT : ImageMode::TIFF_16_BIT;
        const Decoded capture{integer_capture(content.depth, content.every_value, content.lo, content.hi, 5), mode};
        decoder.images["cap"] = capture;
        // Gamma 0.05 raises samples to the 20th power: beyond the float range for all but small values.
        for (double gamma : {1.0, 2.2, 0.45, 0.05}) {
            for (int64_t resolution : {0, 96}) {
                for (const char* flat_name : {"", "flat8", "flat16"}) {
                    SCOPED_TRACE(::testing::Message() << "depth " << content.depth << " every " << content.every_value
                                                      << " gamma " << gamma << " resolution " << resolution << " flat "
                                                      << flat_name);
                    std::optional<Decoded> flat;
                    std::optional<fs::path> flat_path;
                    if (*flat_name) {
                        flat = decoder.images.at(flat_name);
                        flat_path = flat_name;
                    }
                    const cv::Mat want = reference(capture, flat, resolution, gamma);
                    if (!all_finite(want)) {
                        ++refused;
                        // The text depends on the flat: its name is added only when one was used.
                        std::string message =
                            "Preprocessing gave non-finite values (NaN or infinity) for capture image: cap";
                        if (flat_path) message += std::string(" (flat-calibration image: ") + flat_name + ")";
                        EXPECT_EQ(morvane_capture::testing::error_message<ImageReadError>([&] {
                                      detail::preprocess_full_image("cap", flat_path, resolution, gamma);
                                  }),
                                  message);
                        continue;
                    }
                    ++compared;
                    const cv::Mat got = detail::preprocess_full_image("cap", flat_path, resolution, gamma);
                    ASSERT_EQ(got.size(), want.size());
                    ASSERT_EQ(got.type(), CV_32FC3);
                    // Compares bytes, so even a difference of one unit in the last place fails.
                    // This is stricter than the tolerance of 2 in the parameterised test.
                    EXPECT_EQ(std::memcmp(got.data, want.data, want.total() * want.elemSize()), 0);
                }
            }
        }
    }
    // Guards against a loop that exercises just one outcome. Only gamma 0.05 can overflow here,
    // which is 24 of the 96 combinations, so comparisons must outnumber refusals.
    EXPECT_GT(refused, 0);
    EXPECT_GT(compared, refused);
}

TEST(Equations, CacheEntriesHoldTheElementWiseBytes) {
    morvane_capture::testing::TempDir dir;
    const fs::path capture = dir / "IMG_1.tif", flat_file = dir / "flat.png";
    ASSERT_TRUE(cv::imwrite(capture.string(), integer_capture(CV_16U, true, 0, 0, 8)));
    ASSERT_TRUE(cv::imwrite(flat_file.string(), make_capture(128, 192, CV_8UC3, 70, 256, 9)));
    // The reference takes its pixels from the same reader, so the encoding and decoding of the
    // files cannot cause a difference.
    const auto [pixels, mode] = read_image(capture);
    const auto [flat_pixels, flat_mode] = read_image(flat_file);
    // Stops if the TIFF did not come back with 16-bit samples, since the test would then cover
    // another path.
    ASSERT_EQ(pixels.depth(), CV_16U);
    const fs::path cache = dir / STRIP_CACHE_DIRECTORY;
    for (double gamma : {1.0, 2.2}) {
        for (int64_t resolution : {0, 96}) {
            for (bool with_flat : {false, true}) {
                SCOPED_TRACE(::testing::Message() << gamma << " " << resolution << " " << with_flat);
                std::optional<fs::path> flat_path;
                std::optional<Decoded> flat;
                if (with_flat) {
                    flat_path = flat_file;
                    flat = Decoded{flat_pixels, flat_mode};
                }
                // The returned value is ignored; the call is made for the cache entry it writes,
                // which is read back below.
                load_processed_image(capture, flat_path,
                                     LoadOptions{.read_position = 0,
                                                 .resolution = resolution,
                                                 .strip_height = 1,
                                                 .gamma = gamma,
                                                 .corrected_directory = std::nullopt,
                                                 .cache_directory = cache,
                                                 .crop_box = std::nullopt,
                                                 .should_cancel = {}});
                const cv::Mat want = reference(Decoded{pixels, mode}, flat, resolution, gamma);
                const std::vector<int64_t> shape{want.rows, want.cols, 3};
                // The expected file is the header followed directly by the raw float bytes, row by
                // row. At full size the data is 128 * 192 * 3 * 4 = 294,912 bytes, and at 96 it is
                // 64 * 96 * 3 * 4 = 73,728.
                const std::string expected = support::npy_header("<f4", shape) +
                                             std::string(reinterpret_cast<const char*>(want.data),
                                                         want.total() * want.elemSize());
                // The key is computed from the same four inputs as the load, so it leads to the
                // entry of this combination.
                const std::string key = detail::cache_key(capture, flat_path, resolution, gamma);
                const std::string written =
                    morvane_capture::testing::read_file(detail::cache_entry(cache, key) / "processed.npy");
                EXPECT_EQ(written.size(), expected.size());
                // A plain boolean check, so a mismatch does not print both binary files.
                EXPECT_TRUE(written == expected);
            }
        }
    }
}

// With equal samples the subtraction leaves 0, 0 / 0.1 stays 0, and its power is 0, so only the
// offset remains. The final rounding must leave that offset unchanged for the exact comparison to
// hold.
TEST(Equations, ConstantCaptureGivesTheOffsetEverywhere) {
    FakeDecoder decoder;
    decoder.images["cap"] = {cv::Mat(48, 64, CV_16UC3, cv::Scalar(1234, 1234, 1234)), ImageMode::TIFF_16_BIT};
    cv::Mat got = detail::preprocess_full_image("cap", std::nullopt, 0, 2.2);
    for (size_t i = 0; i < got.total() * 3; ++i) ASSERT_EQ(got.ptr<float>()[i], 0.0001f);
}

TEST(Equations, EightBitFlatIsPoweredTwiceAndChannelsMixInPlace) {
    FakeDecoder decoder;
    decoder.images["cap"] = {make_capture(48, 64, CV_16UC3, 0, 65536, 3), ImageMode::TIFF_16_BIT};
    // A uniform scene is unchanged by the blur, so the differences below come from the power and
    // the channel mix.
    cv::Mat scene(48, 64, CV_8UC3, cv::Scalar(200, 120, 60));
    cv::Mat scene16;
    // 257 maps 255 to 65535, so both flats show the same scene at the full scale of their depth:
    // 200 becomes 51400.
    scene.convertTo(scene16, CV_16U, 257);
    decoder.images["flat8"] = {scene, ImageMode::STANDARD_8_BIT};
    decoder.images["flat16"] = {scene16, ImageMode::TIFF_16_BIT};
    decoder.images["flat8_as16"] = {scene, ImageMode::TIFF_16_BIT};
    cv::Mat with8 = detail::preprocess_full_image("cap", fs::path("flat8"), 0, 2.2);
    cv::Mat with16 = detail::preprocess_full_image("cap", fs::path("flat16"), 0, 2.2);
    cv::Mat mode_only = detail::preprocess_full_image("cap", fs::path("flat8_as16"), 0, 2.2);
    EXPECT_GT(cv::norm(with8, with16, cv::NORM_INF), 0.0);
    // The same 8-bit samples corrected differently only because of the decode mode.
    EXPECT_GT(cv::norm(with8, mode_only, cv::NORM_INF), 0.0);

    // A uniform capture leaves only the correction C: its three channels differ.
    decoder.images["flat_cap"] = {cv::Mat(48, 64, CV_16UC3, cv::Scalar(1000, 1000, 1000)), ImageMode::TIFF_16_BIT};
    // At gamma 1 the flat's channels become 1 - 51400, 1 - 30840 and 1 - 15420. Mixed in place
    // they are about -35223, -30389 and -30124, and the later steps keep them apart. A mix from
    // the old values would make all three equal.
    cv::Mat c = detail::preprocess_full_image("flat_cap", fs::path("flat16"), 0, 1.0);
    cv::Vec3f v = c.at<cv::Vec3f>(20, 30);
    EXPECT_NE(v[0], v[1]);
    EXPECT_NE(v[1], v[2]);
    EXPECT_NE(v[0], v[2]);
}

TEST(Equations, FlatShapeMismatchNamesBothFiles) {
    FakeDecoder decoder;
    decoder.images["a/cap.tif"] = {make_capture(48, 64, CV_16UC3, 0, 65536, 3), ImageMode::TIFF_16_BIT};
    decoder.images["a/flat.tif"] = {make_capture(40, 64, CV_16UC3, 0, 65536, 3), ImageMode::TIFF_16_BIT};
    for (int64_t resolution : {0, 32}) {
        try {
            detail::preprocess_full_image("a/cap.tif", fs::path("a/flat.tif"), resolution, 2.2);
            FAIL();
        } catch (const DatasetError& e) {
            // The sizes are those after scaling: at 32 the 64-wide images shrink by half, so 48
            // rows become 24 and 40 rows become 20.
            std::string want = resolution == 0 ? "(40, 64, 3) != a/cap.tif (48, 64, 3)" : "(20, 32, 3) != a/cap.tif (24, 32, 3)";
            EXPECT_EQ(std::string(e.what()),
                      "Flat-calibration image shape does not match its capture after scaling: a/flat.tif " + want);
        }
    }
}

TEST(Equations, RoundingTo15DecimalsMovesSomeValuesByOneUlp) {
    const double factor = 999999986991104.0;  // 1e15 as a 32-bit float
    EXPECT_EQ(static_cast<double>(1e15f), factor);
    int moved = 0, kept = 0;
    cv::RNG rng(5);
    for (int i = 0; i < 2000; ++i) {
        // The first three inputs are fixed: the offset itself, the top of the output range and a
        // plain middle value. The rest are random within that range.
        float a = i < 3 ? std::array<float, 3>{0.0001f, 1.0001f, 0.5f}[i] : rng.uniform(0.0001f, 1.0001f);
        // Both products and the quotient are exact in double before the single rounding to float.
        float product = static_cast<float>(static_cast<double>(a) * factor);
        float want = static_cast<float>(static_cast<double>(std::nearbyint(product)) / factor);
        float got = detail::round_15_decimals(a);
        ASSERT_EQ(std::memcmp(&got, &want, 4), 0) << a;
        (got == a ? kept : moved)++;
        // A value that does change may move only to a neighbouring float.
        if (got != a) {
            EXPECT_EQ(ulp_distance(got, a), 1);
        }
    }
    // Both outcomes must be common among the 2,000 inputs, or the test would not show that the
    // rounding has an effect on some values and spares most.
    EXPECT_GT(moved, 50);
    EXPECT_GT(kept, 1000);
    EXPECT_EQ(detail::round_15_decimals(0.0001f), 0.0001f);
}

TEST(Equations, ManyThreadsGiveTheBitsOfOne) {
    FakeDecoder decoder;
    decoder.images["cap"] = {make_capture(480, 640, CV_16UC3, 0, 65536, 9), ImageMode::TIFF_16_BIT};
    decoder.images["flat"] = {make_capture(480, 640, CV_8UC3, 60, 256, 10), ImageMode::STANDARD_8_BIT};
    for (const std::optional<fs::path>& flat : {std::optional<fs::path>("flat"), std::optional<fs::path>()}) {
        // Both thread settings are global, so each run sets them again before processing. The
        // first run, with one thread on each side, is the baseline for the others.
        auto run = [&](int threads, int chunk, int cv_threads) {
            cv::setNumThreads(cv_threads);
            detail::set_preprocess_parallelism_for_tests(threads, chunk);
            return detail::preprocess_full_image("cap", flat, 512, 2.2);
        };
        cv::Mat one = run(1, 0, 1);
        for (auto [threads, chunk, cv_threads] : {std::tuple{16, 0, 16}, std::tuple{16, 1, 16}, std::tuple{3, 7, 4}}) {
            cv::Mat many = run(threads, chunk, cv_threads);
            ASSERT_EQ(many.size(), one.size());
            EXPECT_EQ(std::memcmp(many.data, one.data, one.total() * one.elemSize()), 0)
                << threads << " " << chunk << " " << flat.has_value();
        }
    }
    // Puts the global settings back for later tests; a negative count returns OpenCV to its
    // default.
    detail::set_preprocess_parallelism_for_tests(0, 0);
    cv::setNumThreads(-1);
}

TEST(Equations, NonFiniteResultsAreRefused) {
    FakeDecoder decoder;
    cv::Mat base = make_capture(12, 16, CV_32FC3, 0.1, 1.0, 3);
    // Each value fails in its own way: NaN carries through, infinity ends as infinity divided by
    // infinity, and a negative base with the fractional exponent 1 / 2.2 gives NaN.
    const float values[] = {std::nanf(""), INFINITY, -0.5f};
    for (float bad : values) {
        cv::Mat img = base.clone();
        // One bad sample in one channel is enough to refuse the whole image.
        img.at<cv::Vec3f>(5, 7)[1] = bad;
        decoder.images["dir/capture.tif"] = {img, ImageMode::TIFF_16_BIT};
        try {
            detail::preprocess_full_image("dir/capture.tif", std::nullopt, 0, 2.2);
            FAIL() << bad;
        } catch (const ImageReadError& e) {
            EXPECT_STREQ(e.what(),
                         "Preprocessing gave non-finite values (NaN or infinity) for capture image: dir/capture.tif");
        }
    }
    decoder.images["ok.tif"] = {base, ImageMode::TIFF_16_BIT};
    cv::Mat flat = base.clone();
    // Here the capture is clean and only the flat holds a NaN, so the message must name both
    // files.
    flat.at<cv::Vec3f>(0, 0)[0] = std::nanf("");
    decoder.images["flat.tif"] = {flat, ImageMode::TIFF_16_BIT};
    try {
        detail::preprocess_full_image("ok.tif", fs::path("flat.tif"), 0, 2.2);
        FAIL();
    } catch (const ImageReadError& e) {
        EXPECT_STREQ(e.what(),
                     "Preprocessing gave non-finite values (NaN or infinity) for capture image: ok.tif "
                     "(flat-calibration image: flat.tif)");
    }
}

TEST(Equations, OversizedResolutionFailsBeforeResampling) {
    FakeDecoder decoder;
    decoder.images["tiny.png"] = {cv::Mat(3, 4, CV_8UC3, cv::Scalar(1, 2, 3)), ImageMode::STANDARD_8_BIT};
    try {
        // 4 x 3 at 100,000 would be 100,000 x 75,000, or 7.5 billion pixels. Three 8-bit channels
        // of that need 22.5 GB, so the size has to be refused by arithmetic alone.
        detail::preprocess_full_image("tiny.png", std::nullopt, 100000, 2.2);
        FAIL();
    } catch (const DatasetError& e) {
        EXPECT_STREQ(e.what(),
                     "Processing resolution 100,000 gives an image of 100,000 \u00d7 75,000 pixels; Capture supports up "
                     "to 1,073,741,824 pixels per image. Choose a lower processing resolution.");
    }
}

TEST(Equations, StopBeforeDecodingDecodesNothing) {
    FakeDecoder decoder;
    decoder.images["cap"] = {cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), ImageMode::STANDARD_8_BIT};
    // The callback asks to stop at its first call, so the exception must come before either image
    // is decoded; the counter confirms it.
    EXPECT_THROW(detail::preprocess_full_image("cap", std::nullopt, 0, 2.2, [] { return true; }), ProcessingCancelled);
    EXPECT_EQ(decoder.decodes.load(), 0);
    try {
        detail::check_cancelled([] { return true; });
    } catch (const ProcessingCancelled& e) {
        EXPECT_STREQ(e.what(), "Processing was stopped by the user");
    }
    // Without a callback the check must pass quietly, as calling an empty std::function would
    // throw.
    EXPECT_NO_THROW(detail::check_cancelled({}));
}
