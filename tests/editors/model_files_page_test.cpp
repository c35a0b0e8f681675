// The model page: the list of model files, selection, deletion, copying
// from disk and downloading, on a real models folder and the scripted HTTP
// server.

#include "editors/settings_dialog_state.h"

#include "editors/editors_test_support.h"
#include "editors/settings_texts.h"

#include "fakes/http_test_server.h"
#include "support/native_path.h"
#include "support/qt_printers.h"
#include "support/unprivileged_run.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

namespace nuv {
namespace {

using test::awaitTask;
using test::HttpTestServer;
using test::ScriptedReply;

const QString kRestartNote =
    QStringLiteral("Сервер продолжит работать с ранее запущенной моделью. Чтобы перейти на выбранную, "
                   "перезапустите локальный "
                   "сервер: нажмите «Отключить», затем «Подключить» на верхней панели.");

class ModelFilesPageTest : public test::WorkspaceTest {
protected:
    HttpTestServer server;
    std::unique_ptr<SettingsDialogState> state;

    void SetUp() override
    {
        WorkspaceTest::SetUp();
        startWorkspace();
    }

    void openPage() { state = openState(); }

    // A model's path as the drop-down offers it.
    QString model(const QString &name) const { return test::nativePath(QDir(modelsFolder()).filePath(name)); }
    QString storedModelPath() const
    {
        return QJsonDocument::fromJson(storedConfig())
            .object()
            .value("llm_server")
            .toObject()
            .value("model_path")
            .toString();
    }
    std::optional<QString> storedDownloadUrl() const
    {
        const QJsonValue value = QJsonDocument::fromJson(storedConfig()).object().value("model_download_url");
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    }
    QStringList modelFolderEntries() const
    {
        return QDir(modelsFolder())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }
    QString selectedPath() const
    {
        const auto index = state->selectedModelIndex();
        return index ? state->availableModels()[*index].path : QString();
    }
    // Lets the quiet configuration writes that selections start finish.
    void settle() const
    {
        HttpTestServer::waitUntil([] { return false; }, std::chrono::milliseconds(20));
    }

    void download(const QString &url)
    {
        state->setDownloadUrlText(url);
        awaitTask(state->startDownload());
    }
};

TEST_F(ModelFilesPageTest, TheListShowsGgufFilesByNameWithTheirSizes)
{
    writeSparseFile(model("b.gguf"), 3000000000);
    writeSparseFile(model("A.gguf"), 734003200);
    writeFile(model("c.gguf.part"), "x");
    writeFile(model("notes.txt"), "x");
    useConfig([](AppConfig &config) {
        config.llmServerConfig.modelPath = QStringLiteral("/elsewhere/model.gguf");
    });
    openPage();

    QStringList labels;
    for (const ModelFileInfo &info : state->availableModels())
        labels.append(SettingsDialogState::modelChoiceLabel(info));
    EXPECT_EQ(labels, QStringList({"A.gguf · 700 МБ", "b.gguf · 2,8 ГБ"}));
    // A saved path outside the folder: no value, so nothing to delete.
    EXPECT_EQ(state->selectedModelIndex(), std::nullopt);
    awaitTask(state->deleteModel());
    EXPECT_TRUE(dialogPorts.confirmations.isEmpty());
}

TEST_F(ModelFilesPageTest, SelectingAModelStoresOnlyItsPath)
{
    writeFile(model("a.gguf"), "GGUF");
    openPage();
    state->setPortText(QStringLiteral("9001")); // a draft edit, not to be stored

    state->selectModel(model("a.gguf"));
    settle();

    EXPECT_EQ(selectedPath(), model("a.gguf"));
    EXPECT_EQ(storedModelPath(), model("a.gguf"));
    EXPECT_EQ(workspace->appConfig().llmServerConfig.port, 8888);
    EXPECT_EQ(state->modelNotice(), std::nullopt); // the cloud back-end is in use
    EXPECT_EQ(workspace->warningBanner(), std::nullopt);
}

TEST_F(ModelFilesPageTest, ChoosingAModelWhileTheLocalServerRunsAsksForARestart)
{
    // A server already answering at the configured address stands in for the
    // running local server.
    server.setDefault("GET", "/v1/models", ScriptedReply::json(200, {{"data", {{{"id", "local"}}}}}));
    server.setDefault("POST", "/v1/chat/completions",
                      ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}}));
    writeFile(model("a.gguf"), "GGUF");
    writeFile(model("b.gguf"), "GGUF");
    const QString serverProgram = temp.filePath(QStringLiteral("llama-server"));
    writeFile(serverProgram, "#!/bin/sh\n");
    useConfig([&](AppConfig &config) {
        config.llmSettings.provider = LlmProvider::local;
        config.llmServerConfig.serverPath = serverProgram;
        config.llmServerConfig.modelPath = model("a.gguf");
        config.llmServerConfig.port = server.port();
    });
    awaitTask(workspace->startLocalServerAndConnect(false));
    ASSERT_TRUE(workspace->llmReady()) << workspace->llmStatusText().toStdString();
    openPage();

    state->selectModel(model("b.gguf"));

    EXPECT_EQ(state->modelNotice(), kRestartNote);
    EXPECT_EQ(workspace->warningBanner(), kRestartNote);

    // The cloud chosen on the top bar: no note.
    workspace->setLlmSettings(workspace->llmSettings().copyWith({.provider = LlmProvider::kvor}));
    workspace->setWarningBanner(std::nullopt);
    state->selectModel(model("a.gguf"));
    EXPECT_EQ(state->modelNotice(), std::nullopt);
    EXPECT_EQ(workspace->warningBanner(), std::nullopt);
}

