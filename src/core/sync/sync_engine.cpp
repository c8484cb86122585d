#include "core/sync/sync_engine.h"

#include "core/crypto/primitives.h"
#include "core/models/errors.h"

#include <QCoroFuture>
#include <QDebug>
#include <QPromise>

namespace dovrel {

namespace {

/// Characters that show nothing: white space (Unicode's separators and the control
/// characters Qt counts as space) and the zero-width ones, which a text made only of
/// them would show as a blank card all the same.
bool showsNothing(QChar c) {
    switch (c.unicode()) {
    case 0x180E: // Mongolian vowel separator
    case 0x200B: // zero width space
    case 0x200C: // zero width non-joiner
    case 0x200D: // zero width joiner
    case 0x2060: // word joiner
    case 0xFEFF: // zero width no-break space
        return true;
    default:
        return c.isSpace();
    }
}

QStringView trimmedOfBlanks(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && showsNothing(text.at(begin))) {
        ++begin;
    }
    while (end > begin && showsNothing(text.at(end - 1))) {
        --end;
    }
    return text.sliced(begin, end - begin);
}

bool isKeyText(QStringView text, const SecretBytes &key) {
    const QStringView candidate = trimmedOfBlanks(text);
    // 32 bytes are 43 base64 characters, 44 with padding; a longer or shorter text is
    // not the key, and is not decoded at all.
    if (candidate.size() != 43 && candidate.size() != 44) {
        return false;
    }
    QByteArray standard;
    standard.reserve(44);
    for (const QChar c : candidate) {
        const char16_t u = c.unicode();
        if (u > 0x7F) {
            crypto::wipe(standard);
            return false;
        }
        // The URL-safe alphabet differs in two characters only.
        standard.append(u == u'-' ? '+' : u == u'_' ? '/' : char(u));
    }
    while (standard.size() % 4 != 0) {
        standard.append('=');
    }
    QByteArray decoded;
    try {
        decoded = crypto::decodeBase64Strict(QByteArrayView(standard));
    } catch (const FormatError &) {
        crypto::wipe(standard);
        return false;
    }
    const bool same = SecretBytes(decoded) == key;
    crypto::wipe(decoded);
    crypto::wipe(standard);
    return same;
}

/// A decision's place in line: it takes the place after the decision asked for last,
/// and lets the next one go when it is destroyed, on every way out of the decision.
class Turn {
public:
    explicit Turn(QFuture<void> &last) {
        _done.start();
        _before = std::exchange(last, _done.future());
    }
    ~Turn() { _done.finish(); }
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    /// Finishes when the decisions asked for before this one are done.
    [[nodiscard]] QFuture<void> before() const { return _before; }

private:
    QPromise<void> _done;
    QFuture<void> _before;
};

} // namespace

SyncEngine::SyncEngine(std::shared_ptr<const CryptoBox> box, const PairingKey &groupKey,
                       std::shared_ptr<StateStore> state, QString deviceId, DeviceName deviceName,
                       Clock now, qsizetype maxTextBytes, std::chrono::microseconds staleAfter,
                       std::chrono::microseconds echoWindow)
    : _box(std::move(box))
    , _groupKey(groupKey.bytes())
    , _state(std::move(state))
    , _deviceId(std::move(deviceId))
    , _deviceName(std::move(deviceName))
    , _now(std::move(now))
    , _maxTextBytes(maxTextBytes)
    , _staleAfter(staleAfter)
    , _echoWindow(echoWindow)
    , _lastTurn(QtFuture::makeReadyFuture()) {}

bool SyncEngine::isBlank(QStringView text) {
    return trimmedOfBlanks(text).isEmpty();
}

bool SyncEngine::isGroupKey(QStringView text) const {
    return isKeyText(text, _groupKey);
}

bool SyncEngine::isGroupKey(QStringView text, const PairingKey &key) {
    return isKeyText(text, key.bytes());
}

