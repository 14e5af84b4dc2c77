#pragma once
// Random identifiers and UTC timestamps, both replaceable by tests.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace morvane_capture::support {

/// 32 lower-case hex digits of a random UUID version 4 (digit 13 is '4', digit 17 is 8-b).
std::string random_uuid_hex();

/// Fills the buffer with random bytes (getrandom). Replaceable for tests.
using RandomSource = std::function<void(uint8_t* data, size_t size)>;
/// Installs a source for tests; an empty function restores the system source.
void set_random_source_for_tests(RandomSource source);

/// Current UTC time; replaceable for tests.
std::chrono::system_clock::time_point utc_now();
void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock);

/// ISO-8601 like Python's datetime.isoformat() on an aware UTC time:
/// "2026-12-17T19:22:25.123456+00:00", microseconds omitted when 0.
std::string utc_iso8601(std::chrono::system_clock::time_point t);

}  // namespace morvane_capture::support
