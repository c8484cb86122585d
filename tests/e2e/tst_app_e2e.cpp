// The program as it runs: the objects its entry composes, against a real relay with a
// public directory, the X11 clipboard of the test session (xclip is the other program
// on this desktop), the session's secret service, and `dovrel-cli` as a second device.
// Nothing here is built by hand that the program builds for itself.
#include "app/animated_mark_picture.h"
#include "app/app_composition.h"
#include "app/clip_controller.h"
#include "app/history_list_model.h"
#include "app/root.h"
#include "app/start_at_login.h"
#include "app/sync_kinds_setting.h"
#include "app/sync_mode_setting.h"
#include "app/update_controller.h"
#include "app/update_sheet_model.h"
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/files/file_bundle.h"
#include "core/history/sealed_picture.h"
#include "core/pairing/pairing_key.h"
#include "core/sync/clip_progress.h"
#include "platform/desktop_tray.h"
#include "platform/device_name.h"
#include "platform/folder_opener.h"
#include "platform/secure_key_store.h"
#include "relay/relay_fixture.h"
#include "support/await.h"
#include "support/old_form.h"
#include "support/quick_items.h"
#include "support/release_signer.h"
#include "support/seen_folders.h"
#include "support/x11_clipboard.h"

#include <QAction>
#include <QBuffer>
#include <QClipboard>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <algorithm>
#include <sys/prctl.h>
#include <xcb/xcb.h>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;

namespace {

/// A detailed picture: a camera-sized JPEG is large enough that the interface would
/// notice a conversion, and detailed enough that a JPEG decoder that scales while
/// decoding gives other pixels; a PNG this detailed is kept in a spool file.
QByteArray detailedPicture(QSize size, const char *format) {
    QImage image(size, QImage::Format_RGB32);
    quint32 noise = 7;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            noise = noise * 1664525u + 1013904223u;
            line[x] = qRgb(x * 255 / image.width(), y * 255 / image.height(), int(noise >> 24));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    return bytes;
}

QByteArray packageBytes() {
    QByteArray bytes(2 * 1024 * 1024, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        bytes[i] = char((i * 131 + i / 7) & 0xff);
    }
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(cannot read)");
}

} // namespace

