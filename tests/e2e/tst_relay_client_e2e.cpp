// The relay client against a real relay process: what it sends after a reconnect, and
// what the other members of the room make of it; and against relays sharing a Redis that
// goes away for a while.

#include "core/backend/websocket_clip_store.h"
#include "core/backend/websocket_relay_transport.h"
#include "core/crypto/aes_gcm_crypto_box.h"
#include "core/pairing/pairing_key.h"
#include "relay/redis_fixture.h"

#include <QJsonDocument>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace dovrel;
using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

namespace {

/// A real connection to the relay that keeps a copy of every frame sent on it.
class RecordingTransport final : public RelayTransport {
    Q_OBJECT
public:
    RecordingTransport(const QUrl &url, QStringList *sent)
        : _inner(url)
        , _sent(sent) {
        connect(&_inner, &RelayTransport::messageReceived, this, &RelayTransport::messageReceived);
        connect(&_inner, &RelayTransport::failed, this, &RelayTransport::failed);
        connect(&_inner, &RelayTransport::finished, this, &RelayTransport::finished);
    }
    void send(const QString &text) override {
        _sent->append(text);
        _inner.send(text);
    }
    QCoro::Task<> close() override { return _inner.close(); }

private:
    WebSocketRelayTransport _inner;
    QStringList *_sent;
};

/// The device's network: connections to the relay while online, none while offline,
/// and a way to cut the one that is open.
class Line {
public:
    explicit Line(QUrl url)
        : _url(std::move(url)) {}

    bool online = true;
    /// Every frame the device sent, over all its connections.
    QStringList sent;

    RelayTransportFactory factory() {
        return [this]() -> std::unique_ptr<RelayTransport> {
            if (!online) {
                return nullptr; // fails like a connection that cannot be opened
            }
            auto transport = std::make_unique<RecordingTransport>(_url, &sent);
            _current = transport.get();
            return transport;
        };
    }

    /// Closes the open connection, as a lost network would end it.
    void cut() {
        if (_current) {
            QCoro::waitFor(_current->close());
        }
    }

private:
    QUrl _url;
    QPointer<RelayTransport> _current;
};

QStringList hashesOf(const QList<RemoteClip> &clips) {
    QStringList hashes;
    for (const RemoteClip &clip : clips) {
        hashes.append(clip.hash);
    }
    return hashes;
}

} // namespace

class TestRelayClientE2e : public QObject {
    Q_OBJECT

    relaytest::RelayProcess _relay;
    const PairingKey _key = PairingKey::generate();
    const std::shared_ptr<const AesGcmCryptoBox> _box =
        AesGcmCryptoBox::fromMasterKeySync(_key.bytes());

private Q_SLOTS:
    void initTestCase() { QVERIFY(_relay.start()); }