TEST_F(ModelFilesPageTest, DeletingTheSelectedModelAsksFirstThenClearsTheSelection)
{
    writeFile(model("a.gguf"), "GGUF");
    writeFile(model("b.gguf"), "GGUF");
    useConfig([&](AppConfig &config) { config.llmServerConfig.modelPath = model("a.gguf"); });
    openPage();

    dialogPorts.confirmAnswers = {false};
    awaitTask(state->deleteModel());
    EXPECT_TRUE(QFileInfo::exists(model("a.gguf")));
    EXPECT_EQ(selectedPath(), model("a.gguf"));
    ASSERT_EQ(dialogPorts.confirmations.size(), 1);
    EXPECT_EQ(dialogPorts.confirmations[0].title, "Подтвердите удаление файла модели");
    EXPECT_EQ(dialogPorts.confirmations[0].lines,
              QStringList{"Файл \"a.gguf\" будет удален из папки моделей."});
    EXPECT_EQ(dialogPorts.confirmations[0].actionLabel, "Удалить");

    dialogPorts.confirmAnswers = {true};
    awaitTask(state->deleteModel());
    settle();
    EXPECT_FALSE(QFileInfo::exists(model("a.gguf")));
    EXPECT_EQ(state->availableModels().size(), 1);
    EXPECT_EQ(state->draftServerConfig().modelPath, "");
    EXPECT_EQ(state->selectedModelIndex(), std::nullopt);
    EXPECT_EQ(storedModelPath(), "");
    EXPECT_EQ(state->modelNotice(), "Модель удалена. Выберите новую модель для запуска.");
    EXPECT_EQ(workspace->warningBanner(), "Модель удалена. Выберите новую модель для запуска.");
}

TEST_F(ModelFilesPageTest, AModelFileThatCannotBeDeletedStaysSelected)
{
    if (test::runsAsRoot()) { // root deletes files from read-only folders
        test::runThisTestUnprivileged();
        return;
    }
    writeFile(model("a.gguf"), "GGUF");
    useConfig([&](AppConfig &config) { config.llmServerConfig.modelPath = model("a.gguf"); });
    openPage();
#ifdef Q_OS_WIN
    const QString locked = model("a.gguf"); // Windows deletes no read-only file
#else
    const QString locked = modelsFolder(); // nor POSIX a file of a read-only folder
#endif
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    dialogPorts.confirmAnswers = {true};

    awaitTask(state->deleteModel());

    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    ASSERT_TRUE(state->downloadMessage().has_value());
    EXPECT_TRUE(
        state->downloadMessage()->startsWith(QStringLiteral("Не удалось удалить файл: ") + model("a.gguf")))
        << state->downloadMessage()->toStdString();
    EXPECT_TRUE(state->downloadMessageIsError());
    EXPECT_EQ(selectedPath(), model("a.gguf"));
}

