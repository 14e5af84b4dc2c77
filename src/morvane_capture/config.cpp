/*
 * Converts the compute backend choice to and from its text form and judges the options of one job
 * before it runs. validate() goes through the rules in a fixed order and throws
 * std::invalid_argument at the first one broken, so a caller sees one problem at a time. It tests
 * the paths, then numbers and level names, and hands the basename to a helper last. Nothing is
 * stored or corrected here, so changing an option afterwards calls for another validate().
 */
#include "morvane_capture/config.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture {

std::string_view to_string(BackendName name) {
    switch (name) {
        case BackendName::AUTO: return "auto";
        case BackendName::CPU: return "cpu";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    throw std::invalid_argument("unknown BackendName value");
}

BackendName backend_name_from_string(std::string_view text) {
    // The match is exact and case-sensitive: "cpu" is accepted, while "CPU" falls through to the
    // throw.
    if (text == "auto") return BackendName::AUTO;
    if (text == "cpu") return BackendName::CPU;
    throw std::invalid_argument("'" + support::name_text(text) + "' is not a valid BackendName");
}

namespace {

bool is_one_of(const std::string& value, std::initializer_list<std::string_view> allowed) {
    for (std::string_view a : allowed)
        if (value == a) return true;
    return false;
}

bool is_windows_filename_character(char32_t c) {
    return c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' || c == U'\\' || c == U'|' ||
           c == U'?' || c == U'*';
}

void check_basename(const std::string& basename) {
    // Characters are code points of the name as text; bytes that are not UTF-8 count as
    // one replacement character each, as everywhere names are shown or compared.
    const std::u32string text = support::decode_utf8_strict(support::name_text(basename)).value_or(U"");
    // The limit counts code points, not bytes: 128 two-byte letters pass although they take 256
    // bytes, and 129 ASCII letters fail.
    if (static_cast<int64_t>(text.size()) > MAX_BASENAME_LENGTH)
        throw std::invalid_argument("--basename must be " + std::to_string(MAX_BASENAME_LENGTH) +
                                    " characters or fewer");
    // The empty test must come first, because front() and back() are undefined on an empty string.
    // An empty basename passes every rule here.
    if (!text.empty() &&
        (support::is_unicode_whitespace(text.front()) || support::is_unicode_whitespace(text.back())))
        throw std::invalid_argument("--basename cannot start or end with whitespace");
    // Tested ahead of the trailing-period rule, which would otherwise catch both names with a less
    // exact message.
    if (text == U"." || text == U"..") throw std::invalid_argument("--basename cannot be '.' or '..'");
    for (char32_t c : text)
        if (is_windows_filename_character(c))
            throw std::invalid_argument(
                "--basename cannot contain Windows filename characters: < > : \" / \\ | ? *");
    // A second pass, so a forbidden filename character anywhere in the name is reported before a
    // control character that precedes it.
    for (char32_t c : text)
        if (c < 32) throw std::invalid_argument("--basename cannot contain control characters");
    if (!text.empty() && text.back() == U'.') throw std::invalid_argument("--basename cannot end with a period");
}

}  // namespace

void ProcessingOptions::validate() const {
    // The file system first: a missing input is the problem to report, whatever else is wrong.
    if (!support::path_exists(path))
        throw std::invalid_argument("Input path does not exist: " + support::shown_path(path));
    if (lights_file && !support::is_regular_file(*lights_file)) {
        // A folder exists: saying it does not would send the user looking for a missing file.
        if (support::is_directory(*lights_file))
            throw std::invalid_argument("Light calibration file is a folder: " + support::shown_path(*lights_file));
        throw std::invalid_argument("Light calibration file does not exist: " + support::shown_path(*lights_file));
    }
    if (depth_iterations < 0)
        throw std::invalid_argument("The deprecated depth-quality compatibility value cannot be negative");
    if (resolution_in_pixels < 0) throw std::invalid_argument("--resolution must be zero or greater");
    if (flatradius < 0) throw std::invalid_argument("--flatradius must be zero or greater");
    if (!is_one_of(flatten_level, {"all", "broad", "medium", "fine", "detail"}))
        throw std::invalid_argument("--flat-level must be all, broad, medium, fine, or detail");
    if (!is_one_of(depth_source, {"normal", "broad", "medium", "fine", "detail"}))
        throw std::invalid_argument("--depth-source must be normal, broad, medium, fine, or detail");
    // Zero is allowed and 1.0 is not; NaN and infinities are refused.
    if (!std::isfinite(shadowthreshold) || !(shadowthreshold >= 0.0 && shadowthreshold < 1.0))
        throw std::invalid_argument("--shadowthreshold must be in the range [0, 1)");
    // Infinity would pass the greater-than-zero comparison, so the finite test is what stops it.
    if (!std::isfinite(input_gamma) || !(input_gamma > 0.0))
        throw std::invalid_argument("--input_gamma must be greater than zero");
    if (strip_height <= 0) throw std::invalid_argument("--strip_height must be greater than zero");
    if (workers <= 0) throw std::invalid_argument("--workers must be greater than zero");
    check_basename(basename);
}

}  // namespace morvane_capture
