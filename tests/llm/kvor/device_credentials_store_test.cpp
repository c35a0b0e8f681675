#include "llm/kvor/device_credentials_store.h"

#include "model/secret_store.h"
#include "support/await_task.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

using test::awaitTask;

const QString kIdKey = QStringLiteral("kvor.device_id");
const QString kTokenKey = QStringLiteral("kvor.device_token");

TEST(DeviceCredentialsStoreTest, ReadsOnlyCompletePairs)
{
    InMemorySecretStore secrets;
    DeviceCredentialsStore store(secrets);
    EXPECT_EQ(awaitTask(store.read()), std::nullopt);

    secrets.entries().insert(kIdKey, QStringLiteral("dev-1"));
    EXPECT_EQ(awaitTask(store.read()), std::nullopt) << "token missing";
    secrets.entries().insert(kTokenKey, QString());
    EXPECT_EQ(awaitTask(store.read()), std::nullopt) << "token empty";
    secrets.entries().insert(kTokenKey, QStringLiteral("tok-1"));
    EXPECT_EQ(awaitTask(store.read()), (KvorCredentials{QStringLiteral("dev-1"), QStringLiteral("tok-1")}));
    secrets.entries().insert(kIdKey, QString());
    EXPECT_EQ(awaitTask(store.read()), std::nullopt) << "id empty";
}

TEST(DeviceCredentialsStoreTest, SavesBothEntries)
{
    InMemorySecretStore secrets;
    DeviceCredentialsStore store(secrets);
    awaitTask(store.save({QStringLiteral("dev-2"), QStringLiteral("tok-2")}));
    EXPECT_EQ(secrets.entries().value(kIdKey), QStringLiteral("dev-2"));
    EXPECT_EQ(secrets.entries().value(kTokenKey), QStringLiteral("tok-2"));
    EXPECT_EQ(awaitTask(store.read()), (KvorCredentials{QStringLiteral("dev-2"), QStringLiteral("tok-2")}));
}

TEST(DeviceCredentialsStoreTest, StoreFailuresBecomeStorageErrors)
{
    InMemorySecretStore secrets;
    DeviceCredentialsStore store(secrets);
    secrets.setFailReads(true);
    try {
        awaitTask(store.read());
        FAIL() << "no failure";
    } catch (const KvorException &error) {
        EXPECT_EQ(error.kind(), KvorErrorKind::storage);
        EXPECT_EQ(error.message(), QStringLiteral("Не удалось прочитать креденшелы устройства из защищенного "
                                                  "хранилища: Системное хранилище ключей недоступно."));
    }
    secrets.setFailWrites(true);
    try {
        awaitTask(store.save({QStringLiteral("dev-3"), QStringLiteral("tok-3")}));
        FAIL() << "no failure";
    } catch (const KvorException &error) {
        EXPECT_EQ(error.kind(), KvorErrorKind::storage);
        EXPECT_EQ(error.message(), QStringLiteral("Не удалось сохранить креденшелы устройства в защищенное "
                                                  "хранилище: Системное хранилище ключей недоступно."));
        EXPECT_FALSE(error.message().contains(QStringLiteral("tok-3")));
    }
}

} // namespace
} // namespace nuv
