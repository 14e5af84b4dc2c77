/*
 * Computes SHA-256 digests incrementally through an OpenSSL EVP context and renders them as hex
 * text. The constructor readies the context, update may feed it many times, and hex_digest closes
 * it once; after that both calls throw std::logic_error. sha256_hex runs the whole sequence over
 * one buffer.
 */
#include "morvane_capture/support/hashing.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace morvane_capture::support {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    if (!impl_->ctx) throw std::bad_alloc();
    // impl_ is already complete when this throws, so its destructor still frees the context.
    if (EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 initialisation failed");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
    if (impl_->finished) throw std::logic_error("SHA-256 already finished");
    if (size == 0) return;
    if (EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::string Sha256::hex_digest() {
    if (impl_->finished) throw std::logic_error("SHA-256 already finished");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, digest, &length) != 1) throw std::runtime_error("SHA-256 finalisation failed");
    impl_->finished = true;
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xA3 becomes "a3" and 32 bytes give 64 characters.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

std::string sha256_hex(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.hex_digest();
}

}  // namespace morvane_capture::support
