#pragma once
// The one writer for every JSON text the system publishes. Parsing is nlohmann-json's job.
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace morvane_capture::support {

/// A JSON value whose objects keep insertion order. Destroying one takes nested values apart
/// with a work list, so values converted from parsed input may nest to any depth; copying one
/// still recurses per level.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::vector<std::pair<std::string, JsonValue>>;

    JsonValue() : v_(nullptr) {}
    ~JsonValue();
    JsonValue(const JsonValue&) = default;
    JsonValue(JsonValue&&) noexcept = default;
    JsonValue& operator=(const JsonValue&) = default;
    JsonValue& operator=(JsonValue&&) noexcept = default;
    JsonValue(std::nullptr_t) : v_(nullptr) {}
    JsonValue(bool b) : v_(b) {}
    JsonValue(int v) : v_(static_cast<int64_t>(v)) {}
    JsonValue(int64_t v) : v_(v) {}
    JsonValue(uint32_t v) : v_(static_cast<int64_t>(v)) {}
    /// Sizes and counts; values beyond int64 throw std::out_of_range.
    JsonValue(uint64_t v) : v_(checked_int64(v)) {}
    JsonValue(double v) : v_(v) {}
    JsonValue(const char* s) : v_(std::string(s)) {}
    JsonValue(std::string s) : v_(std::move(s)) {}
    JsonValue(Array a) : v_(std::move(a)) {}
    JsonValue(Object o) : v_(std::move(o)) {}

    static JsonValue array(Array a = {}) { return JsonValue(std::move(a)); }
    static JsonValue object(Object o = {}) { return JsonValue(std::move(o)); }

    const auto& variant() const { return v_; }

private:
    /// Moves the values directly inside this array or object to `pending` and empties it.
    void release_children(std::vector<JsonValue>& pending);

    static int64_t checked_int64(uint64_t v) {
        if (v > static_cast<uint64_t>(INT64_MAX)) throw std::out_of_range("integer too large for JSON text");
        return static_cast<int64_t>(v);
    }
    std::variant<std::nullptr_t, bool, int64_t, double, std::string, Array, Object> v_;
};

struct JsonTextOptions {
    /// Spaces per level; a negative indent writes everything on one line. With an indent the
/// item separator is "," at the end of the line, as Python writes it.
    int indent = 2;
    /// Separators used when indent < 0 (Python's defaults are ", " and ": ").
    const char* item_separator = ", ";
    const char* key_separator = ": ";
    /// true: every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF), and bytes that
    /// are not UTF-8 as \udcXX like Python's surrogateescape; false: non-ASCII written as itself.
    bool ensure_ascii = false;
    /// For messages that quote a value read from a file: a non-empty array or object nested
    /// deeper than this many levels is written as an ellipsis, U+2026 (the top level is 1). 0: no limit.
    size_t max_depth = 0;
};

/// JSON text as Python's json.dumps writes it with the same options (no trailing newline).
/// Floats in shortest round-trip form (py_float_repr); throws std::invalid_argument
/// "Out of range float values are not JSON compliant" for NaN or infinities.
std::string to_json_text(const JsonValue& value, const JsonTextOptions& options = {});

/// One line, "," and ":" without blanks, everything outside printable ASCII escaped: the text
/// that content keys are hashed over.
inline JsonTextOptions compact_ascii_json() {
    JsonTextOptions o;
    o.indent = -1;
    o.item_separator = ",";
    o.key_separator = ":";
    o.ensure_ascii = true;
    return o;
}

}  // namespace morvane_capture::support
