#include "core/sync/sync_engine.h"

#include "core/crypto/primitives.h"
#include "core/models/errors.h"

#include <QDebug>

namespace dovrel {

SyncEngine::SyncEngine(std::shared_ptr<const CryptoBox> box, std::shared_ptr<StateStore> state,
                       QString deviceId, Clock now, qsizetype maxTextBytes,
                       std::chrono::microseconds staleAfter, std::chrono::microseconds echoWindow)
    : _box(std::move(box))
    , _state(std::move(state))
    , _deviceId(std::move(deviceId))
    , _now(std::move(now))
    , _maxTextBytes(maxTextBytes)
    , _staleAfter(staleAfter)
    , _echoWindow(echoWindow) {}

QCoro::Task<QList<SyncAction>> SyncEngine::onLocalClip(ClipEvent event) {
    if (event.byteLength > _maxTextBytes) {
        co_return QList<SyncAction>();
    }
    co_return co_await _judgeLocal(std::move(event.text), std::nullopt);
}

QCoro::Task<QList<SyncAction>> SyncEngine::onLocalImage(QString base64, QString mime) {
    // Images have no size limit here; the relay client bounds what it keeps.
    co_return co_await _judgeLocal(std::move(base64), std::move(mime));
}

QCoro::Task<QList<SyncAction>> SyncEngine::_judgeLocal(QString plaintext,
                                                       std::optional<QString> mime) {
    const QString fp = co_await _box->fingerprint(plaintext);
    if (_pendingEchoHash == fp && _echoUntil && _now() < *_echoUntil) {
        _pendingEchoHash.reset();
        _echoUntil.reset();
        co_return QList<SyncAction>();
    }
    if (co_await _state->readLastAppliedHash() == fp) {
        co_return QList<SyncAction>();
    }
    EncryptedClip clip = co_await _box->seal(plaintext, _deviceId);
    if (mime) {
        clip = clip.copyWith(std::nullopt, clipkind::image, *mime);
    }
    co_await _setLastApplied(fp);
    co_return QList<SyncAction>{UploadClip{std::move(clip)}};
}

QCoro::Task<QList<SyncAction>> SyncEngine::onRemoteSnapshot(RemoteClip clip) {
    if (clip.source == _deviceId) {
        co_return QList<SyncAction>();
    }
    if (co_await _state->readLastAppliedHash() == clip.hash) {
        co_return QList<SyncAction>();
    }
    const bool first = !_sawFirstSnapshot;
    _sawFirstSnapshot = true;
    if (first && _now() - clip.ts > _staleAfter) {
        // Opened only to prove the clip belongs to this group before it is recorded.
        QString proof = co_await _open(clip);
        crypto::wipe(proof);
        co_await _setLastApplied(clip.hash);
        co_return QList<SyncAction>{OfferRestore{}};
    }
    QString text = co_await _open(clip);
    _armEcho(clip.hash);
    co_await _setLastApplied(clip.hash);
    co_return QList<SyncAction>{ApplyToClipboard{std::move(text)}};
}

QCoro::Task<QString> SyncEngine::_open(RemoteClip clip) {
    try {
        co_return co_await _box->open(std::move(clip));
    } catch (const FingerprintMismatch &) {
        // Worth a line: only someone holding the room's clips (the relay, or a member)
        // can make one. Counted, never shown: the content is not to be logged.
        ++_mismatches;
        qWarning().noquote() << QStringLiteral("SyncEngine: refused a remote clip whose content "
                                               "does not match its fingerprint (%1 so far)")
                                    .arg(_mismatches);
        throw;
    }
}

QCoro::Task<> SyncEngine::noteApplied(QString fingerprint) {
    _armEcho(fingerprint);
    co_await _setLastApplied(fingerprint);
}

void SyncEngine::_armEcho(const QString &fingerprint) {
    _pendingEchoHash = fingerprint;
    _echoUntil = _now() + _echoWindow;
}

QCoro::Task<> SyncEngine::_setLastApplied(QString fingerprint) {
    co_await _state->writeLastAppliedHash(std::move(fingerprint));
}

} // namespace dovrel
