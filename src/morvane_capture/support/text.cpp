/*
 * Turns numbers and strings into exact text, mostly in the forms Python writes, without consulting
 * the locale. Doubles go through std::to_chars or their raw bits, and the Python layouts are then
 * assembled by hand. The two string escapers walk their input sequence by sequence with
 * decode_utf8_at and share append_escape for hex escapes. They differ in scope: py_str_repr adds
 * quotes and escapes whatever Python holds unprintable, while escape_control_characters leaves
 * text without control characters untouched. No function keeps state between calls.
 */
#include "morvane_capture/support/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "morvane_capture/support/unicode.h"

namespace morvane_capture::support {

std::string py_float_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form, e.g. "-1.2345e-05", then Python's layout.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    const size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so the plus of "e+16" is stepped over first.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

    std::string out;
    if (!mantissa.empty() && mantissa[0] == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    // The digits without their point; from here on only `exponent` says where the point belongs.
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);

    // Python's range for plain notation: 0.0001 stays as it is and 0.00001 becomes "1e-05"; 1e15
    // is written out and 1e16 becomes "1e+16".
    if (exponent >= -4 && exponent < 16) {
        const int point = exponent + 1;  // digits before the decimal point
        // 0.00123 is 1.23e-03, so point is -2: "0.", two zeros, then "123".
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out += digits;
        } else if (static_cast<size_t>(point) >= digits.size()) {
            // 1500 is 1.5e+03 with digits "15" and point 4, so two zeros are added. The ".0" keeps
            // a whole number recognisable as a float.
            out += digits;
            out.append(static_cast<size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // 12.5 has digits "125" and point 2, which gives "12", the point and "5".
            out.append(digits, 0, static_cast<size_t>(point));
            out.push_back('.');
            out.append(digits, static_cast<size_t>(point), std::string::npos);
        }
        return out;
    }
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    // Python writes at least two exponent digits: "1e-05", but "1e-300".
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
    return out;
}

std::string tuple_text(std::span<const int64_t> values) {
    std::string out = "(";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    // The comma sets a tuple of one value apart from a number in parentheses.
    if (values.size() == 1) out += ",";
    out += ")";
    return out;
}

std::string tuple_text(std::initializer_list<int64_t> values) {
    // The list's array lives until the call is over, so the span made over it stays valid.
    return tuple_text(std::span<const int64_t>(values.begin(), values.size()));
}

std::string group_thousands(int64_t v) {
    // Via the unsigned magnitude so that the smallest int64 has one.
    const bool negative = v < 0;
    // Unsigned subtraction wraps by definition, so -9223372036854775808 gives 9223372036854775808,
    // which int64 cannot hold.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    if (negative) out.push_back('-');
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: in 1234567 before the "2" (6
        // left) and the "5" (3 left). The test on i stops "123" from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string format_fixed(double v, int decimals) {
    if (decimals < 0) throw std::invalid_argument("decimals must not be negative");
    // Unlike py_float_repr, this keeps the sign of a NaN, as glibc's printf does.
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // to_chars rounds the exact binary value to nearest, ties to even, like glibc's printf,
    // and never looks at the locale.
    std::string buf(static_cast<size_t>(decimals) + 330, '\0');
    // The largest double has 309 digits before the point, so 330 beyond the decimals also covers
    // sign and point; to_chars cannot run out of room and its error code needs no test.
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed, decimals);
    buf.resize(static_cast<size_t>(res.ptr - buf.data()));
    return buf;
}

std::string py_float_hex(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    // A double's bits from the top: one for the sign, 11 for the exponent biased by 1023, 52 for
    // the fraction.
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    std::string out = negative ? "-" : "";
    if (biased == 0 && fraction == 0) return out + "0x0.0p+0";
    // A biased exponent of 0 marks a subnormal number: it has no implied leading 1 and its
    // exponent is fixed at -1022.
    const int lead = biased == 0 ? 0 : 1;
    const int exponent = biased == 0 ? -1022 : biased - 1023;
    static const char* hex = "0123456789abcdef";
    out += "0x";
    out.push_back(static_cast<char>('0' + lead));
    out.push_back('.');
    // 52 bits make 13 hex digits, highest first, with trailing zeros kept. For 3.0 only the top
    // fraction bit is set, giving "8" and twelve zeros, then "p+1".
    for (int shift = 48; shift >= 0; shift -= 4) out.push_back(hex[(fraction >> shift) & 0xF]);
    out.push_back('p');
    out.push_back(exponent < 0 ? '-' : '+');
    out += std::to_string(exponent < 0 ? -exponent : exponent);
    return out;
}

