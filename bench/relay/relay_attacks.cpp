// Attack benchmark for dovrel-relay. For each row it starts a fresh relay on 127.0.0.1
// with its default limits, keeps a victim room of two members trading small clips at a
// steady rate, runs one attack for a few seconds (or none, for the baseline) and prints
// the relay's memory and the victim room's delivery latency meanwhile:
//
//   dovrel-relay-attacks [--seconds S]
//
// Every attack is bounded in count and time and talks to 127.0.0.1 only. The victim
// sends 40 clips a second, under the relay's default of 50 messages a second per
// connection, so its own rate limit never shows as latency.

#include "relay_fixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHash>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace dovrel::relaytest;

namespace {

constexpr int victimClipsPerSecond = 40;

/// A clip hash distinct for each of 2^32 clips.
QString numberedHash(quint32 number) {
    QByteArray bytes(32, 'v');
    qToBigEndian(number, bytes.data());
    return QString::fromLatin1(bytes.toBase64());
}

/// A room token distinct for each of 2^32 rooms.
QString numberedRoom(quint32 number) {
    QByteArray bytes(32, 'r');
    qToBigEndian(number, bytes.data());
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding));
}

/// Two members of one room: one sends a small clip at a steady rate, the other records
/// how long each took to arrive.
class Victim {
public:
    explicit Victim(const RelayProcess &relay)
        : _sender(relay.url())
        , _receiver(relay.url()) {
        QObject::connect(&_receiver.socket(), &QWebSocket::textMessageReceived, &_receiver,
                         [this](const QString &text) { received(text); });
        QObject::connect(&_timer, &QTimer::timeout, &_sender, [this] { sendOne(); });
        _timer.setTimerType(Qt::PreciseTimer);
        _timer.setInterval(1000 / victimClipsPerSecond);
        _clock.start();
    }

    bool join() {
        const auto history = QStringLiteral("history");
        return _sender.join(roomToken('V')).value(QStringLiteral("type")).toString() == history &&
               _receiver.join(roomToken('V')).value(QStringLiteral("type")).toString() == history;
    }
    void start() { _timer.start(); }
    void stop() { _timer.stop(); }
    /// Starts counting afresh: the warm-up is left out.
    void resetCounts() {
        _latencies.clear();
        _sentCounted = 0;
    }

    [[nodiscard]] int sent() const { return _sentCounted; }
    [[nodiscard]] int delivered() const { return int(_latencies.size()); }
    /// The p-th quantile of the delivery latencies in ms; -1 when nothing arrived.
    [[nodiscard]] double latencyMs(double p) {
        if (_latencies.empty()) {
            return -1;
        }
        const auto index = std::size_t(p * double(_latencies.size() - 1));
        std::nth_element(_latencies.begin(), _latencies.begin() + std::ptrdiff_t(index),
                         _latencies.end());
        return double(_latencies[index]) / 1e6;
    }

private:
    void sendOne() {
        const QString hash = numberedHash(_next++);
        _sentAt.insert(hash, _clock.nsecsElapsed());
        _sender.send(clipMessage(clipMap(hash)));
        ++_sentCounted;
    }
    void received(const QString &text) {
        const auto message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.value(QStringLiteral("type")).toString() != QStringLiteral("clip")) {
            return;
        }
        const auto hash = message.value(QStringLiteral("clip"))
                              .toObject()
                              .value(QStringLiteral("hash"))
                              .toString();
        const auto sentAt = _sentAt.take(hash);
        if (sentAt > 0) {
            _latencies.push_back(_clock.nsecsElapsed() - sentAt);
        }
    }

    Client _sender;
    Client _receiver;
    QTimer _timer;
    QElapsedTimer _clock;
    QHash<QString, qint64> _sentAt;
    std::vector<qint64> _latencies;
    quint32 _next = 0;
    int _sentCounted = 0;
};

