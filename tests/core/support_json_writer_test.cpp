/*
 * Builds `JsonValue` trees and compares the text from `to_json_text` byte for byte, across
 * indented, one-line and compact ASCII layouts. The exact bytes matter because the compact form is
 * hashed into cache keys, so any change in spacing, escaping, key order or number format would
 * change the key. Further tests cover refused numbers, very deep nesting and the elision of levels
 * past a depth limit.
 */
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "morvane_capture/support/hashing.h"
#include "morvane_capture/support/json_writer.h"
#include "morvane_capture/support/text.h"

using namespace morvane_capture::support;

namespace {

// The literals are split before "code" because c is a hex digit and would otherwise be read as
// part of the \xaf escape.
JsonValue sample_document() {
    return JsonValue::object({
        {"name", "\xc3\x9cn\xc3\xaf" "code \"q\"\x1f\x7f\xf0\x9f\x98\x80"},
        {"a", JsonValue::array()},
        {"o", JsonValue::object()},
        {"n", JsonValue::array({1, 2.0, -0.0, 1e-05, true, nullptr})},
    });
}

}  // namespace

// Expected texts are what Python's json.dumps gives for the same document.
TEST(SupportJsonWriter, IndentedLayoutWithTextAsItself) {
    // Members come out in insertion order, empty containers stay on one line, and doubles keep a
    // fraction or exponent, so 2.0 is not written as 2. Without `ensure_ascii`, 0x1f is still
    // escaped while 0x7f passes through.
    EXPECT_EQ(to_json_text(sample_document()),
              "{\n"
              "  \"name\": \"\xc3\x9cn\xc3\xaf" "code \\\"q\\\"\\u001f\x7f\xf0\x9f\x98\x80\",\n"
              "  \"a\": [],\n"
              "  \"o\": {},\n"
              "  \"n\": [\n"
              "    1,\n"
              "    2.0,\n"
              "    -0.0,\n"
              "    1e-05,\n"
              "    true,\n"
              "    null\n"
              "  ]\n"
              "}");
}

