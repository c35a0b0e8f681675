#include "model/app_config.h"
#include "model/secret_store.h"

#include "base/errors.h"

#include "support/await_task.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/native_path.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace nuv;
using nuv::test::awaitTask;
using nuv::test::ScopedEnv;

namespace {

const QString kKeyEntry = QStringLiteral("llm.api_key");

class AppConfigStoreTest : public testing::Test {
protected:
    AppConfigStoreTest()
    {
        env_.set("APPDATA", QFile::encodeName(test::nativePath(dir_.path())));
        env_.unset("PROGRAMDATA");
    }

    QString configPath() const { return dir_.filePath(QStringLiteral("NUV_vudozorad/app_config.json")); }

    void writeConfig(const QByteArray &content)
    {
        ASSERT_TRUE(QDir().mkpath(dir_.filePath(QStringLiteral("NUV_vudozorad"))));
        QFile file(configPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }

    OrderedJson fileJson() const { return OrderedJson::parse(readFile(configPath()).toStdString()); }

    AppConfig load() { return awaitTask(store_.loadOrCreate()); }
    void save(const AppConfig &config) { awaitTask(store_.save(config)); }

    QTemporaryDir dir_;
    ScopedEnv env_;
    InMemorySecretStore secrets_;
    AppConfigStore store_{secrets_};
};

TEST_F(AppConfigStoreTest, ConfigFileLiesInTheStorageFolder)
{
    EXPECT_EQ(store_.configFile(), test::nativePath(configPath()));
}

TEST_F(AppConfigStoreTest, MissingFileIsCreatedWithTheDefaults)
{
    secrets_.entries().insert(kKeyEntry, QStringLiteral("stale"));
    const AppConfig config = load();
    EXPECT_EQ(config, AppConfig());
    EXPECT_EQ(config.llmSettings.provider, LlmProvider::kvor);
    EXPECT_FALSE(config.llmSettings.autoConnect);
    EXPECT_EQ(readFile(configPath()), encodeAppJson(AppConfig().toJson()));
    EXPECT_FALSE(fileJson()["llm"].contains("api_key"));
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "");
}

TEST_F(AppConfigStoreTest, ApiKeyComesFromTheSecureStore)
{
    writeConfig(R"({"llm": {"provider": "external", "external_server_url": "https://x.org/v1"}})");
    secrets_.entries().insert(kKeyEntry, QStringLiteral(" key "));
    const AppConfig config = load();
    EXPECT_EQ(config.llmSettings.apiKey, "key");
    EXPECT_EQ(config.llmSettings.externalServerUrl, "https://x.org/v1");
    EXPECT_EQ(readFile(configPath()),
              R"({"llm": {"provider": "external", "external_server_url": "https://x.org/v1"}})")
        << "a readable file is not rewritten";

    secrets_.entries().clear();
    EXPECT_EQ(load().llmSettings.apiKey, "");
    secrets_.entries().insert(kKeyEntry, QStringLiteral("key"));
    secrets_.setFailReads(true);
    EXPECT_EQ(load().llmSettings.apiKey, "");
}

TEST_F(AppConfigStoreTest, KeyLeftInTheFileMovesIntoTheSecureStore)
{
    writeConfig(R"({"version": 2, "llm": {"provider": "external", "api_key": " old-key ", "model": "m"},
                    "develop_mode": true})");
    const AppConfig config = load();
    EXPECT_EQ(config.llmSettings.apiKey, "old-key");
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "old-key");
    const OrderedJson written = fileJson();
    EXPECT_FALSE(written["llm"].contains("api_key"));
    EXPECT_EQ(written["llm"]["external_model"], "m");
    EXPECT_EQ(written["develop_mode"], true);
    EXPECT_EQ(readFile(configPath()).indexOf("old-key"), -1);
}

TEST_F(AppConfigStoreTest, KeyLeftInTheFileStaysThereWhenTheStoreCannotTakeIt)
{
    const QByteArray content = R"({"llm": {"provider": "external", "api_key": "old-key"}})";
    writeConfig(content);
    secrets_.setFailWrites(true);
    EXPECT_EQ(load().llmSettings.apiKey, "old-key");
    EXPECT_EQ(readFile(configPath()), content);
}

TEST_F(AppConfigStoreTest, UnreadableFileIsKeptAsideAndTheStoredKeySurvives)
{
    const QByteArray contents[] = {
        "{\"llm\": ",
        "[1, 2]",
        "\"text\"",
        "",
        "{\"name\": \"\xFF\"}",
        "{\"llm\": " + QByteArray(300, '[') + QByteArray(300, ']') + "}",
    };
    for (const QByteArray &content : contents) {
        writeConfig(content);
        secrets_.entries().insert(kKeyEntry, QStringLiteral("secret"));
        const AppConfig config = load();
        EXPECT_EQ(config.llmSettings.apiKey, "secret") << content.left(20).toStdString();
        EXPECT_EQ(config.copyWith({.llmSettings = LocalLlmSettings()}), AppConfig());
        EXPECT_EQ(secrets_.entries().value(kKeyEntry), "secret");
        EXPECT_EQ(readFile(configPath() + ".bad"), content);
        EXPECT_EQ(readFile(configPath()), encodeAppJson(AppConfig().toJson()));
    }
}

TEST_F(AppConfigStoreTest, SaveStoresTheTrimmedKeyAndWritesTheFileAtomically)
{
    writeConfig("{}");
    const QString link = dir_.filePath(QStringLiteral("link.json"));
    std::filesystem::create_hard_link(configPath().toStdString(), link.toStdString());

    const AppConfig config = AppConfig().copyWith(
        {.resultsRoot = "/out", .llmSettings = LocalLlmSettings().copyWith({.apiKey = " new-key "})});
    save(config);
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "new-key");
    EXPECT_EQ(readFile(configPath()), encodeAppJson(config.toJson()));
    EXPECT_EQ(readFile(configPath()).indexOf("new-key"), -1);
    EXPECT_EQ(readFile(link), "{}") << "the old file was replaced, not written over";
    EXPECT_EQ(QDir(dir_.filePath(QStringLiteral("NUV_vudozorad"))).entryList(QDir::Files),
              QStringList{"app_config.json"});
}

