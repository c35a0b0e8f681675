#include "device_credentials_store.h"

#include "base/event_waiter.h"
#include "base/unicode_text.h"
#include "model/secret_store.h"

#include <QTimer>

#include <memory>

namespace nuv {

namespace {

const QString kDeviceIdKey = QStringLiteral("kvor.device_id");
const QString kDeviceTokenKey = QStringLiteral("kvor.device_token");
const QString kStoreSilent = QStringLiteral("Системное хранилище ключей не ответило вовремя.");

// One call of the secure store that the caller may stop waiting for: the
// call runs on to its end, and only then lets go of this.
struct StoreCall {
    bool done = false;
    std::exception_ptr error;
    std::optional<QString> id;
    std::optional<QString> token;
    EventWaiter waiter;
};

QCoro::Task<> readEntries(SecretStore &secrets, std::shared_ptr<StoreCall> call)
{
    try {
        call->id = co_await secrets.read(kDeviceIdKey);
        call->token = co_await secrets.read(kDeviceTokenKey);
    } catch (...) {
        call->error = std::current_exception();
    }
    call->done = true;
    call->waiter.wake();
}

QCoro::Task<> writeEntries(SecretStore &secrets, KvorCredentials credentials, std::shared_ptr<StoreCall> call)
{
    try {
        co_await secrets.write(kDeviceIdKey, credentials.deviceId);
        co_await secrets.write(kDeviceTokenKey, credentials.deviceToken);
    } catch (...) {
        call->error = std::current_exception();
    }
    call->done = true;
    call->waiter.wake();
}

// Waits until the call has ended or the time limit has passed; throws the
// call's failure, or SecretStoreException when the store did not answer in
// time.
QCoro::Task<> waitWithin(std::shared_ptr<StoreCall> call, std::chrono::milliseconds limit)
{
    bool late = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&late, wake = call->waiter.waker()] {
        late = true;
        wake();
    });
    timer.start(limit);
    while (!call->done && !late)
        co_await call->waiter.wait();
    if (!call->done)
        throw SecretStoreException(kStoreSilent);
    if (call->error)
        std::rethrow_exception(call->error);
}

// The store's reason, to be read on after the colon of our sentence.
QString reasonOf(const std::exception &error)
{
    return continuingSentence(errorMessage(error));
}

} // namespace

DeviceCredentialsStore::DeviceCredentialsStore(SecretStore &secrets, std::chrono::milliseconds timeout)
    : secrets_(secrets)
    , timeout_(timeout)
{
}

QCoro::Task<std::optional<KvorCredentials>> DeviceCredentialsStore::read()
{
    auto call = std::make_shared<StoreCall>();
    readEntries(secrets_, call); // runs on by itself when the wait gives up
    try {
        co_await waitWithin(call, timeout_);
    } catch (const std::exception &error) {
        throw KvorException(
            KvorErrorKind::storage,
            QStringLiteral("Не удалось прочитать креденшелы устройства из защищенного хранилища: ")
                + reasonOf(error));
    }
    const std::optional<QString> &id = call->id;
    const std::optional<QString> &token = call->token;
    if (!id || !token || id->isEmpty() || token->isEmpty())
        co_return std::nullopt;
    co_return KvorCredentials{*id, *token};
}

QCoro::Task<> DeviceCredentialsStore::save(KvorCredentials credentials)
{
    auto call = std::make_shared<StoreCall>();
    writeEntries(secrets_, credentials, call); // runs on by itself when the wait gives up
    try {
        co_await waitWithin(call, timeout_);
    } catch (const std::exception &error) {
        throw KvorException(
            KvorErrorKind::storage,
            QStringLiteral("Не удалось сохранить креденшелы устройства в защищенное хранилище: ")
                + reasonOf(error));
    }
}

} // namespace nuv