/// One attack: `begin` sets it up, `step` runs every 20 ms until the time is over; both
/// return the attackers they hold so far, so the row can tell how many the relay dropped.
struct Attacker {
    std::vector<std::shared_ptr<RawPeer>> peers;
    std::vector<std::shared_ptr<Client>> clients;
    [[nodiscard]] int total() const { return int(peers.size() + clients.size()); }
    [[nodiscard]] int dropped() const {
        return int(
            std::count_if(peers.begin(), peers.end(), [](const auto &p) { return !p->isOpen(); }) +
            std::count_if(clients.begin(), clients.end(),
                          [](const auto &c) { return c->isClosed(); }));
    }
};

struct Row {
    const char *name;
    std::function<void(Attacker &, quint16 port, const QUrl &url)> begin;
    std::function<void(Attacker &, quint16 port, const QUrl &url)> step;
};

QByteArray pingBurst() {
    QByteArray burst;
    for (int i = 0; i < 256; ++i) {
        // Unsolicited pongs too: the peer looks alive but never reads a byte.
        burst += clientFrame(0x9, QByteArray(125, 'p'));
        burst += clientFrame(0xA, QByteArray(4, 'q'));
    }
    return burst;
}

QJsonObject deleteOf(int hashes) {
    QJsonArray many;
    for (int i = 0; i < hashes; ++i) {
        many.append(numberedHash(quint32(1'000'000 + i)));
    }
    return QJsonObject{{QStringLiteral("type"), QStringLiteral("delete")},
                       {QStringLiteral("hashes"), many},
                       {QStringLiteral("before"), QStringLiteral("2099-01-01T00:00:00Z")}};
}

