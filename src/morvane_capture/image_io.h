#pragma once
// Reading capture images (header facts without decoding, full decodes keeping depth),
// discovering the files of a dataset folder, and writing 16-bit TIFF files, previews and
// float EXR files atomically.
//
// Array conventions (cv::Mat cannot tell H x W from H x W x 1 on its own):
//   - a 2-dimensional Mat with one channel is an H x W array;
//   - a 2-dimensional Mat with C > 1 channels is an H x W x C array;
//   - a 3-dimensional single-channel Mat of sizes (H, W, C) is an H x W x C array, which is
//     the only way to spell H x W x 1.
// Channels are in RGB order everywhere outside the reader and writers.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/models.h"

namespace morvane_capture {

namespace fs = std::filesystem;

/// The largest number of pixels an image may have (2^30).
inline constexpr int64_t MAX_CAPTURE_PIXELS = 1073741824;
/// Beyond this many pixels (a side of 0 counting as 1) the codec refuses to open a file at all.
inline constexpr int64_t CODEC_MAX_PIXELS = 2 * MAX_CAPTURE_PIXELS;

/// Suffixes held to the TIFF format; compared after lower-casing.
inline constexpr std::array<std::string_view, 2> TIFF_SUFFIXES = {".tif", ".tiff"};
/// Suffixes decoded by the depth-preserving route (PNG and TIFF).
inline constexpr std::array<std::string_view, 3> DEPTH_PRESERVING_SUFFIXES = {".png", ".tif", ".tiff"};
/// Words of the system's own output file names.
inline constexpr std::array<std::string_view, 5> GENERATED_NAME_PARTS = {"albedo", "depth", "displacement", "height",
                                                                         "normal"};

/// The image codec's failures to identify or parse a file: an operating-system error
/// (std::system_error) whose what() is exactly the sentence given.
class ImageCodecError : public std::system_error {
public:
    enum class Code { unidentified = 1, damaged_header = 2, truncated = 3, decode_failed = 4 };
    ImageCodecError(Code code, std::string message);
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};
const std::error_category& image_codec_category() noexcept;

/// Header facts of an image opened without decoding pixels.
struct ImageHeader {
    std::string format;  // "PNG", "JPEG", "TIFF", "BMP", "PNM" or "WEBP"
    int64_t width = 0;   // as stored, before EXIF orientation
    int64_t height = 0;
    /// "1", "L", "LA", "P", "RGB", "RGBA", "CMYK", "YCbCr", "I;16", "I", "F"
    std::string mode;
    /// Samples per pixel as stored (after palette lookup a "P" image has 3).
    int channels = 0;
    /// Bytes of one stored sample: 1 up to 8 bits, 2 for 16, 4 for 32, 8 for 64.
    int sample_bytes = 1;
    /// EXIF orientation (tag 274) found while opening; 1 when there is none.
    int exif_orientation = 1;
    /// Whether an EXIF block was seen while opening (for PNG: an eXIf chunk before the pixels).
    bool exif_found = false;
    /// An EXIF block was seen but is too large to be read (its orientation is unknown).
    bool exif_oversized = false;
};

/// Opens the header of an image (PNG, JPEG, TIFF, BMP, PNM or WebP; other formats are not
/// identified) under the pixel-count policy: a DatasetError naming the file for a side of 0 or
/// more than MAX_CAPTURE_PIXELS pixels. A missing file raises std::system_error; a file that is
/// not an identifiable image, or whose header is damaged, raises ImageCodecError.
ImageHeader open_image(const fs::path& path);

/// Bytes that a step holds beside an image it reads, for the image's width and height as stored.
using WorkingBytes = std::function<uint64_t(int64_t width, int64_t height)>;

/// The working bytes of a step that holds `bytes_per_pixel` bytes for each stored pixel.
WorkingBytes working_bytes_per_pixel(uint64_t bytes_per_pixel);

struct ImageReadOptions {
    /// Threads that decode the strips of a TIFF file; 1 decodes on the calling thread only.
    /// The array is the same for any count.
    int workers = 1;
    /// The arrays that the reading step keeps beside the decoded image (float copies, filters,
    /// transforms), counted with the decode itself before anything is decoded; none by default.
    WorkingBytes working_bytes{};
};

/// Refuses an image whose decoding, together with `working_bytes` (none when empty), would not
/// fit the memory budget of a run (support::memory_budget_bytes()): a DatasetError that names
/// the file, its size in pixels, the memory needed and the budget. Reads the header
/// only. read_image and the stored-pixel readers make this check themselves with their options;
/// a step whose arrays outlive the read calls it first with all of them. The pixel-count policy
/// of open_image speaks first; a file whose header cannot be read is left to its decoder.
void require_memory_to_decode(const fs::path& path, const WorkingBytes& working_bytes = {});

/// Decodes a capture into an H x W x 3 RGB array (CV_8UC3, CV_16UC3, CV_32FC3, ...) turned
/// upright by the orientation the file records, and says how it was decoded. An image that
/// does not fit the memory budget with `options.working_bytes` is refused before it is decoded
/// (require_memory_to_decode).
std::pair<cv::Mat, ImageMode> read_image(const fs::path& path, const ImageReadOptions& options = {});

/// (width, height) after orientation, from headers where possible.
std::pair<int64_t, int64_t> image_dimensions(const fs::path& path);

/// The codec's 8-bit grey conversion (ITU-R BT.601 luma, alpha ignored) of an RGB array:
/// CV_8UC1 (returned as is), CV_8UC3 or CV_8UC4 in RGB(A) order. Pure red gives 76.
cv::Mat luma_bt601(const cv::Mat& rgb8);

/// Decodes the pixels of an image with the codec as they are stored (the EXIF orientation is
/// not applied) and converts them to 8-bit grey with luma_bt601. Bound only by the codec's
/// own limit (CODEC_MAX_PIXELS, a DatasetError) and the memory budget (as read_image). Errors
/// as open_image; a decode failure raises ImageCodecError.
cv::Mat read_stored_grey8(const fs::path& path);

/// As read_stored_grey8, but a single-channel image ("L", "I;16", "I", "F") keeps its own
/// samples (CV_8U, CV_16U, CV_32S or CV_32F); every other image is converted to 8-bit grey.
cv::Mat read_stored_grey_samples(const fs::path& path);

/// What CV_8U data holds: numbers, or booleans (0 false, anything else true).
enum class SampleKind { numbers, booleans };

/// 16-bit TIFF at `path` whatever its suffix. Floating-point values drop their fraction; NaN
/// becomes 0; values outside 0..65535 saturate.
void write_tiff16(const fs::path& path, const cv::Mat& rgb);
/// Preview whose format follows the suffix: .png, .tif/.tiff, .jpg/.jpeg.
void write_preview(const fs::path& path, const cv::Mat& rgb, SampleKind kind = SampleKind::numbers);

/// Runs `write`, a writer of the file `target` that the user knows in `folder` (its own folder,
/// or the one a staging folder stands for). An operating-system failure in it, or behind it as
/// a nested cause (a full disk, for instance), is reported as ImageReadError "Could not write "
/// + the file's name + " in " + `folder` + ": " + the system's reason, never naming a temporary;
/// other errors pass unchanged.
void write_in_folder(const fs::path& target, const fs::path& folder, const std::function<void()>& write);

/// Threads the writers may use from now on: the strips of a 16-bit TIFF are compressed on up
/// to `workers` threads, and OpenEXR's shared pool gets as many (1: the calling thread only).
/// The files are the same bytes for any count. Process-wide; a job sets it once as it starts.
void set_image_writer_threads(int workers);

/// 32-bit float OpenEXR with ZIP compression: one channel "Y" for H x W, "R", "G", "B" for
/// H x W x 3.
void write_exr(const fs::path& path, const cv::Mat& pixels);
/// Reads an OpenEXR file as CV_32FC3 (RGB); a Y-only file gives three equal channels.
cv::Mat read_exr(const fs::path& path);

/// 8-bit codes of `data` stretched from `source_range` (or the NaN-ignoring range of the data);
/// CV_8U numbers are returned unchanged. Same shape as `data`.
cv::Mat bytescale(const cv::Mat& data, std::optional<std::pair<double, double>> source_range = std::nullopt,
                  SampleKind kind = SampleKind::numbers);
/// The lowest and highest sample of `data`, NaN skipped; (NaN, NaN) when no sample is a number.
/// Booleans count every non-zero sample as 1.
std::pair<double, double> sample_range(const cv::Mat& data, SampleKind kind = SampleKind::numbers);
/// CV_8UC1 (grey) or CV_8UC3 (RGB) image of `data` through bytescale.
cv::Mat array_to_image(const cv::Mat& data, std::optional<std::pair<double, double>> source_range = std::nullopt,
                       SampleKind kind = SampleKind::numbers);

/// Lists a dataset folder.
DatasetManifest discover_dataset(const fs::path& root);
/// True when the file can be opened as an image; no pixel data is decoded.
bool is_readable_image(const fs::path& path);

/// Sizes of an array by the conventions above, from the first axis to the last.
std::vector<int64_t> array_shape(const cv::Mat& array);

}  // namespace morvane_capture
