#pragma once

// A real redis-server on 127.0.0.1, for the tests of relay nodes that share one.

#include "relay_fixture.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <memory>
#include <sys/prctl.h>
#include <vector>

namespace dovrel::relaytest {

/// A redis-server on a free port with its files in a directory of its own; stopped
/// when destroyed. `start` again after `stop` keeps the port and the directory, so
/// that an append-only file is read back.
class RedisProcess {
public:
    RedisProcess() {
        // A test that dies (a crash, a time-out's SIGKILL) takes its servers with it.
        _process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    }
    RedisProcess(const RedisProcess &) = delete;
    RedisProcess &operator=(const RedisProcess &) = delete;
    ~RedisProcess() { stop(); }

    [[nodiscard]] bool start(bool appendOnly = false, const QStringList &extraArgs = {}) {
        if (!_dir.isValid()) {
            return false;
        }
        if (_port == 0) {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost, 0)) {
                return false;
            }
            _port = probe.serverPort();
        }
        _process.setProgram(QStringLiteral("redis-server"));
        _process.setArguments(QStringList{QStringLiteral("--port"), QString::number(_port),
                                          QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                                          QStringLiteral("--save"), QString(),
                                          QStringLiteral("--appendonly"),
                                          appendOnly ? QStringLiteral("yes") : QStringLiteral("no"),
                                          QStringLiteral("--appendfsync"), QStringLiteral("always"),
                                          QStringLiteral("--dir"), _dir.path()} +
                              extraArgs);
        _process.setProcessChannelMode(QProcess::MergedChannels);
        _process.start();
        if (!_process.waitForStarted(5000)) {
            return false;
        }
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
            if (ping()) {
                return true;
            }
            QTest::qWait(50);
        }
        return false;
    }

    /// SIGTERM (Redis writes what it must and exits) or SIGKILL.
    void stop(bool kill = false) {
        if (_process.state() == QProcess::NotRunning) {
            return;
        }
        kill ? _process.kill() : _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }

    /// SIGSTOP/SIGCONT: a Redis that holds its connections open but answers nothing.
    void freeze(bool frozen) {
        // Never pid 0 (a process that already ended): that would stop the test itself.
        if (const auto pid = static_cast<pid_t>(_process.processId()); pid > 0) {
            ::kill(pid, frozen ? SIGSTOP : SIGCONT);
        }
    }

    [[nodiscard]] quint16 port() const { return _port; }
    [[nodiscard]] QString url() const { return QStringLiteral("redis://127.0.0.1:%1").arg(_port); }

    /// Sends one inline command and returns the raw answer (enough for the tests).
    [[nodiscard]] QByteArray command(const QByteArray &line) const {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, _port);
        if (!socket.waitForConnected(1000)) {
            return {};
        }
        socket.write(line + "\r\n");
        socket.waitForBytesWritten(1000);
        QByteArray answer;
        while (socket.waitForReadyRead(300)) {
            answer += socket.readAll();
        }
        return answer;
    }

private:
    QTemporaryDir _dir;
    QProcess _process;
    quint16 _port = 0;

    // Refused without the password, which is an answer too.
    [[nodiscard]] bool ping() const {
        const QByteArray answer = command("PING");
        return answer.startsWith("+PONG") || answer.startsWith("-NOAUTH");
    }
};

/// A TCP forwarder on 127.0.0.1 in front of a Redis, on a thread of its own so that it
/// forwards while the test is blocked (starting a relay, say). What a connection after
/// the first sends reaches Redis only `hold` after the connection was made: a Redis that
/// is slow to answer a node's later connections, such as its subscriber's.
class HoldingProxy {
public:
    HoldingProxy(quint16 target, std::chrono::milliseconds hold) {
        _context.moveToThread(&_thread);
        _thread.start();
        QMetaObject::invokeMethod(
            &_context,
            [this, target, hold] {
                auto *server = new QTcpServer(&_context);
                QObject::connect(
                    server, &QTcpServer::newConnection, server, [this, server, target, hold] {
                        while (QTcpSocket *client = server->nextPendingConnection()) {
                            forward(client, target,
                                    _accepted++ == 0 ? std::chrono::milliseconds(0) : hold);
                        }
                    });
                if (server->listen(QHostAddress::LocalHost, 0)) {
                    _port = server->serverPort();
                }
            },
            Qt::BlockingQueuedConnection);
    }
    HoldingProxy(const HoldingProxy &) = delete;
    HoldingProxy &operator=(const HoldingProxy &) = delete;
    ~HoldingProxy() {
        QMetaObject::invokeMethod(
            &_context, [this] { qDeleteAll(_context.children()); }, Qt::BlockingQueuedConnection);
        _thread.quit();
        _thread.wait();
    }

