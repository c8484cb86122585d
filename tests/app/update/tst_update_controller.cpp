// The update controller against a real HTTP server on 127.0.0.1: the start-up and
// manual checks, the dismissal, the install and its messages, and the sheet's state.
#include "app/update_controller.h"
#include "app/update_sheet_model.h"
#include "dovrel/config.h"
#include "http_test_server.h"
#include "platform/updater/desktop_updater.h"
#include "platform/updater/update_errors.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/memory_preferences.h"
#include "support/release_signer.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using dovrel::test::HttpResponse;
using dovrel::test::HttpTestServer;

namespace {

// The 50,000-byte body served for every package route; the "size missing" row of runUpdate removes
// the literal text 50000 from its manifest, so that row depends on this size.
const QByteArray package = HttpTestServer::generated(0, 50'000);
// Lower-case hex of the package's SHA-256; the first runUpdate row passes it upper-cased and still
// expects success, so the digest comparison must ignore case.
const QString packageSha =
    QString::fromLatin1(QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());

/// What the tests' clock says: the manifests below expire after it unless they say so.
const QDateTime testNow = QDateTime(QDate(2027, 1, 1), QTime(12, 0), Qt::UTC);
// The expiry put into manifests; the "expired" sheet row replaces this exact text, so it must
// appear verbatim in what linuxRelease builds.
const QByteArray later = "2027-03-01T00:00:00Z";

/// A manifest with an expiry after testNow in front of the given members.
QByteArray expiring(const QByteArray &members) {
    // Drops the first character of members, which must be the opening brace of a JSON object:
    // {"version":"2.0.0"} becomes {"expires":"2027-03-01T00:00:00Z","version":"2.0.0"}.
    return QByteArray(R"({"expires":")") + later + R"(",)" + members.mid(1);
}

// Text that is not a JSON object parses to an empty QJsonObject, so UpdateInfo::fromJson then
// receives an object with no members.
UpdateInfo release(const QByteArray &json) {
    return UpdateInfo::fromJson(QJsonDocument::fromJson(json).object());
}

/// Release 2.0.0 of the test package for Linux, as a verified manifest describes it.
QByteArray linuxRelease(const QString &digest = packageSha) {
    // The digest parameter lets the sheet tests offer a wrong digest while every other member
    // stays valid; the size member is always the real package size.
    return expiring(R"({"version":"2.0.0","linux":"downloads/dovrel.deb","sha256":{"linux":")" +
                    digest.toUtf8() + R"("},"size":{"linux":)" +
                    QByteArray::number(package.size()) + "}}");
}

} // namespace

// Each test slot gets a fresh server, preference store and temporary directory from init, and
// builds its controller through dependencies, which pins the current version and clock and
// replaces process starts and exits with entries in steps.
class TstUpdateController : public QObject {
    Q_OBJECT

    HttpTestServer *server = nullptr;
    // Shared with each controller through deps.preferences, so tests can preset values, read what
    // the controller wrote, count writes and switch failing on and off while a controller is
    // alive.
    std::shared_ptr<test::MemoryPreferences> prefs;
    // Holds the tmp and cache directories that the updater hooks hand out; reset in cleanup so
    // each test starts with an empty tree.
    std::unique_ptr<QTemporaryDir> dir;
    // One entry per hooked process start, as "program arguments", and per exit, as "exit N";
    // runUpdate matches them against patterns, and several tests require it to stay empty.
    QStringList steps;
    // The platform given to the DesktopUpdater hooks, kept apart from deps.platform; runUpdate
    // sets both from the row so the controller and the updater agree.
    std::optional<UpdatePlatform> platformOfUpdater;

