/*
 * Decodes, encodes and lower-cases text that arrives as UTF-8 but may hold invalid bytes.
 * decode_utf8_at takes one step at a position, and callers loop over it, adding the step's length;
 * name_text replaces what is invalid, while decode_utf8_strict gives up on it. name_key runs
 * name_text first and then ICU's lower-casing, and shares append_utf8 with encode_utf8 for writing
 * code points back.
 */
#include "morvane_capture/support/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <stdexcept>
#include <vector>

namespace morvane_capture::support {

// `pos` must lie inside `bytes`. The length is at least 1 even for an invalid step, so loops that
// add it always advance. On failure it covers the bytes that began a sequence well, and the byte
// that broke it is left for the next step: 0xE2 0x82 0x41 gives an invalid step of 2, then "A".
Utf8Step decode_utf8_at(std::string_view bytes, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return {b0, 1, true};
    size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;   // no overlong forms
        if (b0 == 0xED) hi = 0x9F;   // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        // A smaller second byte would encode something below U+10000, which has a shorter form.
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
        return {0, 1, false};
    }
    size_t i = pos + 1;
    for (size_t k = 0; k < need; ++k, ++i) {
        if (i >= bytes.size()) return {0, i - pos, false};
        const unsigned char b = byte(i);
        const unsigned char l = k == 0 ? lo : 0x80;
        const unsigned char h = k == 0 ? hi : 0xBF;
        if (b < l || b > h) return {0, i - pos, false};
        // Each further byte adds six bits: 0xE2 0x82 0xAC starts at 0x2, becomes 0x82 and ends as
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

namespace {

// Checks nothing itself: `c` must be at most U+10FFFF and no surrogate. encode_utf8 replaces such
// values beforehand, and name_key passes on only text that was made valid.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_ascii(std::string_view bytes) {
    for (char c : bytes)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string name_text(std::string_view bytes) {
    if (is_ascii(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    for (size_t pos = 0; pos < bytes.size();) {
        const Utf8Step step = decode_utf8_at(bytes, pos);
        if (step.valid)
            out.append(bytes.substr(pos, step.length));
        else
            out.append("\xEF\xBF\xBD");
        // An invalid step adds one U+FFFD for its whole length, so a sequence cut off after two
        // good bytes leaves a single mark.
        pos += step.length;
    }
    return out;
}

std::string name_key(std::string_view bytes) {
    // ASCII names are lower-cased in place, without the detour through UTF-16.
    if (is_ascii(bytes)) {
        std::string out(bytes);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    // Made valid first, because u_strFromUTF8 reports an error on malformed input.
    const std::string text = name_text(bytes);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // With no buffer, ICU only counts the UTF-16 units needed and reports an overflow, which is
    // why that one status is not treated as a failure below.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) throw std::runtime_error("UTF-16 conversion failed");
    std::vector<UChar> utf16(static_cast<size_t>(length) + 1);
    // ICU functions do nothing when handed a failing status, so the overflow must be cleared
    // before the real conversion.
    status = U_ZERO_ERROR;
    u_strFromUTF8(utf16.data(), length + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) throw std::runtime_error("UTF-16 conversion failed");

    // Full lower-casing can lengthen the text (U+0130 gives two code points).
    std::vector<UChar> lower(static_cast<size_t>(length) * 3 + 4);
    status = U_ZERO_ERROR;
    int32_t lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), length, "", &status);
    // On overflow ICU returns the length it needs, so a second call with that much room is enough.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<size_t>(lower_length) + 1);
        status = U_ZERO_ERROR;
        lower_length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), length, "", &status);
    }
    if (U_FAILURE(status)) throw std::runtime_error("lower-casing failed");

    std::string out;
    out.reserve(text.size() + 8);
    for (int32_t i = 0; i < lower_length;) {
        UChar32 c;
        // Joins a surrogate pair into one code point and moves `i` past both units.
        U16_NEXT(lower.data(), i, lower_length, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// A single invalid step rejects the whole text. Empty input is valid and gives an empty string,
// not nothing.
std::optional<std::u32string> decode_utf8_strict(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (size_t pos = 0; pos < bytes.size();) {
        const Utf8Step step = decode_utf8_at(bytes, pos);
        if (!step.valid) return std::nullopt;
        out.push_back(step.code_point);
        pos += step.length;
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // Lone surrogates and values beyond Unicode have no UTF-8 form.
        if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
        append_utf8(out, c);
    }
    return out;
}

bool is_unicode_whitespace(char32_t c) {
    const UChar32 u = static_cast<UChar32>(c);
    if (u_charType(u) == U_SPACE_SEPARATOR) return true;
    const UCharDirection d = u_charDirection(u);
    // Catches what is no space separator by category: tab counts as a segment separator, line feed
    // as a block separator and U+2028 as white space. Together with the test above this is the
    // rule of Python's str.isspace().
    return d == U_WHITE_SPACE_NEUTRAL || d == U_BLOCK_SEPARATOR || d == U_SEGMENT_SEPARATOR;
}

}  // namespace morvane_capture::support
