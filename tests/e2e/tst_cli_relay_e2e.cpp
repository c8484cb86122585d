// Two devices, each a dovrel-cli with its own configuration (and so its own device
// id), share one key file and exchange a clip through a real relay, or through two
// relays sharing one Redis with each device on its own relay.

#include "relay/redis_fixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

class TestCliRelayE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _keyFile;

    QProcessEnvironment deviceEnvironment(const QString &device) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"),
                   _dir.filePath(device + QStringLiteral("/config")));
        env.insert(QStringLiteral("HOME"), _dir.filePath(device));
        return env;
    }

    void startCli(QProcess &process, const QString &device, const QUrl &relay,
                  QStringList arguments) {
        process.setProcessEnvironment(deviceEnvironment(device));
        process.start(QStringLiteral(DOVREL_CLI_BINARY),
                      arguments << QStringLiteral("--relay") << relay.toString()
                                << QStringLiteral("--key-file") << _keyFile);
    }

    /// Runs a command to its end; returns its exit status, or -1 when it hangs.
    int runCli(const QString &device, const QUrl &relay, const QStringList &arguments,
               QByteArray *out = nullptr) {
        QProcess process;
        startCli(process, device, relay, arguments);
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
        QProcess keygen;
        keygen.start(QStringLiteral(DOVREL_CLI_BINARY), {QStringLiteral("keygen")});
        QVERIFY(keygen.waitForFinished(10000));
        QCOMPARE(keygen.exitCode(), 0);
        _keyFile = _dir.filePath(QStringLiteral("group.key"));
        QFile file(_keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(keygen.readAllStandardOutput());
    }

    void clipTravelsFromOneCliToAnother_data() {
        QTest::addColumn<int>("nodeCount");
        QTest::newRow("one relay") << 1;
        QTest::newRow("two relays sharing a Redis") << 2;
    }

    void clipTravelsFromOneCliToAnother() {
        QFETCH(int, nodeCount);
        // A text of its own per row: the devices keep what they saw in the row before.
        const QString text = QStringLiteral("across %1 relay(s)").arg(nodeCount);
        relaytest::RelayNodes nodes;
        QVERIFY(nodes.start(nodeCount));
        QProcess watch;
        startCli(watch, QStringLiteral("laptop"), nodes.url(0), {QStringLiteral("watch")});
        QVERIFY(watch.waitForStarted());
        // watch prints only clips that arrive after its join: wait until it says so.
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT(
            (said += watch.readAllStandardError()).contains("Watching the room"), 10000);

        QCOMPARE(runCli(QStringLiteral("desk"), nodes.url(1), {QStringLiteral("send"), text}), 0);

        QByteArray line;
        QTRY_VERIFY_WITH_TIMEOUT((line += watch.readAllStandardOutput()).contains('\n'), 10000);
        const QJsonObject clip = QJsonDocument::fromJson(line.left(line.indexOf('\n'))).object();
        QCOMPARE(clip.value(u"text").toString(), text);
        QCOMPARE(clip.value(u"kind").toString(), QStringLiteral("text"));
        watch.terminate();
        QVERIFY(watch.waitForFinished(5000));

        QByteArray history;
        QCOMPARE(runCli(QStringLiteral("laptop"), nodes.url(0),
                        {QStringLiteral("history"), QStringLiteral("--json")}, &history),
                 0);
        QVERIFY2(history.contains(text.toUtf8()), history.constData());
    }
};

QTEST_GUILESS_MAIN(TestCliRelayE2e)
#include "tst_cli_relay_e2e.moc"
