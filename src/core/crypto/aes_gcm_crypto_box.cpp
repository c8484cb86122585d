#include "core/crypto/aes_gcm_crypto_box.h"

#include "core/crypto/primitives.h"
#include "core/models/errors.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>
#include <openssl/crypto.h>

namespace dovrel {

namespace {

struct SealedClip {
    QByteArray ciphertext;
    QString iv;
    QString hash;
};

/// The result of a batch: the texts, or the message of the first clip that failed and
/// whether it failed only its fingerprint.
struct BatchResult {
    QStringList texts;
    QString error;
    bool mismatch = false;
};

// Runs on a background worker. It receives only the two keys and the sealed fields,
// never the box, so nothing is shared with the interface thread.
BatchResult decryptBatch(SecretBytes encKey, SecretBytes macKey, QList<SealedClip> clips) {
    BatchResult result;
    result.texts.reserve(clips.size());
    try {
        for (const SealedClip &clip : clips) {
            result.texts.append(
                crypto::openSealed(encKey, macKey, clip.ciphertext, clip.iv, clip.hash));
        }
    } catch (const FingerprintMismatch &error) {
        result.texts.clear();
        result.error = error.message();
        result.mismatch = true;
    } catch (const Error &error) {
        result.texts.clear();
        result.error = error.message();
    }
    return result;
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
    QByteArray plain = plaintext.toUtf8();
    const QByteArray nonce = crypto::randomBytes(crypto::nonceLength);
    const QByteArray sealed = crypto::aesGcmSeal(_encKey, nonce, plain);
    const QByteArray mac = crypto::hmacSha256(_macKey.view(), plain);
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return EncryptedClip(crypto::encodeBase64(sealed), crypto::encodeBase64(nonce),
                         crypto::encodeBase64(mac), source, QString(), clipkind::text, QString());
}

QString AesGcmCryptoBox::openNow(const RemoteClip &clip) const {
    return crypto::openSealed(_encKey, _macKey, clip.ciphertext, clip.iv, clip.hash);
}

QString AesGcmCryptoBox::fingerprintNow(const QString &plaintext) const {
    QByteArray plain = plaintext.toUtf8();
    const QByteArray mac = crypto::hmacSha256(_macKey.view(), plain);
    // The encoded copy is ours alone; like the one sealing makes, it is not left behind
    // in freed memory.
    OPENSSL_cleanse(plain.data(), static_cast<size_t>(plain.size()));
    return crypto::encodeBase64(mac);
}

QCoro::Task<EncryptedClip> AesGcmCryptoBox::seal(QString plaintext, QString source) const {
    co_return sealNow(plaintext, source);
}

QCoro::Task<QString> AesGcmCryptoBox::open(RemoteClip clip) const {
    co_return openNow(clip);
}

QCoro::Task<QString> AesGcmCryptoBox::fingerprint(QString plaintext) const {
    co_return fingerprintNow(plaintext);
}

QCoro::Task<QStringList> AesGcmCryptoBox::openAll(QList<RemoteClip> clips) const {
    if (clips.isEmpty()) {
        co_return QStringList();
    }
    QList<SealedClip> sealed;
    sealed.reserve(clips.size());
    for (const RemoteClip &clip : clips) {
        sealed.append({clip.ciphertext, clip.iv, clip.hash});
    }
    // A fresh worker per batch keeps batches independent of each other.
    BatchResult result = co_await QtConcurrent::run(QThreadPool::globalInstance(), decryptBatch,
                                                    _encKey, _macKey, std::move(sealed));
    if (result.mismatch) {
        throw FingerprintMismatch(result.error);
    }
    if (!result.error.isEmpty()) {
        throw FormatError(result.error);
    }
    co_return result.texts;
}

} // namespace dovrel
