// The verified download against a real HTTP server on 127.0.0.1: lengths announced,
// missing, short and long, the size limit, the digest, redirects, the transport rule,
// the private download directory, and that nothing is left behind after a failure.
#include "core/update/http_get.h"
#include "http_test_server.h"
#include "platform/updater/download.h"
#include "platform/updater/update_errors.h"
#include "support/await.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using dovrel::test::HttpResponse;
using dovrel::test::HttpTestServer;

namespace {

// The exact message of an IntegrityException, with the expected digest first and the computed one
// second.
QString integrityText(const QString &expected, const QString &actual) {
    return QStringLiteral("update artifact failed its integrity check (expected %1, got %2) — "
                          "refusing to install")
        .arg(expected, actual);
}

// Lower-case hex SHA-256, the form the cases pass to downloadTo.
QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

/// The digest with its last digit changed.
QString offByOneDigit(QString digest) {
    // Only the last hex digit changes, so the digest stays 64 hex characters and well-formed; the
    // download runs and fails only on comparison. For example, "…a0" becomes "…a1" and "…a7"
    // becomes "…a0".
    digest.back() = digest.back() == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    return digest;
}

/// The failure of a task: the exception's class and message, or "ok".
struct Outcome {
    // Stays "ok" when the task completes without throwing.
    QString kind = QStringLiteral("ok");
    QString message;
};

// Awaits the task and names the first handler that matches, so the order decides the name when an
// exception fits more than one handler; Error comes last and catches the others. Exceptions
// outside these five classes propagate to the test.
Outcome outcomeOf(QCoro::Task<> task) {
    Outcome outcome;
    try {
        test::await(std::move(task));
    } catch (const DownloadException &e) {
        outcome = {QStringLiteral("DownloadException"), e.message()};
    } catch (const IntegrityException &e) {
        outcome = {QStringLiteral("IntegrityException"), e.message()};
    } catch (const HttpError &e) {
        outcome = {QStringLiteral("HttpError"), e.message()};
    } catch (const NetworkError &e) {
        outcome = {QStringLiteral("NetworkError"), e.message()};
    } catch (const Error &e) {
        outcome = {QStringLiteral("Error"), e.message()};
    }
    return outcome;
}

const QByteArray body = HttpTestServer::generated(0, 100'000);

// A response serving the given bytes with every other field at its default; in the cases below
// that default announces the length.
HttpResponse literal(QByteArray bytes) {
    HttpResponse r;
    r.body = std::move(bytes);
    return r;
}

} // namespace

// Runs downloadTo and downloadToNewDirectory against a fresh HttpTestServer per case and checks
// the outcome, the file on disk and the progress reported. Every case writes inside its own
// QTemporaryDir.
class TstDownload : public QObject {
    Q_OBJECT

    HttpTestServer *server = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
    // Fractions from the download callback, cleared in init; cases compare the last one with 1.
    QList<double> progress;

    // Two directory levels that do not exist before the download, so downloadTo must create them.
    QString target() const { return dir->filePath(QStringLiteral("nested/deeper/artifact.bin")); }
    QCoro::Task<> download(const QString &path, const QString &digest) {
        return downloadTo(server->url(path), target(), digest,
                          [this](double fraction) { progress.append(fraction); });
    }

    /// Files and directories under the test directory, other than the parents the
    /// downloads were given.
    QStringList leftovers() const {
        QStringList found;
        // Hidden and system entries are listed too, so a temporary file left by a failed download
        // is not missed.
        QDirIterator it(dir->path(),
                        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QFileInfo info(path);
            const QString relative = QDir(dir->path()).relativeFilePath(path);
            // Only real directories with these three names count as parents; a symbolic link under
            // one of those names is still reported.
            const bool parent =
                info.isDir() && !info.isSymLink() &&
                (relative == QStringLiteral("cache") || relative == QStringLiteral("nested") ||
                 relative == QStringLiteral("nested/deeper"));
            if (!parent) {
                found.append(relative);
            }
        }
        return found;
    }
    // Turns a Task<QString> into a Task<> so outcomeOf can await downloadToNewDirectory and ignore
    // the path it returns.
    static QCoro::Task<> discard(QCoro::Task<QString> task) { co_await std::move(task); }

private Q_SLOTS:
    void init() {
        server = new HttpTestServer;
        dir = std::make_unique<QTemporaryDir>();
        progress.clear();
    }
    void cleanup() {
        delete server;
        dir.reset();
    }

