#pragma once

// Thin, synchronous wrappers over OpenSSL that the crypto box and the pairing key
// build on. Every function throws FormatError on input it cannot use; none of them
// puts key material in an error message.

#include "core/crypto/secret_bytes.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>

namespace dovrel::crypto {

/// Told, on the thread doing the work, how many of its input bytes are done; may be null.
using ChunkProgress = std::function<void(qint64 done)>;

inline constexpr qsizetype keyLength = 32;
inline constexpr qsizetype nonceLength = 12;
inline constexpr qsizetype tagLength = 16;

/// Bytes from the system's cryptographically secure generator.
[[nodiscard]] QByteArray randomBytes(qsizetype count);

[[nodiscard]] QByteArray hmacSha256(QByteArrayView key, QByteArrayView message);

/// AES-256-GCM without associated data: the cipher text followed by the 16-byte tag.
/// With progress, the input goes through in chunks, each reported as it is done.
[[nodiscard]] QByteArray aesGcmSeal(const SecretBytes &key, QByteArrayView nonce,
                                    QByteArrayView plaintext, const ChunkProgress &progress = {});
/// Opens what aesGcmSeal made; throws FormatError on a short field or a tag mismatch.
[[nodiscard]] QByteArray aesGcmOpen(const SecretBytes &key, QByteArrayView nonce,
                                    QByteArrayView cipherAndTag,
                                    const ChunkProgress &progress = {});

/// Standard base64 decoding that refuses anything but the standard alphabet and padding.
[[nodiscard]] QByteArray decodeBase64Strict(QByteArrayView text);
[[nodiscard]] QByteArray decodeBase64Strict(const QString &text);
/// How many bytes padded standard base64 text stands for, without decoding it.
[[nodiscard]] qsizetype decodedBase64Size(QStringView text);
/// Standard base64 with padding.
[[nodiscard]] QString encodeBase64(QByteArrayView bytes);

/// Overwrites a plaintext before it is dropped, so it does not linger in freed memory.
/// Only a buffer the caller alone holds is wiped: one shared with another holder is
/// still in use there.
void wipe(QByteArray &bytes);
void wipe(QString &text);

/// UTF-8 decoding that fails on malformed sequences instead of replacing them. A
/// leading byte order mark is kept as part of the text.
[[nodiscard]] QString decodeUtf8Strict(QByteArrayView bytes);

/// The whole of opening one clip of the older form (details in clear): base64 decoding,
/// authentication, strict UTF-8 decoding, and a check that the content has the fingerprint the clip
/// came with (base64 HMAC-SHA-256 under macKey over the plaintext, compared with `hash` in constant
/// time). Throws FingerprintMismatch when it does not, FormatError for the rest.
[[nodiscard]] QString openSealed(const SecretBytes &encKey, const SecretBytes &macKey,
                                 QByteArrayView ciphertextBase64, const QString &ivBase64,
                                 const QString &hash);

/// aesGcmOpen of base64 texts: throws FormatError for bad base64, a nonce of another
/// length than 12 bytes, a short field or a tag mismatch.
[[nodiscard]] QByteArray aesGcmOpenBase64(const SecretBytes &key, QByteArrayView ciphertextBase64,
                                          const QString &ivBase64,
                                          const ChunkProgress &progress = {});

/// Throws FingerprintMismatch unless `hash` is the fingerprint (base64 HMAC-SHA-256
/// under macKey) of these UTF-8 bytes. Compared in constant time.
void checkFingerprint(const SecretBytes &macKey, QByteArrayView plainUtf8, const QString &hash);

} // namespace dovrel::crypto
