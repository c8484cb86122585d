/*
 * Tests UiAliveBeacon against a local socket server that plays the daemon. The beacon writes a
 * line on start and on each tick, and the test reads from ForegroundServiceManager whether
 * background sync is alive. Every case starts with sync marked alive, and the socket name is made
 * per test function inside a temporary directory, so cases never share a server.
 */
#include "platform/foreground_service.h"
#include "platform/ui_alive_beacon.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace dovrel;

/// A daemon's listening end that keeps every line it is told.
class Listener : public QObject {
public:
    // The connection handler is connected before listening, and any stale socket of the same name
    // is removed first so listen can bind. Each accepted socket appends every complete line to
    // lines, newline included.
    explicit Listener(const QString &name) {
        connect(&server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = server.nextPendingConnection()) {
                connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                    while (socket->canReadLine()) {
                        lines.append(socket->readLine());
                    }
                });
            }
        });
        QLocalServer::removeServer(name);
        server.listen(name);
    }
    QLocalServer server;
    QList<QByteArray> lines;
};

class TestUiAliveBeacon : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString _name;
    ForegroundServiceManager &_manager = ForegroundServiceManager::instance();

    std::unique_ptr<UiAliveBeacon> makeBeacon() {
        // A long interval: the test beats by hand.
        return std::make_unique<UiAliveBeacon>(
            UiAliveBeacon::Options{_name, std::chrono::hours(1), &_manager});
    }

private Q_SLOTS:
    void init() {
        _name = _dir.filePath(
            QStringLiteral("daemon-%1").arg(QString::fromLatin1(QTest::currentTestFunction())));
        _manager.setBackgroundSyncAlive(true);
    }

    // No server was ever seen at this name, so a tick that finds nobody leaves the flag as init
    // set it.
    void withoutADaemonSyncCountsAsAlive() {
        auto beacon = makeBeacon();
        beacon->start();
        beacon->tick();
        QTest::qWait(50);
        QVERIFY(_manager.backgroundSyncAlive());
    }

    void daemonHearsTheInterfaceUntilItGoes() {
        auto listener = std::make_unique<Listener>(_name);
        auto beacon = makeBeacon();
        beacon->start();
        QTRY_COMPARE(listener->lines.size(), 1);
        QCOMPARE(listener->lines.front(), QByteArray("dovrel.ui-alive\n"));
        beacon->tick();
        QTRY_COMPARE(listener->lines.size(), 2);
        QVERIFY(_manager.backgroundSyncAlive());

        // The daemon was seen and has gone: background sync has stopped.
        listener.reset();
        // Destroying the listener closes its server and sockets, and the flag must clear without a
        // further tick.
        QTRY_VERIFY(!_manager.backgroundSyncAlive());
        beacon->tick();
        QTest::qWait(50);
        QVERIFY(!_manager.backgroundSyncAlive());

        // It comes back.
        listener = std::make_unique<Listener>(_name);
        beacon->tick();
        QTRY_VERIFY(_manager.backgroundSyncAlive());
        // The new listener counts from one again, so the tick above reached it.
        QTRY_COMPARE(listener->lines.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestUiAliveBeacon)
#include "tst_ui_alive_beacon.moc"
