/*
 * Checks the image readers against files generated on the spot: that pixels arrive upright, as
 * three RGB channels and at the right depth, and that image_dimensions reports the size read_image
 * really delivers. Other tests cut, damage or falsify files and pin the exception type, the exact
 * message and the nested cause. Limits on pixels, metadata and memory are tried with headers that
 * declare far more than the file holds. Several tests change state that outlives a single call,
 * such as the LibRaw fault hook or the standard error descriptor, and put it back before they go
 * on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <jpeglib.h>
#include <libraw/libraw.h>
#include <tiffio.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/support/paths.h"
#include "support/image_fixtures.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using namespace morvane_capture::testing;

namespace {

// One generated file together with the size the readers must report for it. The label is the file
// name and shows up in the trace of a failure.
struct Fixture {
    std::string label;
    fs::path path;
    int width;   // decoded (upright) size
    int height;
};

// Anything but 8 or 16 means 32-bit float, so callers pass only 8, 16 or 32.
int depth_of(int bits) { return bits == 8 ? CV_8U : bits == 16 ? CV_16U : CV_32F; }

// Every supported format, orientation 1-8, depth and channel layout, stored 6 x 4.
std::vector<Fixture> make_fixtures(const fs::path& dir) {
    std::vector<Fixture> out;
    const int w = 6, h = 4;
    // Each orientation yields 12 PNG, 9 TIFF and 2 JPEG files; eight orientations and the two raw
    // files make 186.
    for (int orientation = 1; orientation <= 8; ++orientation) {
        // Orientations 5 to 8 include a quarter turn, so the stored 6 x 4 image is 4 x 6 when
        // upright.
        const bool swapped = orientation >= 5;
        const int uw = swapped ? h : w, uh = swapped ? w : h;
        for (int bits : {8, 16}) {
            for (int channels : {1, 3, 4}) {
                const cv::Mat rgb = pattern_rgb(w, h, depth_of(bits), channels);
                for (auto place : {ExifPlace::before_pixels, ExifPlace::after_pixels}) {
                    // The name carries every loop variable; leaving one out would let a later file
                    // overwrite an earlier one that is still in the list.
                    const std::string name = "png_o" + std::to_string(orientation) + "_" + std::to_string(bits) + "_c" +
                                             std::to_string(channels) +
                                             (place == ExifPlace::before_pixels ? "_pre" : "_post") + ".png";
                    write_png(dir / name, rgb, orientation, place);
                    out.push_back({name, dir / name, uw, uh});
                }
            }
        }
        for (int bits : {8, 16, 32}) {
            for (int channels : {1, 3, 4}) {
                const std::string name = "tif_o" + std::to_string(orientation) + "_" + std::to_string(bits) + "_c" +
                                         std::to_string(channels) + ".tif";
                write_tiff(dir / name, pattern_rgb(w, h, depth_of(bits), channels), orientation);
                out.push_back({name, dir / name, uw, uh});
            }
        }
        for (int channels : {1, 3}) {
            const std::string name = "jpg_o" + std::to_string(orientation) + "_c" + std::to_string(channels) + ".jpg";
            write_jpeg(dir / name, pattern_rgb(w, h, CV_8U, channels), orientation);
            out.push_back({name, dir / name, uw, uh});
        }
    }
    write_dng(dir / "raw.dng");
    out.push_back({"raw.dng", dir / "raw.dng", 64, 48});
    // Orientation 6 is a quarter turn, hence 48 x 64 for a raw image that is 64 x 48 untagged.
    write_dng(dir / "raw_o6.dng", 6);
    out.push_back({"raw_o6.dng", dir / "raw_o6.dng", 48, 64});
    return out;
}

}  // namespace

TEST(ImageIoRead, HeaderSizeEqualsDecodedSizeForEveryFormatAndOrientation) {
    TempDir dir;
    for (const Fixture& f : make_fixtures(dir.path())) {
        SCOPED_TRACE(f.label);
        const auto [image, mode] = read_image(f.path);
        EXPECT_EQ(image.cols, f.width);
        EXPECT_EQ(image.rows, f.height);
        // Holds for the grey and the RGBA fixtures too: grey is spread over three channels and
        // alpha is dropped.
        EXPECT_EQ(image.channels(), 3);
        // Compared with the decoded image, not with the fixture, since callers rely on the two
        // functions agreeing.
        const auto dims = image_dimensions(f.path);
        EXPECT_EQ(dims.first, image.cols);
        EXPECT_EQ(dims.second, image.rows);
    }
}

TEST(ImageIoRead, ModeAndChannelOrderPerRoute) {
    TempDir dir;
    struct Case {
        std::string name;
        int depth;
        ImageMode mode;
        double r, g, b;
        double tolerance;
    };
    // The mode follows the depth rather than the container: a 16-bit PNG and a float TIFF both
    // report TIFF_16_BIT, while the pixel depth stays what was stored. Lossless files must match
    // exactly; JPEG gets a tolerance of 6, and the float case 1e-6 because values such as 10/255
    // are rounded when stored as 32-bit floats.
    const std::vector<Case> cases = {
        {"p8.png", CV_8U, ImageMode::STANDARD_8_BIT, 10, 20, 30, 0},
        {"p16.png", CV_16U, ImageMode::TIFF_16_BIT, 1000, 2000, 3000, 0},
        {"t8.tif", CV_8U, ImageMode::STANDARD_8_BIT, 10, 20, 30, 0},
        {"t16.tiff", CV_16U, ImageMode::TIFF_16_BIT, 1000, 2000, 3000, 0},
        {"tf.tif", CV_32F, ImageMode::TIFF_16_BIT, 10 / 255.0, 20 / 255.0, 30 / 255.0, 1e-6},
        {"j.jpg", CV_8U, ImageMode::STANDARD_8_BIT, 10, 20, 30, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A uniform image keeps JPEG's colour exact enough to check the channel order.
        cv::Mat rgb(8, 8, CV_MAKETYPE(c.depth, 3), cv::Scalar(c.r, c.g, c.b));
        // A deep copy is needed: assigning a cv::Mat shares its pixels, and a writer that swapped
        // channels in place would then change both.
        const cv::Mat given = rgb.clone();
        if (c.name.ends_with(".png")) write_png(dir / c.name, rgb);
        if (c.name.ends_with(".jpg")) write_jpeg(dir / c.name, rgb);
        // A search instead of a suffix test, so that it covers .tif and .tiff.
        if (c.name.find(".tif") != std::string::npos) write_tiff(dir / c.name, rgb);
        EXPECT_EQ(cv::norm(rgb, given, cv::NORM_INF), 0.0);  // the writer left the image alone
        const auto [image, mode] = read_image(dir / c.name);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(image.depth(), c.depth);
        ASSERT_EQ(image.channels(), 3);
        // Converting to double allows one comparison to serve 8-bit, 16-bit and float images.
        cv::Mat as_double;
        image.convertTo(as_double, CV_64FC3);
        const cv::Vec3d px = as_double.at<cv::Vec3d>(0, 0);
        EXPECT_NEAR(px[0], c.r, c.tolerance);
        EXPECT_NEAR(px[1], c.g, c.tolerance);
        EXPECT_NEAR(px[2], c.b, c.tolerance);
    }
}

TEST(ImageIoRead, GreyIsRepeatedAndAlphaDropped) {
    TempDir dir;
    write_png(dir / "grey.png", pattern_rgb(6, 4, CV_8U, 1));
    write_png(dir / "rgba.png", pattern_rgb(6, 4, CV_16U, 4));
    const cv::Mat grey = read_image(dir / "grey.png").first;
    EXPECT_EQ(grey.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 10, 10));
    // Coordinates are row, then column, so this is the bottom right pixel; the grey value 108 must
    // stand in all three channels.
    EXPECT_EQ(grey.at<cv::Vec3b>(3, 5), cv::Vec3b(40 + 35 + 33, 40 + 35 + 33, 40 + 35 + 33));
    const cv::Mat rgba = read_image(dir / "rgba.png").first;
    EXPECT_EQ(rgba.type(), CV_16UC3);
    // The 16-bit samples come through unscaled when the fourth channel is dropped.
    EXPECT_EQ(rgba.at<cv::Vec3w>(0, 0), cv::Vec3w(1000, 2000, 3000));
}

TEST(ImageIoRead, BmpPnmAndWebpAreReadByContentAtEightBits) {
    TempDir dir;
    const cv::Mat rgb = pattern_rgb(5, 3, CV_8U, 3);
    const cv::Mat grey = pattern_rgb(5, 3, CV_8U, 1);
    cv::Mat grey16(3, 5, CV_16UC1);
    // The samples run from 0x12B4 in steps of 0x0101 up to 0x20C2. Every low byte is above 0x80,
    // so a reader that rounds to 8 bits would be off by one from a reader that takes the high
    // byte.
    for (int i = 0; i < 15; ++i) grey16.at<uint16_t>(i / 5, i % 5) = static_cast<uint16_t>(0x1234 + 0x0101 * i + 0x80);
    cv::Mat bits = cv::Mat::zeros(3, 5, CV_8UC1);
    // Two set pixels in opposite areas of the image show up an inverted bitmap or a shifted row; a
    // set bit is expected to come back as 255.
    bits.at<uchar>(0, 1) = bits.at<uchar>(2, 4) = 255;
    const auto repeated = [](const cv::Mat& one) {
        cv::Mat three;
        cv::merge(std::vector<cv::Mat>{one, one, one}, three);
        return three;
    };
    cv::Mat grey16_high;  // the high byte of each sample
    // convertTo rounds to the nearest integer, and the offset turns that into taking the high
    // byte: 0x12B4 is 4788, divided by 256 is 18.70, less 0.5 is 18.20, which gives 18 or 0x12.
    // Without the offset the result would be 19.
    grey16.convertTo(grey16_high, CV_8U, 1.0 / 256.0, -0.5);
    struct Case {
        std::string name;  // the suffix says nothing: every file is identified by its content
        std::string format;
        std::string mode;
        cv::Mat written;  // RGB or grey, as cv::imwrite gets it after the channel swap
        std::vector<int> params;
        cv::Mat expected;  // RGB, 8 bits
    };
    // The mode is what the header says, not what read_image returns: the 8-bit grey BMP is a
    // palette image, "P", yet decodes to plain RGB. WebP is written at quality 101, which is
    // lossless, so it can be compared exactly too.
    const std::vector<Case> cases = {
        {"c24.bmp", "BMP", "RGB", rgb, {}, rgb},
        {"c8.bmp", "BMP", "P", grey, {}, repeated(grey)},
        {"c.ppm", "PNM", "RGB", rgb, {}, rgb},
        {"c.pgm", "PNM", "L", grey, {}, repeated(grey)},
        {"c16.pgm", "PNM", "I;16", grey16, {}, repeated(grey16_high)},
        {"c.pbm", "PNM", "1", bits, {}, repeated(bits)},
        {"c.ppm.dat", "PNM", "RGB", rgb, {}, rgb},
        {"c.webp", "WEBP", "RGB", rgb, {cv::IMWRITE_WEBP_QUALITY, 101}, rgb},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat bgr = c.written.clone();
        // Only colour images need the swap that cv::imencode expects; the one-channel ones are
        // encoded as cloned.
        if (bgr.channels() == 3) cv::cvtColor(c.written, bgr, cv::COLOR_RGB2BGR);
        std::vector<uchar> bytes;
        // cv::imencode picks the format from the extension and has none for .dat, so c.ppm.dat is
        // encoded as PPM and merely stored under the odd name.
        const std::string ext = c.name.ends_with(".dat") ? ".ppm" : c.name.substr(c.name.rfind('.'));
        ASSERT_TRUE(cv::imencode(ext, bgr, bytes, c.params));
        write_file(dir / c.name, std::string(bytes.begin(), bytes.end()));

        const ImageHeader header = open_image(dir / c.name);
        EXPECT_EQ(header.format, c.format);
        EXPECT_EQ(header.mode, c.mode);
        EXPECT_EQ(header.width, 5);
        EXPECT_EQ(header.height, 3);
        EXPECT_TRUE(is_readable_image(dir / c.name));
        EXPECT_EQ(image_dimensions(dir / c.name), std::make_pair(int64_t{5}, int64_t{3}));
        const auto [image, mode] = read_image(dir / c.name);
        EXPECT_EQ(mode, ImageMode::STANDARD_8_BIT);
        ASSERT_EQ(image.type(), CV_8UC3);
        EXPECT_EQ(cv::norm(image, c.expected, cv::NORM_INF), 0.0);
    }
    // A 16-bit grey mask keeps its own samples for the content check.
    const cv::Mat samples = read_stored_grey_samples(dir / "c16.pgm");
    EXPECT_EQ(samples.type(), CV_16UC1);
    EXPECT_EQ(cv::norm(samples, grey16, cv::NORM_INF), 0.0);
}

TEST(ImageIoRead, CameraRawIsDecodedByLibRawAtItsFullSize) {
    TempDir dir;
    write_dng(dir / "shot.dng");
    // The codec sees the small preview of the first directory...
    const ImageHeader header = open_image(dir / "shot.dng");
    // A DNG is a TIFF container, which is why the codec names that format and stops at the 16 x 12
    // preview.
    EXPECT_EQ(header.format, "TIFF");
    EXPECT_EQ(header.width, 16);
    EXPECT_EQ(header.height, 12);
    // ...while the reader and the size agree on the raw image.
    const auto [image, mode] = read_image(dir / "shot.dng");
    EXPECT_EQ(mode, ImageMode::RAW_16_BIT);
    EXPECT_EQ(image.type(), CV_16UC3);
    EXPECT_EQ(image_dimensions(dir / "shot.dng"), std::make_pair(int64_t{64}, int64_t{48}));
}

TEST(ImageIoRead, CodecOrientationMatchesOpenCvForAllJpegOrientations) {
    TempDir dir;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        SCOPED_TRACE(orientation);
        const fs::path p = dir / ("o" + std::to_string(orientation) + ".jpg");
        write_jpeg(p, pattern_rgb(12, 8, CV_8U, 3), orientation);
        // With IMREAD_COLOR OpenCV applies the EXIF orientation itself, which makes its result an
        // independent reference for all eight values.
        cv::Mat expected = cv::imread(p.string(), cv::IMREAD_COLOR);
        cv::cvtColor(expected, expected, cv::COLOR_BGR2RGB);
        const auto [image, mode] = read_image(p);
        EXPECT_EQ(mode, ImageMode::STANDARD_8_BIT);
        // An assertion, because cv::norm throws on images of different sizes and would hide which
        // orientation went wrong.
        ASSERT_EQ(image.size(), expected.size());
        EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
    }
}

TEST(ImageIoRead, PixelCountPolicyOnHeaders) {
    TempDir dir;
    const std::string long_tail = " pixels; Capture supports up to 1,073,741,824 pixels per image. Use a smaller source image.";
    struct Case {
        std::string name;
        uint32_t width, height;
        std::string message;  // empty: accepted
    };
    // Two limits meet here. 32,768 x 32,768 is exactly 1,073,741,824 pixels and passes; one more
    // row gets the long message with the sizes. Above 2,147,483,648 pixels the short message takes
    // over: 50,000 x 30,000 is 1.5 billion and still long, 50,000 x 50,000 is 2.5 billion and
    // short. wide31.png lies exactly on the second limit and still gets the long one.
    const std::vector<Case> cases = {
        {"edge.png", 32768, 32768, ""},
        {"over.png", 32768, 32769, "Image over.png is 32,768 \u00d7 32,769" + long_tail},
        {"zero.png", 640, 0, "Image zero.png is 640 \u00d7 0" + long_tail},
        {"huge.png", 50000, 50000, "Image dimensions exceed Capture's supported size: huge.png"},
        {"wide.jpg", 50000, 30000, "Image wide.jpg is 50,000 \u00d7 30,000" + long_tail},
        {"huge.jpg", 50000, 50000, "Image dimensions exceed Capture's supported size: huge.jpg"},
        // Sizes the format libraries refuse on sight still reach the policy.
        {"zero_high.tif", 640, 0, "Image zero_high.tif is 640 \u00d7 0" + long_tail},
        {"zero_wide.tif", 0, 480, "Image zero_wide.tif is 0 \u00d7 480" + long_tail},
        {"wide31.png", 2147483648u, 1, "Image wide31.png is 2,147,483,648 \u00d7 1" + long_tail},
        {"wide32.png", 4294967295u, 8, "Image dimensions exceed Capture's supported size: wide32.png"},
        // Sides whose product does not fit in 64 bits.
        {"square32.png", 4294967295u, 4294967295u, "Image dimensions exceed Capture's supported size: square32.png"},
        {"square40.pgm", 0, 0, "Image dimensions exceed Capture's supported size: square40.pgm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        // The file contents follow from the suffix. The PGM ignores the zero sizes of its table
        // entry and declares a million million pixels a side; JPEG stores sides in 16 bits, so its
        // cases must stay below 65,536.
        if (c.name.ends_with(".png"))
            write_png_header_only(p, c.width, c.height);
        else if (c.name.ends_with(".pgm"))
            write_file(p, "P5\n1000000000000 1000000000000\n255\n");
        else if (c.name.ends_with(".tif"))
            write_tiff_declaring(p, c.width, c.height);
        else
            write_jpeg_header_only(p, static_cast<uint16_t>(c.width), static_cast<uint16_t>(c.height));
        if (c.message.empty()) {
            const ImageHeader h = open_image(p);
            EXPECT_EQ(h.width, c.width);
            EXPECT_EQ(h.height, c.height);
            EXPECT_EQ(image_dimensions(p), std::make_pair(int64_t{c.width}, int64_t{c.height}));
            // Discovery and sizes read headers only: this file has no pixel data to decode.
            EXPECT_EQ(discover_dataset(dir.path()).images.size(), 1u);
            // Each file goes before the next case, because discover_dataset reads the whole
            // folder: a leftover would change the count, or raise an error that names the wrong
            // file.
            fs::remove(p);
            continue;
        }
        // Runs one entry point and demands the DatasetError with the message of this case. An
        // exception of another type is not caught here and fails the test by itself.
        auto expect_policy = [&](auto&& call, const char* what) {
            SCOPED_TRACE(what);
            try {
                call();
                ADD_FAILURE() << "no error";
            } catch (const DatasetError& e) {
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        };
        expect_policy([&] { open_image(p); }, "open_image");
        expect_policy([&] { image_dimensions(p); }, "image_dimensions");
        expect_policy([&] { read_image(p); }, "read_image");
        // This function answers false for damaged or missing files, but an image beyond the limits
        // makes it throw like the others.
        expect_policy([&] { is_readable_image(p); }, "is_readable_image");
        expect_policy([&] { discover_dataset(dir.path()); }, "discover_dataset");
        fs::remove(p);
    }

    // The codec's own reason, kept as the cause, counts the pixels exactly.
    write_png_header_only(dir / "square32.png", 4294967295u, 4294967295u);
    try {
        open_image(dir / "square32.png");
        ADD_FAILURE() << "no error";
    } catch (const DatasetError& e) {
        try {
            std::rethrow_exception(nested_cause(e));
        } catch (const std::overflow_error& cause) {
            // 4,294,967,295 squared lies just below 2^64 and far beyond the signed 64-bit range,
            // so the exact figure in the text shows that the product did not wrap around.
            EXPECT_EQ(std::string(cause.what()),
                      "Image size (18446744065119617025 pixels) exceeds limit of 2147483648 pixels");
        } catch (...) {
            ADD_FAILURE() << "no overflow_error cause";
        }
    }
}

namespace {

// Runs f and returns the message of its ImageReadError with the nested cause, which may be null.
// Without an error the placeholder text makes the caller's comparison fail; other exception types
// pass through.
template <class F>
std::pair<std::string, std::exception_ptr> error_of(F&& f) {
    try {
        f();
    } catch (const ImageReadError& e) {
        return {e.what(), nested_cause(e)};
    }
    return {"<no ImageReadError>", nullptr};
}

// With errno_value 0 any std::system_error will do; otherwise the code has to match in number and
// in category, here the generic one.
bool cause_is_system_error(const std::exception_ptr& cause, int errno_value = 0) {
    // Rethrowing a null exception_ptr is undefined, so a missing cause has to be answered first.
    if (!cause) return false;
    try {
        std::rethrow_exception(cause);
    } catch (const std::system_error& e) {
        return errno_value == 0 || e.code() == std::error_code(errno_value, std::generic_category());
    } catch (...) {
    }
    return false;
}

}  // namespace

TEST(ImageIoRead, ErrorsNameTheResolvedFileWithTheirCause) {
    TempDir dir;
    // read_image names files by their resolved path, so the expected texts are built on the
    // resolved folder.
    const std::string root = support::resolve_path(dir.path()).string();
    write_file(dir / "text.png", "not an image at all");
    write_file(dir / "text.raw", "not an image either");

    // The suffix settles the wording even for a file that does not exist: .tif speaks of a TIFF
    // image, .jpg further down gets the general sentence.
    auto [missing_tif, missing_tif_cause] = error_of([&] { read_image(dir / "missing.tif"); });
    EXPECT_EQ(missing_tif, "Could not read TIFF image: " + root + "/missing.tif");
    EXPECT_TRUE(cause_is_system_error(missing_tif_cause, ENOENT));

    // For a file that exists but is no PNG there is no underlying exception to hand on, so the
    // cause is null.
    auto [text_png, text_png_cause] = error_of([&] { read_image(dir / "text.png"); });
    EXPECT_EQ(text_png, "OpenCV could not read PNG image: " + root + "/text.png");
    EXPECT_FALSE(text_png_cause);

    auto [missing_jpg, missing_jpg_cause] = error_of([&] { read_image(dir / "missing.jpg"); });
    EXPECT_EQ(missing_jpg, "Could not decode image " + root + "/missing.jpg");
    EXPECT_TRUE(cause_is_system_error(missing_jpg_cause, ENOENT));

    // No errno is given, as the point is only that the cause is a system error. The message says
    // nothing of a RAW decoder, unlike the one forced below on the same file.
    auto [text_raw, text_raw_cause] = error_of([&] { read_image(dir / "text.raw"); });
    EXPECT_EQ(text_raw, "Could not decode image " + root + "/text.raw");
    EXPECT_TRUE(cause_is_system_error(text_raw_cause));

    {
        // The hook is asked at each named LibRaw step; a nonzero answer stands in for that step's
        // result and 0 lets it run as usual. Failing open_file with an unspecified error, rather
        // than LibRaw not recognising the file, is what adds the decoder's text to the message.
        detail::set_libraw_fault_hook_for_tests(
            [](std::string_view step) { return step == "open_file" ? int(LIBRAW_UNSPECIFIED_ERROR) : 0; });
        auto [raw_error, raw_cause] = error_of([&] { read_image(dir / "text.raw"); });
        // Cleared at once, since the hook would otherwise stay in force for every later read.
        detail::set_libraw_fault_hook_for_tests({});
        EXPECT_EQ(raw_error, "Could not decode image " + root + "/text.raw; RAW decoder error: " +
                                 libraw_strerror(LIBRAW_UNSPECIFIED_ERROR));
        EXPECT_TRUE(cause_is_system_error(raw_cause));
    }

    // Files cut short: refused with a sentence, never decoded with made-up pixels.
    write_jpeg(dir / "full.jpg", pattern_rgb(64, 48, CV_8U, 3));
    write_png(dir / "full.png", pattern_rgb(64, 48, CV_8U, 3));
    const std::string jpg = read_file(dir / "full.jpg");
    // Half the file keeps the headers and loses the end of the scan, which is why the size can
    // still be read below.
    write_file(dir / "cut.jpg", jpg.substr(0, jpg.size() / 2));
    auto [cut_jpg, cut_jpg_cause] = error_of([&] { read_image(dir / "cut.jpg"); });
    EXPECT_EQ(cut_jpg, "Could not decode image " + root + "/cut.jpg; the file ends before its image data is complete");
    ASSERT_TRUE(cut_jpg_cause);
    try {
        std::rethrow_exception(cut_jpg_cause);
    } catch (const ImageCodecError& e) {
        // The outer message tells the user what is wrong with the file; the codec's own wording is
        // kept in the cause.
        EXPECT_EQ(std::string(e.what()), "Image file is truncated: " + root + "/cut.jpg");
    }
    EXPECT_EQ(image_dimensions(dir / "cut.jpg"), std::make_pair(int64_t{64}, int64_t{48}));  // headers intact
    const std::string png = read_file(dir / "full.png");
    write_file(dir / "cut.png", png.substr(0, png.size() / 2));
    // A PNG cut short gets the same sentence as a file that is no PNG at all; the TIFF and PNG
    // routes do not add a reason here.
    EXPECT_EQ(error_of([&] { read_image(dir / "cut.png"); }).first, "OpenCV could not read PNG image: " + root + "/cut.png");

    // The shape reads rows, columns, channels, so a Mat of 4 rows, 6 columns and two channels
    // gives (4, 6, 2). The path appears as it was passed in, not resolved.
    auto [shape, shape_cause] =
        error_of([&] { detail::require_rgb(cv::Mat(4, 6, CV_8UC2), dir / "two.png"); });
    EXPECT_EQ(shape, "Expected an RGB image, got shape (4, 6, 2): " + (dir / "two.png").string());
}

// A JPEG whose pixels libjpeg had to fill in is refused on every route that decodes it, as one
// cut short is; warnings after which every pixel is still decoded leave it as it was.
TEST(ImageIoRead, JpegWithLostPixelDataIsRefused) {
    TempDir dir;
    const std::string root = support::resolve_path(dir.path()).string();
    // Large enough that libjpeg-turbo would take its fast Huffman decoder in the middle of the scan.
    cv::Mat bgr;
    cv::cvtColor(pattern_rgb(256, 192, CV_8U, 3), bgr, cv::COLOR_RGB2BGR);
    // Two encodings of the same picture: the second has restart markers at an interval of 4,
    // without which there would be no marker to falsify.
    std::vector<uchar> plain, restarts;
    ASSERT_TRUE(cv::imencode(".jpg", bgr, plain));
    ASSERT_TRUE(cv::imencode(".jpg", bgr, restarts, {cv::IMWRITE_JPEG_RST_INTERVAL, 4}));
    struct Case {
        std::string name;
        JpegDamage damage;
        bool with_restarts;
        std::string reason;  // libjpeg's; empty: readable, the same pixels as the whole file
    };
    // The first three kinds of damage cost pixels and must be refused with libjpeg's own text as
    // the reason. The last two also disturb the file, but every pixel can still be decoded, so
    // they must read exactly like the undamaged one.
    const std::vector<Case> cases = {
        {"cut_third.jpg", JpegDamage::scan_cut_end_kept, false, "Corrupt JPEG data: premature end of data segment"},
        {"bad_code.jpg", JpegDamage::corrupt_scan, false, "Corrupt JPEG data: bad Huffman code"},
        {"lost_restart.jpg", JpegDamage::wrong_restart_marker, true, "Corrupt JPEG data: found marker 0xd3 instead of RST0"},
        {"stray_bytes.jpg", JpegDamage::bytes_before_marker, false, ""},
        {"zero_scan_fields.jpg", JpegDamage::zeroed_scan_parameters, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uchar>& good = c.with_restarts ? restarts : plain;
        // Written anew for each case from the same encoding the damaged copy is made of, so the
        // two files differ in nothing but the damage.
        write_file(dir / "whole.jpg", std::string(good.begin(), good.end()));
        const fs::path p = dir / c.name;
        write_file(p, damaged_jpeg(std::string(good.begin(), good.end()), c.damage));
        // All three decoding routes are compared, as each could treat a libjpeg warning in its own
        // way.
        if (c.reason.empty()) {
            EXPECT_EQ(cv::norm(read_image(p).first, read_image(dir / "whole.jpg").first, cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(read_stored_grey_samples(p), read_stored_grey_samples(dir / "whole.jpg"), cv::NORM_INF), 0.0);
            EXPECT_EQ(cv::norm(detail::decode_jpeg_checked(p, 8), detail::decode_jpeg_checked(dir / "whole.jpg", 8),
                               cv::NORM_INF),
                      0.0);
            continue;
        }
        // A capture, a mask's contents and a reduced preview.
        auto [message, cause] = error_of([&] { read_image(p); });
        EXPECT_EQ(message, "Could not decode image " + root + "/" + c.name + "; its image data is damaged");
        ASSERT_TRUE(cause);
        try {
            std::rethrow_exception(cause);
        } catch (const ImageCodecError& e) {
            EXPECT_EQ(std::string(e.what()), "Could not decode the pixels of " + root + "/" + c.name + ": " + c.reason);
        }
        // The std::function wrappers give both lambdas one type, which the braced list of the loop
        // requires.
        for (auto decode : {std::function<void()>([&] { read_stored_grey_samples(p); }),
                            std::function<void()>([&] { detail::decode_jpeg_checked(p, 8); })}) {
            try {
                decode();
                ADD_FAILURE() << "decoded";
            } catch (const ImageCodecError& e) {
                // Called directly, these functions name the path as given, while the cause inside
                // read_image above carries the resolved one.
                EXPECT_EQ(std::string(e.what()), "Could not decode the pixels of " + p.string() + ": " + c.reason);
            }
        }
        EXPECT_EQ(image_dimensions(p), std::make_pair(int64_t{256}, int64_t{192}));  // headers intact
    }
}

namespace {

// Ends the process after decoding `p` with `room` bytes of address space beyond what the
// process holds: 0 out of memory, 1 a decode error, 2 another error, 3 decoded, 4 no limit.
// No destructor runs at the end, so the test's folder `scratch` is removed here.
[[noreturn]] void decode_with_room_and_exit(const fs::path& p, size_t room, const fs::path& scratch) {
    // Stays 4 unless the limit was really set, so a system that refuses the measurement or the
    // limit cannot pass for a result of the decoder.
    int outcome = 4;
    long pages = 0;
    // The first number in statm is the size of the whole address space in pages, the same quantity
    // RLIMIT_AS restricts.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    const bool measured = statm && std::fscanf(statm, "%ld", &pages) == 1;
    if (statm) std::fclose(statm);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_AS, &limit);
    // Kept so that the limit can be lifted again before remove_all, which needs memory of its own.
    const struct rlimit previous = limit;
    // Pages times page size is what the process holds now, and room comes on top: 25,000 pages of
    // 4,096 bytes and a room of 1,000,000 give a limit of 103,400,000 bytes. Only the soft limit
    // is changed, so it may be raised again later.
    limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
    if (measured && ::setrlimit(RLIMIT_AS, &limit) == 0) {
        try {
            detail::decode_jpeg_checked(p);
            outcome = 3;
        } catch (const std::bad_alloc&) {
            outcome = 0;
        } catch (const ImageCodecError&) {
            outcome = 1;
        } catch (...) {
            outcome = 2;
        }
        ::setrlimit(RLIMIT_AS, &previous);
    }
    // The overload with an error code keeps a failed clean-up from throwing, which would replace
    // the exit status the test is waiting for.
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    ::_exit(outcome);
}

}  // namespace

// Running out of memory inside libjpeg is no fault of the file: it leaves as such, never as a
// damaged file.
TEST(ImageIoRead, JpegDecoderOutOfMemoryIsNotDamage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#endif
    TempDir dir;
    // Progressive: libjpeg holds all the coefficients, some 18 MB here, and allocates them
    // after the caller has allocated the 18 MB image.
    const int width = 3000, height = 2000;
    cv::Mat noise(height, width, CV_8UC3);
    // The upper bound is exclusive, so the noise covers all byte values from 0 to 255.
    cv::randu(noise, 0, 256);
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(".jpg", noise, encoded, {cv::IMWRITE_JPEG_PROGRESSIVE, 1}));
    const fs::path p = dir / "progressive.jpg";
    write_file(p, std::string(encoded.begin(), encoded.end()));
    // Room for the file's bytes and the image, and 8 MB more, counted from the size of a new
    // process that has run this test alone: one that ran others keeps memory they freed mapped,
    // and the decoder would find its room there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test program afresh for the child, which runs this test up
    // to this line and so has its own folder and JPEG. The room is the file size plus 3 x 3000 x
    // 2000 = 18,000,000 bytes for the image plus 8,388,608. The coefficients need some 18 MB and
    // cannot fit into what is left, so the child has to end with 0.
    EXPECT_EXIT(decode_with_room_and_exit(p, encoded.size() + size_t{3} * width * height + (size_t{8} << 20), dir.path()),
                ::testing::ExitedWithCode(0), "")
        << "0: out of memory, 1: a decode error, 2: another error, 3: decoded, 4: no limit";
}

namespace {

// What `f` writes to standard error, at its descriptor (std::cerr and stderr alike).
std::string standard_error_of(const std::function<void()>& f) {
    // Both streams are emptied first; text still waiting in a buffer would otherwise land in the
    // sink and be blamed on f.
    std::cerr.flush();
    std::fflush(stderr);
    std::FILE* sink = std::tmpfile();
    // Keeps the real standard error under another number while descriptor 2 points to the
    // temporary file.
    const int saved = ::dup(2);
    ::dup2(::fileno(sink), 2);
    // f has to handle its own exceptions, because the lines that put descriptor 2 back are reached
    // only when it returns.
    f();
    // Flushed while descriptor 2 is still the sink; after the switch back this text would appear
    // on the real standard error and be missing from the result.
    std::cerr.flush();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    // The duplicated descriptor shares its file position with the sink, which therefore stands at
    // the end of what was written.
    std::rewind(sink);
    std::string text;
    // An int, since EOF has to stay distinct from the byte 0xFF.
    for (int c; (c = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(sink);
    return text;
}

}  // namespace

// A BMP, PNM or WebP that OpenCV cannot decode leaves none of OpenCV's text on standard error,
// and the error says whether the file ends inside its image data.
TEST(ImageIoRead, OpenCvFormatsThatFailSayWhyQuietly) {
    TempDir dir;
    const std::string root = support::resolve_path(dir.path()).string();
    cv::Mat bgr;
    cv::cvtColor(pattern_rgb(40, 30, CV_8U, 3), bgr, cv::COLOR_RGB2BGR);
    const cv::Mat grey = pattern_rgb(40, 30, CV_8U, 1);
    cv::Mat grey16;
    // Multiplying by 257 spreads 0 to 255 over the full 16 bits, 255 becoming 65,535.
    grey.convertTo(grey16, CV_16U, 257.0);
    cv::Mat bits = cv::Mat::zeros(30, 40, CV_8UC1);
    bits.at<uchar>(3, 5) = 255;
    struct Case {
        std::string name;
        cv::Mat written;  // encoded by OpenCV, then cut to two thirds; empty: `text` as it is
        std::string text;
        std::string reason;
    };
    const std::string cut_short = "; the file ends before its image data is complete";
    // The six encoded files lose their last third and must be reported as cut short. The text PGM
    // is complete in length but has a letter where a number belongs, so it must be called damaged
    // instead.
    const std::vector<Case> cases = {
        {"c24.bmp", bgr, "", cut_short},
        {"c8.bmp", grey, "", cut_short},
        {"c.ppm", bgr, "", cut_short},
        {"c16.pgm", grey16, "", cut_short},
        {"c.pbm", bits, "", cut_short},
        {"c.webp", bgr, "", cut_short},
        {"letters.pgm", {}, "P2\n2 2\n255\n1 2 x 4\n", "; its image data is damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = dir / c.name;
        if (c.written.empty()) {
            write_file(p, c.text);
        } else {
            std::vector<uchar> bytes;
            ASSERT_TRUE(cv::imencode(p.extension().string(), c.written, bytes, {cv::IMWRITE_WEBP_QUALITY, 101}));
            // The product comes before the division. The 24-bit BMP has 54 header bytes and 30
            // rows of 120, so 3,654 bytes become 2,436: the header survives, with 19 whole rows.
            write_file(p, std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 2 / 3)));
        }
        std::string message, grey_message;
        // Both readers run inside one capture, so a single line printed by either of them breaks
        // the comparison with the empty text.
        const std::string written = standard_error_of([&] {
            message = error_of([&] { read_image(p); }).first;
            try {
                read_stored_grey_samples(p);
            } catch (const ImageCodecError& e) {
                // If nothing is thrown, grey_message stays empty and the comparison below fails.
                grey_message = e.what();
            }
        });
        EXPECT_EQ(written, "");
        EXPECT_EQ(message, "Could not decode image " + root + "/" + c.name + c.reason);
        // The lower-level reader names the path as given and adds no libjpeg-style reason for
        // these formats.
        EXPECT_EQ(grey_message, c.reason == cut_short ? "Image file is truncated: " + p.string()
                                                      : "Could not decode the pixels of " + p.string());
    }
    // Only the decode's own text is held back.
    EXPECT_EQ(standard_error_of([] { std::cerr << "still shown" << std::endl; }), "still shown\n");
}

// A raw file LibRaw opens but cannot decode is refused: the codec would only see the small
// preview of its first directory, at another size than image_dimensions reports.
TEST(ImageIoRead, RawFileLibRawCannotDecodeIsRefused) {
    TempDir dir;
    write_dng(dir / "shot.dng");
    const std::string shown = support::resolve_path(dir / "shot.dng").string();
    // The file itself is good and opens; the failure is injected at each of the three steps that
    // follow the opening, with three error codes each.
    for (const char* step : {"unpack", "dcraw_process", "dcraw_make_mem_image"}) {
        for (int code : {int(LIBRAW_DATA_ERROR), int(LIBRAW_FILE_UNSUPPORTED), int(LIBRAW_IO_ERROR)}) {
            SCOPED_TRACE(std::string(step) + " " + std::to_string(code));
            detail::set_libraw_fault_hook_for_tests(
                [&](std::string_view s) { return s == step ? code : 0; });
            auto [message, cause] = error_of([&] { read_image(dir / "shot.dng"); });
            // The hook refers to the loop variables, so it must be gone before the iteration ends.
            detail::set_libraw_fault_hook_for_tests({});
            EXPECT_EQ(message, "Could not decode image " + shown + "; RAW decoder error: " + libraw_strerror(code));
            EXPECT_TRUE(cause);
        }
    }
    EXPECT_EQ(image_dimensions(dir / "shot.dng"), std::make_pair(int64_t{64}, int64_t{48}));

    // Running out of memory is no fault of the file: it leaves as such, never as a decode error.
    for (const char* step : {"unpack", "dcraw_process", "dcraw_make_mem_image"}) {
        SCOPED_TRACE(step);
        detail::set_libraw_fault_hook_for_tests(
            [&](std::string_view s) { return s == step ? int(LIBRAW_UNSUFFICIENT_MEMORY) : 0; });
        EXPECT_THROW(read_image(dir / "shot.dng"), std::bad_alloc);
        detail::set_libraw_fault_hook_for_tests({});
    }
    // As LibRaw says it elsewhere: ENOMEM from the image in memory, and a processing that lost its
    // working image and still reported success.
    for (const auto& [step, code] : {std::pair<const char*, int>{"dcraw_make_mem_image", ENOMEM},
                                     std::pair<const char*, int>{"image_allocation", 1}}) {
        SCOPED_TRACE(step);
        // Unlike the loop above, the fault here is not LibRaw's own out-of-memory code, yet the
        // caller must see the same std::bad_alloc.
        detail::set_libraw_fault_hook_for_tests([&](std::string_view s) { return s == step ? code : 0; });
        EXPECT_THROW(read_image(dir / "shot.dng"), std::bad_alloc);
        detail::set_libraw_fault_hook_for_tests({});
    }
}

TEST(ImageIoRead, LatePngMetadataWalk) {
    TempDir dir;
    const cv::Mat rgb = pattern_rgb(6, 4, CV_8U, 3);
    write_png(dir / "late8.png", rgb, 8, ExifPlace::after_pixels);
    // The eXIf chunk stands behind the pixel data, where the header does not reach, so its
    // orientation has to be found by walking the remaining chunks. Orientation 8 turns 6 x 4 into
    // 4 x 6.
    EXPECT_EQ(detail::png_orientation_after_header(dir / "late8.png"), 8);
    EXPECT_EQ(image_dimensions(dir / "late8.png"), std::make_pair(int64_t{4}, int64_t{6}));

    // A chunk whose data would run past the end of the file.
    write_png(dir / "plain.png", rgb);
    std::string png = read_file(dir / "plain.png");
    // IEND has no data and takes 12 bytes: four each for length, type and checksum.
    std::string truncated = png.substr(0, png.size() - 12);  // drop IEND
    // The length field reads 0x1000, or 4,096 bytes, and only the five of "short" follow. The
    // explicit count of 8 keeps the zero bytes of the field.
    truncated += std::string("\x00\x00\x10\x00tEXt", 8) + "short";
    write_file(dir / "truncated.png", truncated);
    try {
        detail::png_orientation_after_header(dir / "truncated.png");
        ADD_FAILURE() << "no error";
    } catch (const ImageCodecError& e) {
        EXPECT_EQ(std::string(e.what()), "Truncated PNG metadata: " + (dir / "truncated.png").string());
    }

    // An EXIF chunk too large to read: the walk refuses it and the size comes from a decode.
    std::string big = exif_block_with_orientation(6).substr(6);
    // The front is still a valid block with orientation 6; the zeros merely push it 100 bytes past
    // the limit, so size is the sole reason to refuse it.
    big.resize(detail::MAX_EXIF_BYTES + 100, '\0');
    write_file(dir / "bigexif.png", insert_png_chunk(read_file(dir / "plain.png"), "eXIf", big, -1));
    // A different type from the truncated case: std::invalid_argument here, ImageCodecError there.
    EXPECT_THROW(detail::png_orientation_after_header(dir / "bigexif.png"), std::invalid_argument);
    // The expected size is taken from the decode, not written as numbers, because the point is
    // that both functions agree on a block this large.
    const auto decoded = read_image(dir / "bigexif.png").first;
    EXPECT_EQ(image_dimensions(dir / "bigexif.png"), std::make_pair(int64_t{decoded.cols}, int64_t{decoded.rows}));
    // The same block before the pixel data: the file opens, its orientation is unknown.
    write_file(dir / "bigexif_pre.png", insert_png_chunk(read_file(dir / "plain.png"), "eXIf", big, 1));
    EXPECT_TRUE(open_image(dir / "bigexif_pre.png").exif_oversized);
    EXPECT_TRUE(is_readable_image(dir / "bigexif_pre.png"));
    const auto decoded_pre = read_image(dir / "bigexif_pre.png").first;
    EXPECT_EQ(image_dimensions(dir / "bigexif_pre.png"),
              std::make_pair(int64_t{decoded_pre.cols}, int64_t{decoded_pre.rows}));
}

namespace {

// Bytes this process has read through read(2) and its relatives so far.
long long bytes_read_by_process() {
    // Returns -1 when the file cannot be opened or has no rchar entry, which the caller checks
    // before trusting the difference.
    std::FILE* io = std::fopen("/proc/self/io", "r");
    if (!io) return -1;
    long long value = -1;
    char key[32];
    long long number = 0;
    // Each entry is a name and a number. The width of 31 leaves room for the closing zero in key.
    while (std::fscanf(io, "%31s %lld", key, &number) == 2) {
        if (std::strcmp(key, "rchar:") == 0) {
            value = number;
            break;
        }
    }
    std::fclose(io);
    return value;
}

}  // namespace

TEST(ImageIoRead, LargePngHeaderReadsChunkHeadsOnly) {
    TempDir dir;
    // Noise does not compress: a few megabytes in hundreds of 8 KB pixel chunks, no eXIf.
    cv::Mat rgb(600, 800, CV_16UC3);
    // The bound is exclusive, so all 16-bit values occur. 800 x 600 pixels of 6 bytes are
    // 2,880,000 bytes before compression.
    cv::randu(rgb, cv::Scalar::all(0), cv::Scalar::all(65536));
    write_png(dir / "large.png", rgb);
    const auto size = static_cast<long long>(fs::file_size(dir / "large.png"));
    // Guards the premise: if the noise were ever stored much smaller, the limit of a fiftieth
    // below would mean little.
    ASSERT_GT(size, 2'000'000);
    const long long before = bytes_read_by_process();
    ASSERT_GE(before, 0) << "/proc/self/io is not available";
    // No eXIf chunk is present, so the walk has to pass every pixel chunk before it can answer
    // with the default of 1.
    EXPECT_EQ(detail::png_orientation_after_header(dir / "large.png"), 1);
    EXPECT_EQ(image_dimensions(dir / "large.png"), std::make_pair(int64_t{800}, int64_t{600}));
    // With about 2.9 million bytes in the file the allowance is near 58,000 for both calls
    // together; reading the pixel data even once would exceed it many times over.
    const long long spent = bytes_read_by_process() - before;
    // The walk and the header together: a few small reads per chunk, not the pixel data.
    EXPECT_LT(spent, size / 50) << spent << " of " << size << " bytes read";
}

TEST(ImageIoRead, StoredGreyUsesBt601LumaWithoutOrientation) {
    cv::Mat rgb(1, 3, CV_8UC3);
    rgb.at<cv::Vec3b>(0, 0) = {255, 0, 0};
    rgb.at<cv::Vec3b>(0, 1) = {0, 255, 0};
    rgb.at<cv::Vec3b>(0, 2) = {0, 0, 255};
    const cv::Mat grey = luma_bt601(rgb);
    // The weights are 0.299, 0.587 and 0.114. Full red gives 76.2, green 149.7 and blue 29.1,
    // rounded to 76, 150 and 29.
    EXPECT_EQ(grey.at<uint8_t>(0, 0), 76);
    EXPECT_EQ(grey.at<uint8_t>(0, 1), 150);
    EXPECT_EQ(grey.at<uint8_t>(0, 2), 29);

    TempDir dir;
    // Read upright, this file would be 4 x 6; the stored reader must leave it at 6 x 4.
    write_png(dir / "turned.png", pattern_rgb(6, 4, CV_8U, 3), 6, ExifPlace::before_pixels);
    const cv::Mat stored = read_stored_grey8(dir / "turned.png");
    EXPECT_EQ(stored.type(), CV_8UC1);
    EXPECT_EQ(stored.cols, 6);
    EXPECT_EQ(stored.rows, 4);
    write_png(dir / "grey16.png", pattern_rgb(6, 4, CV_16U, 1));
    const cv::Mat samples = read_stored_grey_samples(dir / "grey16.png");
    EXPECT_EQ(samples.type(), CV_16UC1);
    // Still 1000: the samples are neither scaled to 8 bits nor stretched.
    EXPECT_EQ(samples.at<uint16_t>(0, 0), 1000);
}

TEST(ImageIoRead, ConcurrentReadsAndSizes) {
    TempDir dir;
    const std::vector<Fixture> fixtures = make_fixtures(dir.path());
    // Atomic because all eight threads may raise it. The threads only count, and the one
    // expectation is evaluated after they have been joined.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value, since the loop goes on changing it while the thread runs;
        // everything else outlives the threads.
        threads.emplace_back([&, t] {
            // Steps of 3 from eight starting points make the threads overlap: 0, 3 and 6 share
            // files, as do 1, 4 and 7, and 2 and 5. From index 3 on each file is read by at least
            // two threads.
            for (size_t i = static_cast<size_t>(t); i < fixtures.size(); i += 3) {
                const auto size = image_dimensions(fixtures[i].path);
                const cv::Mat image = read_image(fixtures[i].path).first;
                if (size.first != image.cols || size.second != image.rows) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

namespace {

// The upright image a reader must return for stored pixels with EXIF orientation 1, 3 or 6.
cv::Mat upright(const cv::Mat& stored, int orientation) {
    // Any value other than 3 or 6 gives a plain copy, so this helper is right for 1, 3 and 6 alone
    // and would need more branches for the mirrored orientations.
    cv::Mat out;
    if (orientation == 3) cv::rotate(stored, out, cv::ROTATE_180);
    else if (orientation == 6) cv::rotate(stored, out, cv::ROTATE_90_CLOCKWISE);
    else out = stored.clone();
    return out;
}

}  // namespace

// TIFF orientation is applied once, whichever route decodes the file: the depth-preserving
// one (.tif) or the codec after LibRaw declines it (any other suffix).
TEST(ImageIoRead, TiffOrientationIsAppliedOnce) {
    TempDir dir;
    const cv::Mat stored8 = pattern_rgb(6, 4, CV_8U, 3);
    const cv::Mat stored16 = pattern_rgb(6, 4, CV_16U, 3);
    struct Case {
        std::string suffix;
        // A reference, so the two patterns above have to outlive the table.
        const cv::Mat& stored;
        ImageMode mode;
    };
    // The upper-case .TIFF must keep its 16 bits like .tif does.
    const std::vector<Case> cases = {
        {".tif", stored8, ImageMode::STANDARD_8_BIT},
        {".tif", stored16, ImageMode::TIFF_16_BIT},
        {".TIFF", stored16, ImageMode::TIFF_16_BIT},
        {".capture", stored8, ImageMode::STANDARD_8_BIT},
    };
    for (const Case& c : cases) {
        for (int orientation : {1, 3, 6}) {
            // The depth is part of the name because two cases share the suffix .tif.
            const std::string name = "o" + std::to_string(orientation) + "_" + std::to_string(c.stored.depth()) + c.suffix;
            SCOPED_TRACE(name);
            write_tiff(dir / name, c.stored, orientation);
            const auto [image, mode] = read_image(dir / name);
            EXPECT_EQ(mode, c.mode);
            const cv::Mat expected = upright(c.stored, orientation);
            ASSERT_EQ(image.size(), expected.size());
            // Turning twice would show: orientation 3 applied twice gives back the stored image,
            // and 6 applied twice is a half turn with the size unchanged.
            EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
            EXPECT_EQ(image_dimensions(dir / name), std::make_pair(int64_t{expected.cols}, int64_t{expected.rows}));
        }
    }
}

// Masks are read as stored: a probe mask's orientation tag turns nothing.
TEST(ImageIoRead, StoredTiffMasksAreNotTurned) {
    TempDir dir;
    const cv::Mat grey = pattern_rgb(6, 4, CV_8U, 1);
    // Orientation 6 on a 6 x 4 image: if the tag were followed, the size check below would already
    // fail.
    write_tiff(dir / "probe_mask.tif", grey, 6);
    const cv::Mat stored = read_stored_grey8(dir / "probe_mask.tif");
    ASSERT_EQ(stored.size(), grey.size());
    EXPECT_EQ(cv::norm(stored, grey, cv::NORM_INF), 0.0);
    write_tiff(dir / "mask16.tif", pattern_rgb(6, 4, CV_16U, 1), 3);
    const cv::Mat samples = read_stored_grey_samples(dir / "mask16.tif");
    EXPECT_EQ(samples.type(), CV_16UC1);
    // With orientation 3 followed, the last stored sample would stand here instead of the first,
    // 1000.
    EXPECT_EQ(samples.at<uint16_t>(0, 0), 1000);
}

// One rule decides which EXIF orientation counts, for the size and for the pixels alike,
// also for blocks that carry the JPEG prefix or are damaged.
TEST(ImageIoRead, PngExifRuleIsTheSameForSizeAndPixels) {
    TempDir dir;
    const cv::Mat stored = pattern_rgb(6, 4, CV_8U, 3);
    write_png(dir / "plain.png", stored);
    const std::string png = read_file(dir / "plain.png");
    // Begins with the six bytes "Exif" and two zeros that JPEG puts before the TIFF structure; a
    // PNG normally carries the structure alone.
    const std::string prefixed = exif_block_with_orientation(6);
    const std::string bare = prefixed.substr(6);  // "II", 42, IFD at 8, one entry: 274 SHORT 1 6
    // Returns a copy of the bare block with one byte replaced, so each damaged case differs from
    // the good one in a single place.
    auto changed = [&](size_t at, char value) {
        std::string block = bare;
        block[at] = value;
        return block;
    };
    struct Case {
        std::string name;
        std::string block;
        int orientation;
    };
    // The entry count is at offset 8 and the entry at 10, with its tag first, its type at 12 and
    // its number of values at 14, low byte first. Type 3 is SHORT and 9 a signed long. Each
    // damaged block must count as orientation 1, that is, no turn.
    const std::vector<Case> cases = {
        {"bare", bare, 6},
        {"prefixed", prefixed, 6},
        {"no_values", changed(14, 0), 1},      // a count of 0
        {"signed_long", changed(12, 9), 1},    // a type the tag does not take
        {"no_type", changed(12, 0), 1},
        {"no_entries", changed(8, 0), 1},
    };
    for (const Case& c : cases) {
        // Place 1 puts the chunk before the pixel data and -1 behind it. The two are found in
        // different ways and have to end with the same rule.
        for (int place : {1, -1}) {
            const std::string name = c.name + (place == 1 ? "_pre.png" : "_post.png");
            SCOPED_TRACE(name);
            write_file(dir / name, insert_png_chunk(png, "eXIf", c.block, place));
            const cv::Mat image = read_image(dir / name).first;
            const cv::Mat expected = upright(stored, c.orientation);
            ASSERT_EQ(image.size(), expected.size());
            EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
            EXPECT_EQ(image_dimensions(dir / name), std::make_pair(int64_t{expected.cols}, int64_t{expected.rows}));
        }
    }
}

// Strips and tiles decode on several threads to the samples that were written, whatever the
// layout, compression or thread count.
TEST(ImageIoRead, TiffLayoutsDecodeTheSameOnAnyThreadCount) {
    TempDir dir;
    // The odd sizes leave partial pieces at the edges: 123 rows in strips of 10 end with one of 3
    // rows, and 157 columns in tiles of 32 need five tiles, the last filled to 29 columns.
    cv::Mat rgb16(123, 157, CV_16UC3);
    cv::randu(rgb16, 0, 65535);
    cv::Mat grey32(61, 77, CV_32FC1);
    cv::randu(grey32, -2.0, 2.0);
    struct Case {
        std::string name;
        const cv::Mat& image;
        TiffLayout layout;
    };
    // Between them the cases cover strips and tiles, interleaved and separate planes, three kinds
    // of storage, the horizontal predictor, and big-endian samples of 16 and 32 bits.
    const std::vector<Case> cases = {
        {"one_row_lzw", rgb16, {.rows_per_strip = 1, .compression = COMPRESSION_LZW, .predictor = PREDICTOR_HORIZONTAL}},
        {"strips_deflate", rgb16, {.rows_per_strip = 10, .compression = COMPRESSION_ADOBE_DEFLATE}},
        {"strips_planes", rgb16, {.rows_per_strip = 7, .planar_separate = true, .compression = COMPRESSION_LZW}},
        {"tiles", rgb16, {.tile_side = 32, .compression = COMPRESSION_LZW, .predictor = PREDICTOR_HORIZONTAL}},
        {"tiles_planes", rgb16, {.tile_side = 16, .planar_separate = true}},
        {"float_strips", grey32, {.rows_per_strip = 3, .compression = COMPRESSION_ADOBE_DEFLATE}},
        {"big_endian", rgb16, {.rows_per_strip = 5, .compression = COMPRESSION_LZW, .big_endian = true}},
        {"big_endian_float", grey32, {.tile_side = 16, .big_endian = true}},
    };
    for (const Case& c : cases) {
        const fs::path path = dir / (c.name + ".tif");
        write_tiff(path, c.image, 0, c.layout);
        // One worker is the plain sequential read; 16 exceed what some layouts have pieces for,
        // such as 123 rows in strips of 10, which make 13.
        for (int workers : {1, 3, 16}) {
            SCOPED_TRACE(c.name + " workers " + std::to_string(workers));
            const cv::Mat image = read_image(path, {.workers = workers}).first;
            cv::Mat expected = c.image;
            // A grey file comes back with three equal channels. merge allocates a new image here
            // because the type changes, so the source behind c.image is left alone.
            if (expected.channels() == 1) cv::merge(std::vector<cv::Mat>{expected, expected, expected}, expected);
            ASSERT_EQ(image.type(), expected.type());
            ASSERT_EQ(image.size(), expected.size());
            EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
        }
    }
    // A strip that does not decode fails the read on any thread count.
    const fs::path broken = dir / "broken.tif";
    write_tiff(broken, rgb16, 0, {.rows_per_strip = 1, .compression = COMPRESSION_LZW});
    std::string bytes = read_file(broken);
    // Overwrites the stretch from one third to one half of the file. The header in front and the
    // second half keep their bytes, so the file still opens and fails in its strips.
    std::fill(bytes.begin() + bytes.size() / 3, bytes.begin() + bytes.size() / 2, '\xff');
    write_file(broken, bytes);
    for (int workers : {1, 16})
        EXPECT_THROW(read_image(broken, {.workers = workers}), ImageReadError) << workers;
}

namespace {

// `png` with a chunk of `type` before its pixel data whose length field claims `declared`
// bytes while only `payload` follows.
std::string with_lying_chunk(const std::string& png, const std::string& type, const std::string& payload,
                             uint32_t declared) {
    // The chunk goes in directly behind IHDR, which is where the offset below expects its length
    // field.
    std::string out = insert_png_chunk(png, type, payload, 1);
    // IHDR takes 25 bytes: 4 for length, 4 for type, 13 of data and 4 of checksum.
    const size_t length_field = 8 + 25;  // after the signature and the IHDR chunk
    // PNG stores lengths with the high byte first: 0x7ffffff0 is written as 7f, ff, ff, f0. The
    // checksum covers type and data but not the length, so it needs no update.
    for (int b = 0; b < 4; ++b) out[length_field + b] = static_cast<char>((declared >> (24 - 8 * b)) & 0xff);
    return out;
}

}  // namespace

// A small file whose chunk declares gigabytes is refused as unreadable (libpng used to reserve
// the declared length first: 2.1 GB resident for an 832 KB capture), while a file with a
// large text chunk that is really there still decodes.
TEST(ImageIoRead, PngChunksDeclaringGigabytesAreRefused) {
    TempDir dir;
    const cv::Mat stored = pattern_rgb(40, 30, CV_8U, 3);
    write_png(dir / "plain.png", stored);
    const std::string png = read_file(dir / "plain.png");
    const std::string payload(832 * 1024, 'x');
    // Text, colour profile, calibration, palette and EXIF chunks, and with prIv a private type:
    // the refusal must not depend on the reader knowing the chunk.
    for (const char* type : {"tEXt", "zTXt", "iTXt", "iCCP", "pCAL", "sCAL", "sPLT", "eXIf", "prIv"}) {
        SCOPED_TRACE(type);
        const fs::path path = dir / (std::string(type) + ".png");
        // 0x7ffffff0 is 2,147,483,632, just under the largest length PNG permits, so the number
        // itself is legal and only the missing data gives it away.
        write_file(path, with_lying_chunk(png, type, payload, 0x7ffffff0u));
        EXPECT_THROW(read_image(path), ImageReadError);
        EXPECT_THROW(read_stored_grey8(path), std::system_error);
    }
    // The keyword ends with a zero byte, which has to be added as a separate string because a
    // literal would stop there. The text is 100 bytes over PNG_CHUNK_MALLOC_MAX, so passing that
    // limit with real data must not cost the image.
    write_file(dir / "text.png", insert_png_chunk(png, "tEXt", "Comment" + std::string(1, '\0') +
                                                                   std::string(detail::PNG_CHUNK_MALLOC_MAX + 100, 'y'), 1));
    const cv::Mat image = read_image(dir / "text.png").first;
    EXPECT_EQ(cv::norm(image, stored, cv::NORM_INF), 0.0);
}

// Layouts libtiff only delivers as RGBA (a palette here) are kept as stored and turned once.
TEST(ImageIoRead, PaletteTiffIsTurnedOnce) {
    TempDir dir;
    const cv::Mat indices = pattern_rgb(6, 4, CV_8U, 1);  // every pixel its own index
    std::vector<uint16_t> red(256), green(256), blue(256);
    for (int i = 0; i < 256; ++i) {
        // Three different ramps, so that swapped channels cannot go unnoticed: index 10 gives red
        // 10, green 245 and blue 70. TIFF colour maps hold 16 bits, hence the factor 257, and the
        // shift by 8 below recovers the 8-bit value exactly.
        red[i] = static_cast<uint16_t>(i * 257);
        green[i] = static_cast<uint16_t>((255 - i) * 257);
        blue[i] = static_cast<uint16_t>((i * 7 % 256) * 257);
    }
    cv::Mat stored(4, 6, CV_8UC3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const int i = indices.at<uint8_t>(y, x);
            stored.at<cv::Vec3b>(y, x) = {uint8_t(red[i] >> 8), uint8_t(green[i] >> 8), uint8_t(blue[i] >> 8)};
        }
    for (int orientation : {1, 3, 6}) {
        SCOPED_TRACE(orientation);
        const fs::path path = dir / ("palette" + std::to_string(orientation) + ".tif");
        {
            // The block around this handle closes the file before it is read; TIFFClose is what
            // writes the remaining data and the directory.
            std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), [](TIFF* t) { TIFFClose(t); });
            TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, uint32_t(6));
            TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, uint32_t(4));
            TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
            TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, uint16_t(8));
            TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_PALETTE));
            TIFFSetField(tif.get(), TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
            TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, uint16_t(orientation));
            TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, uint32_t(4));
            // libtiff takes a non-const buffer for writing, hence the cast.
            for (int y = 0; y < 4; ++y) TIFFWriteScanline(tif.get(), const_cast<uint8_t*>(indices.ptr<uint8_t>(y)), uint32_t(y), 0);
        }
        const auto [image, mode] = read_image(path);
        EXPECT_EQ(mode, ImageMode::STANDARD_8_BIT);
        const cv::Mat expected = upright(stored, orientation);
        ASSERT_EQ(image.size(), expected.size());
        EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
        // The grey comes from the palette's colours, not from the index numbers, and from the
        // stored image, since this reader does not turn it.
        EXPECT_EQ(cv::norm(read_stored_grey8(path), luma_bt601(stored), cv::NORM_INF), 0.0);
    }
}

// CMYK JPEG files are converted to RGB as OpenCV has always converted them.
TEST(ImageIoRead, CmykJpegMatchesOpenCv) {
    TempDir dir;
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    // The error handler must be in place before jpeg_create_compress, which may already report
    // through it.
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // With a null buffer libjpeg allocates the output by malloc, so the test has to release it
    // with free.
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = 40;
    cinfo.image_height = 30;
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    // The defaults depend on the input colour space, which is why that is set first.
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<unsigned char> row(40 * 4);
    for (int y = 0; y < 30; ++y) {
        for (int x = 0; x < 40; ++x) {
            // Four different gradients keep the inks apart, so that mixing up two channels changes
            // the picture.
            row[4 * x] = static_cast<unsigned char>(x * 6);
            row[4 * x + 1] = static_cast<unsigned char>(y * 8);
            row[4 * x + 2] = static_cast<unsigned char>((x * y) & 255);
            row[4 * x + 3] = static_cast<unsigned char>(255 - x * 3);
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    // Copied after jpeg_finish_compress, which settles the final address and size, and before the
    // buffer is released.
    write_file(dir / "cmyk.jpg", std::string(reinterpret_cast<char*>(out), size));
    std::free(out);
    jpeg_destroy_compress(&cinfo);

    cv::Mat expected;
    // OpenCV's own decode is the reference, so the comparison is exact even though JPEG is lossy:
    // both sides start from the same file.
    cv::cvtColor(cv::imread((dir / "cmyk.jpg").string(), cv::IMREAD_COLOR), expected, cv::COLOR_BGR2RGB);
    const auto [image, mode] = read_image(dir / "cmyk.jpg");
    EXPECT_EQ(mode, ImageMode::STANDARD_8_BIT);
    ASSERT_EQ(image.size(), expected.size());
    EXPECT_EQ(cv::norm(image, expected, cv::NORM_INF), 0.0);
}
