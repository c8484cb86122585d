#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

class QIODevice;

namespace dovrel {

/// Signatures in minisign's format: releases are signed offline with `minisign -S`, and
/// anyone can check a download by hand with `minisign -V`. Verification here uses
/// OpenSSL's Ed25519 and BLAKE2b-512, so the programs need nothing beyond what they link.

/// One public key as `minisign -G` writes it.
struct MinisignPublicKey {
    QByteArray keyId; ///< 8 bytes, as stored in the key (little-endian)
    QByteArray key;   ///< 32 bytes of Ed25519 public key
};

/// Reads one or more public keys, one after the other, each an "untrusted comment:" line
/// followed by the base64 key line; blank lines between them are allowed. Throws
/// FormatError when the text holds no key, or a line that is neither.
[[nodiscard]] QList<MinisignPublicKey> parseMinisignPublicKeys(QByteArrayView text);

enum class SignatureVerdict {
    Valid,
    /// The signature file cannot be read, or it is in the legacy, not prehashed, form.
    Malformed,
    /// Made by a key that is not among the ones given.
    UnknownKey,
    /// The signature over the file does not verify: the file or the signature changed.
    BadSignature,
    /// The signature over the trusted comment does not verify: the comment changed.
    BadTrustedComment,
};

struct VerifiedSignature {
    SignatureVerdict verdict = SignatureVerdict::Malformed;
    /// The text after "trusted comment: ", only when the verdict is Valid: a comment
    /// whose own signature failed is nobody's word.
    QString trustedComment;
    /// The key id the signature names, once it could be read (also for UnknownKey).
    QByteArray keyId;
};

/// Checks a signature file as `minisign -S -m FILE` writes it against the message and
/// the keys. The message is read to its end in pieces and hashed as it goes (packages are
/// tens of megabytes); throws Error when the device fails to read.
[[nodiscard]] VerifiedSignature verifyMinisign(QIODevice &message, QByteArrayView signatureText,
                                               const QList<MinisignPublicKey> &keys);
[[nodiscard]] VerifiedSignature verifyMinisign(QByteArrayView message, QByteArrayView signatureText,
                                               const QList<MinisignPublicKey> &keys);

/// Which check failed, for the log; never any of the signature's contents.
[[nodiscard]] QString describe(SignatureVerdict verdict);

/// The release keys compiled into this build (the file DOVREL_RELEASE_KEYS names at
/// configure time): the primary key and the backup a later release may sign with.
[[nodiscard]] const QList<MinisignPublicKey> &releaseKeys();

} // namespace dovrel
