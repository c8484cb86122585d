#pragma once

// A picture kept sealed, as the history and the clipboard keep one from another device.

#include "core/crypto/primitives.h"
#include "core/history/sealed_picture.h"
#include "core/pairing/pairing_key.h"
#include "support/await.h"

#include <memory>

namespace dovrel::test {

/// The bytes sealed as an image clip by a new group. It opens with that group's box;
/// when it must not open, it is given another group's box instead.
inline std::shared_ptr<const SealedPicture> sealedPicture(const QByteArray &bytes,
                                                          bool openable = true) {
    const std::shared_ptr<const CryptoBox> group = await(PairingKey::generate().cryptoBox());
    const EncryptedClip sealed =
        await(group->seal(crypto::encodeBase64(bytes), QStringLiteral("dev-abc123")));
    const RemoteClip clip(sealed.ciphertext, sealed.iv, sealed.hash, sealed.source,
                          QStringLiteral("Phone"), clipkind::image, QStringLiteral("image/png"),
                          Timestamp::now());
    std::shared_ptr<const CryptoBox> box =
        openable ? group : await(PairingKey::generate().cryptoBox());
    return std::make_shared<const SealedPicture>(clip, std::move(box), bytes.size());
}

} // namespace dovrel::test
