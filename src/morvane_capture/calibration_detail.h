#pragma once
// Internals of the calibration module, reachable by tests and by the dataset inspection.
#include <array>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "morvane_capture/image_io.h"
#include "morvane_capture/support/json_writer.h"

namespace morvane_capture::detail {

namespace fs = std::filesystem;

/// Bytes that are not UTF-8.
class TextDecodeError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// Text that is not one JSON value (a leading byte-order mark included).
class JsonSyntaxError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// A JSON value of the wrong type where a number is needed.
class JsonConversionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

/// One word of the legacy light file: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits],
/// or nan / inf / infinity in any letter case with an optional sign. Overflow gives an infinity
/// and underflow a zero, with the word's sign. std::invalid_argument for any other word.
double parse_decimal_word(std::string_view word);

/// The first 34 characters of every fingerprinted stream (a NUL follows). Never change it:
/// stored fingerprints are compared with fresh ones.
inline constexpr std::string_view FINGERPRINT_LABEL = "morvane-capture-sampled-content-v1";

/// True when the set of unit directions is too flat: smallest <= largest * MIN_LIGHT_RANK_RATIO.
bool light_rank_too_low(double smallest_singular_value, double largest_singular_value);

/// Creates the folder, then writes through ".<name>.<pid>-<hex>.tmp" with sync and one rename.
/// OS errors are thrown unchanged.
void atomic_write_text(const fs::path& path, std::string_view payload);

/// "sampled-v1:" + SHA-256 hex of label, NUL, size, NUL, head and tail samples.
/// OS errors are thrown unchanged.
std::string capture_content_fingerprint(const fs::path& path);

/// The file parsed as strict UTF-8 JSON whose root is an object. Throws std::system_error,
/// TextDecodeError, JsonSyntaxError, or std::invalid_argument("root must be an object").
nlohmann::ordered_json read_light_calibration_document(const fs::path& path);

/// Deepest nesting of arrays and objects a JSON document may have; the files written nest
/// four levels at most.
inline constexpr size_t MAX_JSON_DEPTH = 1000;

/// Parses UTF-8 bytes as one JSON document: a byte-order mark, invalid UTF-8 or nesting beyond
/// MAX_JSON_DEPTH fail (JsonSyntaxError / TextDecodeError), which nlohmann alone would not do;
/// so do numbers beyond the double range.
nlohmann::ordered_json parse_json_document(std::string_view bytes);

/// Whether a JSON value is a number (never a boolean) equal in value to `expected`.
bool json_number_equals(const nlohmann::ordered_json& value, int64_t expected);

/// A parsed JSON value for the writer: integers stay exact, floats stay doubles.
support::JsonValue to_json_value(const nlohmann::ordered_json& value);

/// (left, top, right, bottom); right and bottom exclusive.
using ProbeCropBox = std::array<int64_t, 4>;

/// The mask file's 8-bit grey conversion thresholded at 128, as CV_8UC3 of 0 / 255.
cv::Mat load_binary_probe_mask(const fs::path& path);

/// Bounding box of the mask's non-zero pixels; `path` only labels the messages.
ProbeCropBox probe_crop_box(const cv::Mat& mask, const fs::path& path);

/// Square, masked and vignetted CV_8UC3 RGB preview of the probe in one capture.
cv::Mat probe_preview(const fs::path& image_path, const cv::Mat& mask, const ProbeCropBox& crop_box);

/// The resized sharp mask and the soft (blurred, squared) mask of one probe mask, made once
/// per detection run.
struct ProbePreviewMasks {
    cv::Size full_size;
    ProbeCropBox crop_box{};
    cv::Mat sharp;
    cv::Mat soft;
};
ProbePreviewMasks prepare_probe_preview_masks(const cv::Mat& mask, const ProbeCropBox& crop_box);
cv::Mat probe_preview(const fs::path& image_path, const ProbePreviewMasks& masks);

/// Decodes a capture for its probe preview: read_image with the options given, unless a test
/// installed another reader through ScopedProbeCaptureReader (which then sees those options).
using ProbeCaptureReader = std::function<std::pair<cv::Mat, ImageMode>(const fs::path&, const ImageReadOptions&)>;
std::pair<cv::Mat, ImageMode> read_probe_capture(const fs::path& path, const ImageReadOptions& options);
class ScopedProbeCaptureReader {
public:
    explicit ScopedProbeCaptureReader(ProbeCaptureReader reader);
    ~ScopedProbeCaptureReader();
    ScopedProbeCaptureReader(const ScopedProbeCaptureReader&) = delete;
    ScopedProbeCaptureReader& operator=(const ScopedProbeCaptureReader&) = delete;
};

/// "0012_IMG_0042_probe.jpg" for the 12th capture IMG_0042.jpg.
std::string probe_preview_name(size_t index, const fs::path& image_path);

/// a * b / 255 rounded down, per sample of two CV_8U images of one size and channel count.
cv::Mat multiply_u8(const cv::Mat& a, const cv::Mat& b);

}  // namespace morvane_capture::detail
