/*
 * Builds and reads the headers of NPY array files. npy_header renders element type and shape as a
 * Python dict literal padded to the data alignment, and write_npy sends that ahead of the raw
 * data. parse_npy goes the other way: it checks magic, version and length, lets LiteralParser read
 * the dict, and returns nullopt unless the entries have the expected types and the file is long
 * enough for the array they describe. It copies no array data but reports where the data starts
 * and how many bytes it takes.
 */
#include "morvane_capture/support/npy.h"

#include <bit>
#include <cctype>
#include <limits>
#include <map>
#include <new>
#include <variant>

#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture::support {

static_assert(std::endian::native == std::endian::little, "the NPY files are written little-endian");

namespace {

constexpr char MAGIC[] = "\x93NUMPY";
constexpr size_t MAGIC_LEN = 6;
constexpr size_t ALIGN = NPY_DATA_ALIGNMENT;
// numpy leaves room after the dict so that the leading axis can grow in place.
constexpr size_t GROWTH_AXIS_MAX_DIGITS = 21;

// A tiny reader of the Python literal subset an NPY header dict uses.
class LiteralParser {
public:
    explicit LiteralParser(std::string_view text) : s_(text) {}

    using Value = std::variant<std::string, bool, std::vector<int64_t>>;

    // Reads one whole dict with an optional trailing comma, and fails if anything but blanks
    // follows the closing brace. A repeated key keeps its last value, as in Python. After false,
    // out may hold the entries read so far.
    bool parse_dict(std::map<std::string, Value>& out) {
        skip();
        if (!eat('{')) return false;
        skip();
        if (eat('}')) return rest_is_blank();
        while (true) {
            std::string key;
            if (!parse_string(key)) return false;
            skip();
            if (!eat(':')) return false;
            skip();
            Value v;
            if (!parse_value(v)) return false;
            out[key] = std::move(v);
            skip();
            if (eat('}')) return rest_is_blank();
            if (!eat(',')) return false;
            skip();
            if (eat('}')) return rest_is_blank();
        }
    }

private:
    bool rest_is_blank() {
        // The blanks allowed here include the padding and the line feed that close an NPY header.
        skip();
        return i_ == s_.size();
    }
    void skip() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool parse_string(std::string& out) {
        if (i_ >= s_.size() || (s_[i_] != '\'' && s_[i_] != '"')) return false;
        char q = s_[i_++];
        while (i_ < s_.size() && s_[i_] != q) {
            // Escapes are refused rather than decoded, so the characters between the quotes are
            // the value itself.
            if (s_[i_] == '\\' || s_[i_] == '\n') return false;
            out.push_back(s_[i_++]);
        }
        return eat(q);
    }
    // Reads digits only: a sign is not accepted, so parsed dimensions are never negative.
    bool parse_int(int64_t& out) {
        size_t start = i_;
        int64_t v = 0;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
            int d = s_[i_] - '0';
            // Tests before multiplying, since signed overflow is undefined. With v =
            // 922337203685477580 a next digit of 7 passes and gives the int64 maximum, while 8 is
            // refused.
            if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
            v = v * 10 + d;
            ++i_;
        }
        if (i_ == start) return false;
        // Python refuses leading zeros in a decimal literal other than 0 itself.
        if (s_[start] == '0' && i_ - start > 1) return false;
        out = v;
        return true;
    }
    // Matches a whole word, so "Trueish" is not True. On failure the position stays put, which
    // lets parse_value try one word after another.
    bool parse_word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        size_t end = i_ + w.size();
        if (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) return false;
        i_ = end;
        return true;
    }
    bool parse_value(Value& v) {
        if (i_ >= s_.size()) return false;
        char c = s_[i_];
        if (c == '\'' || c == '"') {
            std::string str;
            if (!parse_string(str)) return false;
            v = std::move(str);
            return true;
        }
        if (parse_word("True")) {
            v = true;
            return true;
        }
        if (parse_word("False")) {
            v = false;
            return true;
        }
        // Shapes arrive as tuples: "()" gives an empty list, "(5,)" one item and "(2, 3)" two.
        // Items must be plain integers; nested tuples are refused.
        if (c == '(') {
            ++i_;
            std::vector<int64_t> items;
            skip();
            if (eat(')')) {
                v = std::move(items);
                return true;
            }
            bool trailing_comma = false;
            while (true) {
                int64_t n = 0;
                if (!parse_int(n)) return false;
                items.push_back(n);
                skip();
                if (eat(')')) break;
                if (!eat(',')) return false;
                skip();
                if (eat(')')) {
                    trailing_comma = true;
                    break;
                }
            }
            // "(5)" is the integer 5, not a tuple.
            if (items.size() == 1 && !trailing_comma) return false;
            v = std::move(items);
            return true;
        }
        return false;
    }

    std::string_view s_;
    size_t i_ = 0;
};

// Element size of a simple type text such as "<f4", "|u1", "<c8"; 0 when not simple.
size_t item_size_of(std::string_view descr) {
    // The shortest accepted text has a byte order, a kind and one digit.
    if (descr.size() < 3) return 0;
    char order = descr[0];
    if (order != '<' && order != '>' && order != '|' && order != '=') return 0;
    char kind = descr[1];
    if (std::string_view("biufc").find(kind) == std::string_view::npos) return 0;
    size_t n = 0;
    for (size_t k = 2; k < descr.size(); ++k) {
        if (descr[k] < '0' || descr[k] > '9') return 0;
        n = n * 10 + static_cast<size_t>(descr[k] - '0');
        // Checked at each digit, so a long run of digits cannot overflow n. "<f128" stops here at
        // 128 and counts as not simple.
        if (n > 64) return 0;
    }
    return n;
}

}  // namespace

