// An update offered by a real relay: the manifest and the package are served from the
// relay's public directory; the start-up check offers the release, the sheet downloads it
// with progress and hands the verified package to the desktop, and a tampered package
// is refused with the sheet's message and leaves nothing behind.
#include "app/update_controller.h"
#include "app/update_sheet_model.h"
#include "platform/updater/desktop_updater.h"
#include "relay/relay_fixture.h"
#include "support/await.h"
#include "support/log_capture.h"
#include "support/memory_preferences.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <map>
#include <memory>

using namespace dovrel;

namespace {

QByteArray packageBytes() {
    QByteArray bytes(3 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = char((i * 131 + i / 7) & 0xff);
    }
    return bytes;
}

} // namespace

class TestUpdateE2e : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void installFromTheRelaysPublicDirectory_data() {
        QTest::addColumn<bool>("tampered");
        QTest::newRow("verified package") << false;
        QTest::newRow("tampered package") << true;
    }

    void installFromTheRelaysPublicDirectory() {
        QFETCH(bool, tampered);
        QTemporaryDir dir;
        const QString publicDir = dir.filePath(QStringLiteral("public"));
        QVERIFY(QDir().mkpath(publicDir + QStringLiteral("/downloads")));
        const QByteArray package = packageBytes();
        QFile file(publicDir + QStringLiteral("/downloads/dovrel_9.0.0_amd64.deb"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(package), package.size());
        file.close();
        // A tampered package is one whose bytes no longer match the published digest.
        QByteArray published = package;
        if (tampered) {
            published[published.size() / 2] = char(published[published.size() / 2] ^ 1);
        }
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash(published, QCryptographicHash::Sha256).toHex());
        const QJsonObject manifest{
            {QStringLiteral("version"), QStringLiteral("9.0.0")},
            {QStringLiteral("build"), 3},
            {QStringLiteral("notes"),
             QJsonObject{{QStringLiteral("features"), QJsonArray{QStringLiteral("Sharing")}}}},
            {QStringLiteral("linux"), QStringLiteral("downloads/dovrel_9.0.0_amd64.deb")},
            {QStringLiteral("sha256"), QJsonObject{{QStringLiteral("linux"), digest}}}};
        QFile manifestFile(publicDir + QStringLiteral("/version.json"));
        QVERIFY(manifestFile.open(QIODevice::WriteOnly));
        manifestFile.write(QJsonDocument(manifest).toJson());
        manifestFile.close();

        relaytest::RelayProcess relay;
        QVERIFY(relay.start({QStringLiteral("--public-dir"), publicDir}));

        QStringList handedOver;
        const QString cache = dir.filePath(QStringLiteral("cache"));
        UpdateController::Dependencies deps;
        deps.preferences = std::make_shared<test::MemoryPreferences>();
        deps.relayEndpoint = relay.url();
        deps.currentVersion = [] { return CurrentVersion{1, QStringLiteral("1.0.0")}; };
        deps.platform = UpdatePlatform::Linux;
        deps.platformUpdater = [&] {
            DesktopUpdater::Hooks hooks = DesktopUpdater::systemHooks();
            hooks.platform = UpdatePlatform::Linux;
            hooks.cacheDirectory = [cache] { return cache; };
            hooks.startProcess = [&handedOver](QString program,
                                               QStringList arguments) -> QCoro::Task<> {
                handedOver.append(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')));
                co_return;
            };
            hooks.exit = [](int) { QFAIL("the Linux hand-over keeps the program running"); };
            return std::make_unique<DesktopUpdater>(std::move(hooks));
        };
        UpdateController controller(std::move(deps));

        test::await(controller.checkOnStartup());
        QVERIFY(controller.available().valid());
        QCOMPARE(controller.available().version(), QStringLiteral("9.0.0"));

        UpdateSheetModel sheet;
        sheet.setController(&controller);
        sheet.setRelease(controller.available());
        QStringList labels;
        connect(&sheet, &UpdateSheetModel::stateChanged, this,
                [&] { labels.append(sheet.buttonLabel()); });
        QSignalSpy done(&sheet, &UpdateSheetModel::handedOver);
        sheet.update();
        QTRY_VERIFY_WITH_TIMEOUT(!sheet.installing(), 30'000);

        if (tampered) {
            QCOMPARE(sheet.error(), UpdateSheetModel::integrityMessage);
            QVERIFY(handedOver.isEmpty());
            // Neither the package nor the directory made for it is left.
            QCOMPARE(QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                     QStringList());
            QCOMPARE(done.count(), 0);
        } else {
            QCOMPARE(sheet.error(), QString());
            QCOMPARE(done.count(), 1);
            QCOMPARE(handedOver.size(), 1);
            // The package sits alone in a directory made for this download, owner only.
            const QString target = handedOver.first().mid(QStringLiteral("xdg-open ").size());
            const QFileInfo directory(QFileInfo(target).absolutePath());
            QCOMPARE(directory.absolutePath(), QFileInfo(cache).absoluteFilePath());
            QVERIFY2(directory.fileName().startsWith(QStringLiteral("dovrel-update-")),
                     qPrintable(target));
            QCOMPARE(QFileInfo(target).fileName(), QStringLiteral("dovrel-update.deb"));
            QCOMPARE(directory.permissions() &
                         ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
                     QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
            QFile received(target);
            QVERIFY(received.open(QIODevice::ReadOnly));
            QCOMPARE(received.readAll(), package);
            // The button followed the download: it started, then counted up.
            QCOMPARE(labels.value(0), QStringLiteral("Starting…"));
            QVERIFY2(labels.filter(QStringLiteral("Downloading ")).size() >= 1,
                     qPrintable(labels.join(QStringLiteral(", "))));
        }
    }

    void oversizedManifestIsRefused() {
        // A manifest of valid JSON that is larger than any real one: release notes padded
        // past 64 KiB.
        QTemporaryDir dir;
        const QString publicDir = dir.filePath(QStringLiteral("public"));
        QVERIFY(QDir().mkpath(publicDir));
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
        UpdateController::Dependencies deps;
        deps.preferences = std::make_shared<test::MemoryPreferences>();
        deps.relayEndpoint = relay.url();
        deps.currentVersion = [] { return CurrentVersion{1, QStringLiteral("1.0.0")}; };
        deps.platform = UpdatePlatform::Linux;
        deps.platformUpdater = [] { return std::make_unique<DesktopUpdater>(); };
        UpdateController controller(std::move(deps));

        test::LogCapture log;
        test::await(controller.checkOnStartup());
        QVERIFY(!controller.available().valid());
        QCOMPARE(test::await(controller.checkNow()), CheckResult::failed);
        const QStringList refused = log.lines.filter(QStringLiteral("is larger than 65536 bytes"));
        QCOMPARE(refused.size(), 2);
        QVERIFY2(refused.first().startsWith(QStringLiteral("Dovrel: update check failed: ")),
                 qPrintable(refused.first()));
    }
};

QTEST_GUILESS_MAIN(TestUpdateE2e)
#include "tst_update_e2e.moc"
