/*
 * Turns photographs of a probe into light directions, and stores, reads and checks those
 * directions. detect_probe_highlights crops each capture to the probe mask, dims it towards the
 * rim and takes the brightest blurred pixel; light_vector_from_highlight lifts that pixel onto a
 * half sphere, and calibrate_lights writes the vectors as a JSON document and as plain text. The
 * vector readers and writers pass their data through validate_light_vectors.
 * validate_calibration_capture_binding compares the names, sizes and sampled hashes stored in the
 * JSON with a list of captures. The state kept between calls is one replaceable capture reader,
 * guarded by a mutex.
 */
#include "morvane_capture/calibration.h"

#include <fcntl.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <cstdio>
#include <system_error>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/calibration_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/support/atomic_file.h"
#include "morvane_capture/support/file_read.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/hashing.h"
#include "morvane_capture/support/json_writer.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture {

using nlohmann::ordered_json;
using support::JsonValue;

namespace detail {

// The limit is relative to the largest singular value, so the number of lights does not shift it.
// Because the comparison includes equality, a pair of zeros also counts as too low.
bool light_rank_too_low(double smallest_singular_value, double largest_singular_value) {
    return smallest_singular_value <= largest_singular_value * MIN_LIGHT_RANK_RATIO;
}

void atomic_write_text(const fs::path& path, std::string_view payload) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent path, which is no folder to create.
    if (!parent.empty()) support::create_directories(parent);
    std::string prefix(1, '.');
    prefix += support::path_name(path);
    prefix += '.';
    // The temporary stands in the target's own folder because a rename is atomic only within one
    // filesystem. For lights.json its prefix is ".lights.json.".
    const fs::path temporary = support::temporary_beside(path, prefix, ".tmp");
    support::atomic_write_bytes(path, temporary, payload, /*sync=*/true);
}

namespace {

// pread until `size` bytes or the end of the file.
void hash_sample(support::Sha256& hash, int fd, int64_t offset, int64_t size, const fs::path& path) {
    std::string buf(static_cast<size_t>(size), '\0');
    int64_t done = 0;
    while (done < size) {
        // pread takes its own offset, so the head and tail samples do not depend on a shared file
        // position. It may return fewer bytes than asked for, hence the loop.
        const ssize_t n = ::pread(fd, buf.data() + done, static_cast<size_t>(size - done), offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), path.string());
        }
        if (n == 0) break;
        done += n;
    }
    // Only the bytes really read are hashed. A file shorter than one chunk ends the loop early,
    // and the unused zeros of the buffer must not enter the digest.
    hash.update(buf.data(), static_cast<size_t>(done));
}

}  // namespace

// The digest covers the label, the decimal size and the samples, with a zero byte after the label
// and after the size so that the fields cannot run together. This order and the "sampled-v1:"
// prefix are the stored format: changing either makes the fingerprints in existing calibration
// files stop matching.
std::string capture_content_fingerprint(const fs::path& path) {
    // The size is taken before the file is opened, as the stored fingerprints were made.
    const int64_t size = support::file_stat(path).size;
    support::Sha256 hash;
    hash.update(FINGERPRINT_LABEL);
    // The length is given explicitly because a string_view made from "\0" alone would be empty.
    hash.update(std::string_view("\0", 1));
    hash.update(std::to_string(size));
    hash.update(std::string_view("\0", 1));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::system_category(), path.string());
    // The descriptor is a plain int with no owner, so the failing path has to close it as well as
    // the normal one.
    try {
        hash_sample(hash, fd, 0, CAPTURE_FINGERPRINT_CHUNK_BYTES, path);
        if (size > CAPTURE_FINGERPRINT_CHUNK_BYTES) {
            // The tail never overlaps the head. With a chunk of C bytes, a file of 1.5 C gives
            // max(C, 0.5 C) = C, so the second sample is the remaining half chunk; a file of 3 C
            // gives 2 C, the last full chunk. Beyond 2 C the bytes in between are not read.
            const int64_t tail = std::max(CAPTURE_FINGERPRINT_CHUNK_BYTES, size - CAPTURE_FINGERPRINT_CHUNK_BYTES);
            hash_sample(hash, fd, tail, CAPTURE_FINGERPRINT_CHUNK_BYTES, path);
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return "sampled-v1:" + hash.hex_digest();
}

namespace {

// nlohmann parses iteratively, but growing an object copies the members already in it, and a
// copy recurses once per level: a member nested some ten thousand levels deep overflows the
// stack. Arrays and objects are counted outside strings; the parser judges everything else.
void check_nesting_depth(std::string_view bytes) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (in_string) {
            // A backslash skips the character after it, so an escaped quote does not end the
            // string and brackets inside the text stay uncounted.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The count rises before the test: exactly MAX_JSON_DEPTH open levels pass and the
            // next opening bracket throws.
            if (++depth > MAX_JSON_DEPTH)
                throw JsonSyntaxError("arrays and objects nested more than " + std::to_string(MAX_JSON_DEPTH) +
                                      " levels deep (char " + std::to_string(i) + ")");
        } else if ((c == ']' || c == '}') && depth > 0) {
            // A closing bracket without an opening one is left for the parser to refuse; the guard
            // above keeps the unsigned count from wrapping below zero.
            --depth;
        }
    }
}

}  // namespace

ordered_json parse_json_document(std::string_view bytes) {
    // nlohmann skips a byte-order mark silently; the files must not start with one.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        throw JsonSyntaxError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    // Decoding is checked before the nesting and the syntax, so bytes that are not UTF-8 are
    // reported as a text error and not as broken JSON.
    if (!support::decode_utf8_strict(bytes)) throw TextDecodeError("the file is not valid UTF-8 text");
    check_nesting_depth(bytes);
    try {
        return ordered_json::parse(bytes.begin(), bytes.end());
    } catch (const ordered_json::exception& e) {
        // Besides syntax errors the parser refuses numbers beyond the double range (1e400)
        // with an out_of_range error: to the readers both mean the text is not valid JSON.
        // Its text quotes the bytes last read, which can end inside a character.
        throw JsonSyntaxError(support::name_text(e.what()));
    }
}

// Both users of the document look members up by name, so an array or a bare value at the root is
// refused here once for the two of them.
ordered_json read_light_calibration_document(const fs::path& path) {
    ordered_json document = parse_json_document(support::read_file_bytes(path));
    if (!document.is_object()) throw std::invalid_argument("root must be an object");
    return document;
}

bool json_number_equals(const ordered_json& value, int64_t expected) {
    // The unsigned form is tested first because is_number_integer is true for it as well:
    // 18446744073709551615 read as int64_t would become -1 and equal an expected -1. A negative
    // expected value is ruled out before the cast for the same reason.
    if (value.is_number_unsigned()) {
        return expected >= 0 && value.get<uint64_t>() == static_cast<uint64_t>(expected);
    }
    if (value.is_number_integer()) return value.get<int64_t>() == expected;
    // A whole number written with a point counts as equal, so 2.0 matches 2. Text such as "2" and
    // the value true do not match.
    if (value.is_number_float()) return value.get<double>() == static_cast<double>(expected);
    return false;
}

