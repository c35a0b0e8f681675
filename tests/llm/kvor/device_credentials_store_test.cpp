/*
 * Checks how the device's id and token are kept as two entries of a secret store. Reading yields a
 * pair only if both entries are there and not empty, and a failing store is reported as a storage
 * error instead of a missing pair. The last test puts a store that does not answer behind the
 * credentials store, to show that a call gives up after its time limit while the call underneath
 * goes on and finishes later.
 */
#include "llm/kvor/device_credentials_store.h"

#include "base/event_waiter.h"
#include "fakes/http_test_server.h"
#include "model/secret_store.h"
#include "support/await_task.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;

const QString kIdKey = QStringLiteral("kvor.device_id");
const QString kTokenKey = QStringLiteral("kvor.device_token");

// Takes the store through its incomplete states one by one. An entry that exists but is empty
// counts as missing, for the token as well as for the id.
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
    // The valid token is still stored, so this shows that the id is checked too.
    secrets.entries().insert(kIdKey, QString());
    EXPECT_EQ(awaitTask(store.read()), std::nullopt) << "id empty";
}

TEST(DeviceCredentialsStoreTest, SavesBothEntries)
{
    InMemorySecretStore secrets;
    DeviceCredentialsStore store(secrets);
    // The entries are inspected directly as well as read back, since a mistake in the key names
    // made by both save and read would cancel out in a round trip.
    awaitTask(store.save({QStringLiteral("dev-2"), QStringLiteral("tok-2")}));
    EXPECT_EQ(secrets.entries().value(kIdKey), QStringLiteral("dev-2"));
    EXPECT_EQ(secrets.entries().value(kTokenKey), QStringLiteral("tok-2"));
    EXPECT_EQ(awaitTask(store.read()), (KvorCredentials{QStringLiteral("dev-2"), QStringLiteral("tok-2")}));
}

TEST(DeviceCredentialsStoreTest, StoreFailuresBecomeStorageErrors)
{
    InMemorySecretStore secrets;
    DeviceCredentialsStore store(secrets);
    // A failed read must not look like an absent pair: CloudLlmService answers an absent pair by
    // registering the device again.
    secrets.setFailReads(true);
    try {
        awaitTask(store.read());
        FAIL() << "no failure";
    } catch (const KvorException &error) {
        EXPECT_EQ(error.kind(), KvorErrorKind::storage);
        EXPECT_EQ(error.message(), QStringLiteral("Не удалось прочитать креденшелы устройства из защищенного "
                                                  "хранилища: системное хранилище ключей недоступно."));
    }
    secrets.setFailWrites(true);
    try {
        awaitTask(store.save({QStringLiteral("dev-3"), QStringLiteral("tok-3")}));
        FAIL() << "no failure";
    } catch (const KvorException &error) {
        EXPECT_EQ(error.kind(), KvorErrorKind::storage);
        EXPECT_EQ(error.message(), QStringLiteral("Не удалось сохранить креденшелы устройства в защищенное "
                                                  "хранилище: системное хранилище ключей недоступно."));
        // The message may be shown or logged, so it must not carry the token that could not be
        // saved.
        EXPECT_FALSE(error.message().contains(QStringLiteral("tok-3")));
    }
}

// A store whose calls wait, as the system's store does while it asks the
// user to unlock the keyring, until the test lets them go.
class HeldSecretStore : public InMemorySecretStore {
public:
    bool hold = true;
    // The number of calls currently held back. It returns to zero when they have passed the gate.
    int waiting = 0;

    void release()
    {
        // Has to be cleared before the wake, because a woken call looks at it again and would go
        // back to waiting.
        hold = false;
        gate_.wake();
    }

    // The key is taken by value, so it lives in the coroutine's own frame and stays valid if the
    // caller gives up while the call is held.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await heldBack();
        co_return co_await InMemorySecretStore::read(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        co_await heldBack();
        co_await InMemorySecretStore::write(key, value);
    }

private:
    QCoro::Task<> heldBack()
    {
        ++waiting;
        // A loop and not a single wait, so a wake that comes while hold is still set lets nothing
        // through.
        while (hold)
            co_await gate_.wait();
        --waiting;
    }
    EventWaiter gate_;
};

TEST(DeviceCredentialsStoreTest, AStoreThatDoesNotAnswerFailsAfterTheTimeLimit)
{
    struct Case {
        const char *name;
        // Gives read and save a common shape. The result of read is dropped, as only the failure
        // matters here.
        QCoro::Task<> (*call)(DeviceCredentialsStore &);
        QString message;
    };
    const Case cases[] = {
        {"read", [](DeviceCredentialsStore &store) -> QCoro::Task<> { co_await store.read(); },
         QStringLiteral("Не удалось прочитать креденшелы устройства из защищенного хранилища: "
                        "системное хранилище ключей не ответило вовремя.")},
        {"save",
         [](DeviceCredentialsStore &store) -> QCoro::Task<> {
             co_await store.save({QStringLiteral("dev-4"), QStringLiteral("tok-4")});
         },
         QStringLiteral("Не удалось сохранить креденшелы устройства в защищенное хранилище: "
                        "системное хранилище ключей не ответило вовремя.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the credentials store, which refers to it, and so destroyed after it.
        HeldSecretStore secrets;
        DeviceCredentialsStore store(secrets, 30ms);
        try {
            awaitTask(c.call(store));
            // Does not leave the test as FAIL() would, so the held call is still released and
            // waited for below.
            ADD_FAILURE() << "no failure";
        } catch (const KvorException &error) {
            EXPECT_EQ(error.kind(), KvorErrorKind::storage);
            EXPECT_EQ(error.message(), c.message);
        }
        // The time limit ends only the waiting of the caller. The call into the secret store is
        // not aborted and still sits at the gate.
        EXPECT_EQ(secrets.waiting, 1) << "the store's call is still under way";

        // The call that was given up on ends later without harm, and the
        // store serves again.
        secrets.release();
        // Lets the late call get past the gate before the next save, while secrets still exists.
        EXPECT_TRUE(test::HttpTestServer::waitUntil([&] { return secrets.waiting == 0; }));
        awaitTask(store.save({QStringLiteral("dev-5"), QStringLiteral("tok-5")}));
        EXPECT_EQ(awaitTask(store.read()),
                  (KvorCredentials{QStringLiteral("dev-5"), QStringLiteral("tok-5")}));
    }
}

} // namespace
} // namespace nuv
