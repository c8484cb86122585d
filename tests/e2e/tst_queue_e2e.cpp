// Clips shared with `dovrel-cli share` while nothing can send them wait in the queue
// directory, and a drainer sends them once a real relay is reachable: the daemon's in
// one test, an application controller's (with a clock the test moves) in the other.

#include "app/clip_controller.h"
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/pairing/pairing_key.h"
#include "platform/clip_queue.h"
#include "platform/fake_clipboard.h"
#include "relay/relay_fixture.h"
#include "support/await.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;
using namespace std::chrono_literals;

class TestQueueE2e : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _keyFile;
    PairingKey _key = PairingKey::generate();
    std::shared_ptr<const AesGcmCryptoBox> _box = AesGcmCryptoBox::fromMasterKeySync(_key.bytes());

    QProcessEnvironment environment(const QString &home) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
        return env;
    }

    /// `dovrel-cli share` as a user runs it; gives the exit status.
    int share(const QString &home, const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(environment(home));
        process.start(QStringLiteral(DOVREL_CLI_BINARY),
                      QStringList{QStringLiteral("share")} + arguments);
        if (!process.waitForFinished(20000)) {
            process.kill();
            return -1;
        }
        return process.exitCode();
    }

    /// A port nothing listens on now, for a relay started later.
    static quint16 freePort() {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost, 0)) {
            return 0;
        }
        return probe.serverPort();
    }

    /// Opens the room's history as texts, oldest first; images as "image:" and MIME.
    QStringList openHistory(const QJsonArray &clips) const {
        QStringList texts;
        for (const QJsonValue &value : clips) {
            const OpenedClip opened =
                _box->openClipNow(RemoteClip::fromMap(value.toObject(), Timestamp::now()));
            texts.append(opened.clip.isImage() ? QStringLiteral("image:") + opened.clip.mime
                                               : opened.text);
        }
        return texts;
    }

    /// The clips in a queue directory once no drain is writing it, or empty while one is.
    static std::optional<QStringList> settledClips(const QString &queue) {
        QStringList clips;
        for (const QString &name : QDir(queue).entryList(QDir::Files, QDir::Name)) {
            if (name.startsWith(ClipQueue::beatPrefix) || name.endsWith(u".part")) {
                return std::nullopt;
            }
            clips.append(name);
        }
        return clips;
    }

    QJsonArray roomHistory(const relaytest::RelayProcess &relay) const {
        relaytest::Client client(relay.url());
        return client.join(_key.roomTokenNow()).value(u"clips").toArray();
    }

