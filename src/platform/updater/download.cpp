#include "platform/updater/download.h"

#include "core/update/http_get.h"
#include "core/update/update_service.h"
#include "platform/updater/update_errors.h"

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <exception>
#include <memory>
#include <optional>

namespace dovrel {

namespace {

/// The hash pattern of an expected digest, built once.
const QRegularExpression &hex64() {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern;
}

/// Caps what the network layer buffers ahead of us; each read takes what is there.
constexpr qint64 readBufferSize = 1024 * 1024;

/// What the artifact file is made with: for its owner alone. The Windows installer is
/// started from it, and an access list without execute rights would forbid that.
#ifdef Q_OS_WIN
constexpr QFileDevice::Permissions artifactPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
#else
constexpr QFileDevice::Permissions artifactPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner;
#endif

/// Where the body goes while it arrives: the file, the hash and the counts.
class Receiver {
public:
    Receiver(QUrl uri, QString targetPath, ProgressCallback progress, qint64 expectedSize)
        : _uri(std::move(uri))
        , _file(std::move(targetPath))
        , _progress(std::move(progress))
        , _hash(QCryptographicHash::Sha256)
        , _expectedSize(expectedSize) {}

    /// Takes whatever the reply holds now as one chunk. Failures are kept for the
    /// caller; the transfer is cancelled from the event loop, not from inside this call.
    void onReadable(QNetworkReply &reply) {
        if (_failure) {
            reply.readAll();
            return;
        }
        try {
            if (!_started) {
                _begin(reply);
            }
            const QByteArray chunk = reply.read(reply.bytesAvailable());
            if (!chunk.isEmpty()) {
                _take(chunk);
            }
        } catch (const HttpError &) {
            // The reply already failed: it finishes by itself, its body is dropped.
            _failure = std::current_exception();
        } catch (...) {
            _failure = std::current_exception();
            abortLater(reply);
        }
    }

    /// After the reply finished: the transport's verdict, then what is still buffered.
    void onFinished(QNetworkReply &reply) {
        if (_failure) {
            return;
        }
        if (isTransportFailure(reply)) {
            // A connection that closes in the middle of an announced body is a body cut
            // short: the length test after the loop names it.
            const bool cutShort = _started &&
                                  reply.error() == QNetworkReply::RemoteHostClosedError &&
                                  _expected > 0 && _received < _expected;
            if (!cutShort) {
                _failure = std::make_exception_ptr(networkErrorOf(reply));
                return;
            }
        }
        onReadable(reply);
        if (!_failure && !_started) {
            // An empty body still makes an (empty) file.
            try {
                _begin(reply);
            } catch (...) {
                _failure = std::current_exception();
            }
        }
        if (!_failure && reply.error() != QNetworkReply::NoError &&
            reply.error() != QNetworkReply::RemoteHostClosedError) {
            _failure = std::make_exception_ptr(networkErrorOf(reply));
        }
    }

    /// Closes the file, waiting for the writes; the first failure wins.
    void close() {
        if (!_file.isOpen()) {
            return;
        }
        const bool flushed = _file.flush();
        _file.close();
        if (!_failure && (!flushed || _file.error() != QFileDevice::NoError)) {
            _failure = std::make_exception_ptr(Error(
                QStringLiteral("cannot write %1: %2").arg(_file.fileName(), _file.errorString())));
        }
    }

    /// Removes the file, but only one this download created: whatever stood at the path
    /// before is not ours to delete. A failing removal must not hide the failure that
    /// caused it.
    void removeCreatedFile() {
        close();
        if (_created) {
            QFile::remove(_file.fileName());
        }
    }

    void rethrowFailure() const {
        if (_failure) {
            std::rethrow_exception(_failure);
        }
    }

    qint64 expected() const { return _expected; }
    qint64 received() const { return _received; }
    QByteArray digest() const { return _hash.result(); }

private:
    void _begin(QNetworkReply &reply) {
        _started = true;
        const int status = httpStatus(reply);
        if (status != 200) {
            throw HttpError(QStringLiteral("HTTP %1").arg(status), status, _uri);
        }
        const QString directory = QFileInfo(_file.fileName()).absolutePath();
        if (!QDir().mkpath(directory)) {
            throw Error(QStringLiteral("cannot create the directory %1").arg(directory));
        }
        const QVariant length = reply.header(QNetworkRequest::ContentLengthHeader);
        _expected = length.isValid() ? std::max<qint64>(0, length.toLongLong()) : 0;
        if (_expectedSize >= 0 && length.isValid() && _expected != _expectedSize) {
            throw DownloadException(QStringLiteral("size mismatch (%1 bytes announced, the "
                                                   "release says %2)")
                                        .arg(_expected)
                                        .arg(_expectedSize));
        }
        // Created here or not at all: a file or link already at the path (planted, or
        // left by anyone) is neither followed nor overwritten.
        if (!_file.open(QIODevice::WriteOnly | QIODevice::NewOnly, artifactPermissions)) {
            throw Error(
                QStringLiteral("cannot create %1: %2").arg(_file.fileName(), _file.errorString()));
        }
        _created = true;
    }

    void _take(const QByteArray &chunk) {
        // Checked before the chunk is kept: the release's size bounds what is read.
        if (_expectedSize >= 0 && _received + chunk.size() > _expectedSize) {
            throw DownloadException(
                QStringLiteral("size mismatch (more than the release's %1 bytes)")
                    .arg(_expectedSize));
        }
        if (_file.write(chunk) != chunk.size()) {
            throw Error(
                QStringLiteral("cannot write %1: %2").arg(_file.fileName(), _file.errorString()));
        }
        _hash.addData(chunk);
        _received += chunk.size();
        if (_received > artifactSizeLimit) {
            throw DownloadException(QStringLiteral("artifact exceeds the size limit"));
        }
        if (_expected > 0 && _progress) {
            _progress(static_cast<double>(_received) / static_cast<double>(_expected));
        }
    }