namespace {

JsonValue scalar_json_value(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::boolean: return value.get<bool>();
        case ordered_json::value_t::number_integer: return value.get<int64_t>();
        // The parser stores non-negative integers in this form, so ordinary counts come through
        // here. A value above the int64_t range, such as 9223372036854775808, becomes a double
        // instead of wrapping to a negative number.
        case ordered_json::value_t::number_unsigned: {
            const uint64_t v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<double>(v);
            return static_cast<int64_t>(v);
        }
        case ordered_json::value_t::number_float: return value.get<double>();
        case ordered_json::value_t::string: return value.get<std::string>();
        default: return nullptr;
    }
}

}  // namespace

JsonValue to_json_value(const ordered_json& value) {
    if (!value.is_structured()) return scalar_json_value(value);
    // Iterative, with the open arrays and objects on an explicit stack: a crafted file can
    // nest values far deeper than the call stack allows.
    struct Open {
        // Points into the caller's document, which therefore has to stay alive and unchanged
        // during the walk.
        const ordered_json* source;
        // The child being converted. It stays on a nested child until that child is finished,
        // because add still needs its key.
        ordered_json::const_iterator next;
        JsonValue::Array items;
        JsonValue::Object members;
    };
    const auto add = [](Open& parent, JsonValue child) {
        if (parent.source->is_array())
            parent.items.push_back(std::move(child));
        else
            parent.members.emplace_back(parent.next.key(), std::move(child));
        // Advancing comes last: the key of an object member is read from the iterator just before.
        ++parent.next;
    };
    std::vector<Open> open;
    open.push_back({&value, value.cbegin(), {}, {}});
    // For {"a": [1]} the object is opened, then the array; 1 is added to the array; the finished
    // array is popped and added to the object under "a"; last the object is popped, the stack is
    // empty and the object is returned.
    for (;;) {
        Open& top = open.back();
        if (top.next == top.source->cend()) {
            JsonValue finished = top.source->is_array() ? JsonValue::array(std::move(top.items))
                                                        : JsonValue::object(std::move(top.members));
            open.pop_back();
            if (open.empty()) return finished;
            add(open.back(), std::move(finished));
        } else if (top.next->is_structured()) {
            // The reference leads into the document and not into the stack. The push may move the
            // stack's entries, after which top is no longer valid; the loop fetches it again on
            // its next turn.
            const ordered_json& child = *top.next;
            open.push_back({&child, child.cbegin(), {}, {}});
        } else {
            add(top, scalar_json_value(*top.next));
        }
    }
}

