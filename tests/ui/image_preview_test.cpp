/*
 * Checks how an image file becomes a preview, from the size arithmetic through file loading to
 * delivery by a background task. Many images are a flat fill with a red corner block, so reading
 * one or two pixels reveals a wrong orientation. Two loaders are compared:
 * load_quick_display_image gives an empty optional for files that it leaves alone, while
 * load_display_image takes on larger files and throws on failure. The task tests connect their
 * receivers before starting the work and then pump the event loop, which delivers the signals.
 */
#include "morvane_capture/ui/image_preview.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <QTest>
#include <QThreadPool>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/ui/image_preview_detail.h"
#include "support/image_fixtures.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fx = morvane_capture::testing;
namespace fs = std::filesystem;

namespace {

// An RGB image of `width` x `height` with the given colour, and a red block in the stored
// top-left corner so that orientation can be seen.
cv::Mat marked(int width, int height, cv::Scalar colour = {40, 90, 200}) {
    cv::Mat rgb(height, width, CV_8UC3, colour);
    // A tenth of each side but at least one pixel: 400 x 300 gets a block of 40 x 30, and 40 x 30
    // one of 4 x 3. The points probed by the tests depend on this size.
    rgb(cv::Rect(0, 0, std::max(1, width / 10), std::max(1, height / 10))).setTo(cv::Scalar(255, 0, 0));
    return rgb;
}

QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }

// Loose limits instead of equality, since JPEG coding and downscaling shift the pure red a little.
// The default fill of 40, 90, 200 lies far outside them.
bool reddish(const QColor& c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; }

std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// ---------------------------------------------------------------- fitting

