/*
 * Runs the configuration store against a real file in a temporary folder and an in-memory secret
 * store, and checks which of the two holds the access key after each step. A test plants raw file
 * bytes or a secret, awaits the asynchronous store calls, then compares the file, the secret
 * entries and the read and write counters. Loading leaves the secret store alone, so a key kept
 * there becomes known only through readApiKey, and a save acts on the key by what the store knows
 * at that moment. Where that knowledge would spoil a case, a fresh store is built over the same
 * secrets.
 */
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
#include <vector>

using namespace nuv;
using nuv::test::awaitTask;
using nuv::test::ScopedEnv;

namespace {

// Tests plant and look up the secret directly under this name, so it must be the entry the store
// itself uses; otherwise readApiKey would not find the planted key.
const QString kKeyEntry = QStringLiteral("llm.api_key");

// GoogleTest builds a new fixture for each test, so neither the folder, the secrets nor the known
// key carry over from one test to the next.
class AppConfigStoreTest : public testing::Test {
protected:
    // This body runs after store_ is built, so the tests depend on the store working out its
    // folder when it is called, not when it is constructed.
    AppConfigStoreTest()
    {
        env_.set("APPDATA", QFile::encodeName(test::nativePath(dir_.path())));
        env_.unset("PROGRAMDATA");
    }

    QString configPath() const { return dir_.filePath(QStringLiteral("NUV_vudozorad/app_config.json")); }

