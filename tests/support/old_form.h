#pragma once

// Clips of the older form, which carried their details in clear beside the sealed
// content, as clients before the sealed form wrote them: for checking that what such a
// client left in a room still opens.

#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/crypto/primitives.h"
#include "core/models/clip_records.h"
#include "core/pairing/pairing_key.h"

namespace dovrel::test {

/// The UTF-8 plaintext sealed under the older key, its details in clear.
inline EncryptedClip sealOldForm(const PairingKey &key, const QString &plaintext,
                                 const ClipDetails &details) {
    const SecretBytes enc(crypto::hmacSha256(key.bytes().view(), QByteArrayView(labels::enc)));
    const QByteArray mac = crypto::hmacSha256(key.bytes().view(), QByteArrayView(labels::mac));
    const QByteArray plain = plaintext.toUtf8();
    const QByteArray nonce = crypto::randomBytes(crypto::nonceLength);
    return EncryptedClip(crypto::encodeBase64(crypto::aesGcmSeal(enc, nonce, plain)),
                         crypto::encodeBase64(nonce),
                         crypto::encodeBase64(crypto::hmacSha256(mac, plain)), details.source,
                         details.device, details.kind, details.mime);
}

/// The same as the relay reports it.
inline RemoteClip oldFormClip(const PairingKey &key, const QString &plaintext,
                              const ClipDetails &details, Timestamp ts) {
    const EncryptedClip sealed = sealOldForm(key, plaintext, details);
    return RemoteClip(sealed.ciphertext, sealed.iv, sealed.hash, sealed.source, sealed.device,
                      sealed.kind, sealed.mime, std::move(ts));
}

} // namespace dovrel::test