TEST(PreviewFit, BindingSideInFullOtherSideClosestToTheAspect) {
    struct Case {
        QSize image, expected;
    };
    // The expected sizes imply a bound of 1600 x 1000. The tighter side is met exactly and the
    // other is rounded: 2000 x 3000 gives a width of 666.7, so 667, and 1600 x 1001 gives 1598.4,
    // so 1598. 100000 x 3 would come out 0.048 high and is held at 1. 800 x 600 already fits and
    // stays.
    const std::vector<Case> cases{
        {{3000, 100}, {1600, 53}},  {{100000, 3}, {1600, 1}}, {{1600, 1001}, {1598, 1000}},
        {{1601, 1000}, {1600, 999}}, {{800, 600}, {800, 600}}, {{2000, 3000}, {667, 1000}},
        {{3000, 2000}, {1500, 1000}}, {{1600, 1000}, {1600, 1000}}, {{3, 100000}, {1, 1000}},
        {{5000, 4000}, {1250, 1000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::detail::fit_within(c.image, ui::DEFAULT_PREVIEW_BOUND), c.expected)
            << c.image.width() << "x" << c.image.height();
    }
}

TEST(PreviewFit, FullDecodeReducesByOneFlooredScale) {
    struct Case {
        QSize image, expected;
    };
    // Five rows repeat sizes from the fit_within table with equal results, which ties the two
    // functions together there. For 6000 x 4000 the height decides: 1000 / 4000 is smaller than
    // 1600 / 6000, so the factor is 0.25.
    const std::vector<Case> cases{
        {{3000, 100}, {1600, 53}},   {{100000, 3}, {1600, 1}}, {{1600, 1001}, {1598, 1000}},
        {{1601, 1000}, {1600, 999}}, {{6000, 4000}, {1500, 1000}}, {{800, 600}, {800, 600}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ui::detail::full_decode_size(c.image, ui::DEFAULT_PREVIEW_BOUND), c.expected)
            << c.image.width() << "x" << c.image.height();
    }
}

TEST(PreviewFinish, OrientsSwapsTheSizeAndNeverEnlarges) {
    // Stored 400 x 300 with orientation 6: shown 300 x 400, the stored top-left at the top right.
    const auto turned = ui::detail::finish_preview(marked(400, 300), 6, QSize(400, 300), ui::DEFAULT_PREVIEW_BOUND);
    EXPECT_EQ(turned.image.size(), QSize(300, 400));
    EXPECT_EQ(turned.original_size, QSize(300, 400));
    EXPECT_EQ(turned.image.format(), QImage::Format_RGB888);
    // The 40 x 30 block becomes 30 wide and 40 high at the right edge, covering x 270 to 299 and y
    // 0 to 39.
    EXPECT_TRUE(reddish(pixel(turned.image, 295, 5)));
    EXPECT_FALSE(reddish(pixel(turned.image, 5, 5)));
    // A square never swaps; grey becomes RGB.
    const auto square = ui::detail::finish_preview(cv::Mat(50, 50, CV_8UC1, cv::Scalar(77)), 6, QSize(80, 60),
                                                   ui::DEFAULT_PREVIEW_BOUND);
    // The original size is swapped when turning changes the shape of the decoded pixels. A 50 x 50
    // image keeps its shape, so 80 x 60 stays as given even with orientation 6.
    EXPECT_EQ(square.original_size, QSize(80, 60));
    EXPECT_EQ(pixel(square.image, 10, 10), QColor(77, 77, 77));
    const auto small = ui::detail::finish_preview(marked(800, 600), 1, QSize(800, 600), ui::DEFAULT_PREVIEW_BOUND);
    EXPECT_EQ(small.image.size(), QSize(800, 600));
}

// ---------------------------------------------------------------- rgb view

TEST(PreviewRgbView, SharesThePaddedRowsInRgbOrder) {
    QImage image(5, 3, QImage::Format_RGB888);  // 15 bytes a row, padded to 16
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) image.setPixelColor(x, y, QColor(10 * x, 100 + y, 200));
    }
    const QImage shared = image;  // a second owner: the view must still not copy or detach
    // The padding gives the step check below its meaning: a view that assumed tightly packed rows
    // would start row 1 one byte early.
    ASSERT_EQ(image.bytesPerLine(), 16);
    const cv::Mat view = ui::rgb_view(shared);
    EXPECT_EQ(view.type(), CV_8UC3);
    EXPECT_EQ(view.size(), cv::Size(5, 3));
    EXPECT_EQ(view.step[0], 16u);
    // Equal addresses show that the view borrows the pixels, so the QImage has to outlive it. The
    // comparison with `image` shows that the two owners still share one buffer; a non-const bits()
    // call would have detached one of them.
    EXPECT_EQ(view.data, shared.constBits());
    EXPECT_EQ(view.data, image.constBits());
    // at() takes the row first: row 2, column 4 holds 10 x 4, 100 + 2 and 200.
    EXPECT_EQ(view.at<cv::Vec3b>(2, 4), cv::Vec3b(40, 102, 200));
    EXPECT_EQ(view.at<cv::Vec3b>(1, 0), cv::Vec3b(0, 101, 200));
}

TEST(PreviewRgbView, RefusesOtherFormats) {
    EXPECT_TRUE(ui::rgb_view(QImage()).empty());
    // BGR888 also has three bytes per pixel, so a view of it would look valid with red and blue
    // exchanged. The format itself has to be checked, not just the pixel size.
    for (QImage::Format format : {QImage::Format_BGR888, QImage::Format_RGB32, QImage::Format_Grayscale8}) {
        QImage image(4, 4, format);
        EXPECT_THROW(ui::rgb_view(image), std::invalid_argument) << format;
    }
}

// ---------------------------------------------------------------- quick path

class PreviewFiles : public ::testing::Test {
protected:
    fx::TempDir dir;
    fs::path file(const std::string& name) const { return dir.path() / name; }
};

TEST_F(PreviewFiles, QuickPathPixelLimitIsInclusive) {
    // Rows come first, so this is 5000 x 4000, exactly 20,000,000 pixels; one more column makes
    // 20,004,000. A flat JPEG stays far below the byte limit, which leaves the decision to the
    // pixel count.
    fx::write_jpeg(file("at.jpg"), cv::Mat(4000, 5000, CV_8UC3, cv::Scalar(90, 90, 90)));
    fx::write_jpeg(file("over.jpg"), cv::Mat(4000, 5001, CV_8UC3, cv::Scalar(90, 90, 90)));
    const auto at = ui::load_quick_display_image(file("at.jpg"));
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->image.size(), QSize(1250, 1000));
    EXPECT_EQ(at->original_size, QSize(5000, 4000));
    EXPECT_FALSE(ui::load_quick_display_image(file("over.jpg")).has_value());
}