// A newer outcome replaces an older one: the red line of a failed deletion
// goes once a deletion succeeds.
TEST_F(ModelFilesPageTest, ASuccessfulDeletionClearsTheLineOfAFailedOne)
{
    writeFile(model("a.gguf"), "GGUF");
    useConfig([&](AppConfig &config) { config.llmServerConfig.modelPath = model("a.gguf"); });
    openPage();
    // A folder takes the file's place after the list was read: no file
    // system lets a folder with content go as a file.
    ASSERT_TRUE(QFile::remove(model("a.gguf")));
    ASSERT_TRUE(QDir().mkpath(model("a.gguf") + "/inside"));
    dialogPorts.confirmAnswers = {true, true};

    awaitTask(state->deleteModel());
    ASSERT_TRUE(state->downloadMessage());
    EXPECT_TRUE(
        state->downloadMessage()->startsWith(QStringLiteral("Не удалось удалить файл: ") + model("a.gguf")))
        << state->downloadMessage()->toStdString();
    EXPECT_TRUE(state->downloadMessageIsError());

    ASSERT_TRUE(QDir(model("a.gguf")).removeRecursively());
    writeFile(model("a.gguf"), "GGUF");
    awaitTask(state->deleteModel());
    EXPECT_FALSE(QFileInfo::exists(model("a.gguf")));
    EXPECT_EQ(state->downloadMessage(), std::nullopt);
    EXPECT_EQ(state->modelNotice(), "Модель удалена. Выберите новую модель для запуска.");
}

TEST_F(ModelFilesPageTest, AModelsFolderThatVanishesIsMadeAgainAndTheDraftStays)
{
    writeFile(model("a.gguf"), "GGUF");
    useConfig([&](AppConfig &config) { config.llmServerConfig.modelPath = model("a.gguf"); });
    openPage();
    state->setPortText(QStringLiteral("9001"));
    ASSERT_TRUE(QDir(modelsFolder()).removeRecursively());

    dialogPorts.confirmAnswers = {true};
    awaitTask(state->deleteModel());
    EXPECT_EQ(state->downloadMessage(), std::nullopt); // nothing left to delete is no failure
    EXPECT_TRUE(state->availableModels().isEmpty());
    EXPECT_EQ(state->draftServerConfig().modelPath, "");
    EXPECT_EQ(state->modelNotice(), "Модель удалена. Выберите новую модель для запуска.");

    server.enqueue("GET", "/m.gguf", ScriptedReply::text(200, "GGUF", "application/octet-stream"));
    download(server.urlText(QStringLiteral("/m.gguf")));
    EXPECT_EQ(modelFolderEntries(), QStringList{"m.gguf"});
    EXPECT_EQ(selectedPath(), model("m.gguf"));
    EXPECT_EQ(state->texts().port, "9001");
    EXPECT_EQ(state->draftServerConfig().port, 9001);
}

// ---------------------------------------------------------------------------
// Copy from disk

