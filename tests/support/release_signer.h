#pragma once

// Signs test releases with the throw-away keys of a build configured with
// -DDOVREL_TEST_RELEASE_KEYS=ON, by running minisign itself: what the tests check is
// then exactly what `minisign -S -m FILE` writes for a real release. The target needs
// the compile definitions in DOVREL_TEST_RELEASE_KEY_DEFINITIONS.

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <stdexcept>

namespace dovrel::test {

/// The throw-away keys: primary and backup are compiled in, the stranger's is not.
enum class TestKey { Primary, Backup, Stranger };

inline QString secretKeyPath(TestKey key) {
    switch (key) {
    case TestKey::Primary:
        return QStringLiteral(DOVREL_TEST_RELEASE_SECRET_KEY);
    case TestKey::Backup:
        return QStringLiteral(DOVREL_TEST_RELEASE_BACKUP_SECRET_KEY);
    case TestKey::Stranger:
        break;
    }
    return QStringLiteral(DOVREL_TEST_STRANGER_SECRET_KEY);
}

inline QString minisignProgram() {
    const QString program = QStringLiteral(DOVREL_TEST_MINISIGN);
    if (program.isEmpty()) {
        throw std::runtime_error("signing tests need a build configured with "
                                 "-DDOVREL_TEST_RELEASE_KEYS=ON (and minisign installed)");
    }
    return program;
}

/// The signature file `minisign -S -s KEY -m FILE` writes for these bytes.
inline QByteArray signRelease(const QByteArray &content, TestKey key = TestKey::Primary,
                              const QString &fileName = QStringLiteral("release")) {
    QTemporaryDir dir;
    const QString path = dir.filePath(fileName);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
        throw std::runtime_error("cannot write the file to sign");
    }
    file.close();
    QProcess minisign;
    minisign.start(minisignProgram(), {QStringLiteral("-S"), QStringLiteral("-s"),
                                       secretKeyPath(key), QStringLiteral("-m"), path});
    minisign.closeWriteChannel();
    if (!minisign.waitForFinished(30'000) || minisign.exitStatus() != QProcess::NormalExit ||
        minisign.exitCode() != 0) {
        throw std::runtime_error("minisign could not sign: " +
                                 minisign.readAllStandardError().toStdString());
    }
    QFile signature(path + QStringLiteral(".minisig"));
    if (!signature.open(QIODevice::ReadOnly)) {
        throw std::runtime_error("minisign wrote no signature");
    }
    return signature.readAll();
}

} // namespace dovrel::test
