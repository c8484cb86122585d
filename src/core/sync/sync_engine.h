#pragma once

#include "core/crypto/crypto_box.h"
#include "core/models/clip_records.h"
#include "core/models/timestamp.h"
#include "core/state/state_store.h"
#include "core/sync/sync_action.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace dovrel {

/// Decides what is sent and what is applied. It does no input or output of its own:
/// every operation returns the actions for its caller to carry out.
///
/// Content is compared by fingerprint, and the same content is never sent or applied
/// twice in a row; the echo of a clip this device just wrote is swallowed; the first
/// remote clip after start is applied only when it is recent.
///
/// The last-applied fingerprint is read from the state store at every decision, so
/// that another engine over the same preferences sees this one's writes.
class SyncEngine {
public:
    static constexpr qsizetype defaultMaxTextBytes = sendlimits::textBytes;
    static constexpr std::chrono::microseconds defaultStaleAfter = std::chrono::seconds(60);
    static constexpr std::chrono::microseconds defaultEchoWindow = std::chrono::seconds(2);

    SyncEngine(std::shared_ptr<const CryptoBox> box, std::shared_ptr<StateStore> state,
               QString deviceId, Clock now = Timestamp::now,
               qsizetype maxTextBytes = defaultMaxTextBytes,
               std::chrono::microseconds staleAfter = defaultStaleAfter,
               std::chrono::microseconds echoWindow = defaultEchoWindow);

    /// Empty, or one UploadClip of the text.
    [[nodiscard]] QCoro::Task<QList<SyncAction>> onLocalClip(ClipEvent event);
    /// Empty, or one UploadClip of kind "image" with the given media type.
    [[nodiscard]] QCoro::Task<QList<SyncAction>> onLocalImage(QString base64, QString mime);
    /// Empty, one ApplyToClipboard or one OfferRestore. Throws when the clip cannot be
    /// opened or its content does not match its hash; the last-applied fingerprint and
    /// the echo state are then unchanged.
    [[nodiscard]] QCoro::Task<QList<SyncAction>> onRemoteSnapshot(RemoteClip clip);
    /// Records that the user put this clip on the clipboard.
    QCoro::Task<> noteApplied(QString fingerprint);

    const QString &deviceId() const { return _deviceId; }
    const std::shared_ptr<const CryptoBox> &box() const { return _box; }

private:
    QCoro::Task<QList<SyncAction>> _judgeLocal(QString plaintext, std::optional<QString> mime);
    QCoro::Task<> _setLastApplied(QString fingerprint);
    QCoro::Task<QString> _open(RemoteClip clip);
    void _armEcho(const QString &fingerprint);

    std::shared_ptr<const CryptoBox> _box;
    std::shared_ptr<StateStore> _state;
    QString _deviceId;
    Clock _now;
    qsizetype _maxTextBytes;
    std::chrono::microseconds _staleAfter;
    std::chrono::microseconds _echoWindow;
    std::optional<QString> _pendingEchoHash;
    std::optional<Timestamp> _echoUntil;
    bool _sawFirstSnapshot = false;
    /// Remote clips refused because their content does not match their hash.
    qsizetype _mismatches = 0;
};

} // namespace dovrel