    UpdateController::Dependencies dependencies(UpdatePlatform platform = UpdatePlatform::Linux) {
        UpdateController::Dependencies deps;
        deps.preferences = prefs;
        deps.relayEndpoint = QUrl(QStringLiteral("ws://127.0.0.1:%1/relay").arg(server->port()));
        // Version 1.4.2, build 37: the start-up rows offer a release only when its build is above
        // 37.
        deps.currentVersion = [] { return CurrentVersion{37, QStringLiteral("1.4.2")}; };
        deps.platform = platform;
        deps.releaseKeys = releaseKeys();
        // A fixed clock makes every expiry check deterministic: later is two months after it, and
        // the "expired while offered" row's expiry is one hour before it.
        deps.now = [] { return testNow; };
        // A factory rather than an updater: hooks.platform is read from platformOfUpdater each
        // time the controller asks for an updater, so a value set before construction takes
        // effect.
        deps.platformUpdater = [this] {
            DesktopUpdater::Hooks hooks = DesktopUpdater::systemHooks();
            // Records the command and returns an already finished task, so the install goes on as
            // if the program had started without anything being launched.
            hooks.startProcess = [this](QString program, QStringList arguments) {
                steps.append(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
                return done();
            };
            // Records the status instead of ending the test process; the Windows row expects "exit
            // 0" right after the installer starts.
            hooks.exit = [this](int status) {
                steps.append(QStringLiteral("exit %1").arg(status));
            };
            // Windows installers are written below this directory, as the "%1/tmp/<new>" pattern
            // in runUpdate expects.
            hooks.temporaryDirectory = [this] { return dir->filePath(QStringLiteral("tmp")); };
            // Linux packages are written below this directory; failing tests check that nothing is
            // left in it.
            hooks.cacheDirectory = [this] { return dir->filePath(QStringLiteral("cache")); };
            hooks.platform = platformOfUpdater;
            return std::make_unique<DesktopUpdater>(std::move(hooks));
        };
        return deps;
    }
    // A task that completes at once, returned by the startProcess hook.
    static QCoro::Task<> done() { co_return; }
    /// Serves the response and its body's signature beside it.
    void serveSigned(const QString &path, const HttpResponse &response,
                     test::TestKey key = test::TestKey::Primary) {
        // Routes the response, then its .minisig beside it, signed over the response body with the
        // given key; a later route for the same path must replace the earlier one, since
        // manualCheck serves /version.json several times.
        server->route(path, response);
        server->route(path + QStringLiteral(".minisig"),
                      HttpResponse::text(test::signRelease(response.body, key)));
    }
    /// Serves the manifest with an expiry added, signed.
    void serve(const QByteArray &manifest) {
        // Every manifest is served at /version.json, with the expiry added before signing so the
        // signature covers the expiry.
        serveSigned(QStringLiteral("/version.json"), HttpResponse::text(expiring(manifest)));
    }

private Q_SLOTS:
    // QtTest runs init before each test function and each data row, so every row gets a new
    // server, store and directory.
    void init() {
        server = new HttpTestServer;
        // The genuine package and its signature, and the ways a served one can be wrong.
        serveSigned(QStringLiteral("/downloads/dovrel.deb"), HttpResponse::text(package));
        // Signed with the backup key; the runUpdate row expects this package to install like the
        // primary-signed one.
        serveSigned(QStringLiteral("/downloads/backup.deb"), HttpResponse::text(package),
                    test::TestKey::Backup);
        // Signed with a key the controller doesn't hold; expected to fail with the UnknownKey
        // verdict.
        serveSigned(QStringLiteral("/downloads/stranger.deb"), HttpResponse::text(package),
                    test::TestKey::Stranger);
        // No .minisig route, so the install finds no signature for this package.
        server->route(QStringLiteral("/downloads/unsigned.deb"), HttpResponse::text(package));
        // Flips the lowest bit of the byte at index 25,000 while the signature below still covers
        // the untouched package; runUpdate expects the digest error for it, naming changedSha.
        QByteArray changed = package;
        changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 1);
        server->route(QStringLiteral("/downloads/changed.deb"), HttpResponse::text(changed));
        server->route(QStringLiteral("/downloads/changed.deb.minisig"),
                      HttpResponse::text(test::signRelease(package)));
        // Changes one character near the end of the signature's second line: 'A' becomes 'B' and
        // anything else becomes 'A', so it always differs; the package itself is untouched and the
        // row expects BadSignature.
        QList<QByteArray> lines = test::signRelease(package).split('\n');
        lines[1][lines[1].size() - 6] = lines[1][lines[1].size() - 6] == 'A' ? 'B' : 'A';
        server->route(QStringLiteral("/downloads/resigned.deb"), HttpResponse::text(package));
        server->route(QStringLiteral("/downloads/resigned.deb.minisig"),
                      HttpResponse::text(lines.join('\n')));
        // Fresh preferences with no dismissal and no failure, so no state carries over between
        // rows.
        prefs = std::make_shared<test::MemoryPreferences>();
        dir = std::make_unique<QTemporaryDir>();
        steps.clear();
        // Linux by default; only runUpdate changes it.
        platformOfUpdater = UpdatePlatform::Linux;
    }
    // Deleting the server closes its routes; resetting dir removes everything the updater wrote.
    void cleanup() {
        delete server;
        dir.reset();
    }