QCoro::Task<QList<SyncAction>> SyncEngine::onLocalClip(ClipEvent event) {
    if (event.byteLength > _maxTextBytes) {
        co_return QList<SyncAction>();
    }
    // Nothing to show, or the one secret of the group: neither leaves this device,
    // whichever program copied it.
    if (isBlank(event.text) || isGroupKey(event.text)) {
        co_return QList<SyncAction>();
    }
    if (!event.html.isEmpty() && event.html.toUtf8().size() > sendlimits::htmlBytes) {
        // The text still goes; only its formatting stays here. Sizes only: the content
        // is not to be logged.
        qInfo().noquote() << QStringLiteral("SyncEngine: a copy's HTML is over %1 bytes; only "
                                            "its plain text is sent")
                                 .arg(sendlimits::htmlBytes);
        crypto::wipe(event.html);
        event.html.clear();
    }
    co_return co_await _judgeLocal(std::move(event.text), std::nullopt, clipkind::text,
                                   std::move(event.html));
}

QCoro::Task<QList<SyncAction>> SyncEngine::onLocalImage(QString base64, QString mime) {
    // Images have no size limit here; the relay client bounds what it keeps.
    co_return co_await _judgeLocal(std::move(base64), std::move(mime), clipkind::image, QString());
}

QCoro::Task<QList<SyncAction>> SyncEngine::onLocalFiles(QString base64Content) {
    // Bounded by whoever read the files (readLocalFiles) to what one clip carries.
    co_return co_await _judgeLocal(std::move(base64Content), std::nullopt, clipkind::file,
                                   QString());
}

QCoro::Task<QList<SyncAction>> SyncEngine::_judgeLocal(QString plaintext,
                                                       std::optional<QString> mime, QString kind,
                                                       QString html) {
    // Read before waiting for the turn: the copy was read from the clipboard just now,
    // and any clip written after this point overwrote it.
    const quint64 writesBefore = _writes;
    Turn turn(_lastTurn);
    co_await turn.before();

    // Not a conditional expression: GCC 12 frees the result of a co_await chosen by ?:
    // too early.
    QString fp;
    if (kind == clipkind::file) {
        fp = co_await _box->fingerprintFiles(plaintext);
    } else {
        fp = co_await _box->fingerprint(plaintext);
    }
    if (_pendingEchoHash == fp && _echoUntil && _now() < *_echoUntil) {
        _pendingEchoHash.reset();
        _echoUntil.reset();
        co_return QList<SyncAction>();
    }
    if (co_await _state->readLastAppliedHash() == fp) {
        co_return QList<SyncAction>();
    }
    if (!syncmode::sends(co_await _state->readSyncMode())) {
        // Kept back for good, not held for later: recorded as what this clipboard holds,
        // so that the same content read again after sending resumes (or by the other
        // program on this device) is not sent either.
        if (_writes == writesBefore) {
            co_await _setLastApplied(fp);
            _heldHash = fp;
        }
        co_return QList<SyncAction>();
    }
    // An image's plaintext is the base64 text of its bytes, and so is a file list's; their
    // limits count the bytes.
    const qint64 bytes = kind != clipkind::text ? crypto::decodedBase64Size(plaintext) : 0;
    const synckinds::Outgoing outgoing = co_await _outgoingKind(kind, bytes);
    if (outgoing == synckinds::Outgoing::Skip) {
        // Kept back for good: recorded as what this clipboard holds, so that the same
        // content read again once its kind is switched on is not sent either.
        if (_writes == writesBefore) {
            co_await _setLastApplied(fp);
            _heldHash = fp;
        }
        co_return QList<SyncAction>();
    }
    QString name = co_await _deviceName();
    ClipDetails details{_deviceId, std::move(name), kind, mime.value_or(QString())};
    if (kind == clipkind::text && !html.isEmpty()) {
        details.mime = QStringLiteral("text/html");
        details.html = std::move(html);
    }
    // Sealed on a worker when large: its progress is told from there.
    ClipProgress::Reporter report = _reporter(ClipProgress::Stage::Sealing, fp,
                                              kind == clipkind::text ? plaintext.size() : bytes);
    std::optional<EncryptedClip> sealed;
    try {
        sealed = co_await _box->sealClipReporting(plaintext, details, std::move(report));
    } catch (...) {
        _endStage(ClipProgress::Stage::Sealing, fp);
        throw;
    }
    _endStage(ClipProgress::Stage::Sealing, fp);
    EncryptedClip clip = std::move(*sealed);
    if (_writes == writesBefore) {
        co_await _setLastApplied(fp);
        _heldHash = fp;
    }
    if (outgoing == synckinds::Outgoing::Hold) {
        // Recorded like a copy sent, so the same picture copied again makes no second
        // card; it goes out only when the person sends it.
        const SyncKinds kinds = co_await _state->readSyncKinds();
        const qint64 limit = kind == clipkind::file ? kinds.fileLimit : kinds.imageLimit;
        co_return QList<SyncAction>{HoldBack{std::move(clip), std::move(details), bytes, limit}};
    }
    // Otherwise a clip from another device replaced the copy on the clipboard before it
    // was judged. It is still sent: the relay stamps it after the clip that replaced it,
    // so when it comes back it goes on the clipboard again.
    _ownPending = fp;
    co_return QList<SyncAction>{UploadClip{std::move(clip), std::move(details)}};
}

