// The verified download against a real HTTP server on 127.0.0.1: lengths announced,
// missing, short and long, the size limit, the digest, redirects, and that no file is
// left behind after a failure.
#include "core/update/http_get.h"
#include "http_test_server.h"
#include "platform/updater/download.h"
#include "platform/updater/update_errors.h"
#include "support/await.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using dovrel::test::HttpResponse;
using dovrel::test::HttpTestServer;

namespace {

QString integrityText(const QString &expected, const QString &actual) {
    return QStringLiteral("update artifact failed its integrity check (expected %1, got %2) — "
                          "refusing to install")
        .arg(expected, actual);
}

QString sha256Hex(const QByteArray &bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

/// The digest with its last digit changed.
QString offByOneDigit(QString digest) {
    digest.back() = digest.back() == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    return digest;
}

/// The failure of a task: the exception's class and message, or "ok".
struct Outcome {
    QString kind = QStringLiteral("ok");
    QString message;
};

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

HttpResponse literal(QByteArray bytes) {
    HttpResponse r;
    r.body = std::move(bytes);
    return r;
}

} // namespace

class TstDownload : public QObject {
    Q_OBJECT

    HttpTestServer *server = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
    QList<double> progress;

    QString target() const { return dir->filePath(QStringLiteral("nested/deeper/artifact.bin")); }
    QCoro::Task<> download(const QString &path, const QString &digest) {
        return downloadTo(server->url(path), target(), digest,
                          [this](double fraction) { progress.append(fraction); });
    }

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
        cut.cutAfter = 40'000;
        HttpResponse cutNoLength = noLength;
        cutNoLength.cutAfter = 40'000;
        HttpResponse overLength = literal(body);
        overLength.chunked = true;
        overLength.contentLength = 60'000;
        HttpResponse shortChunked = literal(body);
        shortChunked.chunked = true;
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
        QTest::newRow("cut short, no length: the digest decides") << cutNoLength << good << "IntegrityException"
            << integrityText(good, sha256Hex(body.left(40'000))) << "none";
        QTest::newRow("digest off by one digit") << literal(body) << offByOneDigit(good) << "IntegrityException"
            << integrityText(offByOneDigit(good), good) << "up to 1";
        QTest::newRow("404") << HttpResponse::withStatus(404, "missing") << good << "HttpError" << "HTTP 404" << "none";
        QTest::newRow("500") << HttpResponse::withStatus(500) << good << "HttpError" << "HTTP 500" << "none";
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
        QCOMPARE(QFile::exists(target()), kind == QStringLiteral("ok"));
        if (progressSeen == QStringLiteral("none")) {
            QVERIFY(progress.isEmpty());
        } else {
            QVERIFY(!progress.isEmpty());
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

    void redirects_data() {
        QTest::addColumn<int>("hops");
        QTest::addColumn<QString>("kind");
        QTest::newRow("five") << 5 << "ok";
        QTest::newRow("six") << 6 << "NetworkError";
    }
    void redirects() {
        QFETCH(int, hops);
        QFETCH(QString, kind);
        server->route(QStringLiteral("/r0"), literal(body));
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

    void earlierFileIsReplacedOrRemoved() {
        QVERIFY(QDir().mkpath(QFileInfo(target()).absolutePath()));
        const auto plant = [this] {
            QFile old(target());
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write(QByteArray(300'000, 'x'));
        };
        plant();
        server->route(QStringLiteral("/a"), literal(body));
        QCOMPARE(outcomeOf(download(QStringLiteral("/a"), sha256Hex(body))).kind,
                 QStringLiteral("ok"));
        QFile file(target());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), body);
        file.close();

        // A failure before any byte arrived still leaves nothing at the path.
        plant();
        server->route(QStringLiteral("/b"), HttpResponse::withStatus(404));
        QCOMPARE(outcomeOf(download(QStringLiteral("/b"), sha256Hex(body))).kind,
                 QStringLiteral("HttpError"));
        QVERIFY(!QFile::exists(target()));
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
        QTest::newRow("edges") << QByteArray::fromRawData("\x00\x0f\xf0\xff\x9a", 5)
                               << "000ff0ff9a";
        QTest::newRow("sha-256 of abc")
            << QCryptographicHash::hash("abc", QCryptographicHash::Sha256)
            << "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    }
    void base16() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(dovrel::base16(bytes), text);
    }
};

QTEST_GUILESS_MAIN(TstDownload)
#include "tst_download.moc"