    QUrl _uri;
    QFile _file;
    ProgressCallback _progress;
    QCryptographicHash _hash;
    qint64 _expected = 0;
    qint64 _received = 0;
    qint64 _expectedSize = -1;
    bool _started = false;
    bool _created = false;
    std::exception_ptr _failure;
};

/// The expected digest in the form compared, or DownloadException before anything is
/// fetched; likewise for a URI that may not carry the download.
QString checkedRequest(const QUrl &uri, const QString &expectedSha256, qint64 expectedSize) {
    if (expectedSize > artifactSizeLimit) {
        throw DownloadException(QStringLiteral("artifact exceeds the size limit"));
    }
    const QString expected = expectedSha256.trimmed().toLower();
    if (!isHex64(expected)) {
        throw DownloadException(QStringLiteral("manifest hash is not a 64-char hex SHA-256"));
    }
    if (const std::optional<QString> refusal = transportRefusal(uri)) {
        throw DownloadException(*refusal);
    }
    return expected;
}

} // namespace

QString base16(const QByteArray &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    QString out;
    out.reserve(bytes.size() * 2);
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        out.append(QLatin1Char(digits[value >> 4]));
        out.append(QLatin1Char(digits[value & 0x0f]));
    }
    return out;
}

bool isHex64(const QString &text) {
    return hex64().match(text).hasMatch();
}

QCoro::Task<> downloadTo(QUrl uri, QString targetPath, QString expectedSha256,
                         ProgressCallback progress, qint64 expectedSize) {
    const QString expected = checkedRequest(uri, expectedSha256, expectedSize);

    // A client for this download alone, closed when it ends.
    std::unique_ptr<QNetworkAccessManager, void (*)(QNetworkAccessManager *)> http(
        new QNetworkAccessManager, [](QNetworkAccessManager *client) { client->deleteLater(); });
    Receiver receiver(uri, targetPath, std::move(progress), expectedSize);
    std::exception_ptr failure;
    try {
        const UpdateGet get(*http, uri);
        QNetworkReply *raw = &get.reply();
        raw->setReadBufferSize(readBufferSize);
        QObject::connect(raw, &QNetworkReply::readyRead, raw,
                         [&receiver, raw] { receiver.onReadable(*raw); });
        co_await qCoro(raw).waitForFinished();
        if (const std::optional<QString> refusal = get.refusal()) {
            throw DownloadException(*refusal);
        }
        receiver.onFinished(*raw);
        receiver.close();
        receiver.rethrowFailure();

        if (receiver.expected() > 0 && receiver.expected() != receiver.received()) {
            throw DownloadException(QStringLiteral("download %1 (%2 of %3 bytes)")
                                        .arg(receiver.received() < receiver.expected()
                                                 ? QStringLiteral("truncated")
                                                 : QStringLiteral("over-length"))
                                        .arg(receiver.received())
                                        .arg(receiver.expected()));
        }
        if (expectedSize >= 0 && receiver.received() != expectedSize) {
            throw DownloadException(QStringLiteral("size mismatch (%1 of the release's %2 bytes)")
                                        .arg(receiver.received())
                                        .arg(expectedSize));
        }
        const QString actual = base16(receiver.digest());
        if (actual != expected) {
            throw IntegrityException(expected, actual);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    http.reset();
    if (failure) {
        // Whatever the failure, no partial or unverified installer stays behind.
        receiver.removeCreatedFile();
        std::rethrow_exception(failure);
    }
}

QCoro::Task<QString> downloadToNewDirectory(QUrl uri, QString parentDirectory, QString fileName,
                                            QString expectedSha256, ProgressCallback progress,
                                            qint64 expectedSize) {
    // Refused requests fail before anything is made on disk.
    (void)checkedRequest(uri, expectedSha256, expectedSize);
    if (!QDir().mkpath(parentDirectory)) {
        throw Error(QStringLiteral("cannot create the directory %1").arg(parentDirectory));
    }
    // A fresh directory of an unguessable name, for the owner alone (0700 on Unix): no
    // other process can have put anything into it, nor swap the file once written.
    QTemporaryDir directory(QDir(parentDirectory).filePath(QStringLiteral("dovrel-update-XXXXXX")));
    if (!directory.isValid()) {
        throw Error(QStringLiteral("cannot create a download directory in %1: %2")
                        .arg(parentDirectory, directory.errorString()));
    }
    const QString target = directory.filePath(fileName);
    // Named, not a temporary of the co_await: GCC 12 destroys those twice when the
    // awaited task throws. A failure leaves the directory to be removed with it.
    QCoro::Task<> download = downloadTo(std::move(uri), target, std::move(expectedSha256),
                                        std::move(progress), expectedSize);
    co_await std::move(download);
    // The installer opens the file after this call returns: it has to stay.
    directory.setAutoRemove(false);
    co_return target;
}

void verifyArtifactSignature(const QString &path, const QByteArray &signature,
                             const QList<MinisignPublicKey> &keys) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw Error(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
    }
    const VerifiedSignature verified = verifyMinisign(file, signature, keys);
    if (verified.verdict != SignatureVerdict::Valid) {
        throw UpdateRefused(QStringLiteral("package signature: ") + describe(verified.verdict));
    }
}

} // namespace dovrel