TEST_F(ModelFilesPageTest, AddingAFileFromDisk)
{
    const QString source = temp.filePath(QStringLiteral("downloads/Qwen.gguf"));
    writeFile(source, QByteArray(100000, 'q'));
    writeFile(temp.filePath(QStringLiteral("downloads/weights.bin")), "x");
    openPage();

    dialogPorts.modelFileAnswers = {std::nullopt};
    awaitTask(state->addFile()); // chooser cancelled
    EXPECT_EQ(state->copyMessage(), std::nullopt);
    EXPECT_EQ(state->pickedFileName(), "");

    dialogPorts.modelFileAnswers = {temp.filePath(QStringLiteral("downloads/weights.bin"))};
    awaitTask(state->addFile());
    EXPECT_EQ(state->pickedFileName(), "weights.bin");
    EXPECT_EQ(state->copyMessage(), "Выбранный файл не является моделью GGUF.");
    EXPECT_TRUE(state->copyMessageIsError());

    bool busyDuringTransfer = false;
    dialogPorts.onTransferShown = [&](ModelTransfer &) { busyDuringTransfer = state->transferBusy(); };
    dialogPorts.modelFileAnswers = {source};
    awaitTask(state->addFile());
    settle();
    EXPECT_TRUE(busyDuringTransfer);
    EXPECT_FALSE(state->transferBusy());
    EXPECT_EQ(dialogPorts.transferTitles, QStringList{"Добавление модели"});
    EXPECT_EQ(dialogPorts.transferFileNames, QStringList{"Qwen.gguf"});
    EXPECT_EQ(state->copyMessage(), "Файл добавлен и выбран.");
    EXPECT_FALSE(state->copyMessageIsError());
    EXPECT_EQ(modelFolderEntries(), QStringList{"Qwen.gguf"});
    EXPECT_EQ(selectedPath(), model("Qwen.gguf"));
    EXPECT_EQ(storedModelPath(), model("Qwen.gguf"));
    EXPECT_TRUE(QFileInfo::exists(source));

    // The same file again, and a file of the folder itself: selected, not copied.
    for (const QString &again : {source, model("Qwen.gguf")}) {
        dialogPorts.modelFileAnswers = {again};
        awaitTask(state->addFile());
        EXPECT_EQ(state->copyMessage(), "Файл уже есть в папке моделей, он выбран.");
        EXPECT_FALSE(state->copyMessageIsError());
        EXPECT_EQ(dialogPorts.transferTitles.size(), 1);
    }
}

// A failed or cancelled copy leaves no file and no message: the line said
// something about an earlier file, which no longer reads as this outcome.
TEST_F(ModelFilesPageTest, AFailedOrCancelledCopyLeavesNoFileAndNoOlderMessage)
{
    const QString small = temp.filePath(QStringLiteral("small.gguf"));
    writeFile(small, "GGUF");
    openPage();
    dialogPorts.modelFileAnswers = {small};
    awaitTask(state->addFile());
    EXPECT_EQ(state->copyMessage(), "Файл добавлен и выбран.");
    ASSERT_TRUE(QFile::remove(model("small.gguf")));

    // The chosen file is gone by the time it is copied.
    dialogPorts.modelFileAnswers = {temp.filePath(QStringLiteral("gone.gguf"))};
    awaitTask(state->addFile());
    ASSERT_EQ(dialogPorts.transferErrors.size(), 1);
    EXPECT_TRUE(dialogPorts.transferErrors[0].startsWith("Не удалось открыть выбранный файл"));
    EXPECT_EQ(state->copyMessage(), std::nullopt);
    EXPECT_FALSE(state->transferBusy());
    EXPECT_TRUE(modelFolderEntries().isEmpty());

    dialogPorts.modelFileAnswers = {small};
    awaitTask(state->addFile());
    EXPECT_EQ(state->copyMessage(), "Файл добавлен и выбран.");
    ASSERT_TRUE(QFile::remove(model("small.gguf")));

    const QString big = temp.filePath(QStringLiteral("big.gguf"));
    writeSparseFile(big, kCopyChunkSize * 4);
    dialogPorts.onTransferShown = [](ModelTransfer &transfer) {
        QObject::connect(&transfer, &ModelTransfer::changed, &transfer, [&transfer] {
            if (transfer.bytes() > 0)
                transfer.cancel();
        });
    };
    dialogPorts.modelFileAnswers = {big};
    awaitTask(state->addFile());
    EXPECT_EQ(state->copyMessage(), std::nullopt);
    EXPECT_FALSE(state->transferBusy());
    EXPECT_TRUE(modelFolderEntries().isEmpty());
    EXPECT_EQ(dialogPorts.transferErrors.size(), 1);
}

TEST_F(ModelFilesPageTest, AModelsFolderThatCannotBeMadeIsReported)
{
    // A file stands where the models folder belongs.
    writeFile(modelsFolder(), "not a folder");
    const QString source = temp.filePath(QStringLiteral("m.gguf"));
    writeFile(source, "GGUF");
    openPage();

    dialogPorts.modelFileAnswers = {source};
    awaitTask(state->addFile());
    EXPECT_EQ(state->copyMessage(), QStringLiteral("Не удалось создать папку моделей: ") + modelsFolder());
    EXPECT_TRUE(state->copyMessageIsError());

    download(server.urlText(QStringLiteral("/m.gguf")));
    EXPECT_EQ(state->downloadMessage(),
              QStringLiteral("Не удалось создать папку моделей: ") + modelsFolder());
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_TRUE(dialogPorts.transferTitles.isEmpty());
    EXPECT_EQ(QFile(modelsFolder()).size(), 12);
}

