/*
 * Keeps the pairing key as one QtKeychain entry under the given service name. Each operation
 * builds a job with makeJob, awaits it through run, then reads the job's error. A missing entry
 * means no key on load and nothing to do on remove. Any other error goes through fail and becomes
 * a KeyStoreError. Jobs are held by JobPtr and are released only after their result has been read.
 */
#include "platform/secure_key_store.h"

#include <memory>
#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

namespace dovrel {

namespace {

// Leaves the deletion to the event loop instead of deleting the job at once when the owning
// pointer goes out of scope.
struct JobDeleter {
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

template <typename JobType>
using JobPtr = std::unique_ptr<JobType, JobDeleter>;

template <typename JobType>
JobPtr<JobType> makeJob(const QString &service) {
    JobPtr<JobType> job(new JobType(service));
    // Finished jobs are released by us, after their result has been read.
    job->setAutoDelete(false);
    // Never keep the key in a plain settings file when no secret service answers.
    job->setInsecureFallback(false);
    job->setKey(SecureKeyStore::entry);
    return job;
}

// Completes when the job's finished signal fires. The job's error must be checked afterwards.
QCoro::Task<> run(QKeychain::Job *job) {
    // Listening before start(): a job may finish from inside start().
    auto finished = qCoro(job, &QKeychain::Job::finished);
    job->start();
    co_await std::move(finished);
}

// Always throws. The message joins the action, a reason picked by error kind and the keychain's
// own text in parentheses when it has one. For example, "Cannot read the key in the secure key
// store: access to the secret service was denied".
[[noreturn]] void fail(const QKeychain::Job &job, const QString &doing) {
    QString reason;
    switch (job.error()) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        reason = QStringLiteral("no secret service is available (start one, such as "
                                "gnome-keyring or KWallet, and try again)");
        break;
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        reason = QStringLiteral("access to the secret service was denied");
        break;
    default:
        reason = QStringLiteral("the secret service is not available or failed");
        break;
    }
    const QString detail = job.errorString();
    throw KeyStoreError(
        QStringLiteral("Cannot %1 the key in the secure key store: %2%3")
            .arg(doing, reason,
                 detail.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(detail)));
}

} // namespace

SecureKeyStore::SecureKeyStore(QString service)
    : _service(std::move(service)) {}

QCoro::Task<std::optional<PairingKey>> SecureKeyStore::load() const {
    const auto job = makeJob<QKeychain::ReadPasswordJob>(_service);
    co_await run(job.get());
    // A missing entry is the normal unpaired state, not an error.
    if (job->error() == QKeychain::EntryNotFound) {
        co_return std::nullopt;
    }
    if (job->error() != QKeychain::NoError) {
        fail(*job, QStringLiteral("read"));
    }
    // Errors from parsing the stored text reach the caller unchanged.
    co_return PairingKey::fromQrPayload(job->textData());
}

QCoro::Task<> SecureKeyStore::save(PairingKey key) const {
    const auto job = makeJob<QKeychain::WritePasswordJob>(_service);
    job->setTextData(key.toQrPayload());
    co_await run(job.get());
    if (job->error() != QKeychain::NoError) {
        fail(*job, QStringLiteral("store"));
    }
}

QCoro::Task<> SecureKeyStore::remove() const {
    const auto job = makeJob<QKeychain::DeletePasswordJob>(_service);
    co_await run(job.get());
    // Deleting an absent entry counts as success, so remove can be called again safely.
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound) {
        fail(*job, QStringLiteral("delete"));
    }
}

} // namespace dovrel