TEST_F(AppConfigStoreTest, WithoutTheSecureStoreOnlyAKeyThatWouldBeLostFailsTheSave)
{
    writeConfig("{}");
    secrets_.entries().insert(kKeyEntry, QStringLiteral("known"));
    AppConfig config = load();
    secrets_.setFailWrites(true);

    const auto withKey = [&](const char *key) {
        return config.copyWith({.resultsRoot = QString::fromUtf8(key).prepend(u'/'),
                                .llmSettings = config.llmSettings.copyWith({.apiKey = key})});
    };
    save(withKey(" known "));
    EXPECT_EQ(fileJson()["storage"]["results_root"], "/ known ");
    save(withKey(""));
    EXPECT_EQ(fileJson()["storage"]["results_root"], "/");

    const QByteArray before = readFile(configPath());
    EXPECT_THROW(save(withKey("other")), SecretStoreException);
    EXPECT_EQ(readFile(configPath()), before) << "nothing written, the key never goes into the file";
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "known");
}

TEST_F(AppConfigStoreTest, AKeyThatCouldNotBeReadIsNotWipedByTheNextSave)
{
    for (const QByteArray content : {"{}", "[\"unreadable\"]"}) {
        writeConfig(content);
        secrets_.entries().insert(kKeyEntry, QStringLiteral("secret"));
        secrets_.setFailReads(true);
        AppConfig config = load();
        EXPECT_EQ(config.llmSettings.apiKey, "");
        save(config.copyWith({.resultsRoot = "/out"}));
        EXPECT_EQ(secrets_.entries().value(kKeyEntry), "secret") << content.toStdString();
        EXPECT_EQ(fileJson()["storage"]["results_root"], "/out");

        // A key typed in is stored; clearing it afterwards clears the store.
        const auto withKey = [&](const char *key) {
            return config.copyWith({.llmSettings = config.llmSettings.copyWith({.apiKey = key})});
        };
        save(withKey("new"));
        EXPECT_EQ(secrets_.entries().value(kKeyEntry), "new");
        save(withKey(""));
        EXPECT_EQ(secrets_.entries().value(kKeyEntry), "");
        secrets_.setFailReads(false);
    }
}

TEST_F(AppConfigStoreTest, FailuresToWriteTheFileReachTheCaller)
{
    QFile blocker(dir_.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    env_.set("APPDATA", QFile::encodeName(blocker.fileName()));
    EXPECT_THROW(save(AppConfig()), FileSystemException);
    EXPECT_THROW(load(), FileSystemException);
}

} // namespace
