// Hand-over after a verified download, with the process start and the program's end
// recorded instead of performed.
#include "core/models/errors.h"
#include "http_test_server.h"
#include "platform/updater/desktop_updater.h"
#include "platform/updater/update_errors.h"
#include "support/await.h"
#include "support/release_signer.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using dovrel::test::HttpResponse;
using dovrel::test::HttpTestServer;

// Drives DesktopUpdater's Windows and Linux paths with hooks that record each step in steps
// instead of starting a process or exiting. The temporary and cache directories lie inside a fresh
// QTemporaryDir per case, and the HTTP test server serves the installer together with its release
// signature.
class TstDesktopUpdater : public QObject {
    Q_OBJECT

    HttpTestServer *server = nullptr;
    // Recreated in init and dropped in cleanup, so tmp and cache start empty in each case and
    // leftovers sees only that case's files.
    std::unique_ptr<QTemporaryDir> dir;
    /// What happened, in order: "start <program> <arguments…>" and "exit <status>".
    QStringList steps;
    // A case sets this to make the recorded start hook throw after it has recorded its two steps.
    bool startFails = false;
    QByteArray installer = HttpTestServer::generated(0, 70'000);
    // Lower-case hex SHA-256 of installer, recomputed in init; linuxOpensPackageAndKeepsRunning
    // passes it upper-cased.
    QString digest;

    // Starts from the system hooks and replaces startProcess, exit and the two directory hooks, so
    // only the download and its verification run for real.
    DesktopUpdater updater() {
        DesktopUpdater::Hooks hooks = DesktopUpdater::systemHooks();
        hooks.startProcess = [this](QString program, QStringList arguments) -> QCoro::Task<> {
            // Hooks are not coroutines of their own here: record, then fail or succeed.
            steps.append(QStringLiteral("start ") + program + QLatin1Char(' ') +
                         arguments.join(QLatin1Char(' ')));
            // Records whether the file exists at the moment of starting, which shows it was fully
            // written and not yet removed when it was handed over.
            steps.append(QStringLiteral("file present: %1")
                             .arg(QFile::exists(installerOf(program, arguments))
                                      ? QStringLiteral("yes")
                                      : QStringLiteral("no")));
            // When startFails is set, failedStart's exception reaches the updater through the
            // returned task once the updater awaits it.
            return startFails ? failedStart() : QCoro::Task<>(succeeded());
        };
        // Exit only records its status, so the test process keeps running and can compare steps
        // after the update returns.
        hooks.exit = [this](int status) { steps.append(QStringLiteral("exit %1").arg(status)); };
        // Both directory hooks point inside the case's temporary directory; leftovers ignores
        // exactly these two names.
        hooks.temporaryDirectory = [this] { return dir->filePath(QStringLiteral("tmp")); };
        hooks.cacheDirectory = [this] { return dir->filePath(QStringLiteral("cache")); };
        return DesktopUpdater(std::move(hooks));
    }
    /// The file handed over: the program itself, or the package xdg-open is given.
    static QString installerOf(const QString &program, const QStringList &arguments) {
        // For xdg-open the file is its first argument, so "xdg-open /c/x.deb" gives "/c/x.deb";
        // for any other program the program path is the file itself.
        return program == QStringLiteral("xdg-open") ? arguments.value(0) : program;
    }
    static QCoro::Task<> succeeded() { co_return; }
    /// The file a run handed over, from the first recorded step.
    QString handedOver() const {
        // Strips "start " from the first step, and an empty steps list yields an empty string. For
        // xdg-open the rest is the path; otherwise the text up to the first space is taken, which
        // drops the installer's switches.
        const QString step = steps.value(0).mid(QStringLiteral("start ").size());
        return step.startsWith(QStringLiteral("xdg-open "))
                   ? step.mid(QStringLiteral("xdg-open ").size())
                   : step.section(QLatin1Char(' '), 0, 0);
    }
    /// Whether a path is the file in a fresh download directory of the parent.
    static bool isInNewDirectory(const QString &path, const QString &parent, const QString &name) {
        // Parent and name are escaped so they match literally, and only the directory between them
        // varies: "dovrel-update-" followed by one segment without a slash. For example, with
        // parent /t/tmp and name Dovrel-Setup.exe, /t/tmp/dovrel-update-Ab12/Dovrel-Setup.exe
        // matches, but /t/tmp/Dovrel-Setup.exe does not.
        return QRegularExpression(
                   QStringLiteral("^%1/dovrel-update-[^/]+/%2$")
                       .arg(QRegularExpression::escape(parent), QRegularExpression::escape(name)))
            .match(path)
            .hasMatch();
    }
    /// Everything under the test directory but the two parent directories.
    QStringList leftovers() const {
        QStringList found;
        // Hidden entries are listed so that a leftover whose name starts with a dot is still
        // found, and subdirectories are walked so that anything nested under tmp or cache is
        // reported.
        QDirIterator it(dir->path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString relative = QDir(dir->path()).relativeFilePath(it.next());
            // Only the bare tmp and cache directories are skipped; their contents still appear, as
            // paths like tmp/dovrel-update-….
            if (relative != QStringLiteral("tmp") && relative != QStringLiteral("cache")) {
                found.append(relative);
            }
        }
        return found;
    }
    /// What a verified release says of the installer at the path.
    ExpectedArtifact artifact(const QString &sha256,
                              const QString &path = QStringLiteral("/downloads/setup")) const {
        // The expected size is always the real installer's, even for another path. The signature
        // URL is the path with .minisig appended, so "/nothing" looks for "/nothing.minisig",
        // which is not routed either.
        return ExpectedArtifact{sha256, installer.size(),
                                server->url(path + QStringLiteral(".minisig")), releaseKeys()};
    }
    static QCoro::Task<> failedStart() {
        // The throw sits in a coroutine body, which co_return makes this function, so it reaches
        // whoever awaits the task rather than the caller of failedStart.
        throw Error(QStringLiteral("cannot start: no such program"));
        co_return;
    }

private Q_SLOTS:
    void init() {
        // A fresh server for each case, deleted in cleanup. The signature route serves the release
        // signature of exactly these installer bytes.
        server = new HttpTestServer;
        HttpResponse response;
        response.body = installer;
        server->route(QStringLiteral("/downloads/setup"), response);
        server->route(QStringLiteral("/downloads/setup.minisig"),
                      HttpResponse::text(test::signRelease(installer)));
        dir = std::make_unique<QTemporaryDir>();
        steps.clear();
        startFails = false;
        digest = QString::fromLatin1(
            QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex());
    }
    void cleanup() {
        delete server;
        dir.reset();
    }

    void windowsStartsInstallerThenExits() {
        const QString temp = dir->filePath(QStringLiteral("tmp"));
        QList<double> progress;
        // progress collects every fraction the download reports, and the last one must be 1.0 once
        // the download is complete.
        test::await(updater()._updateWindows(server->url(QStringLiteral("/downloads/setup")),
                                             artifact(digest), temp,
                                             [&](double f) { progress.append(f); }));
        const QString target = handedOver();
        QVERIFY2(isInNewDirectory(target, temp, QStringLiteral("Dovrel-Setup.exe")),
                 qPrintable(target));
        // Exactly three steps, in this order: start with the silent-install switches, the file
        // present at that moment, then exit with status 0.
        QCOMPARE(steps,
                 (QStringList{QStringLiteral("start ") + target +
                                  QStringLiteral(" /SILENT /CLOSEAPPLICATIONS /NORESTART"),
                              QStringLiteral("file present: yes"), QStringLiteral("exit 0")}));
        QCOMPARE(progress.last(), 1.0);
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // After the run, the handed-over file still holds the downloaded installer unchanged.
        QCOMPARE(file.readAll(), installer);
    }

    void plantedFileOrLinkIsNeverUsed_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("asLink");
        QTest::newRow("windows, file") << "windows" << false;
        QTest::newRow("windows, link") << "windows" << true;
        QTest::newRow("linux, file") << "linux" << false;
        QTest::newRow("linux, link") << "linux" << true;
    }
    void plantedFileOrLinkIsNeverUsed() {
        QFETCH(QString, platform);
        QFETCH(bool, asLink);
        const bool windows = platform == QStringLiteral("windows");
        // Windows downloads go under tmp and Linux ones under cache, as the hooks give them.
        const QString parent =
            dir->filePath(windows ? QStringLiteral("tmp") : QStringLiteral("cache"));
        QVERIFY(QDir().mkpath(parent));
        // What another process could have put at every name the installer once had.
        const QStringList plantedPaths =
            windows ? QStringList{parent + QStringLiteral("\\Dovrel-Setup.exe"),
                                  parent + QStringLiteral("/Dovrel-Setup.exe")}
                    : QStringList{parent + QStringLiteral("/dovrel-update.deb")};
        const QString victim = dir->filePath(QStringLiteral("victim"));
        // A 200,000-byte file of 'o' stands for unrelated content; each planted path becomes a
        // copy of it or a link to it.
        const QByteArray planted(200'000, 'o');
        {
            QFile file(victim);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(planted);
        }
        for (const QString &path : plantedPaths) {
            QVERIFY(asLink ? QFile::link(victim, path) : QFile::copy(victim, path));
        }
        DesktopUpdater u = updater();
        const QUrl uri = server->url(QStringLiteral("/downloads/setup"));
        // Empty progress callbacks; the platform paths accept a default-constructed one.
        test::await(windows ? u._updateWindows(uri, artifact(digest), parent, {})
                            : u._updateLinux(uri, artifact(digest), parent, {}));
        const QString target = handedOver();
        // The handed-over path must be none of the planted names and must hold the installer's
        // size.
        QVERIFY(!plantedPaths.contains(target));
        QCOMPARE(QFileInfo(target).size(), installer.size());
        // Every planted entry keeps its kind and its 200,000 bytes, so nothing was written through
        // a link or over a copy.
        for (const QString &path : plantedPaths) {
            QCOMPARE(QFileInfo(path).isSymLink(), asLink);
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), planted);
        }
    }

    void failuresNeverStartOrExit_data() {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("tamper");
        QTest::newRow("windows, tampered") << "windows"
                                           << "/downloads/setup" << true;
        QTest::newRow("windows, missing") << "windows"
                                          << "/nothing" << false;
        QTest::newRow("linux, tampered") << "linux"
                                         << "/downloads/setup" << true;
        QTest::newRow("linux, missing") << "linux"
                                        << "/nothing" << false;
    }
    void failuresNeverStartOrExit() {
        QFETCH(QString, platform);
        QFETCH(QString, path);
        QFETCH(bool, tamper);
        // Tampered rows pass a well-formed digest that is not the installer's, so the failure
        // comes from the digest check rather than from a malformed digest; missing rows keep the
        // real digest.
        const ExpectedArtifact expected =
            artifact(tamper ? QString(64, QLatin1Char('0')) : digest, path);
        const QUrl uri = server->url(path);
        auto run = [&] {
            DesktopUpdater u = updater();
            test::await(
                platform == QStringLiteral("windows")
                    ? u._updateWindows(uri, expected, dir->filePath(QStringLiteral("tmp")), {})
                    : u._updateLinux(uri, expected, dir->filePath(QStringLiteral("cache")), {}));
        };
        // IntegrityException is required exactly for tampered rows; for the unrouted path any
        // Error will do.
        if (tamper) {
            QVERIFY_THROWS_EXCEPTION(IntegrityException, run());
        } else {
            QVERIFY_THROWS_EXCEPTION(Error, run());
        }
        // Neither start nor exit was recorded, and no file or download directory remains under tmp
        // or cache.
        QVERIFY(steps.isEmpty());
        QCOMPARE(leftovers(), QStringList());
    }

    void windowsFailedStartKeepsFileAndRuns() {
        startFails = true;
        const QString temp = dir->filePath(QStringLiteral("tmp"));
        QVERIFY_THROWS_EXCEPTION(Error, test::await(updater()._updateWindows(
                                            server->url(QStringLiteral("/downloads/setup")),
                                            artifact(digest), temp, {})));
        // Only start and file present are recorded, with no exit: a failed start does not end the
        // program.
        QCOMPARE(steps.size(), 2);
        // The downloaded installer stays in its new directory after the failure, at full size.
        QVERIFY(isInNewDirectory(handedOver(), temp, QStringLiteral("Dovrel-Setup.exe")));
        QCOMPARE(QFileInfo(handedOver()).size(), installer.size());
    }

    void linuxOpensPackageAndKeepsRunning() {
        // The parent is two levels deep and does not exist yet, so the Linux path must create it.
        const QString cache = dir->filePath(QStringLiteral("cache/deeper"));
        test::await(updater()._updateLinux(server->url(QStringLiteral("/downloads/setup")),
                                           artifact(digest.toUpper()), cache, {}));
        const QString target = handedOver();
        QVERIFY2(isInNewDirectory(target, cache, QStringLiteral("dovrel-update.deb")),
                 qPrintable(target));
        // Only start through xdg-open and file present are recorded: on Linux the package is
        // opened and no exit follows.
        QCOMPARE(steps, (QStringList{QStringLiteral("start xdg-open ") + target,
                                     QStringLiteral("file present: yes")}));
        QCOMPARE(QFileInfo(target).size(), installer.size());
    }

    void linuxUpdateUsesTheCacheDirectory() {
        DesktopUpdater u = updater();
        // Through the public update entry point the package lands in a new directory under the
        // cache hook's path, with the .deb name of the Linux path.
        test::await(
            u.update(server->url(QStringLiteral("/downloads/setup")), {}, artifact(digest)));
        QVERIFY(isInNewDirectory(handedOver(), dir->filePath(QStringLiteral("cache")),
                                 QStringLiteral("dovrel-update.deb")));
    }

    void realProcessStart() {
        // The system hook starts a real program with the path as a plain argument.
        const QString marker = dir->filePath(QStringLiteral("it ran; $(touch pwned)"));
        QCoro::Task<> start =
            DesktopUpdater::systemHooks().startProcess(QStringLiteral("touch"), {marker});
        test::await(std::move(start));
        // QTRY_VERIFY waits because the started process may finish after the start task completes.
        QTRY_VERIFY(QFile::exists(marker));
        QVERIFY(!QFile::exists(QStringLiteral("pwned")));
        // A program path that does not exist makes the awaited start throw Error.
        QVERIFY_THROWS_EXCEPTION(Error, test::await(DesktopUpdater::systemHooks().startProcess(
                                            dir->filePath(QStringLiteral("no-such-program")), {})));
    }
};

QTEST_GUILESS_MAIN(TstDesktopUpdater)
#include "tst_desktop_updater.moc"
