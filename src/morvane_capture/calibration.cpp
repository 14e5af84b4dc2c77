#include "morvane_capture/calibration.h"

#include <fcntl.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "morvane_capture/calibration_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/support/atomic_file.h"
#include "morvane_capture/support/file_read.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/hashing.h"
#include "morvane_capture/support/json_writer.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture {

using nlohmann::ordered_json;
using support::JsonValue;

namespace detail {

bool light_rank_too_low(double smallest_singular_value, double largest_singular_value) {
    return smallest_singular_value <= largest_singular_value * MIN_LIGHT_RANK_RATIO;
}

void atomic_write_text(const fs::path& path, std::string_view payload) {
    const fs::path parent = path.parent_path();
    if (!parent.empty()) support::create_directories(parent);
    std::string prefix(1, '.');
    prefix += support::path_name(path);
    prefix += '.';
    const fs::path temporary = support::temporary_beside(path, prefix, ".tmp");
    support::atomic_write_bytes(path, temporary, payload, /*sync=*/true);
}

namespace {

// pread until `size` bytes or the end of the file.
void hash_sample(support::Sha256& hash, int fd, int64_t offset, int64_t size, const fs::path& path) {
    std::string buf(static_cast<size_t>(size), '\0');
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buf.data() + done, static_cast<size_t>(size - done), offset + done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), path.string());
        }
        if (n == 0) break;
        done += n;
    }
    hash.update(buf.data(), static_cast<size_t>(done));
}

}  // namespace

std::string capture_content_fingerprint(const fs::path& path) {
    // The size is taken before the file is opened, as the stored fingerprints were made.
    const int64_t size = support::file_stat(path).size;
    support::Sha256 hash;
    hash.update(FINGERPRINT_LABEL);
    hash.update(std::string_view("\0", 1));
    hash.update(std::to_string(size));
    hash.update(std::string_view("\0", 1));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::system_category(), path.string());
    try {
        hash_sample(hash, fd, 0, CAPTURE_FINGERPRINT_CHUNK_BYTES, path);
        if (size > CAPTURE_FINGERPRINT_CHUNK_BYTES) {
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

ordered_json parse_json_document(std::string_view bytes) {
    // nlohmann skips a byte-order mark silently; the files must not start with one.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF")
        throw JsonSyntaxError("Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)");
    if (!support::decode_utf8_strict(bytes)) throw TextDecodeError("the file is not valid UTF-8 text");
    try {
        return ordered_json::parse(bytes.begin(), bytes.end());
    } catch (const ordered_json::parse_error& e) {
        throw JsonSyntaxError(e.what());
    }
}

ordered_json read_light_calibration_document(const fs::path& path) {
    ordered_json document = parse_json_document(support::read_file_bytes(path));
    if (!document.is_object()) throw std::invalid_argument("root must be an object");
    return document;
}

bool json_number_equals(const ordered_json& value, int64_t expected) {
    if (value.is_number_unsigned()) {
        return expected >= 0 && value.get<uint64_t>() == static_cast<uint64_t>(expected);
    }
    if (value.is_number_integer()) return value.get<int64_t>() == expected;
    if (value.is_number_float()) return value.get<double>() == static_cast<double>(expected);
    return false;
}

JsonValue to_json_value(const ordered_json& value) {
    switch (value.type()) {
        case ordered_json::value_t::null: return nullptr;
        case ordered_json::value_t::boolean: return value.get<bool>();
        case ordered_json::value_t::number_integer: return value.get<int64_t>();
        case ordered_json::value_t::number_unsigned: {
            const uint64_t v = value.get<uint64_t>();
            if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<double>(v);
            return static_cast<int64_t>(v);
        }
        case ordered_json::value_t::number_float: return value.get<double>();
        case ordered_json::value_t::string: return value.get<std::string>();
        case ordered_json::value_t::array: {
            JsonValue::Array a;
            for (const auto& e : value) a.push_back(to_json_value(e));
            return JsonValue::array(std::move(a));
        }
        case ordered_json::value_t::object: {
            JsonValue::Object o;
            for (const auto& [k, v] : value.items()) o.emplace_back(k, to_json_value(v));
            return JsonValue::object(std::move(o));
        }
        default: return nullptr;
    }
}

}  // namespace detail

namespace {

std::string label_of(const std::optional<fs::path>& path) { return path ? " in " + path->string() : std::string(); }

double vector_length(const LightVector& v) {
    // Not hypot: it can differ in the last bit from the plain formula at the limits.
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

// Grammar of a legacy word: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits],
// or nan / inf / infinity in any letter case with an optional sign.
bool is_decimal_word(std::string_view w) {
    size_t i = 0;
    if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
    std::string lower;
    for (size_t k = i; k < w.size(); ++k) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(w[k]))));
    if (lower == "nan" || lower == "inf" || lower == "infinity") return true;
    size_t digits = 0;
    while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits;
    if (i < w.size() && w[i] == '.') {
        ++i;
        while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < w.size() && std::isdigit(static_cast<unsigned char>(w[i]))) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == w.size();
}

