/*
 * Compares the text helpers with literal expected strings, held in tables that a loop in the test
 * walks. Number formatting follows Python's repr, hex and printf forms, and a longer table of
 * reprs is read from a fixture file at run time. String quoting and control-character escaping are
 * compared byte for byte. The loops use EXPECT_EQ, so a wrong row is reported and the later rows
 * still run. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>

#include "morvane_capture/support/text.h"

using namespace morvane_capture::support;

// The rows sit on both sides of the switch to exponent form: 1e15 is written out with ".0" and
// 1e16 is not, 0.0001 is written out and 1e-05 is not. An exponent has at least two digits, so
// 1.5e-7 ends in "e-07". Comparing text also lets NaN have a row, though it never equals itself as
// a number.
TEST(SupportText, FloatReprNamedCases) {
    const struct {
        double v;
        const char* text;
    } rows[] = {
        {1e-05, "1e-05"},
        {0.1, "0.1"},
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {0.0001, "0.0001"},
        {123.0, "123.0"},
        {1.0, "1.0"},
        {-0.25, "-0.25"},
        {1.5e-7, "1.5e-07"},
        {1e100, "1e+100"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& r : rows) EXPECT_EQ(py_float_repr(r.v), r.text);
}

// The committed table holds about 2,200 values with the text Python's repr() gives them.
TEST(SupportText, FloatReprMatchesCommittedTable) {
    // MORVANE_SOURCE_DIR must be defined as a string by the build. The assertion ends the test
    // here if the table cannot be opened.
    std::ifstream in(std::string(MORVANE_SOURCE_DIR) + "/tests/fixtures/py_float_repr_table.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int rows = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        // A row is 16 hex digits holding the bits of the double, one separator, then the expected
        // text from column 17 on, as in "3ff0000000000000 1.0". Bits keep the input exact, where
        // decimal text would depend on how it is parsed.
        const uint64_t bits = std::stoull(line.substr(0, 16), nullptr, 16);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        EXPECT_EQ(py_float_repr(v), line.substr(17)) << line;
        ++rows;
    }
    // A table cut short or holding only comments would otherwise pass with hardly a comparison
    // made.
    EXPECT_GT(rows, 2000);
}

TEST(SupportText, TupleAndThousands) {
    EXPECT_EQ(tuple_text({6000, 4000}), "(6000, 4000)");
    // A tuple of one keeps its trailing comma, as in Python, where "(5)" would be a plain number.
    EXPECT_EQ(tuple_text({5}), "(5,)");
    EXPECT_EQ(tuple_text({}), "()");
    EXPECT_EQ(tuple_text({-1, 2, 3}), "(-1, 2, 3)");
    const struct {
        int64_t v;
        const char* text;
    } rows[] = {{1073741824, "1,073,741,824"}, {-1234, "-1,234"}, {0, "0"}, {999, "999"}, {1000, "1,000"},
                {std::numeric_limits<int64_t>::min(), "-9,223,372,036,854,775,808"}};
    // 999 and 1000 are the border where the first comma appears. The minimum int64_t has no
    // positive counterpart in its own type, so grouping must not simply negate it.
    for (const auto& r : rows) EXPECT_EQ(group_thousands(r.v), r.text);
}

TEST(SupportText, FixedPointAsPrintfWritesIt) {
    // Expected texts from "%.Nf" % v; exact binary ties round to even.
    const struct {
        double v;
        int decimals;
        const char* text;
    } rows[] = {{3.25, 1, "3.2"},     {65.44, 1, "65.4"}, {0.05, 1, "0.1"},    {0.15, 1, "0.1"},
                {0.25, 1, "0.2"},     {2.5, 0, "2"},      {-0.05, 1, "-0.1"},  {123.456, 1, "123.5"},
                {-0.0, 1, "-0.0"},    {0.125, 2, "0.12"}, {1.005, 2, "1.00"},  {1e20, 1, "100000000000000000000.0"},
                {3.5, 0, "4"},        {-0.0, 0, "-0"}};
    // A value counts as a tie only if the double is exactly half way: 3.25 is, and goes to the
    // even 3.2. The double nearest 0.15 lies just below it and gives 0.1, while the one nearest
    // 0.05 lies just above it and also gives 0.1.
    for (const auto& r : rows) EXPECT_EQ(format_fixed(r.v, r.decimals), r.text) << r.v;
}

// A non-zero value has 13 hex digits for its 52 fraction bits. Normal numbers lead with 1; the
// subnormal 5e-324 leads with 0 and keeps the exponent -1022, which it shares with the smallest
// normal number. Zero has the short form, with its sign.
TEST(SupportText, HexFloatAsPython) {
    const struct {
        double v;
        const char* text;
    } rows[] = {{2.2, "0x1.199999999999ap+1"},
                {1.0, "0x1.0000000000000p+0"},
                {2.0, "0x1.0000000000000p+1"},
                {-3.0, "-0x1.8000000000000p+1"},
                {0.1, "0x1.999999999999ap-4"},
                {0.5, "0x1.0000000000000p-1"},
                {5e-324, "0x0.0000000000001p-1022"},
                {2.2250738585072014e-308, "0x1.0000000000000p-1022"},
                {std::numeric_limits<double>::max(), "0x1.fffffffffffffp+1023"},
                {0.0, "0x0.0p+0"},
                {-0.0, "-0x0.0p+0"}};
    for (const auto& r : rows) EXPECT_EQ(py_float_hex(r.v), r.text);
}

TEST(SupportText, StringReprAsPython) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"abc", "'abc'"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
        {"back\\slash", "'back\\\\slash'"},
        {"\x7f\x01", "'\\x7f\\x01'"},
        {"\xc3\xa9 \xc3\xbc", "'\xc3\xa9 \xc3\xbc'"},
        {"\xc2\xa0x", "'\\xa0x'"},
        {"\xe2\x80\x8b", "'\\u200b'"},
        {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
        {"\xf3\xa0\x80\x81", "'\\U000e0001'"},
        {"\xe2\x80\xa8", "'\\u2028'"},
        {"a\xff" "b", "'a\\udcffb'"},
        {"", "''"},
    };
    for (const auto& r : rows) EXPECT_EQ(py_str_repr(r.in), r.out) << r.in;
}

TEST(SupportText, ControlCharactersAreWrittenOutVisibly) {
    using namespace std::string_view_literals;
    const struct {
        // Views carry their length, so the row with an embedded NUL is tested whole; as a const
        // char* it would end at that byte.
        std::string_view in;
        std::string_view out;
    } rows[] = {
        {"IMG_\x1b[31mred.png", "IMG_\\x1b[31mred.png"},
        {"IMG_\nnew line.png", "IMG_\\nnew line.png"},
        {"tab\tcr\r", "tab\\tcr\\r"},
        {"nul \0 bell \a del \x7f"sv, "nul \\x00 bell \\x07 del \\x7f"},
        {"\x1f\x20", "\\x1f "},
        // C1 controls as UTF-8 (CSI, NEL); the no-break space after them is no control.
        {"csi \xc2\x9b" "31m nel \xc2\x85 nbsp \xc2\xa0", "csi \\xc2\\x9b31m nel \\xc2\\x85 nbsp \xc2\xa0"},
        // Bytes of no valid UTF-8 sequence stay, apart from those an 8-bit terminal reads as C1.
        {"caf\xe9.png", "caf\xe9.png"},
        {"caf\xe9\x9b" "31m", "caf\xe9\\x9b31m"},
        {"cut \xe2\x80" "x", "cut \xe2\\x80x"},
        {"\xed\xa0\x80", "\xed\xa0\\x80"},
        {"\xff\xfe\n", "\xff\xfe\\n"},
        // A backslash is doubled only in text that holds something to escape.
        {"back\\slash.png", "back\\slash.png"},
        {"a\\x1b\x1b", "a\\\\x1b\\x1b"},
        {"IMG_0001.png", "IMG_0001.png"},
        {"Caf\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f \xf0\x9f\x98\x80 \xe2\x80\xa6.png",
         "Caf\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f \xf0\x9f\x98\x80 \xe2\x80\xa6.png"},
        {"", ""},
    };
    for (const auto& r : rows) {
        // The message goes through py_str_repr so that a failing row does not send its raw control
        // characters to the terminal.
        EXPECT_EQ(escape_control_characters(r.in), r.out) << py_str_repr(r.in);
    }
}