    // The program-wide updater is made once per process, so this is the only slot here that calls
    // setUpdaterDependencies.
    void programWideUpdater() {
        QVERIFY(UpdateController::setUpdaterDependencies(dependencies()));
        UpdateController &first = UpdateController::updater();
        QCOMPARE(&UpdateController::updater(), &first);
        // The singleton's manifest points at this test's server, which shows it was built from the
        // dependencies just given.
        QCOMPARE(first.service().manifestUri().port(), server->port());
        // Made once: later dependencies are refused.
        QVERIFY(!UpdateController::setUpdaterDependencies(dependencies()));
    }

    // Checks the values used outside tests: Linux as the platform, a valid relay endpoint, and the
    // version and build taken from config.
    void standardDependencies() {
        const UpdateController::Dependencies standard = UpdateController::Dependencies::standard();
        QCOMPARE(standard.platform, std::optional(UpdatePlatform::Linux));
        QVERIFY(standard.relayEndpoint.isValid());
        const CurrentVersion current = standard.currentVersion();
        QCOMPARE(current.version, QString::fromUtf8(config::version));
        QCOMPARE(current.build, config::buildNumber);
    }

    // Same host and port as the relay, with the http scheme and the path /version.json.
    void manifestNextToTheRelay() {
        UpdateController controller(dependencies());
        QCOMPARE(controller.service().manifestUri(),
                 QUrl(QStringLiteral("http://127.0.0.1:%1/version.json").arg(server->port())));
    }