    // The QFile closes when the function returns, so the content is on disk before a test loads
    // it. A failed ASSERT leaves only this helper, not the calling test.
    void writeConfig(const QByteArray &content)
    {
        ASSERT_TRUE(QDir().mkpath(dir_.filePath(QStringLiteral("NUV_vudozorad"))));
        QFile file(configPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    // A file that cannot be opened gives the marker text instead of empty bytes, so a missing file
    // is not mistaken for the empty one that some tests write.
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }

    OrderedJson fileJson() const { return OrderedJson::parse(readFile(configPath()).toStdString()); }

    // Both wait for the task to end and let its exception through; the failure tests rely on that.
    AppConfig load() { return awaitTask(store_.loadOrCreate()); }
    void save(const AppConfig &config) { awaitTask(store_.save(config)); }

    // Members are built in this order and destroyed in reverse. store_ works on secrets_ itself,
    // as the failure switches flipped later show, so secrets_ has to come first and outlive it.
    QTemporaryDir dir_;
    ScopedEnv env_;
    InMemorySecretStore secrets_;
    AppConfigStore store_{secrets_};
};

TEST_F(AppConfigStoreTest, ConfigFileLiesInTheStorageFolder)
{
    EXPECT_EQ(store_.configFile(), test::nativePath(configPath()));
}

// Loading never asks the secure store: on a desktop whose store asks for a
// password, the start-up would wait for the answer.
TEST_F(AppConfigStoreTest, MissingFileIsCreatedWithTheDefaults)
{
    // The planted key makes the check meaningful: the loaded config must still equal the defaults,
    // with an empty key.
    secrets_.entries().insert(kKeyEntry, QStringLiteral("stored"));
    const AppConfig config = load();
    EXPECT_EQ(config, AppConfig());
    EXPECT_EQ(config.llmSettings.provider, LlmProvider::kvor);
    EXPECT_FALSE(config.llmSettings.autoConnect);
    EXPECT_EQ(readFile(configPath()), encodeAppJson(AppConfig().toJson()));
    EXPECT_FALSE(fileJson()["llm"].contains("api_key"));
    EXPECT_EQ(secrets_.reads() + secrets_.writes(), 0);
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "stored");
}

TEST_F(AppConfigStoreTest, TheKeyIsReadFromTheSecureStoreOnlyWhenAskedFor)
{
    writeConfig(R"({"llm": {"provider": "external", "external_server_url": "https://x.org/v1"}})");
    // The spaces show that a key is trimmed on its way out of the secure store.
    secrets_.entries().insert(kKeyEntry, QStringLiteral(" key "));
    const AppConfig config = load();
    EXPECT_EQ(config.llmSettings.apiKey, "");
    EXPECT_EQ(config.llmSettings.externalServerUrl, "https://x.org/v1");
    EXPECT_EQ(readFile(configPath()),
              R"({"llm": {"provider": "external", "external_server_url": "https://x.org/v1"}})")
        << "a readable file is not rewritten";
    EXPECT_EQ(secrets_.reads(), 0);
    // No value means "not read yet", which differs from a key known to be empty. A save depends on
    // that difference when it decides whether to touch the stored key.
    EXPECT_EQ(store_.knownApiKey(), std::nullopt);

    EXPECT_EQ(awaitTask(store_.readApiKey()), "key");
    EXPECT_EQ(awaitTask(store_.readApiKey()), "key");
    EXPECT_EQ(secrets_.reads(), 1) << "read once";
    EXPECT_EQ(store_.knownApiKey(), "key");

    // A store that cannot be read says so in Russian, and nothing is known.
    AppConfigStore other(secrets_);
    // store_ already knows the key and would answer without a read, so the failure is provoked on
    // a second store that has not read anything.
    secrets_.setFailReads(true);
    try {
        awaitTask(other.readApiKey());
        FAIL() << "no failure";
    } catch (const SecretStoreException &failure) {
        EXPECT_EQ(failure.message(), QStringLiteral("Системное хранилище ключей недоступно."));
    }
    EXPECT_EQ(other.knownApiKey(), std::nullopt);
}

TEST_F(AppConfigStoreTest, KeyLeftInTheFileMovesIntoTheSecureStore)
{
    // The older "model" name is used on purpose: with the external provider it is read as the
    // external model and must come back as external_model after the move.
    writeConfig(R"({"version": 2, "llm": {"provider": "external", "api_key": " old-key ", "model": "m"},
                    "develop_mode": true})");
    const AppConfig config = load();
    EXPECT_EQ(config.llmSettings.apiKey, "old-key");
    EXPECT_EQ(store_.knownApiKey(), "old-key");
    EXPECT_EQ(secrets_.reads() + secrets_.writes(), 0) << "loading does not wait for the store";

    // A save before the move keeps the key in the file, not in the store.
    save(config.copyWith({.resultsRoot = "/out"}));
    EXPECT_EQ(secrets_.writes(), 0);
    EXPECT_EQ(fileJson()["llm"]["api_key"], "old-key");

    awaitTask(store_.moveApiKeyIntoStore());
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "old-key");
    // The move rewrites the whole file, so the folder saved just before it and the fields loaded
    // from the old layout must all still be there.
    const OrderedJson written = fileJson();
    EXPECT_FALSE(written["llm"].contains("api_key"));
    EXPECT_EQ(written["llm"]["external_model"], "m");
    EXPECT_EQ(written["develop_mode"], true);
    EXPECT_EQ(written["storage"]["results_root"], "/out");
    // Searching the raw bytes finds the key wherever it might have been left, not just under
    // "llm".
    EXPECT_EQ(readFile(configPath()).indexOf("old-key"), -1);
    EXPECT_FALSE(store_.apiKeyOnlyInFile());
}

TEST_F(AppConfigStoreTest, KeyLeftInTheFileStaysThereWhenTheStoreCannotTakeIt)
{
    const QByteArray content = R"({"llm": {"provider": "external", "api_key": "old-key"}})";
    writeConfig(content);
    secrets_.setFailWrites(true);
    EXPECT_EQ(load().llmSettings.apiKey, "old-key");
    // The refused write does not surface as an exception here: the move ends quietly, the file
    // keeps its exact bytes and the key is still reported as living only there.
    awaitTask(store_.moveApiKeyIntoStore());
    EXPECT_EQ(readFile(configPath()), content);
    EXPECT_TRUE(store_.apiKeyOnlyInFile());
}

TEST_F(AppConfigStoreTest, UnreadableFileIsKeptAsideAndTheStoredKeySurvives)
{
    // Covers cut-off JSON, valid JSON that is no object, an empty file, a broken UTF-8 byte and a
    // well-formed object whose arrays nest 300 deep. All of them count as unreadable.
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
        // A new store for each content, since one that had read the key on an earlier pass would
        // not ask for it again.
        AppConfigStore store(secrets_);
        const AppConfig config = awaitTask(store.loadOrCreate());
        EXPECT_EQ(config, AppConfig()) << content.left(20).toStdString();
        EXPECT_EQ(awaitTask(store.readApiKey()), "secret");
        EXPECT_EQ(secrets_.entries().value(kKeyEntry), "secret");
        // The name of the kept copy is the same on every pass, so each one must replace the copy
        // left by the pass before.
        EXPECT_EQ(readFile(configPath() + ".bad"), content);
        EXPECT_EQ(readFile(configPath()), encodeAppJson(AppConfig().toJson()));
    }
    EXPECT_EQ(secrets_.writes(), 0);
}

