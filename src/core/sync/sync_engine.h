#pragma once

#include "core/crypto/crypto_box.h"
#include "core/models/clip_records.h"
#include "core/models/timestamp.h"
#include "core/pairing/pairing_key.h"
#include "core/state/state_store.h"
#include "core/state/sync_kinds.h"
#include "core/sync/clip_progress.h"
#include "core/sync/sync_action.h"

#include <QCoroTask>
#include <QFuture>
#include <QList>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace dovrel {

/// Decides what is sent and what is applied. It does no input or output of its own:
/// every operation returns the actions for its caller to carry out.
///
/// Content is compared by fingerprint, and the same content is never sent or applied
/// twice in a row; the echo of a clip this device just wrote is swallowed; the first
/// remote clip after start is applied only when it is recent. A text of nothing but
/// white space, or one that is this group's key, is never sent.
///
/// Devices settle on the newest clip in the room's order, the relay's time stamps:
/// a remote clip is applied only when it is newer than what this device holds, and a
/// copy made here that comes back from the relay newer than a clip from another device
/// applied meanwhile is put back on the clipboard. Decisions are made one at a time, in
/// the order they were asked for, so that what one decides is what the next one sees.
///
/// The sync mode decides whether anything is sent or applied at all: a copy made while
/// sending is off is never sent, not even after sending resumes, and a remote clip that
/// arrives while receiving is off is never applied. Putting a clip back from the history
/// (noteApplied) is allowed in every mode, and its echo is swallowed as always.
///
/// The kinds this device syncs (SyncKinds) decide what goes out and what is applied: a
/// copy of a kind switched off is never sent, an image over the limit is held back for
/// the person to send, and a remote clip of a kind switched off is not applied.
///
/// The last-applied fingerprint, the sync mode and the kinds are read from the state store at every
/// decision, so that another engine over the same preferences sees this one's writes.
class SyncEngine {
public:
    /// Asked for this device's name each time a clip is sealed: it goes inside the seal,
    /// and may have been changed since the last clip.
    using DeviceName = std::function<QCoro::Task<QString>()>;

    static constexpr qsizetype defaultMaxTextBytes = sendlimits::textBytes;
    static constexpr std::chrono::microseconds defaultStaleAfter = std::chrono::seconds(60);
    static constexpr std::chrono::microseconds defaultEchoWindow = std::chrono::seconds(2);

    /// The group key is kept only to recognise it on the clipboard.
    SyncEngine(std::shared_ptr<const CryptoBox> box, const PairingKey &groupKey,
               std::shared_ptr<StateStore> state, QString deviceId, DeviceName deviceName,
               Clock now = Timestamp::now, qsizetype maxTextBytes = defaultMaxTextBytes,
               std::chrono::microseconds staleAfter = defaultStaleAfter,
               std::chrono::microseconds echoWindow = defaultEchoWindow);

    /// Empty, or one UploadClip of the text, with its HTML when the event has some within
    /// sendlimits::htmlBytes; longer HTML is left out (and said so in the log).
    [[nodiscard]] QCoro::Task<QList<SyncAction>> onLocalClip(ClipEvent event);
    /// Empty, or one UploadClip of kind "image" with the given media type.
    [[nodiscard]] QCoro::Task<QList<SyncAction>> onLocalImage(QString base64, QString mime);
    /// Empty, one UploadClip of kind "file" or one HoldBack (over the file limit). The
    /// plaintext of a clip of files is the standard base64 text of its file list
    /// (core/files/file_bundle.h); its fingerprint covers the list's bytes.
    [[nodiscard]] QCoro::Task<QList<SyncAction>> onLocalFiles(QString base64Content);
    /// Empty, one ApplyToClipboard or one OfferRestore. A clip that seals its details is
    /// opened first, to learn its sender, unless it is older than what this device holds.
    /// Throws when the clip cannot be opened or its content does not match its hash; the
    /// last-applied fingerprint and the echo state are then unchanged. A clip of this device is
    /// applied only when it is the copy made here last and comes back newer than a clip applied
    /// since.
    [[nodiscard]] QCoro::Task<QList<SyncAction>> onRemoteSnapshot(RemoteClip clip);
    /// Records that the user put this clip on the clipboard.
    QCoro::Task<> noteApplied(QString fingerprint);
    /// Records that a clip held back (HoldBack) is being sent now, so that it is judged
    /// as this device's latest copy when the relay sends it back.
    QCoro::Task<> noteSending(QString fingerprint);