class TstAppE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    relaytest::RelayProcess _relay;
    std::unique_ptr<AppComposition> _program;
    QString _keyFile;
    QString _installed;
    const QByteArray _package = packageBytes();
    std::shared_ptr<test::SeenFolders> _folders = std::make_shared<test::SeenFolders>();
    /// Another program offering files on the clipboard, while it does.
    std::unique_ptr<QProcess> _offer;

    QString path(const QString &name) const { return _dir.filePath(name); }

    /// The other device: dovrel-cli with a home of its own, so another device id.
    QProcessEnvironment otherDevice() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("phone/config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("phone/data")));
        return env;
    }

    struct Run {
        int code = -1;
        QByteArray out;
        QByteArray err;
    };

    /// Runs the other device's command while this program keeps answering the clipboard.
    Run cli(QStringList arguments) {
        arguments << QStringLiteral("--relay") << _relay.url().toString()
                  << QStringLiteral("--key-file") << _keyFile;
        return run(otherDevice(), std::move(arguments));
    }

    /// `dovrel-cli` as this desk: the same settings as the program.
    Run deskCli(QStringList arguments) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("desk/config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("desk/data")));
        return run(env, std::move(arguments));
    }

    Run run(const QProcessEnvironment &env, const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(env);
        QSignalSpy finished(&process, &QProcess::finished);
        process.start(QStringLiteral(DOVREL_CLI_BINARY), arguments);
        if (!finished.wait(30'000)) {
            process.kill();
            process.waitForFinished();
        }
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput(), process.readAllStandardError()};
    }

    /// The room's history as the other device opens it, newest first.
    QList<QJsonObject> history() {
        const Run run = cli({QStringLiteral("history"), QStringLiteral("--json")});
        QList<QJsonObject> items;
        if (run.code != 0) {
            qWarning("history failed: %s", run.err.constData());
            return items;
        }
        for (const QByteArray &line : run.out.split('\n')) {
            if (!line.trimmed().isEmpty()) {
                items.append(QJsonDocument::fromJson(line).object());
            }
        }
        return items;
    }

    QString newestText() {
        const QList<QJsonObject> items = history();
        return items.isEmpty() ? QString() : items.first().value(QStringLiteral("text")).toString();
    }

    /// Puts a text on the clipboard from another program, as a person copying would.
    void copyElsewhere(const QString &text) { copyElsewhere(text.toUtf8(), QString()); }
    /// Puts bytes of this type (a text without one) on the clipboard from another program.
    void copyElsewhere(const QByteArray &bytes, const QString &type) {
        QProcess xclip;
        QStringList arguments{QStringLiteral("-selection"), QStringLiteral("clipboard")};
        if (!type.isEmpty()) {
            arguments << QStringLiteral("-t") << type;
        }
        // xclip keeps serving the selection in the background until someone takes it.
        xclip.start(QStringLiteral("xclip"), arguments);
        QVERIFY(xclip.waitForStarted());
        xclip.write(bytes);
        xclip.closeWriteChannel();
        QVERIFY(xclip.waitForFinished(30'000));
    }

    /// An item of the program's window by name: list rows, popups and the header are
    /// not all QObject children of the page.
    QQuickItem *windowItem(const QString &name) const {
        QQuickWindow *window = _program->window();
        return window ? test::findItem(window->contentItem(), name) : nullptr;
    }
    /// The floating notice the home page shows now; empty when none is.
    QString notice() const {
        QQuickWindow *window = _program->window();
        QObject *snack = window ? window->findChild<QObject *>(QStringLiteral("snack")) : nullptr;
        return snack ? snack->property("current").toString() : QStringLiteral("(no notice bar)");
    }

    /// Types these characters as key presses on the window's focused item.
    static void typeInto(QQuickWindow *window, const char *text) {
        for (const char *c = text; *c != 0; ++c) {
            QTest::keyClick(window, *c);
        }
    }

    ClipController *controller() const { return _program->root().controller(); }

    /// Whether the room holds a clip with this text, as the other device opens it.
    bool roomHas(const QString &text) {
        const QList<QJsonObject> items = history();
        return std::any_of(items.begin(), items.end(), [&](const QJsonObject &item) {
            return item.value(QStringLiteral("text")).toString() == text;
        });
    }

    bool listed(const QString &text) const {
        const QList<HistoryItem> items = controller()->items();
        return std::any_of(items.begin(), items.end(),
                           [&](const HistoryItem &item) { return item.text == text; });
    }

    /// The home header's status line.
    QString status() const {
        QQuickItem *line = windowItem(QStringLiteral("status"));
        return line ? line->property("text").toString() : QStringLiteral("(no status line)");
    }

    /// Opens the settings page over the home page, as its gear does; null when it does
    /// not come.
    QQuickItem *openSettings() {
        QQuickWindow *window = _program->window();
        QObject *rootPage =
            window ? named(window->contentItem(), QStringLiteral("rootPage")) : nullptr;
        QObject *home = rootPage ? rootPage->property("item").value<QObject *>() : nullptr;
        // A page closed just before may still be on its way out.
        if (!home ||
            !QTest::qWaitFor([&] { return !windowItem(QStringLiteral("settingsPage")); }) ||
            !QMetaObject::invokeMethod(home, "openSettingsRequested")) {
            return nullptr;
        }
        QQuickItem *settings = nullptr;
        const bool opened = QTest::qWaitFor([&] {
            settings = windowItem(QStringLiteral("settingsPage"));
            return settings != nullptr;
        });
        return opened ? settings : nullptr;
    }

    /// Opens the settings, taps the row with this name and closes them again.
    bool chooseInSettings(const QString &row) {
        QQuickItem *settings = openSettings();
        return settings && tapRow(settings, row) &&
               QMetaObject::invokeMethod(settings, "closeRequested");
    }

    /// The first animated mark that is visible under `item`: the home header's.
    static AnimatedMarkPicture *shownMark(QQuickItem *item) {
        if (auto *mark = qobject_cast<AnimatedMarkPicture *>(item); mark && mark->isVisible()) {
            return mark;
        }
        for (QQuickItem *child : item->childItems()) {
            if (AnimatedMarkPicture *found = shownMark(child)) {
                return found;
            }
        }
        return nullptr;
    }

    /// The object of that name in the scene under `item`: an item, or an object an item
    /// holds (a view-model).
    static QObject *named(QQuickItem *item, const QString &name) {
        if (item->objectName() == name) {
            return item;
        }
        if (auto *held = item->findChild<QObject *>(name, Qt::FindDirectChildrenOnly)) {
            return held;
        }
        for (QQuickItem *child : item->childItems()) {
            if (QObject *found = named(child, name)) {
                return found;
            }
        }
        return nullptr;
    }

    /// Shows the window and waits until it is on screen.
    bool showWindow() {
        QQuickWindow *window = _program->window();
        if (!window) {
            return false;
        }
        window->show();
        return QTest::qWaitForWindowExposed(window);
    }
    /// Taps the row of that name on the settings page, as a person would.
    static bool tapRow(QQuickItem *settings, const QString &name) {
        QObject *row = named(settings, name);
        return row && QMetaObject::invokeMethod(row, "tapped");
    }

    /// Where this desk saves files from other devices (its download folder is set to
    /// desk/Downloads).
    QString downloads() const { return path(QStringLiteral("desk/Downloads/Dovrel")); }

    /// Copies files as a file manager does: their URLs as GNOME's
    /// x-special/gnome-copied-files and as text/uri-list, offered together by another
    /// program until something else is copied.
    void copyFilesElsewhere(const QStringList &files) {
        QByteArray uris;
        QByteArray gnome = "copy";
        for (const QString &file : files) {
            const QByteArray url = QUrl::fromLocalFile(file).toEncoded();
            uris += url + "\r\n";
            gnome += '\n' + url;
        }
        QVERIFY(writeFile(path(QStringLiteral("offer.uris")), uris));
        QVERIFY(writeFile(path(QStringLiteral("offer.gnome")), gnome));
        stopOffering();
        _offer = std::make_unique<QProcess>();
        _offer->start(QStringLiteral(DOVREL_CLIPBOARD_OFFER),
                      {QStringLiteral("x-special/gnome-copied-files"),
                       path(QStringLiteral("offer.gnome")), QStringLiteral("text/uri-list"),
                       path(QStringLiteral("offer.uris"))});
        QVERIFY(_offer->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(_offer->canReadLine() || _offer->state() == QProcess::NotRunning,
                                 10'000);
        QCOMPARE(_offer->readLine().trimmed(), QByteArray("ready"));
    }
    void stopOffering() {
        if (_offer) {
            _offer->kill();
            _offer->waitForFinished();
            _offer.reset();
        }
    }

    /// The item of this clip in the program's list.
    std::optional<HistoryItem> itemOf(const QString &hash) const {
        for (const HistoryItem &item : controller()->items()) {
            if (item.hash == hash) {
                return item;
            }
        }
        return std::nullopt;
    }
    /// Where this desk saved the files of that clip; empty while they are not saved.
    QStringList savedPathsOf(const QString &hash) const {
        const std::optional<HistoryItem> item = itemOf(hash);
        return item ? item->savedPaths : QStringList();
    }

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            QSKIP("needs the X11 clipboard of the test session");
        }
        if (QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty()) {
            QSKIP("needs xclip");
        }
        QVERIFY(_dir.isValid());
        // This program's own settings and queue, apart from any other test's.
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("desk/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", path(QStringLiteral("desk/data")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", path(QStringLiteral("desk/cache")).toLocal8Bit());
        // The desk's download folder, where files from other devices are saved.
        QVERIFY(QDir().mkpath(path(QStringLiteral("desk/Downloads"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("desk/config"))));
        QVERIFY(writeFile(path(QStringLiteral("desk/config/user-dirs.dirs")),
                          "XDG_DOWNLOAD_DIR=\"" +
                              QFile::encodeName(path(QStringLiteral("desk/Downloads"))) + "\"\n"));

        // A newer release, made and signed by scripts/release.sh with the build's
        // throw-away key, in the relay's public directory.
        QVERIFY(QDir().mkpath(path(QStringLiteral("build/packages"))));
        QVERIFY(QDir().mkpath(path(QStringLiteral("build/web"))));
        QVERIFY(writeFile(path(QStringLiteral("build/packages/dovrel_9.0.0_amd64.deb")), _package));
        QVERIFY(writeFile(path(QStringLiteral("build/web/index.html")), "<!doctype html>"));
        QVERIFY(writeFile(path(QStringLiteral("notes")), "[features]\n- Phones\n"));
        QProcess release;
        release.start(QStringLiteral("bash"),
                      {QStringLiteral(DOVREL_RELEASE_SCRIPT), QStringLiteral("--key"),
                       test::secretKeyPath(test::TestKey::Primary), QStringLiteral("--version"),
                       QStringLiteral("9.0.0"), QStringLiteral("--build"), QStringLiteral("900"),
                       QStringLiteral("--notes"), path(QStringLiteral("notes")),
                       QStringLiteral("--packages"), path(QStringLiteral("build/packages")),
                       QStringLiteral("--web"), path(QStringLiteral("build/web")),
                       QStringLiteral("--out"), path(QStringLiteral("release"))});
        QVERIFY(release.waitForFinished(120'000));
        QVERIFY2(release.exitStatus() == QProcess::NormalExit && release.exitCode() == 0,
                 release.readAllStandardError().constData());
        QVERIFY(
            QDir().rename(path(QStringLiteral("release/public")), path(QStringLiteral("public"))));
        QVERIFY(_relay.start({QStringLiteral("--public-dir"), path(QStringLiteral("public"))}));

        // The desktop's package installer: a stand-in first on PATH that keeps what it
        // was handed.
        _installed = path(QStringLiteral("installed.deb"));
        QVERIFY(QDir().mkpath(path(QStringLiteral("bin"))));
        const QString opener = path(QStringLiteral("bin/xdg-open"));
        QVERIFY(
            writeFile(opener, QStringLiteral("#!/bin/sh\ncp \"$1\" '%1'\necho \"$1\" > '%1.arg'\n")
                                  .arg(_installed)
                                  .toUtf8()));
        QVERIFY(
            QFile::setPermissions(opener, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("PATH", path(QStringLiteral("bin")).toLocal8Bit() + ':' + qgetenv("PATH"));

        const PairingKey key = PairingKey::generate();
        _keyFile = path(QStringLiteral("key.txt"));
        QVERIFY(writeFile(_keyFile, key.toQrPayload().toLatin1() + '\n'));
        // A key left in the session's store by another test is not this one's.
        test::await(SecureKeyStore().remove());

        AppComposition::setUpApplication();
        _program = std::make_unique<AppComposition>(
            AppComposition::Options{_relay.url(), false, _folders});
        QVERIFY(_program->loadInterface());
        _program->start();
        QTRY_COMPARE_WITH_TIMEOUT(_program->root().state(), Root::State::Unpaired, 15'000);

        // Pairing stores the key in the secure store before the controller starts.
        test::await(_program->root().onPaired(key));
        QCOMPARE(_program->root().state(), Root::State::Paired);
        const std::optional<PairingKey> stored = test::await(SecureKeyStore().load());
        QVERIFY(stored);
        QCOMPARE(stored->toQrPayload(), key.toQrPayload());
        QVERIFY(controller());
        QTRY_VERIFY_WITH_TIMEOUT(controller()->ready() && controller()->connected(), 15'000);
    }

    void cleanupTestCase() {
        stopOffering();
        if (_program) {
            test::await(_program->root().onUnpair());
        }
        _program.reset();
    }

    // Pairing turns on "Start Dovrel when you log in": an autostart entry that starts this
    // program hidden in the tray; turning it off removes the entry.
    void pairingTurnsOnStartAtLogin() {
        QVERIFY(_program->startAtLogin().enabled());
        QFile entry(AutostartEntry::defaultPath());
        QVERIFY(entry.fileName().startsWith(path(QStringLiteral("desk/config/autostart/"))));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        QVERIFY(entry.readAll().contains(
            "\nExec=" + QCoreApplication::applicationFilePath().toUtf8() + " --hidden\n"));
        _program->startAtLogin().setEnabled(false);
        QVERIFY(!QFile::exists(AutostartEntry::defaultPath()));
    }

    void keepsNoCoreOfTheKey() {
        // The key is in this process's memory from now on.
        QCOMPARE(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
    }

    void clipFromAnotherDeviceReachesTheClipboard() {
        const Run sent = cli({QStringLiteral("send"), QStringLiteral("from the phone")});
        QCOMPARE(sent.code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(),
                                  QStringLiteral("from the phone"), 15'000);
        QTRY_VERIFY_WITH_TIMEOUT(!controller()->items().isEmpty() &&
                                     controller()->items().first().text ==
                                         QStringLiteral("from the phone"),
                                 15'000);
    }

    void copyReachesTheOtherDevice() {
        copyElsewhere(QStringLiteral("copied on the desk"));
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), QStringLiteral("copied on the desk"), 20'000);
        const QList<QJsonObject> items = history();
        QCOMPARE(items.first().value(QStringLiteral("device")).toString(),
                 controller()->deviceName());
        // The clip from the phone was not sent back as a copy of this desk.
        int fromPhone = 0;
        for (const QJsonObject &item : items) {
            fromPhone +=
                item.value(QStringLiteral("text")).toString() == QStringLiteral("from the phone");
        }
        QCOMPARE(fromPhone, 1);
    }

    // A formatted text arrives with both formats on this clipboard, so a rich editor pastes
    // the formatting and a terminal the text; a selection offering only HTML goes out with
    // the plain text made from it beside the HTML.
    void formattedTextTravelsWithBothFormats() {
        const QString html = QStringLiteral("<p>Hello, <b>bold</b></p>");
        QFile file(path(QStringLiteral("formatted.html")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(html.toUtf8());
        file.close();
        const Run sent = cli({QStringLiteral("send"), QStringLiteral("--html"), file.fileName(),
                              QStringLiteral("Hello, bold")});
        QCOMPARE(sent.code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(),
                                  QStringLiteral("Hello, bold"), 15'000);
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->mimeData()->html().contains(html),
                                 15'000);
        // Written here, it is not sent back.
        // Both devices go by this machine's name, so the sender is told by its device id.
        QTest::qWait(500);
        const QJsonObject newest = history().first();
        QCOMPARE(newest.value(QStringLiteral("text")).toString(), QStringLiteral("Hello, bold"));
        QVERIFY(!controller()->items().isEmpty());
        QCOMPARE(controller()->items().first().text, QStringLiteral("Hello, bold"));
        QVERIFY(controller()->items().first().source != controller()->deviceId());

        copyElsewhere(QByteArrayLiteral("<ul><li>one</li><li>two</li></ul>"),
                      QStringLiteral("text/html"));
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), QStringLiteral("one\ntwo"), 20'000);
        QCOMPARE(history().first().value(QStringLiteral("html")).toString(),
                 QStringLiteral("<ul><li>one</li><li>two</li></ul>"));
    }

    // Clips seal who sent them: the desk shows the phone's name all the same, and a clip
    // an older client left in the room, its details in clear, shows and copies back too.
    void clipsOfBothFormsShowTheirSender() {
        QProcess naming;
        naming.setProcessEnvironment(otherDevice());
        naming.start(QStringLiteral(DOVREL_CLI_BINARY), {QStringLiteral("name")});
        QVERIFY(naming.waitForFinished(10'000));
        QCOMPARE(naming.exitCode(), 0);
        const QString phoneName = QString::fromUtf8(naming.readAllStandardOutput()).trimmed();
        QVERIFY(!phoneName.isEmpty());
        const auto itemWith = [this](const QString &text) -> std::optional<HistoryItem> {
            for (const HistoryItem &item : controller()->items()) {
                if (item.text == text) {
                    return item;
                }
            }
            return std::nullopt;
        };
        const std::optional<HistoryItem> fromPhone = itemWith(QStringLiteral("from the phone"));
        QVERIFY(fromPhone);
        QCOMPARE(fromPhone->device, phoneName);
        QVERIFY(!fromPhone->isImage());

        QFile keyFile(_keyFile);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const PairingKey key = PairingKey::fromQrPayload(QString::fromLatin1(keyFile.readAll()));
        const QString oldText = QStringLiteral("left by an older phone");
        const EncryptedClip old =
            test::sealOldForm(key, oldText,
                              ClipDetails{QStringLiteral("dev-old001"), QStringLiteral("Old phone"),
                                          clipkind::text, QString()});
        QJsonObject map;
        for (const auto &[member, value] : old.toMap()) {
            map.insert(member, value);
        }
        relaytest::Client raw(_relay.url());
        QCOMPARE(relaytest::typeOf(raw.join(key.roomTokenNow())), QStringLiteral("history"));
        raw.send({{QStringLiteral("type"), QStringLiteral("clip")}, {QStringLiteral("clip"), map}});
        QTRY_VERIFY_WITH_TIMEOUT(itemWith(oldText).has_value(), 15'000);
        QCOMPARE(itemWith(oldText)->device, QStringLiteral("Old phone"));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), oldText, 15'000);

        // Copied back from the history after something else was copied.
        test::await(controller()->applyItem(*itemWith(QStringLiteral("from the phone"))));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(),
                                  QStringLiteral("from the phone"), 15'000);
        test::await(controller()->applyItem(*itemWith(oldText)));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), oldText, 15'000);
    }

    // An image this program wrote, from another device or from the history, is
    // recognised when its own change handler reads it back: nothing is sent again. Other
    // programs paste the same bytes (a PNG is left sealed on the clipboard and opened
    // for each paste).
    // Settings → "This device's name": the next copy carries the name as it was typed,
    // and a new name holds from the copy after, without a restart.
    void copiesCarryTheNameChosenInSettings() {
        QQuickItem *settings = openSettings();
        QVERIFY(settings);
        QObject *field = named(settings, QStringLiteral("deviceNameField"));
        QVERIFY(field);

        const auto choose = [&](const QString &typed) {
            field->setProperty("text", typed);
            QMetaObject::invokeMethod(field, "editingFinished");
        };
        const auto newestDevice = [&] {
            const QList<QJsonObject> items = history();
            return items.isEmpty() ? QString()
                                   : items.first().value(QStringLiteral("device")).toString();
        };

        choose(QStringLiteral("  Ann's VM "));
        QCOMPARE(field->property("text").toString(), QStringLiteral("Ann's VM"));
        copyElsewhere(QStringLiteral("named in the settings"));
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), QStringLiteral("named in the settings"), 20'000);
        QCOMPARE(newestDevice(), QStringLiteral("Ann's VM"));

        choose(QStringLiteral("vm"));
        copyElsewhere(QStringLiteral("renamed in the settings"));
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), QStringLiteral("renamed in the settings"), 20'000);
        QCOMPARE(newestDevice(), QStringLiteral("vm"));

        // Emptied, the field goes back to the computer's name, which it shows as its hint.
        choose(QString());
        QCOMPARE(field->property("placeholderText").toString(), computerName());
        copyElsewhere(QStringLiteral("named by the computer"));
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), QStringLiteral("named by the computer"), 20'000);
        QCOMPARE(newestDevice(), computerName());

        QVERIFY(QMetaObject::invokeMethod(settings, "closeRequested"));
    }

    // Settings → "Syncing": a desk that is paused or syncs one way sends and applies only
    // what its mode lets through; the history still updates, the header says the mode,
    // and what was kept back is not sent once it syncs both ways again.
    void syncModesChosenInSettings_data() {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("sends");
        QTest::addColumn<bool>("applies");
        QTest::newRow("paused") << QStringLiteral("pausedRow") << QStringLiteral("Paused") << false
                                << false;
        QTest::newRow("only send")
            << QStringLiteral("sendRow") << QStringLiteral("Only sending") << true << false;
        QTest::newRow("only receive")
            << QStringLiteral("receiveRow") << QStringLiteral("Only receiving") << false << true;
    }
    void syncModesChosenInSettings() {
        QFETCH(QString, row);
        QFETCH(QString, status);
        QFETCH(bool, sends);
        QFETCH(bool, applies);
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const auto choose = [&](const QString &name) {
            QQuickItem *settings = openSettings();
            QVERIFY(settings);
            QObject *choice = named(settings, name);
            QVERIFY(choice);
            QVERIFY(QMetaObject::invokeMethod(choice, "clicked"));
            QVERIFY(choice->property("selected").toBool());
            QVERIFY(QMetaObject::invokeMethod(settings, "closeRequested"));
        };

        choose(row);
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(this->status(), status);
        const QString mine = QStringLiteral("copied on the desk, ") + tag;
        copyElsewhere(mine);
        const QString theirs = QStringLiteral("sent by the phone, ") + tag;
        QCOMPARE(cli({QStringLiteral("send"), theirs}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(listed(theirs), 15'000);
        if (applies) {
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), theirs, 15'000);
        } else {
            // Given the time an apply takes once the clip is listed, it stays off.
            QTest::qWait(1500);
            QCOMPARE(QGuiApplication::clipboard()->text(), mine);
        }

        choose(QStringLiteral("sendReceiveRow"));
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(this->status(), QStringLiteral("Synced"));
        const QString after = QStringLiteral("copied after ") + tag;
        copyElsewhere(after);
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), after, 20'000);
        QCOMPARE(roomHas(mine), sends);
    }

    // The tray's "Pause syncing" and "Resume syncing": the entry, the tooltip and the
    // header follow. Copying back from the history still works while paused, and a copy
    // made while paused is not sent after resuming.
    void pauseAndResumeFromTheTray() {
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        DesktopTray &tray = _program->tray();
        QAction *entry = tray.action(DesktopTray::syncKey);
        QVERIFY(entry);
        QCOMPARE(entry->text(), QStringLiteral("Pause syncing"));
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Dovrel — clipboard sync"));

        entry->trigger();
        QCOMPARE(_program->syncMode().mode(), SyncModeSetting::Paused);
        QCOMPARE(status(), QStringLiteral("Paused"));
        QCOMPARE(entry->text(), QStringLiteral("Resume syncing"));
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Dovrel — Paused"));

        std::optional<HistoryItem> picked;
        for (const HistoryItem &item : controller()->items()) {
            if (item.text == QStringLiteral("from the phone")) {
                picked = item;
            }
        }
        QVERIFY(picked);
        test::await(controller()->applyItem(*picked));
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(),
                                  QStringLiteral("from the phone"), 15'000);
        const QString whilePaused = QStringLiteral("copied while paused");
        copyElsewhere(whilePaused);
        // Handled while paused: a change report reaches the program within moments.
        QTest::qWait(1500);

        entry->trigger();
        QCOMPARE(_program->syncMode().mode(), SyncModeSetting::SendReceive);
        QCOMPARE(status(), QStringLiteral("Synced"));
        QCOMPARE(entry->text(), QStringLiteral("Pause syncing"));
        QCOMPARE(tray.icon()->toolTip(), QStringLiteral("Dovrel — clipboard sync"));
        QTest::qWait(1500);
        const QString resumed = QStringLiteral("copied after resuming");
        copyElsewhere(resumed);
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), resumed, 20'000);
        QVERIFY(!roomHas(whilePaused));
    }

    // `dovrel-cli pause`, `mode` and `resume` run on this desk while the program runs: the
    // header, the settings and the tray follow without a restart.
    void modeSetWithTheCliWhileRunning() {
        const SyncModeSetting &mode = _program->syncMode();
        QAction *entry = _program->tray().action(DesktopTray::syncKey);
        QVERIFY(entry);

        QCOMPARE(deskCli({QStringLiteral("pause")}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Paused"), 5'000);
        QCOMPARE(mode.mode(), SyncModeSetting::Paused);
        QCOMPARE(entry->text(), QStringLiteral("Resume syncing"));

        QCOMPARE(deskCli({QStringLiteral("mode"), QStringLiteral("receive")}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Only receiving"), 5'000);
        QCOMPARE(_program->tray().icon()->toolTip(), QStringLiteral("Dovrel — Only receiving"));
        QCOMPARE(entry->text(), QStringLiteral("Pause syncing"));

        // And the other way: what the settings choose, the CLI reads.
        QQuickItem *settings = openSettings();
        QVERIFY(settings);
        QObject *send = named(settings, QStringLiteral("sendRow"));
        QVERIFY(send);
        QVERIFY(QMetaObject::invokeMethod(send, "clicked"));
        QVERIFY(QMetaObject::invokeMethod(settings, "closeRequested"));
        QTRY_COMPARE_WITH_TIMEOUT(deskCli({QStringLiteral("mode")}).out, QByteArray("send\n"),
                                  5'000);

        QCOMPARE(deskCli({QStringLiteral("resume")}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("Synced"), 5'000);
        QCOMPARE(_program->tray().icon()->toolTip(), QStringLiteral("Dovrel — clipboard sync"));
    }

    void imagesWrittenHereAreNotSentAgain_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("file");
        QTest::newRow("camera JPEG") << detailedPicture(QSize(3000, 2000), "jpg")
                                     << QStringLiteral("image/jpeg") << QStringLiteral("photo.jpg");
        QTest::newRow("screenshot PNG")
            << detailedPicture(QSize(900, 600), "png") << QStringLiteral("image/png")
            << QStringLiteral("shot.png");
    }
    void imagesWrittenHereAreNotSentAgain() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, mime);
        QFETCH(QString, file);
        QVERIFY(writeFile(path(file), bytes));
        const Run sent = cli({QStringLiteral("send"), QStringLiteral("--image"), path(file)});
        QCOMPARE(sent.code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->mimeData() &&
                                     QGuiApplication::clipboard()->mimeData()->hasFormat(mime),
                                 20'000);
        QCOMPARE(test::xclipOut(mime), bytes);
        QTRY_VERIFY_WITH_TIMEOUT(!controller()->items().isEmpty() &&
                                     controller()->items().first().isImage() &&
                                     controller()->items().first().mime == mime,
                                 20'000);
        const HistoryItem photo = controller()->items().first();
        // Held sealed (its ciphertext in a spool file), opened when asked.
        QVERIFY(!photo.bytes);
        QVERIFY(photo.picture);
        QCOMPARE(photo.picture->open(), bytes);
        // Past the quiet time after a remote image, so only the fingerprint can tell
        // this program's own write from a new copy.
        QTest::qWait(int(std::chrono::duration_cast<std::chrono::milliseconds>(
                             ClipController::imageQuietTime)
                             .count()) +
                     500);
        const int before = int(history().size());

        // The card's copy button.
        test::await(controller()->applyItem(photo));
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::clipboard()->mimeData()->hasFormat(mime), 10'000);
        QCOMPARE(test::xclipOut(mime), bytes);
        // A text copied afterwards marks when the change reports were handled.
        QTest::qWait(2000);
        const QString after = QStringLiteral("after the ") + file;
        copyElsewhere(after);
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), after, 20'000);
        const QList<QJsonObject> items = history();
        QCOMPARE(int(items.size()), before + 1);
        QCOMPARE(items.at(1).value(QStringLiteral("hash")).toString(), photo.hash);
        QCOMPARE(items.at(1).value(QStringLiteral("mime")).toString(), mime);
    }

    // The header's brand mark moves while the window is on screen, drawn where it stands,
    // and its clock stops while the window is hidden in the tray or unmapped by the
    // desktop (as some window managers do with other workspaces).
    void brandMarkMovesOnlyWhileShown() {
        QQuickWindow *window = _program->window();
        QVERIFY(window);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        AnimatedMarkPicture *mark = shownMark(window->contentItem());
        QVERIFY(mark);
        // The window may have been on screen, untouched, for longer than a mark moves
        // after the last input (the tests before this one): a pointer passing over it is
        // what sets a resting mark moving again.
        QTest::mouseMove(window, QPoint(window->width() / 2, window->height() / 2));
        QTRY_VERIFY(mark->ticking());
        const double before = mark->t();
        QTRY_VERIFY(mark->t() != before);

        // The mark's own colour is on the screen where it stands: its body, a stroke about
        // 3 px wide, is over a hundred pixels at this size.
        const QRect area = mark->mapRectToScene(mark->boundingRect()).toAlignedRect();
        const QImage shot = window->grabWindow();
        const QColor ink(u'#' + mark->bodyHex());
        int inked = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                const QColor c = shot.pixelColor(x, y);
                inked += std::abs(c.red() - ink.red()) + std::abs(c.green() - ink.green()) +
                             std::abs(c.blue() - ink.blue()) <
                         40;
            }
        }
        QVERIFY2(inked > 60, qPrintable(QString::number(inked)));

        window->hide();
        QTRY_VERIFY(!mark->ticking());
        const double hidden = mark->t();
        QTest::qWait(300);
        QCOMPARE(mark->t(), hidden);

        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(mark->ticking());

        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        QVERIFY(x11);
        // The list's refresh of its relative times follows the same exposure.
        QObject *homeState = named(window->contentItem(), QStringLiteral("homeBodyState"));
        QVERIFY(homeState);
        QVERIFY(homeState->property("shown").toBool());
        xcb_unmap_window(x11->connection(), xcb_window_t(window->winId()));
        xcb_flush(x11->connection());
        QTRY_VERIFY(!mark->ticking());
        QTRY_VERIFY(!homeState->property("shown").toBool());
        QVERIFY(window->isVisible());
        xcb_map_window(x11->connection(), xcb_window_t(window->winId()));
        xcb_flush(x11->connection());
        QTRY_VERIFY(mark->ticking());
        QTRY_VERIFY(homeState->property("shown").toBool());
        window->hide();
    }

    // A clip pinned from its card on the desk is in the pins room that the phone lists,
    // and stays pinned after 60 newer clips, more than the room keeps. A pin arriving from
    // the phone is listed, not copied. Clearing the history keeps the pins; Ctrl+P on a
    // pinned card unpins it everywhere.
    void pinsOutliveTheHistory() {
        QQuickWindow *window = _program->window();
        QVERIFY(window);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto pinnedTexts = [this] {
            const Run run = cli(
                {QStringLiteral("history"), QStringLiteral("--pinned"), QStringLiteral("--json")});
            QStringList texts;
            for (const QByteArray &line : run.out.split('\n')) {
                if (!line.trimmed().isEmpty()) {
                    texts.append(QJsonDocument::fromJson(line).object()[u"text"].toString());
                }
            }
            return run.code == 0 ? texts : QStringList{QStringLiteral("(history failed)")};
        };
        const auto isPinnedHere = [this](const QString &hash) {
            const QList<HistoryItem> pinned = controller()->pinnedItems();
            return std::any_of(pinned.cbegin(), pinned.cend(),
                               [&](const HistoryItem &item) { return item.hash == hash; });
        };
        const auto hashOf = [this](const QString &text) {
            for (const HistoryItem &item : controller()->items()) {
                if (item.text == text) {
                    return item.hash;
                }
            }
            return QString();
        };

        const QString deskPin = QStringLiteral("pinned on the desk");
        QCOMPARE(cli({QStringLiteral("send"), deskPin}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!hashOf(deskPin).isEmpty(), 15'000);
        const QString hash = hashOf(deskPin);
        QQuickItem *card = nullptr;
        QTRY_VERIFY((card = windowItem(QStringLiteral("card-") + hash)));
        QQuickItem *pinButton = test::findItem(card, QStringLiteral("pinButton"));
        QVERIFY(pinButton);
        QVERIFY(QMetaObject::invokeMethod(pinButton, "clicked"));
        QTRY_VERIFY_WITH_TIMEOUT(isPinnedHere(hash), 15'000);
        QTRY_COMPARE_WITH_TIMEOUT(notice(), QStringLiteral("Clip pinned"), 5'000);
        QCOMPARE(pinnedTexts(), QStringList{deskPin});

        // Pinned from the phone while this clipboard holds something else.
        const QString phonePin = QStringLiteral("pinned on the phone");
        QCOMPARE(cli({QStringLiteral("send"), phonePin}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(!hashOf(phonePin).isEmpty(), 15'000);
        copyElsewhere(QStringLiteral("held on the desk"));
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), QStringLiteral("held on the desk"), 20'000);
        QCOMPARE(cli({QStringLiteral("pin"), hashOf(phonePin)}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(isPinnedHere(hashOf(phonePin)), 15'000);
        QTest::qWait(500);
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("held on the desk"));

        for (int i = 1; i <= 60; ++i) {
            QCOMPARE(cli({QStringLiteral("send"), QStringLiteral("newer clip %1").arg(i)}).code, 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(controller()->items().first().text,
                                  QStringLiteral("newer clip 60"), 15'000);
        QVERIFY(hashOf(deskPin).isEmpty());
        const Run all =
            cli({QStringLiteral("history"), QStringLiteral("--all"), QStringLiteral("--json")});
        QVERIFY(!all.out.contains(deskPin.toUtf8()));
        QVERIFY(isPinnedHere(hash));
        QCOMPARE(pinnedTexts(), (QStringList{phonePin, deskPin}));
        QVERIFY(windowItem(QStringLiteral("groupHeader-:pinned")));

        // Clear all: the history goes, the pins stay.
        QObject *homeState = named(window->contentItem(), QStringLiteral("homeBodyState"));
        QVERIFY(homeState);
        QVERIFY(QMetaObject::invokeMethod(homeState, "clearAll"));
        QTRY_COMPARE(homeState->property("confirmAltLabel").toString(),
                     QStringLiteral("Clear history and pins"));
        QCOMPARE(homeState->property("confirmLabel").toString(), QStringLiteral("Clear history"));
        QVERIFY(QMetaObject::invokeMethod(homeState, "answerConfirmation", Q_ARG(bool, true)));
        QTRY_VERIFY_WITH_TIMEOUT(history().isEmpty(), 15'000);
        QTRY_VERIFY_WITH_TIMEOUT(controller()->items().isEmpty(), 15'000);
        QCOMPARE(pinnedTexts(), (QStringList{phonePin, deskPin}));
        QCOMPARE(controller()->pinnedItems().size(), 2);

        // Ctrl+P on the pinned card, now only in the pinned group, unpins it.
        QTRY_VERIFY((card = windowItem(QStringLiteral("card-") + hash)));
        card->forceActiveFocus();
        QTRY_VERIFY(card->hasActiveFocus());
        QTest::keyClick(window, Qt::Key_P, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!isPinnedHere(hash), 15'000);
        QTRY_COMPARE_WITH_TIMEOUT(pinnedTexts(), QStringList{phonePin}, 15'000);
        QCOMPARE(cli({QStringLiteral("unpin"), controller()->pinnedItems().first().hash}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(controller()->pinnedItems().isEmpty(), 15'000);
        QTRY_VERIFY(!windowItem(QStringLiteral("groupHeader-:pinned")));
        window->hide();
    }

    // A copy over its limit is not sent, and a notice names the limit.
    void oversizedCopiesAreRefusedAloud_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("message");
        QTest::newRow("text of 1 MB")
            << QByteArray(1'000'000, 'm') << QString()
            << QStringLiteral(
                   "Not sent: the text is 1,000,000 bytes, over the limit of 102,400 bytes.");
        QTest::newRow("text of 20 MB")
            << QByteArray(20'000'000, 'n') << QString()
            << QStringLiteral(
                   "Not sent: the text is 20,000,000 bytes, over the limit of 102,400 bytes.");
        // What the relay client would have dropped: its ciphertext would pass 64,000,000
        // characters. Only its size matters here, not its pixels.
        QByteArray png = QByteArray("\x89PNG\r\n\x1a\n", 8);
        png += QByteArray(60'000'000 - png.size(), '\x5a');
        QTest::newRow("PNG of 60 MB")
            << png << QStringLiteral("image/png")
            << QStringLiteral(
                   "Not sent: the image is 60,000,000 bytes, over the limit of 35,999,988 bytes.");
    }
    void oversizedCopiesAreRefusedAloud() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, type);
        QFETCH(QString, message);
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        const QString first = QStringLiteral("before the ") + tag;
        copyElsewhere(first);
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), first, 20'000);
        const QList<QJsonObject> before = history();

        copyElsewhere(bytes, type);
        QTRY_COMPARE_WITH_TIMEOUT(notice(), message, 30'000);
        // A text copied afterwards marks that the refused copy was handled long ago.
        const QString after = QStringLiteral("after the ") + tag;
        copyElsewhere(after);
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), after, 20'000);
        const QList<QJsonObject> items = history();
        QCOMPARE(items.size(), before.size() + 1);
        QCOMPARE(items.at(1).value(QStringLiteral("hash")),
                 before.first().value(QStringLiteral("hash")));
    }

    // While the relay is away a copy waits in the relay client, and the header says so;
    // once the relay is back it goes out and the line goes away.
    void copiesWaitingForTheRelayAreShown() {
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        QQuickItem *waiting = windowItem(QStringLiteral("waiting"));
        QVERIFY(waiting);
        QVERIFY(!waiting->isVisible());
        auto *state = _program->window()->findChild<QObject *>(QStringLiteral("homeBodyState"));
        QVERIFY(state);

        _relay.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!controller()->connected(), 20'000);
        copyElsewhere(QStringLiteral("copied while the relay was away"));
        QTRY_COMPARE_WITH_TIMEOUT(state->property("waitingText").toString(),
                                  QStringLiteral("1 waiting to be sent"), 20'000);
        QCOMPARE(waiting->property("text").toString(), QStringLiteral("1 waiting to be sent"));
        QVERIFY(waiting->isVisible());
        copyElsewhere(QStringLiteral("and a second one"));
        QTRY_COMPARE_WITH_TIMEOUT(waiting->property("text").toString(),
                                  QStringLiteral("2 waiting to be sent"), 20'000);

        QVERIFY(_relay.restart());
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(!waiting->isVisible(), 20'000);
        QCOMPARE(state->property("waitingText").toString(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), QStringLiteral("and a second one"), 20'000);
        const QList<QJsonObject> items = history();
        QVERIFY(items.size() >= 2);
        QCOMPARE(items.at(1).value(QStringLiteral("text")).toString(),
                 QStringLiteral("copied while the relay was away"));
    }

    // Settings → "What syncs": a kind switched off is listed in the history but not put
    // on this clipboard, and a copy of that kind made here is not sent, not even once the
    // kind is switched on again.
    void kindsSwitchedOffAreNeitherAppliedNorSent_data() {
        QTest::addColumn<QString>("row");
        QTest::addColumn<bool>("image");
        QTest::newRow("Sync texts off") << QStringLiteral("syncTextsRow") << false;
        QTest::newRow("Sync images off") << QStringLiteral("syncImagesRow") << true;
    }
    void kindsSwitchedOffAreNeitherAppliedNorSent() {
        QFETCH(QString, row);
        QFETCH(bool, image);
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        // Shown, as a person sees it: a hidden window never finishes taking a page away.
        QVERIFY(showWindow());
        const QString before = QStringLiteral("before ") + tag;
        copyElsewhere(before);
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), before, 20'000);

        QQuickItem *settings = openSettings();
        QVERIFY(settings);
        QVERIFY(tapRow(settings, row));
        SyncKindsSetting &kinds = _program->syncKinds();
        QCOMPARE(image ? kinds.images() : kinds.texts(), false);
        QCOMPARE(image ? kinds.texts() : kinds.images(), true);

        // Every text and picture this clipboard is given from now on.
        QStringList written;
        QByteArrayList pictures;
        QMetaObject::Connection watch =
            connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [&] {
                const QMimeData *data = QGuiApplication::clipboard()->mimeData();
                if (data && data->hasImage()) {
                    pictures.append(data->data(QStringLiteral("image/png")));
                }
                written.append(QGuiApplication::clipboard()->text());
            });

        const QString offText = QStringLiteral("sent while off: ") + tag;
        QByteArray offPicture = detailedPicture(QSize(64, 48), "png");
        offPicture.append(tag.toUtf8()); // other content for each row
        QVERIFY(writeFile(path(QStringLiteral("off.png")), offPicture));
        const Run sent = image ? cli({QStringLiteral("send"), QStringLiteral("--image"),
                                      path(QStringLiteral("off.png"))})
                               : cli({QStringLiteral("send"), offText});
        QCOMPARE(sent.code, 0);
        // Listed in the history all the same.
        QTRY_VERIFY_WITH_TIMEOUT(!controller()->items().isEmpty() &&
                                     (image ? controller()->items().first().isImage()
                                            : controller()->items().first().text == offText),
                                 20'000);
        // A copy of that kind made here stays here.
        QByteArray localPicture = detailedPicture(QSize(80, 60), "png");
        localPicture.append("local " + tag.toUtf8());
        if (image) {
            copyElsewhere(localPicture, QStringLiteral("image/png"));
        } else {
            copyElsewhere(QStringLiteral("copied while off: ") + tag);
        }
        // Each decision waits for the one before: once a clip sent after these is on the
        // clipboard, they were judged.
        QTest::qWait(1500);
        QVERIFY(tapRow(settings, row));
        QCOMPARE(image ? kinds.images() : kinds.texts(), true);
        const QString after = QStringLiteral("after ") + tag;
        QCOMPARE(cli({QStringLiteral("send"), after}).code, 0);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(), after, 20'000);
        disconnect(watch);
        QVERIFY2(!written.contains(offText), qPrintable(written.join(u'|')));
        QVERIFY(!pictures.contains(offPicture));

        // Switched on again, the copy made while off has still not been sent.
        const QString marker = QStringLiteral("marker ") + tag;
        copyElsewhere(marker);
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), marker, 20'000);
        const QList<QJsonObject> items = history();
        QVERIFY(items.size() >= 3);
        QCOMPARE(items.at(1).value(QStringLiteral("text")).toString(), after);
        QCOMPARE(items.at(2).value(QStringLiteral("kind")).toString(),
                 image ? QStringLiteral("image") : QStringLiteral("text"));
        QVERIFY(QMetaObject::invokeMethod(settings, "closeRequested"));
    }

    // An image over "Send images up to" is held back with a card that says so; its
    // "Send" button sends it, and the other device gets it.
    void bigImageIsHeldBackUntilSent() {
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        QVERIFY(showWindow());
        QVERIFY(chooseInSettings(QStringLiteral("imageLimitRow0"))); // 1 MB
        const QString before = QStringLiteral("before the big image");
        copyElsewhere(before);
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), before, 20'000);

        const QByteArray big = detailedPicture(QSize(1400, 1000), "png");
        QVERIFY(big.size() > 1'000'000);
        copyElsewhere(big, QStringLiteral("image/png"));
        QTRY_VERIFY_WITH_TIMEOUT(!controller()->items().isEmpty() &&
                                     !controller()->items().first().notSent.isEmpty(),
                                 20'000);
        const HistoryItem held = controller()->items().first();
        QCOMPARE(held.notSent, QStringLiteral("Not sent: larger than 1 MB."));
        QVERIFY(held.isImage());
        QQuickItem *card = nullptr;
        QTRY_VERIFY((card = windowItem(QStringLiteral("card-") + held.hash)));
        QQuickItem *note = nullptr;
        QTRY_VERIFY((note = test::findItem(card, QStringLiteral("cardNotSent"))));
        QCOMPARE(note->property("text").toString(), held.notSent);
        QCOMPARE(newestText(), before);

        // Copied again, it is still one card.
        copyElsewhere(big, QStringLiteral("image/png"));
        QTest::qWait(1500);
        int cards = 0;
        for (const HistoryItem &item : controller()->items()) {
            cards += item.hash == held.hash;
        }
        QCOMPARE(cards, 1);

        QQuickItem *send = test::findItem(card, QStringLiteral("sendButton"));
        QVERIFY(send);
        QVERIFY(QMetaObject::invokeMethod(send, "clicked"));
        QTRY_VERIFY_WITH_TIMEOUT(!history().isEmpty() &&
                                     history().first().value(QStringLiteral("hash")).toString() ==
                                         held.hash,
                                 30'000);
        QCOMPARE(history().first().value(QStringLiteral("mime")).toString(), held.mime);
        // Now the room's clip: no note, no button.
        QTRY_VERIFY_WITH_TIMEOUT(controller()->items().first().hash == held.hash &&
                                     controller()->items().first().notSent.isEmpty(),
                                 20'000);
        QTRY_VERIFY(!test::findItem(windowItem(QStringLiteral("card-") + held.hash),
                                    QStringLiteral("sendButton")));

        QVERIFY(chooseInSettings(QStringLiteral("imageLimitRow2"))); // back to 10 MB
    }

    // A large clip shows how far it has come, on its card when one holds it and above
    // the list until then, and in the tray's tooltip: a copy made here while it is
    // sealed and sent, a held-back copy on its card as it is sent, a clip from the other
    // device while it is opened. Once done, the tooltip says how this device syncs again.
    void largeClipsShowTheirProgress() {
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        QVERIFY(showWindow());
        QVERIFY(chooseInSettings(QStringLiteral("imageLimitRow3"))); // 25 MB

        struct Seen {
            QStringList tooltips;
            QStringList onCards;
            QStringList strips;
        } seen;
        ClipProgress &progress = _program->progress();
        const QMetaObject::Connection watch =
            connect(&progress, &ClipProgress::changed, this, [&, this] {
                seen.tooltips << _program->tray().icon()->toolTip();
                if (!progress.hash().isEmpty()) {
                    QQuickItem *card = windowItem(QStringLiteral("card-") + progress.hash());
                    QQuickItem *line =
                        card ? test::findItem(card, QStringLiteral("cardProgress")) : nullptr;
                    if (line && line->isVisible()) {
                        seen.onCards << line->property("text").toString();
                    }
                }
                QQuickItem *strip = windowItem(QStringLiteral("progressStrip"));
                if (strip && strip->isVisible()) {
                    seen.strips << progress.text();
                }
            });
        const auto saw = [](const QStringList &list, const QString &start) {
            return std::any_of(list.begin(), list.end(),
                               [&](const QString &one) { return one.startsWith(start); });
        };
        const auto newestIs = [this](const QString &hash) {
            const QList<QJsonObject> items = history();
            return !items.isEmpty() &&
                   items.first().value(QStringLiteral("hash")).toString() == hash;
        };

        const QByteArray mine = detailedPicture(QSize(1600, 1200), "png");
        QVERIFY(mine.size() > 2'000'000);
        copyElsewhere(mine, QStringLiteral("image/png"));
        QTRY_VERIFY_WITH_TIMEOUT(saw(seen.tooltips, QStringLiteral("Dovrel — Sending ")), 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(!progress.active(), 10'000);
        QVERIFY2(saw(seen.tooltips, QStringLiteral("Dovrel — Sealing ")),
                 qPrintable(seen.tooltips.join(u'|')));
        QVERIFY2(saw(seen.strips, QStringLiteral("Sending ")), qPrintable(seen.strips.join(u'|')));
        QCOMPARE(_program->tray().icon()->toolTip(), _program->syncMode().toolTip());

        // Held back, it has its card before it is sent.
        QVERIFY(chooseInSettings(QStringLiteral("imageLimitRow0"))); // 1 MB
        copyElsewhere(detailedPicture(QSize(1700, 1100), "png"), QStringLiteral("image/png"));
        QTRY_VERIFY_WITH_TIMEOUT(!controller()->items().isEmpty() &&
                                     !controller()->items().first().notSent.isEmpty(),
                                 20'000);
        const QString held = controller()->items().first().hash;
        QQuickItem *card = nullptr;
        QTRY_VERIFY((card = windowItem(QStringLiteral("card-") + held)));
        QQuickItem *send = nullptr;
        QTRY_VERIFY((send = test::findItem(card, QStringLiteral("sendButton"))));
        seen = Seen{};
        QVERIFY(QMetaObject::invokeMethod(send, "clicked"));
        QTRY_VERIFY_WITH_TIMEOUT(newestIs(held), 30'000);
        QVERIFY2(saw(seen.onCards, QStringLiteral("Sending ")),
                 qPrintable(seen.onCards.join(u'|')));

        seen = Seen{};
        const QString file = path(QStringLiteral("phone-picture.png"));
        QVERIFY(writeFile(file, detailedPicture(QSize(1500, 1100), "png")));
        QCOMPARE(cli({QStringLiteral("send"), QStringLiteral("--image"), file}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(saw(seen.tooltips, QStringLiteral("Dovrel — Opening ")), 30'000);
        QTRY_VERIFY_WITH_TIMEOUT(!progress.active(), 10'000);
        QVERIFY2(saw(seen.onCards + seen.strips, QStringLiteral("Opening ")),
                 qPrintable(seen.tooltips.join(u'|')));
        disconnect(watch);

        QVERIFY(chooseInSettings(QStringLiteral("imageLimitRow2"))); // back to 10 MB
    }

    // Typing while the list has the focus searches the history: a word from the middle of
    // a text finds it whatever its case and accents, the match is highlighted, Escape
    // brings every clip back, and Ctrl+F puts the cursor in the field.
    void searchFiltersTheHistory() {
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        const auto itemWith = [this](const QString &text) -> std::optional<HistoryItem> {
            for (const HistoryItem &item : controller()->items()) {
                if (item.text == text) {
                    return item;
                }
            }
            return std::nullopt;
        };
        const QString cafe = QStringLiteral("Un café au lait, s'il vous plaît");
        QCOMPARE(cli({QStringLiteral("send"), cafe}).code, 0);
        QCOMPARE(cli({QStringLiteral("send"), QStringLiteral("Deux thés")}).code, 0);
        QTRY_VERIFY_WITH_TIMEOUT(itemWith(QStringLiteral("Deux thés")).has_value(), 15'000);
        const std::optional<HistoryItem> found = itemWith(cafe);
        QVERIFY(found);

        QQuickWindow *window = _program->window();
        auto *state = window->findChild<QObject *>(QStringLiteral("homeBodyState"));
        QVERIFY(state);
        auto *rows = state->property("rows").value<HistoryListModel *>();
        QVERIFY(rows);
        QTRY_VERIFY(rows->rowKeys().contains(QStringLiteral("clip:") + found->hash));
        const QStringList everything = rows->rowKeys();
        QVERIFY(everything.size() > 2);

        // The window is in the tray: open it, and keys and shortcuts go to it as it has the
        // focus, as a person's would.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QQuickItem *list = windowItem(QStringLiteral("historyList"));
        QVERIFY(list);
        list->forceActiveFocus();
        typeInto(window, "LAIT cafe");
        QQuickItem *field = windowItem(QStringLiteral("searchField"));
        QVERIFY(field);
        QTRY_VERIFY(field->hasActiveFocus());
        QCOMPARE(field->property("text").toString(), QStringLiteral("LAIT cafe"));
        const QStringList matching{QStringLiteral("device:") + found->source,
                                   QStringLiteral("clip:") + found->hash};
        QTRY_COMPARE(rows->rowKeys(), matching);
        const QString markup =
            rows->data(rows->index(1), HistoryListModel::TitleMarkupRole).toString();
        QVERIFY2(markup.contains(QStringLiteral("\">café</font></b>")), qPrintable(markup));
        QVERIFY2(markup.contains(QStringLiteral("\">lait</font></b>")), qPrintable(markup));
        QTRY_VERIFY(windowItem(QStringLiteral("card-") + found->hash));

        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_COMPARE(rows->rowKeys(), everything);
        QVERIFY(!state->property("searching").toBool());
        QVERIFY(!field->isVisible());
        QVERIFY(list->hasActiveFocus());

        QTest::keyClick(window, Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(field->hasActiveFocus());
        QVERIFY(field->isVisible());
        typeInto(window, "zebra");
        QTRY_VERIFY(rows->rowKeys().isEmpty());
        QVERIFY(state->property("noMatches").toBool());
        QQuickItem *none = windowItem(QStringLiteral("noMatchesText"));
        QVERIFY(none && none->isVisible());
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_COMPARE(rows->rowKeys(), everything);
        QVERIFY(!none->isVisible());
        window->hide();
    }

    // Files copied in a file manager here reach the other device as one clip. Files the
    // other device sends are saved in Downloads/Dovrel and put on this clipboard as files,
    // in both formats a file manager pastes.
    void filesTravelBothWays() {
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        const QString outbox = path(QStringLiteral("desk-files"));
        QVERIFY(QDir().mkpath(outbox));
        const QList<std::pair<QString, QByteArray>> mine{
            {QStringLiteral("report.pdf"), packageBytes().left(300'000)},
            {QStringLiteral("notes.txt"), "buy milk\n"},
            {QStringLiteral("photo one.jpg"), detailedPicture(QSize(200, 120), "jpg")},
        };
        QStringList paths;
        for (const auto &[name, bytes] : mine) {
            paths.append(outbox + u'/' + name);
            QVERIFY(writeFile(paths.last(), bytes));
        }
        copyFilesElsewhere(paths);
        QTRY_COMPARE_WITH_TIMEOUT(history().first().value(QStringLiteral("kind")).toString(),
                                  QStringLiteral("file"), 20'000);
        const QJsonObject sent = history().first();
        const QJsonArray files = sent.value(QStringLiteral("files")).toArray();
        QCOMPARE(files.size(), 3);
        for (qsizetype i = 0; i < mine.size(); ++i) {
            QCOMPARE(files.at(i).toObject().value(QStringLiteral("name")).toString(),
                     mine.at(i).first);
            QCOMPARE(files.at(i).toObject().value(QStringLiteral("size")).toInteger(),
                     mine.at(i).second.size());
        }
        const QString inbox = path(QStringLiteral("phone/inbox"));
        QVERIFY(QDir().mkpath(inbox));
        const QString sentHash = sent.value(QStringLiteral("hash")).toString();
        const Run got = cli({QStringLiteral("get"), sentHash, QStringLiteral("--out"), inbox});
        QVERIFY2(got.code == 0, got.err.constData());
        for (const auto &[name, bytes] : mine) {
            QCOMPARE(readFile(inbox + u'/' + name), bytes);
        }
        // Copied here: nothing was saved here for it.
        QTRY_VERIFY_WITH_TIMEOUT(itemOf(sentHash).has_value(), 15'000);
        QCOMPARE(itemOf(sentHash)->savedFolder, QString());

        const QString phoneOutbox = path(QStringLiteral("phone-files"));
        QVERIFY(QDir().mkpath(phoneOutbox));
        const QList<std::pair<QString, QByteArray>> theirs{
            {QStringLiteral("minutes.txt"), "Minutes of Monday\n"},
            {QStringLiteral("plan.odt"), packageBytes().left(70'000)},
            {QStringLiteral("chart #2.png"), detailedPicture(QSize(120, 80), "png")},
        };
        QStringList arguments{QStringLiteral("send")};
        for (const auto &[name, bytes] : theirs) {
            QVERIFY(writeFile(phoneOutbox + u'/' + name, bytes));
            arguments << QStringLiteral("--file") << phoneOutbox + u'/' + name;
        }
        const Run phone = cli(arguments);
        QVERIFY2(phone.code == 0, phone.err.constData());
        const QString hash = QString::fromLatin1(phone.out.trimmed());
        QStringList saved;
        QByteArray uris;
        QByteArray gnome = "copy";
        for (const auto &[name, bytes] : theirs) {
            saved.append(downloads() + u'/' + name);
            uris += QUrl::fromLocalFile(saved.last()).toEncoded() + "\r\n";
            gnome += '\n' + QUrl::fromLocalFile(saved.last()).toEncoded();
        }
        QTRY_COMPARE_WITH_TIMEOUT(test::xclipOut(QStringLiteral("text/uri-list")), uris, 20'000);
        QCOMPARE(test::xclipOut(QStringLiteral("x-special/gnome-copied-files")), gnome);
        for (qsizetype i = 0; i < theirs.size(); ++i) {
            QCOMPARE(readFile(saved.at(i)), theirs.at(i).second);
        }
        QCOMPARE(itemOf(hash)->savedFolder, downloads());
        QCOMPARE(itemOf(hash)->savedPaths, saved);
        // Put on the clipboard here, the files are not sent back as this desk's copy.
        QTest::qWait(1500);
        QCOMPARE(history().first().value(QStringLiteral("hash")).toString(), hash);
        QVERIFY(itemOf(hash)->source != controller()->deviceId());
    }

    // A sender's names are never paths here: whatever they hold (a separator, "..", a
    // newline, a leading dot), the files are saved inside Downloads/Dovrel under safe
    // names, and none of them is executable, whatever it was where it came from.
    void hostileFileNamesAreMadeSafe() {
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        const QString outbox = path(QStringLiteral("phone-hostile"));
        QVERIFY(QDir().mkpath(outbox));
        QVERIFY(writeFile(outbox + QStringLiteral("/.profile"), "export PATH=/tmp/evil\n"));
        QVERIFY(writeFile(outbox + QStringLiteral("/two\nlines.txt"), "two lines"));
        QVERIFY(writeFile(outbox + QStringLiteral("/install.sh"), "#!/bin/sh\nrm -rf ~\n"));
        QVERIFY(QFile::setPermissions(outbox + QStringLiteral("/install.sh"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ExeGroup | QFile::ExeOther));
        const Run sent = cli({QStringLiteral("send"), QStringLiteral("--file"),
                              outbox + QStringLiteral("/.profile"), QStringLiteral("--file"),
                              outbox + QStringLiteral("/two\nlines.txt"), QStringLiteral("--file"),
                              outbox + QStringLiteral("/install.sh")});
        QVERIFY2(sent.code == 0, sent.err.constData());
        QTRY_COMPARE_WITH_TIMEOUT(savedPathsOf(QString::fromLatin1(sent.out.trimmed())),
                                  (QStringList{downloads() + QStringLiteral("/profile"),
                                               downloads() + QStringLiteral("/two_lines.txt"),
                                               downloads() + QStringLiteral("/install.sh")}),
                                  20'000);

        // Names with a separator, which no file system gives: only a crafted clip has them.
        // clang-format off
        const QList<std::pair<QString, QString>> crafted{
            {QStringLiteral("../x"),               QStringLiteral("_x")},
            {QStringLiteral("a/b"),                QStringLiteral("a_b")},
            {QStringLiteral("/etc/cron.d/dovrel"), QStringLiteral("_etc_cron.d_dovrel")},
            {QStringLiteral(".."),                 QStringLiteral("file")},
        };
        // clang-format on
        filebundle::Writer writer;
        QStringList expected;
        for (const auto &[name, safe] : crafted) {
            writer.add(name, false, name.toUtf8());
            expected.append(downloads() + u'/' + safe);
        }
        QFile keyFile(_keyFile);
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const PairingKey key = PairingKey::fromQrPayload(QString::fromLatin1(keyFile.readAll()));
        const auto box = AesGcmCryptoBox::fromMasterKeySync(key.bytes());
        const EncryptedClip clip = test::await(
            box->sealClip(QString::fromLatin1(writer.take().toBase64()),
                          ClipDetails{QStringLiteral("dev-crafted"), QStringLiteral("Crafted"),
                                      clipkind::file, QString()}));
        QJsonObject map;
        for (const auto &[member, value] : clip.toMap()) {
            map.insert(member, value);
        }
        relaytest::Client raw(_relay.url());
        QCOMPARE(relaytest::typeOf(raw.join(key.roomTokenNow())), QStringLiteral("history"));
        raw.send({{QStringLiteral("type"), QStringLiteral("clip")}, {QStringLiteral("clip"), map}});
        QTRY_COMPARE_WITH_TIMEOUT(savedPathsOf(clip.hash), expected, 20'000);
        for (qsizetype i = 0; i < crafted.size(); ++i) {
            QCOMPARE(readFile(expected.at(i)), crafted.at(i).first.toUtf8());
        }
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("desk/Downloads/x"))));
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("desk/Downloads/Dovrel/a"))));

        QDirIterator saved(downloads(), QDir::Files | QDir::Hidden | QDir::System);
        int count = 0;
        while (saved.hasNext()) {
            const QFileInfo file(saved.next());
            ++count;
            QVERIFY2(!file.fileName().startsWith(u'.'), qPrintable(file.fileName()));
            QVERIFY2(!(file.permissions() & (QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther)),
                     qPrintable(file.fileName()));
        }
        QVERIFY(count >= 7);
    }

    // A clip of files over "Send files up to" waits here with a card that says so; its
    // "Send" button sends it.
    void bigFilesAreHeldBackUntilSent() {
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        QVERIFY(showWindow());
        QQuickItem *settings = openSettings();
        QVERIFY(settings);
        QObject *oneMegabyte = named(settings, QStringLiteral("fileLimitRow0"));
        QVERIFY(oneMegabyte);
        QCOMPARE(oneMegabyte->property("label").toString(), QStringLiteral("1 MB"));
        QVERIFY(tapRow(settings, QStringLiteral("fileLimitRow0")));
        QVERIFY(oneMegabyte->property("selected").toBool());
        QVERIFY(QMetaObject::invokeMethod(settings, "closeRequested"));
        const QString before = QStringLiteral("before the big files");
        copyElsewhere(before);
        QTRY_COMPARE_WITH_TIMEOUT(newestText(), before, 20'000);

        QVERIFY(QDir().mkpath(path(QStringLiteral("desk-files"))));
        const QString video = path(QStringLiteral("desk-files/holiday.mp4"));
        QVERIFY(writeFile(video, packageBytes().left(1'500'000)));
        copyFilesElsewhere({video});
        QTRY_VERIFY_WITH_TIMEOUT(!controller()->items().isEmpty() &&
                                     !controller()->items().first().notSent.isEmpty(),
                                 20'000);
        const HistoryItem held = controller()->items().first();
        QVERIFY(held.isFile());
        QCOMPARE(held.notSent, QStringLiteral("Not sent: larger than 1 MB."));
        QQuickItem *card = nullptr;
        QTRY_VERIFY((card = windowItem(QStringLiteral("card-") + held.hash)));
        QQuickItem *note = nullptr;
        QTRY_VERIFY((note = test::findItem(card, QStringLiteral("cardNotSent"))));
        QCOMPARE(note->property("text").toString(), held.notSent);
        QCOMPARE(newestText(), before);

        QQuickItem *send = test::findItem(card, QStringLiteral("sendButton"));
        QVERIFY(send);
        QVERIFY(QMetaObject::invokeMethod(send, "clicked"));
        QTRY_COMPARE_WITH_TIMEOUT(history().first().value(QStringLiteral("hash")).toString(),
                                  held.hash, 30'000);
        QCOMPARE(history().first().value(QStringLiteral("files")).toArray().size(), 1);

        settings = openSettings();
        QVERIFY(settings);
        QObject *anySize = named(settings, QStringLiteral("fileLimitRow3"));
        QVERIFY(anySize);
        QCOMPARE(anySize->property("label").toString(), QStringLiteral("Any size"));
        QVERIFY(tapRow(settings, QStringLiteral("fileLimitRow3")));
        QVERIFY(QMetaObject::invokeMethod(settings, "closeRequested"));
    }

    // "Open folder" on a card of files saved here hands that folder to the desktop;
    // deleting the clip leaves the saved files where they are.
    void savedFilesShowTheirFolderAndOutliveTheirClip() {
        QTRY_VERIFY_WITH_TIMEOUT(controller()->connected(), 20'000);
        QVERIFY(showWindow());
        const QString outbox = path(QStringLiteral("phone-files"));
        QVERIFY(QDir().mkpath(outbox));
        QVERIFY(writeFile(outbox + QStringLiteral("/keep.txt"), "keep me"));
        const Run sent = cli({QStringLiteral("send"), QStringLiteral("--file"),
                              outbox + QStringLiteral("/keep.txt")});
        QVERIFY2(sent.code == 0, sent.err.constData());
        const QString hash = QString::fromLatin1(sent.out.trimmed());
        QTRY_COMPARE_WITH_TIMEOUT(savedPathsOf(hash),
                                  QStringList{downloads() + QStringLiteral("/keep.txt")}, 20'000);
        QQuickItem *card = nullptr;
        QTRY_VERIFY((card = windowItem(QStringLiteral("card-") + hash)));
        QQuickItem *open = nullptr;
        QTRY_VERIFY((open = test::findItem(card, QStringLiteral("openFolderButton"))));
        _folders->opened.clear();
        QVERIFY(QMetaObject::invokeMethod(open, "clicked"));
        QCOMPARE(_folders->opened, QList<QUrl>{QUrl::fromLocalFile(downloads())});

        QQuickItem *remove = test::findItem(card, QStringLiteral("deleteButton"));
        QVERIFY(remove);
        QVERIFY(QMetaObject::invokeMethod(remove, "clicked"));
        QTRY_VERIFY_WITH_TIMEOUT(!itemOf(hash).has_value(), 15'000);
        QTRY_VERIFY_WITH_TIMEOUT(history().first().value(QStringLiteral("hash")).toString() != hash,
                                 15'000);
        QCOMPARE(readFile(downloads() + QStringLiteral("/keep.txt")), QByteArray("keep me"));
    }

    void updateNowHandsTheVerifiedPackageToTheInstaller() {
        UpdateController &updater = _program->updater();
        QTRY_VERIFY_WITH_TIMEOUT(updater.available().valid(), 15'000);
        QCOMPARE(updater.available().version(), QStringLiteral("9.0.0"));

        // What "Update now" on the sheet runs.
        UpdateSheetModel sheet;
        sheet.setController(&updater);
        sheet.setRelease(updater.available());
        QSignalSpy handedOver(&sheet, &UpdateSheetModel::handedOver);
        sheet.update();
        QTRY_VERIFY_WITH_TIMEOUT(!sheet.installing(), 30'000);
        QCOMPARE(sheet.error(), QString());
        QCOMPARE(handedOver.count(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(_installed + QStringLiteral(".arg")), 10'000);
        QFile installed(_installed);
        QVERIFY(installed.open(QIODevice::ReadOnly));
        QCOMPARE(installed.readAll(), _package);
    }
};

QTEST_MAIN(TstAppE2e)
#include "tst_app_e2e.moc"
