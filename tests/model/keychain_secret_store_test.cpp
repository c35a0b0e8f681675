// Runs the real secure store: on Linux against a Secret Service, started by
// run-with-keyring, which provides a private session bus with an unlocked
// keyring in a temporary HOME; on Windows against the credential store.

#include "model/app_config.h"
#include "model/keychain_secret_store.h"

#include "support/await_task.h"
#include "support/scoped_env.h"

#include <QTemporaryDir>

#include "support/qt_printers.h"

#include <gtest/gtest.h>

using namespace nuv;
using nuv::test::awaitTask;
using nuv::test::ScopedEnv;

namespace {

TEST(KeychainSecretStore, StoresReadsAndRemovesEntries)
{
    KeychainSecretStore store(QStringLiteral("nuv_vudozorad_test"));
    const QString key = QStringLiteral("llm.api_key");

    EXPECT_EQ(awaitTask(store.read(key)), std::nullopt);
    awaitTask(store.write(key, QStringLiteral("первый ключ")));
    EXPECT_EQ(awaitTask(store.read(key)), "первый ключ");
    awaitTask(store.write(key, QString()));
    EXPECT_EQ(awaitTask(store.read(key)), "") << "an empty value is an entry";
    awaitTask(store.write(QStringLiteral("kvor.device_id"), QStringLiteral("device")));
    awaitTask(store.remove(key));
    EXPECT_EQ(awaitTask(store.read(key)), std::nullopt);
    EXPECT_NO_THROW(awaitTask(store.remove(key))) << "a missing entry is no error";
    EXPECT_EQ(awaitTask(store.read(QStringLiteral("kvor.device_id"))), "device");
}

TEST(KeychainSecretStore, KeepsTheConfigurationKeyOutOfTheFile)
{
    QTemporaryDir dir;
    ScopedEnv env;
    env.set("APPDATA", QFile::encodeName(dir.path()));
    KeychainSecretStore secrets(QStringLiteral("nuv_vudozorad_test"));
    AppConfigStore store(secrets);

    AppConfig config = awaitTask(store.loadOrCreate());
    config = config.copyWith({.llmSettings = config.llmSettings.copyWith({.apiKey = "sk-test"})});
    awaitTask(store.save(config));

    AppConfigStore reloaded(secrets);
    EXPECT_EQ(awaitTask(reloaded.loadOrCreate()).llmSettings.apiKey, "") << "not read before it is needed";
    EXPECT_EQ(awaitTask(reloaded.readApiKey()), "sk-test");
    QFile file(store.configFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().indexOf("sk-test"), -1);
}

// Without a Secret Service (the test runs on a session bus that does not
// exist; see CMakeLists.txt) the keychain library's English text ("Could
// not connect: No such file or directory") never reaches the operator.
TEST(KeychainSecretStoreUnreachable, FailsInRussian)
{
    if (qEnvironmentVariable("NUV_KEYRING_UNREACHABLE") != u"1")
        GTEST_SKIP() << "runs as the test model_keychain_unreachable";
    KeychainSecretStore store(QStringLiteral("nuv_vudozorad_test"));
    for (int operation = 0; operation < 2; ++operation) {
        try {
            if (operation == 0)
                awaitTask(store.read(QStringLiteral("llm.api_key")));
            else
                awaitTask(store.write(QStringLiteral("llm.api_key"), QStringLiteral("k")));
            ADD_FAILURE() << "the store answered";
        } catch (const SecretStoreException &failure) {
            EXPECT_EQ(failure.message(), QStringLiteral("Системное хранилище ключей недоступно."))
                << operation;
        }
    }
}

} // namespace