    // The current release is 1.4.2+37 and a dismissal is stored as "version+build", so only the
    // exact text "1.4.2+38" hides the newer build.
    void startupCheck_data() {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("dismissed");
        QTest::addColumn<bool>("failingStore");
        QTest::addColumn<bool>("offered");
        // The same version with a higher build counts as newer.
        const QByteArray newer = R"({"version":"1.4.2","build":38})";
        // clang-format off
        QTest::newRow("newer") << newer << "" << false << true;
        QTest::newRow("newer, another release dismissed") << newer << "1.4.2+37" << false << true;
        QTest::newRow("newer, this release dismissed") << newer << "1.4.2+38" << false << false;
        QTest::newRow("same") << QByteArray(R"({"version":"1.4.2","build":37})") << "" << false << false;
        // The version is a number instead of a string, so the manifest doesn't parse as a release
        // and nothing is offered.
        QTest::newRow("broken manifest") << QByteArray(R"({"version":2})") << "" << false << false;
        // With a failing store the start-up check offers nothing, even though the release is
        // newer.
        QTest::newRow("store fails") << newer << "" << true << false;
        // clang-format on
    }
    void startupCheck() {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, dismissed);
        QFETCH(bool, failingStore);
        QFETCH(bool, offered);
        serve(manifest);
        if (!dismissed.isEmpty()) {
            // Set before construction, as if an earlier run had dismissed that release.
            prefs->values[UpdateService::dismissedKey] = dismissed;
        }
        prefs->failing = failingStore;
        UpdateController controller(dependencies());
        // The spy starts after construction, so it counts only what the start-up check emits: one
        // signal when a release is offered, none otherwise.
        QSignalSpy changed(&controller, &UpdateController::availableChanged);
        test::await(controller.checkOnStartup());
        QCOMPARE(controller.available().valid(), offered);
        QCOMPARE(changed.size(), offered ? 1 : 0);
        if (offered) {
            QCOMPARE(controller.available().version(), QStringLiteral("1.4.2"));
            QCOMPARE(controller.available().build(), 38);
        }
    }

    // One controller goes through a sequence, so each step also shows what an earlier result
    // leaves behind.
    void manualCheck() {
        UpdateController controller(dependencies());
        // A failure and "nothing newer" leave an offered release alone.
        server->route(QStringLiteral("/version.json"), HttpResponse::withStatus(404));
        QCOMPARE(test::await(controller.checkNow()), CheckResult::failed);
        serve(R"({"version":"1.4.2","build":37})");
        QCOMPARE(test::await(controller.checkNow()), CheckResult::upToDate);
        QVERIFY(!controller.available().valid());

        // The manual check ignores the dismissal.
        prefs->values[UpdateService::dismissedKey] = QStringLiteral("1.5.0+1");
        serve(R"({"version":"1.5.0","build":1})");
        QCOMPARE(test::await(controller.checkNow()), CheckResult::updateAvailable);
        QCOMPARE(controller.available().version(), QStringLiteral("1.5.0"));

        // "Up to date" and a failed check both leave the already offered 1.5.0 in place.
        serve(R"({"version":"1.4.2","build":37})");
        QCOMPARE(test::await(controller.checkNow()), CheckResult::upToDate);
        QCOMPARE(controller.available().version(), QStringLiteral("1.5.0"));
        server->route(QStringLiteral("/version.json"), HttpResponse::withStatus(500));
        QCOMPARE(test::await(controller.checkNow()), CheckResult::failed);
        QCOMPARE(controller.available().version(), QStringLiteral("1.5.0"));
    }

    // The %1 in a reason is replaced by the manifest address at run time; the "not JSON" reason
    // ends at the colon because only its prefix is compared.
    void failedCheckSaysWhyInTheLog_data() {
        QTest::addColumn<HttpResponse>("response");
        QTest::addColumn<QString>("reason"); // %1: the manifest's address
        // clang-format off
        QTest::newRow("missing") << HttpResponse::withStatus(404, "private page") << "update manifest %1 returned HTTP 404";
        QTest::newRow("server error") << HttpResponse::withStatus(500, "private page") << "update manifest %1 returned HTTP 500";
        // Signed like a real manifest, so it passes the signature step and then fails to parse.
        QTest::newRow("not JSON") << HttpResponse::text("private page") << "update manifest is not JSON: ";
        // clang-format on
    }
    // "Couldn't check for updates." is all the page says; the log says why, also where
    // debug output is hidden by default, and never what the server sent.
    void failedCheckSaysWhyInTheLog() {
        QFETCH(HttpResponse, response);
        QFETCH(QString, reason);
        serveSigned(QStringLiteral("/version.json"), response);
        UpdateController controller(dependencies());
        // With debug output hidden in every category, the two lines must still be logged, so the
        // failure is reported above debug level.
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
        // The guard restores the default rules even when a QCOMPARE below returns early.
        const auto defaultRulesAfter = qScopeGuard([] { QLoggingCategory::setFilterRules({}); });
        test::LogCapture log;
        // The start-up check and the manual check each log one failure, which gives the two lines
        // compared below.
        test::await(controller.checkOnStartup());
        QCOMPARE(test::await(controller.checkNow()), CheckResult::failed);
        if (reason.contains(QStringLiteral("%1"))) {
            reason = reason.arg(controller.service().manifestUri().toString());
        }
        QCOMPARE(log.lines.size(), 2);
        for (const QString &line : std::as_const(log.lines)) {
            QVERIFY2(line.startsWith(QStringLiteral("Dovrel: update check failed: ") + reason),
                     qPrintable(line));
            // Every response body contains "private", so this proves no line quotes what the
            // server sent.
            QVERIFY2(!line.contains(QStringLiteral("private")), qPrintable(line));
        }
    }

    // A dismissal written by one controller must hide the release from the next, because both
    // share prefs.
    void dismissThenRestart() {
        serve(R"({"version":"1.4.2","build":38})");
        {
            UpdateController first(dependencies());
            test::await(first.checkOnStartup());
            QVERIFY(first.available().valid());
            QSignalSpy changed(&first, &UpdateController::availableChanged);
            // Dismissing emits one change, clears the offer and stores "1.4.2+38".
            first.dismiss();
            QCOMPARE(changed.size(), 1);
            QVERIFY(!first.available().valid());
            QCOMPARE(prefs->values.at(UpdateService::dismissedKey), QStringLiteral("1.4.2+38"));
        }
        UpdateController next(dependencies());
        test::await(next.checkOnStartup());
        QVERIFY(!next.available().valid());
        // The manual check still offers the dismissed release.
        QCOMPARE(test::await(next.checkNow()), CheckResult::updateAvailable);
        QVERIFY(next.available().valid());

        // A later build of the same version is offered again.
        serve(R"({"version":"1.4.2","build":39})");
        UpdateController later(dependencies());
        test::await(later.checkOnStartup());
        QCOMPARE(later.available().build(), 39);
    }

    // When the store fails, the dismissal doesn't take effect and the release stays offered, so
    // the user can try again.
    void dismissWithFailingStoreKeepsTheRelease() {
        serve(R"({"version":"1.4.2","build":38})");
        UpdateController controller(dependencies());
        test::await(controller.checkOnStartup());
        prefs->failing = true;
        controller.dismiss();
        QVERIFY(controller.available().valid());
        prefs->failing = false;
        const int writes = prefs->writes;
        // The first dismiss writes once and clears the offer; the second has nothing to dismiss
        // and writes nothing, hence writes + 1.
        controller.dismiss();
        controller.dismiss();
        QVERIFY(!controller.available().valid());
        QCOMPARE(prefs->writes, writes + 1);
    }

    // Each row gives a manifest, a platform number (-1 for none), the expected error text (empty
    // on success) and the expected process steps.
    void runUpdate_data() {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<int>("platform");
        QTest::addColumn<QString>("failure");
        QTest::addColumn<QStringList>("expectedSteps");
        // A release 2.0.0 with one artifact reference, one digest and one size.
        const auto manifest = [](const char *where, const char *reference, const char *digestFor,
                                 const QString &digest, qint64 size = package.size(),
                                 const QByteArray &expires = later) {
            // QJsonObject keeps its keys sorted and Compact output has no spaces, so the text
            // contains ,"size":{"linux":50000} exactly, which the "size missing" row removes.
            QJsonObject json{{QStringLiteral("version"), QStringLiteral("2.0.0")},
                             {QStringLiteral("expires"), QString::fromLatin1(expires)}};
            json.insert(QLatin1String(where), QLatin1String(reference));
            json.insert(QStringLiteral("sha256"), QJsonObject{{QLatin1String(digestFor), digest}});
            json.insert(QStringLiteral("size"),
                        QJsonObject{{QLatin1String(digestFor), double(size)}});
            return QJsonDocument(json).toJson(QJsonDocument::Compact);
        };
        // Platforms travel as ints in the data table; runUpdate turns -1 into no platform.
        const int linux = int(UpdatePlatform::Linux);
        const int windows = int(UpdatePlatform::Windows);
        const char *deb = "downloads/dovrel.deb";
        // Sixty-four hex digits, the right length for SHA-256 but not the package's digest.
        const QString wrong(64, QLatin1Char('a'));
        const QString unavailable = UpdateController::unavailableMessage;
        const QString missing = UpdateController::missingHashMessage;
        const auto refused = [](const char *check) {
            return QStringLiteral("update refused: ") + QString::fromUtf8(check);
        };
        // Rebuilds the same changed bytes as init to know the digest the download will report.
        QByteArray changed = package;
        changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 1);
        const QString changedSha = QString::fromLatin1(
            QCryptographicHash::hash(changed, QCryptographicHash::Sha256).toHex());
        // %1 and <new> are placeholders that runUpdate turns into the test directory and a pattern
        // for the per-download directory.
        const QStringList handedOver{QStringLiteral("xdg-open %1/cache/<new>/dovrel-update.deb")};
        // clang-format off
        QTest::newRow("linux hands the package over")
            << manifest("linux", deb, "linux", packageSha.toUpper()) << linux << QString() << handedOver;
        QTest::newRow("package signed by the backup key")
            << manifest("linux", "downloads/backup.deb", "linux", packageSha) << linux << QString() << handedOver;
        // A reference with a leading slash reaches the same server path; the file is written as
        // Dovrel-Setup.exe under tmp, then the app exits with status 0.
        QTest::newRow("windows starts the installer and exits")
            << manifest("windows", "/downloads/dovrel.deb", "windows", packageSha) << windows << QString()
            << QStringList{QStringLiteral("%1/tmp/<new>/Dovrel-Setup.exe /SILENT /CLOSEAPPLICATIONS /NORESTART"),
                           QStringLiteral("exit 0")};
        // The manifest names only a Windows artifact while the controller runs as Linux.
        QTest::newRow("no reference for this platform")
            << manifest("windows", deb, "windows", packageSha) << linux << unavailable << QStringList();
        QTest::newRow("no in-app update at all")
            << manifest("linux", deb, "linux", packageSha) << -1 << unavailable << QStringList();
        // The digest is keyed to windows while the artifact is for linux, so the linux digest is
        // missing.
        QTest::newRow("digest missing")
            << manifest("linux", deb, "windows", packageSha) << linux << missing << QStringList();
        // An empty digest is treated the same as a missing one.
        QTest::newRow("digest empty")
            << manifest("linux", deb, "linux", QString()) << linux << missing << QStringList();
        // An absolute reference to another host is refused; the message spells out the default
        // port 80 of that origin.
        QTest::newRow("other origin")
            << manifest("linux", "http://127.0.0.2/x.deb", "linux", packageSha) << linux
            << QStringLiteral("update artifact origin http://127.0.0.2:80 is not the manifest origin — refusing")
            << QStringList();
        // The package downloads, then its digest is compared: expected is the manifest's, got is
        // the package's.
        QTest::newRow("sha256 mismatch")
            << manifest("linux", deb, "linux", wrong) << linux
            << QStringLiteral("update artifact failed its integrity check (expected %1, got %2) — refusing to install").arg(wrong, packageSha)
            << QStringList();
        QTest::newRow("changed package byte")
            << manifest("linux", "downloads/changed.deb", "linux", packageSha) << linux
            << QStringLiteral("update artifact failed its integrity check (expected %1, got %2) — refusing to install").arg(packageSha, changedSha)
            << QStringList();
        QTest::newRow("changed package signature")
            << manifest("linux", "downloads/resigned.deb", "linux", packageSha) << linux
            << refused("package signature: ") + describe(SignatureVerdict::BadSignature) << QStringList();
        QTest::newRow("package signed by a key not compiled in")
            << manifest("linux", "downloads/stranger.deb", "linux", packageSha) << linux
            << refused("package signature: ") + describe(SignatureVerdict::UnknownKey) << QStringList();
        QTest::newRow("unsigned package")
            << manifest("linux", "downloads/unsigned.deb", "linux", packageSha) << linux
            << refused("unsigned (no unsigned.deb.minisig)") << QStringList();
        // "Announced" is the served package size and "the release says" is the manifest's: 50,000
        // against 50,001 here, 50,000 against 49,999 in the next row.
        QTest::newRow("size larger than served")
            << manifest("linux", deb, "linux", packageSha, package.size() + 1) << linux
            << QStringLiteral("update download failed: size mismatch (%1 bytes announced, the release says %2)").arg(package.size()).arg(package.size() + 1)
            << QStringList();
        QTest::newRow("size smaller than served")
            << manifest("linux", deb, "linux", packageSha, package.size() - 1) << linux
            << QStringLiteral("update download failed: size mismatch (%1 bytes announced, the release says %2)").arg(package.size()).arg(package.size() - 1)
            << QStringList();
        // With the size object removed the install is refused before it starts.
        QTest::newRow("size missing")
            << QByteArray(manifest("linux", deb, "linux", packageSha)).replace(",\"size\":{\"linux\":50000}", "") << linux
            << refused("no size for this platform's package") << QStringList();
        // Expires at 11:00 on the test day, one hour before testNow, so a release that has already
        // been offered is still refused.
        QTest::newRow("expired while offered")
            << manifest("linux", deb, "linux", packageSha, package.size(), "2027-01-01T11:00:00Z") << linux
            << refused("expired manifest") << QStringList();
        // clang-format on
    }
    // The manifest is parsed and passed straight to runUpdate without being served, so only the
    // artifact and its signature are fetched.
    void runUpdate() {
        QFETCH(QByteArray, manifest);
        QFETCH(int, platform);
        QFETCH(QString, failure);
        QFETCH(QStringList, expectedSteps);
        UpdateController::Dependencies deps = dependencies();
        // Turns -1 into no platform and gives the same value to the updater hooks through
        // platformOfUpdater.
        deps.platform =
            platform < 0 ? std::nullopt : std::optional(static_cast<UpdatePlatform>(platform));
        platformOfUpdater = deps.platform;
        UpdateController controller(std::move(deps));
        QString message;
        try {
            test::await(controller.runUpdate(release(manifest), {}));
        } catch (const Error &error) {
            // An empty message means success, matching the rows whose failure is an empty QString.
            message = error.message();
        }
        QCOMPARE(message, failure);
        // %1 is the test directory, <new> the directory made for one download.
        QCOMPARE(steps.size(), expectedSteps.size());
        for (qsizetype i = 0; i < steps.size(); ++i) {
            // Escapes the whole step, then swaps the escaped "<new>" for dovrel-update-[^/]+ and
            // the escaped "%1" for the escaped test directory, so
            // "%1/cache/<new>/dovrel-update.deb" matches a path in any dovrel-update- directory of
            // the cache.
            const QString pattern =
                QRegularExpression::escape(expectedSteps.at(i))
                    .replace(QRegularExpression::escape(QStringLiteral("<new>")),
                             QStringLiteral("dovrel-update-[^/]+"))
                    .replace(QRegularExpression::escape(QStringLiteral("%1")),
                             QRegularExpression::escape(dir->path()));
            // Anchored at both ends, so extra arguments or a different directory make the step
            // fail.
            QVERIFY2(QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$'))
                         .match(steps.at(i))
                         .hasMatch(),
                     qPrintable(steps.at(i)));
        }
        // Hidden entries are listed too, so no partial or temporary file survives a refusal.
        if (!failure.isEmpty()) {
            // Whatever was fetched, nothing of it is left for anyone to open.
            QCOMPARE(QDir(dir->filePath(QStringLiteral("cache")))
                         .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList());
        }
    }

    // No progress shows "Update now", exactly 0.0 shows "Starting…", and anything else shows the
    // percentage rounded half away from zero and not capped: 0.004 gives 0%, 0.005 gives 1%, 0.125
    // gives 13%, 1.25 gives 125%.
    void buttonLabel_data() {
        QTest::addColumn<QVariant>("progress");
        QTest::addColumn<QString>("label");
        // clang-format off
        QTest::newRow("idle") << QVariant() << "Update now";
        QTest::newRow("started") << QVariant(0.0) << "Starting…";
        QTest::newRow("0.004") << QVariant(0.004) << "Downloading 0%";
        QTest::newRow("0.005 rounds up") << QVariant(0.005) << "Downloading 1%";
        QTest::newRow("0.125 half away from zero") << QVariant(0.125) << "Downloading 13%";
        QTest::newRow("0.5") << QVariant(0.5) << "Downloading 50%";
        QTest::newRow("0.999") << QVariant(0.999) << "Downloading 100%";
        QTest::newRow("done") << QVariant(1.0) << "Downloading 100%";
        QTest::newRow("more than announced") << QVariant(1.25) << "Downloading 125%";
        // clang-format on
    }
    void buttonLabel() {
        QFETCH(QVariant, progress);
        QFETCH(QString, label);
        // An invalid QVariant stands for no progress at all, as in the "idle" row.
        const std::optional<double> value =
            progress.isValid() ? std::optional(progress.toDouble()) : std::nullopt;
        QCOMPARE(UpdateSheetModel::buttonLabelFor(value), label);
    }

    // Each row pairs what the sheet shows with the start of the single failure the log records; a
    // row ending in a newline requires the first line of that entry to end there.
    void sheetMessagesAndLog_data() {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("logged");
        const QString deb = QStringLiteral("downloads/dovrel.deb");
        // clang-format off
        QTest::newRow("no reference") << expiring(R"({"version":"2.0.0"})")
            << "Couldn't update. Try again, or download from the site."
            << "In-app update failed: In-app update unavailable on this platform\n";
        // This manifest carries no expiry, and the expected failure is still the missing hash.
        QTest::newRow("no digest") << (QStringLiteral(R"({"version":"2.0.0","linux":")") + deb + QStringLiteral(R"("})")).toUtf8()
            << "Couldn't update. Try again, or download from the site."
            << "In-app update failed: Update manifest is missing its integrity hash";
        // A well-formed digest that doesn't match the package, so the download is rejected as
        // tampered.
        QTest::newRow("tampered") << linuxRelease(QString(64, QLatin1Char('b')))
            << "This update couldn't be verified. Please download it from the site instead."
            << "In-app update failed: update artifact failed its integrity check (expected bbbb";
        // Changes only the artifact reference, since "dovrel.deb" occurs once in the manifest.
        QTest::newRow("package signed by a stranger") << QByteArray(linuxRelease()).replace("dovrel.deb", "stranger.deb")
            << "Couldn't update. Try again, or download from the site."
            << QStringLiteral("In-app update failed: update refused: package signature: ") + describe(SignatureVerdict::UnknownKey) + QLatin1Char('\n');
        // Moves the expiry to before testNow.
        QTest::newRow("expired") << QByteArray(linuxRelease()).replace(later, "2026-12-31T00:00:00Z")
            << "Couldn't update. Try again, or download from the site."
            << "In-app update failed: update refused: expired manifest\n";
        // clang-format on
    }
    // Drives the install through the sheet and watches its labels, its error text and the log
    // until installing turns false.
    void sheetMessagesAndLog() {
        QFETCH(QByteArray, manifest);
        QFETCH(QString, shown);
        QFETCH(QString, logged);
        UpdateController controller(dependencies());
        UpdateSheetModel sheet;
        sheet.setController(&controller);
        sheet.setRelease(UpdateRelease(release(manifest)));
        QStringList labels;
        // Records the button label at each state change, so the first and last labels show the
        // start and the return to idle.
        connect(&sheet, &UpdateSheetModel::stateChanged, this,
                [&] { labels.append(sheet.buttonLabel()); });
        test::LogCapture log;
        sheet.update();
        // QTRY_VERIFY spins the event loop until the install ends or the timeout passes.
        QTRY_VERIFY(!sheet.installing());
        QCOMPARE(labels.first(), QStringLiteral("Starting…"));
        QCOMPARE(labels.last(), QStringLiteral("Update now"));
        QCOMPARE(sheet.error(), shown);
        QCOMPARE(sheet.buttonLabel(), QStringLiteral("Update now"));
        const QStringList failures = log.failures();
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().startsWith(logged), qPrintable(failures.first()));
        // The log entry spans more than one line, as the rows' trailing newlines expect.
        QVERIFY(failures.first().contains(QLatin1Char('\n')));
        QVERIFY(steps.isEmpty());
    }

    // Deleting the sheet right after update starts leaves the install running; its failure must
    // still be logged once and its download removed.
    void sheetClosedDuringInstallOnlyLogs() {
        UpdateController controller(dependencies());
        auto *sheet = new UpdateSheetModel;
        sheet->setController(&controller);
        sheet->setRelease(UpdateRelease(release(linuxRelease(QString(64, QLatin1Char('c'))))));
        test::LogCapture log;
        sheet->update();
        delete sheet;
        // Waits through the event loop because the failure arrives after the sheet is gone.
        QTRY_COMPARE(log.failures().size(), 1);
        QVERIFY(log.failures().first().startsWith(
            QStringLiteral("In-app update failed: update artifact failed its integrity")));
        QCOMPARE(QDir(dir->filePath(QStringLiteral("cache")))
                     .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList());
    }

    // A remote host over plain http is refused for both checks and the install.
    void remoteHostOverPlainHttp() {
        // A ws:// build pointed at another computer: its manifest and package would travel
        // in the clear. Any request made anyway would reach the test server as the proxy
        // of every client, so nothing leaves this computer and the attempt shows.
        QNetworkProxy::setApplicationProxy(
            QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), server->port()));
        const auto noProxyAfter = qScopeGuard(
            [] { QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy)); });
        UpdateController::Dependencies deps = dependencies();
        // The .invalid domain never resolves, and the proxy above catches any request, so a
        // refusal is the only thing that can pass.
        deps.relayEndpoint = QUrl(QStringLiteral("ws://updates.invalid:8787/relay"));
        UpdateController controller(std::move(deps));
        const QString refusal =
            QStringLiteral("refusing plain http to http://updates.invalid:%1: updates need https "
                           "unless the server runs on this computer");
        test::LogCapture log;
        test::await(controller.checkOnStartup());
        QVERIFY(!controller.available().valid());
        QCOMPARE(test::await(controller.checkNow()), CheckResult::failed);
        UpdateSheetModel sheet;
        sheet.setController(&controller);
        sheet.setRelease(UpdateRelease(release(linuxRelease())));
        sheet.update();
        QTRY_VERIFY(!sheet.installing());

        // Refusing plain http shows the generic message, not the verification one.
        QCOMPARE(sheet.error(), UpdateSheetModel::genericMessage);
        const QStringList checks = log.lines.filter(QStringLiteral("update check failed"));
        // The start-up and manual checks each log the refusal for the version.json address.
        QCOMPARE(checks.size(), 2);
        for (const QString &line : checks) {
            QVERIFY2(line.endsWith(refusal.arg(QStringLiteral("8787/version.json"))),
                     qPrintable(line));
        }
        // The install's refusal names the .minisig address, so that is the first request the
        // install attempts.
        QCOMPARE(log.failures().size(), 1);
        QVERIFY2(log.failures().first().startsWith(
                     QStringLiteral("In-app update failed: ") +
                     refusal.arg(QStringLiteral("8787/downloads/dovrel.deb.minisig"))),
                 qPrintable(log.failures().first()));
        // No request reached the server acting as proxy, and no directory was created under the
        // test directory.
        QCOMPARE(server->requests(), QStringList());
        QVERIFY(steps.isEmpty());
        QCOMPARE(QDir(dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
    }

    // A successful Linux install signals handedOver, runs one xdg-open step, and leaves the sheet
    // idle with no error.
    void sheetSuccessOnLinuxReturnsToIdle() {
        UpdateController controller(dependencies());
        UpdateSheetModel sheet;
        sheet.setController(&controller);
        sheet.setRelease(UpdateRelease(release(linuxRelease())));
        QSignalSpy handedOver(&sheet, &UpdateSheetModel::handedOver);
        QList<double> seen;
        // Collects progress values as they change; the first seen is 0.0 and the last is 1.0.
        connect(&sheet, &UpdateSheetModel::stateChanged, this, [&] {
            if (sheet.progress()) {
                seen.append(*sheet.progress());
            }
        });
        sheet.update();
        // Only one step and one handedOver signal result, which shows the second call had no
        // effect.
        sheet.update(); // ignored while installing
        QTRY_COMPARE(handedOver.size(), 1);
        QCOMPARE(steps.size(), 1);
        QVERIFY(!sheet.installing());
        QVERIFY(sheet.error().isEmpty());
        QCOMPARE(seen.first(), 0.0);
        QCOMPARE(seen.last(), 1.0);
    }
};

// A QCoreApplication without a GUI gives the event loop that the awaited tasks and QTRY checks
// need.
QTEST_GUILESS_MAIN(TstUpdateController)
#include "tst_update_controller.moc"
