/*
 * Holds the Unicode helpers to Python's behaviour for two ways of decoding. The lenient way puts
 * U+FFFD in place of bad bytes and shows in both the name text and the lower-case key; the strict
 * way gives no value at all for them. Encoding is checked with the same text as the strict
 * decoder, and whitespace is checked over the whole code point range.
 */
#include <gtest/gtest.h>

#include <set>

#include "morvane_capture/support/unicode.h"

using namespace morvane_capture::support;

// Expected texts are Python's bytes.decode("utf-8", "replace") and str.lower().
TEST(SupportUnicode, NameTextReplacesEachIllFormedPart) {
    // A replacement, the bytes ef bf bd, covers the longest start of a sequence that could still
    // have become valid. In e2 82 x both bytes fit, so they give one. In ed a0 80 the a0 may not
    // follow ed, so each byte is replaced alone.
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"abc", "abc"},
        {"\xe2\x82x", "\xef\xbf\xbdx"},  // a truncated sequence is one replacement
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate is three
        {"\xf0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xff", "\xef\xbf\xbd"},
        {"\xc3\xa9\xff\xc3", "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& r : rows) EXPECT_EQ(name_text(r.in), r.out) << r.in;
}

TEST(SupportUnicode, NameKeyFullLowerCase) {
    // Lower-casing may change the length: U+0130 becomes an i and a combining dot. A capital sigma
    // depends on its place, cf 82 at the end of a word and cf 83 elsewhere. The sharp s stays,
    // since this is no case folding.
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"ABC Def.TIF", "abc def.tif"},
        {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},
        {"\xce\xa3\xce\x91\xce\xa3 \xce\x9f\xce\x94\xce\x9f\xce\xa3",
         "\xcf\x83\xce\xb1\xcf\x82 \xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
        {"Stra\xc3\x9f" "e", "stra\xc3\x9f" "e"},
        {"\xc3\x89" "COLE", "\xc3\xa9" "cole"},
        {"\xc7\x85", "\xc7\x86"},
        {"IMG_\xff.JPG", "img_\xef\xbf\xbd.jpg"},
    };
    for (const auto& r : rows) EXPECT_EQ(name_key(r.in), r.out) << r.in;
}

TEST(SupportUnicode, StrictDecoding) {
    EXPECT_EQ(decode_utf8_strict("a\xc3\xa9\xf0\x9f\x98\x80"), std::u32string(U"a\u00e9\U0001F600"));
    // Empty input is valid and gives an empty string, not a missing value.
    EXPECT_EQ(decode_utf8_strict(""), std::u32string());
    for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\xe0\x80\x80"})
        EXPECT_FALSE(decode_utf8_strict(bad).has_value()) << bad;
    EXPECT_EQ(encode_utf8(U"a\u00e9\U0001F600"), "a\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(SupportUnicode, WhitespaceIsPythonIsspace) {
    // Every code point for which Python's str.isspace() is true.
    const std::set<char32_t> expected{0x9,    0xa,    0xb,    0xc,    0xd,    0x1c,   0x1d,   0x1e,   0x1f,   0x20,
                                      0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                      0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    // ASSERT stops at the first wrong code point, where EXPECT could print over a million
    // failures.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) ASSERT_EQ(is_unicode_whitespace(c), expected.count(c) == 1) << std::hex << static_cast<uint32_t>(c);
}
