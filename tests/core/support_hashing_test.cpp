/*
 * Checks `sha256_hex` against known digests, then feeds the incremental `Sha256` in uneven pieces
 * and expects the one-shot result.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "morvane_capture/support/hashing.h"

using namespace morvane_capture::support;

TEST(SupportHashing, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(std::string(1000, 'a')), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

TEST(SupportHashing, StreamingEqualsOneShotIncludingNulBytes) {
    std::string data;
    for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 7));
    Sha256 h;
    h.update(data.data(), 1);
    // An empty update must leave the state unchanged; the pieces of 1, 0, 4095 and 904 bytes make
    // up all 5000.
    h.update(data.data() + 1, 0);
    h.update(std::string_view(data).substr(1, 4095));
    h.update(std::string_view(data).substr(4096));
    EXPECT_EQ(h.hex_digest(), sha256_hex(data));
    EXPECT_THROW(h.update("x"), std::logic_error);
}