// ---------------------------------------------------------------------------
// Download

TEST_F(ModelFilesPageTest, LinksThatCannotBeDownloadedAreRefusedBeforeAnyRequest)
{
    const QString longName = QString(300, u'a') + QStringLiteral(".gguf");
    const QList<std::pair<QString, QString>> cases = {
        {"", "Укажите ссылку на файл модели."},
        {"   ", "Укажите ссылку на файл модели."},
        {"https://host/models/", "Ссылка должна указывать на файл GGUF."},
        {"https://host/model.bin", "Ссылка должна указывать на файл GGUF."},
        {"https://host/models/..", "Ссылка должна указывать на файл GGUF."},
        {"https://host", "Ссылка должна указывать на файл GGUF."},
        {"ftp://host/model.gguf", "Загружать модели можно только по ссылкам http:// и https://."},
        {"file:///tmp/model.gguf", "Загружать модели можно только по ссылкам http:// и https://."},
        {"model.gguf", "Ссылка не распознана: укажите полный адрес файла, начиная с https://."},
        {"https://user:secret@host/model.gguf", "Ссылка не должна содержать имя пользователя и пароль: "
                                                "ссылка сохраняется в настройках открытым текстом."},
        {"https://host/mo\ndel.gguf", "Ссылка содержит управляющие символы (например, перевод строки). "
                                      "Вставьте ссылку заново одной строкой."},
        {"https://host/\x01model.gguf", "Ссылка содержит управляющие символы (например, перевод строки). "
                                        "Вставьте ссылку заново одной строкой."},
        {"https://host/" + longName, "Имя файла в ссылке слишком длинное для папки моделей."},
    };
    openPage();
    for (const auto &[url, message] : cases) {
        SCOPED_TRACE(url.toStdString());
        download(url);
        EXPECT_EQ(state->downloadMessage(), message);
        EXPECT_TRUE(state->downloadMessageIsError());
        EXPECT_FALSE(state->transferBusy());
    }
    EXPECT_TRUE(dialogPorts.transferTitles.isEmpty());
    EXPECT_EQ(storedDownloadUrl(), std::nullopt);
    EXPECT_EQ(state->texts().downloadUrl, "https://host/" + longName); // the operator's text stays
}

TEST_F(ModelFilesPageTest, ADownloadedModelIsSelectedAndItsLinkStored)
{
    const QByteArray body(150000, 'g');
    server.enqueue("GET", "/models/Model.GGUF", ScriptedReply::text(200, body, "application/octet-stream"));
    openPage();
    // A 2,000-character link whose length is all query.
    const QString url = server.urlText(QStringLiteral("/models/Model.GGUF?sig=")) + QString(1960, u'x');
    ASSERT_GE(url.size(), 2000);

    download("  " + url + "  ");
    settle();

    EXPECT_EQ(dialogPorts.transferTitles, QStringList{"Загрузка модели"});
    EXPECT_EQ(dialogPorts.transferFileNames, QStringList{"Model.GGUF"});
    EXPECT_EQ(state->downloadMessage(), "Модель загружена и выбрана.");
    EXPECT_FALSE(state->downloadMessageIsError());
    EXPECT_EQ(modelFolderEntries(), QStringList{"Model.GGUF"});
    EXPECT_EQ(QFileInfo(model("Model.GGUF")).size(), body.size());
    EXPECT_EQ(selectedPath(), model("Model.GGUF"));
    EXPECT_EQ(storedModelPath(), model("Model.GGUF"));
    EXPECT_EQ(storedDownloadUrl(), url);
    EXPECT_FALSE(state->transferBusy());

    // The same name again: selected, nothing downloaded, the link not stored.
    download(server.urlText(QStringLiteral("/other/Model.GGUF")));
    EXPECT_EQ(state->downloadMessage(), "Файл уже есть в папке моделей, он выбран.");
    EXPECT_EQ(server.requests().size(), 1);
    EXPECT_EQ(storedDownloadUrl(), url);
}