private Q_SLOTS:
    void initTestCase() {
        _keyFile = _dir.filePath(QStringLiteral("group.key"));
        QFile file(_keyFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(_key.toQrPayload().toLatin1() + "\n");
    }

    void daemonSendsSharesInOrderOnceTheRelayIsUp() {
        const QString home = _dir.filePath(QStringLiteral("desk"));
        QVERIFY(QDir().mkpath(home));
        const quint16 port = freePort();
        QVERIFY(port != 0);
        const QString relayUrl = QStringLiteral("ws://127.0.0.1:%1/").arg(port);

        // Shared while no relay runs: the clips wait on disk.
        QCOMPARE(share(home, {QStringLiteral("first")}), 0);
        QCOMPARE(share(home, {QStringLiteral("--image"),
                              QStringLiteral(DOVREL_FIXTURES_DIR "/picture_48x32.png")}),
                 0);
        QCOMPARE(share(home, {QStringLiteral("third")}), 0);
        const QString queue = home + QStringLiteral("/data/dovrel/queue");
        QCOMPARE(QDir(queue).entryList(QDir::Files).size(), 3);

        QProcess daemon;
        daemon.setProcessEnvironment(environment(home));
        daemon.start(QStringLiteral(DOVREL_CLI_BINARY),
                     {QStringLiteral("daemon"), QStringLiteral("--relay"), relayUrl,
                      QStringLiteral("--key-file"), _keyFile});
        QByteArray said;
        QTRY_VERIFY_WITH_TIMEOUT((said += daemon.readAllStandardError()).contains("daemon running"),
                                 20000);
        QCOMPARE(QDir(queue).entryList(QDir::Files).size(), 3);

        relaytest::RelayProcess relay;
        QVERIFY(
            relay.start({QStringLiteral("--listen"), QStringLiteral("127.0.0.1:%1").arg(port)}));
        QTRY_COMPARE_WITH_TIMEOUT(roomHistory(relay).size(), 3, 30000);
        QCOMPARE(openHistory(roomHistory(relay)),
                 (QStringList{QStringLiteral("first"), QStringLiteral("image:image/png"),
                              QStringLiteral("third")}));
        QTRY_COMPARE(settledClips(queue), std::optional(QStringList()));

        daemon.terminate();
        QVERIFY(daemon.waitForFinished(20000));
        QCOMPARE(daemon.exitCode(), 0);
    }

    void refusedShareIsParkedAfterThreeCountedFailures() {
        // The relay refuses any message over 20,000 bytes: a long text always fails.
        relaytest::RelayProcess relay;
        QVERIFY(relay.start({QStringLiteral("--max-frame-bytes"), QStringLiteral("20000")}));
        const QString home = _dir.filePath(QStringLiteral("laptop"));
        const QString queue = home + QStringLiteral("/data/dovrel/queue");
        const QString staging = _dir.filePath(QStringLiteral("staging"));
        QVERIFY(QDir().mkpath(queue));

        Timestamp now = Timestamp::now();
        ClipQueue clipQueue(ClipQueue::Options{queue, [&now] { return now; }});
        test::FakeClipboard clipboard;
        ClipController::Dependencies deps;
        deps.clipboard = &clipboard;
        deps.preferences =
            std::make_shared<SettingsPreferences>(_dir.filePath(QStringLiteral("laptop.ini")));
        deps.relayUrl = relay.url();
        deps.queue = &clipQueue;
        deps.deviceName = []() -> QCoro::Task<QString> { co_return QStringLiteral("Laptop"); };
        ClipController controller(QStringLiteral("dev-lap001"), deps);
        test::await(controller.start(_key));
        QTRY_VERIFY_WITH_TIMEOUT(controller.connected(), 10000);

        const QString longText(30000, QLatin1Char('x'));
        QCOMPARE(share(staging, {longText}), 0);
        for (int round = 1; round <= 3; ++round) {
            // Each round the refused clip and a new one go out in one run, the refused
            // one first; the one after it shows the connection works.
            QCOMPARE(share(staging, {QStringLiteral("round %1").arg(round)}), 0);
            const QString from = staging + QStringLiteral("/data/dovrel/queue");
            if (round == 3) {
                QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral(
                                                     "^ClipQueue: parked unprocessable clip ")));
            }
            for (const QString &name : QDir(from).entryList(QDir::Files, QDir::Name)) {
                QVERIFY(QFile::rename(from + u'/' + name, queue + u'/' + name));
            }
            QTRY_COMPARE_WITH_TIMEOUT(openHistory(roomHistory(relay)).size(), round, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(settledClips(queue).value_or(QStringList()).size(), 1, 20000);
            const QString left = settledClips(queue).value_or(QStringList{QString()}).front();
            if (round < 3) {
                // The refused clip is back under its own name, to be tried again after
                // the short cooldown, together with the next share.
                QVERIFY2(left.endsWith(u".txt"), qPrintable(left));
                QVERIFY(QFile::rename(queue + u'/' + left, from + u'/' + left));
                now = now + 16s;
            } else {
                QVERIFY2(left.endsWith(u".txt.dead"), qPrintable(left));
            }
        }
        QCOMPARE(openHistory(roomHistory(relay)),
                 (QStringList{QStringLiteral("round 1"), QStringLiteral("round 2"),
                              QStringLiteral("round 3")}));
    }
};

QTEST_MAIN(TestQueueE2e)
#include "tst_queue_e2e.moc"
