// The manifest check against a real HTTP server on 127.0.0.1, the manifest location,
// the origin rule for artifacts, the body's charset and the stored dismissal.
#include "core/models/errors.h"
#include "core/update/http_get.h"
#include "core/update/update_service.h"
#include "http_test_server.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/memory_preferences.h"
#include "support/release_signer.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTest>

using namespace dovrel;
using dovrel::test::HttpResponse;
using dovrel::test::HttpTestServer;

namespace {

/// What the tests' clock says: every manifest below expires after it.
const QDateTime testNow = QDateTime(QDate(2027, 1, 1), QTime(12, 0), Qt::UTC);

/// A manifest with an expiry after testNow in front of the given members.
QByteArray expiring(const QByteArray &members) {
    // The expiry is put in front of the given members by dropping their opening brace. "members"
    // must be a JSON object with at least one member, since a comma follows the inserted one.
    return QByteArray(R"({"expires":"2027-03-01T00:00:00Z",)") + members.mid(1);
}

// The feature text is non-ASCII, so the charset used to decode the body shows up in the notes.
const QByteArray manifest142 =
    expiring(R"({"version":"1.4.2","build":37,"notes":{"features":["Ünïcode"]}})");

/// A manifest of release 2.0.0 padded to exactly this many bytes.
QByteArray manifestOfSize(qint64 size) {
    // Padding goes inside a "pad" string member, which UpdateInfo ignores. The x count is what is
    // left of "size" after head and tail, so the body is exactly "size" bytes.
    const QByteArray head = expiring(R"({"version":"2.0.0","build":1,"pad":")");
    const QByteArray tail = R"("})";
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

} // namespace

class TstUpdateService : public QObject {
    Q_OBJECT

    HttpTestServer *server = nullptr;
    // The network manager and preferences are shared by every UpdateService a test builds. A
    // dismissal or an accepted-release mark written by one service is seen by the next.
    QNetworkAccessManager *http = nullptr;
    std::shared_ptr<test::MemoryPreferences> prefs;
    // The running release that every service reports: build 37 of 1.4.2. init() resets it for each
    // test.
    CurrentVersion current{37, QStringLiteral("1.4.2")};

    // The clock is pinned at testNow, so expiry checks do not depend on the real date. Linux is
    // the platform whose size and SHA-256 must be present.
    ReleaseTrust trust() const {
        return ReleaseTrust{releaseKeys(), [] { return testNow; }, UpdatePlatform::Linux};
    }
    // A fresh service per call. Only the preferences and the server carry state from one check to
    // the next.
    UpdateService service(const QString &path = QStringLiteral("/version.json")) {
        return UpdateService(
            server->url(path), [this] { return current; }, *http, prefs, trust());
    }
    /// Serves the response and, beside it, its body's signature by the key.
    void serveSigned(const QString &path, const HttpResponse &response,
                     test::TestKey key = test::TestKey::Primary) {
        // The signature is served at the manifest's path plus ".minisig", where the service looks
        // for it. It signs the exact body bytes.
        server->route(path, response);
        server->route(path + QStringLiteral(".minisig"),
                      HttpResponse::text(test::signRelease(response.body, key), "text/plain"));
    }
    // Returns the error message of a failed checkOrThrow(), or the sentinel "no failure" when it
    // succeeds or offers nothing.
    QString failureOf(const QString &path) {
        try {
            test::await(service(path).checkOrThrow());
        } catch (const Error &error) {
            return error.message();
        }
        return QStringLiteral("no failure");
    }

private Q_SLOTS:
    void init() {
        server = new HttpTestServer;
        http = new QNetworkAccessManager;
        prefs = std::make_shared<test::MemoryPreferences>();
        current = {37, QStringLiteral("1.4.2")};
    }
    void cleanup() {
        delete http;
        delete server;
    }