    /// 0 when it could not listen.
    [[nodiscard]] quint16 port() const { return _port; }

private:
    QThread _thread;
    QObject _context; // lives on _thread, with everything the proxy makes
    quint16 _port = 0;
    int _accepted = 0;

    static void forward(QTcpSocket *client, quint16 target, std::chrono::milliseconds hold) {
        auto *upstream = new QTcpSocket(client);
        upstream->connectToHost(QHostAddress::LocalHost, target);
        auto held = std::make_shared<QByteArray>();
        auto open = std::make_shared<bool>(false);
        QTimer::singleShot(hold, client, [upstream, held, open] {
            *open = true;
            upstream->write(*held);
            held->clear();
        });
        QObject::connect(client, &QTcpSocket::readyRead, client, [client, upstream, held, open] {
            const QByteArray data = client->readAll();
            if (*open) {
                upstream->write(data);
            } else {
                held->append(data);
            }
        });
        QObject::connect(upstream, &QTcpSocket::readyRead, client,
                         [client, upstream] { client->write(upstream->readAll()); });
        QObject::connect(upstream, &QTcpSocket::disconnected, client,
                         [client] { client->disconnectFromHost(); });
        QObject::connect(client, &QTcpSocket::disconnected, client, [client, upstream] {
            upstream->disconnectFromHost();
            client->deleteLater();
        });
    }
};

/// One relay with its own store, or several relays sharing one Redis. A room's
/// members are spread over the nodes with `url(i)`: member i goes to node i mod n.
class RelayNodes {
public:
    /// `sharedStore`: the --store all the nodes use (a Redis Cluster's URL); empty for a
    /// Redis of their own when there is more than one node.
    [[nodiscard]] bool start(int count, const QStringList &flags = {},
                             const QString &sharedStore = {}) {
        QStringList store;
        if (!sharedStore.isEmpty()) {
            store = {QStringLiteral("--store"), sharedStore};
        } else if (count > 1) {
            _redis = std::make_unique<RedisProcess>();
            if (!_redis->start()) {
                return false;
            }
            store = {QStringLiteral("--store"), _redis->url()};
        }
        for (int i = 0; i < count; ++i) {
            _relays.push_back(std::make_unique<RelayProcess>());
            if (!_relays.back()->start(flags + store)) {
                return false;
            }
        }
        return true;
    }

    [[nodiscard]] int count() const { return int(_relays.size()); }
    RelayProcess &node(int i) { return *_relays.at(std::size_t(i) % _relays.size()); }
    [[nodiscard]] QUrl url(int i) const {
        return _relays.at(std::size_t(i) % _relays.size())->url();
    }
    RedisProcess *redis() { return _redis.get(); }

    /// A metric summed over the nodes, or -1 when a node does not answer.
    [[nodiscard]] qint64 metric(const QString &sample) const {
        qint64 sum = 0;
        for (const auto &relay : _relays) {
            const qint64 value = relaytest::metric(*relay, sample);
            if (value < 0) {
                return -1;
            }
            sum += value;
        }
        return sum;
    }

    [[nodiscard]] QByteArray log() {
        QByteArray all;
        for (const auto &relay : _relays) {
            all += relay->log();
        }
        return all;
    }

    void stop() {
        for (const auto &relay : _relays) {
            relay->stop();
        }
        if (_redis) {
            _redis->stop();
        }
    }

private:
    std::unique_ptr<RedisProcess> _redis; // destroyed after the relays
    std::vector<std::unique_ptr<RelayProcess>> _relays;
};

} // namespace dovrel::relaytest
