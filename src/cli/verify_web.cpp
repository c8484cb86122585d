#include "cli/verify_web.h"

#include "cli/cli_error.h"
#include "cli/output.h"
#include "core/update/http_get.h"
#include "core/update/minisign.h"

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSet>

namespace dovrel::cli {

namespace {

const QString listName = QStringLiteral("SHA256SUMS");
const QString signatureName = QStringLiteral("SHA256SUMS.minisig");
const QString entryName = QStringLiteral("index.html");

// The list and its signature are small; a page's file at most a few megabytes. The caps
// keep a hostile server from filling memory or the disk cache with an endless answer.
constexpr qint64 listCap = 1024 * 1024;
constexpr qint64 signatureCap = 4 * 1024;
constexpr qint64 fileCap = 256 * 1024 * 1024;

struct Fetched {
    int status = 0;
    QByteArray body;   ///< kept only when asked for
    QByteArray sha256; ///< of the whole body
};

struct ListedFile {
    QString path;
    QByteArray sha256;
};

QString secondsText(std::chrono::milliseconds timeout) {
    return QStringLiteral("%1 s").arg(double(timeout.count()) / 1000.0);
}

/// One GET, the body hashed as it arrives. Throws CliExit(1) when the answer does not
/// come, is cut off, or is larger than `cap`; any HTTP status is returned.
QCoro::Task<Fetched> fetch(QNetworkAccessManager *http, QUrl url, std::chrono::milliseconds timeout,
                           qint64 cap, bool keepBody) {
    const UpdateGet get(*http, url);
    QNetworkReply *reply = &get.reply();
    Fetched result;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 received = 0;
    bool overCap = false;
    const auto take = [&, reply] {
        const QByteArray chunk = reply->readAll();
        if (overCap) {
            return;
        }
        received += chunk.size();
        if (received > cap) {
            overCap = true;
            result.body.clear();
            abortLater(*reply);
            return;
        }
        hash.addData(chunk);
        if (keepBody) {
            result.body += chunk;
        }
    };
    QObject::connect(reply, &QNetworkReply::readyRead, reply, take);
    const QString shown = url.toDisplayString(QUrl::RemoveUserInfo);
    if (!co_await qCoro(reply).waitForFinished(timeout)) {
        throw CliExit{
            failure,
            QStringLiteral("No answer from %1 within %2.").arg(shown, secondsText(timeout))};
    }
    take();
    if (const std::optional<QString> refusal = get.refusal()) {
        throw CliExit{failure, *refusal};
    }
    if (overCap) {
        throw CliExit{
            failure,
            QStringLiteral("%1 is larger than %2 bytes; refusing it.").arg(shown).arg(cap)};
    }
    if (isTransportFailure(*reply)) {
        throw CliExit{failure, networkErrorOf(*reply).message()};
    }
    result.status = httpStatus(*reply);
    if (result.status == 200 && reply->error() != QNetworkReply::NoError) {
        // A status of success with a broken body (cut off, bad encoding).
        throw CliExit{failure, networkErrorOf(*reply).message()};
    }
    result.sha256 = hash.result();
    co_return result;
}

/// The address of a path inside the page's folder, each character encoded as needed.
QUrl fileUrl(const QUrl &folder, const QString &path) {
    QUrl url = folder;
    url.setPath(folder.path() + path);
    return url;
}

/// Whether a listed path stays inside the page's folder: relative, plain names only.
bool isPlainRelativePath(const QString &path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')) || path.contains(QLatin1Char('\\'))) {
        return false;
    }
    for (const QChar c : path) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return false;
        }
    }
    const QStringList segments = path.split(QLatin1Char('/'));
    return std::none_of(segments.begin(), segments.end(), [](const QString &segment) {
        return segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String("..");
    });
}

/// The files of a list in sha256sum's format ("HASH  PATH" or "HASH *PATH", one a line).
/// Throws CliExit(2) for a line that is not one, a path that leaves the folder, a path
/// listed twice, and a list that does not name the page's entry.
QList<ListedFile> parseList(const QByteArray &text, const QString &shownUrl) {
    const auto refuse = [&](const QString &why) {
        return CliExit{badInput,
                       QStringLiteral("The signed file list of the web client at %1 is not "
                                      "usable: %2")
                           .arg(shownUrl, why)};
    };
    static const QRegularExpression line(QStringLiteral("^([0-9a-fA-F]{64}) [ *](.+)$"));
    QList<QByteArray> lines = text.split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    QList<ListedFile> files;
    QSet<QString> seen;
    int number = 0;
    for (const QByteArray &raw : lines) {
        ++number;
        const QString text = QString::fromUtf8(raw);
        const QRegularExpressionMatch match = line.match(text);
        if (!match.hasMatch()) {
            throw refuse(QStringLiteral("line %1 is not a SHA-256 and a path.").arg(number));
        }
        const QString path = match.captured(2);
        if (!isPlainRelativePath(path)) {
            throw refuse(QStringLiteral("it names a path outside the page: %1").arg(oneLine(path)));
        }
        if (seen.contains(path)) {
            throw refuse(QStringLiteral("it names %1 twice.").arg(oneLine(path)));
        }
        seen.insert(path);
        files.append({path, QByteArray::fromHex(match.captured(1).toLatin1())});
    }
    if (!seen.contains(entryName)) {
        throw refuse(QStringLiteral("it does not name %1, the page's entry.").arg(entryName));
    }
    return files;
}

} // namespace

