/*
 * Holds key bytes in a vector that is overwritten with OPENSSL_cleanse before its memory is
 * released, both on destruction and before an assignment replaces it.
 */
#include "core/crypto/secret_bytes.h"

#include <openssl/crypto.h>

namespace dovrel {

SecretBytes::SecretBytes(QByteArrayView bytes)
    : _bytes(reinterpret_cast<const unsigned char *>(bytes.data()),
             reinterpret_cast<const unsigned char *>(bytes.data()) + bytes.size()) {}

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : _bytes(std::move(other._bytes)) {
    other._bytes.clear();
}

SecretBytes &SecretBytes::operator=(const SecretBytes &other) {
    if (this != &other) {
        // The old bytes are wiped first, so the buffer this assignment replaces never keeps them.
        wipe();
        _bytes = other._bytes;
    }
    return *this;
}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept {
    if (this != &other) {
        wipe();
        _bytes = std::move(other._bytes);
        other._bytes.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    wipe();
}

void SecretBytes::wipe() {
    if (!_bytes.empty()) {
        OPENSSL_cleanse(_bytes.data(), _bytes.size());
    }
    _bytes.clear();
}

bool operator==(const SecretBytes &a, const SecretBytes &b) {
    // Sizes are compared openly; only the bytes go through CRYPTO_memcmp, whose time does not
    // depend on where they differ.
    return a._bytes.size() == b._bytes.size() &&
           CRYPTO_memcmp(a._bytes.data(), b._bytes.data(), a._bytes.size()) == 0;
}

} // namespace dovrel