namespace {

// ASCII only, whatever the process locale.
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Grammar of a legacy word: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits],
// or nan / inf / infinity in any letter case with an optional sign.
bool is_decimal_word(std::string_view w) {
    size_t i = 0;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    std::string lower;
    for (size_t k = i; k < w.size(); ++k) lower.push_back(ascii_lower(w[k]));
    if (lower == "nan" || lower == "inf" || lower == "infinity") return true;
    // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and a
    // lone sign fail.
    size_t digits = 0;
    while (i < w.size() && is_ascii_digit(w[i])) ++i, ++digits;
    if (i < w.size() && w[i] == '.') {
        ++i;
        while (i < w.size() && is_ascii_digit(w[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < w.size() && is_ascii_digit(w[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Anything left over makes the word invalid, as in "1.5x" or "0x10".
    return i == w.size();
}

}  // namespace

double parse_decimal_word(std::string_view w) {
    if (!is_decimal_word(w)) throw std::invalid_argument("could not convert string to float: " + support::py_str_repr(w));
    bool negative = false;
    std::string_view body = w;
    // std::from_chars does not accept a leading plus, so the sign is taken off here and applied at
    // the end. A doubled sign such as "+-1" has already failed the grammar.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::string lower;
    for (char c : body) lower.push_back(ascii_lower(c));
    const double sign = negative ? -1.0 : 1.0;
    // copysign is used because multiplying a NaN by -1 need not change its sign.
    if (lower == "nan") return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    if (lower == "inf" || lower == "infinity") return sign * std::numeric_limits<double>::infinity();
    double value = 0.0;
    const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // In this case from_chars leaves value untouched and does not say on which side of the range
    // the number lies, so the side is worked out from the text.
    if (res.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow from the decimal magnitude of the word.
        const size_t e_pos = lower.find('e');
        const std::string_view mantissa = std::string_view(lower).substr(0, e_pos);
        int64_t exponent = 0;
        if (e_pos != std::string::npos) {
            std::string_view e = std::string_view(lower).substr(e_pos + 1);
            bool e_negative = false;
            if (!e.empty() && (e[0] == '+' || e[0] == '-')) {
                e_negative = e[0] == '-';
                e.remove_prefix(1);
            }
            for (char c : e) {
                // The cap of 2^40 keeps an exponent of many digits from overflowing: even
                // multiplied by ten once more it fits easily in 64 bits, and it is far beyond the
                // range of a double.
                exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
            }
            if (e_negative) exponent = -exponent;
        }
        const size_t point = mantissa.find('.');
        const std::string_view int_part = mantissa.substr(0, point);
        const size_t first_nonzero = int_part.find_first_not_of('0');
        int64_t magnitude;
        if (first_nonzero != std::string_view::npos) {
            // The magnitude is the power of ten of the first non-zero digit. For "00123e400" it is
            // 400 + (5 - 2) - 1 = 402, which is 1.23e402.
            magnitude = exponent + static_cast<int64_t>(int_part.size() - first_nonzero) - 1;
        } else {
            const std::string_view frac = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
            const size_t nz = frac.find_first_not_of('0');
            // With no digit before the point but zeros, the zeros after it lower the power. For
            // ".00123e-400" it is -400 - 2 - 1 = -403.
            magnitude = exponent - static_cast<int64_t>(nz == std::string_view::npos ? 0 : nz) - 1;
        }
        // A number outside the range of a double is far from 1 in one direction or the other, so
        // the sign of the magnitude decides. The infinity from "1e400" is later refused by
        // validate_light_vectors as non-finite, not as non-numeric.
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        throw std::invalid_argument("could not convert string to float: " + support::py_str_repr(w));
    }
    // Multiplying by the sign also keeps a negative zero: "-0" gives -0.0.
    return sign * value;
}

}  // namespace detail

namespace {

// Validation messages end with this text; vectors that belong to no file give an empty ending.
std::string label_of(const std::optional<fs::path>& path) {
    return path ? " in " + support::shown_path(*path) : std::string();
}

double vector_length(const LightVector& v) {
    // Not hypot: it can differ in the last bit from the plain formula at the limits.
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// Words of one line, split at runs of Unicode whitespace.
std::vector<std::u32string> split_words(std::u32string_view line) {
    std::vector<std::u32string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && support::is_unicode_whitespace(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !support::is_unicode_whitespace(line[i])) ++i;
        // Whitespace at the end of the line leaves an empty run, which must not count as a word.
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// One vector a line with single spaces between its values, a layout that read_lights splits back
// into three words. An empty list gives an empty text, but write_lights refuses that list
// beforehand.
std::string legacy_text(std::span<const LightVector> lights) {
    std::string text;
    for (const LightVector& v : lights) {
        text += support::py_float_repr(v.x);
        text += ' ';
        text += support::py_float_repr(v.y);
        text += ' ';
        text += support::py_float_repr(v.z);
        text += '\n';
    }
    return text;
}

// Every division of the calibration writer: a zero divisor is a fault of the caller's data
// and must stop the writer before anything is written.
double checked_divide(double numerator, double denominator) {
    if (denominator == 0.0) throw std::domain_error("float division by zero");
    return numerator / denominator;
}

std::string lower_suffix(const fs::path& path) { return support::name_key(support::path_suffix(path)); }

// Arrays and objects quoted in a message show this many levels; deeper ones are elided.
constexpr size_t MESSAGE_VALUE_DEPTH = 8;

// A member read from a file as the messages quote it: text in single quotes, a number as the
// writer prints it, anything else as compact JSON; an absent member as null.
std::string member_text(const ordered_json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return "null";
    if (it->is_string()) return support::py_str_repr(it->get<std::string>());
    support::JsonTextOptions compact;
    compact.indent = -1;
    compact.max_depth = MESSAGE_VALUE_DEPTH;
    // This text goes into an error message, so a value the writer refuses must not raise a second
    // error that would hide the first.
    try {
        return support::to_json_text(detail::to_json_value(*it), compact);
    } catch (const std::invalid_argument&) {
        return "nan";
    }
}

// Takes only the light directions out of the document; the probe, the hot spots and the source
// images are not looked at. An empty captures array passes here and is refused afterwards by
// validate_light_vectors.
std::vector<LightVector> parse_calibration_document(const ordered_json& document) {
    const auto format = document.find("format");
    if (format == document.end() || !format->is_string() || format->get<std::string>() != LIGHT_CALIBRATION_FORMAT)
        throw std::invalid_argument("unknown calibration format");
    const auto version = document.find("version");
    if (version == document.end() || !detail::json_number_equals(*version, LIGHT_CALIBRATION_VERSION))
        throw std::invalid_argument("unsupported version " + member_text(document, "version"));
    const auto captures = document.find("captures");
    if (captures == document.end() || !captures->is_array()) throw std::invalid_argument("captures must be an array");
    std::vector<LightVector> result;
    // The index the next capture must carry. Vectors are matched to images by position, so
    // captures stored as 1, 0 are refused at the first entry and not sorted.
    int64_t k = 0;
    for (const ordered_json& capture : *captures) {
        if (!capture.is_object()) throw std::invalid_argument("capture indices must be consecutive and ordered from zero");
        const auto index = capture.find("index");
        if (index == capture.end() || !detail::json_number_equals(*index, k))
            throw std::invalid_argument("capture indices must be consecutive and ordered from zero");
        const auto direction = capture.find("light_direction");
        if (direction == capture.end() || !direction->is_array() || direction->size() != 3)
            throw std::invalid_argument("capture " + std::to_string(k) + " has no three-value light direction");
        double xyz[3];
        for (size_t c = 0; c < 3; ++c) {
            const ordered_json& e = (*direction)[c];
            if (!e.is_number())
                throw detail::JsonConversionError("light direction value must be a number, not " + std::string(e.type_name()));
            xyz[c] = e.get<double>();
        }
        result.push_back({xyz[0], xyz[1], xyz[2]});
        ++k;
    }
    // The count is compared after the captures have been checked one by one, so a damaged entry is
    // reported as such before a wrong total is.
    const auto count = document.find("capture_count");
    if (count == document.end() || !detail::json_number_equals(*count, static_cast<int64_t>(captures->size())))
        throw std::invalid_argument("capture_count does not match the captures array");
    return result;
}

// These texts describe what light_vector_from_highlight and the hot-spot fields produce: x grows
// with the column, y grows with the row and z is never negative. A change to those formulas has to
// be made here too.
JsonValue coordinate_system() {
    return JsonValue::object({
        {"image_origin", "top-left"},
        {"x_axis", "right"},
        {"y_axis", "down"},
        {"z_axis", "toward-camera"},
        {"normalized_image_center_range", "-1 to +1 at opposite image edges"},
        {"normalized_probe_range", "-1 to +1 at the spherical probe edge"},
    });
}

JsonValue pair_value(double a, double b) { return JsonValue::array({a, b}); }

JsonValue probe_object(const ProbeGeometry& g) {
    const auto [w, h] = g.image_size;
    const auto [cx, cy] = g.center;
    // Offsets are measured from half the image size. In a 6000 x 4000 image a centre of (4500,
    // 1000) has the offset (1500, -1000), normalized (0.5, -0.5), and a radius of 200 is 0.05 of
    // the short edge. An image size of zero ends in the domain_error of checked_divide.
    const double half_w = static_cast<double>(w) / 2.0;
    const double half_h = static_cast<double>(h) / 2.0;
    return JsonValue::object({
        {"image_size_pixels", JsonValue::array({w, h})},
        {"center_pixels", pair_value(cx, cy)},
        {"center_offset_from_image_center_pixels", pair_value(cx - half_w, cy - half_h)},
        {"center_offset_from_image_center_normalized",
         pair_value(checked_divide(cx - half_w, half_w), checked_divide(cy - half_h, half_h))},
        {"radius_pixels", g.radius},
        {"radius_of_short_edge", checked_divide(g.radius, static_cast<double>(std::min(w, h)))},
    });
}

// Only the system's own text is used. what() would add the path given when the error was thrown,
// and the messages built here already name it.
std::string os_description(const std::system_error& e) { return e.code().message(); }

}  // namespace

// The checks build on one another: finite values come before lengths, and lengths before the
// division by them. Messages count vectors from 1. A single vector or a pair can pass, since the
// test for independent directions starts at three.
void validate_light_vectors(std::span<const LightVector> lights, const std::optional<fs::path>& path) {
    const std::string label = label_of(path);
    if (lights.empty()) throw CalibrationError("Light calibration contains no vectors" + label);
    for (const LightVector& v : lights) {
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
            throw CalibrationError("Light calibration contains a non-finite value" + label);
    }
    std::vector<double> lengths;
    lengths.reserve(lights.size());
    for (const LightVector& v : lights) lengths.push_back(vector_length(v));
    for (size_t k = 0; k < lengths.size(); ++k) {
        if (lengths[k] < MIN_LIGHT_VECTOR_LENGTH)
            throw CalibrationError("Light vector " + std::to_string(k + 1) + " is zero or too short to be valid" + label);
    }
    // A second pass, so that a vector that is too short is reported before one that is too long,
    // wherever the two stand in the list.
    for (size_t k = 0; k < lengths.size(); ++k) {
        if (lengths[k] > MAX_LIGHT_VECTOR_LENGTH)
            throw CalibrationError("Light vector " + std::to_string(k + 1) + " is not close to unit length" + label);
    }
    if (lights.size() < 3) return;
    // Each row is scaled to unit length, so the singular values measure how the directions spread
    // and not how long the vectors are. Lights that all lie in one plane leave the smallest value
    // at zero apart from rounding, and they are refused.
    Eigen::MatrixX3d unit(static_cast<Eigen::Index>(lights.size()), 3);
    for (size_t k = 0; k < lights.size(); ++k) {
        const auto r = static_cast<Eigen::Index>(k);
        unit(r, 0) = lights[k].x / lengths[k];
        unit(r, 1) = lights[k].y / lengths[k];
        unit(r, 2) = lights[k].z / lengths[k];
    }
    // Without computation flags Eigen works out the singular values alone, which is all the test
    // needs.
    const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(unit);
    const auto& s = svd.singularValues();
    if (detail::light_rank_too_low(s.minCoeff(), s.maxCoeff()))
        throw CalibrationError(
            "Light directions do not span three dimensions; choose at least three independent light positions" + label);
}

std::vector<LightVector> read_lights(const fs::path& path) {
    std::string bytes;
    try {
        bytes = support::read_file_bytes(path);
    } catch (const std::system_error&) {
        raise_from_current(CalibrationError("Could not read light calibration: " + support::shown_path(path)));
    }
    // One message serves both undecodable text and a word that is no number.
    const std::string non_numeric = "Light calibration contains a non-numeric value: " + support::shown_path(path);
    // The whole text is decoded before any line is looked at, so a decoding error is always
    // reported as such, wherever it is.
    const auto text = support::decode_utf8_strict(bytes);
    if (!text) {
        raise_with_cause(CalibrationError(non_numeric),
                         std::make_exception_ptr(detail::TextDecodeError("the file is not valid UTF-8 text")));
    }
    std::vector<LightVector> lights;
    const std::u32string_view all(*text);
    size_t line_number = 0;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = pos;
        while (end < all.size() && all[end] != U'\n' && all[end] != U'\r') ++end;
        const std::u32string_view line = all.substr(pos, end - pos);
        // Blank lines are skipped further down but still counted, so the number in a message is
        // the one an editor shows.
        ++line_number;
        if (end < all.size() && all[end] == U'\r' && end + 1 < all.size() && all[end + 1] == U'\n')
            pos = end + 2;
        else
            pos = end + 1;
        const auto words = split_words(line);
        if (words.empty()) continue;
        if (words.size() != 3)
            throw CalibrationError("Expected three light-vector values at " + support::shown_path(path) + ":" +
                                   std::to_string(line_number));
        double xyz[3];
        for (size_t c = 0; c < 3; ++c) {
            try {
                // The word goes back to UTF-8 because the number parser works on bytes. It knows
                // ASCII digits only, so digits of other scripts are refused.
                xyz[c] = detail::parse_decimal_word(support::encode_utf8(words[c]));
            } catch (const std::invalid_argument&) {
                raise_from_current(CalibrationError(non_numeric));
            }
        }
        lights.push_back({xyz[0], xyz[1], xyz[2]});
    }
    validate_light_vectors(lights, path);
    return lights;
}

void write_lights(const fs::path& path, std::span<const LightVector> lights) {
    // Validation comes before the file is touched: a refused set leaves an existing file as it
    // was.
    validate_light_vectors(lights, path);
    const std::string text = legacy_text(lights);
    try {
        detail::atomic_write_text(path, text);
    } catch (const std::system_error& e) {
        raise_from_current(CalibrationError("Could not write light calibration " + support::shown_path(path) + ": " +
                                            os_description(e)));
    }
}

// The whole document is built in memory first and the file is written last, so wrong counts, a
// zero divisor or an unreadable capture leave an earlier calibration in place. Each optional list
// must have one entry per light, because all of them are read with the same index.
fs::path write_light_calibration(const fs::path& path, std::span<const LightVector> lights,
                                 const LightCalibrationWriteOptions& options) {
    validate_light_vectors(lights, path);
    const size_t n = lights.size();
    if (options.frames && options.frames->size() != n)
        throw CalibrationError("Highlight frame count does not match the light-vector count");
    if (options.positions && options.positions->size() != n)
        throw CalibrationError("Hot-spot count does not match the light-vector count");
    if (options.manually_adjusted && options.manually_adjusted->size() != n)
        throw CalibrationError("Adjustment-state count does not match the light-vector count");
    if (options.image_paths && options.image_paths->size() != n)
        throw CalibrationError("Capture image count does not match the light-vector count");
    if (options.frames && options.image_paths) {
        for (size_t i = 0; i < n; ++i) {
            // The paths are resolved before they are compared, so that two spellings of one file
            // agree. The order matters as well: the same images in another order would tie lights
            // to the wrong captures.
            if (support::resolve_path((*options.frames)[i].image_path) != support::resolve_path((*options.image_paths)[i]))
                throw CalibrationError("Capture image paths do not match the probe-highlight frame order");
        }
    }

    // Without a geometry the member is still written, as null.
    JsonValue probe = options.geometry ? probe_object(*options.geometry) : JsonValue(nullptr);

    JsonValue::Array captures;
    captures.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        JsonValue::Object capture;
        capture.emplace_back("index", static_cast<int64_t>(i));
        capture.emplace_back("light_direction", JsonValue::array({lights[i].x, lights[i].y, lights[i].z}));
        capture.emplace_back("reviewed", options.reviewed);
        capture.emplace_back("manually_adjusted", options.manually_adjusted ? static_cast<bool>((*options.manually_adjusted)[i]) : false);
        if (options.frames && options.positions) {
            const ProbeHighlight& frame = (*options.frames)[i];
            const HighlightPosition& p = (*options.positions)[i];
            // Half the preview's width serves both axes, as the previews made by
            // detail::probe_preview are square. With a 400-pixel preview, a hot spot at (300, 100)
            // gives s = 200 and the normalized position (0.5, -0.5).
            const double s = static_cast<double>(frame.preview_size.first) / 2.0;
            const double nx = checked_divide(static_cast<double>(p.x) - s, s);
            const double ny = checked_divide(static_cast<double>(p.y) - s, s);
            capture.emplace_back("hotspot_probe_normalized", pair_value(nx, ny));
            if (options.geometry) {
                const ProbeGeometry& g = *options.geometry;
                // The normalized position scaled by the probe's radius leads back to the full
                // capture: (0.5, -0.5) on a probe centred at (1000, 800) with radius 50 is the
                // pixel (1025, 775).
                const double hx = g.center.first + nx * g.radius;
                const double hy = g.center.second + ny * g.radius;
                const double half_w = static_cast<double>(g.image_size.first) / 2.0;
                const double half_h = static_cast<double>(g.image_size.second) / 2.0;
                capture.emplace_back("hotspot_image_pixels", pair_value(hx, hy));
                capture.emplace_back("hotspot_offset_from_image_center_normalized",
                                     pair_value(checked_divide(hx - half_w, half_w), checked_divide(hy - half_h, half_h)));
            }
        }
        // Paths named by the caller take precedence over the ones kept in the frames. With
        // neither, the capture gets no source_image and stays unbound.
        std::optional<fs::path> identity_path;
        if (options.image_paths)
            identity_path = (*options.image_paths)[i];
        else if (options.frames)
            identity_path = (*options.frames)[i].image_path;
        if (identity_path) {
            // Names are bytes on Linux; the stored name is their one text form.
            JsonValue::Object identity;
            identity.reserve(3);
            identity.emplace_back("name", support::name_text(support::path_name(*identity_path)));
            // The order decides what survives a failure on a frame's own path: if the size cannot
            // be read only the name is stored, and if only the hashing fails the name and the size
            // are. check_binding skips members that are absent.
            try {
                identity.emplace_back("size", support::file_stat(*identity_path).size);
                identity.emplace_back("sampled_content_sha256", detail::capture_content_fingerprint(*identity_path));
            } catch (const std::system_error& e) {
                // Paths the caller named must bind; a frame's own path binds as far as it can.
                if (options.image_paths)
                    raise_from_current(CalibrationError("Could not bind light calibration to capture image " +
                                                        support::shown_path(*identity_path) + ": " +
                                                        os_description(e)));
            }
            capture.emplace_back("source_image", JsonValue::object(std::move(identity)));
        }
        captures.push_back(JsonValue::object(std::move(capture)));
    }

    const int64_t capture_count = static_cast<int64_t>(captures.size());
    const JsonValue document = JsonValue::object({
        {"format", LIGHT_CALIBRATION_FORMAT},
        {"version", LIGHT_CALIBRATION_VERSION},
        {"source", options.source},
        {"ordering", "capture-index; source image identity is stored when available"},
        {"capture_count", capture_count},
        {"coordinate_system", coordinate_system()},
        {"probe", std::move(probe)},
        {"captures", JsonValue::array(std::move(captures))},
    });
    const std::string text = support::to_json_text(document) + "\n";
    try {
        detail::atomic_write_text(path, text);
    } catch (const std::system_error& e) {
        raise_from_current(CalibrationError("Could not write light calibration " + support::shown_path(path) + ": " +
                                            os_description(e)));
    }
    return path;
}

// The suffix alone selects the format: ".json" means the document, anything else the plain text
// with three values a line.
std::vector<LightVector> read_light_calibration(const fs::path& path) {
    if (lower_suffix(path) != ".json") return read_lights(path);
    const std::string prefix = "Could not read light calibration " + support::shown_path(path) + ": ";
    std::vector<LightVector> result;
    try {
        result = parse_calibration_document(detail::read_light_calibration_document(path));
    } catch (const CalibrationError&) {
        throw;
    } catch (const std::system_error& e) {
        raise_from_current(CalibrationError(prefix + os_description(e)));
    } catch (const std::invalid_argument& e) {
        raise_from_current(CalibrationError(prefix + e.what()));
    } catch (const nlohmann::json::exception& e) {
        raise_from_current(CalibrationError(prefix + e.what()));
    }
    // Validation stands outside the try block because its messages name the file themselves and
    // would otherwise get the prefix as well.
    validate_light_vectors(result, path);
    return result;
}

namespace {

// Carries just the reason for a mismatch from check_binding to
// validate_calibration_capture_binding, which puts the common prefix in front and raises a
// CalibrationError.
class BindingMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

bool size_matches(const ordered_json& stored, int64_t actual) {
    if (stored.is_number_float()) {
        const double v = stored.get<double>();
        // The last comparison goes back to integers because a double cannot hold every size. For a
        // file of 9007199254740993 bytes the cast to double gives 9007199254740992, which would
        // equal a stored 9007199254740992.0; comparing as int64_t tells the two apart.
        return std::isfinite(v) && v == std::trunc(v) && v == static_cast<double>(actual) &&
               static_cast<int64_t>(v) == actual;
    }
    return detail::json_number_equals(stored, actual);
}

// Has three outcomes: true when each capture matches its image, false when no capture stores a
// source image, and an exception for anything in between or different.
bool check_binding(const fs::path& path, std::span<const fs::path> image_paths) {
    const ordered_json document = detail::read_light_calibration_document(path);
    const auto captures = document.find("captures");
    if (captures == document.end() || !captures->is_array()) throw BindingMismatch("captures must be an array");
    // One entry per capture, null where it names no source image. The pointers lead into document,
    // which lives until the function returns.
    std::vector<const ordered_json*> identities;
    bool any = false;
    for (const ordered_json& entry : *captures) {
        const ordered_json* identity = nullptr;
        if (entry.is_object()) {
            const auto it = entry.find("source_image");
            if (it != entry.end() && !it->is_null()) identity = &*it;
        }
        any = any || identity != nullptr;
        identities.push_back(identity);
    }
    // Binding is all or nothing. A file without a single source image is merely unbound, but as
    // soon as one is present the rest must have theirs, and their number must equal the number of
    // images.
    if (!any) return false;
    for (const ordered_json* identity : identities)
        if (!identity || !identity->is_object()) throw BindingMismatch("capture source-image binding is incomplete");
    if (identities.size() != image_paths.size())
        throw BindingMismatch("binding has " + std::to_string(identities.size()) + " images but this dataset has " +
                              std::to_string(image_paths.size()));
    for (size_t i = 0; i < identities.size(); ++i) {
        const ordered_json& identity = *identities[i];
        const std::string k = std::to_string(i + 1);
        // Only the file name is compared, not its folder, so a dataset that was moved as a whole
        // still matches. It is put through the same name_text as when it was stored.
        const std::string found = support::name_text(support::path_name(image_paths[i]));
        const auto name = identity.find("name");
        if (name == identity.end() || !name->is_string() || name->get<std::string>() != found)
            throw BindingMismatch("capture " + k + " expects " + member_text(identity, "name") + ", found " +
                                  support::py_str_repr(found));
        // The checks run from cheap to costly: the name needs no file access, the size one stat
        // call, and the fingerprint reads from the file. A size or hash that is absent or null is
        // skipped.
        const auto size = identity.find("size");
        if (size != identity.end() && !size->is_null()) {
            if (!size_matches(*size, support::file_stat(image_paths[i]).size))
                throw BindingMismatch("capture " + k + " file size changed for " + support::py_str_repr(found));
        }
        const auto content = identity.find("sampled_content_sha256");
        if (content != identity.end() && !content->is_null()) {
            if (!content->is_string() || content->get<std::string>() != detail::capture_content_fingerprint(image_paths[i]))
                throw BindingMismatch("capture " + k + " content changed for " + support::py_str_repr(found));
        }
    }
    return true;
}

}  // namespace

bool validate_calibration_capture_binding(const fs::path& path, std::span<const fs::path> image_paths) {
    // The plain-text format has no place for source images, so there is nothing to compare. The
    // result false thus means unbound; a mismatch always arrives as an exception.
    if (lower_suffix(path) != ".json") return false;
    const std::string prefix = "Light calibration does not belong to the current ordered capture set: ";
    try {
        return check_binding(path, image_paths);
    } catch (const BindingMismatch& e) {
        raise_from_current(CalibrationError(prefix + e.what()));
    } catch (const std::system_error& e) {
        raise_from_current(CalibrationError(prefix + os_description(e)));
    } catch (const std::invalid_argument& e) {
        raise_from_current(CalibrationError(prefix + e.what()));
    }
}

}  // namespace morvane_capture

// ---- probe mask, probe geometry, highlight detection ----

namespace morvane_capture {

namespace {

std::string pair_text(int64_t a, int64_t b) { return "(" + std::to_string(a) + ", " + std::to_string(b) + ")"; }

}  // namespace

namespace detail {

// Gives a mask of pure black and white in three equal channels, the form needed to multiply it
// with an RGB crop. The threshold keeps values above 127: 127 becomes 0 and 128 becomes 255, so
// soft edges turn hard.
cv::Mat load_binary_probe_mask(const fs::path& path) {
    cv::Mat grey;
    try {
        // Pixels as stored: an orientation in the mask file is not applied.
        grey = read_stored_grey8(path);
    } catch (const DatasetError&) {
        throw;
    } catch (const std::system_error&) {
        raise_from_current(CalibrationError("Could not read probe mask: " + support::shown_path(path)));
    }
    cv::Mat binary;
    cv::threshold(grey, binary, 127, 255, cv::THRESH_BINARY);
    cv::Mat rgb;
    cv::cvtColor(binary, rgb, cv::COLOR_GRAY2RGB);
    return rgb;
}

ProbeCropBox probe_crop_box(const cv::Mat& mask, const fs::path& path) {
    cv::Mat grey;
    if (mask.channels() == 3)
        cv::cvtColor(mask, grey, cv::COLOR_RGB2GRAY);
    else
        grey = mask;
    // The bounding box of the image itself: a list of the white points would take 8 bytes a
    // pixel, 384 MB for an all-white 48-megapixel mask.
    const cv::Rect box = cv::boundingRect(grey);
    // An all-black mask gives an empty box. It has to be caught before the size test so that it is
    // reported as empty and not as too small.
    if (box.empty()) throw CalibrationError("Probe mask is empty: " + support::shown_path(path));
    if (box.width < 3 || box.height < 3)
        throw CalibrationError("Probe mask selection is too small: " + support::shown_path(path));
    // Right and bottom are exclusive: a box that starts at x = 10 and is 5 wide gives 10 and 15,
    // and its last column is 14.
    return {box.x, box.y, static_cast<int64_t>(box.x) + box.width, static_cast<int64_t>(box.y) + box.height};
}

namespace {

cv::Rect crop_rect(const ProbeCropBox& box) {
    return cv::Rect(static_cast<int>(box[0]), static_cast<int>(box[1]), static_cast<int>(box[2] - box[0]),
                    static_cast<int>(box[3] - box[1]));
}

}  // namespace

// Multiplies bytes as fractions in which 255 stands for one: a mask value of 255 leaves a pixel
// unchanged and 0 makes it black. Both images must have the same size and channel count. The
// largest product, 65025, fits easily in the unsigned intermediate.
cv::Mat multiply_u8(const cv::Mat& a, const cv::Mat& b) {
    CV_Assert(a.type() == b.type() && a.size() == b.size() && a.depth() == CV_8U);
    cv::Mat out(a.size(), a.type());
    const int cols = a.cols * a.channels();
    for (int r = 0; r < a.rows; ++r) {
        const uint8_t* pa = a.ptr<uint8_t>(r);
        const uint8_t* pb = b.ptr<uint8_t>(r);
        uint8_t* po = out.ptr<uint8_t>(r);
        // Rounded down, never to nearest: 130 * 200 / 255 = 101.96 gives 101.
        for (int c = 0; c < cols; ++c) po[c] = static_cast<uint8_t>((static_cast<unsigned>(pa[c]) * pb[c]) / 255u);
    }
    return out;
}

// Prepares what is the same for each capture, so that it is computed once per mask. The box must
// lie inside the mask, and full_size is kept so that probe_preview can refuse a capture of another
// size.
ProbePreviewMasks prepare_probe_preview_masks(const cv::Mat& mask, const ProbeCropBox& crop_box) {
    const cv::Rect rect = crop_rect(crop_box);
    ProbePreviewMasks masks;
    masks.full_size = mask.size();
    masks.crop_box = crop_box;
    // Cloned because a plain region would share pixels with the caller's mask.
    masks.sharp = mask(rect).clone();
    const int side = std::max(rect.width, rect.height);
    // The shorter side is stretched to the longer one, 300 x 280 becoming 300 x 300.
    // light_vector_from_highlight takes one radius for both axes and relies on this square.
    if (rect.width != rect.height) cv::resize(masks.sharp, masks.sharp, cv::Size(side, side), 0, 0, cv::INTER_LANCZOS4);
    // A kernel size of zero lets OpenCV derive the size from the sigma of 25 pixels. The blur
    // makes the mask fade towards the rim of the probe.
    cv::GaussianBlur(masks.sharp, masks.soft, cv::Size(0, 0), 25.0);
    // Squaring steepens the fade: 255 stays 255, but 128 falls to 128 * 128 / 255 = 64. Bright
    // spots near the rim then lose against those further inside.
    masks.soft = multiply_u8(masks.soft, masks.soft);
    return masks;
}

namespace {

// The mutex and the slot are function-local statics, created at first use, so they are ready even
// when another static object calls in during start-up.
std::mutex& probe_reader_mutex() {
    static std::mutex m;
    return m;
}
ProbeCaptureReader& probe_reader_slot() {
    static ProbeCaptureReader reader;
    return reader;
}

}  // namespace

std::pair<cv::Mat, ImageMode> read_probe_capture(const fs::path& path, const ImageReadOptions& options) {
    // The reader is copied under the lock and called after its release. Slow decoding therefore
    // does not hold up other threads, and the copy stays usable if the slot is changed meanwhile.
    ProbeCaptureReader reader;
    {
        std::lock_guard lock(probe_reader_mutex());
        reader = probe_reader_slot();
    }
    return reader ? reader(path, options) : read_image(path, options);
}

// There is a single slot. The destructor empties it and does not bring back an earlier reader, so
// the lifetimes of two such objects must not overlap.
ScopedProbeCaptureReader::ScopedProbeCaptureReader(ProbeCaptureReader reader) {
    std::lock_guard lock(probe_reader_mutex());
    probe_reader_slot() = std::move(reader);
}

ScopedProbeCaptureReader::~ScopedProbeCaptureReader() {
    std::lock_guard lock(probe_reader_mutex());
    probe_reader_slot() = {};
}

cv::Mat probe_preview(const fs::path& image_path, const ProbePreviewMasks& masks) {
    // The strips of a TIFF capture decode on every core, as a job's preparation decodes them
    // (the same pixels for any count): the desktop detects on its window's thread, which a
    // single-threaded decode of a large capture would hold for seconds.
    const cv::Mat data =
        read_probe_capture(image_path, ImageReadOptions{.workers = support::resolve_thread_count(0)}).first;
    // The 8-bit conversion stretches by the range of the whole capture, sample by sample, so
    // converting only the crop with that range gives the same pixels without a full-size copy.
    std::pair<double, double> range{0.0, 255.0};
    if (data.depth() != CV_8U) {
        range = sample_range(data);
        // A NaN here means that no finite sample was found, so there is no range to stretch by.
        if (std::isnan(range.first)) throw ImageReadError("Cannot convert an image containing only non-finite values");
    }
    // The crop box is in the pixels of the mask. In a capture of another size it would cover the
    // wrong place or reach outside the image.
    if (data.size() != masks.full_size)
        throw CalibrationError("Probe mask size " + pair_text(masks.full_size.width, masks.full_size.height) +
                               " does not match " + support::name_text(support::path_name(image_path)) + " size " +
                               pair_text(data.cols, data.rows));
    const cv::Rect rect = crop_rect(masks.crop_box);
    // 8-bit captures keep their values; the other depths are stretched to 8 bits using the range
    // of the whole capture.
    cv::Mat crop = data.depth() == CV_8U ? data(rect).clone() : array_to_image(data(rect).clone(), range);
    // multiply_u8 requires equal types, and the masks have three channels.
    if (crop.channels() == 1) cv::cvtColor(crop, crop, cv::COLOR_GRAY2RGB);
    const int side = masks.sharp.cols;
    if (crop.cols != side || crop.rows != side) cv::resize(crop, crop, cv::Size(side, side), 0, 0, cv::INTER_LANCZOS4);
    // The sharp mask blacks out what lies outside the probe, then the soft one dims the rim. A
    // pixel of 200 where the soft mask is 64 ends as 200 * 64 / 255 = 50.
    return multiply_u8(multiply_u8(crop, masks.sharp), masks.soft);
}

cv::Mat probe_preview(const fs::path& image_path, const cv::Mat& mask, const ProbeCropBox& crop_box) {
    return probe_preview(image_path, prepare_probe_preview_masks(mask, crop_box));
}

std::string probe_preview_name(size_t index, const fs::path& image_path) {
    char prefix[32];
    // The number is padded to four digits so that the files sort in capture order, and it keeps
    // captures with equal stems apart: index 7 and IMG_12.tif give 0007_IMG_12_probe.jpg.
    std::snprintf(prefix, sizeof prefix, "%04zu_", index);
    return prefix + support::path_stem(image_path) + "_probe.jpg";
}

}  // namespace detail

fs::path write_circular_probe_mask(const fs::path& path, std::pair<int64_t, int64_t> image_size,
                                   std::pair<double, double> center, double radius) {
    const auto [width, height] = image_size;
    const auto [x, y] = center;
    if (width < 1 || height < 1)
        throw CalibrationError("Probe mask requires a positive image size, got " + pair_text(width, height));
    // This test and the next one are written as negated comparisons because a NaN makes each
    // comparison false, so a NaN radius or centre is refused too.
    if (!(radius > 0.0)) throw CalibrationError("Probe radius must be greater than zero");
    if (!(x - radius >= 0.0) || !(y - radius >= 0.0) || !(x + radius <= static_cast<double>(width)) ||
        !(y + radius <= static_cast<double>(height)))
        throw CalibrationError("The selected probe circle must remain inside the image");
    // cv::Mat counts rows and columns in int, so larger values have to be stopped before the casts
    // below.
    if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max())
        throw CalibrationError("Probe mask size " + pair_text(width, height) + " is too large");

    cv::Mat image = cv::Mat::zeros(static_cast<int>(height), static_cast<int>(width), CV_8UC1);
    // In the default rounding mode halves go to the even number: a centre of 100.5 with radius 50
    // gives 50.5 -> 50 and 150.5 -> 150. The ellipse is then centred at 200 half pixels, which is
    // 100, with an axis of 100 half pixels, which is 50.
    const int x0 = static_cast<int>(std::nearbyint(x - radius));
    const int y0 = static_cast<int>(std::nearbyint(y - radius));
    const int x1 = static_cast<int>(std::nearbyint(x + radius));
    const int y1 = static_cast<int>(std::nearbyint(y + radius));
    // One fractional bit: the centre and the axes of the ellipse inscribed in the box
    // [x0, x1] x [y0, y1] are then exact.
    cv::ellipse(image, cv::Point(x0 + x1, y0 + y1), cv::Size(x1 - x0, y1 - y0), 0.0, 0.0, 360.0, cv::Scalar(255), cv::FILLED,
                cv::LINE_8, 1);

    const fs::path parent = path.parent_path();
    if (!parent.empty()) support::create_directories(parent);
    std::string prefix(1, '.');
    prefix += support::path_stem(path);
    prefix += '.';
    const fs::path temporary = support::temporary_beside(path, prefix, ".tmp" + support::path_suffix(path));
    try {
        std::vector<uchar> png;
        // An encoding failure is raised as a system error so that the handler below reports it
        // like a failed write.
        if (!cv::imencode(".png", image, png)) throw std::system_error(EIO, std::system_category(), "PNG encoding failed");
        support::atomic_write_bytes(path, temporary,
                                    std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), /*sync=*/false);
    } catch (const std::system_error& e) {
        support::remove_file_quietly(temporary);
        raise_from_current(
            CalibrationError("Could not save probe mask " + support::shown_path(path) + ": " + e.code().message()));
    } catch (...) {
        support::remove_file_quietly(temporary);
        throw;
    }
    return path;
}

ProbeGeometry probe_geometry_from_mask(const fs::path& path) {
    const cv::Mat mask = detail::load_binary_probe_mask(path);
    const auto [left, top, right, bottom] = detail::probe_crop_box(mask, path);
    const int64_t box_width = right - left;
    const int64_t box_height = bottom - top;
    // Right and bottom are exclusive, hence the - 1. A disc covering columns 50 to 150 has left 50
    // and right 151, which gives the centre 100 and the radius (101 - 1) / 2 = 50. The longer side
    // sets the radius, just as it sets the side of the square preview.
    return ProbeGeometry{{mask.cols, mask.rows},
                         {static_cast<double>(left + right - 1) / 2.0, static_cast<double>(top + bottom - 1) / 2.0},
                         static_cast<double>(std::max(box_width, box_height) - 1) / 2.0};
}

namespace {

// Previews are for display only: no sync. Like every other file, a preview goes through a
// temporary and a rename, so that a link planted at its name is replaced, never followed.
void write_preview_in_place(const fs::path& path, const cv::Mat& rgb) {
    cv::Mat bgr;
    // OpenCV's encoder expects blue first; without the swap red and blue would change places in
    // the preview file.
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<uchar> jpeg;
    if (!cv::imencode(".jpg", bgr, jpeg, {cv::IMWRITE_JPEG_QUALITY, 95}))
        throw std::system_error(EIO, std::system_category(), "JPEG encoding failed: " + path.string());
    const fs::path temporary =
        support::temporary_beside(path, "." + support::path_stem(path) + ".", ".tmp" + support::path_suffix(path));
    support::atomic_write_bytes(path, temporary,
                                std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()),
                                /*sync=*/false);
}

}  // namespace

// Returns one frame per image in the order given, and later steps rely on that order to match
// lights to captures. The first failing image ends the run with its exception; previews written up
// to then stay in the folder.
std::vector<ProbeHighlight> detect_probe_highlights(std::span<const fs::path> image_paths, const fs::path& probe_mask_path,
                                                    const fs::path& preview_directory, const ReportCallback& report,
                                                    const CancellationCheck& should_cancel) {
    const cv::Mat mask = detail::load_binary_probe_mask(probe_mask_path);
    const detail::ProbeCropBox box = detail::probe_crop_box(mask, probe_mask_path);
    support::create_directories(preview_directory);
    // The sharp and the soft mask depend on the mask file only.
    const detail::ProbePreviewMasks masks = detail::prepare_probe_preview_masks(mask, box);
    std::vector<ProbeHighlight> frames;
    frames.reserve(image_paths.size());
    const int64_t total = static_cast<int64_t>(image_paths.size());
    for (size_t i = 0; i < image_paths.size(); ++i) {
        const fs::path& image_path = image_paths[i];
        // Cancelling is checked once before each image, so a capture already being decoded is
        // finished first.
        if (should_cancel && should_cancel()) throw ProcessingCancelled();
        if (report)
            report("Finding probe highlight \xC2\xB7 " + support::name_text(support::path_name(image_path)),
                   static_cast<int64_t>(i + 1), total);
        const cv::Mat preview = detail::probe_preview(image_path, masks);
        const fs::path preview_path = preview_directory / detail::probe_preview_name(i + 1, image_path);
        // A full disk reads as for any other file the program writes: the preview and its folder.
        write_in_folder(preview_path, preview_directory, [&] { write_preview_in_place(preview_path, preview); });
        cv::Mat grey, blurred;
        cv::cvtColor(preview, grey, cv::COLOR_RGB2GRAY);
        // The small blur favours a spot over a single bright pixel: a lone white pixel on black
        // drops to about a quarter, while the middle of a 3 x 3 white patch keeps its 255.
        cv::GaussianBlur(grey, blurred, cv::Size(3, 3), 0.0);
        double peak = 0.0;
        cv::Point location;
        cv::minMaxLoc(blurred, nullptr, &peak, nullptr, &location);
        // The position is in pixels of the square preview and not of the capture, so the preview's
        // size is stored with it for the conversion later. The peak is the blurred grey value,
        // from 0 to 255.
        frames.push_back(ProbeHighlight{image_path, preview_path, HighlightPosition{location.x, location.y},
                                        {preview.cols, preview.rows}, peak});
    }
    return frames;
}

// Takes the preview as a sphere seen straight on and returns the direction from its centre through
// the highlight, of unit length. In a 400 x 400 preview the position (320, 200) gives dx = 120 and
// dy = 0, so z = sqrt(40000 - 14400) = 160 and the vector is (0.6, 0, 0.8).
LightVector light_vector_from_highlight(HighlightPosition position, std::pair<int64_t, int64_t> preview_size) {
    const auto [width, height] = preview_size;
    if (width < 2 || height < 2) throw CalibrationError("Probe preview is too small: " + pair_text(width, height));
    const double radius = static_cast<double>(width) / 2.0;
    const double center_x = static_cast<double>(width) / 2.0;
    const double center_y = static_cast<double>(height) / 2.0;
    const double dx = static_cast<double>(position.x) - center_x;
    const double dy = static_cast<double>(position.y) - center_y;
    const double z_squared = radius * radius - dy * dy - dx * dx;
    // A point on the rim may come out slightly below zero through rounding; that much is tolerated
    // and clamped to zero in the next step. The corner (0, 0) of a 400-pixel preview gives 40000 -
    // 80000 and is refused.
    if (z_squared < -1e-07) throw CalibrationError("Selected probe highlight lies outside the spherical mask");
    return {dx / radius, dy / radius, std::sqrt(std::max(0.0, z_squared)) / radius};
}

std::vector<LightVector> lights_from_highlights(std::span<const ProbeHighlight> frames,
                                                const std::optional<std::vector<HighlightPosition>>& positions) {
    std::vector<HighlightPosition> selected;
    // Given positions replace the automatic ones as a whole, never one by one. An empty list
    // counts as none given.
    if (positions && !positions->empty()) {
        selected = *positions;
    } else {
        for (const ProbeHighlight& f : frames) selected.push_back(f.automatic_position);
    }
    // Both lists are read with one index below, so their lengths must agree before the loop.
    if (selected.size() != frames.size())
        throw CalibrationError("Expected " + std::to_string(frames.size()) + " reviewed highlights, received " +
                               std::to_string(selected.size()));
    std::vector<LightVector> lights;
    lights.reserve(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) lights.push_back(light_vector_from_highlight(selected[i], frames[i].preview_size));
    return lights;
}

std::vector<LightVector> calibrate_lights(std::span<const fs::path> image_paths, const fs::path& probe_mask_path,
                                          const fs::path& light_file, const ReportCallback& report,
                                          const CancellationCheck& should_cancel) {
    const fs::path folder = light_file.parent_path();
    const std::vector<ProbeHighlight> frames =
        detect_probe_highlights(image_paths, probe_mask_path, folder / "probe_previews", report, should_cancel);
    // The detection looks for a cancel only before each image. This check catches one that arrives
    // during the last image, before any calibration file is written.
    if (should_cancel && should_cancel()) throw ProcessingCancelled();
    const std::vector<LightVector> lights = lights_from_highlights(frames);
    // The same automatic positions that lights_from_highlights has just used, so that the stored
    // hot spots and the light directions describe the same points.
    std::vector<HighlightPosition> positions;
    for (const ProbeHighlight& f : frames) positions.push_back(f.automatic_position);
    // The JSON goes first, and its validation refuses an unusable set of lights before either
    // calibration file is touched. No image_paths are passed, so the captures are bound through
    // the frames' own paths and one that cannot be read again does not stop the run.
    write_light_calibration(folder / LIGHT_CALIBRATION_FILENAME, lights,
                            {.geometry = probe_geometry_from_mask(probe_mask_path),
                             .frames = frames,
                             .positions = positions,
                             .reviewed = false,
                             .source = "automatic-probe-highlight"});
    write_lights(light_file, lights);
    return lights;
}

}  // namespace morvane_capture
