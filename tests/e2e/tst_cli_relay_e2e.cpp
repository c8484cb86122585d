// Two devices, each a dovrel-cli with its own configuration (and so its own device
// id), share one key file and exchange a clip through a real relay.

#include "relay/relay_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

class TestCliRelayE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    relaytest::RelayProcess _relay;
    QString _keyFile;

    QProcessEnvironment deviceEnvironment(const QString &device) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"),
                   _dir.filePath(device + QStringLiteral("/config")));
        env.insert(QStringLiteral("HOME"), _dir.filePath(device));
        return env;
    }

    void startCli(QProcess &process, const QString &device, QStringList arguments) {
        process.setProcessEnvironment(deviceEnvironment(device));
        process.start(QStringLiteral(DOVREL_CLI_BINARY),
                      arguments << QStringLiteral("--relay") << _relay.url().toString()
                                << QStringLiteral("--key-file") << _keyFile);
    }

    /// Runs a command to its end; returns its exit status, or -1 when it hangs.
    int runCli(const QString &device, const QStringList &arguments, QByteArray *out = nullptr) {
        QProcess process;
        startCli(process, device, arguments);
        if (!process.waitForFinished(20000)) {
            process.kill();
            return -1;
        }
        if (out) {
            *out = process.readAllStandardOutput();
        }
        return process.exitCode();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(_relay.start());
        QProcess keygen;
        keygen.start(QStringLiteral(DOVREL_CLI_BINARY), {QStringLiteral("keygen")});
        QVERIFY(keygen.waitForFinished(10000));
        QCOMPARE(keygen.exitCode(), 0);
        _keyFile = _dir.filePath(QStringLiteral("group.key"));
        QFile file(_keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(keygen.readAllStandardOutput());
    }

    void clipTravelsFromOneCliToAnother() {
        QProcess watch;
        startCli(watch, QStringLiteral("laptop"), {QStringLiteral("watch")});
        QVERIFY(watch.waitForStarted());
        // watch prints only clips that arrive after its join: wait until it says so.
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT(
            (said += watch.readAllStandardError()).contains("Watching the room"), 10000);

        QCOMPARE(runCli(QStringLiteral("desk"),
                        {QStringLiteral("send"), QStringLiteral("across the relay")}),
                 0);

        QByteArray line;
        QTRY_VERIFY_WITH_TIMEOUT((line += watch.readAllStandardOutput()).contains('\n'), 10000);
        const QJsonObject clip = QJsonDocument::fromJson(line.left(line.indexOf('\n'))).object();
        QCOMPARE(clip.value(u"text").toString(), QStringLiteral("across the relay"));
        QCOMPARE(clip.value(u"kind").toString(), QStringLiteral("text"));
        watch.terminate();
        QVERIFY(watch.waitForFinished(5000));

        QByteArray history;
        QCOMPARE(runCli(QStringLiteral("laptop"),
                        {QStringLiteral("history"), QStringLiteral("--json")}, &history),
                 0);
        QVERIFY2(history.contains("across the relay"), history.constData());
    }
};

QTEST_GUILESS_MAIN(TestCliRelayE2e)
#include "tst_cli_relay_e2e.moc"
