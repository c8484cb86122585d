/*
 * Runs two SingleInstance objects on one directory to show that only the first claim succeeds. A
 * later instance can then ask the running one, over a local socket, to show itself, and the
 * running one reports this through activationRequested. An unknown message on the socket closes
 * the connection without that signal. A lock file and socket file left by a process that no longer
 * exists do not stop a new claim.
 */
#include "platform/single_instance.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

using namespace dovrel;

class TestSingleInstance : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void aLaterStartAsksTheRunningOneToShow() {
        QTemporaryDir dir;
        SingleInstance running(dir.path());
        QVERIFY(running.claim());
        QSignalSpy shown(&running, &SingleInstance::activationRequested);

        SingleInstance later(dir.path());
        QVERIFY(!later.claim());
        // The later start waits for the answer on its own thread in the program; here the
        // running side needs this thread's event loop to answer.
        QFuture<bool> asked =
            QtConcurrent::run([&later] { return later.activateRunning(std::chrono::seconds(5)); });
        QTRY_COMPARE(shown.size(), 1);
        asked.waitForFinished();
        QVERIFY(asked.result());
    }

    void somethingElseOnTheSocketIsIgnored() {
        QTemporaryDir dir;
        SingleInstance running(dir.path());
        QVERIFY(running.claim());
        QSignalSpy shown(&running, &SingleInstance::activationRequested);
        QLocalSocket socket;
        socket.connectToServer(running.serverName());
        QVERIFY(socket.waitForConnected(2000));
        socket.write("dovrel.quit\n");
        // The running side closes the connection on a message it does not know, and no activation
        // follows.
        QTRY_COMPARE(socket.state(), QLocalSocket::UnconnectedState);
        QCOMPARE(shown.size(), 0);
    }

    void withNobodyRunningThereIsNoOneToAsk() {
        QTemporaryDir dir;
        SingleInstance alone(dir.path());
        QVERIFY(!alone.activateRunning(std::chrono::milliseconds(200)));
    }

    // A program that crashed leaves its socket file (and its lock) behind; the next start
    // runs and is reachable.
    void whatAGoneProgramLeftIsTakenOver() {
        QTemporaryDir dir;
        QProcess gone;
        // Starting and killing a process gives a pid that surely no longer runs, for the lock file
        // to name.
        gone.start(QStringLiteral("sleep"), {QStringLiteral("30")});
        QVERIFY(gone.waitForStarted());
        const qint64 pid = gone.processId();
        gone.kill();
        QVERIFY(gone.waitForFinished());
        {
            QFile lock(dir.filePath(QStringLiteral("dovrel-app.lock")));
            QVERIFY(lock.open(QIODevice::WriteOnly));
            // The lock holds the pid, the application name and the host name, one per line.
            lock.write(QByteArray::number(pid) + '\n' +
                       QCoreApplication::applicationName().toUtf8() + '\n' +
                       QSysInfo::machineHostName().toUtf8() + '\n');
            // An empty plain file where the server's socket would be.
            QFile socket(dir.filePath(QStringLiteral("dovrel-app")));
            QVERIFY(socket.open(QIODevice::WriteOnly));
        }
        SingleInstance next(dir.path());
        // The claim succeeds despite both leftovers, and the new server answers the show message.
        QVERIFY(next.claim());
        QSignalSpy shown(&next, &SingleInstance::activationRequested);
        QLocalSocket socket;
        socket.connectToServer(next.serverName());
        QVERIFY(socket.waitForConnected(2000));
        socket.write(SingleInstance::showMessage);
        QTRY_COMPARE(shown.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