TEST_F(PreviewFiles, QuickPathFileSizeLimitIsInclusive) {
    fx::write_png(file("small.png"), marked(120, 80));
    const std::string png = fx::read_file(file("small.png"));
    const auto padded = [&](std::size_t total) {
        // A PNG chunk takes 12 bytes beyond its data, for length, type and checksum, hence the
        // subtraction. The lower-case first letter marks the chunk as ancillary, so a decoder may
        // skip it and the picture remains 120 x 80.
        return fx::insert_png_chunk(png, "prIv", std::string(total - png.size() - 12, 'x'), -1);
    };
    fx::write_file(file("at.png"), padded(16777216));
    fx::write_file(file("over.png"), padded(16777217));
    ASSERT_EQ(fs::file_size(file("at.png")), 16777216u);
    const auto at = ui::load_quick_display_image(file("at.png"));
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->image.size(), QSize(120, 80));
    EXPECT_FALSE(ui::load_quick_display_image(file("over.png")).has_value());
    // Being too large for the quick path is not a failure: the full loader still shows the same
    // file.
    const auto full = ui::load_display_image(file("over.png"));
    EXPECT_EQ(full.image.size(), QSize(120, 80));
    EXPECT_EQ(full.original_size, QSize(120, 80));
    EXPECT_TRUE(reddish(pixel(full.image, 2, 2)));
}

TEST_F(PreviewFiles, UnreadableFilesHaveNoQuickPreview) {
    fx::write_file(file("text.png"), "not an image");
    fx::write_png_header_only(file("huge.png"), 40000, 30000);
    EXPECT_FALSE(ui::load_quick_display_image(file("missing.png")).has_value());
    EXPECT_FALSE(ui::load_quick_display_image(file("text.png")).has_value());
    EXPECT_FALSE(ui::load_quick_display_image(file("huge.png")).has_value());
    // A directory is also answered with an empty optional, not with an exception.
    EXPECT_FALSE(ui::load_quick_display_image(dir.path()).has_value());
}

// A TIFF is turned once by its orientation tag. Under a suffix the core reader offers to
// LibRaw first (camera raw formats are built on TIFF) the quick path leaves it to the full
// decode, which turns it the same way.
TEST_F(PreviewFiles, TiffOrientationIsAppliedOnce) {
    struct Case {
        const char* suffix;
        int orientation;
        QSize shown;
        QPoint mark;  // where the stored top-left corner is shown
    };
    // The stored block is 4 x 3. Orientation 3 moves it to x 36 to 39, y 27 to 29; orientation 6
    // moves it to x 27 to 29, y 0 to 3. Turning twice would bring orientation 3 back to the top
    // left, where the last check would find it, and would give orientation 6 a size of 40 x 30.
    const std::vector<Case> cases{
        {".tif", 3, {40, 30}, {37, 28}},    {".tif", 6, {30, 40}, {28, 2}},
        {".capture", 3, {40, 30}, {37, 28}}, {".capture", 6, {30, 40}, {28, 2}},
    };
    for (const Case& c : cases) {
        const std::string name = "o" + std::to_string(c.orientation) + c.suffix;
        SCOPED_TRACE(name);
        fx::write_tiff(file(name), marked(40, 30), c.orientation);
        const auto quick = ui::load_quick_display_image(file(name));
        EXPECT_EQ(quick.has_value(), std::string(c.suffix) == ".tif");
        const ui::PreviewResult result = quick ? *quick : ui::load_display_image(file(name));
        ASSERT_EQ(result.image.size(), c.shown);
        EXPECT_EQ(result.original_size, c.shown);
        EXPECT_TRUE(reddish(pixel(result.image, c.mark.x(), c.mark.y())));
        EXPECT_FALSE(reddish(pixel(result.image, 1, 1)));
    }
}

