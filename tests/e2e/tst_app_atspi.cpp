#include "app/app_composition.h"
#include "app/root.h"
#include "platform/secure_key_store.h"
#include "relay/relay_fixture.h"
#include "support/await.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace dovrel;

// The program's own composition used the way a screen reader user or an automation tool
// uses it: through AT-SPI, by accessible names only (tests/e2e/atspi/drive_app.py),
// against a real relay, with dovrel-cli as the other device.
class TstAppAtspi : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    relaytest::RelayProcess _relay;
    std::unique_ptr<AppComposition> _program;

    QString path(const QString &name) const { return _dir.filePath(name); }

private Q_SLOTS:
    void initTestCase() {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            QSKIP("needs the X11 display of the test session");
        }
        QVERIFY(_dir.isValid());
        qputenv("XDG_CONFIG_HOME", path(QStringLiteral("desk/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", path(QStringLiteral("desk/data")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", path(QStringLiteral("desk/cache")).toLocal8Bit());
        QVERIFY(_relay.start());
        // A key left in the session's store by another test would skip the pairing page.
        test::await(SecureKeyStore().remove());

        AppComposition::setUpApplication();
        _program = std::make_unique<AppComposition>(AppComposition::Options{_relay.url()});
        QVERIFY(_program->loadInterface());
        _program->start();
        QTRY_COMPARE_WITH_TIMEOUT(_program->root().state(), Root::State::Unpaired, 15'000);
    }

    void cleanupTestCase() {
        if (_program && _program->root().state() == Root::State::Paired) {
            test::await(_program->root().onUnpair());
        }
        _program.reset();
    }

    void pairReceiveOpenAndCopyByAccessibleName() {
        const QString keyFile = path(QStringLiteral("key.txt"));
        QProcessEnvironment phone = QProcessEnvironment::systemEnvironment();
        phone.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("phone/config")));
        phone.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("phone/data")));
        QProcess driver;
        driver.setProcessEnvironment(phone);
        driver.setProcessChannelMode(QProcess::ForwardedChannels);
        driver.start(QStringLiteral("/usr/bin/python3"),
                     {QStringLiteral(DOVREL_ATSPI_DRIVER),
                      QString::number(QCoreApplication::applicationPid()), keyFile,
                      QStringLiteral(DOVREL_CLI_BINARY), QStringLiteral("send"),
                      QStringLiteral("--relay"), _relay.url().toString(),
                      QStringLiteral("--key-file"), keyFile,
                      QStringLiteral("Hello from the phone")});
        QVERIFY(driver.waitForStarted());
        // This thread keeps answering the driver's questions while it runs.
        QTRY_VERIFY_WITH_TIMEOUT(driver.state() == QProcess::NotRunning, 90'000);
        QCOMPARE(driver.exitStatus(), QProcess::NormalExit);
        QCOMPARE(driver.exitCode(), 0);

        QCOMPARE(_program->root().state(), Root::State::Paired);
        QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(),
                                  QStringLiteral("Hello from the phone"), 5'000);
    }
};

int main(int argc, char *argv[]) {
    // Qt's bridge joins the accessibility bus only if that bus is up when the application
    // starts: asking the session bus for its address starts at-spi-bus-launcher.
    if (std::system("dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus "
                    "org.a11y.Bus.GetAddress >/dev/null") != 0) {
        std::fputs("the session has no accessibility bus (at-spi2-core)\n", stderr);
        return 1;
    }
    QApplication app(argc, argv);
    TstAppAtspi test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_app_atspi.moc"
