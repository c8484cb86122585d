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
/// The room that holds the group's pinned clips: the relay sees just another room, and
/// no one without the key can tell which room holds a group's pins.
inline constexpr char pins[] = "dovrel-pins-token-v1"; // 20 characters
inline constexpr char enc[] = "dovrel-enc-v1";         // 13 characters
inline constexpr char mac[] = "dovrel-mac-v1";         // 13 characters
/// The key of clips that seal their details. A key of its own: a client that knows only
/// the older form fails to open such a clip and leaves it out, as it does any clip it
/// cannot open, instead of taking the padded details for the content.
inline constexpr char sealed[] = "dovrel-enc-v2"; // 13 characters
static_assert(sizeof(room) - 1 == 20 && sizeof(pins) - 1 == 20 && sizeof(enc) - 1 == 13 &&
              sizeof(mac) - 1 == 13 && sizeof(sealed) - 1 == 13);
} // namespace labels

/// AES-256-GCM sealing with an HMAC-SHA-256 content fingerprint, under keys derived from
/// the group's master key. Immutable; built only through fromMasterKey.
///
/// The sealed form: the details and the content laid out and padded (clip_envelope.h),
/// sealed under the key of labels::sealed; `source`, `device`, `kind` and `mime` empty in
/// clear. The older form, still opened: the UTF-8 plaintext sealed under the key of
/// labels::enc, its details in clear. Both carry the same fingerprint, HMAC-SHA-256 under
/// the key of labels::mac over the UTF-8 plaintext (over a file list's own bytes for a
/// clip of files: envelope::fingerprinted).
class AesGcmCryptoBox final : public CryptoBox {
    struct PrivateTag {};

public:
    /// Derives the encryption keys, then the MAC key. Throws ArgumentError unless the
    /// master key is 32 bytes.
    [[nodiscard]] static QCoro::Task<std::shared_ptr<const AesGcmCryptoBox>>
    fromMasterKey(SecretBytes masterKey);
    /// The same, without waiting: for callers that are not coroutines.
    [[nodiscard]] static std::shared_ptr<const AesGcmCryptoBox>
    fromMasterKeySync(const SecretBytes &masterKey);

    /// The keys a box holds.
    struct Keys {
        /// Opens clips of the older form.
        SecretBytes enc;
        /// Seals and opens clips that seal their details.
        SecretBytes sealed;
        SecretBytes mac;
    };

    AesGcmCryptoBox(PrivateTag, Keys keys);

    QCoro::Task<EncryptedClip> sealClip(QString plaintext, ClipDetails details) const override;
    QCoro::Task<OpenedClip> openClip(RemoteClip clip) const override;
    QCoro::Task<QList<OpenedClip>> openAllClips(QList<RemoteClip> clips) const override;
    QCoro::Task<QString> fingerprint(QString plaintext) const override;
    QCoro::Task<QString> fingerprintFiles(QString base64Content) const override;
    QCoro::Task<EncryptedClip> sealClipReporting(QString plaintext, ClipDetails details,
                                                 WorkProgress progress) const override;
    QCoro::Task<OpenedClip> openClipReporting(RemoteClip clip,
                                              WorkProgress progress) const override;
    [[nodiscard]] OpenedClip openClipNow(const RemoteClip &clip) const override;

    /// The synchronous cores of the other operations, for benchmarks and workers.
    [[nodiscard]] EncryptedClip sealNow(const QString &plaintext, const ClipDetails &details) const;
    /// A text clip from `source` without a device name.
    [[nodiscard]] EncryptedClip sealNow(const QString &plaintext, const QString &source) const;
    [[nodiscard]] QString fingerprintNow(const QString &plaintext) const;

private:
    Keys _keys;
};

} // namespace dovrel
