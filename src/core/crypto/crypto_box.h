#pragma once

#include "core/models/clip_records.h"
#include "core/models/errors.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

namespace dovrel {

/// A clip opened: the clip with the details its seal held (for a clip of the older
/// form, the ones it carried in clear), and its plaintext.
struct OpenedClip {
    RemoteClip clip;
    QString text;
};

/// Seals, opens and fingerprints clip contents with the keys of one group.
/// Immutable; shared between the sync engine and the history store.
///
/// A clip is sealed with its details (sender, device name, kind, media type) inside the
/// seal and padded to a size class; in clear it carries only its ciphertext, nonce and
/// fingerprint. Clips of the older form, details in clear beside the sealed content,
/// still open.
class CryptoBox {
public:
    virtual ~CryptoBox() = default;

    /// A clip sealed for the group with these details, which travel only inside the seal.
    [[nodiscard]] virtual QCoro::Task<EncryptedClip> sealClip(QString plaintext,
                                                              ClipDetails details) const = 0;
    /// The clip opened. Throws FormatError when the clip cannot be opened (its padding
    /// included), and FingerprintMismatch (a FormatError) when its content does not have
    /// its `hash`.
    [[nodiscard]] virtual QCoro::Task<OpenedClip> openClip(RemoteClip clip) const = 0;
    /// The clips opened, in order, on a background worker. Fails as a whole, with the
    /// error of the first clip that cannot be opened, as openClip() would.
    [[nodiscard]] virtual QCoro::Task<QList<OpenedClip>>
    openAllClips(QList<RemoteClip> clips) const = 0;
    /// openClip() on the calling thread, for callers that already are on a worker.
    [[nodiscard]] virtual OpenedClip openClipNow(const RemoteClip &clip) const = 0;
    /// The content's group-wide fingerprint: base64 of HMAC-SHA-256 under the MAC key.
    [[nodiscard]] virtual QCoro::Task<QString> fingerprint(QString plaintext) const = 0;
    /// The fingerprint of a clip of files whose plaintext this is: the HMAC covers the
    /// file list's bytes, not their base64 text. Throws FormatError when it is not base64.
    [[nodiscard]] virtual QCoro::Task<QString> fingerprintFiles(QString base64Content) const = 0;

    /// Told, on the thread doing the work, how many bytes of the content are done.
    using WorkProgress = std::function<void(qint64 done)>;
    /// sealClip(), telling progress as it goes. A box that cannot tell only seals.
    [[nodiscard]] virtual QCoro::Task<EncryptedClip>
    sealClipReporting(QString plaintext, ClipDetails details, WorkProgress progress) const;
    /// openClip(), telling progress as it goes. A box that cannot tell only opens.
    [[nodiscard]] virtual QCoro::Task<OpenedClip> openClipReporting(RemoteClip clip,
                                                                    WorkProgress progress) const;

    /// A text clip from `source` without a device name.
    [[nodiscard]] QCoro::Task<EncryptedClip> seal(QString plaintext, QString source) const;
    /// The plaintext alone, for callers that need no details.
    [[nodiscard]] QCoro::Task<QString> open(RemoteClip clip) const;
    [[nodiscard]] QCoro::Task<QStringList> openAll(QList<RemoteClip> clips) const;
    [[nodiscard]] QString openNow(const RemoteClip &clip) const;
};

} // namespace dovrel
