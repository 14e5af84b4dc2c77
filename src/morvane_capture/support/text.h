#pragma once
// Exact text forms of numbers and values in published files and messages.
// Never locale-dependent (Qt sets the C locale, but printf("%f") and iostreams are avoided).
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace morvane_capture::support {

/// Shortest round-trip text of a double laid out like Python's repr():
/// "0.1", "1e-05", "1e+16", "-0.0", "1000000000000000.0", "inf", "nan".
std::string py_float_repr(double v);

/// "(6000, 4000)", "(5,)", "()".
std::string tuple_text(std::span<const int64_t> values);
std::string tuple_text(std::initializer_list<int64_t> values);

/// Thousands separators: 1073741824 -> "1,073,741,824", -1234 -> "-1,234".
std::string group_thousands(int64_t v);

/// printf-style fixed-point with `decimals` digits, ties as printf rounds them ("%.1f").
std::string format_fixed(double v, int decimals);

/// Python float.hex(): "0x1.199999999999ap+1", "0x1.0000000000000p+0", "0x0.0p+0", "-0x1.8000000000000p+1".
std::string py_float_hex(double v);

/// Python repr() of a text given as UTF-8: quotes chosen as Python chooses, escapes as Python writes.
std::string py_str_repr(std::string_view utf8);

/// A name or message as a terminal line or a one-line readout may show it: every control
/// character a terminal or a layout would act on is written out, byte by byte, so that a name
/// from elsewhere can neither recolour the user's terminal nor split a line that a script reads.
/// Escaped are the C0 controls and DEL ("\n", "\t", "\r", else "\x1b" with two lower-case
/// hex digits), the C1 controls in UTF-8 (U+009B is "\xc2\x9b") and the bytes 0x80-0x9F that
/// belong to no valid UTF-8 sequence (C1 controls to a terminal that reads 8-bit text). Every
/// other byte stays as it is, also in text that is not UTF-8. Text with nothing to escape comes
/// back unchanged; in text that has, a backslash is doubled too, so the escaped form reads back
/// to exactly the original bytes.
std::string escape_control_characters(std::string_view text);

}  // namespace morvane_capture::support
