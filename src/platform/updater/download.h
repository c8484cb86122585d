#pragma once

#include "core/update/minisign.h"

#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <functional>

namespace dovrel {

/// Called with the fraction of the artifact received so far (received ÷ announced
/// length; above 1 when a server sends more than it announced).
using ProgressCallback = std::function<void(double fraction)>;

/// No artifact is larger: bounds the disk a misbehaving server can fill (400 MiB).
inline constexpr qint64 artifactSizeLimit = 419'430'400;

/// What a verified release says its artifact is. Nothing is handed to an installer
/// before the downloaded file has exactly this size and digest and the signature checks
/// out against the keys.
struct ExpectedArtifact {
    QString sha256;
    /// Bytes; also the most the download reads.
    qint64 size = -1;
    /// Where the artifact's signature file (as `minisign -S` writes it) is fetched from.
    QUrl signatureUri;
    QList<MinisignPublicKey> keys;
};

/// Lower-case hexadecimal text of bytes, two digits per byte, high half first.
[[nodiscard]] QString base16(const QByteArray &bytes);

/// Whether the text is exactly 64 lower-case hexadecimal digits.
[[nodiscard]] bool isHex64(const QString &text);

/// Downloads the artifact to the target file, streaming every chunk to the file and to
/// a SHA-256 as it arrives, and completes once the file is there and its digest is the
/// expected one (compared trimmed and in lower case). The file is created by this
/// download, for its owner alone; anything already at the path fails the download and
/// is left as it was. Fails with DownloadException (bad expected digest, plain http to
/// another computer, a redirect off the URI's origin, size limit, truncated or
/// over-length body), IntegrityException (digest differs), HttpError (status other than
/// 200) or the transport's or the file system's error; after any failure no file this
/// download created is left. With an expected size (0 or more) the body must be exactly
/// that long: nothing past it is read, and any other length fails with DownloadException
/// "size mismatch …".
[[nodiscard]] QCoro::Task<> downloadTo(QUrl uri, QString targetPath, QString expectedSha256,
                                       ProgressCallback progress, qint64 expectedSize = -1);

/// downloadTo into a directory made for this download alone, inside the parent
/// directory (made when missing): a new name, for its owner alone. Yields the verified
/// file's path; the directory and file stay for the installer. A refused request makes
/// nothing; any later failure removes the file and the directory again.
[[nodiscard]] QCoro::Task<QString> downloadToNewDirectory(QUrl uri, QString parentDirectory,
                                                          QString fileName, QString expectedSha256,
                                                          ProgressCallback progress,
                                                          qint64 expectedSize = -1);

/// Checks a downloaded artifact's signature; throws UpdateRefused naming the failed check
/// ("package signature: …"), or Error when the file cannot be read.
void verifyArtifactSignature(const QString &path, const QByteArray &signature,
                             const QList<MinisignPublicKey> &keys);

} // namespace dovrel