// A small DNG's first directory is its 16 x 12 preview: the size shown is the raw image's.
TEST_F(PreviewFiles, SmallRawFileShowsTheRawImageSize) {
    fx::write_dng(file("small.dng"));
    EXPECT_FALSE(ui::load_quick_display_image(file("small.dng")).has_value());
    const auto result = ui::load_display_image(file("small.dng"));
    EXPECT_EQ(result.original_size, QSize(64, 48));
    EXPECT_EQ(mc::image_dimensions(file("small.dng")), std::make_pair(int64_t{64}, int64_t{48}));
}

// A JPEG cut short, or whose scan lost its data, has no preview, as it has no image for
// processing.
TEST_F(PreviewFiles, TruncatedJpegHasNoPreview) {
    fx::write_jpeg(file("small.jpg"), marked(400, 300));
    fx::write_jpeg(file("large.jpg"), marked(6000, 4000));
    // The small file is within the quick path's pixel limit and the large one, at 24,000,000
    // pixels, is above it, so damage is tried on both routes. JPEG decoders commonly fill in
    // missing data and merely warn, so a decode that returns pixels does not prove that the file
    // is whole.
    for (const char* name : {"small.jpg", "large.jpg"}) {
        const std::string bytes = fx::read_file(file(name));
        const std::string cut = std::string("cut_") + name;
        const std::string lost = std::string("lost_") + name;
        fx::write_file(file(cut), bytes.substr(0, bytes.size() * 2 / 3));
        fx::write_file(file(lost), fx::damaged_jpeg(bytes, fx::JpegDamage::scan_cut_end_kept));
        for (const std::string& damaged : {cut, lost}) {
            SCOPED_TRACE(damaged);
            EXPECT_FALSE(ui::load_quick_display_image(file(damaged)).has_value());
            EXPECT_THROW(ui::load_display_image(file(damaged)), mc::ImageReadError);
        }
        // The undamaged files load, so the failures above come from the damage.
        EXPECT_NO_THROW(ui::load_display_image(file(name)));
    }
}

// ---------------------------------------------------------------- display previews

TEST_F(PreviewFiles, LargeOrientedJpegUsesTheReducedDecode) {
    fx::write_jpeg(file("portrait.jpg"), marked(6000, 4000), 6);
    EXPECT_FALSE(ui::load_quick_display_image(file("portrait.jpg")).has_value());
    const auto result = ui::load_display_image(file("portrait.jpg"));
    // The turned image is 4000 x 6000 and limited by its height: 4000 / 6 = 666.7, so 667. The
    // block, stored as 600 x 400, ends up about 67 wide and 100 high at the right edge.
    EXPECT_EQ(result.image.size(), QSize(667, 1000));
    EXPECT_EQ(result.original_size, QSize(4000, 6000));
    EXPECT_TRUE(reddish(pixel(result.image, 660, 10)));  // stored top-left is shown top-right
    EXPECT_FALSE(reddish(pixel(result.image, 10, 10)));
}

