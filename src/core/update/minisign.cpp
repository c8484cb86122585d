#include "core/update/minisign.h"

#include "core/models/errors.h"

#include <QBuffer>
#include <QIODevice>
#include <memory>
#include <openssl/evp.h>
#include <optional>

namespace dovrel {

namespace {

constexpr qsizetype keyIdSize = 8;
constexpr qsizetype publicKeySize = 32;
constexpr qsizetype signatureSize = 64;
constexpr qsizetype blake2bSize = 64;
constexpr qsizetype readChunk = 64 * 1024;

constexpr QByteArrayView untrustedPrefix = "untrusted comment:";
constexpr QByteArrayView trustedPrefix = "trusted comment: ";
// Ed25519 over the file itself ("Ed", also the tag of a public key), or over its
// BLAKE2b-512 ("ED").
constexpr QByteArrayView legacyAlgorithm = "Ed";
constexpr QByteArrayView prehashedAlgorithm = "ED";

struct MdCtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

/// The lines of a text without their line ends ("\n" or "\r\n"), trailing blank lines
/// dropped.
QList<QByteArrayView> linesOf(QByteArrayView text) {
    QList<QByteArrayView> lines;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0) {
            end = text.size();
        }
        QByteArrayView line = text.sliced(start, end - start);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        lines.append(line);
        start = end + 1;
    }
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

/// Strict base64 of exactly `size` bytes: no stray characters, and written the one way
/// base64 writes those bytes, so that no two texts stand for the same signature.
std::optional<QByteArray> decodeExact(QByteArrayView line, qsizetype size) {
    const QByteArray text = line.trimmed().toByteArray();
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size || decoded.decoded.toBase64() != text) {
        return std::nullopt;
    }
    return std::move(decoded.decoded);
}

bool ed25519Verify(const QByteArray &publicKey, QByteArrayView signature, QByteArrayView message) {
    const Pkey key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()),
        std::size_t(publicKey.size())));
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!key || !ctx ||
        EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        throw Error(QStringLiteral("OpenSSL could not set up an Ed25519 verification"));
    }
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()),
                            std::size_t(signature.size()),
                            reinterpret_cast<const unsigned char *>(message.data()),
                            std::size_t(message.size())) == 1;
}

class Blake2b512 {
public:
    Blake2b512()
        : _ctx(EVP_MD_CTX_new()) {
        if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_blake2b512(), nullptr) != 1) {
            throw Error(QStringLiteral("OpenSSL could not set up BLAKE2b-512"));
        }
    }
    void add(QByteArrayView bytes) {
        if (EVP_DigestUpdate(_ctx.get(), bytes.data(), std::size_t(bytes.size())) != 1) {
            throw Error(QStringLiteral("OpenSSL could not hash with BLAKE2b-512"));
        }
    }
    QByteArray finish() {
        QByteArray digest(blake2bSize, Qt::Uninitialized);
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(_ctx.get(), reinterpret_cast<unsigned char *>(digest.data()),
                               &length) != 1 ||
            length != blake2bSize) {
            throw Error(QStringLiteral("OpenSSL could not hash with BLAKE2b-512"));
        }
        return digest;
    }

private:
    MdCtx _ctx;
};

/// A signature file read, before anything is checked against the message.
struct ParsedSignature {
    QByteArray keyId;
    QByteArray signature;
    QByteArray trustedComment;
    QByteArray globalSignature;
};

/// Reads the signature file and finds its key. On a verdict other than Valid, that verdict
/// is final.
VerifiedSignature readSignature(QByteArrayView text, const QList<MinisignPublicKey> &keys,
                                ParsedSignature &parsed, const MinisignPublicKey *&signer) {
    VerifiedSignature result;
    result.verdict = SignatureVerdict::Malformed;
    const QList<QByteArrayView> lines = linesOf(text);
    if (lines.size() != 4 || !lines[0].startsWith(untrustedPrefix) ||
        !lines[2].startsWith(trustedPrefix)) {
        return result;
    }
    const auto body = decodeExact(lines[1], 2 + keyIdSize + signatureSize);
    const auto global = decodeExact(lines[3], signatureSize);
    if (!body || !global) {
        return result;
    }
    // Only the prehashed form is taken. minisign has written it by default since 0.8, and
    // one form means one path to trust; the legacy form signs the raw file, which would
    // have to be held whole in memory to verify, and a release never carries it, so a
    // legacy signature on a release is as good as none.
    if (QByteArrayView(*body).first(2) != prehashedAlgorithm) {
        return result;
    }
    parsed.keyId = body->sliced(2, keyIdSize);
    parsed.signature = body->sliced(2 + keyIdSize);
    parsed.trustedComment = lines[2].sliced(trustedPrefix.size()).toByteArray();
    parsed.globalSignature = *global;
    result.keyId = parsed.keyId;

    signer = nullptr;
    for (const MinisignPublicKey &key : keys) {
        if (key.keyId == parsed.keyId) {
            signer = &key;
            break;
        }
    }
    result.verdict = signer ? SignatureVerdict::Valid : SignatureVerdict::UnknownKey;
    return result;
}