    void expectedDigestForms_data() {
        QTest::addColumn<QString>("digest");
        QTest::addColumn<bool>("accepted");
        // The accepted rows show that the digest is trimmed of surrounding blanks and compared
        // without case. Lengths 63 and 65, the non-hex 'g' and a blank inside all make it
        // malformed.
        const QString good = sha256Hex(body);
        // clang-format off
        QTest::newRow("lower case") << good << true;
        QTest::newRow("upper case") << good.toUpper() << true;
        QTest::newRow("surrounding blanks") << QStringLiteral("  \t") + good + QStringLiteral(" \n") << true;
        QTest::newRow("63 digits") << good.left(63) << false;
        QTest::newRow("65 digits") << good + QLatin1Char('a') << false;
        QTest::newRow("non-hex digit") << good.left(63) + QLatin1Char('g') << false;
        QTest::newRow("inner blank") << good.left(32) + QLatin1Char(' ') + good.mid(33) << false;
        QTest::newRow("empty") << QString() << false;
        // clang-format on
    }
    void expectedDigestForms() {
        QFETCH(QString, digest);
        QFETCH(bool, accepted);
        server->route(QStringLiteral("/a"), literal(body));
        const Outcome outcome = outcomeOf(download(QStringLiteral("/a"), digest));
        if (accepted) {
            QCOMPARE(outcome.kind, QStringLiteral("ok"));
            QFile file(target());
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), body);
        } else {
            // A malformed digest is refused before any request: the server logs nothing and no
            // file appears.
            QCOMPARE(outcome.kind, QStringLiteral("DownloadException"));
            QCOMPARE(outcome.message, QStringLiteral("update download failed: manifest hash is "
                                                     "not a 64-char hex SHA-256"));
            QVERIFY(server->requests().isEmpty());
            QVERIFY(!QFile::exists(target()));
        }
    }

    void responses_data() {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("digest");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("progressSeen");

        const QString good = sha256Hex(body);
        HttpResponse noLength = literal(body);
        noLength.announceLength = false;
        HttpResponse chunkedNoLength = literal(body);
        chunkedNoLength.announceLength = false;
        chunkedNoLength.chunked = true;
        HttpResponse cut = literal(body);
        // Cut off after 40,000 bytes while the full length is announced, so the client can see the
        // body is short.
        cut.cutAfter = 40'000;
        HttpResponse cutNoLength = noLength;
        cutNoLength.cutAfter = 40'000;
        HttpResponse overLength = literal(body);
        overLength.chunked = true;
        // Announces 60,000 but sends 100,000 bytes, so the reported fraction passes 1, up to
        // 100000/60000 ≈ 1.67, before the body is refused.
        overLength.contentLength = 60'000;
        HttpResponse shortChunked = literal(body);
        shortChunked.chunked = true;
        // Announces 250,000 but sends the 100,000-byte body, so the download ends short.
        shortChunked.contentLength = 250'000;
        // clang-format off
        QTest::newRow("announced length") << literal(body) << good << "ok" << "" << "up to 1";
        QTest::newRow("no length") << noLength << good << "ok" << "" << "none";
        QTest::newRow("chunked, no length") << chunkedNoLength << good << "ok" << "" << "none";
        QTest::newRow("empty body") << literal({}) << sha256Hex({}) << "ok" << "" << "none";
        QTest::newRow("cut short") << cut << good << "DownloadException"
            << "update download failed: download truncated (40000 of 100000 bytes)" << "below 1";
        QTest::newRow("fewer than announced") << shortChunked << good << "DownloadException"
            << "update download failed: download truncated (100000 of 250000 bytes)" << "below 1";
        QTest::newRow("more than announced") << overLength << good << "DownloadException"
            << "update download failed: download over-length (100000 of 60000 bytes)" << "above 1";
        // Without a length the truncation cannot be seen, so the 40,000 bytes reach the digest
        // check, and the message reports the digest of those bytes.
        QTest::newRow("cut short, no length: the digest decides") << cutNoLength << good << "IntegrityException"
            << integrityText(good, sha256Hex(body.left(40'000))) << "none";
        QTest::newRow("digest off by one digit") << literal(body) << offByOneDigit(good) << "IntegrityException"
            << integrityText(offByOneDigit(good), good) << "up to 1";
        QTest::newRow("404") << HttpResponse::withStatus(404, "missing") << good << "HttpError" << "HTTP 404" << "none";
        QTest::newRow("500") << HttpResponse::withStatus(500) << good << "HttpError" << "HTTP 500" << "none";
        // Only status 200 is accepted; 206 fails even with the full body.
        QTest::newRow("206 is not 200") << HttpResponse::withStatus(206, body) << good << "HttpError" << "HTTP 206" << "none";
        // clang-format on
    }
    void responses() {
        QFETCH(HttpResponse, response);
        QFETCH(QString, digest);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(QString, progressSeen);
        server->route(QStringLiteral("/a"), response);
        const Outcome outcome = outcomeOf(download(QStringLiteral("/a"), digest));
        QCOMPARE(outcome.kind, kind);
        if (!message.isEmpty()) {
            QCOMPARE(outcome.message, message);
        }
        // The target exists only after success; no failing row leaves it behind.
        QCOMPARE(QFile::exists(target()), kind == QStringLiteral("ok"));
        if (progressSeen == QStringLiteral("none")) {
            QVERIFY(progress.isEmpty());
        } else {
            QVERIFY(!progress.isEmpty());
            // Reported fractions never decrease.
            QVERIFY(std::is_sorted(progress.begin(), progress.end()));
            if (progressSeen == QStringLiteral("up to 1")) {
                QCOMPARE(progress.last(), 1.0);
            } else if (progressSeen == QStringLiteral("below 1")) {
                QVERIFY(progress.last() < 1.0);
            } else {
                QVERIFY(progress.last() > 1.0);
            }
        }
    }

    // The release's size bounds the download: a server that sends more, whether it
    // announces it or not, is cut off at that size and nothing is kept.
    void releaseSize_data() {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("message");
        HttpResponse noLength = literal(body);
        noLength.announceLength = false;
        // Far more than any release: read whole, it would fill the disk.
        HttpResponse endless = HttpResponse::stream(256LL * 1024 * 1024);
        endless.announceLength = false;
        const QString more = QStringLiteral(
            "update download failed: size mismatch (more than the release's %1 bytes)");
        // clang-format off
        QTest::newRow("exactly the size") << literal(body) << qint64(body.size()) << "";
        QTest::newRow("exactly the size, no length") << noLength << qint64(body.size()) << "";
        // With a length announced, a mismatch is refused from the header, which names both
        // numbers: 100000 announced against 99999 or 100001.
        QTest::newRow("announced more") << literal(body) << qint64(body.size() - 1)
            << "update download failed: size mismatch (100000 bytes announced, the release says 99999)";
        QTest::newRow("announced less") << literal(body) << qint64(body.size() + 1)
            << "update download failed: size mismatch (100000 bytes announced, the release says 100001)";
        // Without a length, the 100,000th byte already passes a release size of 99,999, so the
        // message can only say "more than".
        QTest::newRow("one byte more, no length") << noLength << qint64(body.size() - 1) << more.arg(body.size() - 1);
        QTest::newRow("endless, no length") << endless << qint64(body.size()) << more.arg(body.size());
        // Without a length and one byte short, the end of the body shows 100,000 of 100,001.
        QTest::newRow("one byte less, no length") << noLength << qint64(body.size() + 1)
            << "update download failed: size mismatch (100000 of the release's 100001 bytes)";
        // A release size above artifactSizeLimit gives the limit message rather than a size
        // mismatch.
        QTest::newRow("over the limit") << literal(body) << artifactSizeLimit + 1
            << "update download failed: artifact exceeds the size limit";
        // clang-format on
    }
    void releaseSize() {
        QFETCH(HttpResponse, response);
        QFETCH(qint64, size);
        QFETCH(QString, message);
        server->route(QStringLiteral("/a"), response);
        // A streamed response has no fixed body to hash; any well-formed digest will do, because
        // those rows fail on size first.
        const QString digest = response.generated ? QString(64, QLatin1Char('0')) : sha256Hex(body);
        // The fifth argument is the release size, which the other cases leave out.
        const Outcome outcome =
            outcomeOf(downloadTo(server->url(QStringLiteral("/a")), target(), digest, {}, size));
        QCOMPARE(outcome.message, message);
        QCOMPARE(QFile::exists(target()), message.isEmpty());
        if (!message.isEmpty()) {
            // A failure leaves nothing besides the parent directories.
            QCOMPARE(leftovers(), QStringList());
        }
    }

    void redirects_data() {
        QTest::addColumn<int>("hops");
        QTest::addColumn<QString>("kind");
        QTest::newRow("five") << 5 << "ok";
        // Five redirects are followed to /r0; a sixth is one too many and fails as a NetworkError.
        QTest::newRow("six") << 6 << "NetworkError";
    }
    void redirects() {
        QFETCH(int, hops);
        QFETCH(QString, kind);
        server->route(QStringLiteral("/r0"), literal(body));
        // Each /ri redirects to /r(i-1), so starting at /rN takes N redirects; with hops 5 the
        // chain is /r5 → /r4 → … → /r0.
        for (int i = 1; i <= hops; ++i) {
            server->route(
                QStringLiteral("/r%1").arg(i),
                HttpResponse::redirect(server->origin() + "/r" + QByteArray::number(i - 1)));
        }
        const Outcome outcome =
            outcomeOf(download(QStringLiteral("/r%1").arg(hops), sha256Hex(body)));
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(QFile::exists(target()), kind == QStringLiteral("ok"));
    }

    void somethingAlreadyAtThePathIsLeftAlone_data() {
        QTest::addColumn<QString>("planted");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("kind");
        // clang-format off
        QTest::newRow("file, download succeeds") << "file" << "/a" << "Error";
        QTest::newRow("file, download fails") << "file" << "/missing" << "HttpError";
        QTest::newRow("link to a file") << "link" << "/a" << "Error";
        QTest::newRow("dangling link") << "dangling link" << "/a" << "Error";
        // clang-format on
    }
    void somethingAlreadyAtThePathIsLeftAlone() {
        QFETCH(QString, planted);
        QFETCH(QString, path);
        QFETCH(QString, kind);
        const QString victim = dir->filePath(QStringLiteral("victim"));
        const QByteArray original(300'000, 'x');
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(original);
        }
        // Creates the target's parent so the planted entry can sit at the target path itself.
        QVERIFY(QDir().mkpath(QFileInfo(target()).absolutePath()));
        if (planted == QStringLiteral("file")) {
            QVERIFY(QFile::copy(victim, target()));
        } else {
            if (planted == QStringLiteral("dangling link")) {
                QVERIFY(QFile::remove(victim));
            }
            QVERIFY(QFile::link(victim, target()));
        }
        server->route(QStringLiteral("/a"), literal(body));
        const Outcome outcome = outcomeOf(download(path, sha256Hex(body)));
        QCOMPARE(outcome.kind, kind);
        // Neither the planted entry nor what a link points to was written or removed.
        const QFileInfo atPath(target());
        // The planted kind survives: a link is still a link and a copy is still a regular file.
        QCOMPARE(atPath.isSymLink(), planted != QStringLiteral("file"));
        if (planted == QStringLiteral("dangling link")) {
            QVERIFY(!QFile::exists(victim));
        } else {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), original);
            // Through a link, target() reads the victim, so both reads must give the original
            // 300,000 bytes of 'x'.
            QFile copy(target());
            QVERIFY(copy.open(QIODevice::ReadOnly));
            QCOMPARE(copy.readAll(), original);
        }
    }

    void refusedTransportMakesNoRequest_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("message");
        // clang-format off
        QTest::newRow("plain http to a name") << "http://updates.invalid/dovrel.deb"
            << "update download failed: refusing plain http to http://updates.invalid/dovrel.deb: updates need https unless the server runs on this computer";
        QTest::newRow("plain http to TEST-NET") << "http://192.0.2.1/dovrel.deb"
            << "update download failed: refusing plain http to http://192.0.2.1/dovrel.deb: updates need https unless the server runs on this computer";
        QTest::newRow("another scheme") << "ftp://127.0.0.1/dovrel.deb"
            << "update download failed: refusing ftp://127.0.0.1/dovrel.deb: updates are fetched over https only";
        // clang-format on
    }
    void refusedTransportMakesNoRequest() {
        QFETCH(QString, uri);
        QFETCH(QString, message);
        // A request that was made anyway would reach the test server as the proxy of
        // every client: nothing leaves this computer, and the attempt shows in its log.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server->port()));
        const QString parent = dir->filePath(QStringLiteral("cache"));
        // Both entry points must refuse the URL with the same message.
        const Outcome direct = outcomeOf(downloadTo(QUrl(uri), target(), sha256Hex(body), {}));
        const Outcome intoNew = outcomeOf(discard(
            downloadToNewDirectory(QUrl(uri), parent, QStringLiteral("x"), sha256Hex(body), {})));
        // The application proxy is reset before the assertions, so a failing QCOMPARE cannot leave
        // later cases behind it.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QCOMPARE(direct.kind, QStringLiteral("DownloadException"));
        QCOMPARE(direct.message, message);
        QCOMPARE(intoNew.message, message);
        // Nothing reached the server, directly or as the proxy, and nothing was made under cache.
        QCOMPARE(server->requests(), QStringList());
        QCOMPARE(leftovers(), QStringList());
    }

    void redirectOffTheOriginRefused_data() {
        QTest::addColumn<QString>("location");
        QTest::newRow("another port") << "http://127.0.0.1:%1/a";
        QTest::newRow("another host name") << "http://localhost:%2/a";
    }
    void redirectOffTheOriginRefused() {
        QFETCH(QString, location);
        HttpTestServer other;
        other.route(QStringLiteral("/a"), literal(body));
        server->route(
            QStringLiteral("/r"),
            HttpResponse::redirect(location.arg(other.port()).arg(server->port()).toUtf8()));
        const Outcome outcome = outcomeOf(download(QStringLiteral("/r"), sha256Hex(body)));
        QCOMPARE(outcome.kind, QStringLiteral("DownloadException"));
        QVERIFY2(outcome.message.startsWith(
                     QStringLiteral("update download failed: refusing the redirect from ")),
                 qPrintable(outcome.message));
        // The message ends with the origin of the first server, the one that redirected.
        QVERIFY2(outcome.message.endsWith(QStringLiteral("it leaves the origin %1")
                                              .arg(QString::fromLatin1(server->origin()))),
                 qPrintable(outcome.message));
        // The other server received no request: the redirect was refused before it was followed.
        QCOMPARE(other.requests(), QStringList());
        QCOMPARE(leftovers(), QStringList());
    }

    void newPrivateDirectoryPerDownload() {
        server->route(QStringLiteral("/a"), literal(body));
        // cache/dovrel does not exist yet, so downloadToNewDirectory must create the parent as
        // well.
        const QString parent = dir->filePath(QStringLiteral("cache/dovrel"));
        const auto fetch = [&] {
            return test::await(downloadToNewDirectory(server->url(QStringLiteral("/a")), parent,
                                                      QStringLiteral("dovrel-update.deb"),
                                                      sha256Hex(body), {}));
        };
        const QString first = fetch();
        const QString second = fetch();
        // Each download goes into its own new directory, "dovrel-update-" followed by one path
        // segment, with the given file name inside.
        const QRegularExpression shape(
            QStringLiteral("^%1/dovrel-update-[^/]+/dovrel-update\\.deb$")
                .arg(QRegularExpression::escape(parent)));
        QVERIFY2(shape.match(first).hasMatch(), qPrintable(first));
        QVERIFY2(shape.match(second).hasMatch(), qPrintable(second));
        // Two calls give two different directories, even with the same parent and name.
        QVERIFY(QFileInfo(first).absolutePath() != QFileInfo(second).absolutePath());
        for (const QString &path : {first, second}) {
            const QFileInfo file(path);
            const QFileInfo directory(file.absolutePath());
            const auto owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
            const auto anyone = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                QFileDevice::WriteOther | QFileDevice::ExeOther;
            // Masked with the owner's and everyone else's bits, the directory must be read, write
            // and execute for the owner only (0700) and the file read and write for the owner only
            // (0600).
            QCOMPARE(directory.permissions() & (owner | QFileDevice::ExeOwner | anyone),
                     owner | QFileDevice::ExeOwner);
            QCOMPARE(file.permissions() & (owner | QFileDevice::ExeOwner | anyone), owner);
            QFile bytes(path);
            QVERIFY(bytes.open(QIODevice::ReadOnly));
            QCOMPARE(bytes.readAll(), body);
        }
    }

    void failedDownloadIntoNewDirectoryLeavesNothing_data() {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("digest");
        QTest::addColumn<QString>("kind");
        HttpResponse cut = literal(body);
        cut.cutAfter = 40'000;
        // clang-format off
        QTest::newRow("404") << HttpResponse::withStatus(404) << sha256Hex(body) << "HttpError";
        QTest::newRow("cut short") << cut << sha256Hex(body) << "DownloadException";
        QTest::newRow("tampered") << literal(body) << offByOneDigit(sha256Hex(body)) << "IntegrityException";
        // "abc" is malformed, so that row fails before any request; every row must leave no new
        // directory under cache.
        QTest::newRow("bad digest") << literal(body) << QStringLiteral("abc") << "DownloadException";
        // clang-format on
    }
    void failedDownloadIntoNewDirectoryLeavesNothing() {
        QFETCH(HttpResponse, response);
        QFETCH(QString, digest);
        QFETCH(QString, kind);
        server->route(QStringLiteral("/a"), response);
        const Outcome outcome = outcomeOf(discard(downloadToNewDirectory(
            server->url(QStringLiteral("/a")), dir->filePath(QStringLiteral("cache")),
            QStringLiteral("dovrel-update.deb"), digest, {})));
        QCOMPARE(outcome.kind, kind);
        QCOMPARE(leftovers(), QStringList());
    }

    void unwritableTargetFails() {
        // A directory where the file should go: the file cannot be opened.
        QVERIFY(QDir().mkpath(target()));
        server->route(QStringLiteral("/a"), literal(body));
        QCOMPARE(outcomeOf(download(QStringLiteral("/a"), sha256Hex(body))).kind,
                 QStringLiteral("Error"));
    }

    void sizeLimit_data() {
        QTest::addColumn<qint64>("length");
        QTest::addColumn<bool>("announced");
        QTest::addColumn<QString>("kind");
        // Exactly artifactSizeLimit with the length announced succeeds; one byte more without a
        // length is cut off during the transfer.
        QTest::newRow("exactly the limit") << artifactSizeLimit << true << "ok";
        QTest::newRow("one byte more, unannounced")
            << artifactSizeLimit + 1 << false << "DownloadException";
    }
    void sizeLimit() {
        QFETCH(qint64, length);
        QFETCH(bool, announced);
        QFETCH(QString, kind);
        HttpResponse response = HttpResponse::stream(length);
        response.announceLength = announced;
        server->route(QStringLiteral("/big"), response);
        // The expected digest of the streamed bytes comes from the server's own generator for that
        // length.
        const QString digest = QString::fromLatin1(HttpTestServer::generatedSha256(length));
        const Outcome outcome = outcomeOf(download(QStringLiteral("/big"), digest));
        QCOMPARE(outcome.kind, kind);
        if (kind == QStringLiteral("ok")) {
            QCOMPARE(QFileInfo(target()).size(), length);
            QCOMPARE(progress.last(), 1.0);
        } else {
            QCOMPARE(outcome.message,
                     QStringLiteral("update download failed: artifact exceeds the size limit"));
            QVERIFY(!QFile::exists(target()));
        }
        QFile::remove(target());
    }

    void base16_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QByteArray() << "";
        // Bytes at both ends of each nibble's range are written as two lower-case hex digits each,
        // with leading zeros kept: 0x0f gives "0f" and 0xf0 gives "f0".
        QTest::newRow("edges") << QByteArray::fromRawData("\x00\x0f\xf0\xff\x9a", 5)
                               << "000ff0ff9a";
        // A full 32-byte input, the digest of "abc", against its known lower-case hex.
        QTest::newRow("sha-256 of abc")
            << QCryptographicHash::hash("abc", QCryptographicHash::Sha256)
            << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    }
    void base16() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        // dovrel::base16 is qualified because an unqualified call inside this slot would name the
        // slot itself.
        QCOMPARE(dovrel::base16(bytes), text);
    }
};

QTEST_GUILESS_MAIN(TstDownload)
#include "tst_download.moc"
