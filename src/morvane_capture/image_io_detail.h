#pragma once
// Internals of image_io that tests reach directly.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/image_io.h"

namespace morvane_capture::detail {

namespace fs = std::filesystem;

/// A path as messages show it: its plain text, undecodable bytes as U+FFFD.
std::string message_path(const fs::path& path);

/// Header facts without the pixel-count policy (only the codec's own CODEC_MAX_PIXELS limit,
/// which raises the short DatasetError).
ImageHeader read_codec_header(const fs::path& path);

/// The whole file in memory. std::system_error when it cannot be opened or read.
std::vector<uchar> read_file_bytes(const fs::path& path);

/// OpenCV decode of the file's bytes with `flags`; ImageCodecError when nothing is decoded.
cv::Mat decode_stored_pixels(const fs::path& path, int flags);

/// Decodes a JPEG (1 or 3 components) to RGB with libjpeg, refusing a file whose data ends
/// early (ImageCodecError); an empty Mat for a JPEG it leaves to OpenCV (CMYK).
cv::Mat decode_jpeg_checked(const fs::path& path, const ImageHeader& header);

/// Raises the DatasetError of the pixel-count policy for `file_name` when a side is below 1 or
/// the image has more than MAX_CAPTURE_PIXELS (the long message), or more than
/// CODEC_MAX_PIXELS counting a side of 0 as 1 (the short message).
void check_pixel_policy(const fs::path& path, int64_t width, int64_t height);

/// EXIF orientation (tag 274) of a PNG whose eXIf chunk follows the pixel data; 1 when there
/// is none. ImageCodecError "Truncated PNG metadata: " + path when a chunk runs past the end;
/// std::invalid_argument for an eXIf chunk larger than MAX_EXIF_BYTES.
int png_orientation_after_header(const fs::path& path);
inline constexpr uint32_t MAX_EXIF_BYTES = 1u << 20;

/// Orientation tag of an EXIF block (a bare TIFF header, or one preceded by "Exif\0\0");
/// 1 when the tag is absent or the block cannot be parsed.
int exif_orientation_of(const uint8_t* data, size_t size);

/// The orientation a header reports for display (the late eXIf chunk of a PNG included).
int display_orientation(const fs::path& path, const ImageHeader& header);

/// Turns an image upright for EXIF orientations 2..8 (other values leave it as is).
cv::Mat apply_orientation(const cv::Mat& image, int orientation);

/// The name test that keeps masks, references, ambient shots and outputs out of the captures.
bool is_capture_image(const fs::path& path);

/// Capture order: the lower-cased names' UTF-8 bytes, ties broken on the raw name bytes.
bool capture_name_less(const std::string& a, const std::string& b);

/// Brings a decoded array to exactly three channels (grey repeated, extra channels dropped).
cv::Mat require_rgb(const cv::Mat& image, const fs::path& path);

/// "(1200, 1600, 4)", "(12,)".
std::string shape_text(const cv::Mat& array);

/// LibRaw's output size (iwidth, iheight after its own orientation swap), or nullopt when
/// LibRaw cannot open the file or gives no positive size. Applies the pixel-count policy.
std::optional<std::pair<int64_t, int64_t>> libraw_dimensions(const fs::path& path);

/// Test seam for the camera-raw decoder: called before each LibRaw step ("open_file",
/// "unpack", "dcraw_process", "dcraw_make_mem_image"); a non-zero return is taken as that
/// step's LibRaw error code. Empty by default.
using LibRawFaultHook = std::function<int(std::string_view step)>;
void set_libraw_fault_hook_for_tests(LibRawFaultHook hook);

/// "." + stem + "." + pid + "-" + 32 hex + ".tmp" + suffix, beside `path`.
fs::path temporary_output_path(const fs::path& path);

/// Creates the target's folder, then writes, syncs and renames a temporary over `path`.
/// Operating-system failures after the folder exists become ImageReadError
/// "Could not write " + description + ": " + path.
void atomic_write_bytes(const fs::path& path, std::string_view payload, std::string_view description);

/// Element conversion of write_tiff16: CV_16U with the same channels; floating-point values
/// truncated, NaN -> 0, every value saturated to 0..65535.
cv::Mat to_u16_codes(const cv::Mat& array);

/// The array write_preview hands to the encoder (before the channel reversal) for the
/// lower-cased extension `ext`.
cv::Mat preview_codes(const cv::Mat& array, std::string_view ext, SampleKind kind);

/// Test seam standing for the loading of the OpenEXR library: when set, it is called on each
/// use and may throw to make the library unavailable.
void set_openexr_loader_for_tests(std::function<void()> loader);

/// Test seam of the EXR output stream: called before each "write" and "seekp"; it may throw.
void set_exr_stream_fault_hook_for_tests(std::function<void(std::string_view op)> hook);

}  // namespace morvane_capture::detail
