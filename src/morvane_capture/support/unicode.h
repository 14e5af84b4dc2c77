#pragma once
// Names of files are bytes on Linux. One mapping turns them into text (UTF-8, U+FFFD for
// bytes that do not decode) for name tests, sort keys, stored names and messages.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane_capture::support {

/// UTF-8 text of a byte string, each undecodable sequence replaced by U+FFFD.
std::string name_text(std::string_view bytes);

/// name_text, then Unicode full lower-casing (root locale); ASCII fast path.
/// "İ" -> "i̇". Used for case-insensitive name tests and the capture sort key.
std::string name_key(std::string_view bytes);

/// Strict UTF-8 decoding; nullopt when the bytes are not valid UTF-8.
std::optional<std::u32string> decode_utf8_strict(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

/// One step of UTF-8 decoding at `pos` (< bytes.size()). Valid: the code point and the length
/// of its sequence. Not valid: `length` is the maximal ill-formed subpart (at least 1 byte),
/// the unit that one U+FFFD replaces, as Python's and ICU's decoders count it.
struct Utf8Step {
    char32_t code_point = 0;
    size_t length = 1;
    bool valid = false;
};
Utf8Step decode_utf8_at(std::string_view bytes, size_t pos);

/// Whitespace as Python's str.isspace() defines it (space separators, and the
/// bidirectional classes WS, B and S).
bool is_unicode_whitespace(char32_t c);

}  // namespace morvane_capture::support