    void checkAgainstRunningVersion_data() {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<bool>("offered");
        // clang-format off
        QTest::newRow("same version and build") << QByteArray(R"({"version":"1.4.2","build":37})") << false;
        QTest::newRow("higher build") << QByteArray(R"({"version":"1.4.2","build":38})") << true;
        QTest::newRow("no build") << QByteArray(R"({"version":"1.4.2"})") << false;
        QTest::newRow("newer version") << QByteArray(R"({"version":"1.10.0","build":1})") << true;
        QTest::newRow("older version") << QByteArray(R"({"version":"1.3.9","build":99})") << false;
        // clang-format on
    }
    // checkOrThrow() and the quiet check() must agree on whether anything is offered. An offer
    // must equal a direct parse of the same manifest.
    void checkAgainstRunningVersion() {
        QFETCH(QByteArray, manifest);
        QFETCH(bool, offered);
        serveSigned(QStringLiteral("/version.json"), HttpResponse::text(expiring(manifest)));
        const auto viaThrow = test::await(service().checkOrThrow());
        const auto quiet = test::await(service().check());
        QCOMPARE(viaThrow.has_value(), offered);
        QCOMPARE(quiet.has_value(), offered);
        if (offered) {
            QCOMPARE(*viaThrow,
                     UpdateInfo::fromJson(QJsonDocument::fromJson(expiring(manifest)).object()));
        }
    }

