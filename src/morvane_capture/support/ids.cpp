/*
 * Makes random version 4 UUID texts and ISO-8601 UTC timestamps. Random bytes and the current time
 * each pass through a replaceable function kept in a function-local static; an empty one means the
 * system source. One mutex guards both hooks, and readers copy the hook under it before calling.
 */
#include "morvane_capture/support/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace morvane_capture::support {

namespace {

std::mutex& hooks_mutex() {
    static std::mutex m;
    return m;
}
RandomSource& random_source() {
    static RandomSource s;
    return s;
}
std::function<std::chrono::system_clock::time_point()>& clock_source() {
    static std::function<std::chrono::system_clock::time_point()> c;
    return c;
}

void system_random(uint8_t* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        // getrandom may deliver fewer bytes than asked, so each pass requests only the remainder.
        // A signal before any byte arrives just repeats the call.
        const ssize_t n = ::getrandom(data + done, size - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        done += static_cast<size_t>(n);
    }
}

void fill_random(uint8_t* data, size_t size) {
    RandomSource source;
    {
        // The lock covers the copy alone. A source that itself installs another source would
        // deadlock if it ran under this mutex.
        std::lock_guard lock(hooks_mutex());
        source = random_source();
    }
    if (source)
        source(data, size);
    else
        system_random(data, size);
}

}  // namespace

std::string random_uuid_hex() {
    uint8_t bytes[16];
    fill_random(bytes, sizeof bytes);
    // Only the high half of the byte is replaced: 0xF7 becomes 0x47. In the next line the top two
    // bits become 10, so 0xFF turns into 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (uint8_t b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0xF]);
    }
    return out;
}

void set_random_source_for_tests(RandomSource source) {
    std::lock_guard lock(hooks_mutex());
    random_source() = std::move(source);
}

std::chrono::system_clock::time_point utc_now() {
    std::function<std::chrono::system_clock::time_point()> clock;
    {
        std::lock_guard lock(hooks_mutex());
        clock = clock_source();
    }
    return clock ? clock() : std::chrono::system_clock::now();
}

void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock) {
    std::lock_guard lock(hooks_mutex());
    clock_source() = std::move(clock);
}

std::string utc_iso8601(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Whole microseconds, rounded down as the clock's own resolution would give them.
    const auto us = floor<microseconds>(t.time_since_epoch()).count();
    int64_t seconds = us / 1'000'000;
    int64_t micros = us % 1'000'000;
    // Division truncates toward zero, so times before 1970 can leave a negative remainder. For us
    // = -1 the pair (0, -1) becomes (-1, 999999), which prints as
    // 1969-12-31T23:59:59.999999+00:00.
    if (micros < 0) {
        micros += 1'000'000;
        seconds -= 1;
    }
    const std::time_t tt = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!::gmtime_r(&tt, &tm)) throw std::system_error(EOVERFLOW, std::generic_category(), "gmtime_r");
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, static_cast<size_t>(n));
    if (micros != 0) {
        // Six digits with leading zeros: 42 microseconds must read ".000042", not ".42".
        n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
        out.append(buf, static_cast<size_t>(n));
    }
    out += "+00:00";
    return out;
}

}  // namespace morvane_capture::support