TEST_F(PreviewFiles, FullDecodeStretchesTheWholeImageToneRange) {
    // 16-bit, over the quick size limit: bands of 1000, 2000 and 3000.
    cv::Mat bands(1200, 2400, CV_16UC3);
    // Three bands of 800 columns become 200 each at a quarter of the width, so x = 100, 300 and
    // 500 lie in the middle of a band, away from edges blended by resampling.
    bands.colRange(0, 800).setTo(cv::Scalar::all(1000));
    bands.colRange(800, 1600).setTo(cv::Scalar::all(2000));
    bands.colRange(1600, 2400).setTo(cv::Scalar::all(3000));
    fx::write_tiff(file("bands.tif"), bands);
    // The samples take 1200 x 2400 x 3 x 2 = 17,280,000 bytes, but a compressing writer could
    // bring the file under the limit and onto the quick path, where this test would no longer
    // reach the full decode.
    ASSERT_GT(fs::file_size(file("bands.tif")), 16777216u);
    const auto result = ui::load_display_image(file("bands.tif"), QSize(600, 400));
    EXPECT_EQ(result.image.size(), QSize(600, 300));
    EXPECT_EQ(result.original_size, QSize(2400, 1200));
    EXPECT_EQ(pixel(result.image, 100, 150), QColor(0, 0, 0));
    // The range 1000 to 3000 is spread over 0 to 255. 2000 lies halfway, at 127.5, which is cut to
    // 127.
    EXPECT_EQ(pixel(result.image, 300, 150), QColor(127, 127, 127));
    EXPECT_EQ(pixel(result.image, 500, 150), QColor(255, 255, 255));

    // With a single value the range has no width to divide by; the expected result is black.
    cv::Mat flat(1200, 2400, CV_16UC3, cv::Scalar::all(1234));
    fx::write_tiff(file("flat.tif"), flat);
    const auto black = ui::load_display_image(file("flat.tif"), QSize(600, 400));
    EXPECT_EQ(pixel(black.image, 300, 150), QColor(0, 0, 0));
}

TEST_F(PreviewFiles, FullDecodeKeepsEightBitSamples) {
    // At 24,000,000 pixels this is over the quick limit. A stretch would turn 50, 100 and 150 into
    // 0, 127 and 255, so unchanged values show that 8-bit samples are not stretched.
    cv::Mat bands(4000, 6000, CV_8UC3);
    bands.colRange(0, 2000).setTo(cv::Scalar::all(50));
    bands.colRange(2000, 4000).setTo(cv::Scalar::all(100));
    bands.colRange(4000, 6000).setTo(cv::Scalar::all(150));
    fx::write_png(file("bands.png"), bands);
    const auto result = ui::load_display_image(file("bands.png"));
    EXPECT_EQ(result.image.size(), QSize(1500, 1000));
    EXPECT_EQ(pixel(result.image, 200, 500), QColor(50, 50, 50));
    EXPECT_EQ(pixel(result.image, 750, 500), QColor(100, 100, 100));
    EXPECT_EQ(pixel(result.image, 1300, 500), QColor(150, 150, 150));
}

TEST_F(PreviewFiles, NonFiniteFloatImagesFail) {
    cv::Mat nan(1000, 1500, CV_32FC3, cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
    cv::Mat inf(1000, 1500, CV_32FC3, cv::Scalar::all(0.5f));
    // One infinite channel in one pixel is enough to reject the image, with the same message as
    // for a file full of NaN.
    inf.at<cv::Vec3f>(10, 10)[1] = std::numeric_limits<float>::infinity();
    fx::write_tiff(file("nan.tif"), nan);
    fx::write_tiff(file("inf.tif"), inf);
    const std::string expected = "Cannot convert an image containing only non-finite values";
    for (const char* name : {"nan.tif", "inf.tif"}) {
        // 1500 x 1000 fits the default bound as it is, while 750 x 500 halves it, so the refusal
        // has to hold with and without downscaling.
        for (QSize bound : {ui::DEFAULT_PREVIEW_BOUND, QSize(750, 500)}) {
            try {
                ui::load_display_image(file(name), bound);
                ADD_FAILURE() << name << " gave a preview";
            } catch (const mc::ImageReadError& e) {
                EXPECT_EQ(e.what(), expected) << name;
            }
        }
    }
}

// A PNG declaring width x height whose pixel data is an empty IDAT chunk.
void write_png_declaring(const fs::path& path, uint32_t width, uint32_t height) {
    fx::write_png_header_only(path, width, height);
    std::string bytes = fx::read_file(path);
    for (const char* type : {"IDAT", "IEND"}) {
        // An empty chunk is a zero length, the type and a checksum. The PNG checksum covers type
        // and data but not the length, so here it runs over the four letters of the type, and it
        // is stored high byte first.
        bytes += std::string(4, '\0') + type;
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
        for (int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<char>((crc >> shift) & 0xFF));
    }
    fx::write_file(path, bytes);
}

TEST_F(PreviewFiles, OversizedAndMissingFilesFail) {
    // The file itself is tiny, so the refusal has to come from the declared 1,200,000,000 pixels,
    // which exceed the 1,073,741,824 named in the message.
    write_png_declaring(file("huge.png"), 40000, 30000);
    EXPECT_FALSE(ui::load_quick_display_image(file("huge.png")).has_value());
    EXPECT_EQ(message_of([&] { ui::load_display_image(file("huge.png")); }),
              "Image huge.png is 40,000 \u00d7 30,000 pixels; Capture supports up to 1,073,741,824 pixels per "
              "image. Use a smaller source image.");
    EXPECT_THROW(ui::load_display_image(file("huge.png")), mc::DatasetError);
    EXPECT_THROW(ui::load_display_image(file("missing.png")), mc::ImageReadError);
}

TEST(PreviewRange, SkipsNaNOverTheWholeBuffer) {
    cv::Mat a(2, 3, CV_32FC3, cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()));
    a.at<cv::Vec3f>(0, 1) = {4.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()};
    a.at<cv::Vec3f>(1, 2) = {9.5f, 1.0f, 0.0f};
    // Minimum and maximum come from different pixels, and the NaN stored next to -2 must not
    // disturb them. With nothing but NaN there is no range, which is answered by a pair of NaN
    // instead of an exception.
    EXPECT_EQ(morvane_capture::sample_range(a), std::make_pair(-2.0, 9.5));
    const auto none = morvane_capture::sample_range(cv::Mat(2, 2, CV_32FC3, cv::Scalar::all(NAN)));
    EXPECT_TRUE(std::isnan(none.first) && std::isnan(none.second));
    cv::Mat big(3, 4, CV_16UC3, cv::Scalar(7, 8, 9));
    // A column range is a view whose rows are not adjacent in memory. The result spans the
    // channels: 7 comes from the first and 9 from the third.
    EXPECT_EQ(morvane_capture::sample_range(big.colRange(1, 3)), std::make_pair(7.0, 9.0));
}