    void copyMadeOfflineOfAnOlderClipIsSentAsNew() {
        const QString room = _key.roomTokenNow();
        Line line(_relay.url());
        WebSocketClipStore::Options options;
        // Reconnect at once after a drop: the waits are not what this test is about.
        options.singleShot = [](std::chrono::milliseconds, std::function<void()> fire) {
            QTimer::singleShot(20ms, std::move(fire));
        };
        WebSocketClipStore device(room, line.factory(), options);
        auto other = WebSocketClipStore::connectTo(_relay.url(), room);
        QSignalSpy deviceUp(&device, &WebSocketClipStore::connected);
        QSignalSpy deviceHistory(&device, &WebSocketClipStore::history);
        QSignalSpy deviceSettled(&device, &WebSocketClipStore::settled);
        QSignalSpy otherIncoming(other.get(), &WebSocketClipStore::incoming);
        QTRY_COMPARE_WITH_TIMEOUT(deviceUp.size(), 1, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(other->isConnected(), 5000);

        // Copy X, copy Y: both reach the room and the other member.
        const EncryptedClip x = _box->sealNow(u"X"_s, u"dev-aaaaaa"_s);
        const EncryptedClip y = _box->sealNow(u"Y"_s, u"dev-aaaaaa"_s);
        QCoro::waitFor(device.append(x));
        QCoro::waitFor(device.append(y));
        QTRY_COMPARE_WITH_TIMEOUT(deviceSettled.size(), 2, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(otherIncoming.size(), 2, 5000);

        // The connection is lost; X is copied again while there is none.
        line.online = false;
        line.cut();
        QTRY_COMPARE_WITH_TIMEOUT(deviceUp.size(), 2, 5000);
        QCOMPARE(deviceUp.last().at(0).toBool(), false);
        const EncryptedClip xAgain = _box->sealNow(u"X"_s, u"dev-aaaaaa"_s);
        QCOMPARE(xAgain.hash, x.hash);
        QCoro::waitFor(device.append(xAgain));
        const qsizetype sentBefore = line.sent.size();

        // Back online: the relay's history holds X and Y, and X goes out all the same,
        // as a new clip rather than a resend.
        deviceHistory.clear();
        line.online = true;
        QTRY_COMPARE_WITH_TIMEOUT(deviceUp.size(), 3, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!deviceHistory.isEmpty(), 5000);
        QCOMPARE(hashesOf(deviceHistory.first().at(0).value<QList<RemoteClip>>()),
                 (QStringList{x.hash, y.hash}));
        QTRY_VERIFY_WITH_TIMEOUT(line.sent.size() > sentBefore + 1, 5000);
        const QJsonObject join = QJsonDocument::fromJson(line.sent[sentBefore].toUtf8()).object();
        QCOMPARE(join[u"type"_s].toString(), u"join"_s);
        const QJsonObject sent =
            QJsonDocument::fromJson(line.sent[sentBefore + 1].toUtf8()).object();
        QCOMPARE(sent[u"type"_s].toString(), u"clip"_s);
        QCOMPARE(sent[u"clip"_s][u"ciphertext"_s].toString(), xAgain.ciphertext);
        QVERIFY(!sent.contains(u"resend"_s));

        // The other member gets it, it opens to X, and it is now the newest clip.
        QTRY_COMPARE_WITH_TIMEOUT(otherIncoming.size(), 3, 5000);
        const auto received = otherIncoming.last().at(0).value<RemoteClip>();
        QCOMPARE(received.hash, x.hash);
        QCOMPARE(QString::fromLatin1(received.ciphertext), xAgain.ciphertext);
        QCOMPARE(_box->openNow(received), u"X"_s);
        relaytest::Client late(_relay.url());
        const QJsonArray history = late.join(room)[u"clips"_s].toArray();
        QCOMPARE(relaytest::hashesOf(history), (QStringList{y.hash, x.hash}));

        QCoro::waitFor(device.close());
        QCoro::waitFor(other->close());
    }

    // Redis goes away: the relay closes the device's connection with "try again later"
    // and refuses its joins the same way. The device keeps trying, and a clip copied
    // meanwhile reaches the room once Redis is back.
    void clipCopiedWhileRedisIsDownArrivesOnceItIsBack() {
        relaytest::RedisProcess redis;
        QVERIFY(redis.start(true));
        relaytest::RelayProcess nodeA, nodeB;
        QVERIFY(nodeA.start({u"--store"_s, redis.url()}));
        QVERIFY(nodeB.start({u"--store"_s, redis.url()}));
        const QString room = _key.roomTokenNow();
        Line line(nodeA.url());
        WebSocketClipStore::Options options;
        options.singleShot = [](std::chrono::milliseconds, std::function<void()> fire) {
            QTimer::singleShot(50ms, std::move(fire));
        };
        WebSocketClipStore device(room, line.factory(), options);
        QSignalSpy deviceUp(&device, &WebSocketClipStore::connected);
        QSignalSpy deviceSettled(&device, &WebSocketClipStore::settled);
        QTRY_COMPARE_WITH_TIMEOUT(deviceUp.size(), 1, 5000);
        const EncryptedClip x = _box->sealNow(u"X"_s, u"dev-aaaaaa"_s);
        QCoro::waitFor(device.append(x));
        QTRY_COMPARE_WITH_TIMEOUT(deviceSettled.size(), 1, 5000);

        redis.stop();
        QTRY_VERIFY_WITH_TIMEOUT(deviceUp.size() >= 2, 10000);
        QCOMPARE(deviceUp.at(1).at(0).toBool(), false);
        const EncryptedClip y = _box->sealNow(u"Y"_s, u"dev-aaaaaa"_s);
        QCoro::waitFor(device.append(y));
        QTest::qWait(500);
        QCOMPARE(deviceSettled.size(), 1);

        QVERIFY(redis.start(true));
        QTRY_COMPARE_WITH_TIMEOUT(deviceSettled.size(), 2, 20000);
        QCOMPARE(deviceSettled.last().at(0).toString(), y.hash);
        QVERIFY(deviceSettled.last().at(1).toBool());
        relaytest::Client late(nodeB.url());
        QCOMPARE(relaytest::hashesOf(late.join(room)[u"clips"_s].toArray()),
                 (QStringList{x.hash, y.hash}));
        QCoro::waitFor(device.close());
    }
};

QTEST_GUILESS_MAIN(TestRelayClientE2e)
#include "tst_relay_client_e2e.moc"
