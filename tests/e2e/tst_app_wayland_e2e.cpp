// The program as it runs on a Wayland session: the objects its entry composes, on Qt's
// wayland platform under a headless compositor (sway, through
// scripts/wayland-session.sh), against a real relay and the session's secret service.
// The program's window is closed to the tray, so it has no focus; wl-copy and wl-paste
// are the other programs, `dovrel-cli` is another device. Where a program offers formats
// wl-copy cannot (HTML alone, a file manager's lists), a data-control client of this
// process stands for it.
#include "app/app_composition.h"
#include "app/clip_controller.h"
#include "app/root.h"
#include "core/files/safe_saver.h"
#include "core/pairing/pairing_key.h"
#include "platform/secure_key_store.h"
#include "platform/wayland_data_control_clipboard.h"
#include "relay/relay_fixture.h"
#include "support/await.h"
#include "support/images.h"
#include "support/wl_clipboard.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;
using namespace Qt::Literals::StringLiterals;

class TstAppWaylandE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    relaytest::RelayProcess _relay;
    std::unique_ptr<AppComposition> _program;
    QString _keyFile;
    /// Another program of the session offering exactly the formats it is given.
    std::unique_ptr<WaylandDataControlClipboard> _otherProgram;

    QString path(const QString &name) const { return _dir.filePath(name); }

    /// Runs the other device's command while this program keeps answering the clipboard.
    std::optional<QByteArray> cli(QStringList arguments) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("phone/config")));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("phone/data")));
        process.setProcessEnvironment(env);
        arguments << QStringLiteral("--relay") << _relay.url().toString()
                  << QStringLiteral("--key-file") << _keyFile;
        QSignalSpy finished(&process, &QProcess::finished);
        process.start(QStringLiteral(DOVREL_CLI_BINARY), arguments);
        if (!finished.wait(30'000) || process.exitCode() != 0) {
            process.kill();
            qWarning("dovrel-cli failed: %s", process.readAllStandardError().constData());
            return std::nullopt;
        }
        return process.readAllStandardOutput();
    }

    /// The newest clip of the room as the other device opens it.
    QJsonObject newest() {
        const QByteArray out = cli({QStringLiteral("history"), QStringLiteral("--json"),
                                    QStringLiteral("--with-images")})
                                   .value_or(QByteArray());
        const QByteArray first = out.left(out.indexOf('\n'));
        return QJsonDocument::fromJson(first).object();
    }

    /// Another program copies these formats and serves them from this process's event
    /// loop until something else is copied.
    bool copyInAnotherProgram(std::unique_ptr<QMimeData> data) {
        if (!_otherProgram) {
            _otherProgram = WaylandDataControlClipboard::connectToCompositor();
        }
        if (!_otherProgram) {
            return false;
        }
        _otherProgram->setMimeData(std::move(data));
        return true;
    }

    /// Writes files into a new folder of the test's; their paths, in order.
    QStringList makeFiles(const QString &folder,
                          const QList<std::pair<QString, QByteArray>> &files) {
        QStringList paths;
        QDir().mkpath(path(folder));
        for (const auto &[name, bytes] : files) {
            QFile file(QDir(path(folder)).filePath(name));
            if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
                return {};
            }
            paths.append(file.fileName());
        }
        return paths;
    }

    static QByteArray bytesOf(const QString &fileName) {
        QFile file(fileName);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    /// The files the clipboard offers to a file manager, as paths.
    static QStringList offeredFiles() {
        QStringList paths;
        for (const QByteArray &line : test::wlPaste(u"text/uri-list"_s).split('\n')) {
            if (!line.trimmed().isEmpty()) {
                paths.append(QUrl::fromEncoded(line.trimmed()).toLocalFile());
            }
        }
        return paths;
    }

    /// What probe gives once it gives expected, or what it gave last when the time ran
    /// out. For probes that start a process: QTRY_* counts its polls rather than the
    /// time they take, and polls twice as long again before it fails, so a wait of 15 s
    /// on such a probe that never comes true lasts minutes.
    template <typename T, typename Probe>
    static T settle(Probe probe, const T &expected, int withinMs = 15'000) {
        const QDeadlineTimer deadline(withinMs);
        T value = probe();
        while (value != expected && !deadline.hasExpired()) {
            QTest::qWait(100);
            value = probe();
        }
        return value;
    }

    bool anyWindowActive() const {
        const QWindowList windows = QGuiApplication::allWindows();
        return std::any_of(windows.begin(), windows.end(),
                           [](const QWindow *window) { return window->isActive(); });
    }

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != u"wayland") {
            QSKIP("needs a Wayland compositor (run through scripts/wayland-session.sh)");
        }
        QVERIFY(_dir.isValid());
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("desk/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", path(QStringLiteral("desk/data")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", path(QStringLiteral("desk/cache")).toLocal8Bit());
        // Files from other devices are saved under this session's download folder.
        QVERIFY(QDir().mkpath(path(u"desk/config"_s)) && QDir().mkpath(path(u"downloads"_s)));
        QFile userDirs(path(u"desk/config/user-dirs.dirs"_s));
        QVERIFY(userDirs.open(QIODevice::WriteOnly));
        userDirs.write("XDG_DOWNLOAD_DIR=\"" + path(u"downloads"_s).toUtf8() + "\"\n");
        userDirs.close();
        QCOMPARE(safesaver::downloadFolder(), path(u"downloads/Dovrel"_s));
        QVERIFY(_relay.start());

        const PairingKey key = PairingKey::generate();
        _keyFile = path(QStringLiteral("key.txt"));
        QFile file(_keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(key.toQrPayload().toLatin1() + '\n');
        file.close();
        test::await(SecureKeyStore().remove());

        AppComposition::setUpApplication();
        _program = std::make_unique<AppComposition>(AppComposition::Options{_relay.url()});
        // The compositor offers data control: the program watches the clipboard through
        // it and has nothing to warn about.
        QVERIFY(qobject_cast<WaylandDataControlClipboard *>(&_program->clipboard()));
        QVERIFY(!_program->root().copiesSeenOnlyInFront());
        QVERIFY(_program->loadInterface());
        _program->start();
        QTRY_COMPARE_WITH_TIMEOUT(_program->root().state(), Root::State::Unpaired, 15'000);
        test::await(_program->root().onPaired(key));
        ClipController *controller = _program->root().controller();
        QVERIFY(controller);
        QTRY_VERIFY_WITH_TIMEOUT(controller->ready() && controller->connected(), 15'000);
        // Dovrel sits in the tray, its window closed, as most of the time.
        _program->window()->close();
        QTRY_VERIFY_WITH_TIMEOUT(!anyWindowActive(), 5'000);
    }

    void cleanupTestCase() {
        if (_program) {
            test::await(_program->root().onUnpair());
        }
        _program.reset();
        _otherProgram.reset();
    }

    void copyInAnotherAppReachesTheOtherDevice() {
        QVERIFY(!anyWindowActive());
        test::wlCopy("copied while Dovrel is in the back", QStringLiteral("text/plain"), this);
        const QString copied = QStringLiteral("copied while Dovrel is in the back");
        QCOMPARE(
            settle([this] { return newest().value(QStringLiteral("text")).toString(); }, copied),
            copied);
    }

    void clipFromAnotherDeviceLandsOnTheClipboard() {
        QVERIFY(cli({QStringLiteral("send"), QStringLiteral("from the phone")}));
        QCOMPARE(settle([] { return test::wlPaste(QStringLiteral("text/plain")); },
                        QByteArray("from the phone")),
                 QByteArray("from the phone"));
    }

    void imagesGoBothWays() {
        QVERIFY(!anyWindowActive());
        const QByteArray png = test::pngOf(QColor(200, 60, 30), 36, 20);
        test::wlCopy(png, QStringLiteral("image/png"), this);
        QCOMPARE(settle([this] { return newest().value(QStringLiteral("kind")).toString(); },
                        QStringLiteral("image")),
                 QStringLiteral("image"));
        QCOMPARE(
            QByteArray::fromBase64(newest().value(QStringLiteral("text")).toString().toLatin1()),
            png);

        const QByteArray jpeg = [] {
            QFile fixture(QStringLiteral(DOVREL_TEST_SOURCE_DIR "/../fixtures/picture_48x32.jpg"));
            return fixture.open(QIODevice::ReadOnly) ? fixture.readAll() : QByteArray();
        }();
        QVERIFY(!jpeg.isEmpty());
        QVERIFY(cli({QStringLiteral("send"), QStringLiteral("--image"),
                     QStringLiteral(DOVREL_TEST_SOURCE_DIR "/../fixtures/picture_48x32.jpg")}));
        QCOMPARE(settle([] { return test::wlPaste(QStringLiteral("image/jpeg")); }, jpeg), jpeg);
        QCOMPARE(QImage::fromData(test::wlPaste(QStringLiteral("image/png"))).size(),
                 QSize(48, 32));
    }

    // A formatted copy goes out as one clip with its text and its HTML; the text is the
    // one offered, or made from the HTML when none is.
    void formattedTextGoesOut_data() {
        QTest::addColumn<bool>("throughWlCopy");
        QTest::addColumn<QString>("offeredText");
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("text");
        QTest::newRow("a page's selection: text and HTML")
            << false << u"Ferry times: 07:10"_s << u"<h2>Ferry times</h2><p><b>07:10</b></p>"_s
            << u"Ferry times: 07:10"_s;
        QTest::newRow("HTML alone")
            << false << QString() << u"<ul><li>eggs</li><li><i>milk</i></li></ul>"_s
            << u"eggs\nmilk"_s;
        // wl-copy offers a text type's bytes as plain text too: the markup is the text.
        QTest::newRow("wl-copy") << true << QString() << u"<p>a <b>bold</b> move</p>"_s
                                 << u"<p>a <b>bold</b> move</p>"_s;
    }
    void formattedTextGoesOut() {
        QFETCH(bool, throughWlCopy);
        QFETCH(QString, offeredText);
        QFETCH(QString, html);
        QFETCH(QString, text);
        QVERIFY(!anyWindowActive());
        if (throughWlCopy) {
            test::wlCopy(html.toUtf8(), u"text/html"_s, this);
        } else {
            auto data = std::make_unique<QMimeData>();
            if (!offeredText.isEmpty()) {
                data->setText(offeredText);
            }
            data->setHtml(html);
            QVERIFY(copyInAnotherProgram(std::move(data)));
        }
        QCOMPARE(settle([this] { return newest().value(u"html"_s).toString(); }, html), html);
        const QJsonObject clip = newest();
        QCOMPARE(clip.value(u"kind"_s).toString(), u"text"_s);
        QCOMPARE(clip.value(u"text"_s).toString(), text);
    }

    void formattedTextFromAnotherDeviceIsOfferedWithItsHtml() {
        const QString html = path(u"formatted.html"_s);
        QFile file(html);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("<p>Meet at <b>nine</b></p><p>Gate 4</p>");
        file.close();
        QVERIFY(cli({u"send"_s, u"--html"_s, html}));
        const QByteArray offered("<p>Meet at <b>nine</b></p><p>Gate 4</p>");
        QCOMPARE(settle([] { return test::wlPaste(u"text/html"_s); }, offered), offered);
        QCOMPARE(test::wlPaste(u"text/plain"_s), QByteArray("Meet at nine\nGate 4"));
    }

    // Files a file manager copied go out as one clip, their bytes as they are.
    void filesGoOut_data() {
        QTest::addColumn<bool>("throughWlCopy");
        QTest::newRow("wl-copy: a URL list") << true;
        QTest::newRow("a file manager: GNOME's list and a URL list") << false;
    }
    void filesGoOut() {
        QFETCH(bool, throughWlCopy);
        const QString folder = throughWlCopy ? u"wl-copy"_s : u"file manager"_s;
        // Names a URL must escape; bytes no text would keep.
        const QList<std::pair<QString, QByteArray>> files{
            {u"notes one.txt"_s, "notes copied in the " + folder.toUtf8()},
            {u"größe #2.csv"_s, "a,b\n1,2\n"},
            {u"raw.bin"_s, QByteArray("\x00\xff\x89PNG\r\n\x00", 9)},
        };
        const QStringList paths = makeFiles(folder, files);
        QCOMPARE(paths.size(), files.size());
        QByteArray uris;
        for (const QString &file : paths) {
            uris += QUrl::fromLocalFile(file).toEncoded() + "\r\n";
        }
        if (throughWlCopy) {
            test::wlCopy(uris, u"text/uri-list"_s, this);
        } else {
            auto data = std::make_unique<QMimeData>();
            QByteArray gnome = "copy";
            for (const QString &file : paths) {
                gnome += "\n" + QUrl::fromLocalFile(file).toEncoded();
            }
            data->setData(u"x-special/gnome-copied-files"_s, gnome);
            data->setData(u"text/uri-list"_s, uris);
            data->setText(paths.join(u'\n'));
            QVERIFY(copyInAnotherProgram(std::move(data)));
        }
        // Names and sizes as the other device lists them; the first file's size tells
        // this row's clip from the last row's.
        QJsonArray listed;
        for (const auto &[name, bytes] : files) {
            listed.append(
                QJsonObject{{u"name"_s, name}, {u"size"_s, bytes.size()}, {u"folder"_s, false}});
        }
        QCOMPARE(settle([this] { return newest().value(u"files"_s).toArray(); }, listed), listed);
        const QJsonObject clip = newest();
        QCOMPARE(clip.value(u"kind"_s).toString(), u"file"_s);
        const QString out = path(folder + u" received"_s);
        QVERIFY(QDir().mkpath(out));
        QVERIFY(cli({u"get"_s, clip.value(u"hash"_s).toString(), u"--out"_s, out}));
        for (const auto &[name, bytes] : files) {
            QCOMPARE(bytesOf(QDir(out).filePath(name)), bytes);
        }
    }

    // Files from another device are saved in the download folder and offered to paste
    // in a file manager: the files as saved, beside a file of the same name kept as it is.
    void filesFromAnotherDeviceAreSavedAndOffered() {
        const QDir saved(path(u"downloads/Dovrel"_s));
        QVERIFY(QDir().mkpath(saved.path()));
        QFile earlier(saved.filePath(u"boarding pass.pdf"_s));
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("an earlier boarding pass");
        earlier.close();

        const QList<std::pair<QString, QByteArray>> files{
            {u"boarding pass.pdf"_s, "%PDF-1.4 not really"},
            {u"ünïcode.txt"_s, "text from the phone\n"},
            {u"empty"_s, QByteArray()},
        };
        const QStringList sent = makeFiles(u"phone files"_s, files);
        QCOMPARE(sent.size(), files.size());
        QStringList arguments{u"send"_s};
        for (const QString &file : sent) {
            arguments << u"--file"_s << file;
        }
        QVERIFY(cli(arguments));
        const QStringList expected{saved.filePath(u"boarding pass (2).pdf"_s),
                                   saved.filePath(u"ünïcode.txt"_s), saved.filePath(u"empty"_s)};
        QCOMPARE(settle([] { return offeredFiles(); }, expected), expected);
        for (qsizetype i = 0; i < files.size(); ++i) {
            QCOMPARE(bytesOf(expected.at(i)), files.at(i).second);
        }
        QCOMPARE(bytesOf(earlier.fileName()), QByteArray("an earlier boarding pass"));
    }
};

QTEST_MAIN(TstAppWaylandE2e)
#include "tst_app_wayland_e2e.moc"
