#pragma once

#include "core/models/clip_records.h"
#include "core/models/errors.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

namespace dovrel {

/// Seals, opens and fingerprints clip contents with the keys of one group.
/// Immutable; shared between the sync engine and the history store.
class CryptoBox {
public:
    virtual ~CryptoBox() = default;

    /// A clip sealed for the group, from `source`, with no device name, kind "text"
    /// and no media type.
    [[nodiscard]] virtual QCoro::Task<EncryptedClip> seal(QString plaintext,
                                                          QString source) const = 0;
    /// The plaintext of a clip. Throws FormatError when the clip cannot be opened, and
    /// FingerprintMismatch (a FormatError) when its content does not have its `hash`.
    [[nodiscard]] virtual QCoro::Task<QString> open(RemoteClip clip) const = 0;
    /// The plaintexts of the clips, in order, opened on a background worker. Fails as a
    /// whole, with the error of the first clip that cannot be opened, as open() would.
    [[nodiscard]] virtual QCoro::Task<QStringList> openAll(QList<RemoteClip> clips) const = 0;
    /// open() on the calling thread, for callers that already are on a worker.
    [[nodiscard]] virtual QString openNow(const RemoteClip &clip) const = 0;
    /// The content's group-wide fingerprint: base64 of HMAC-SHA-256 under the MAC key.
    [[nodiscard]] virtual QCoro::Task<QString> fingerprint(QString plaintext) const = 0;
};

} // namespace dovrel
