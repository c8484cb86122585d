/*
 * Builds, encodes and derives from the 32-byte master key, and every path ends in the
 * length-checked constructor. Random and decoded bytes pass through a plain QByteArray, which is
 * wiped with OPENSSL_cleanse once the SecretBytes has been built from it. Room tokens are an
 * HMAC-SHA-256 of a fixed label under the key, so every device holding the key computes the same
 * token. The coroutine forms return the synchronous result without suspending.
 */
#include "core/pairing/pairing_key.h"

#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/crypto/primitives.h"
#include "core/models/errors.h"

#include <openssl/crypto.h>

namespace dovrel {

PairingKey::PairingKey(SecretBytes bytes)
    : _bytes(std::move(bytes)) {
    // A decoded QR payload of any other length fails here with ArgumentError.
    if (_bytes.size() != crypto::keyLength) {
        throw ArgumentError(
            QStringLiteral("master key must be 32 bytes, got %1").arg(_bytes.size()));
    }
}

PairingKey PairingKey::generate() {
    QByteArray random = crypto::randomBytes(crypto::keyLength);
    PairingKey key{SecretBytes(random)};
    OPENSSL_cleanse(random.data(), static_cast<size_t>(random.size()));
    return key;
}

PairingKey PairingKey::fromQrPayload(QStringView payload) {
    QByteArray decoded;
    try {
        // Trimming lets pasted text with a trailing newline still decode. The FormatError is
        // rethrown with a message of its own.
        decoded = crypto::decodeBase64Strict(payload.trimmed().toString());
    } catch (const FormatError &) {
        throw FormatError(QStringLiteral("key is not valid base64"));
    }
    SecretBytes bytes(decoded);
    // Wiped before the constructor runs, so the buffer is cleared even when the length check then
    // throws.
    OPENSSL_cleanse(decoded.data(), static_cast<size_t>(decoded.size()));
    return PairingKey(std::move(bytes));
}

QString PairingKey::toQrPayload() const {
    return crypto::encodeBase64(_bytes.view());
}

namespace {

QString tokenFor(const SecretBytes &key, const char *label) {
    // The key is the HMAC key and the label the message. The 32-byte digest gives 44 base64url
    // characters, including padding.
    const QByteArray token = crypto::hmacSha256(key.view(), QByteArrayView(label));
    return QString::fromLatin1(token.toBase64(QByteArray::Base64UrlEncoding));
}

} // namespace

QString PairingKey::roomTokenNow() const {
    return tokenFor(_bytes, labels::room);
}

QCoro::Task<QString> PairingKey::roomToken() const {
    co_return roomTokenNow();
}

QString PairingKey::pinsRoomTokenNow() const {
    return tokenFor(_bytes, labels::pins);
}

QCoro::Task<QString> PairingKey::pinsRoomToken() const {
    co_return pinsRoomTokenNow();
}

QCoro::Task<std::shared_ptr<const CryptoBox>> PairingKey::cryptoBox() const {
    co_return co_await AesGcmCryptoBox::fromMasterKey(_bytes);
}

} // namespace dovrel
