#pragma once

#include "core/crypto/crypto_box.h"
#include "core/crypto/secret_bytes.h"

#include <QByteArrayView>
#include <memory>

namespace dovrel {

/// The labels from which every group derives its room token and keys. They are part of
/// the wire format: changing one puts devices in different rooms with different keys.
namespace labels {
inline constexpr char room[] = "dovrel-room-token-v1"; // 20 characters
inline constexpr char enc[] = "dovrel-enc-v1";         // 13 characters
inline constexpr char mac[] = "dovrel-mac-v1";         // 13 characters
static_assert(sizeof(room) - 1 == 20 && sizeof(enc) - 1 == 13 && sizeof(mac) - 1 == 13);
} // namespace labels

/// AES-256-GCM sealing with an HMAC-SHA-256 content fingerprint, under keys derived from
/// the group's master key. Immutable; built only through fromMasterKey.
class AesGcmCryptoBox final : public CryptoBox {
    struct PrivateTag {};

public:
    /// Derives the encryption key, then the MAC key. Throws ArgumentError unless the
    /// master key is 32 bytes.
    [[nodiscard]] static QCoro::Task<std::shared_ptr<const AesGcmCryptoBox>>
    fromMasterKey(SecretBytes masterKey);
    /// The same, without waiting: for callers that are not coroutines.
    [[nodiscard]] static std::shared_ptr<const AesGcmCryptoBox>
    fromMasterKeySync(const SecretBytes &masterKey);

    AesGcmCryptoBox(PrivateTag, SecretBytes encKey, SecretBytes macKey);

    QCoro::Task<EncryptedClip> seal(QString plaintext, QString source) const override;
    QCoro::Task<QString> open(RemoteClip clip) const override;
    QCoro::Task<QStringList> openAll(QList<RemoteClip> clips) const override;
    QCoro::Task<QString> fingerprint(QString plaintext) const override;
    [[nodiscard]] QString openNow(const RemoteClip &clip) const override;

    /// The synchronous cores of the other operations, for benchmarks and workers.
    [[nodiscard]] EncryptedClip sealNow(const QString &plaintext, const QString &source) const;
    [[nodiscard]] QString fingerprintNow(const QString &plaintext) const;

private:
    SecretBytes _encKey;
    SecretBytes _macKey;
};

} // namespace dovrel