    // Every way a manifest must be refused before anything is offered, next to the
    // genuine release signed by either compiled-in key. "signature" says what lies beside
    // the manifest; "tamper" changes one manifest byte after signing.
    void releaseChecks_data() {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<bool>("tamper");
        QTest::addColumn<QString>("highestBefore");
        QTest::addColumn<QString>("outcome");
        // Release 1.5.0 build 2, newer than the running 1.4.2 build 37, with the Linux URL, a
        // 64-character SHA-256 and a size. These are all the members the Linux trust settings
        // demand.
        const QByteArray genuine = expiring(
            R"({"version":"1.5.0","build":2,"linux":"downloads/d.deb","sha256":{"linux":")" +
            QByteArray(64, 'a') + R"("},"size":{"linux":1000}})");
        // Every refusal message carries this prefix ahead of the name of the failed check.
        const auto refused = [](const char *check) {
            return QStringLiteral("update refused: ") + QString::fromUtf8(check);
        };
        // clang-format off
        QTest::newRow("genuine, primary key") << genuine << "primary" << false << "" << "offered";
        QTest::newRow("genuine, backup key") << genuine << "backup" << false << "" << "offered";
        // A mark equal to this release is not a downgrade, so the same release can be offered
        // again.
        QTest::newRow("same release as accepted before") << genuine << "primary" << false << "1.5.0+2" << "offered";
        QTest::newRow("unsigned") << genuine << "none" << false << "" << refused("unsigned (no version.json.minisig)");
        QTest::newRow("key not compiled in") << genuine << "stranger" << false << "" << refused("manifest signature: ") + describe(SignatureVerdict::UnknownKey);
        QTest::newRow("bad signature") << genuine << "flipped signature" << false << "" << refused("manifest signature: ") + describe(SignatureVerdict::BadSignature);
        QTest::newRow("changed trusted comment") << genuine << "changed comment" << false << "" << refused("manifest signature: ") + describe(SignatureVerdict::BadTrustedComment);
        QTest::newRow("signature of another file") << genuine << "other file" << false << "" << refused("manifest signature: ") + describe(SignatureVerdict::BadSignature);
        QTest::newRow("empty signature file") << genuine << "empty" << false << "" << refused("manifest signature: ") + describe(SignatureVerdict::Malformed);
        QTest::newRow("changed manifest byte") << genuine << "primary" << true << "" << refused("manifest signature: ") + describe(SignatureVerdict::BadSignature);
        // Expires 11:59:59Z, one second before testNow at 12:00Z, so it is refused.
        QTest::newRow("expired") << QByteArray(genuine).replace("2027-03-01T00:00:00Z", "2027-01-01T11:59:59Z") << "primary" << false << "" << refused("expired manifest");
        // 13:00+01:00 is exactly testNow, so an expiry equal to now already counts as expired.
        QTest::newRow("expires now") << QByteArray(genuine).replace("2027-03-01T00:00:00Z", "2027-01-01T13:00:00+01:00") << "primary" << false << "" << refused("expired manifest");
        QTest::newRow("missing expires") << QByteArray(genuine).replace(R"("expires":"2027-03-01T00:00:00Z",)", "") << "primary" << false << "" << refused("no expiry in the manifest");
        QTest::newRow("missing size") << QByteArray(genuine).replace(R"(,"size":{"linux":1000})", "") << "primary" << false << "" << refused("no size for this platform's package");
        QTest::newRow("missing sha256") << QByteArray(genuine).replace(R"("sha256":{"linux":")" + QByteArray(64, 'a') + R"("},)", "") << "primary" << false << "" << refused("no SHA-256 for this platform's package");
        // An older release is not an error: the check simply offers nothing.
        QTest::newRow("older than the running version") << QByteArray(genuine).replace("1.5.0", "1.4.1") << "primary" << false << "" << "nothing";
        QTest::newRow("replayed, older than accepted") << genuine << "primary" << false << "1.6.0+1" << refused("downgrade (older than a release accepted before)");
        // Same version as the mark but build 2 < 3, so it is also refused as a downgrade.
        QTest::newRow("replayed, lower build than accepted") << genuine << "primary" << false << "1.5.0+3" << refused("downgrade (older than a release accepted before)");
        // clang-format on
    }
    void releaseChecks() {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, signature);
        QFETCH(bool, tamper);
        QFETCH(QString, highestBefore);
        QFETCH(QString, outcome);
        // Seeds the highest accepted release as "version+build", as an earlier offer would have
        // stored it.
        if (!highestBefore.isEmpty()) {
            prefs->values[UpdateService::highestAcceptedKey] = highestBefore;
        }
        const QString path = QStringLiteral("/version.json");
        // The served body may be changed after signing, since the signature below is always made
        // over the untouched manifest.
        const HttpResponse served =
            HttpResponse::text(tamper ? QByteArray(manifest).replace("1.5.0", "1.5.1") : manifest);
        server->route(path, served);
        const auto lines = [&] {
            using test::TestKey;
            if (signature == QStringLiteral("primary")) {
                return test::signRelease(manifest, TestKey::Primary);
            } else if (signature == QStringLiteral("backup")) {
                return test::signRelease(manifest, TestKey::Backup);
            } else if (signature == QStringLiteral("stranger")) {
                return test::signRelease(manifest, TestKey::Stranger);
            } else if (signature == QStringLiteral("other file")) {
                // Signs a different byte string, one space longer, so the signature is valid but
                // for another file.
                return test::signRelease(manifest + ' ');
            } else if (signature == QStringLiteral("empty")) {
                return QByteArray();
            }
            QList<QByteArray> parts = test::signRelease(manifest).split('\n');
            // Lines: untrusted comment, signature, trusted comment, global signature.
            QByteArray &line = parts[signature == QStringLiteral("flipped signature") ? 1 : 2];
            // Changes one character near the end of the chosen line. Any character other than 'A'
            // becomes 'A' and 'A' becomes 'B', so the line always differs.
            const qsizetype at = line.size() - 6;
            line[at] = line[at] == 'A' ? 'B' : 'A';
            return parts.join('\n');
        }();
        // With "none" no .minisig route exists, so fetching the signature fails and the check
        // reports the manifest as unsigned.
        if (signature != QStringLiteral("none")) {
            server->route(path + QStringLiteral(".minisig"), HttpResponse::text(lines));
        }

        std::optional<UpdateInfo> offered;
        QString failure;
        try {
            offered = test::await(service().checkOrThrow());
        } catch (const Error &error) {
            failure = error.message();
        }
        // An offer must leave no error and store the offered release as the new mark.
        if (outcome == QStringLiteral("offered")) {
            QCOMPARE(failure, QString());
            QVERIFY(offered);
            QCOMPARE(offered->version(), QStringLiteral("1.5.0"));
            // Accepted: from now on nothing older is.
            QCOMPARE(prefs->values.at(UpdateService::highestAcceptedKey),
                     QStringLiteral("1.5.0+2"));
            return;
        }
        if (outcome == QStringLiteral("nothing")) {
            QCOMPARE(failure, QString());
            QVERIFY(!offered);
        } else {
            QCOMPARE(failure, outcome);
            // The log names the check, never what the manifest holds.
            test::LogCapture log;
            // The quiet check swallows the refusal, returns nothing and writes exactly one log
            // line with the same message.
            QVERIFY(!test::await(service().check()));
            QCOMPARE(log.lines,
                     QStringList{QStringLiteral("Dovrel: update check failed: ") + outcome});
        }
        // Nothing refused raises the mark a later release is held to.
        QCOMPARE(prefs->values.count(UpdateService::highestAcceptedKey),
                 highestBefore.isEmpty() ? 0U : 1U);
        if (!highestBefore.isEmpty()) {
            QCOMPARE(prefs->values.at(UpdateService::highestAcceptedKey), highestBefore);
        }
    }

    void anOfferRaisesTheMarkForLaterChecks() {
        // 1.6.0 seen once; the relay then serves the older, genuinely signed 1.5.0 again.
        current = {0, QStringLiteral("1.0.0")};
        serveSigned(QStringLiteral("/version.json"),
                    HttpResponse::text(expiring(R"({"version":"1.6.0","build":1})")));
        QCOMPARE(test::await(service().checkOrThrow())->version(), QStringLiteral("1.6.0"));
        serveSigned(QStringLiteral("/version.json"),
                    HttpResponse::text(expiring(R"({"version":"1.5.0","build":9})")));
        // 1.5.0 is newer than the running version but older than the 1.6.0+1 mark, so it is
        // refused.
        QVERIFY_THROWS_EXCEPTION(UpdateRefused, test::await(service().checkOrThrow()));
        // A newer one still passes and becomes the mark.
        serveSigned(QStringLiteral("/version.json"),
                    HttpResponse::text(expiring(R"({"version":"1.6.0","build":2})")));
        QVERIFY(test::await(service().checkOrThrow()));
        QCOMPARE(prefs->values.at(UpdateService::highestAcceptedKey), QStringLiteral("1.6.0+2"));
    }

    // An empty message means only that the check fails. "%1" stands for the manifest URL.
    void failures_data() {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("message");
        // clang-format off
        QTest::newRow("404") << HttpResponse::withStatus(404, "gone") << "update manifest %1 returned HTTP 404";
        // A 500 is refused even with a valid manifest body.
        QTest::newRow("500") << HttpResponse::withStatus(500, manifest142) << "update manifest %1 returned HTTP 500";
        QTest::newRow("204") << HttpResponse::withStatus(204) << "update manifest %1 returned HTTP 204";
        QTest::newRow("not JSON") << HttpResponse::text("<html>") << "";
        QTest::newRow("array") << HttpResponse::text("[1,2]") << "update manifest is not a JSON object";
        QTest::newRow("string") << HttpResponse::text("\"1.4.2\"") << "";
        // The version 9.0.0 would be offered if the type check passed, so the failure comes from
        // the string build.
        QTest::newRow("wrong type") << HttpResponse::text(expiring(R"({"version":"9.0.0","build":"12"})")) << "";
        QTest::newRow("no version") << HttpResponse::text(expiring(R"({"build":99})")) << "";
        // These manifests are not passed through expiring(): the malformed expiry is the only one
        // present.
        QTest::newRow("expires not RFC 3339") << HttpResponse::text(R"({"version":"9.0.0","expires":"1 May 2027"})") << "update manifest: expires is not an RFC 3339 time";
        QTest::newRow("expires without offset") << HttpResponse::text(R"({"version":"9.0.0","expires":"2027-05-01T00:00:00"})") << "update manifest: expires is not an RFC 3339 time";
        // Sizes must be whole numbers of bytes, so 1.5 is refused.
        QTest::newRow("fractional size") << HttpResponse::text(expiring(R"({"version":"9.0.0","size":{"linux":1.5}})")) << "update manifest: size.linux is not a number of bytes";
        // clang-format on
    }
    void failures() {
        QFETCH(HttpResponse, response);
        QFETCH(QString, message);
        serveSigned(QStringLiteral("/version.json"), response);
        const QString failure = failureOf(QStringLiteral("/version.json"));
        // On an unexpected success the sentinel is printed with the failure.
        QVERIFY2(failure != QStringLiteral("no failure"), qPrintable(failure));
        if (message.contains(QStringLiteral("%1"))) {
            message = message.arg(server->url(QStringLiteral("/version.json")).toString());
        }
        if (!message.isEmpty()) {
            QCOMPARE(failure, message);
        }
        // Every failure also makes the quiet check return nothing.
        QVERIFY(!test::await(service().check()));
    }

    void connectionRefusedFails() {
        // Keeps the address of the deleted server, so the request reaches a closed port and fails
        // to connect.
        const QUrl unused = server->url(QStringLiteral("/version.json"));
        delete server;
        server = nullptr;
        UpdateService gone(
            unused, [this] { return current; }, *http, prefs, trust());
        QVERIFY_THROWS_EXCEPTION(NetworkError, test::await(gone.checkOrThrow()));
        QVERIFY(!test::await(gone.check()));
        // Cleanup then deletes this new server rather than a null pointer.
        server = new HttpTestServer;
    }

    void providerFailureFailsTheCheck() {
        serveSigned(QStringLiteral("/version.json"),
                    HttpResponse::text(expiring("{\"version\":\"9.0.0\"}")));
        // The running-version callback throws. Its error reaches checkOrThrow(), and check() turns
        // it into an empty result.
        UpdateService failing(
            server->url(QStringLiteral("/version.json")),
            []() -> CurrentVersion { throw Error(QStringLiteral("no package info")); }, *http,
            prefs, trust());
        QVERIFY_THROWS_EXCEPTION(Error, test::await(failing.checkOrThrow()));
        QVERIFY(!test::await(failing.check()));
    }

    // Five redirects are followed; a sixth is not.
    void redirects_data() {
        QTest::addColumn<int>("hops");
        QTest::addColumn<bool>("followed");
        QTest::newRow("one") << 1 << true;
        QTest::newRow("five") << 5 << true;
        QTest::newRow("six") << 6 << false;
    }
    void redirects() {
        QFETCH(int, hops);
        QFETCH(bool, followed);
        const QByteArray manifest = expiring(R"({"version":"2.0.0","build":1})");
        server->route(QStringLiteral("/v0"), HttpResponse::text(manifest));
        // The signature sits beside the manifest's own address, not where it redirects.
        server->route(QStringLiteral("/v%1.minisig").arg(hops),
                      HttpResponse::text(test::signRelease(manifest)));
        // /vN redirects to /vN-1 down to /v0, odd hops with 302 and even ones with 301, so both
        // status codes are followed.
        for (int i = 1; i <= hops; ++i) {
            server->route(QStringLiteral("/v%1").arg(i),
                          HttpResponse::redirect(QByteArray("/v") + QByteArray::number(i - 1),
                                                 i % 2 ? 302 : 301));
        }
        const QString start = QStringLiteral("/v%1").arg(hops);
        if (followed) {
            const auto info = test::await(service(start).checkOrThrow());
            QVERIFY(info);
            QCOMPARE(info->version(), QStringLiteral("2.0.0"));
        } else {
            QVERIFY_THROWS_EXCEPTION(NetworkError, test::await(service(start).checkOrThrow()));
            // With six hops the chain is cut before /v0 is ever requested.
            QVERIFY(!server->requests().contains(QStringLiteral("/v0")));
        }
    }

    void manifestOverTheCap_data() {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<bool>("accepted");
        // Each oversized variant is one byte over the cap. They differ in how the length is
        // announced: not at all, by chunks, or by a Content-Length of 100 that the body exceeds.
        HttpResponse unannounced = HttpResponse::text(manifestOfSize(manifestSizeCap + 1));
        unannounced.announceLength = false;
        HttpResponse chunked = HttpResponse::text(manifestOfSize(manifestSizeCap + 1));
        chunked.announceLength = false;
        chunked.chunked = true;
        HttpResponse lyingLength = HttpResponse::text(manifestOfSize(manifestSizeCap + 1));
        lyingLength.contentLength = 100;
        lyingLength.chunked = true;
        // Far more than the cap, with no length: read whole, it would fill memory.
        HttpResponse endless = HttpResponse::stream(256LL * 1024 * 1024);
        endless.announceLength = false;
        // clang-format off
        QTest::newRow("exactly the cap") << HttpResponse::text(manifestOfSize(manifestSizeCap)) << true;
        QTest::newRow("one byte over, announced") << HttpResponse::text(manifestOfSize(manifestSizeCap + 1)) << false;
        QTest::newRow("one byte over, no length") << unannounced << false;
        QTest::newRow("one byte over, chunked") << chunked << false;
        QTest::newRow("over, announcing less") << lyingLength << false;
        QTest::newRow("endless body") << endless << false;
        // clang-format on
    }
    void manifestOverTheCap() {
        QFETCH(HttpResponse, response);
        QFETCH(bool, accepted);
        // Running 1.0.0 build 0 makes the padded 2.0.0 manifest newer, so an accepted body is
        // offered.
        current = {0, QStringLiteral("1.0.0")};
        serveSigned(QStringLiteral("/version.json"), response);
        if (accepted) {
            QCOMPARE(test::await(service().checkOrThrow())->version(), QStringLiteral("2.0.0"));
            return;
        }
        const QString expected =
            QStringLiteral("update manifest %1 is larger than 65536 bytes — refusing")
                .arg(server->url(QStringLiteral("/version.json")).toString());
        QCOMPARE(failureOf(QStringLiteral("/version.json")), expected);
        // The quiet check tells nobody, but leaves the reason in the diagnostic log.
        test::LogCapture log;
        QVERIFY(!test::await(service().check()));
        QCOMPARE(log.lines,
                 QStringList{QStringLiteral("Dovrel: update check failed: ") + expected});
    }

    void transportRule_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<bool>("allowed");
        // clang-format off
        QTest::newRow("https anywhere") << "https://updates.example/version.json" << true;
        QTest::newRow("http to 127.0.0.1") << "http://127.0.0.1:8787/version.json" << true;
        QTest::newRow("http to 127.255.0.9") << "http://127.255.0.9/version.json" << true;
        QTest::newRow("http to localhost") << "http://localhost:8787/version.json" << true;
        QTest::newRow("http to LOCALHOST") << "http://LOCALHOST/version.json" << true;
        QTest::newRow("http to ::1") << "http://[::1]:8787/version.json" << true;
        QTest::newRow("http to a name") << "http://updates.invalid/version.json" << false;
        QTest::newRow("http to TEST-NET") << "http://192.0.2.1/version.json" << false;
        QTest::newRow("http to 128.0.0.1") << "http://128.0.0.1/version.json" << false;
        QTest::newRow("http to 0.0.0.0") << "http://0.0.0.0/version.json" << false;
        // Only an exact loopback address or the exact name localhost qualifies, not a name that
        // starts like one.
        QTest::newRow("loopback-looking name") << "http://127.0.0.1.invalid/version.json" << false;
        QTest::newRow("localhost subdomain") << "http://localhost.invalid/version.json" << false;
        QTest::newRow("ftp") << "ftp://127.0.0.1/version.json" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        // clang-format on
    }
    void transportRule() {
        QFETCH(QString, uri);
        QFETCH(bool, allowed);
        // transportRefusal() returns a reason only when the URL is refused, so "no value" means
        // allowed.
        QCOMPARE(!transportRefusal(QUrl(uri)).has_value(), allowed);
    }

    void refusedBeforeAnyRequest_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("message");
        // clang-format off
        QTest::newRow("plain http to a name") << "http://updates.invalid/version.json"
            << "refusing plain http to http://updates.invalid/version.json: updates need https unless the server runs on this computer";
        QTest::newRow("plain http to TEST-NET") << "http://192.0.2.1:8787/version.json"
            << "refusing plain http to http://192.0.2.1:8787/version.json: updates need https unless the server runs on this computer";
        QTest::newRow("another scheme") << "ftp://127.0.0.1/version.json"
            << "refusing ftp://127.0.0.1/version.json: updates are fetched over https only";
        // clang-format on
    }
    void refusedBeforeAnyRequest() {
        QFETCH(QString, uri);
        QFETCH(QString, message);
        // Any request the client did make would reach the test server as its proxy, so
        // nothing leaves this computer and an attempt would show in its log.
        http->setProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server->port()));
        UpdateService remote(
            QUrl(uri), [this] { return current; }, *http, prefs, trust());
        try {
            test::await(remote.checkOrThrow());
            QFAIL("the check went ahead");
        } catch (const Error &error) {
            QCOMPARE(error.message(), message);
            // A transport refusal is raised as a NetworkError, like a failed connection.
            QVERIFY(dynamic_cast<const NetworkError *>(&error));
        }
        test::LogCapture log;
        QVERIFY(!test::await(remote.check()));
        QCOMPARE(log.lines, QStringList{QStringLiteral("Dovrel: update check failed: ") + message});
        // The server saw no request, neither direct nor through the proxy.
        QCOMPARE(server->requests(), QStringList());
    }

    void redirectOffTheOriginRefused_data() {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("refusedHop");
        // %1 is the port of a second server, %2 the manifest's own.
        // clang-format off
        QTest::newRow("another port") << "http://127.0.0.1:%1/version.json" << "/version.json";
        QTest::newRow("another host name for this computer") << "http://localhost:%2/version.json" << "/version.json";
        QTest::newRow("same origin, then another port") << "/hop" << "/hop";
        // clang-format on
    }
    // The manifest address redirects straight to the target. In the "/hop" row it goes to /hop on
    // the same server first, and /hop then redirects off the origin.
    void redirectOffTheOriginRefused() {
        QFETCH(QString, location);
        QFETCH(QString, refusedHop);
        HttpTestServer other;
        other.route(QStringLiteral("/version.json"),
                    HttpResponse::text(R"({"version":"9.0.0","build":1})"));
        const QString otherManifest =
            QStringLiteral("http://127.0.0.1:%1/version.json").arg(other.port());
        server->route(QStringLiteral("/hop"), HttpResponse::redirect(otherManifest.toUtf8()));
        const QString target = location.arg(other.port()).arg(server->port());
        server->route(QStringLiteral("/version.json"), HttpResponse::redirect(target.toUtf8()));
        // The message names the hop that left the origin and its absolute destination. For the
        // "/hop" row that destination is the second server's manifest.
        QCOMPARE(failureOf(QStringLiteral("/version.json")),
                 QStringLiteral("refusing the redirect from %1 to %2: it leaves the origin %3")
                     .arg(server->url(refusedHop).toString(),
                          target.startsWith(QLatin1Char('/')) ? otherManifest : target,
                          QString::fromLatin1(server->origin())));
        // The second server is never contacted.
        QCOMPARE(other.requests(), QStringList());
    }

    // An explicit charset is honored. JSON without one, in any letter case, is read as UTF-8.
    // Anything else is read as Latin-1, including a missing type or an unknown charset: "Ünï" in
    // UTF-8 bytes then decodes to more characters than three.
    void bodyCharset_data() {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        const QString umlaut = QStringLiteral("Ünï");
        // clang-format off
        QTest::newRow("json without charset is UTF-8") << QByteArray("application/json") << umlaut.toUtf8() << umlaut;
        QTest::newRow("json upper case") << QByteArray("Application/JSON") << umlaut.toUtf8() << umlaut;
        QTest::newRow("named latin-1") << QByteArray("application/json; charset=iso-8859-1") << umlaut.toLatin1() << umlaut;
        QTest::newRow("named utf-8 on text") << QByteArray("text/plain; charset=\"UTF-8\"") << umlaut.toUtf8() << umlaut;
        QTest::newRow("utf-16 named") << QByteArray("application/json;charset=utf-16le") << QByteArray(reinterpret_cast<const char *>(umlaut.utf16()), umlaut.size() * 2) << umlaut;
        QTest::newRow("text without charset is latin-1") << QByteArray("text/plain") << umlaut.toUtf8() << QString::fromLatin1(umlaut.toUtf8());
        QTest::newRow("no content type is latin-1") << QByteArray() << umlaut.toUtf8() << QString::fromLatin1(umlaut.toUtf8());
        QTest::newRow("unknown charset is latin-1") << QByteArray("application/json; charset=x-no-such") << umlaut.toUtf8() << QString::fromLatin1(umlaut.toUtf8());
        // clang-format on
    }
    void bodyCharset() {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        QCOMPARE(UpdateService::decodeBody(body, contentType), text);
    }

    // The same signed bytes are served twice. With HttpResponse::text's own content type the
    // feature reads "Ünïcode". Served as text/plain, it decodes as Latin-1. The signature covers
    // the bytes, so it holds both times.
    void charsetReachesTheNotes() {
        current = {0, QStringLiteral("1.0.0")};
        serveSigned(QStringLiteral("/version.json"), HttpResponse::text(manifest142));
        QCOMPARE(test::await(service().checkOrThrow())->features(),
                 QStringList{QStringLiteral("Ünïcode")});
        serveSigned(QStringLiteral("/version.json"), HttpResponse::text(manifest142, "text/plain"));
        QCOMPARE(test::await(service().checkOrThrow())->features(),
                 QStringList{QString::fromLatin1(QStringLiteral("Ünïcode").toUtf8())});
    }

    // The manifest lives at /version.json on the endpoint's host and port. wss maps to https, ws
    // to http, and any other scheme to https. Path, query, fragment and user info are dropped.
    void manifestUri_data() {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QString>("manifest");
        // clang-format off
        QTest::newRow("wss with port and path") << "wss://relay.example:8443/anything?q=1#f" << "https://relay.example:8443/version.json";
        QTest::newRow("wss default port") << "wss://relay.example" << "https://relay.example/version.json";
        QTest::newRow("ws") << "ws://127.0.0.1:8787/" << "http://127.0.0.1:8787/version.json";
        QTest::newRow("user info dropped") << "wss://user:pw@relay.example/x" << "https://relay.example/version.json";
        // An explicitly written default port is kept in the text of the URL.
        QTest::newRow("explicit default port kept") << "wss://relay.example:443/" << "https://relay.example:443/version.json";
        QTest::newRow("other scheme is https") << "http://relay.example/" << "https://relay.example/version.json";
        // clang-format on
    }
    void manifestUri() {
        QFETCH(QString, endpoint);
        QFETCH(QString, manifest);
        QCOMPARE(UpdateService::manifestUriFor(QUrl(endpoint)).toString(), manifest);
    }

    // A relative reference resolves against the manifest URL. An absolute one must have the
    // manifest's scheme, host and port. Port 443 counts as the default, and scheme and host
    // compare case-insensitively. A leading '!' marks the expected error message.
    void artifactOrigin_data() {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("result");
        // clang-format off
        QTest::newRow("relative") << "https://h/version.json" << "downloads/setup.exe" << "https://h/downloads/setup.exe";
        QTest::newRow("absolute path") << "https://h:8443/a/version.json" << "/d/x.deb" << "https://h:8443/d/x.deb";
        QTest::newRow("same origin") << "https://h/version.json" << "https://h/x" << "https://h/x";
        QTest::newRow("explicit default port") << "https://h/version.json" << "https://h:443/x" << "https://h:443/x";
        QTest::newRow("case of scheme and host") << "https://h/version.json" << "HTTPS://H/x" << "https://h/x";
        QTest::newRow("plain http") << "https://h/version.json" << "http://h/x" << "!update artifact origin http://h:80 is not the manifest origin — refusing";
        QTest::newRow("other host") << "https://h/version.json" << "https://evil.example/x" << "!update artifact origin https://evil.example:443 is not the manifest origin — refusing";
        QTest::newRow("other port") << "http://127.0.0.1:8787/version.json" << "http://127.0.0.1:8788/x" << "!update artifact origin http://127.0.0.1:8788 is not the manifest origin — refusing";
        // "//host" keeps the manifest's scheme but switches the host, so it is refused like any
        // other host.
        QTest::newRow("network-path reference") << "https://h/version.json" << "//evil.example/x" << "!update artifact origin https://evil.example:443 is not the manifest origin — refusing";
        // clang-format on
    }
    void artifactOrigin() {
        QFETCH(QString, manifest);
        QFETCH(QString, reference);
        QFETCH(QString, result);
        UpdateService updates(
            QUrl(manifest), [this] { return current; }, *http, prefs, trust());
        if (result.startsWith(QLatin1Char('!'))) {
            try {
                (void)updates.artifactUri(reference);
                QFAIL("accepted");
            } catch (const Error &error) {
                QCOMPARE(error.message(), result.mid(1));
            }
        } else {
            QCOMPARE(updates.artifactUri(reference), QUrl(result));
        }
    }

    // One dismissal key is stored under "dovrel.update.dismissed". A later dismissal replaces it,
    // and only an exact match counts: 1.4.2+38 and 1.4.2 differ from 1.4.2+37. When the
    // preferences store fails, dismiss() and isDismissed() both throw.
    void dismissal() {
        UpdateService updates = service();
        QVERIFY(!updates.isDismissed(QStringLiteral("1.4.2+37")));
        updates.dismiss(QStringLiteral("1.4.2+37"));
        QCOMPARE(prefs->values.at(QStringLiteral("dovrel.update.dismissed")),
                 QStringLiteral("1.4.2+37"));
        QVERIFY(updates.isDismissed(QStringLiteral("1.4.2+37")));
        QVERIFY(!updates.isDismissed(QStringLiteral("1.4.2+38")));
        QVERIFY(!updates.isDismissed(QStringLiteral("1.4.2")));
        updates.dismiss(QStringLiteral("1.5.0+1"));
        QVERIFY(!updates.isDismissed(QStringLiteral("1.4.2+37")));
        prefs->failing = true;
        QVERIFY_THROWS_EXCEPTION(Error, updates.dismiss(QStringLiteral("x")));
        QVERIFY_THROWS_EXCEPTION(Error, (void)updates.isDismissed(QStringLiteral("x")));
    }

    // Both checks are started before either is awaited, and each must get its own offer.
    void concurrentChecksEachGetTheirAnswer() {
        current = {0, QStringLiteral("1.0.0")};
        serveSigned(QStringLiteral("/version.json"), HttpResponse::text(manifest142));
        const UpdateService updates = service();
        auto first = updates.checkOrThrow();
        auto second = updates.checkOrThrow();
        QCOMPARE(test::await(std::move(first))->version(), QStringLiteral("1.4.2"));
        QCOMPARE(test::await(std::move(second))->version(), QStringLiteral("1.4.2"));
        // Each fetched the manifest and its signature.
        QCOMPARE(server->requests().size(), 4);
    }
};

QTEST_GUILESS_MAIN(TstUpdateService)
#include "tst_update_service.moc"