std::string npy_header(std::string_view descr, std::span<const int64_t> shape) {
    std::string dict = "{'descr': '";
    dict += descr;
    dict += "', 'fortran_order': False, 'shape': ";
    dict += tuple_text(shape);
    dict += ", }";
    if (!shape.empty()) {
        // Pads the first dimension to 21 characters in total. For shape (100, 3) it has 3 digits,
        // so 18 blanks follow the dict, and a longer number can later replace it without moving
        // the data.
        size_t digits = std::to_string(shape[0]).size();
        if (digits < GROWTH_AXIS_MAX_DIGITS) dict.append(GROWTH_AXIS_MAX_DIGITS - digits, ' ');
    }
    size_t hlen = dict.size() + 1;  // the closing line feed
    // The sum covers magic, two version bytes, two length bytes and the text, so the data starts
    // on a multiple of ALIGN. The result runs from 1 to ALIGN, and an already aligned header gets
    // a full extra block. With an alignment of 64 and hlen 80, 90 % 64 is 26, so 38 blanks bring
    // the total to 128.
    size_t padlen = ALIGN - ((MAGIC_LEN + 2 + 2 + hlen) % ALIGN);
    size_t total = hlen + padlen;
    std::string out(MAGIC, MAGIC_LEN);
    out.push_back('\x01');
    out.push_back('\x00');
    // Format version 1.0 stores the length in two bytes, low byte first. It counts dict, blanks
    // and line feed but not the ten bytes before them.
    out.push_back(static_cast<char>(total & 0xff));
    out.push_back(static_cast<char>((total >> 8) & 0xff));
    out += dict;
    out.append(padlen, ' ');
    out.push_back('\n');
    return out;
}

// Writes at the descriptor's current position, header first. Nothing here compares bytes with the
// shape, so the caller must pass values that agree.
void write_npy(int fd, const fs::path& path, std::string_view descr, std::span<const int64_t> shape,
               const void* data, size_t bytes) {
    std::string header = npy_header(descr, shape);
    write_all(fd, header.data(), header.size(), path);
    if (bytes) write_all(fd, data, bytes, path);
}

std::optional<NpyHeader> parse_npy(std::string_view file) {
    if (file.size() < MAGIC_LEN + 2 || file.substr(0, MAGIC_LEN) != std::string_view(MAGIC, MAGIC_LEN)) {
        return std::nullopt;
    }
    NpyHeader h;
    h.major_version = static_cast<unsigned char>(file[6]);
    h.minor_version = static_cast<unsigned char>(file[7]);
    if (h.minor_version != 0 || h.major_version < 1 || h.major_version > 3) return std::nullopt;
    // Version 1 has a two-byte length field, versions 2 and 3 a four-byte one.
    size_t length_bytes = h.major_version == 1 ? 2 : 4;
    size_t prefix = MAGIC_LEN + 2 + length_bytes;
    if (file.size() < prefix) return std::nullopt;
    uint64_t hlen = 0;
    for (size_t k = 0; k < length_bytes; ++k) {
        // Low byte first: the bytes 0x76 0x00 give 118. The inner cast to unsigned char keeps
        // bytes from 0x80 up from being sign-extended over the higher bits.
        hlen |= static_cast<uint64_t>(static_cast<unsigned char>(file[8 + k])) << (8 * k);
    }
    // Compared by subtraction, which cannot wrap because the file is known to hold the prefix.
    // This also keeps data_offset within the file.
    if (hlen > file.size() - prefix) return std::nullopt;
    std::string_view text = file.substr(prefix, hlen);
    // Versions 1 and 2 hold Latin-1 text; nothing outside ASCII belongs in a valid header.
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80 && h.major_version < 3) return std::nullopt;
    }
    std::map<std::string, LiteralParser::Value> dict;
    if (!LiteralParser(text).parse_dict(dict)) return std::nullopt;
    // Exactly these three keys: an extra entry is refused as firmly as a missing one.
    if (dict.size() != 3 || !dict.count("descr") || !dict.count("fortran_order") || !dict.count("shape")) {
        return std::nullopt;
    }
    // get_if yields null when the literal has another type, so a shape given as a string ends in
    // nullopt instead of an exception.
    auto* descr = std::get_if<std::string>(&dict["descr"]);
    auto* fortran = std::get_if<bool>(&dict["fortran_order"]);
    auto* shape = std::get_if<std::vector<int64_t>>(&dict["shape"]);
    if (!descr || !fortran || !shape) return std::nullopt;
    h.item_size = item_size_of(*descr);
    if (h.item_size == 0) return std::nullopt;
    h.descr = *descr;
    h.fortran_order = *fortran;
    h.shape = *shape;
    h.data_offset = prefix + hlen;
    uint64_t bytes = h.item_size;
    for (int64_t d : h.shape) {
        if (d < 0) return std::nullopt;
        // Divides instead of multiplying, so the test itself cannot overflow; the zero check
        // avoids dividing by 0. "<f4" with shape (2, 3) goes 4, 8, 24, and an empty shape keeps
        // the size of a single element.
        if (d != 0 && bytes > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(d)) return std::nullopt;
        bytes *= static_cast<uint64_t>(d);
    }
    // Only a file too short for its array is refused; bytes after the array are accepted and left
    // out of data_bytes.
    if (bytes > file.size() - h.data_offset) return std::nullopt;
    h.data_bytes = static_cast<size_t>(bytes);
    return h;
}

}  // namespace morvane_capture::support