// ---------------------------------------------------------------- raw thumbnails

TEST(PreviewRawThumbnail, MalformedThumbnailsGiveNothing) {
    std::vector<unsigned char> rgb(4 * 3 * 3, 200);
    using Kind = ui::detail::RawThumbnail::Kind;
    // 4 x 3 pixels of three 8-bit colours make 36 bytes, the length of the buffer. `with` copies
    // this valid thumbnail before changing it, so a rejection is due to that change alone.
    const ui::detail::RawThumbnail good{Kind::bitmap, 4, 3, 3, 8, rgb.data(), rgb.size()};
    const auto decoded = ui::detail::decode_raw_thumbnail(good);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->pixels.size(), cv::Size(4, 3));
    EXPECT_EQ(decoded->pixels.type(), CV_8UC3);

    auto with = [&](auto change) {
        ui::detail::RawThumbnail t = good;
        change(t);
        return ui::detail::decode_raw_thumbnail(t);
    };
    using T = ui::detail::RawThumbnail;
    // The length has to match exactly. One byte too few would mean reading past the end, and one
    // too many means that the stated layout does not describe the data.
    EXPECT_FALSE(with([](T& t) { t.data_size -= 1; }));
    EXPECT_FALSE(with([](T& t) { t.data_size += 1; }));
    EXPECT_FALSE(with([](T& t) { t.colors = 4; }));
    EXPECT_FALSE(with([](T& t) { t.bits = 16; }));
    EXPECT_FALSE(with([](T& t) { t.width = 0; }));
    EXPECT_FALSE(with([](T& t) { t.height = -3; }));
    EXPECT_FALSE(with([](T& t) { t.kind = Kind::other; }));
    // Multiplied in 32 bits, these sides would wrap to 0, so a size check needs a wider type or a
    // limit on the sides.
    EXPECT_FALSE(with([](T& t) { t.width = 1 << 30; t.height = 1 << 30; }));
    EXPECT_FALSE(with([](T& t) { t.kind = Kind::jpeg; }));  // not JPEG bytes
    EXPECT_FALSE(with([](T& t) { t.kind = Kind::jpeg; t.data_size = 0; }));
    // One colour needs 4 x 3 x 1 = 12 bytes. The result stays single-channel at this stage;
    // finish_preview turns grey into RGB.
    const auto grey = with([](T& t) { t.colors = 1; t.data_size = 12; });
    ASSERT_TRUE(grey.has_value());
    EXPECT_EQ(grey->pixels.type(), CV_8UC1);
}