QCoro::Task<synckinds::Outgoing> SyncEngine::_outgoingKind(QString kind, qint64 bytes) {
    co_return synckinds::judgeOutgoing(co_await _state->readSyncKinds(), kind, bytes);
}

QCoro::Task<QList<SyncAction>> SyncEngine::onRemoteSnapshot(RemoteClip clip) {
    Turn turn(_lastTurn);
    co_await turn.before();
    if (_ownPending != clip.hash && !syncmode::receives(co_await _state->readSyncMode())) {
        // Not put on this clipboard, now or later: once receiving resumes, this clip or an
        // older one sent again after a reconnect is behind what this device has seen.
        // The copy sent from here last is still judged, to learn its place in the room.
        if (!_heldTs || clip.ts > *_heldTs) {
            _heldTs = clip.ts;
        }
        _sawFirstSnapshot = true;
        co_return QList<SyncAction>();
    }
    std::optional<QString> text;
    if (clip.sealsDetails()) {
        if (_heldTs && clip.ts <= *_heldTs && _ownPending != clip.hash) {
            // Left alone whoever sent it (see below): not worth opening.
            co_return QList<SyncAction>();
        }
        // Its sender is inside its seal.
        std::optional<OpenedClip> opened;
        try {
            opened = co_await _open(std::move(clip));
        } catch (const Error &) {
            // Judged and refused, as a clip of the older form from another device is.
            _sawFirstSnapshot = true;
            throw;
        }
        clip = std::move(opened->clip);
        text = std::move(opened->text);
    }
    if (clip.source == _deviceId) {
        if (text) {
            crypto::wipe(*text);
        }
        co_return co_await _judgeOwn(std::move(clip), std::nullopt);
    }
    co_return co_await _judgeRemote(std::move(clip), std::move(text));
}

QCoro::Task<QList<SyncAction>> SyncEngine::_judgeRemote(RemoteClip clip,
                                                        std::optional<QString> text) {
    if (_heldTs && clip.ts <= *_heldTs) {
        // Older in the room's order than what this device holds (a clip that lost a
        // race, or a history sent again after a reconnect): applying it would leave
        // this device behind the others.
        co_return QList<SyncAction>();
    }
    if (co_await _state->readLastAppliedHash() == clip.hash) {
        if (_heldHash == clip.hash) {
            // The same content as the copy made here: the room has it at least this late.
            _heldTs = clip.ts;
        }
        co_return QList<SyncAction>();
    }
    const bool first = !_sawFirstSnapshot;
    _sawFirstSnapshot = true;
    if (first && _now() - clip.ts > _staleAfter) {
        // Opened only to prove the clip belongs to this group before it is recorded.
        QString proof = text ? std::move(*text) : (co_await _open(clip)).text;
        crypto::wipe(proof);
        co_await _setLastApplied(clip.hash);
        co_return QList<SyncAction>{OfferRestore{}};
    }
    co_return co_await _apply(std::move(clip), std::move(text));
}

