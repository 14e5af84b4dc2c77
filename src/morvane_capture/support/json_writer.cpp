#include "morvane_capture/support/json_writer.h"

#include <cmath>
#include <stdexcept>

#include "morvane_capture/support/text.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture::support {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX[(unit >> shift) & 0xF]);
}

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out.push_back('"');
    for (size_t pos = 0; pos < text.size();) {
        const Utf8Step step = decode_utf8_at(text, pos);
        if (!step.valid) {
            if (ensure_ascii) {
                // Bytes that are not UTF-8 appear as Python's surrogateescape shows them.
                for (size_t k = 0; k < step.length; ++k)
                    append_u_escape(out, 0xDC00u + static_cast<unsigned char>(text[pos + k]));
            } else {
                // The published text must stay valid UTF-8.
                out += "\xEF\xBF\xBD";
            }
            pos += step.length;
            continue;
        }
        const char32_t c = step.code_point;
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\b': out += "\\b"; break;
            case U'\f': out += "\\f"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    append_u_escape(out, c);
                } else if (!ensure_ascii) {
                    out.append(text.substr(pos, step.length));
                } else if (c < 0x7F) {
                    out.push_back(static_cast<char>(c));
                } else if (c <= 0xFFFF) {
                    append_u_escape(out, c);
                } else {
                    const uint32_t v = c - 0x10000;
                    append_u_escape(out, 0xD800 + (v >> 10));
                    append_u_escape(out, 0xDC00 + (v & 0x3FF));
                }
        }
        pos += step.length;
    }
    out.push_back('"');
}

struct Writer {
    const JsonTextOptions& options;
    std::string out;

    void newline(int level) {
        out.push_back('\n');
        out.append(static_cast<size_t>(options.indent) * static_cast<size_t>(level), ' ');
    }

    // With an indent, Python drops the trailing blank of the item separator.
    const char* item_separator() const { return options.indent >= 0 ? "," : options.item_separator; }

    void write(const JsonValue& value, int level) {
        std::visit([&](const auto& v) { write_one(v, level); }, value.variant());
    }

    void write_one(std::nullptr_t, int) { out += "null"; }
    void write_one(bool b, int) { out += b ? "true" : "false"; }
    void write_one(int64_t v, int) { out += std::to_string(v); }
    void write_one(double v, int) {
        if (!std::isfinite(v)) throw std::invalid_argument("Out of range float values are not JSON compliant");
        out += py_float_repr(v);
    }
    void write_one(const std::string& s, int) { append_string(out, s, options.ensure_ascii); }

    void write_one(const JsonValue::Array& a, int level) {
        if (a.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        for (size_t i = 0; i < a.size(); ++i) {
            if (i) out += item_separator();
            if (options.indent >= 0) newline(level + 1);
            write(a[i], level + 1);
        }
        if (options.indent >= 0) newline(level);
        out.push_back(']');
    }

    void write_one(const JsonValue::Object& o, int level) {
        if (o.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        for (size_t i = 0; i < o.size(); ++i) {
            if (i) out += item_separator();
            if (options.indent >= 0) newline(level + 1);
            append_string(out, o[i].first, options.ensure_ascii);
            out += options.key_separator;
            write(o[i].second, level + 1);
        }
        if (options.indent >= 0) newline(level);
        out.push_back('}');
    }
};

}  // namespace

std::string to_json_text(const JsonValue& value, const JsonTextOptions& options) {
    Writer w{options, {}};
    w.write(value, 0);
    return std::move(w.out);
}

}  // namespace morvane_capture::support
