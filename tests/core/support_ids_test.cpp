/*
 * Checks the format of generated ids and UTC timestamps, and the hooks that replace their random
 * source and clock. The hooks act beyond the call that sets them, so each test that installs one
 * passes an empty function afterwards to bring back the real source.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "morvane_capture/support/ids.h"

using namespace morvane_capture::support;
using namespace std::chrono;

TEST(SupportIds, RandomUuidHexShape) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = random_uuid_hex();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        // Digit 12 holds the UUID version and digit 16 the variant, whose top two bits are fixed
        // at 10, hence 8, 9, a or b.
        EXPECT_EQ(id[12], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SupportIds, InjectedRandomSource) {
    set_random_source_for_tests([](uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) data[i] = 0xFF;
    });
    EXPECT_EQ(random_uuid_hex(), "ffffffffffff4fffbfffffffffffffff");
    set_random_source_for_tests([](uint8_t* data, size_t size) {
        for (size_t i = 0; i < size; ++i) data[i] = 0x00;
    });
    EXPECT_EQ(random_uuid_hex(), "00000000000040008000000000000000");
    set_random_source_for_tests({});
    EXPECT_NE(random_uuid_hex(), "00000000000040008000000000000000");
}

TEST(SupportIds, IsoTimestamps) {
    const struct {
        int64_t ns;
        const char* text;
    } rows[] = {
        {1700000000123456789, "2023-11-14T22:13:20.123456+00:00"},
        {1700000000000000000, "2023-11-14T22:13:20+00:00"},
        {1700000000000000999, "2023-11-14T22:13:20+00:00"},  // below a microsecond is dropped
        {1700000000000001000, "2023-11-14T22:13:20.000001+00:00"},
        {0, "1970-01-01T00:00:00+00:00"},
        {-1000, "1969-12-31T23:59:59.999999+00:00"},
        {1798658545000000000, "2026-12-30T19:22:25+00:00"},
    };
    for (const auto& r : rows) {
        // Times before the epoch must round down to the second: -1000 ns becomes second -1 plus
        // 999999 microseconds, not a negative fraction.
        const system_clock::time_point t{duration_cast<system_clock::duration>(nanoseconds(r.ns))};
        EXPECT_EQ(utc_iso8601(t), r.text) << r.ns;
    }
}

TEST(SupportIds, InjectedClock) {
    const system_clock::time_point fixed{seconds(1700000000)};
    set_clock_for_tests([fixed] { return fixed; });
    EXPECT_EQ(utc_now(), fixed);
    set_clock_for_tests({});
    EXPECT_GT(utc_now(), fixed);
}
