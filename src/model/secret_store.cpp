/*
 * Serves secrets from a hash map through the coroutine interface, with switchable failures thrown
 * inside the coroutine, so the caller meets them when awaiting the task.
 */
#include "secret_store.h"

namespace nuv {

QCoro::Task<std::optional<QString>> InMemorySecretStore::read(QString key)
{
    ++reads_;
    if (failReads_)
        throw SecretStoreException(QString::fromUtf16(kSecretStoreUnavailable));
    const auto it = entries_.constFind(key);
    if (it == entries_.constEnd())
        co_return std::nullopt;
    co_return *it;
}

QCoro::Task<> InMemorySecretStore::write(QString key, QString value)
{
    ++writes_;
    if (failWrites_)
        throw SecretStoreException(QString::fromUtf16(kSecretStoreUnavailable));
    entries_.insert(key, value);
    co_return;
}

QCoro::Task<> InMemorySecretStore::remove(QString key)
{
    // Removal shares the write failure switch but does not raise the write count.
    if (failWrites_)
        throw SecretStoreException(QString::fromUtf16(kSecretStoreUnavailable));
    entries_.remove(key);
    co_return;
}

} // namespace nuv
