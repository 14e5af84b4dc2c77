/*
 * Turns a JsonValue tree into JSON text and takes such trees apart, both without recursing per
 * level. to_json_text hands the root to a Writer, whose begin writes scalars whole and pushes a
 * non-empty container on a stack unless the depth limit cuts it. The loop in write then advances
 * the top container by one element per pass. Strings and keys go through append_string, which
 * decodes UTF-8 and escapes as ensure_ascii asks. The destructor keeps a separate work list,
 * filled by release_children.
 */
#include "morvane_capture/support/json_writer.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "morvane_capture/support/text.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture::support {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Writes exactly four hex digits from the low 16 bits, so a code point above U+FFFF must be split
// into two units first.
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

// Written without quotes in place of a container, so text cut by max_depth is for reading and not
// for parsing.
constexpr const char* ELLIPSIS = "\xE2\x80\xA6";

// Iterative, with the open arrays and objects on an explicit stack: a value converted from a
// crafted file can nest far deeper than the call stack allows.
struct Writer {
    // Held by reference, so the options must outlive the Writer.
    const JsonTextOptions& options;
    std::string out;

    // A container being written: exactly one of the two pointers is set, and next is the index of
    // the element to write on the next visit. The pointers lead into the caller's tree, which must
    // not change meanwhile.
    struct Open {
        const JsonValue::Array* array = nullptr;
        const JsonValue::Object* object = nullptr;
        size_t next = 0;
        size_t size() const { return array ? array->size() : object->size(); }
    };
    std::vector<Open> open;

    void newline(size_t level) {
        out.push_back('\n');
        out.append(static_cast<size_t>(options.indent) * level, ' ');
    }

    // With an indent, Python drops the trailing blank of the item separator.
    const char* item_separator() const { return options.indent >= 0 ? "," : options.item_separator; }

    // open.size() counts the containers around the value. With max_depth 1 the root opens at size
    // 0, and a non-empty array inside it meets size 1 and is cut.
    bool elided() const { return options.max_depth > 0 && open.size() >= options.max_depth; }

    // Writes a scalar or an empty container whole; opens any other container.
    void begin(const JsonValue& value) {
        std::visit([&](const auto& v) { begin_one(v); }, value.variant());
    }

    void begin_one(std::nullptr_t) { out += "null"; }
    void begin_one(bool b) { out += b ? "true" : "false"; }
    void begin_one(int64_t v) { out += std::to_string(v); }
    void begin_one(double v) {
        if (!std::isfinite(v)) throw std::invalid_argument("Out of range float values are not JSON compliant");
        out += py_float_repr(v);
    }
    void begin_one(const std::string& s) { append_string(out, s, options.ensure_ascii); }
    void begin_one(const JsonValue::Array& a) {
        if (a.empty()) {
            out += "[]";
        } else if (elided()) {
            out += ELLIPSIS;
        } else {
            // Only the bracket is written here. The elements follow from the loop in write, which
            // is what keeps nesting off the call stack.
            out.push_back('[');
            open.push_back({&a, nullptr, 0});
        }
    }
    void begin_one(const JsonValue::Object& o) {
        if (o.empty()) {
            out += "{}";
        } else if (elided()) {
            out += ELLIPSIS;
        } else {
            out.push_back('{');
            open.push_back({nullptr, &o, 0});
        }
    }

    void write(const JsonValue& root) {
        begin(root);
        while (!open.empty()) {
            Open& top = open.back();
            const size_t level = open.size();
            // Empty containers are never pushed, so at least one element precedes this closing
            // bracket. It is indented one level less than the elements, in line with the start of
            // the container.
            if (top.next == top.size()) {
                if (options.indent >= 0) newline(level - 1);
                out.push_back(top.array ? ']' : '}');
                open.pop_back();
                continue;
            }
            if (top.next) out += item_separator();
            if (options.indent >= 0) newline(level);
            // The index must advance before begin runs: begin may push on open, which can
            // reallocate the stack and leave top dangling. Nothing may use top after that call.
            const size_t i = top.next++;
            if (top.array) {
                begin((*top.array)[i]);
            } else {
                const auto& [key, value] = (*top.object)[i];
                append_string(out, key, options.ensure_ascii);
                out += options.key_separator;
                begin(value);
            }
        }
    }
};

}  // namespace

std::string to_json_text(const JsonValue& value, const JsonTextOptions& options) {
    Writer w{options, {}, {}};
    w.write(value);
    // A member is not moved implicitly on return; without std::move the whole text would be
    // copied.
    return std::move(w.out);
}

// Goes one level down only. Grandchildren travel inside their moved parents, and the container
// left behind is empty, so its destructor takes the early return.
void JsonValue::release_children(std::vector<JsonValue>& pending) {
    if (auto* a = std::get_if<Array>(&v_)) {
        for (JsonValue& child : *a) pending.push_back(std::move(child));
        a->clear();
    } else if (auto* o = std::get_if<Object>(&v_)) {
        for (auto& member : *o) pending.push_back(std::move(member.second));
        o->clear();
    }
}

JsonValue::~JsonValue() {
    // Children are moved to a work list before their parent goes, so every destructor call
    // below finds nothing nested and the depth of the value never reaches the call stack.
    const auto* a = std::get_if<Array>(&v_);
    const auto* o = std::get_if<Object>(&v_);
    // Scalars and emptied containers stop here, which ends the recursion and spares them the work
    // list.
    if ((!a || a->empty()) && (!o || o->empty())) return;
    std::vector<JsonValue> pending;
    release_children(pending);
    while (!pending.empty()) {
        // Taken off the list before its children are added, because release_children appends to
        // the same vector. For [[1],[2]] the list holds two arrays, then [1] and the scalar 2, and
        // so on until it is empty.
        JsonValue last = std::move(pending.back());
        pending.pop_back();
        last.release_children(pending);
    }
}

}  // namespace morvane_capture::support