QCoro::Task<QList<SyncAction>> SyncEngine::_judgeOwn(RemoteClip clip, std::optional<QString> text) {
    // Of this device's clips only the copy made here last can matter: an earlier one
    // was superseded here, and one sent by another program of this device (the CLI, the
    // queue) was never on this clipboard.
    if (_ownPending != clip.hash) {
        co_return QList<SyncAction>();
    }
    _ownPending.reset();
    if (_heldTs && clip.ts <= *_heldTs) {
        co_return QList<SyncAction>();
    }
    if (_heldHash == clip.hash) {
        // Still on the clipboard: it now has its place in the room's order.
        _heldTs = clip.ts;
        co_return QList<SyncAction>();
    }
    // Awaited into a named value, not inside the condition: GCC 12 never frees the frame
    // of a coroutine whose body declares no named local and awaits inside an if
    // condition, on every call, even one that returns before it. This one runs for every
    // copy made here that comes back from the relay.
    const SyncMode mode = co_await _state->readSyncMode();
    if (!syncmode::receives(mode)) {
        // Receiving stopped since the clip applied meanwhile: this clipboard is left alone.
        _heldTs = clip.ts;
        co_return QList<SyncAction>();
    }
    // A clip from another device was applied while this copy was on its way, and the
    // relay stamped this copy later: every other device takes it, so this one puts it
    // back.
    co_return co_await _apply(std::move(clip), std::move(text));
}

QCoro::Task<QList<SyncAction>> SyncEngine::_apply(RemoteClip clip, std::optional<QString> opened) {
    QString text;
    if (opened) {
        text = std::move(*opened);
    } else {
        OpenedClip fresh = co_await _open(clip);
        clip = std::move(fresh.clip);
        text = std::move(fresh.text);
    }
    if (!synckinds::applies(co_await _state->readSyncKinds(), clip.kind)) {
        // Listed in the history, not put on this clipboard. It still marks how far this
        // device has seen the room, so an older clip sent again is not applied after it.
        crypto::wipe(text);
        _heldTs = clip.ts;
        co_return QList<SyncAction>();
    }
    _armEcho(clip.hash);
    co_await _setLastApplied(clip.hash);
    _heldHash = clip.hash;
    _heldTs = clip.ts;
    ++_writes;
    co_return QList<SyncAction>{ApplyToClipboard{std::move(text), std::move(clip)}};
}

QCoro::Task<OpenedClip> SyncEngine::_open(RemoteClip clip) {
    const QString hash = clip.hash;
    // The sealed bytes: three for every four characters of the ciphertext.
    ClipProgress::Reporter report =
        _reporter(ClipProgress::Stage::Opening, hash, clip.ciphertextSize() / 4 * 3);
    try {
        OpenedClip opened = co_await _box->openClipReporting(std::move(clip), std::move(report));
        _endStage(ClipProgress::Stage::Opening, hash);
        co_return opened;
    } catch (const FingerprintMismatch &) {
        _endStage(ClipProgress::Stage::Opening, hash);
        // Worth a line: only someone holding the room's clips (the relay, or a member)
        // can make one. Counted, never shown: the content is not to be logged.
        ++_mismatches;
        qWarning().noquote() << QStringLiteral("SyncEngine: refused a remote clip whose content "
                                               "does not match its fingerprint (%1 so far)")
                                    .arg(_mismatches);
        throw;
    } catch (...) {
        _endStage(ClipProgress::Stage::Opening, hash);
        throw;
    }
}

ClipProgress::Reporter SyncEngine::_reporter(ClipProgress::Stage stage, const QString &hash,
                                             qint64 bytes) {
    return _progress ? _progress->reporter(stage, hash, bytes) : ClipProgress::Reporter();
}

void SyncEngine::_endStage(ClipProgress::Stage stage, const QString &hash) {
    if (_progress) {
        _progress->end(stage, hash);
    }
}

QCoro::Task<> SyncEngine::noteApplied(QString fingerprint) {
    Turn turn(_lastTurn);
    co_await turn.before();
    _armEcho(fingerprint);
    // The user picked this clip: a copy still on its way does not replace it when it
    // comes back. What the room holds newer than it is still applied as it comes.
    _ownPending.reset();
    _heldHash = fingerprint;
    ++_writes;
    co_await _setLastApplied(std::move(fingerprint));
}

QCoro::Task<> SyncEngine::noteSending(QString fingerprint) {
    Turn turn(_lastTurn);
    co_await turn.before();
    _ownPending = std::move(fingerprint);
}

void SyncEngine::_armEcho(const QString &fingerprint) {
    _pendingEchoHash = fingerprint;
    _echoUntil = _now() + _echoWindow;
}

QCoro::Task<> SyncEngine::_setLastApplied(QString fingerprint) {
    co_await _state->writeLastAppliedHash(std::move(fingerprint));
}

} // namespace dovrel