QUrl webPageFolder(const QString &given) {
    QUrl url(given, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() ||
        (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        throw CliExit{badInput,
                      QStringLiteral("verify-web needs the http:// or https:// address of a web "
                                     "page a relay serves, such as http://127.0.0.1:8787/app/.\n"
                                     "Try 'dovrel-cli verify-web --help'.")};
    }
    url.setQuery(QString());
    url.setFragment(QString());
    QString path = url.path();
    if (path.isEmpty() || path == QLatin1String("/")) {
        // A relay's own address: its page is under /app/.
        path = QStringLiteral("/app/");
    } else if (path.endsWith(QLatin1Char('/') + entryName)) {
        path.chop(entryName.size());
    } else if (!path.endsWith(QLatin1Char('/'))) {
        path += QLatin1Char('/');
    }
    url.setPath(path);
    return url;
}

QCoro::Task<QString> verifyWebPage(QUrl folder, QString shownUrl,
                                   std::chrono::milliseconds timeout) {
    QNetworkAccessManager http;

    // The list, and whether a release key signed it.
    const Fetched list = co_await fetch(&http, fileUrl(folder, listName), timeout, listCap, true);
    if (list.status != 200) {
        throw CliExit{badInput, QStringLiteral("The web client at %1 has no signed file list "
                                               "(%2: HTTP %3).")
                                    .arg(shownUrl, listName)
                                    .arg(list.status)};
    }
    const Fetched signature =
        co_await fetch(&http, fileUrl(folder, signatureName), timeout, signatureCap, true);
    if (signature.status != 200 || signature.body.trimmed().isEmpty()) {
        throw CliExit{badInput, QStringLiteral("The file list of the web client at %1 is not "
                                               "signed (%2: %3).")
                                    .arg(shownUrl, signatureName,
                                         signature.status == 200
                                             ? QStringLiteral("empty")
                                             : QStringLiteral("HTTP %1").arg(signature.status))};
    }
    const VerifiedSignature verified = verifyMinisign(list.body, signature.body, releaseKeys());
    if (verified.verdict != SignatureVerdict::Valid) {
        throw CliExit{badInput, QStringLiteral("The file list of the web client at %1 is not "
                                               "signed by a Dovrel release key: %2.")
                                    .arg(shownUrl, describe(verified.verdict))};
    }
    // Only a signature made for a web client's list vouches for a page: the same keys
    // sign the releases' manifests and packages.
    static const QRegularExpression releaseComment(
        QStringLiteral("^%1([0-9A-Za-z.+-]{1,64})$")
            .arg(QRegularExpression::escape(QLatin1String(webListCommentPrefix))));
    const QRegularExpressionMatch release = releaseComment.match(verified.trustedComment);
    if (!release.hasMatch()) {
        throw CliExit{badInput, QStringLiteral("The file list of the web client at %1 is signed, "
                                               "but not as a web client's file list.")
                                    .arg(shownUrl)};
    }
    const QString version = release.captured(1);
    const QList<ListedFile> files = parseList(list.body, shownUrl);

    // Every listed file, then the page's entry as a browser opens it.
    const auto differs = [&](const QString &what) {
        return CliExit{failure, QStringLiteral("The web client at %1 differs from release %2: %3")
                                    .arg(shownUrl, version, what)};
    };
    QByteArray entryHash;
    for (const ListedFile &file : files) {
        const Fetched served =
            co_await fetch(&http, fileUrl(folder, file.path), timeout, fileCap, false);
        if (served.status != 200) {
            throw differs(QStringLiteral("%1 is missing (HTTP %2).")
                              .arg(oneLine(file.path))
                              .arg(served.status));
        }
        if (served.sha256 != file.sha256) {
            throw differs(QStringLiteral("%1 has been changed.").arg(oneLine(file.path)));
        }
        if (file.path == entryName) {
            entryHash = file.sha256;
        }
    }
    const Fetched page = co_await fetch(&http, folder, timeout, fileCap, false);
    if (page.status != 200) {
        throw differs(QStringLiteral("the page itself (%1) is missing (HTTP %2).")
                          .arg(folder.toDisplayString(QUrl::RemoveUserInfo))
                          .arg(page.status));
    }
    if (page.sha256 != entryHash) {
        throw differs(QStringLiteral("the page itself (%1) is not the listed %2.")
                          .arg(folder.toDisplayString(QUrl::RemoveUserInfo), entryName));
    }
    co_return version;
}

} // namespace dovrel::cli
