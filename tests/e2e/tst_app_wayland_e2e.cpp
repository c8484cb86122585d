// The program as it runs on a Wayland session: the objects its entry composes, on Qt's
// wayland platform under a headless compositor (sway, through
// scripts/wayland-session.sh), against a real relay and the session's secret service.
// The program's window is closed to the tray, so it has no focus; wl-copy and wl-paste
// are the other programs, `dovrel-cli` is another device.
#include "app/app_composition.h"
#include "app/clip_controller.h"
#include "app/root.h"
#include "core/pairing/pairing_key.h"
#include "platform/secure_key_store.h"
#include "platform/wayland_data_control_clipboard.h"
#include "relay/relay_fixture.h"
#include "support/await.h"
#include "support/images.h"
#include "support/wl_clipboard.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(DovrelPlugin)

using namespace dovrel;

class TstAppWaylandE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    relaytest::RelayProcess _relay;
    std::unique_ptr<AppComposition> _program;
    QString _keyFile;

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
    }

    void copyInAnotherAppReachesTheOtherDevice() {
        QVERIFY(!anyWindowActive());
        test::wlCopy("copied while Dovrel is in the back", QStringLiteral("text/plain"), this);
        QTRY_COMPARE_WITH_TIMEOUT(newest().value(QStringLiteral("text")).toString(),
                                  QStringLiteral("copied while Dovrel is in the back"), 15'000);
    }

    void clipFromAnotherDeviceLandsOnTheClipboard() {
        QVERIFY(cli({QStringLiteral("send"), QStringLiteral("from the phone")}));
        QTRY_COMPARE_WITH_TIMEOUT(test::wlPaste(QStringLiteral("text/plain")),
                                  QByteArray("from the phone"), 15'000);
    }

    void imagesGoBothWays() {
        QVERIFY(!anyWindowActive());
        const QByteArray png = test::pngOf(QColor(200, 60, 30), 36, 20);
        test::wlCopy(png, QStringLiteral("image/png"), this);
        QTRY_COMPARE_WITH_TIMEOUT(newest().value(QStringLiteral("kind")).toString(),
                                  QStringLiteral("image"), 15'000);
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
        QTRY_COMPARE_WITH_TIMEOUT(test::wlPaste(QStringLiteral("image/jpeg")), jpeg, 15'000);
        QCOMPARE(QImage::fromData(test::wlPaste(QStringLiteral("image/png"))).size(),
                 QSize(48, 32));
    }
};

QTEST_MAIN(TstAppWaylandE2e)
#include "tst_app_wayland_e2e.moc"