TEST(SupportJsonWriter, EnsureAsciiAndOneLineForms) {
    JsonTextOptions indented;
    indented.ensure_ascii = true;
    // Code points above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, which splits
    // into d83d and de00.
    EXPECT_EQ(to_json_text(JsonValue::object({{"k", "\xc3\x9c\x7f\xf0\x9f\x98\x80"}}), indented),
              "{\n  \"k\": \"\\u00dc\\u007f\\ud83d\\ude00\"\n}");

    JsonTextOptions python_default;
    // A negative indent puts everything on one line but keeps the space after each comma and
    // colon; `compact_ascii_json` drops those spaces too.
    python_default.indent = -1;
    python_default.ensure_ascii = true;
    EXPECT_EQ(to_json_text(sample_document(), python_default),
              "{\"name\": \"\\u00dcn\\u00efcode \\\"q\\\"\\u001f\\u007f\\ud83d\\ude00\", \"a\": [], \"o\": {}, "
              "\"n\": [1, 2.0, -0.0, 1e-05, true, null]}");

    EXPECT_EQ(to_json_text(sample_document(), compact_ascii_json()),
              "{\"name\":\"\\u00dcn\\u00efcode \\\"q\\\"\\u001f\\u007f\\ud83d\\ude00\",\"a\":[],\"o\":{},"
              "\"n\":[1,2.0,-0.0,1e-05,true,null]}");

    // Bytes that are not UTF-8 (a Linux file name) appear as Python's surrogateescape shows them.
    EXPECT_EQ(to_json_text(JsonValue::object({{"p", "/x/\xff\xe2\x82z"}}), compact_ascii_json()),
              "{\"p\":\"/x/\\udcff\\udce2\\udc82z\"}");
    // Without ensure_ascii the published text stays valid UTF-8.
    EXPECT_EQ(to_json_text(JsonValue("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
    EXPECT_EQ(to_json_text(JsonValue("\b\f\n\r\t\\")), "\"\\b\\f\\n\\r\\t\\\\\"");
}

TEST(SupportJsonWriter, NumbersExactAndNonFiniteRefused) {
    EXPECT_EQ(to_json_text(JsonValue(int64_t{1700000000123456789})), "1700000000123456789");
    EXPECT_EQ(to_json_text(JsonValue(uint64_t{25000000})), "25000000");
    // The constructor itself refuses an unsigned value this large, so it never reaches the writer;
    // 25000000 above fits and is accepted.
    EXPECT_THROW(JsonValue(std::numeric_limits<uint64_t>::max()), std::out_of_range);
    EXPECT_EQ(to_json_text(JsonValue(1e16)), "1e+16");
    EXPECT_EQ(to_json_text(JsonValue(-0.48333333333333334)), "-0.48333333333333334");
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}) {
        try {
            // The bad number sits inside an object inside an array, so the check has to reach
            // nested values, not just the top one.
            to_json_text(JsonValue::array({1.0, JsonValue::object({{"x", bad}})}));
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Out of range float values are not JSON compliant");
        }
    }
}

// The cache key is the SHA-256 of this compact ASCII text; the digests are fixed vectors.
TEST(SupportJsonWriter, CacheKeyVectors) {
    const auto signature = [](int64_t modified_ns, const char* path, int64_t size) {
        return JsonValue::object({{"modified_ns", modified_ns}, {"path", path}, {"size", size}});
    };
    // Keys are listed alphabetically here because the writer does not sort them; reordering these
    // entries would change the text and so the digest.
    const JsonValue first = JsonValue::object({
        {"correction", nullptr},
        {"gamma", py_float_hex(2.2)},
        {"resolution", 2048},
        {"source", signature(1700000000123456789, "/data/rock/IMG_0001.CR2", 25000000)},
        {"version", 2},
    });
    const std::string first_text = to_json_text(first, compact_ascii_json());
    EXPECT_EQ(first_text,
              "{\"correction\":null,\"gamma\":\"0x1.199999999999ap+1\",\"resolution\":2048,\"source\":{\"modified_ns\":"
              "1700000000123456789,\"path\":\"/data/rock/IMG_0001.CR2\",\"size\":25000000},\"version\":2}");
    EXPECT_EQ(sha256_hex(first_text), "2baa459ba86bcbf37c329e30556a177c5490d0b2b51550f12269377221918122");

    // This vector covers what the first leaves out: a correction that is an object instead of
    // null, and a path with non-ASCII letters and quotes, which must be hashed in escaped form.
    const JsonValue second = JsonValue::object({
        {"correction", signature(1700000000000000000, "/data/rock/flat_calibration/FLAT_0001.CR2", 24000000)},
        {"gamma", py_float_hex(2.2)},
        {"resolution", 2048},
        {"source", signature(1700000000123456789, "/data/rock/\xc3\x9cn\xc3\xaf" "code \"q\".tif", 25000000)},
        {"version", 2},
    });
    const std::string second_text = to_json_text(second, compact_ascii_json());
    EXPECT_NE(second_text.find("\"path\":\"/data/rock/\\u00dcn\\u00efcode \\\"q\\\".tif\""), std::string::npos);
    EXPECT_EQ(sha256_hex(second_text), "26ae46cece714c39af9fe03ef6891dabf4733eaae00e75df8fcc88c4250b219d");
}

// Values converted from a crafted file can nest far deeper than the call stack: writing and
// destroying them must not recurse per level.
TEST(SupportJsonWriter, DeepNestingWritesAndDestroysWithoutRecursion) {
    constexpr int DEPTH = 100000;
    JsonValue value = 1;
    // Level 0 is the innermost container and an object; the last level, 99999, is odd, so the
    // outermost is an array. Two levels would give [{"k":1}].
    for (int level = 0; level < DEPTH; ++level) {
        if (level % 2) {
            JsonValue::Array a;
            a.push_back(std::move(value));
            value = JsonValue::array(std::move(a));
        } else {
            JsonValue::Object o;
            o.emplace_back("k", std::move(value));
            value = JsonValue::object(std::move(o));
        }
    }
    std::string expected;
    // Openers are written from the outermost level inwards, closers from the innermost outwards.
    // Destruction is exercised when `value` goes out of scope at the end of the test.
    for (int level = DEPTH - 1; level >= 0; --level) expected += level % 2 ? "[" : "{\"k\":";
    expected += "1";
    for (int level = 0; level < DEPTH; ++level) expected += level % 2 ? "]" : "}";
    EXPECT_EQ(to_json_text(value, compact_ascii_json()), expected);
}

TEST(SupportJsonWriter, LevelsBeyondTheDepthLimitAreElided) {
    JsonTextOptions shown;
    shown.indent = -1;
    shown.max_depth = 2;
    const JsonValue value = JsonValue::array(
        {1, JsonValue::array({2, JsonValue::array({3}), JsonValue::object({{"a", 4}}), JsonValue::array(), "x"}),
         JsonValue::object({{"b", JsonValue::object({{"c", 5}})}})});
    // The outer array counts as level 1. At a limit of 2, the array holding 3 and the object
    // holding 4 are on level 3 and each shrink to an ellipsis, while the empty array on the same
    // level is still written as it is.
    EXPECT_EQ(to_json_text(value, shown), "[1, [2, \u2026, \u2026, [], \"x\"], {\"b\": \u2026}]");
    shown.max_depth = 1;
    EXPECT_EQ(to_json_text(value, shown), "[1, \u2026, \u2026]");
    shown.max_depth = 3;
    EXPECT_EQ(to_json_text(value, shown), "[1, [2, [3], {\"a\": 4}, [], \"x\"], {\"b\": {\"c\": 5}}]");
}
