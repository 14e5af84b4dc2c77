#pragma once
// SHA-256 through OpenSSL EVP.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace morvane_capture::support {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    /// Lower-case hex digest; the object cannot be updated afterwards.
    std::string hex_digest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);

}  // namespace morvane_capture::support
