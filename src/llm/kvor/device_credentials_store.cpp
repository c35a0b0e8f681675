#include "device_credentials_store.h"

#include "model/secret_store.h"

namespace nuv {

namespace {

const QString kDeviceIdKey = QStringLiteral("kvor.device_id");
const QString kDeviceTokenKey = QStringLiteral("kvor.device_token");

} // namespace

DeviceCredentialsStore::DeviceCredentialsStore(SecretStore &secrets)
    : secrets_(secrets)
{
}

QCoro::Task<std::optional<KvorCredentials>> DeviceCredentialsStore::read()
{
    std::optional<QString> id;
    std::optional<QString> token;
    try {
        id = co_await secrets_.read(kDeviceIdKey);
        token = co_await secrets_.read(kDeviceTokenKey);
    } catch (const std::exception &error) {
        throw KvorException(
            KvorErrorKind::storage,
            QStringLiteral("Не удалось прочитать креденшелы устройства из защищенного хранилища: ")
                + errorMessage(error));
    }
    if (!id || !token || id->isEmpty() || token->isEmpty())
        co_return std::nullopt;
    co_return KvorCredentials{*id, *token};
}

QCoro::Task<> DeviceCredentialsStore::save(KvorCredentials credentials)
{
    try {
        co_await secrets_.write(kDeviceIdKey, credentials.deviceId);
        co_await secrets_.write(kDeviceTokenKey, credentials.deviceToken);
    } catch (const std::exception &error) {
        throw KvorException(
            KvorErrorKind::storage,
            QStringLiteral("Не удалось сохранить креденшелы устройства в защищенное хранилище: ")
                + errorMessage(error));
    }
}

} // namespace nuv
