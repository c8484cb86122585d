#pragma once

// `dovrel-cli daemon` as a user runs it, for end-to-end tests: a private home of its own
// (its runtime directory holds the alive socket, which must be private), the group key
// in a file, and the relay the test started.

#include "core/pairing/pairing_key.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QUrl>

namespace dovrel::test {

class DaemonProcess {
public:
    /// Makes the home under dir and the key file; environment() may then be adjusted
    /// before start().
    DaemonProcess(const QString &dir, const PairingKey &key)
        : _home(dir + QStringLiteral("/home"))
        , _keyFile(dir + QStringLiteral("/group.key")) {
        QDir().mkpath(_home);
        QFile::setPermissions(_home, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner);
        QFile file(_keyFile);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(key.toQrPayload().toLatin1() + "\n");
        }
        _environment = QProcessEnvironment::systemEnvironment();
        _environment.insert(QStringLiteral("HOME"), _home);
        _environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _home + QStringLiteral("/config"));
        _environment.insert(QStringLiteral("XDG_DATA_HOME"), _home + QStringLiteral("/data"));
        _environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), _home);
    }
    ~DaemonProcess() {
        if (_process.state() != QProcess::NotRunning) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    DaemonProcess(const DaemonProcess &) = delete;
    DaemonProcess &operator=(const DaemonProcess &) = delete;

    [[nodiscard]] const QString &home() const { return _home; }
    [[nodiscard]] QProcessEnvironment &environment() { return _environment; }

    void start(const QString &cliBinary, const QUrl &relay) {
        _process.setProcessEnvironment(_environment);
        _process.start(cliBinary, {QStringLiteral("daemon"), QStringLiteral("--relay"),
                                   relay.toString(), QStringLiteral("--key-file"), _keyFile});
    }

    [[nodiscard]] const QString &keyFile() const { return _keyFile; }

    /// Another command of the same program, run to its end as this user in the same home
    /// (so over the same preferences): its exit status, with its standard output and
    /// error.
    struct Run {
        int status = -1;
        QByteArray out;
        QByteArray err;
    };
    [[nodiscard]] Run run(const QString &cliBinary, const QStringList &arguments) {
        QProcess process;
        process.setProcessEnvironment(_environment);
        process.start(cliBinary, arguments);
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished();
            return {};
        }
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                process.readAllStandardOutput(), process.readAllStandardError()};
    }

    /// Everything it wrote to standard error so far.
    [[nodiscard]] const QByteArray &said() {
        _said += _process.readAllStandardError();
        return _said;
    }
    [[nodiscard]] bool running() { return said().contains("daemon running"); }

    /// Ends it as systemd would; true when it stopped by itself with status 0.
    [[nodiscard]] bool stop() {
        if (_process.state() == QProcess::NotRunning) {
            return true;
        }
        _process.terminate();
        return _process.waitForFinished(20000) && _process.exitStatus() == QProcess::NormalExit &&
               _process.exitCode() == 0;
    }

private:
    QString _home;
    QString _keyFile;
    QProcessEnvironment _environment;
    QProcess _process;
    QByteArray _said;
};

} // namespace dovrel::test
