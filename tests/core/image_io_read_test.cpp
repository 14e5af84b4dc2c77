#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <libraw/libraw.h>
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

struct Fixture {
    std::string label;
    fs::path path;
    int width;   // decoded (upright) size
    int height;
};

int depth_of(int bits) { return bits == 8 ? CV_8U : bits == 16 ? CV_16U : CV_32F; }

// Every supported format, orientation 1-8, depth and channel layout, stored 6 x 4.
std::vector<Fixture> make_fixtures(const fs::path& dir) {
    std::vector<Fixture> out;
    const int w = 6, h = 4;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const bool swapped = orientation >= 5;
        const int uw = swapped ? h : w, uh = swapped ? w : h;
        for (int bits : {8, 16}) {
            for (int channels : {1, 3, 4}) {
                const cv::Mat rgb = pattern_rgb(w, h, depth_of(bits), channels);
                for (auto place : {ExifPlace::before_pixels, ExifPlace::after_pixels}) {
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
                if (bits == 32 && channels == 4) continue;  // OpenCV 4.6 reads no float RGBA TIFF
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
        EXPECT_EQ(image.channels(), 3);
        const auto dims = image_dimensions(f.path);
        EXPECT_EQ(dims.first, image.cols);
        EXPECT_EQ(dims.second, image.rows);
    }
}
