#pragma once
// Internals of image_io that tests reach directly.
#include <cstdint>
#include <cstdio>
#include <exception>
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

/// Keeps the decoders' own messages off standard error (libtiff's process-wide handlers,
/// OpenCV's log level, and the text OpenCV's decoders write to std::cerr, dropped only on the
/// decoding thread): failures reach the user as our errors, once. Cheap after the first call.
void quiet_codec_messages();

/// The header of a file whose size its format library refuses on sight (a side of 0, or too
/// large): the size alone, so that the pixel-count policy, not a parse error, speaks about it.
ImageHeader size_only_header(const char* format, int64_t width, int64_t height);

/// ImageCodecError "Damaged <format> header in <path> (<detail>)".
[[noreturn]] void throw_damaged_header(const fs::path& path, const char* format, const char* detail);

// ---- header facts, one reader per format (the codec dispatches on the signature) ----

ImageHeader read_png_header(std::FILE* file, const fs::path& path);
ImageHeader read_tiff_header(const fs::path& path);

// ---- pixels as stored: no orientation applied ----

enum class EncodedFormat { unknown, png, jpeg, tiff, bmp, pnm, webp };
/// The format a file's first bytes announce; SIGNATURE_BYTES of them are enough.
EncodedFormat sniff_encoded_format(const uchar* data, size_t size);
inline constexpr size_t SIGNATURE_BYTES = 18;
/// Reads up to `size` of the file's first bytes into `head`; how many it read, 0 when the file
/// cannot be opened.
size_t read_head(const fs::path& path, uchar* head, size_t size);

/// The largest single chunk (and decompressed text) libpng may allocate while reading.
inline constexpr size_t PNG_CHUNK_MALLOC_MAX = size_t{8} << 20;

enum class PngSamples {
    stored_depth,  ///< 8- or 16-bit samples as stored
    eight_bit,     ///< 16-bit samples reduced to their high byte
};
/// Decodes PNG bytes with libpng: one channel (grey) or three (RGB); alpha dropped, palettes
/// expanded, grey below 8 bits widened to 8. Chunk allocations are bounded, so a chunk that
/// declares gigabytes costs nothing. ImageCodecError when libpng refuses the data.
cv::Mat decode_png(const std::vector<uchar>& bytes, PngSamples samples, const fs::path& path);

/// Decodes the first directory of TIFF bytes with libtiff, samples as stored: H x W x
/// samples-per-pixel (alpha kept) at the stored type (CV_8U, 8S, 16U, 16S, 32S, 32F, 64F).
/// Layouts libtiff only delivers as 8-bit RGBA (palette, bilevel, YCbCr, CMYK, ...) come as
/// CV_8UC4 in RGBA order. Strips or tiles are decoded on up to `workers` threads (1: the
/// calling thread only); the samples are the same for any count. ImageCodecError when libtiff
/// refuses the data.
cv::Mat decode_tiff(const std::vector<uchar>& bytes, const fs::path& path, int workers);

/// Decodes a JPEG to RGB (grey replicated, CMYK converted) with libjpeg at 1/scale_denom of
/// its size (1, 2, 4 or 8; sides rounded up), refusing data that ends early, whose pixels
/// libjpeg had to fill in (a segment cut short, a bad code, a lost restart marker) or that it
/// rejects (ImageCodecError). `path` only names the file in messages.
cv::Mat decode_jpeg_checked(const uchar* data, size_t size, const fs::path& path, int scale_denom = 1);
cv::Mat decode_jpeg_checked(const fs::path& path, int scale_denom = 1);

/// The pixels of an image file as stored (orientation not applied) as 8-bit RGB, by the
/// codec's standard conversion: grey replicated, alpha dropped, 16-bit samples reduced (PNG:
/// high byte; TIFF: divided by 256, rounded), floating-point samples taken as 0..1; BMP, PNM
/// and WebP as OpenCV decodes them at 8 bits (16-bit PNM samples: the high byte).
cv::Mat decode_stored_rgb8(const fs::path& path, const ImageHeader& header, int workers = 1);

