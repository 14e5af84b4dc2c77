#pragma once
#include "support/test_paths.h"
// Small hand-made image files for reader and discovery tests: PNG with an eXIf chunk before
// or after the pixel data, JPEG with an EXIF APP1 block, TIFF written by libtiff with any
// sample type and an orientation tag, a DNG, and header-only files declaring any size.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace morvane_capture::testing {

namespace fs = std::filesystem;

/// EXIF block ("Exif\0\0" + TIFF header) holding only the Orientation tag, built by libexif.
std::string exif_block_with_orientation(int orientation);

enum class ExifPlace { none, before_pixels, after_pixels };

/// PNG of `rgb` (RGB order; CV_8U or CV_16U with 1, 3 or 4 channels) with an optional eXIf chunk.
void write_png(const fs::path& path, const cv::Mat& rgb, int orientation = 1, ExifPlace place = ExifPlace::none);
/// PNG bytes with a chunk of the given type and payload inserted before the chunk at `index`
/// (0 = IHDR); a negative index counts from the end (-1 = before IEND).
std::string insert_png_chunk(const std::string& png, const std::string& type, const std::string& payload, int index);

/// The PNG bytes with the bit depth and colour type of their IHDR replaced and its CRC made
/// right again: a damaged header (16-bit palette, say) behind a valid signature and CRC.
std::string with_png_ihdr_modes(const std::string& png, uint8_t bit_depth, uint8_t colour_type);

/// JPEG of `rgb` (CV_8UC1 or CV_8UC3, RGB order) with an EXIF APP1 block when orientation != 0.
void write_jpeg(const fs::path& path, const cv::Mat& rgb, int orientation = 0);

/// How write_tiff lays the samples out: one strip for the whole image unless told otherwise.
struct TiffLayout {
    int rows_per_strip = 0;        // 0: one strip
    int tile_side = 0;             // > 0: square tiles of this side (a multiple of 16)
    bool planar_separate = false;  // one plane per channel
    int compression = 1;           // a libtiff COMPRESSION_* value (1: none)
    int predictor = 1;             // a libtiff PREDICTOR_* value (1: none)
    bool big_endian = false;       // "MM" byte order
};

/// TIFF written by libtiff: CV_8U, CV_16U or CV_32F; 1, 3 or 4 channels (RGB order); the
/// Orientation tag when orientation != 0.
void write_tiff(const fs::path& path, const cv::Mat& rgb, int orientation = 0, const TiffLayout& layout = {});

/// A small TIFF whose ImageWidth and ImageLength tags say width x height (0 allowed), with
/// the strip tags of its real 8 x 8 pixels.
void write_tiff_declaring(const fs::path& path, uint32_t width, uint32_t height);

/// A DNG: IFD0 a 16 x 12 RGB preview carrying the DNG tags, the 64 x 48 16-bit Bayer image
/// in a SubIFD. Orientation tag when orientation != 0.
void write_dng(const fs::path& path, int orientation = 0);

/// A PNG of only the signature and an IHDR declaring width x height of RGB at `bit_depth` (8 or
/// 16) bits a sample (no pixel data).
void write_png_header_only(const fs::path& path, uint32_t width, uint32_t height, uint8_t bit_depth = 8);
/// A JPEG whose frame header declares width x height, cut after the start-of-scan header.
void write_jpeg_header_only(const fs::path& path, uint16_t width, uint16_t height);

/// What a Mac leaves as "._NAME" beside NAME on a disk without extended attributes: an
/// AppleDouble header with a Finder-info entry and an empty resource fork.
std::string appledouble_bytes();

/// Damage done to the bytes of a baseline JPEG with one scan.
enum class JpegDamage {
    scan_cut_end_kept,       ///< the entropy-coded data cut to a third, the end marker kept
    corrupt_scan,            ///< a run of one-bits (no valid code) in the middle of the scan
    wrong_restart_marker,    ///< the first restart marker renumbered (needs restart intervals)
    bytes_before_marker,     ///< stray bytes between the first two header segments
    zeroed_scan_parameters,  ///< the scan header's spectral and approximation bytes left at zero
};
std::string damaged_jpeg(const std::string& jpeg, JpegDamage damage);

/// An RGB test pattern: pixel (0,0) = (10, 20, 30), every other pixel distinct per position.
cv::Mat pattern_rgb(int width, int height, int depth, int channels);

}  // namespace morvane_capture::testing
