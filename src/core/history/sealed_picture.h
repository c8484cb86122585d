#pragma once

#include "core/crypto/crypto_box.h"
#include "core/models/clip_records.h"

#include <QByteArray>
#include <QCoroTask>
#include <memory>

namespace dovrel {

/// The picture of an image clip kept sealed: it is opened again each time something
/// needs it (a thumbnail, a preview, a copy back), so a history of screenshots does not
/// hold their bytes. The clip's ciphertext usually lies in a spool file (ClipSpool).
/// Immutable; may be used from any thread.
class SealedPicture {
public:
    /// size: the picture's length in bytes, known from the time it was first opened.
    SealedPicture(RemoteClip clip, std::shared_ptr<const CryptoBox> box, qsizetype size);

    /// The picture's bytes, opened on the calling thread: call it off the interface
    /// thread. Throws Error when the clip can no longer be opened or is not base64.
    [[nodiscard]] QByteArray open() const;
    /// The same on a worker, for callers on the interface thread.
    [[nodiscard]] static QCoro::Task<QByteArray>
    openOnWorker(std::shared_ptr<const SealedPicture> picture);

    qsizetype size() const { return _size; }

private:
    RemoteClip _clip;
    std::shared_ptr<const CryptoBox> _box;
    qsizetype _size;
};

} // namespace dovrel