TEST_F(PreviewFiles, JpegThumbnailKeepsItsOwnOrientation) {
    fx::write_jpeg(file("thumb.jpg"), marked(64, 48), 6);
    const std::string bytes = fx::read_file(file("thumb.jpg"));
    using Kind = ui::detail::RawThumbnail::Kind;
    // Holds a pointer into `bytes`, which therefore has to live until decoding is done.
    const ui::detail::RawThumbnail jpeg{Kind::jpeg, 64, 48, 3, 8,
                                        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()};
    const auto decoded = ui::detail::decode_raw_thumbnail(jpeg);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->exif_orientation, 6);
    EXPECT_EQ(decoded->pixels.size(), cv::Size(64, 48));  // not turned yet: finishing turns it
}

// The DNG fixture carries a 16 x 12 preview that LibRaw hands out as a bitmap thumbnail; the
// whole image is 64 x 48 stored. The thumbnail is not turned, so the size follows it.
TEST_F(PreviewFiles, RawThumbnailWithTheWholeImageSize) {
    for (int orientation : {0, 6}) {
        fx::write_dng(file("x.dng"), orientation);
        const auto result = ui::detail::load_embedded_raw_preview(file("x.dng"), ui::DEFAULT_PREVIEW_BOUND);
        ASSERT_TRUE(result.has_value()) << orientation;
        EXPECT_EQ(result->image.size(), QSize(16, 12));
        // Turning by orientation 6 would make this 48 x 64. Reporting 64 x 48 keeps the size in
        // the same 4:3 shape as the 16 x 12 thumbnail beside it.
        EXPECT_EQ(result->original_size, QSize(64, 48)) << orientation;
        EXPECT_EQ(pixel(result->image, 8, 6), QColor(128, 128, 128));
    }
}

TEST_F(PreviewFiles, RawThumbnailStageRefusesOrdinaryFiles) {
    fx::write_png(file("plain.png"), marked(40, 30));
    EXPECT_FALSE(ui::detail::load_embedded_raw_preview(file("plain.png"), ui::DEFAULT_PREVIEW_BOUND).has_value());
    EXPECT_FALSE(ui::detail::load_embedded_raw_preview(file("missing.nef"), ui::DEFAULT_PREVIEW_BOUND).has_value());
}

// ---------------------------------------------------------------- background task

struct Outcome {
    std::vector<int> loaded_ids, failed_ids;
    std::vector<QString> messages;
    std::vector<QSize> sizes;
};

// The receiver is the context of both connections: Qt runs the slots in its thread, queued if the
// signal comes from another one, and drops them once it is destroyed. So `out` needs no lock, but
// it is held by reference and has to outlive the connections.
void connect_outcome(const ui::PreviewLoadTask& task, QObject* receiver, Outcome& out) {
    QObject::connect(task.load_signals(), &ui::PreviewLoadSignals::loaded, receiver,
                     [&out](int id, const QImage& image, const QSize& size) {
                         out.loaded_ids.push_back(id);
                         out.sizes.push_back(size);
                         EXPECT_FALSE(image.isNull());
                     });
    QObject::connect(task.load_signals(), &ui::PreviewLoadSignals::failed, receiver,
                     [&out](int id, const QString& message) {
                         out.failed_ids.push_back(id);
                         out.messages.push_back(message);
                     });
}

