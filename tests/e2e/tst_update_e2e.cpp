// An update offered by a real relay serving a release made by scripts/release.sh with the
// build's throw-away keys: the check verifies the manifest's signature, the sheet
// downloads the package with progress, checks its size, digest and signature, and hands
// it to the desktop. A release changed after signing, expired, replayed or signed by a
// key this build does not trust is refused, with the sheet's message where one is open,
// and leaves nothing behind.
#include "app/update_controller.h"
#include "app/update_sheet_model.h"
#include "platform/updater/desktop_updater.h"
#include "relay/relay_fixture.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/memory_preferences.h"
#include "support/release_signer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace dovrel;

namespace {

// Three MiB in a fixed pattern, so every call gives the same bytes and the downloaded file can be
// compared with a fresh call; e.g. byte 1 is 131 and byte 7 is (917 + 1) & 0xff = 150.
QByteArray packageBytes() {
    QByteArray bytes(3 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = char((i * 131 + i / 7) & 0xff);
    }
    return bytes;
}

// Makes the parent directories first; && stops at the first failure, and a short write counts as
// one too.
bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

// An unreadable file reads as empty, which the comparisons then catch as a mismatch.
QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// Flips one bit of the byte at the position.
void changeByte(QByteArray &bytes, qsizetype at) {
    // XOR with 1 flips the lowest bit: the 'S' of "Sharing" (0x53) becomes 'R' (0x52).
    bytes[at] = char(bytes[at] ^ 1);
}

} // namespace

