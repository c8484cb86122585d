#include "core/crypto/aes_gcm_crypto_box.h"

#include "core/crypto/clip_envelope.h"
#include "core/crypto/primitives.h"
#include "core/models/errors.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <openssl/crypto.h>
#include <optional>
#include <type_traits>

namespace dovrel {

namespace {

using Keys = AesGcmCryptoBox::Keys;

/// Opens a clip of either form. The form is told by the clear sender: every client that
/// wrote the older form named one, and the sealed form leaves it empty. A relay that
/// changes this only makes the clip fail to open.
OpenedClip openWith(const Keys &keys, const RemoteClip &clip,
                    const crypto::ChunkProgress &progress = {}) {
    if (!clip.sealsDetails()) {
        return OpenedClip{
            clip, crypto::openSealed(keys.enc, keys.mac, clip.sealedText(), clip.iv, clip.hash)};
    }
    QByteArray padded = crypto::aesGcmOpenBase64(keys.sealed, clip.sealedText(), clip.iv, progress);
    const struct WipeBytes {
        QByteArray &bytes;
        ~WipeBytes() { crypto::wipe(bytes); }
    } wipePadded{padded};
    envelope::Unpacked unpacked = envelope::unpack(padded);
    QByteArray plain = envelope::fingerprinted(unpacked.details.kind, unpacked.plaintext);
    const WipeBytes wipePlain{plain};
    try {
        crypto::checkFingerprint(keys.mac, plain, clip.hash);
    } catch (const Error &) {
        crypto::wipe(unpacked.plaintext);
        crypto::wipe(unpacked.details.html);
        throw;
    }
    return OpenedClip{clip.withDetails(unpacked.details), std::move(unpacked.plaintext)};
}

/// The result of a batch: the opened clips, or the message of the first clip that failed
/// and whether it failed only its fingerprint.
struct BatchResult {
    QList<OpenedClip> opened;
    QString error;
    bool mismatch = false;
};

// Runs on a background worker. It receives only the keys and the sealed clips, never
// the box, so nothing is shared with the interface thread. Spooled ciphertexts are read
// here too.
BatchResult decryptBatch(Keys keys, QList<RemoteClip> clips) {
    BatchResult result;
    result.opened.reserve(clips.size());
    try {
        for (const RemoteClip &clip : clips) {
            result.opened.append(openWith(keys, clip));
        }
    } catch (const FingerprintMismatch &error) {
        result.opened.clear();
        result.error = error.message();
        result.mismatch = true;
    } catch (const Error &error) {
        result.opened.clear();
        result.error = error.message();
    }
    // A refused clip leaves OpenSSL's error queue on this pooled thread, which is not
    // ours to keep: released here rather than whenever the pool ends the thread.
    OPENSSL_thread_stop();
    return result;
}

/// Clips from this size on (in characters) are sealed, opened and fingerprinted on a
/// worker: an image of a few megabytes takes long enough to stall the interface, while a
/// text is done sooner than a hop to a worker would take.
constexpr qsizetype largeClip = 64 * 1024;

/// What a worker did: its result, or what it threw.
template <typename Result>
struct Outcome {
    std::optional<Result> value;
    std::exception_ptr error;
};

/// Runs work on a worker. Not a coroutine, and called outside the coroutines: GCC 12
/// mishandles lambdas that capture inside them.
template <typename Work>
QFuture<Outcome<std::invoke_result_t<Work &>>> onWorker(Work work) {
    return QtConcurrent::run([work = std::move(work)]() mutable {
        Outcome<std::invoke_result_t<Work &>> done;
        try {
            done.value.emplace(work());
        } catch (...) {
            done.error = std::current_exception();
        }
        // The random generator and error queue OpenSSL keeps for this pooled thread go
        // with the work, not whenever the pool ends the thread.
        OPENSSL_thread_stop();
        return done;
    });
}

/// The worker's result here, or what it threw, thrown again here.
template <typename Result>
Result take(Outcome<Result> outcome) {
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    return std::move(*outcome.value);
}

EncryptedClip sealWith(const Keys &keys, const QString &plaintext, const ClipDetails &details,
                       const crypto::ChunkProgress &progress = {}) {
    QByteArray plain = envelope::fingerprinted(details.kind, plaintext);
    const QByteArray mac = crypto::hmacSha256(keys.mac.view(), plain);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    QByteArray packed = envelope::pack(details, plaintext);
    const QByteArray nonce = crypto::randomBytes(crypto::nonceLength);
    const QByteArray sealed = crypto::aesGcmSeal(keys.sealed, nonce, packed, progress);
    crypto::wipe(packed);
    // Nothing but the seal, its nonce and the fingerprint in clear: the relay routes by
    // room and keeps by fingerprint, and needs none of the details.
    return EncryptedClip(crypto::encodeBase64(sealed), crypto::encodeBase64(nonce),
                         crypto::encodeBase64(mac), QString(), QString(), QString(), QString());
}

QString fingerprintWith(const SecretBytes &macKey, const QString &plaintext,
                        const QString &kind = clipkind::text) {
    QByteArray plain = envelope::fingerprinted(kind, plaintext);
    const QByteArray mac = crypto::hmacSha256(macKey.view(), plain);
    // The encoded copy is ours alone; like the one sealing makes, it is not left behind
    // in freed memory.
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return crypto::encodeBase64(mac);
}

QFuture<Outcome<EncryptedClip>> sealOnWorker(Keys keys, QString plaintext, ClipDetails details,
                                             crypto::ChunkProgress progress = {}) {
    return onWorker(
        [keys = std::move(keys), plaintext = std::move(plaintext), details = std::move(details),
         progress = std::move(progress)] { return sealWith(keys, plaintext, details, progress); });
}

QFuture<Outcome<OpenedClip>> openOnWorker(Keys keys, RemoteClip clip,
                                          crypto::ChunkProgress progress = {}) {
    return onWorker([keys = std::move(keys), clip = std::move(clip),
                     progress = std::move(progress)] { return openWith(keys, clip, progress); });
}

QFuture<Outcome<QString>> fingerprintOnWorker(SecretBytes macKey, QString plaintext, QString kind) {
    return onWorker([macKey = std::move(macKey), plaintext = std::move(plaintext),
                     kind = std::move(kind)] { return fingerprintWith(macKey, plaintext, kind); });
}

SecretBytes derive(const SecretBytes &masterKey, const char *label) {
    QByteArray derived = crypto::hmacSha256(masterKey.view(), QByteArrayView(label));
    SecretBytes key(derived);
    OPENSSL_cleanse(derived.data(), static_cast<size_t>(derived.size()));
    return key;
}

} // namespace

std::shared_ptr<const AesGcmCryptoBox>
AesGcmCryptoBox::fromMasterKeySync(const SecretBytes &masterKey) {
    if (masterKey.size() != crypto::keyLength) {
        throw ArgumentError(
            QStringLiteral("master key must be 32 bytes, got %1").arg(masterKey.size()));
    }
    Keys keys{derive(masterKey, labels::enc), derive(masterKey, labels::sealed),
              derive(masterKey, labels::mac)};
    return std::make_shared<const AesGcmCryptoBox>(PrivateTag{}, std::move(keys));
}

QCoro::Task<std::shared_ptr<const AesGcmCryptoBox>>
AesGcmCryptoBox::fromMasterKey(SecretBytes masterKey) {
    co_return fromMasterKeySync(masterKey);
}

AesGcmCryptoBox::AesGcmCryptoBox(PrivateTag, Keys keys)
    : _keys(std::move(keys)) {}

EncryptedClip AesGcmCryptoBox::sealNow(const QString &plaintext, const ClipDetails &details) const {
    return sealWith(_keys, plaintext, details);
}

EncryptedClip AesGcmCryptoBox::sealNow(const QString &plaintext, const QString &source) const {
    return sealWith(_keys, plaintext, ClipDetails{source, QString(), clipkind::text, QString()});
}

OpenedClip AesGcmCryptoBox::openClipNow(const RemoteClip &clip) const {
    return openWith(_keys, clip);
}

QString AesGcmCryptoBox::fingerprintNow(const QString &plaintext) const {
    return fingerprintWith(_keys.mac, plaintext);
}

QCoro::Task<EncryptedClip> AesGcmCryptoBox::sealClip(QString plaintext, ClipDetails details) const {
    if (plaintext.size() < largeClip) {
        co_return sealNow(plaintext, details);
    }
    Outcome<EncryptedClip> outcome =
        co_await sealOnWorker(_keys, std::move(plaintext), std::move(details));
    co_return take(std::move(outcome));
}

QCoro::Task<OpenedClip> AesGcmCryptoBox::openClip(RemoteClip clip) const {
    if (clip.ciphertextSize() < largeClip) {
        co_return openClipNow(clip);
    }
    Outcome<OpenedClip> outcome = co_await openOnWorker(_keys, std::move(clip));
    co_return take(std::move(outcome));
}

QCoro::Task<EncryptedClip> AesGcmCryptoBox::sealClipReporting(QString plaintext,
                                                              ClipDetails details,
                                                              WorkProgress progress) const {
    if (plaintext.size() < largeClip || !progress) {
        co_return co_await sealClip(std::move(plaintext), std::move(details));
    }
    Outcome<EncryptedClip> outcome =
        co_await sealOnWorker(_keys, std::move(plaintext), std::move(details), std::move(progress));
    co_return take(std::move(outcome));
}

QCoro::Task<OpenedClip> AesGcmCryptoBox::openClipReporting(RemoteClip clip,
                                                           WorkProgress progress) const {
    if (clip.ciphertextSize() < largeClip || !progress) {
        co_return co_await openClip(std::move(clip));
    }
    Outcome<OpenedClip> outcome =
        co_await openOnWorker(_keys, std::move(clip), std::move(progress));
    co_return take(std::move(outcome));
}

QCoro::Task<QString> AesGcmCryptoBox::fingerprint(QString plaintext) const {
    if (plaintext.size() < largeClip) {
        co_return fingerprintNow(plaintext);
    }
    Outcome<QString> outcome =
        co_await fingerprintOnWorker(_keys.mac, std::move(plaintext), clipkind::text);
    co_return take(std::move(outcome));
}

QCoro::Task<QString> AesGcmCryptoBox::fingerprintFiles(QString base64Content) const {
    if (base64Content.size() < largeClip) {
        co_return fingerprintWith(_keys.mac, base64Content, clipkind::file);
    }
    Outcome<QString> outcome =
        co_await fingerprintOnWorker(_keys.mac, std::move(base64Content), clipkind::file);
    co_return take(std::move(outcome));
}

QCoro::Task<QList<OpenedClip>> AesGcmCryptoBox::openAllClips(QList<RemoteClip> clips) const {
    if (clips.isEmpty()) {
        co_return QList<OpenedClip>();
    }
    // A fresh worker per batch keeps batches independent of each other.
    BatchResult result = co_await QtConcurrent::run(QThreadPool::globalInstance(), decryptBatch,
                                                    _keys, std::move(clips));
    if (result.mismatch) {
        throw FingerprintMismatch(result.error);
    }
    if (!result.error.isEmpty()) {
        throw FormatError(result.error);
    }
    co_return std::move(result.opened);
}

QCoro::Task<EncryptedClip> CryptoBox::sealClipReporting(QString plaintext, ClipDetails details,
                                                        WorkProgress) const {
    co_return co_await sealClip(std::move(plaintext), std::move(details));
}

QCoro::Task<OpenedClip> CryptoBox::openClipReporting(RemoteClip clip, WorkProgress) const {
    co_return co_await openClip(std::move(clip));
}

QCoro::Task<EncryptedClip> CryptoBox::seal(QString plaintext, QString source) const {
    co_return co_await sealClip(
        std::move(plaintext), ClipDetails{std::move(source), QString(), clipkind::text, QString()});
}

QCoro::Task<QString> CryptoBox::open(RemoteClip clip) const {
    OpenedClip opened = co_await openClip(std::move(clip));
    co_return std::move(opened.text);
}

QCoro::Task<QStringList> CryptoBox::openAll(QList<RemoteClip> clips) const {
    QList<OpenedClip> opened = co_await openAllClips(std::move(clips));
    QStringList texts;
    texts.reserve(opened.size());
    for (OpenedClip &one : opened) {
        texts.append(std::move(one.text));
    }
    co_return texts;
}

QString CryptoBox::openNow(const RemoteClip &clip) const {
    return openClipNow(clip).text;
}

} // namespace dovrel