    /// Whether the text is this group's key (its QR payload, in the standard or the
    /// URL-safe base64 alphabet, padded or not), whatever white space surrounds it. The
    /// key bytes are compared in constant time.
    [[nodiscard]] bool isGroupKey(QStringView text) const;
    /// The same test against a key given here, for a sender that has no engine yet.
    [[nodiscard]] static bool isGroupKey(QStringView text, const PairingKey &key);
    /// Whether the text has nothing to show: empty, or only white space and invisible
    /// separators.
    [[nodiscard]] static bool isBlank(QStringView text);

    const QString &deviceId() const { return _deviceId; }
    const std::shared_ptr<const CryptoBox> &box() const { return _box; }

    /// Where sealing and opening a large clip tell how far they have come; may be null.
    void setProgress(ClipProgress *progress) { _progress = progress; }

private:
    /// kind: clipkind::text, image (with its mime) or file; html: a text's formatting,
    /// empty for none and for other kinds.
    QCoro::Task<QList<SyncAction>> _judgeLocal(QString plaintext, std::optional<QString> mime,
                                               QString kind, QString html);
    /// What the kinds this device syncs make of a local copy.
    /// kind and bytes as synckinds::judgeOutgoing takes them.
    QCoro::Task<synckinds::Outgoing> _outgoingKind(QString kind, qint64 bytes);
    /// `text` is the clip's plaintext when it was already opened.
    QCoro::Task<QList<SyncAction>> _judgeRemote(RemoteClip clip, std::optional<QString> text);
    QCoro::Task<QList<SyncAction>> _judgeOwn(RemoteClip clip, std::optional<QString> text);
    /// Opens the clip, unless it was, and records it as what the clipboard holds.
    QCoro::Task<QList<SyncAction>> _apply(RemoteClip clip, std::optional<QString> text);
    QCoro::Task<> _setLastApplied(QString fingerprint);
    QCoro::Task<OpenedClip> _open(RemoteClip clip);
    void _armEcho(const QString &fingerprint);
    /// The reporter of a stage of a clip with this many content bytes; null without one.
    [[nodiscard]] ClipProgress::Reporter _reporter(ClipProgress::Stage stage, const QString &hash,
                                                   qint64 bytes);
    void _endStage(ClipProgress::Stage stage, const QString &hash);

    std::shared_ptr<const CryptoBox> _box;
    SecretBytes _groupKey;
    std::shared_ptr<StateStore> _state;
    QString _deviceId;
    DeviceName _deviceName;
    Clock _now;
    qsizetype _maxTextBytes;
    std::chrono::microseconds _staleAfter;
    std::chrono::microseconds _echoWindow;
    std::optional<QString> _pendingEchoHash;
    std::optional<Timestamp> _echoUntil;
    bool _sawFirstSnapshot = false;
    /// Fingerprint of what this engine last put on the clipboard or sent from it.
    std::optional<QString> _heldHash;
    /// The room's time of what this device holds. While a copy made here is on its way
    /// to the relay it is a lower bound: that copy will be stamped later.
    std::optional<Timestamp> _heldTs;
    /// The copy sent from here last, until the relay sends it back.
    std::optional<QString> _ownPending;
    /// Counts the clips this engine put on the clipboard (applied or picked), so that a
    /// copy read before one of them was written knows it was overwritten.
    quint64 _writes = 0;
    /// Finishes when the decision asked for last is done.
    QFuture<void> _lastTurn;
    /// Remote clips refused because their content does not match their hash.
    qsizetype _mismatches = 0;
    QPointer<ClipProgress> _progress;
};

} // namespace dovrel