// A word of the grammar above as a double; overflow gives an infinity and underflow a zero,
// with the word's sign.
double parse_decimal_word(std::string_view w) {
    if (!is_decimal_word(w)) throw std::invalid_argument("could not convert string to float: " + support::py_str_repr(w));
    bool negative = false;
    std::string_view body = w;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    std::string lower;
    for (char c : body) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const double sign = negative ? -1.0 : 1.0;
    if (lower == "nan") return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    if (lower == "inf" || lower == "infinity") return sign * std::numeric_limits<double>::infinity();
    double value = 0.0;
    const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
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
                exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t{1} << 40);
            }
            if (e_negative) exponent = -exponent;
        }
        const size_t point = mantissa.find('.');
        const std::string_view int_part = mantissa.substr(0, point);
        const size_t first_nonzero = int_part.find_first_not_of('0');
        int64_t magnitude;
        if (first_nonzero != std::string_view::npos) {
            magnitude = exponent + static_cast<int64_t>(int_part.size() - first_nonzero) - 1;
        } else {
            const std::string_view frac = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
            const size_t nz = frac.find_first_not_of('0');
            magnitude = exponent - static_cast<int64_t>(nz == std::string_view::npos ? 0 : nz) - 1;
        }
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (res.ec != std::errc() || res.ptr != body.data() + body.size()) {
        throw std::invalid_argument("could not convert string to float: " + support::py_str_repr(w));
    }
    return sign * value;
}

// Words of one line, split at runs of Unicode whitespace.
std::vector<std::u32string> split_words(std::u32string_view line) {
    std::vector<std::u32string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && support::is_unicode_whitespace(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !support::is_unicode_whitespace(line[i])) ++i;
        if (i > start) words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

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

// "unsupported version" shows the value found as the writer would print a number, text in
// single quotes, and anything else as compact JSON.
std::string describe_version(const ordered_json& document) {
    const auto it = document.find("version");
    if (it == document.end()) return "null";
    const ordered_json& v = *it;
    if (v.is_string()) return support::py_str_repr(v.get<std::string>());
    support::JsonTextOptions compact;
    compact.indent = -1;
    compact.item_separator = ", ";
    compact.key_separator = ": ";
    try {
        return support::to_json_text(detail::to_json_value(v), compact);
    } catch (const std::invalid_argument&) {
        return "nan";
    }
}

std::vector<LightVector> parse_calibration_document(const ordered_json& document) {
    const auto format = document.find("format");
    if (format == document.end() || !format->is_string() || format->get<std::string>() != LIGHT_CALIBRATION_FORMAT)
        throw std::invalid_argument("unknown calibration format");
    const auto version = document.find("version");
    if (version == document.end() || !detail::json_number_equals(*version, LIGHT_CALIBRATION_VERSION))
        throw std::invalid_argument("unsupported version " + describe_version(document));
    const auto captures = document.find("captures");
    if (captures == document.end() || !captures->is_array()) throw std::invalid_argument("captures must be an array");
    std::vector<LightVector> result;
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
    const auto count = document.find("capture_count");
    if (count == document.end() || !detail::json_number_equals(*count, static_cast<int64_t>(captures->size())))
        throw std::invalid_argument("capture_count does not match the captures array");
    return result;
}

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

std::string os_description(const std::system_error& e) { return e.code().message(); }

}  // namespace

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
    for (size_t k = 0; k < lengths.size(); ++k) {
        if (lengths[k] > MAX_LIGHT_VECTOR_LENGTH)
            throw CalibrationError("Light vector " + std::to_string(k + 1) + " is not close to unit length" + label);
    }
    if (lights.size() < 3) return;
    Eigen::MatrixX3d unit(static_cast<Eigen::Index>(lights.size()), 3);
    for (size_t k = 0; k < lights.size(); ++k) {
        const auto r = static_cast<Eigen::Index>(k);
        unit(r, 0) = lights[k].x / lengths[k];
        unit(r, 1) = lights[k].y / lengths[k];
        unit(r, 2) = lights[k].z / lengths[k];
    }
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
        raise_from_current(CalibrationError("Could not read light calibration: " + path.string()));
    }
    const std::string non_numeric = "Light calibration contains a non-numeric value: " + path.string();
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
        ++line_number;
        if (end < all.size() && all[end] == U'\r' && end + 1 < all.size() && all[end + 1] == U'\n')
            pos = end + 2;
        else
            pos = end + 1;
        const auto words = split_words(line);
        if (words.empty()) continue;
        if (words.size() != 3)
            throw CalibrationError("Expected three light-vector values at " + path.string() + ":" + std::to_string(line_number));
        double xyz[3];
        for (size_t c = 0; c < 3; ++c) {
            try {
                xyz[c] = parse_decimal_word(support::encode_utf8(words[c]));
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
    validate_light_vectors(lights, path);
    const std::string text = legacy_text(lights);
    try {
        detail::atomic_write_text(path, text);
    } catch (const std::system_error& e) {
        raise_from_current(CalibrationError("Could not write light calibration " + path.string() + ": " + os_description(e)));
    }
}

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
            if (support::resolve_path((*options.frames)[i].image_path) != support::resolve_path((*options.image_paths)[i]))
                throw CalibrationError("Capture image paths do not match the probe-highlight frame order");
        }
    }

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
            const double s = static_cast<double>(frame.preview_size.first) / 2.0;
            const double nx = checked_divide(static_cast<double>(p.x) - s, s);
            const double ny = checked_divide(static_cast<double>(p.y) - s, s);
            capture.emplace_back("hotspot_probe_normalized", pair_value(nx, ny));
            if (options.geometry) {
                const ProbeGeometry& g = *options.geometry;
                const double hx = g.center.first + nx * g.radius;
                const double hy = g.center.second + ny * g.radius;
                const double half_w = static_cast<double>(g.image_size.first) / 2.0;
                const double half_h = static_cast<double>(g.image_size.second) / 2.0;
                capture.emplace_back("hotspot_image_pixels", pair_value(hx, hy));
                capture.emplace_back("hotspot_offset_from_image_center_normalized",
                                     pair_value(checked_divide(hx - half_w, half_w), checked_divide(hy - half_h, half_h)));
            }
        }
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
            try {
                identity.emplace_back("size", support::file_stat(*identity_path).size);
                identity.emplace_back("sampled_content_sha256", detail::capture_content_fingerprint(*identity_path));
            } catch (const std::system_error& e) {
                // Paths the caller named must bind; a frame's own path binds as far as it can.
                if (options.image_paths)
                    raise_from_current(CalibrationError("Could not bind light calibration to capture image " +
                                                        identity_path->string() + ": " + os_description(e)));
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
        raise_from_current(CalibrationError("Could not write light calibration " + path.string() + ": " + os_description(e)));
    }
    return path;
}

