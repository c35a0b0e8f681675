#include "keychain_secret_store.h"

#include <QCoro/QCoroSignal>
#include <QScopeGuard>
#include <qt6keychain/keychain.h>

namespace nuv {
namespace {

// Prepares a job on the store; the caller starts it.
template <typename JobType> JobType *newJob(const QString &service, const QString &key)
{
    auto *job = new JobType(service);
    job->setAutoDelete(false);
    job->setInsecureFallback(false);
    job->setKey(key);
    return job;
}

// Starts the job and waits until it has finished. Jobs queue in the order
// they were started and run one at a time.
QCoro::Task<> run(QKeychain::Job *job)
{
    job->start(); // finishes asynchronously, never inside start()
    co_await qCoro(job, &QKeychain::Job::finished);
}

// The store's failure in Russian: the keychain library's own texts are
// English ("Could not connect: No such file or directory" when no Secret
// Service runs), so the kind of error decides the words.
SecretStoreException storeError(const QKeychain::Job &job)
{
    switch (job.error()) {
    case QKeychain::AccessDeniedByUser:
        return SecretStoreException(QStringLiteral("Доступ к системному хранилищу ключей не разрешен."));
    case QKeychain::AccessDenied:
        return SecretStoreException(QStringLiteral("Нет доступа к системному хранилищу ключей."));
    case QKeychain::CouldNotDeleteEntry:
        return SecretStoreException(QStringLiteral("Системное хранилище ключей не удалило запись."));
    default:
        return SecretStoreException(QString::fromUtf16(kSecretStoreUnavailable));
    }
}

} // namespace

KeychainSecretStore::KeychainSecretStore(QString service)
    : service_(std::move(service))
{
}

QCoro::Task<std::optional<QString>> KeychainSecretStore::read(QString key)
{
    auto *job = newJob<QKeychain::ReadPasswordJob>(service_, key);
    const auto cleanup = qScopeGuard([job] { job->deleteLater(); });
    co_await run(job);
    if (job->error() == QKeychain::EntryNotFound)
        co_return std::nullopt;
    if (job->error() != QKeychain::NoError)
        throw storeError(*job);
    co_return job->textData();
}

QCoro::Task<> KeychainSecretStore::write(QString key, QString value)
{
    auto *job = newJob<QKeychain::WritePasswordJob>(service_, key);
    const auto cleanup = qScopeGuard([job] { job->deleteLater(); });
    job->setTextData(value);
    co_await run(job);
    if (job->error() != QKeychain::NoError)
        throw storeError(*job);
}

QCoro::Task<> KeychainSecretStore::remove(QString key)
{
    auto *job = newJob<QKeychain::DeletePasswordJob>(service_, key);
    const auto cleanup = qScopeGuard([job] { job->deleteLater(); });
    co_await run(job);
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw storeError(*job);
}

} // namespace nuv