VerifiedSignature checkSigned(VerifiedSignature result, const ParsedSignature &parsed,
                              const MinisignPublicKey &signer, const QByteArray &digest) {
    if (!ed25519Verify(signer.key, parsed.signature, digest)) {
        result.verdict = SignatureVerdict::BadSignature;
        return result;
    }
    // The global signature binds the trusted comment to this very signature; without it
    // anyone could rewrite the comment (the version a release claims) under a genuine
    // signature.
    if (!ed25519Verify(signer.key, parsed.globalSignature,
                       parsed.signature + parsed.trustedComment)) {
        result.verdict = SignatureVerdict::BadTrustedComment;
        return result;
    }
    result.verdict = SignatureVerdict::Valid;
    result.trustedComment = QString::fromUtf8(parsed.trustedComment);
    return result;
}

} // namespace

QList<MinisignPublicKey> parseMinisignPublicKeys(QByteArrayView text) {
    QList<MinisignPublicKey> keys;
    const QList<QByteArrayView> lines = linesOf(text);
    bool commentSeen = false;
    int lineNumber = 0;
    for (const QByteArrayView line : lines) {
        ++lineNumber;
        if (line.trimmed().isEmpty() && !commentSeen) {
            continue;
        }
        if (!commentSeen) {
            if (!line.startsWith(untrustedPrefix)) {
                throw FormatError(QStringLiteral("public key file, line %1: expected an "
                                                 "\"untrusted comment:\" line")
                                      .arg(lineNumber));
            }
            commentSeen = true;
            continue;
        }
        const auto decoded = decodeExact(line, 2 + keyIdSize + publicKeySize);
        if (!decoded || QByteArrayView(*decoded).first(2) != legacyAlgorithm) {
            throw FormatError(
                QStringLiteral("public key file, line %1: not an Ed25519 minisign public key")
                    .arg(lineNumber));
        }
        keys.append({decoded->sliced(2, keyIdSize), decoded->sliced(2 + keyIdSize)});
        commentSeen = false;
    }
    if (commentSeen) {
        throw FormatError(QStringLiteral("public key file: a comment line without its key"));
    }
    if (keys.isEmpty()) {
        throw FormatError(QStringLiteral("public key file: no key in it"));
    }
    return keys;
}

VerifiedSignature verifyMinisign(QIODevice &message, QByteArrayView signatureText,
                                 const QList<MinisignPublicKey> &keys) {
    ParsedSignature parsed;
    const MinisignPublicKey *signer = nullptr;
    VerifiedSignature result = readSignature(signatureText, keys, parsed, signer);
    if (result.verdict != SignatureVerdict::Valid) {
        return result;
    }
    Blake2b512 hash;
    QByteArray chunk(readChunk, Qt::Uninitialized);
    for (;;) {
        const qint64 got = message.read(chunk.data(), readChunk);
        if (got < 0) {
            throw Error(
                QStringLiteral("could not read the signed file: %1").arg(message.errorString()));
        }
        if (got == 0 && (message.atEnd() || !message.waitForReadyRead(-1))) {
            break;
        }
        hash.add(QByteArrayView(chunk.constData(), got));
    }
    return checkSigned(std::move(result), parsed, *signer, hash.finish());
}

VerifiedSignature verifyMinisign(QByteArrayView message, QByteArrayView signatureText,
                                 const QList<MinisignPublicKey> &keys) {
    // Read through the streaming path over the caller's bytes, without copying them.
    QByteArray bytes = QByteArray::fromRawData(message.data(), message.size());
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    return verifyMinisign(buffer, signatureText, keys);
}

QString describe(SignatureVerdict verdict) {
    switch (verdict) {
    case SignatureVerdict::Valid:
        return QStringLiteral("the signature is valid");
    case SignatureVerdict::Malformed:
        return QStringLiteral("the signature is missing, malformed or not in the prehashed "
                              "form");
    case SignatureVerdict::UnknownKey:
        return QStringLiteral("the signature is by a key this build does not trust");
    case SignatureVerdict::BadSignature:
        return QStringLiteral("the signature does not match the signed file");
    case SignatureVerdict::BadTrustedComment:
        return QStringLiteral("the signature over the trusted comment does not verify");
    }
    return QStringLiteral("unknown signature verdict");
}

} // namespace dovrel