std::vector<Row> rows() {
    const auto none = [](Attacker &, quint16, const QUrl &) {};
    return {
        {"none (baseline)", none, none},
        {"ping flood, never reads",
         [](Attacker &a, quint16 port, const QUrl &) {
             a.peers.push_back(std::make_shared<RawPeer>());
             (void)a.peers.back()->join(port, roomToken('A'));
         },
         [](Attacker &a, quint16, const QUrl &) {
             static const QByteArray pings = pingBurst();
             auto &peer = *a.peers.front();
             // Up to 64 bursts of 165 KB per step, as much as its socket takes.
             for (int i = 0; i < 64 && peer.isOpen(); ++i) {
                 peer.send(pings);
                 peer.socket().waitForBytesWritten(0);
             }
         }},
        {"64 MiB first frame header", none,
         [](Attacker &a, quint16 port, const QUrl &) {
             // A new connection each step, at most 100: each announces 64 MiB before joining.
             if (a.peers.size() >= 100) {
                 return;
             }
             auto peer = a.peers.emplace_back(std::make_shared<RawPeer>());
             if (peer->open(port).startsWith("HTTP/1.1 101")) {
                 peer->send(clientFrame(0x1, QByteArray(4096, '['), 64ull << 20));
             }
         }},
        {"delete of 5,000 hashes",
         [](Attacker &a, quint16, const QUrl &url) {
             auto client = a.clients.emplace_back(std::make_shared<Client>(url));
             (void)client->join(roomToken('A'));
         },
         [](Attacker &a, quint16, const QUrl &) {
             static const QJsonObject many = deleteOf(5000);
             if (!a.clients.front()->isClosed()) {
                 a.clients.front()->send(many);
             }
         }},
        {"new rooms from one address", none,
         [](Attacker &a, quint16, const QUrl &url) {
             // One room a step, at most 200, each connection kept open.
             if (a.clients.size() >= 200) {
                 return;
             }
             // The join is not waited for: once refused, the relay closes the connection.
             auto client = a.clients.emplace_back(std::make_shared<Client>(url));
             if (client->waitConnected()) {
                 client->send(QJsonObject{
                     {QStringLiteral("type"), QStringLiteral("join")},
                     {QStringLiteral("room"), numberedRoom(quint32(a.clients.size()))}});
             }
         }},
        {"31 slow readers, 200 KB clips",
         [](Attacker &a, quint16 port, const QUrl &url) {
             // The room's other 31 places: joined and never reading, while one of them
             // sends large clips into it.
             for (int i = 0; i < 31; ++i) {
                 a.peers.push_back(std::make_shared<RawPeer>());
                 (void)a.peers.back()->join(port, roomToken('A'));
             }
             auto sender = a.clients.emplace_back(std::make_shared<Client>(url));
             (void)sender->join(roomToken('A'));
         },
         [](Attacker &a, quint16, const QUrl &) {
             static const QString payload(200 * 1024, QLatin1Char('B'));
             static quint32 sent = 0;
             auto &sender = *a.clients.front();
             if (!sender.isClosed()) {
                 sender.send(clipMessage(clipMap(numberedHash(2'000'000 + sent++), payload)));
             }
         }},
    };
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    double seconds = 4;
    const auto arguments = app.arguments();
    for (qsizetype i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QStringLiteral("--seconds")) {
            seconds = std::clamp(arguments[i + 1].toDouble(), 0.5, 60.0);
        } else {
            std::fprintf(stderr, "usage: dovrel-relay-attacks [--seconds S]\n");
            return 2;
        }
    }
    std::printf("relay %s, default limits; victim room: 2 members, %d clips/s; each attack "
                "%.1f s\n",
                DOVREL_RELAY_BINARY, victimClipsPerSecond, seconds);
    std::printf("%-32s %9s %8s %8s %8s %9s %10s\n", "attack", "delivered", "p50 ms", "p99 ms",
                "RSS MiB", "peak MiB", "attackers");
    for (const auto &row : rows()) {
        RelayProcess relay;
        if (!relay.start()) {
            std::fprintf(stderr, "the relay did not start\n");
            return 1;
        }
        // The victim lives on a thread of its own with a plain event loop: the attacks'
        // blocking waits on this thread then add nothing to its latencies.
        QThread victimThread;
        victimThread.start();
        QObject onVictimThread;
        onVictimThread.moveToThread(&victimThread);
        const auto onVictim = [&](const std::function<void()> &work) {
            QMetaObject::invokeMethod(&onVictimThread, work, Qt::BlockingQueuedConnection);
        };
        std::unique_ptr<Victim> victim;
        bool joined = false;
        onVictim([&] {
            victim = std::make_unique<Victim>(relay);
            joined = victim->join();
            if (joined) {
                victim->start();
            }
        });
        if (!joined) {
            onVictim([&] { victim.reset(); });
            victimThread.quit();
            victimThread.wait();
            std::fprintf(stderr, "the victim room could not join\n");
            return 1;
        }
        QThread::msleep(1000); // warm-up
        Attacker attacker;
        row.begin(attacker, relay.port(), relay.url());
        onVictim([&] { victim->resetCounts(); });
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < qint64(seconds * 1000)) {
            row.step(attacker, relay.port(), relay.url());
            QTest::qWait(20);
        }
        onVictim([&] { victim->stop(); });
        QThread::msleep(500); // the last clips arrive, or count as lost
        int delivered = 0;
        int sent = 0;
        double p50 = 0;
        double p99 = 0;
        onVictim([&] {
            delivered = victim->delivered();
            sent = victim->sent();
            p50 = victim->latencyMs(0.50);
            p99 = victim->latencyMs(0.99);
            victim.reset();
        });
        victimThread.quit();
        victimThread.wait();
        const auto mib = [](qint64 kib) { return double(kib) / 1024.0; };
        const QString attackers =
            attacker.total() == 0
                ? QStringLiteral("-")
                : QStringLiteral("%1/%2 dropped").arg(attacker.dropped()).arg(attacker.total());
        std::printf("%-32s %4d/%-4d %8.2f %8.2f %8.1f %9.1f %10s\n", row.name, delivered, sent, p50,
                    p99, mib(relay.residentKiB()), mib(relay.statusKiB("VmHWM:")),
                    qPrintable(attackers));
        std::fflush(stdout);
    }
    return 0;
}