class TestUpdateE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Each command line the startProcess hook received, program and arguments joined by spaces;
    // the genuine rows expect exactly one, starting with "xdg-open ".
    QStringList handedOver;

    /// Packages and a web client as a build would leave them, for release.sh --packages.
    QString buildOutput(const QString &version) {
        // The app package gets the large pattern; the relay package and the web page hold only
        // short markers. Any failed write yields an empty path, which release() turns into its own
        // empty result.
        const QString out = dir->filePath(QStringLiteral("build-") + version);
        const bool written =
            writeFile(out + QStringLiteral("/packages/dovrel_%1_amd64.deb").arg(version),
                      packageBytes()) &&
            writeFile(out + QStringLiteral("/packages/dovrel-relay_%1_amd64.deb").arg(version),
                      QByteArray("relay package ") + version.toUtf8()) &&
            writeFile(out + QStringLiteral("/web/index.html"), QByteArray("<!doctype html>"));
        return written ? out : QString();
    }

    /// Runs scripts/release.sh; yields the directory the release is in, or empty.
    QString release(const QString &version, test::TestKey key, const QString &expires = {}) {
        const QString built = buildOutput(version);
        const QString out = dir->filePath(QStringLiteral("release-") + version);
        // One notes file for every release in the directory, truncated on each open; its single
        // feature "Sharing" is what the checks read back and what the manifest change targets.
        QFile notes(dir->filePath(QStringLiteral("notes")));
        if (built.isEmpty() || !notes.open(QIODevice::WriteOnly)) {
            return {};
        }
        notes.write("[features]\n- Sharing\n[fixes]\n- The tray icon stays\n");
        notes.close();
        // The script runs under bash; --build 3 is the "+3" in the accepted mark the replay test
        // reads.
        QStringList arguments{QStringLiteral(DOVREL_RELEASE_SCRIPT),
                              QStringLiteral("--key"),
                              test::secretKeyPath(key),
                              QStringLiteral("--version"),
                              version,
                              QStringLiteral("--build"),
                              QStringLiteral("3"),
                              QStringLiteral("--out"),
                              out,
                              QStringLiteral("--notes"),
                              notes.fileName(),
                              QStringLiteral("--packages"),
                              built + QStringLiteral("/packages"),
                              QStringLiteral("--web"),
                              built + QStringLiteral("/web")};
        // Only the expired row passes an expiry; for the others the option is not given at all.
        if (!expires.isEmpty()) {
            arguments << QStringLiteral("--expires") << expires;
        }
        QProcess script;
        script.start(QStringLiteral("bash"), arguments);
        // A hang, a crash or a nonzero exit all give an empty result, with the script's stderr
        // logged for the failing run.
        if (!script.waitForFinished(120'000) || script.exitStatus() != QProcess::NormalExit ||
            script.exitCode() != 0) {
            qWarning().noquote() << "release.sh failed:" << script.readAllStandardError();
            return {};
        }
        return out;
    }

    /// An update controller as the program makes it, with the desktop's hand-over
    /// recorded instead of opening the package.
    std::unique_ptr<UpdateController> controllerFor(const relaytest::RelayProcess &relay,
                                                    std::shared_ptr<Preferences> prefs) {
        // Starts from the program's standard dependencies and replaces only what the test must
        // control; 1.0.0 is older than both 9.0.0 and 8.5.0, so version order alone refuses
        // neither.
        UpdateController::Dependencies deps = UpdateController::Dependencies::standard();
        deps.preferences = std::move(prefs);
        deps.relayEndpoint = relay.url();
        deps.currentVersion = [] { return CurrentVersion{1, QStringLiteral("1.0.0")}; };
        deps.platform = UpdatePlatform::Linux;
        const QString cache = dir->filePath(QStringLiteral("cache"));
        // The updater is built from the system hooks with the platform, cache directory, process
        // start and exit replaced, so downloads land in the test's cache and nothing is opened.
        deps.platformUpdater = [this, cache] {
            DesktopUpdater::Hooks hooks = DesktopUpdater::systemHooks();
            hooks.platform = UpdatePlatform::Linux;
            hooks.cacheDirectory = [cache] { return cache; };
            hooks.startProcess = [this](QString program, QStringList arguments) -> QCoro::Task<> {
                handedOver.append(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
                co_return;
            };
            // QFAIL records the failure and returns from this lambda, so a Linux update that tried
            // to exit fails the test.
            hooks.exit = [](int) { QFAIL("the Linux hand-over keeps the program running"); };
            return std::make_unique<DesktopUpdater>(std::move(hooks));
        };
        return std::make_unique<UpdateController>(std::move(deps));
    }

    // Hidden entries are listed as well, so hidden leftovers also fail the empty-cache check.
    QStringList cacheEntries() const {
        return QDir(dir->filePath(QStringLiteral("cache")))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

private Q_SLOTS:
    // Runs before every test function and every data row, so no release, cache or hand-over
    // carries over from one row to the next.
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        handedOver.clear();
    }

    // "change" says what is done to the released files before the relay serves them;
    // "refused" is the check the log names ("" for the genuine release), "shown" what
    // the open sheet says ("" where nothing is offered, so no sheet can be open).
    void releaseFromTheScript_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("expires");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("shown");
        const int primary = int(test::TestKey::Primary);
        // The sheet's generic message; only the package-signature row expects it, while a changed
        // package body expects the integrity message.
        const QString generic = UpdateSheetModel::genericMessage;
        // clang-format off
        QTest::newRow("genuine") << "" << primary << "" << "" << "";
        QTest::newRow("genuine, backup key") << "" << int(test::TestKey::Backup) << "" << "" << "";
        QTest::newRow("one byte of the manifest") << "manifest" << primary << "" << QStringLiteral("update refused: manifest signature: ") + describe(SignatureVerdict::BadSignature) << "";
        QTest::newRow("manifest unsigned") << "no manifest signature" << primary << "" << "update refused: unsigned (no version.json.minisig)" << "";
        QTest::newRow("one byte of the package") << "package" << primary << "" << "update artifact failed its integrity check" << UpdateSheetModel::integrityMessage;
        QTest::newRow("one byte of the package's signature") << "package signature" << primary << "" << QStringLiteral("update refused: package signature: ") + describe(SignatureVerdict::BadSignature) << generic;
        QTest::newRow("expired") << "" << primary << "2026-01-01T00:00:00Z" << "update refused: expired manifest" << "";
        QTest::newRow("signed by another key") << "" << int(test::TestKey::Stranger) << "" << QStringLiteral("update refused: manifest signature: ") + describe(SignatureVerdict::UnknownKey) << "";
        // clang-format on
    }
    // The relay serves the public directory with the manifest and downloads, and the web directory
    // with its signed sums.
    void releaseFromTheScript() {
        QFETCH(QString, change);
        QFETCH(int, key);
        QFETCH(QString, expires);
        QFETCH(QString, refused);
        QFETCH(QString, shown);
        const QString out = release(QStringLiteral("9.0.0"), test::TestKey(key), expires);
        QVERIFY(!out.isEmpty());
        const QString publicDir = out + QStringLiteral("/public");
        const QString manifestPath = publicDir + QStringLiteral("/version.json");
        const QString packagePath = publicDir + QStringLiteral("/downloads/dovrel_9.0.0_amd64.deb");
        // What release.sh wrote is what minisign itself accepts.
        QVERIFY(QFile::exists(manifestPath + QStringLiteral(".minisig")));
        QVERIFY(QFile::exists(packagePath + QStringLiteral(".minisig")));
        QVERIFY(QFile::exists(out + QStringLiteral("/web/SHA256SUMS.minisig")));

        // Flips 'S' to 'R' inside the signed manifest; its signature no longer matches, so the
        // check itself refuses.
        if (change == QStringLiteral("manifest")) {
            QByteArray manifest = readFile(manifestPath);
            changeByte(manifest, manifest.indexOf("Sharing"));
            QVERIFY(writeFile(manifestPath, manifest));
        } else if (change == QStringLiteral("no manifest signature")) {
            QVERIFY(QFile::remove(manifestPath + QStringLiteral(".minisig")));
        } else if (change == QStringLiteral("package")) {
            QByteArray package = readFile(packagePath);
            // The middle byte of the 3 MiB package, index 1,572,864; the manifest still verifies,
            // so the update is offered and only the download's check finds the change.
            changeByte(package, package.size() / 2);
            QVERIFY(writeFile(packagePath, package));
        } else if (change == QStringLiteral("package signature")) {
            // The second line holds the signature over the file.
            QList<QByteArray> lines =
                readFile(packagePath + QStringLiteral(".minisig")).split('\n');
            QByteArray &line = lines[1];
            // Swaps the character six from the line's end between 'A' and 'B', so it differs
            // whatever it was.
            line[line.size() - 6] = line[line.size() - 6] == 'A' ? 'B' : 'A';
            QVERIFY(writeFile(packagePath + QStringLiteral(".minisig"), lines.join('\n')));
        }

        relaytest::RelayProcess relay;
        QVERIFY(relay.start({QStringLiteral("--public-dir"), publicDir, QStringLiteral("--web-dir"),
                             out + QStringLiteral("/web")}));
        // In-memory preferences, so the accepted-version mark can be read directly.
        const auto prefs = std::make_shared<test::MemoryPreferences>();
        const std::unique_ptr<UpdateController> controller = controllerFor(relay, prefs);

        test::LogCapture log;
        // A refusal with no sheet message means the manifest check refuses; e.g. "package" has
        // both set, so its check must still report an update.
        const bool manifestRefused = !refused.isEmpty() && shown.isEmpty();
        // The captured log goes with a failing comparison, to show why the check ended as it did.
        const CheckResult checked = test::await(controller->checkNow());
        QVERIFY2(checked == (manifestRefused ? CheckResult::failed : CheckResult::updateAvailable),
                 qPrintable(log.lines.join(QLatin1Char('\n'))));
        if (manifestRefused) {
            QVERIFY(!controller->available().valid());
            // A refused manifest must leave no accepted version behind for later checks to compare
            // with.
            QCOMPARE(prefs->values.count(UpdateService::highestAcceptedKey), 0U);
            QCOMPARE(
                log.lines.filter(QStringLiteral("Dovrel: update check failed: ") + refused).size(),
                1);
            QVERIFY(handedOver.isEmpty());
            return;
        }
        QCOMPARE(controller->available().version(), QStringLiteral("9.0.0"));
        QCOMPARE(controller->available().features(), QStringList{QStringLiteral("Sharing")});

        // "Update now" on the sheet the banner opens.
        UpdateSheetModel sheet;
        sheet.setController(controller.get());
        sheet.setRelease(controller->available());
        QStringList labels;
        // Records the button label at each state change, so the order of labels shows the
        // download's course.
        connect(&sheet, &UpdateSheetModel::stateChanged, this,
                [&] { labels.append(sheet.buttonLabel()); });
        QSignalSpy done(&sheet, &UpdateSheetModel::handedOver);
        sheet.update();
        // The download and its checks run on the event loop; installing() going false ends the
        // wait either way, success or refusal.
        QTRY_VERIFY_WITH_TIMEOUT(!sheet.installing(), 30'000);

        if (!refused.isEmpty()) {
            QCOMPARE(sheet.error(), shown);
            QVERIFY(handedOver.isEmpty());
            QCOMPARE(done.count(), 0);
            // Neither the package nor the directory made for it is left.
            QCOMPARE(cacheEntries(), QStringList());
            // Exactly one failure line must be logged, and it must name the check that refused.
            const QStringList failures = log.failures();
            QCOMPARE(failures.size(), 1);
            QVERIFY2(
                failures.first().startsWith(QStringLiteral("In-app update failed: ") + refused),
                qPrintable(failures.first()));
            return;
        }
        QCOMPARE(sheet.error(), QString());
        QCOMPARE(done.count(), 1);
        QCOMPARE(handedOver.size(), 1);
        // The package sits alone in a directory made for this download, owner only.
        const QString target = handedOver.first().mid(QStringLiteral("xdg-open ").size());
        // The package's own directory must sit directly in the test's cache directory.
        const QFileInfo directory(QFileInfo(target).absolutePath());
        QCOMPARE(directory.absolutePath(),
                 QFileInfo(dir->filePath(QStringLiteral("cache"))).absoluteFilePath());
        QVERIFY2(directory.fileName().startsWith(QStringLiteral("dovrel-update-")),
                 qPrintable(target));
        QCOMPARE(QFileInfo(target).fileName(), QStringLiteral("dovrel-update.deb"));
        // The user bits are masked off and only the owner's read, write and execute may remain, so
        // the directory has no group or other permission.
        QCOMPARE(directory.permissions() &
                     ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(readFile(target), packageBytes());
        // The button followed the download: it started, then counted up.
        QCOMPARE(labels.value(0), QStringLiteral("Starting…"));
        QVERIFY2(labels.filter(QStringLiteral("Downloading ")).size() >= 1,
                 qPrintable(labels.join(QStringLiteral(", "))));
    }

    void replayedOlderReleaseIsRefused() {
        // 9.0.0 is offered; then the relay serves the genuine, still valid 8.5.0 again.
        // Both are newer than what runs: only the accepted mark tells the replay.
        const QString newer = release(QStringLiteral("9.0.0"), test::TestKey::Primary);
        const QString older = release(QStringLiteral("8.5.0"), test::TestKey::Primary);
        QVERIFY(!newer.isEmpty() && !older.isEmpty());
        // The newer release's public files move to a fixed directory, so the relay keeps serving
        // one path while its files are swapped below it.
        const QString publicDir = dir->filePath(QStringLiteral("public"));
        QVERIFY(QDir(newer + QStringLiteral("/public"))
                    .rename(newer + QStringLiteral("/public"), publicDir));
        relaytest::RelayProcess relay;
        QVERIFY(relay.start({QStringLiteral("--public-dir"), publicDir}));
        const auto prefs = std::make_shared<test::MemoryPreferences>();
        {
            const std::unique_ptr<UpdateController> first = controllerFor(relay, prefs);
            QCOMPARE(test::await(first->checkNow()), CheckResult::updateAvailable);
            QCOMPARE(first->available().version(), QStringLiteral("9.0.0"));
        }
        // The relay's files are replaced under it: the next request finds the old release.
        for (const QString &name :
             {QStringLiteral("version.json"), QStringLiteral("version.json.minisig")}) {
            QVERIFY(QFile::remove(publicDir + QLatin1Char('/') + name));
            QVERIFY(QFile::copy(older + QStringLiteral("/public/") + name,
                                publicDir + QLatin1Char('/') + name));
        }
        for (const QString &name :
             QDir(older + QStringLiteral("/public/downloads")).entryList(QDir::Files)) {
            QVERIFY(QFile::copy(older + QStringLiteral("/public/downloads/") + name,
                                publicDir + QStringLiteral("/downloads/") + name));
        }
        // A later start of the program: nothing is offered, at start-up or when asked.
        const std::unique_ptr<UpdateController> next = controllerFor(relay, prefs);
        test::LogCapture log;
        test::await(next->checkOnStartup());
        QVERIFY(!next->available().valid());
        QCOMPARE(test::await(next->checkNow()), CheckResult::failed);
        QVERIFY(!next->available().valid());
        // One refusal for the start-up check and one for checkNow.
        QCOMPARE(log.lines.filter(QStringLiteral("update refused: downgrade")).size(), 2);
        QVERIFY(handedOver.isEmpty());
        QCOMPARE(prefs->values.at(UpdateService::highestAcceptedKey), QStringLiteral("9.0.0+3"));
    }

    void oversizedManifestIsRefused() {
        // A manifest of valid JSON that is larger than any real one: release notes padded
        // past 64 KiB.
        QTemporaryDir dir;
        // This local dir hides the member only for the manifest; controllerFor still puts the
        // cache under the member's directory.
        const QString publicDir = dir.filePath(QStringLiteral("public"));
        QVERIFY(QDir().mkpath(publicDir));
        // One feature of 70 * 1024 = 71,680 characters puts the JSON past the 65,536 bytes the log
        // line names; no signature file is written, and the size refusal is the one expected.
        const QJsonObject manifest{
            {QStringLiteral("version"), QStringLiteral("9.0.0")},
            {QStringLiteral("notes"),
             QJsonObject{
                 {QStringLiteral("features"), QJsonArray{QString(70 * 1024, QLatin1Char('x'))}}}}};
        QFile manifestFile(publicDir + QStringLiteral("/version.json"));
        QVERIFY(manifestFile.open(QIODevice::WriteOnly));
        manifestFile.write(QJsonDocument(manifest).toJson());
        manifestFile.close();

        relaytest::RelayProcess relay;
        QVERIFY(relay.start({QStringLiteral("--public-dir"), publicDir}));
        const std::unique_ptr<UpdateController> owned =
            controllerFor(relay, std::make_shared<test::MemoryPreferences>());
        UpdateController &controller = *owned;

        test::LogCapture log;
        test::await(controller.checkOnStartup());
        QVERIFY(!controller.available().valid());
        QCOMPARE(test::await(controller.checkNow()), CheckResult::failed);
        // Two refusals, one from the start-up check and one from checkNow, and each must name the
        // limit.
        const QStringList refused = log.lines.filter(QStringLiteral("is larger than 65536 bytes"));
        QCOMPARE(refused.size(), 2);
        QVERIFY2(refused.first().startsWith(QStringLiteral("Dovrel: update check failed: ")),
                 qPrintable(refused.first()));
    }
};

QTEST_GUILESS_MAIN(TestUpdateE2e)
#include "tst_update_e2e.moc"