TEST_F(ModelFilesPageTest, EncodedSeparatorsInALinkStayInsideTheModelsFolder)
{
    server.setHandler([](const test::RecordedRequest &) {
        return std::optional(ScriptedReply::text(200, "GGUF", "application/octet-stream"));
    });
    openPage();

    download(server.urlText(QStringLiteral("/x/..%2F..%2F..%2Fevil.gguf")));
    download(server.urlText(QStringLiteral("/x/a%5C..%5Cb.gguf")));

    EXPECT_EQ(modelFolderEntries(), QStringList({"_.._.._.._evil.gguf", "a_.._b.gguf"}));
    EXPECT_FALSE(QFileInfo::exists(QDir(modelsFolder()).filePath("../evil.gguf")));
    EXPECT_FALSE(QFileInfo::exists(QDir(modelsFolder()).filePath("../../evil.gguf")));
}

TEST_F(ModelFilesPageTest, AFailedDownloadShowsItsErrorInTheTransferDialogAndStoresTheLink)
{
    openPage();
    const QString url = server.urlText(QStringLiteral("/missing.gguf"));

    download(" " + url + " ");

    EXPECT_EQ(dialogPorts.transferErrors, QStringList{"Сервер вернул код 404."});
    EXPECT_EQ(state->downloadMessage(), std::nullopt);
    EXPECT_EQ(storedDownloadUrl(), url);
    EXPECT_TRUE(modelFolderEntries().isEmpty());
    EXPECT_FALSE(state->transferBusy());
}

TEST_F(ModelFilesPageTest, ALinkThatCannotBeStoredAfterADownloadStillFreesThePage)
{
    server.enqueue("GET", "/m.gguf", ScriptedReply::text(200, "GGUF", "application/octet-stream"));
    openPage();
    breakConfigWrites();

    download(server.urlText(QStringLiteral("/m.gguf")));

    EXPECT_FALSE(state->transferBusy());
    EXPECT_EQ(selectedPath(), model("m.gguf"));
    ASSERT_TRUE(state->downloadMessage().has_value());
    EXPECT_TRUE(state->downloadMessage()->startsWith(
        "Модель загружена и выбрана, но ссылку не удалось сохранить в настройках: "))
        << state->downloadMessage()->toStdString();
    EXPECT_TRUE(state->downloadMessageIsError());

    // A failed transfer with the same failure afterwards.
    download(server.urlText(QStringLiteral("/missing.gguf")));
    EXPECT_FALSE(state->transferBusy());
    EXPECT_TRUE(state->downloadMessage()->startsWith("Не удалось сохранить ссылку в настройках: "));
}

TEST_F(ModelFilesPageTest, CancellingADownloadLeavesNoFile)
{
    server.enqueue("GET", "/first.gguf", ScriptedReply::text(200, "GGUF", "application/octet-stream"));
    server.enqueue("GET", "/m.gguf", ScriptedReply::text(200, QByteArray(200000, 'g')).stallAfter(1000));
    openPage();
    // An earlier download's message does not stay as this one's outcome.
    download(server.urlText(QStringLiteral("/first.gguf")));
    EXPECT_EQ(state->downloadMessage(), "Модель загружена и выбрана.");
    ASSERT_TRUE(QFile::remove(model("first.gguf")));
    dialogPorts.onTransferShown = [](ModelTransfer &transfer) {
        QObject::connect(&transfer, &ModelTransfer::changed, &transfer, [&transfer] {
            if (transfer.bytes() >= 1000)
                transfer.cancel();
        });
    };
    const QString url = server.urlText(QStringLiteral("/m.gguf"));

    download(url);

    EXPECT_TRUE(modelFolderEntries().isEmpty());
    EXPECT_TRUE(dialogPorts.transferErrors.isEmpty());
    EXPECT_EQ(state->downloadMessage(), std::nullopt);
    EXPECT_EQ(storedDownloadUrl(), url);
    EXPECT_TRUE(server.waitForClientDisconnect(2));
}

} // namespace
} // namespace nuv