namespace {

// Python's str.isprintable() for one character: not in Cc, Cf, Cs, Co, Cn, Zl, Zp, and no
// space separator other than the ASCII space.
bool py_printable(char32_t c) {
    // The ASCII space is itself a space separator, so it must be let through before the category
    // is looked at.
    if (c == U' ') return true;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

void append_escape(std::string& out, char kind, uint32_t value, int digits) {
    static const char* hex = "0123456789abcdef";
    out.push_back('\\');
    out.push_back(kind);
    // Writes exactly `digits` hex digits with leading zeros; bits of the value above those would
    // be dropped.
    for (int i = digits - 1; i >= 0; --i) out.push_back(hex[(value >> (4 * i)) & 0xF]);
}

}  // namespace

std::string py_str_repr(std::string_view utf8) {
    bool has_single = false, has_double = false;
    for (char c : utf8) {
        if (c == '\'') has_single = true;
        if (c == '"') has_double = true;
    }
    // Double quotes are used only when the text has a single quote and no double one: it's becomes
    // "it's". With both present, single quotes enclose the text and the inner single ones are
    // escaped below.
    const char quote = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, quote);
    for (size_t pos = 0; pos < utf8.size();) {
        const Utf8Step step = decode_utf8_at(utf8, pos);
        if (!step.valid) {
            // Undecodable bytes show as Python shows a name decoded with surrogateescape.
            for (size_t k = 0; k < step.length; ++k)
                append_escape(out, 'u', 0xDC00u + static_cast<unsigned char>(utf8[pos + k]), 4);
            pos += step.length;
            continue;
        }
        const char32_t c = step.code_point;
        if (c == static_cast<unsigned char>(quote) || c == U'\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            append_escape(out, 'x', c, 2);
        } else if (c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else if (py_printable(c)) {
            out.append(utf8.substr(pos, step.length));
        } else if (c <= 0xFF) {
            append_escape(out, 'x', c, 2);
        } else if (c <= 0xFFFF) {
            append_escape(out, 'u', c, 4);
        } else {
            append_escape(out, 'U', c, 8);
        }
        pos += step.length;
    }
    out.push_back(quote);
    return out;
}

namespace {

// One unit of text for escape_control_characters: a valid UTF-8 sequence, or one byte that
// belongs to none.
struct TextUnit {
    size_t length = 1;
    bool control = false;
};

TextUnit text_unit_at(std::string_view text, size_t pos) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) return {1, byte < 0x20 || byte == 0x7F};
    const Utf8Step step = decode_utf8_at(text, pos);
    if (step.valid) return {step.length, step.code_point <= 0x9F};
    // Moves on by a single byte, whatever the decoder's length, so that each stray byte is judged
    // alone: in a cut-off 0xE2 0x9B the first is kept and the second is a control.
    return {1, byte <= 0x9F};
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
    size_t first = 0;
    // Stops at the first control character without stepping over it, so `first` equals the size
    // only when there is none.
    for (TextUnit unit; first < text.size(); first += unit.length) {
        unit = text_unit_at(text, first);
        if (unit.control) break;
    }
    if (first == text.size()) return std::string(text);

    std::string out;
    out.reserve(text.size() + 16);
    for (size_t pos = 0; pos < text.size();) {
        const TextUnit unit = text_unit_at(text, pos);
        // Works byte by byte within the unit, so a two-byte control gives two escapes, while the
        // bytes of ordinary text are copied whole.
        for (size_t k = pos; k < pos + unit.length; ++k) {
            const char c = text[k];
            if (!unit.control) {
                if (c == '\\') out.push_back('\\');
                out.push_back(c);
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\r') {
                out += "\\r";
            } else {
                append_escape(out, 'x', static_cast<unsigned char>(c), 2);
            }
        }
        pos += unit.length;
    }
    return out;
}

}  // namespace morvane_capture::support