TEST_F(AppConfigStoreTest, SaveStoresTheTrimmedKeyAndWritesTheFileAtomically)
{
    writeConfig("{}");
    const QString link = dir_.filePath(QStringLiteral("link.json"));
    // The link is a second name for the same file data. Writing in place would change what it
    // shows, while putting a new file under the old name leaves "{}" behind it.
    std::filesystem::create_hard_link(configPath().toStdString(), link.toStdString());

    const AppConfig config = AppConfig().copyWith(
        {.resultsRoot = "/out", .llmSettings = LocalLlmSettings().copyWith({.apiKey = " new-key "})});
    save(config);
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "new-key");
    EXPECT_EQ(readFile(configPath()), encodeAppJson(config.toJson()));
    EXPECT_EQ(readFile(configPath()).indexOf("new-key"), -1);
    EXPECT_EQ(readFile(link), "{}") << "the old file was replaced, not written over";
    // No temporary file may stay behind. The link lies one folder higher, so it does not appear in
    // this list.
    EXPECT_EQ(QDir(dir_.filePath(QStringLiteral("NUV_vudozorad"))).entryList(QDir::Files),
              QStringList{"app_config.json"});
}

TEST_F(AppConfigStoreTest, SavesStartedTogetherLeaveTheLastOnesFile)
{
    load();
    // All twenty saves are started before the first is awaited, so they overlap. Keys are empty
    // for 0 to 9 and "k" from 10 on, and the file must end with /out/19 whatever the secure store
    // delays.
    std::vector<QCoro::Task<>> saves;
    AppConfig last;
    for (int i = 0; i < 20; ++i) {
        // One in the middle also changes the key, so it waits for the store.
        last = AppConfig().copyWith(
            {.resultsRoot = QStringLiteral("/out/%1").arg(i),
             .llmSettings = LocalLlmSettings().copyWith({.apiKey = i >= 10 ? "k" : ""})});
        saves.push_back(store_.save(last));
    }
    for (QCoro::Task<> &save : saves)
        awaitTask(std::move(save));
    EXPECT_EQ(readFile(configPath()), encodeAppJson(last.toJson()));
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "k");
}

