#include "core/crypto/aes_gcm_crypto_box.h"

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

/// The result of a batch: the texts, or the message of the first clip that failed and
/// whether it failed only its fingerprint.
struct BatchResult {
    QStringList texts;
    QString error;
    bool mismatch = false;
};

// Runs on a background worker. It receives only the two keys and the sealed clips,
// never the box, so nothing is shared with the interface thread. Spooled ciphertexts are
// read here too.
BatchResult decryptBatch(SecretBytes encKey, SecretBytes macKey, QList<RemoteClip> clips) {
    BatchResult result;
    result.texts.reserve(clips.size());
    try {
        for (const RemoteClip &clip : clips) {
            result.texts.append(
                crypto::openSealed(encKey, macKey, clip.sealedText(), clip.iv, clip.hash));
        }
    } catch (const FingerprintMismatch &error) {
        result.texts.clear();
        result.error = error.message();
        result.mismatch = true;
    } catch (const Error &error) {
        result.texts.clear();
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

EncryptedClip sealWith(const SecretBytes &encKey, const SecretBytes &macKey,
                       const QString &plaintext, const QString &source) {
    QByteArray plain = plaintext.toUtf8();
    const QByteArray nonce = crypto::randomBytes(crypto::nonceLength);
    const QByteArray sealed = crypto::aesGcmSeal(encKey, nonce, plain);
    const QByteArray mac = crypto::hmacSha256(macKey.view(), plain);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return EncryptedClip(crypto::encodeBase64(sealed), crypto::encodeBase64(nonce),
                         crypto::encodeBase64(mac), source, QString(), clipkind::text, QString());
}

QString fingerprintWith(const SecretBytes &macKey, const QString &plaintext) {
    QByteArray plain = plaintext.toUtf8();
    const QByteArray mac = crypto::hmacSha256(macKey.view(), plain);
    // The encoded copy is ours alone; like the one sealing makes, it is not left behind
    // in freed memory.
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return crypto::encodeBase64(mac);
}

QFuture<Outcome<EncryptedClip>> sealOnWorker(SecretBytes encKey, SecretBytes macKey,
                                             QString plaintext, QString source) {
    return onWorker(
        [encKey = std::move(encKey), macKey = std::move(macKey), plaintext = std::move(plaintext),
         source = std::move(source)] { return sealWith(encKey, macKey, plaintext, source); });
}

QFuture<Outcome<QString>> openOnWorker(SecretBytes encKey, SecretBytes macKey, RemoteClip clip) {
    return onWorker(
        [encKey = std::move(encKey), macKey = std::move(macKey), clip = std::move(clip)] {
            return crypto::openSealed(encKey, macKey, clip.sealedText(), clip.iv, clip.hash);
        });
}

QFuture<Outcome<QString>> fingerprintOnWorker(SecretBytes macKey, QString plaintext) {
    return onWorker([macKey = std::move(macKey), plaintext = std::move(plaintext)] {
        return fingerprintWith(macKey, plaintext);
    });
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
    SecretBytes encKey = derive(masterKey, labels::enc);
    SecretBytes macKey = derive(masterKey, labels::mac);
    return std::make_shared<const AesGcmCryptoBox>(PrivateTag{}, std::move(encKey),
                                                   std::move(macKey));
}

QCoro::Task<std::shared_ptr<const AesGcmCryptoBox>>
AesGcmCryptoBox::fromMasterKey(SecretBytes masterKey) {
    co_return fromMasterKeySync(masterKey);
}

AesGcmCryptoBox::AesGcmCryptoBox(PrivateTag, SecretBytes encKey, SecretBytes macKey)
    : _encKey(std::move(encKey))
    , _macKey(std::move(macKey)) {}

EncryptedClip AesGcmCryptoBox::sealNow(const QString &plaintext, const QString &source) const {
    return sealWith(_encKey, _macKey, plaintext, source);
}

QString AesGcmCryptoBox::openNow(const RemoteClip &clip) const {
    return crypto::openSealed(_encKey, _macKey, clip.sealedText(), clip.iv, clip.hash);
}

QString AesGcmCryptoBox::fingerprintNow(const QString &plaintext) const {
    return fingerprintWith(_macKey, plaintext);
}

QCoro::Task<EncryptedClip> AesGcmCryptoBox::seal(QString plaintext, QString source) const {
    if (plaintext.size() < largeClip) {
        co_return sealNow(plaintext, source);
    }
    Outcome<EncryptedClip> outcome =
        co_await sealOnWorker(_encKey, _macKey, std::move(plaintext), std::move(source));
    co_return take(std::move(outcome));
}

QCoro::Task<QString> AesGcmCryptoBox::open(RemoteClip clip) const {
    if (clip.ciphertextSize() < largeClip) {
        co_return openNow(clip);
    }
    Outcome<QString> outcome = co_await openOnWorker(_encKey, _macKey, std::move(clip));
    co_return take(std::move(outcome));
}

QCoro::Task<QString> AesGcmCryptoBox::fingerprint(QString plaintext) const {
    if (plaintext.size() < largeClip) {
        co_return fingerprintNow(plaintext);
    }
    Outcome<QString> outcome = co_await fingerprintOnWorker(_macKey, std::move(plaintext));
    co_return take(std::move(outcome));
}

QCoro::Task<QStringList> AesGcmCryptoBox::openAll(QList<RemoteClip> clips) const {
    if (clips.isEmpty()) {
        co_return QStringList();
    }
    // A fresh worker per batch keeps batches independent of each other.
    BatchResult result = co_await QtConcurrent::run(QThreadPool::globalInstance(), decryptBatch,
                                                    _encKey, _macKey, std::move(clips));
    if (result.mismatch) {
        throw FingerprintMismatch(result.error);
    }
    if (!result.error.isEmpty()) {
        throw FormatError(result.error);
    }
    co_return result.texts;
}

} // namespace dovrel