std::vector<LightVector> read_light_calibration(const fs::path& path) {
    if (lower_suffix(path) != ".json") return read_lights(path);
    const std::string prefix = "Could not read light calibration " + path.string() + ": ";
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
    validate_light_vectors(result, path);
    return result;
}

namespace {

class BindingMismatch : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string stored_name_text(const ordered_json& identity) {
    const auto it = identity.find("name");
    if (it == identity.end()) return "null";
    if (it->is_string()) return support::py_str_repr(it->get<std::string>());
    support::JsonTextOptions compact;
    compact.indent = -1;
    return support::to_json_text(detail::to_json_value(*it), compact);
}

bool size_matches(const ordered_json& stored, int64_t actual) {
    if (stored.is_number_float()) {
        const double v = stored.get<double>();
        return std::isfinite(v) && v == std::trunc(v) && v == static_cast<double>(actual) &&
               static_cast<int64_t>(v) == actual;
    }
    return detail::json_number_equals(stored, actual);
}

bool check_binding(const fs::path& path, std::span<const fs::path> image_paths) {
    const ordered_json document = detail::read_light_calibration_document(path);
    const auto captures = document.find("captures");
    if (captures == document.end() || !captures->is_array()) throw BindingMismatch("captures must be an array");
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
    if (!any) return false;
    for (const ordered_json* identity : identities)
        if (!identity || !identity->is_object()) throw BindingMismatch("capture source-image binding is incomplete");
    if (identities.size() != image_paths.size())
        throw BindingMismatch("binding has " + std::to_string(identities.size()) + " images but this dataset has " +
                              std::to_string(image_paths.size()));
    for (size_t i = 0; i < identities.size(); ++i) {
        const ordered_json& identity = *identities[i];
        const std::string k = std::to_string(i + 1);
        const std::string found = support::name_text(support::path_name(image_paths[i]));
        const auto name = identity.find("name");
        if (name == identity.end() || !name->is_string() || name->get<std::string>() != found)
            throw BindingMismatch("capture " + k + " expects " + stored_name_text(identity) + ", found " +
                                  support::py_str_repr(found));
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