TEST(PreviewLoadTask, ReportsExactlyOneSignalWithItsRequestNumber) {
    QObject receiver;
    Outcome out;
    // The three tasks end in different ways: with a result, with an exception that carries a text,
    // and with a thrown int that carries none and is reported with an empty message.
    auto ok = std::make_shared<ui::PreviewLoadTask>(4, "a.png", [](const fs::path&) {
        return ui::PreviewResult{QImage(8, 6, QImage::Format_RGB888), QSize(80, 60)};
    });
    auto dataset = std::make_shared<ui::PreviewLoadTask>(5, "b.png", [](const fs::path&) -> ui::PreviewResult {
        throw mc::DatasetError("Image b.png is too large.");
    });
    auto odd = std::make_shared<ui::PreviewLoadTask>(6, "c.png", [](const fs::path&) -> ui::PreviewResult { throw 42; });
    // Connected before any task starts, since a signal sent earlier would be lost.
    for (const auto& task : {ok, dataset, odd}) connect_outcome(*task, &receiver, out);
    for (const auto& task : {ok, dataset, odd}) ui::start_preview_task(task);
    ASSERT_TRUE(QTest::qWaitFor([&] { return out.loaded_ids.size() + out.failed_ids.size() == 3; }, 5000));
    // The wait above ends at the third signal. Once the pool is idle, flushing the queue brings in
    // any surplus signal, which the exact comparisons below would then catch.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();  // any signal beyond one per task
    EXPECT_EQ(out.loaded_ids, std::vector<int>{4});
    EXPECT_EQ(out.sizes, std::vector<QSize>{QSize(80, 60)});
    ASSERT_EQ(out.failed_ids.size(), 2u);
    // The pool may finish the two failing tasks in either order, so messages are matched by
    // request number and not by position.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(out.messages[i], out.failed_ids[i] == 5 ? QString("Image b.png is too large.") : QString());
    }
    EXPECT_EQ(dataset->path(), fs::path("b.png"));  // still readable after delivery
}

TEST(PreviewLoadTask, DefaultLoaderIsTheDisplayPreview) {
    fx::TempDir dir;
    fx::write_png(dir.path() / "p.png", marked(3200, 1000));
    QObject receiver;
    Outcome out;
    auto task = std::make_shared<ui::PreviewLoadTask>(9, dir.path() / "p.png");
    connect_outcome(*task, &receiver, out);
    ui::start_preview_task(task);
    // Waits for either outcome, so a failed load ends the wait at once instead of using up the
    // timeout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !out.loaded_ids.empty() || !out.failed_ids.empty(); }, 10000));
    EXPECT_EQ(out.loaded_ids, std::vector<int>{9});
    EXPECT_EQ(out.sizes, std::vector<QSize>{QSize(3200, 1000)});
}

// The user goes away while the loader still runs: the task finishes on its own and its
// signal reaches nobody.
TEST(PreviewLoadTask, OutlivesItsUser) {
    // The loader captures these by reference, so they stand outside the inner block and remain
    // valid until the pool is done.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> finished{false};
    Outcome out;
    {
        auto receiver = std::make_unique<QObject>();
        std::map<int, std::shared_ptr<ui::PreviewLoadTask>> pending;
        // The loader cannot return until `release` is set, so the receiver and the map are gone
        // first whatever the thread timing. The predicate also covers a release that comes before
        // the wait begins.
        auto task = std::make_shared<ui::PreviewLoadTask>(1, "x.png", [&](const fs::path&) {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return release; });
            finished = true;
            return ui::PreviewResult{QImage(2, 2, QImage::Format_RGB888), QSize(2, 2)};
        });
        connect_outcome(*task, receiver.get(), out);
        pending[1] = task;
        // Moved in, so clearing the map drops the test's last reference and the task has to be
        // kept alive by whatever runs it.
        ui::start_preview_task(std::move(task));
        receiver.reset();
        pending.clear();
    }
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    QThreadPool::globalInstance()->waitForDone();
    // Deferred deletions are requested by type, since a plain flush may hold them back. The second
    // call then delivers what is still queued, so an empty list afterwards means that the signal
    // found no receiver, not that it was still waiting.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents();  // the finished task's signal
    EXPECT_TRUE(finished);
    EXPECT_TRUE(out.loaded_ids.empty());
}

}  // namespace

// Queued signals and QTest::qWaitFor need an application object, which GoogleTest's stock main
// does not create.
int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