/// The depth-preserving route's decode of a file's bytes, as stored (orientation not
/// applied), channels in RGB(A) order: PNG, TIFF and JPEG by their libraries, any other format
/// by OpenCV. ImageCodecError when the data cannot be decoded.
cv::Mat decode_depth_preserving(const std::vector<uchar>& bytes, const fs::path& path, int workers);

/// TIFF bytes of 16-bit codes (CV_16UC1 or CV_16UC3, RGB order) laid out exactly as OpenCV's
/// encoder lays them out (LZW, horizontal predictor, its rows per strip), with the strips
/// compressed on up to `workers` threads: the same bytes for any count. ImageCodecError when
/// libtiff fails.
std::vector<uchar> encode_tiff16(const cv::Mat& codes, int workers);

/// Threads the writers use (set_image_writer_threads).
int image_writer_threads();

/// Raises the DatasetError of the pixel-count policy for `file_name` when a side is below 1 or
/// the image has more than MAX_CAPTURE_PIXELS (the long message), or more than
/// CODEC_MAX_PIXELS counting a side of 0 as 1 (the short message).
void check_pixel_policy(const fs::path& path, int64_t width, int64_t height);

/// What LibRaw's decode holds per pixel of the raw image: the raw plane (2 bytes), LibRaw's
/// four-channel 16-bit image (8), the processed RGB image it hands over (6) and our copy (6).
inline constexpr uint64_t RAW_DECODE_BYTES_PER_PIXEL = 22;

/// What decoding the image of `header` holds, counted whole although not all of it is held at
/// once: the encoded file (`file_bytes`; the readers take it in whole), the array as stored and
/// its three-channel copy at `result_sample_bytes` a sample.
uint64_t decode_memory_bytes(const ImageHeader& header, uint64_t file_bytes, int result_sample_bytes);

/// The DatasetError of the memory budget when `needed` bytes exceed it (see
/// require_memory_to_decode); `width` and `height` only name the image's size.
void require_memory(const fs::path& path, int64_t width, int64_t height, uint64_t needed);

/// require_memory with decode_memory_bytes of `header` (the file's size taken here) and the
/// step's `working_bytes` (none when empty).
void require_decode_memory(const fs::path& path, const ImageHeader& header, int result_sample_bytes,
                           const WorkingBytes& working_bytes);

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

/// Whether read_image decodes the file on its depth-preserving route (by its suffix) rather
/// than offering it to LibRaw first.
bool has_depth_preserving_suffix(const fs::path& path);

/// First bytes of an AppleDouble file.
inline constexpr unsigned char APPLEDOUBLE_SIGNATURE[4] = {0x00, 0x05, 0x16, 0x07};

/// Whether the file is the "._NAME" companion a Mac writes beside NAME on a disk that cannot
/// hold its extended attributes (FAT, exFAT, network shares): a name starting with "._" and
/// the AppleDouble signature. It carries NAME's Finder data, never an image, whatever its
/// suffix says, so discovery passes over it as over any other sidecar.
bool is_appledouble_sidecar(const fs::path& path);

/// The name test that keeps masks, references, ambient shots and outputs out of the captures.
bool is_capture_image(const fs::path& path);

/// Why the regular file at `path` cannot be opened as an image (the test of is_readable_image),
/// or nullopt when it can. The pixel-count policy's DatasetError passes through.
std::optional<std::string> image_open_failure(const fs::path& path);

/// Whether a file presents itself as an image: an image or camera-raw suffix, or the signature
/// of an image format in its first bytes. Notes, sidecars and other files do not.
bool claims_image(const fs::path& path);

/// A failure to open or measure an image as issue texts show it: the codec's own sentence,
/// the system's reason for any other operating-system error, otherwise the message.
std::string image_failure_text(const std::exception& error);

/// The captures' names in their order, joined by ", ", as messages list them; a long list
/// keeps its first dozen and its last two names around "…".
std::string capture_names_text(const std::vector<fs::path>& captures);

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
