#pragma once

#include "core/files/local_bundle.h"
#include "core/files/safe_saver.h"
#include "core/models/clip_records.h"

#include <QByteArrayView>
#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>

namespace dovrel::fileclip {

/// The files of a file list as a card shows them. Throws FormatError for a list that
/// does not hold together.
[[nodiscard]] QList<ClipFile> describe(QByteArrayView content);
/// The same from a clip's plaintext, the list's base64 text.
[[nodiscard]] QList<ClipFile> describeBase64(const QString &plaintext);

/// Files of this device made ready for the sync engine (SyncEngine::onLocalFiles).
struct Prepared {
    /// The file list's base64 text.
    QString plaintext;
    QList<ClipFile> files;
    /// What was left out, as LocalBundle::skipped.
    QStringList skipped;
};

/// readLocalFiles and the base64 text on a worker, the list's bytes dropped there; what
/// it throws is thrown here (BundleTooLarge over maxBytes).
[[nodiscard]] QCoro::Task<Prepared> prepareOnWorker(QStringList paths, qint64 maxBytes);

/// readLocalFiles on a worker; what it throws is thrown here.
[[nodiscard]] QCoro::Task<LocalBundle> readOnWorker(QStringList paths, qint64 maxBytes);

/// A clip's plaintext (the file list's base64 text) saved in the folder with
/// safesaver::save, on a worker; what it throws is thrown here.
[[nodiscard]] QCoro::Task<safesaver::Saved> saveOnWorker(QString plaintext, QString folder);
/// The same with the list's bytes.
[[nodiscard]] QCoro::Task<safesaver::Saved> saveBytesOnWorker(QByteArray content, QString folder);

/// Whether every path still names a regular file (not a link): files saved earlier
/// that may have been moved or deleted since.
[[nodiscard]] bool allPresent(const QStringList &paths);

} // namespace dovrel::fileclip