// Every save wrote the key before, so each one could raise the store's
// password question: now only a changed key goes to the store.
TEST_F(AppConfigStoreTest, OnlyAChangedKeyIsWrittenAndOneThatCannotBeSaysWhy)
{
    writeConfig("{}");
    secrets_.entries().insert(kKeyEntry, QStringLiteral("known"));
    AppConfig config = load();
    // The store has to know the current key first; without this read it could not tell an
    // unchanged key from a new one.
    ASSERT_EQ(awaitTask(store_.readApiKey()), "known");
    // The folder is derived from the key, so the file content shows which save got through: "
    // known " gives "/ known " and "known" gives "/known".
    const auto withKey = [&](const char *key) {
        return config.copyWith({.resultsRoot = QString::fromUtf8(key).prepend(u'/'),
                                .llmSettings = config.llmSettings.copyWith({.apiKey = key})});
    };
    save(withKey(" known "));
    save(withKey("known"));
    EXPECT_EQ(secrets_.writes(), 0);
    EXPECT_EQ(fileJson()["storage"]["results_root"], "/known");

    // Without the store: an unchanged key is no obstacle; a changed one,
    // removing it included, fails the save and the file stays.
    secrets_.setFailWrites(true);
    save(withKey("known"));
    const QByteArray before = readFile(configPath());
    for (const char *key : {"other", ""}) {
        try {
            save(withKey(key));
            ADD_FAILURE() << key;
        } catch (const SecretStoreException &failure) {
            EXPECT_EQ(
                failure.message(),
                QStringLiteral("Не удалось сохранить ключ доступа: системное хранилище ключей недоступно."));
        }
        EXPECT_EQ(readFile(configPath()), before) << "nothing written, the key never goes into the file";
    }
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "known");

    secrets_.setFailWrites(false);
    // The count is taken after the refused attempts, so it does not matter whether they were
    // counted. Two saves of the same new key may add just one write.
    const int writes = secrets_.writes();
    save(withKey("other"));
    save(withKey("other"));
    EXPECT_EQ(secrets_.writes(), writes + 1);
    EXPECT_EQ(secrets_.entries().value(kKeyEntry), "other");
}

TEST_F(AppConfigStoreTest, AKeyNobodyReadIsNotWipedByASave)
{
    // A readable file and one that gets set aside both lead to a config with an empty key. Here
    // empty means "not known", so saving it must not be taken as a removal.
    for (const QByteArray content : {"{}", "[\"unreadable\"]"}) {
        writeConfig(content);
        secrets_.entries().insert(kKeyEntry, QStringLiteral("secret"));
        AppConfigStore store(secrets_);
        AppConfig config = awaitTask(store.loadOrCreate());
        EXPECT_EQ(config.llmSettings.apiKey, "");
        awaitTask(store.save(config.copyWith({.resultsRoot = "/out"})));
        EXPECT_EQ(secrets_.entries().value(kKeyEntry), "secret") << content.toStdString();
        EXPECT_EQ(fileJson()["storage"]["results_root"], "/out");

        // Nor after a failed read.
        secrets_.setFailReads(true);
        EXPECT_THROW(awaitTask(store.readApiKey()), SecretStoreException);
        awaitTask(store.save(config));
        EXPECT_EQ(secrets_.entries().value(kKeyEntry), "secret");
        secrets_.setFailReads(false);

        // A key typed in is stored; clearing it afterwards clears the store.
        const auto withKey = [&](const char *key) {
            return config.copyWith({.llmSettings = config.llmSettings.copyWith({.apiKey = key})});
        };
        // Once "new" has been saved the store knows the key, so the same empty key that was
        // ignored above now counts as a deliberate removal.
        awaitTask(store.save(withKey("new")));
        EXPECT_EQ(secrets_.entries().value(kKeyEntry), "new");
        awaitTask(store.save(withKey("")));
        EXPECT_EQ(secrets_.entries().value(kKeyEntry), "");
    }
}

TEST_F(AppConfigStoreTest, FailuresToWriteTheFileReachTheCaller)
{
    // A plain file stands where the storage folder's parent should be, so the folder cannot be
    // created. Loading fails as well, because it has to write the defaults when no file exists.
    QFile blocker(dir_.filePath(QStringLiteral("blocker")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    env_.set("APPDATA", QFile::encodeName(blocker.fileName()));
    EXPECT_THROW(save(AppConfig()), FileSystemException);
    EXPECT_THROW(load(), FileSystemException);
}

} // namespace
