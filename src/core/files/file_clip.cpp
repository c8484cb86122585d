/*
 * Runs bundle reading, preparing and saving on a QtConcurrent worker and hands the result back to
 * a coroutine. Each worker function catches whatever it throws into an Outcome. take then rethrows
 * that error in the awaiting coroutine or moves the value out, so callers see the same exceptions
 * as the direct calls. describe and allPresent run where they are called.
 */
#include "core/files/file_clip.h"

#include "core/crypto/primitives.h"
#include "core/files/file_bundle.h"

#include <QCoroFuture>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <optional>

namespace dovrel::fileclip {

namespace {

template <typename Result>
struct Outcome {
    // Empty when error is set: the value is only emplaced after the work returned.
    std::optional<Result> value;
    std::exception_ptr error;
};

template <typename Result>
Result take(Outcome<Result> outcome) {
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    return std::move(*outcome.value);
}

// Plain functions run on the worker: GCC 12 mishandles lambdas that capture inside
// coroutines.
Outcome<LocalBundle> readWork(QStringList paths, qint64 maxBytes) {
    Outcome<LocalBundle> done;
    try {
        done.value.emplace(readLocalFiles(paths, maxBytes));
    } catch (...) {
        done.error = std::current_exception();
    }
    return done;
}

Outcome<Prepared> prepareWork(QStringList paths, qint64 maxBytes) {
    Outcome<Prepared> done;
    try {
        LocalBundle bundle = readLocalFiles(paths, maxBytes);
        Prepared prepared;
        for (const filebundle::Entry &entry : std::as_const(bundle.entries)) {
            prepared.files.append(ClipFile{entry.name, entry.size, entry.folder});
        }
        prepared.skipped = std::move(bundle.skipped);
        // The content is dropped on the worker once encoded, so only its base64 text leaves it.
        prepared.plaintext = crypto::encodeBase64(bundle.content);
        bundle.content = QByteArray();
        done.value.emplace(std::move(prepared));
    } catch (...) {
        done.error = std::current_exception();
    }
    return done;
}

Outcome<safesaver::Saved> saveWork(QByteArray content, QString folder) {
    Outcome<safesaver::Saved> done;
    try {
        // index checks the whole list before save writes any file.
        const QList<filebundle::Entry> entries = filebundle::index(content);
        done.value.emplace(safesaver::save(content, entries, folder));
    } catch (...) {
        done.error = std::current_exception();
    }
    return done;
}

Outcome<safesaver::Saved> saveBase64Work(QString plaintext, QString folder) {
    Outcome<safesaver::Saved> done;
    try {
        QByteArray content = crypto::decodeBase64Strict(plaintext);
        // The text is released once decoded; saveWork catches its own errors into the Outcome it
        // returns, so this catch only sees what decoding throws.
        plaintext = QString();
        return saveWork(std::move(content), std::move(folder));
    } catch (...) {
        done.error = std::current_exception();
    }
    return done;
}

} // namespace

QList<ClipFile> describe(QByteArrayView content) {
    QList<ClipFile> files;
    // FormatError from index passes to the caller; no file bytes are copied, only names, sizes and
    // folder flags.
    for (const filebundle::Entry &entry : filebundle::index(content)) {
        files.append(ClipFile{entry.name, entry.size, entry.folder});
    }
    return files;
}

QList<ClipFile> describeBase64(const QString &plaintext) {
    return describe(crypto::decodeBase64Strict(plaintext));
}

QCoro::Task<Prepared> prepareOnWorker(QStringList paths, qint64 maxBytes) {
    // The paths move into the worker call; the coroutine resumes with the Outcome once the worker
    // finishes.
    Outcome<Prepared> outcome = co_await QtConcurrent::run(prepareWork, std::move(paths), maxBytes);
    co_return take(std::move(outcome));
}

QCoro::Task<LocalBundle> readOnWorker(QStringList paths, qint64 maxBytes) {
    Outcome<LocalBundle> outcome = co_await QtConcurrent::run(readWork, std::move(paths), maxBytes);
    co_return take(std::move(outcome));
}

QCoro::Task<safesaver::Saved> saveOnWorker(QString plaintext, QString folder) {
    Outcome<safesaver::Saved> outcome =
        co_await QtConcurrent::run(saveBase64Work, std::move(plaintext), std::move(folder));
    co_return take(std::move(outcome));
}

QCoro::Task<safesaver::Saved> saveBytesOnWorker(QByteArray content, QString folder) {
    Outcome<safesaver::Saved> outcome =
        co_await QtConcurrent::run(saveWork, std::move(content), std::move(folder));
    co_return take(std::move(outcome));
}

bool allPresent(const QStringList &paths) {
    // An empty list counts as not present.
    if (paths.isEmpty()) {
        return false;
    }
    for (const QString &path : paths) {
        const QFileInfo info(path);
        // isSymLink is tested first because isFile follows a link to its target.
        if (info.isSymLink() || !info.isFile()) {
            return false;
        }
    }
    return true;
}

} // namespace dovrel::fileclip
