// Start-up, profiles and templates, configuration saves, hand-over and
// shutdown of the workspace.

#include "report/docx_test_support.h"
#include "shell/instance_command_pipe.h"
#include "workspace_test_support.h"

#include <QFileInfo>
#include <QThread>

#include <future>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace nuv::test {
namespace {

TEST_F(WorkspaceTest, FirstStartWritesTheDefaultsAndTheResultsFolderAndConnectsNothing)
{
    start();
    const OrderedJson config = readConfig();
    ASSERT_TRUE(config.is_object());
    EXPECT_EQ(config["llm"]["provider"], "kvor");
    EXPECT_EQ(config["llm"]["auto_connect"], false);
    const QString results = nativePath(path("Documents/NUV_postprocessor"));
    EXPECT_TRUE(QFileInfo(results).isDir());
    EXPECT_EQ(state->appConfig().resultsRoot, results);
    EXPECT_EQ(QString::fromStdString(config["storage"]["results_root"].get<std::string>()), results);

    EXPECT_TRUE(state->profiles().isEmpty());
    EXPECT_FALSE(state->selectedProfile());
    ASSERT_EQ(state->templates().size(), 1);
    EXPECT_TRUE(state->templates().first().isBase);
    EXPECT_EQ(state->selectedTemplate(), state->templates().first());
    EXPECT_EQ(QString::fromStdString(config["ui"]["docx_template_file_path"].get<std::string>()),
              state->templates().first().path);

    EXPECT_TRUE(waitUntil([&] { return !state->systemCheckRunning(); }));
    EXPECT_TRUE(state->systemCheck()->isOk());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Локальная LLM не проверена"));
    EXPECT_FALSE(state->llmReady());
    EXPECT_FALSE(state->errorBanner());
    EXPECT_EQ(state->resultPlaceholder(), QStringLiteral("Результат не формировался"));
    // The cloud service is chosen: the secure store is not asked at all (on
    // a desktop without a keyring that would raise its password question).
    EXPECT_EQ(secrets.reads() + secrets.writes(), 0);
}

TEST_F(WorkspaceTest, ProfilesAreSortedWithoutNameTwinsAndTheMissingChoiceFallsBack)
{
    writeProfile("g.json", QStringLiteral("Где"), {QStringLiteral("Тема")});
    writeProfile("a.json", QStringLiteral("абв"), {QStringLiteral("Тема")});
    writeProfile("z.json", QStringLiteral("Zeta"), {QStringLiteral("Тема")});
    writeProfile("twin.JSON", QStringLiteral("АБВ"), {QStringLiteral("Другая")});
    writeFile(storage() + "/processing_profiles/broken.json", "{");
    writeFile(storage() + "/processing_profiles/old.json", R"({"version":1,"topics":[]})");
    writeFile(storage() + "/processing_profiles/notes.txt", "x");
    writeConfig(
        {{"version", 2}, {"ui", {{"processing_profile_file_path", path("gone.json").toStdString()}}}});
    start();

    QStringList names;
    for (const ProcessingProfile &profile : state->profiles())
        names << trimmed(profile.name).toLower();
    EXPECT_EQ(names, (QStringList{"zeta", "абв", "где"}));
    ASSERT_TRUE(state->selectedProfile());
    EXPECT_EQ(state->selectedProfile()->name, QStringLiteral("Zeta"));
    EXPECT_EQ(readConfig()["ui"]["processing_profile_file_path"],
              nativePath(storage() + "/processing_profiles/z.json").toStdString());

    // The stored choice selects its profile.
    AppConfig chosen = state->appConfig();
    chosen.processingProfileFilePath = storage() + "/processing_profiles/g.json";
    awaitTask(state->saveConfig(chosen));
    awaitTask(state->loadProcessingProfiles());
    EXPECT_EQ(state->selectedProfile()->name, QStringLiteral("Где"));

    // No profiles at all: nothing selected, the stored path cleared.
    QDir(storage() + "/processing_profiles").removeRecursively();
    awaitTask(state->loadProcessingProfiles());
    EXPECT_FALSE(state->selectedProfile());
    EXPECT_TRUE(readConfig()["ui"]["processing_profile_file_path"].is_null());
}

TEST_F(WorkspaceTest, AFailingStartUpStepShowsItsMessageAndStopsTheSequence)
{
    // The profiles folder cannot be created: a file stands in its place.
    writeFile(storage() + "/processing_profiles", "not a folder");
    writeConfig({{"version", 2},
                 {"llm",
                  {{"provider", "external"},
                   {"auto_connect", true},
                   {"external_server_url", "http://127.0.0.1:9/v1"}}}});
    start();
    ASSERT_TRUE(state->errorBanner());
    EXPECT_FALSE(state->errorBanner()->startsWith(QStringLiteral("FileSystemException")));
    EXPECT_TRUE(state->templates().isEmpty());
    EXPECT_TRUE(state->systemCheckRunning());
    EXPECT_FALSE(state->systemCheck());
    EXPECT_FALSE(state->llmConnecting());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Локальная LLM не проверена"));
}

TEST_F(WorkspaceTest, TheTemplateStyleSampleCountsItsFirst4000Characters)
{
    start();
    const qint64 withoutTemplate = [&] {
        state->setSelectedTemplate(std::nullopt);
        awaitTask(state->updateTemplateStyleSample());
        return state->estimatedPromptTokens();
    }();
    EXPECT_EQ(state->templateStyleChars(), 0);

    // The base template carries sample text in its results area.
    state->setSelectedTemplate(state->templates().first());
    awaitTask(state->updateTemplateStyleSample());
    const DocxTemplateInspection inspection =
        state->templateService().inspect(state->templates().first().path);
    const QString sample = trimmed(inspection.textForRange(inspection.resultsRange)).left(4000);
    EXPECT_EQ(state->templateStyleChars(), sample.isEmpty() ? 0 : 219 + sample.size());
    EXPECT_GE(state->estimatedPromptTokens(), withoutTemplate);

    // A template that cannot be read counts nothing.
    DocxTemplateInfo broken = state->templates().first();
    broken.path = path("missing.docx");
    state->setSelectedTemplate(broken);
    awaitTask(state->updateTemplateStyleSample());
    EXPECT_EQ(state->templateStyleChars(), 0);
}

// A chosen template whose file is there but cannot be read is no reason to
// give up the choice: the base template stands in for it, the banner says
// which template and why, and the configuration keeps it for the day the
// file reads again (a share that answers again, a file put right).
TEST_F(WorkspaceTest, AChosenTemplateThatCannotBeReadIsNamedAndTheChoiceKept)
{
    struct Case {
        const char *name;
        std::function<void(const QString &)> write;
        const char *reason;
    };
    const Case cases[] = {
        {"broken main document",
         [](const QString &file) {
             writeZip(file, {{"word/document.xml", QByteArray("<w:document xmlns:w=\"") + kWordNamespace
                                                       + "\"><w:body><w:p><w:r><w:t>Акт</w:t></w:r>"}});
         },
         "некорректный XML основного документа."},
        {"no package", [this](const QString &file) { writeFile(file, "PK? не архив"); },
         "DOCX поврежден, зашифрован или имеет неподдерживаемую структуру."},
        {"no results area", [](const QString &file) { writeWordDocument(file, paragraphXml("Заключение")); },
         "не задана обязательная область «Результаты»."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = nativePath(storage() + "/docx_templates/акт.docx");
        c.write(file);
        writeConfig({{"version", 2}, {"ui", {{"docx_template_file_path", file.toStdString()}}}});
        start();

        ASSERT_EQ(state->templates().size(), 1);
        ASSERT_TRUE(state->selectedTemplate());
        EXPECT_TRUE(state->selectedTemplate()->isBase);
        EXPECT_EQ(state->errorBanner(),
                  QStringLiteral("Не удалось прочитать выбранный шаблон «акт»: ")
                      + QString::fromUtf8(c.reason)
                      + QStringLiteral(" Используется базовый шаблон «base_template»."));
        EXPECT_EQ(state->appConfig().docxTemplateFilePath, file);
        EXPECT_EQ(QString::fromStdString(readConfig()["ui"]["docx_template_file_path"].get<std::string>()),
                  file);
        state.reset();
        QFile::remove(file);
    }
}

// The kept choice comes back once its file reads again; the file deleted,
// the base template is chosen and saved.
TEST_F(WorkspaceTest, AKeptTemplateChoiceReturnsOnceItReadsAndFallsBackWhenGone)
{
    const QString file = nativePath(storage() + "/docx_templates/акт.docx");
    writeFile(file, "PK? не архив");
    writeConfig({{"version", 2}, {"ui", {{"docx_template_file_path", file.toStdString()}}}});
    start();
    ASSERT_TRUE(state->errorBanner());

    // Listed again (after a template was saved or deleted) the same problem
    // is no newer message, and one the operator's step replaced stays away.
    const quint64 revision = state->bannerRevision();
    awaitTask(state->loadDocxTemplates());
    EXPECT_EQ(state->bannerRevision(), revision);
    state->setBanners(std::nullopt, std::nullopt, QStringLiteral("Шаблон удален."));
    awaitTask(state->loadDocxTemplates());
    EXPECT_FALSE(state->errorBanner());
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Шаблон удален."));

    writeWordDocument(file, paragraphXml("Шапка") + areaXml("polygraph.results", paragraphXml("Образец")));
    awaitTask(state->loadDocxTemplates());
    ASSERT_TRUE(state->selectedTemplate());
    EXPECT_EQ(state->selectedTemplate()->path, file);
    EXPECT_FALSE(state->errorBanner());

    // The listing ends by measuring the chosen template's style sample in
    // the background; under Windows the file cannot be deleted while that
    // reading holds it.
    waitForBackgroundWork();
    ASSERT_TRUE(QFile::remove(file));
    awaitTask(state->loadDocxTemplates());
    ASSERT_TRUE(state->selectedTemplate());
    EXPECT_TRUE(state->selectedTemplate()->isBase);
    EXPECT_FALSE(state->errorBanner());
    EXPECT_EQ(QString::fromStdString(readConfig()["ui"]["docx_template_file_path"].get<std::string>()),
              state->selectedTemplate()->path);
}

// Two refusals at start, of the transcript the program was started with and
// of the chosen template: the banner shows both, whichever came first; a
// readable file added later replaces only the transcript's.
TEST_F(WorkspaceTest, RefusalsOfTheStartUpTranscriptAndOfTheTemplateShowTogether)
{
    const QString templateFile = nativePath(storage() + "/docx_templates/акт.docx");
    writeFile(templateFile, "PK? не архив");
    writeConfig({{"version", 2}, {"ui", {{"docx_template_file_path", templateFile.toStdString()}}}});
    const QString folder = nativePath(path(QStringLiteral("папка.nuv")));
    ASSERT_TRUE(QDir().mkpath(folder));
    start(folder);

    const QString transcriptRefusal =
        QStringLiteral("Не удалось открыть файл: %1 (это папка, а не файл).").arg(folder);
    const QString templateRefusal = QStringLiteral(
        "Не удалось прочитать выбранный шаблон «акт»: DOCX поврежден, зашифрован или имеет неподдерживаемую "
        "структуру. Используется базовый шаблон «base_template».");
    EXPECT_EQ(state->errorBanner(), transcriptRefusal + u' ' + templateRefusal);

    awaitTask(state->addSourcePaths({simpleTranscript()}));
    EXPECT_EQ(state->errorBanner(), templateRefusal);
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Добавлено файлов: 1."));
}

TEST_F(WorkspaceTest, ConfigurationSavesLandInTheOrderTheyWereAsked)
{
    start();
    // The secure store answers the first write late, so the first save is
    // still waiting when the second begins.
    AppConfig first = state->appConfig();
    first.llmSettings.externalServerUrl = QStringLiteral("http://first:1/v1");
    first.llmSettings.apiKey = QStringLiteral("key-1");
    AppConfig second = first;
    second.llmSettings.externalServerUrl = QStringLiteral("http://second:2/v1");
    second.llmSettings.apiKey = QStringLiteral("key-1");
    secrets.slowWrites = 1;
    auto a = state->saveConfig(first);
    auto b = state->saveConfig(second);
    awaitTask(std::move(b));
    awaitTask(std::move(a));
    EXPECT_EQ(readConfig()["llm"]["external_server_url"], "http://second:2/v1");
    EXPECT_EQ(state->appConfig().llmSettings.externalServerUrl, QStringLiteral("http://second:2/v1"));
}

TEST_F(WorkspaceTest, AHandedOverTranscriptRaisesTheWindowAndJoinsTheList)
{
    env.set("XDG_RUNTIME_DIR", path("run").toUtf8());
    QDir().mkpath(path("run"));
    QFile::setPermissions(path("run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.set("USERNAME", "workspace-test");
    const QString first = simpleTranscript(QStringLiteral("первая.nuv"));
    const QString second = simpleTranscript(QStringLiteral("вторая.nuv"));

    ShellSession shell;
    shell.commandPipe = std::make_unique<InstanceCommandPipe>();
    awaitTask(shell.commandPipe->start());
    makeState(std::move(shell));
    ports.minimized = true;
    state->initState(first);
    awaitTask(state->waitUntilInitialized());
    EXPECT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));

    // A second start hands its file over through the pipe (it blocks, so it
    // runs on a thread of its own while this loop serves the pipe).
    auto handOver =
        std::async(std::launch::async, [&] { return InstanceCommandPipe::sendOpenTranscript(second); });
    EXPECT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 2; }));
    EXPECT_TRUE(handOver.get());
    EXPECT_EQ(ports.windowCalls.mid(0, 4), (QStringList{"restore", "show", "focus", "front"}));
    EXPECT_EQ(QFileInfo(state->sourceFiles().last().path).fileName(), QStringLiteral("вторая.nuv"));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Добавлено файлов: 1."));
}

// A later start hands over a path that is no readable file: the running
// workspace comes to the front and says why it cannot open it, in the words
// it uses for such a file at start.
TEST_F(WorkspaceTest, AHandedOverPathThatIsNoReadableFileIsRefusedInWords)
{
    env.set("XDG_RUNTIME_DIR", path("run").toUtf8());
    QDir().mkpath(path("run"));
    QFile::setPermissions(path("run"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.set("USERNAME", "workspace-test");
    ShellSession shell;
    shell.commandPipe = std::make_unique<InstanceCommandPipe>();
    awaitTask(shell.commandPipe->start());
    makeState(std::move(shell));
    state->initState(std::nullopt);
    awaitTask(state->waitUntilInitialized());

    struct Case {
        const char *name;
        QString file;
        const char *message; // %1: the path
    };
    QList<Case> cases = {
        {"folder", nativePath(path("папка.nuv")), "Не удалось открыть файл: %1 (это папка, а не файл)."},
    // The reason of a missing file is the system's, in Russian words.
#ifdef Q_OS_WIN
        {"missing", nativePath(path("нет.nuv")), "Не удалось открыть файл: %1 (файл не найден)."},
#else
        {"missing", nativePath(path("нет.nuv")), "Не удалось открыть файл: %1 (файл или папка не найдены)."},
#endif
    };
    ASSERT_TRUE(QDir().mkpath(cases.first().file));
#ifndef Q_OS_WIN
    cases.append(
        {"FIFO", nativePath(path("поток.nuv")), "Не удалось открыть файл: %1 (это не обычный файл)."});
    ASSERT_EQ(::mkfifo(QFile::encodeName(cases.last().file).constData(), 0600), 0);
#endif
    for (const Case &c : std::as_const(cases)) {
        SCOPED_TRACE(c.name);
        ports.windowCalls.clear();
        auto handOver =
            std::async(std::launch::async, [&] { return InstanceCommandPipe::sendOpenTranscript(c.file); });
        const QString refusal = QString::fromUtf8(c.message).arg(c.file);
        EXPECT_TRUE(waitUntil([&] { return state->errorBanner() == refusal; }))
            << state->errorBanner().value_or(QString()).toStdString();
        EXPECT_TRUE(handOver.get());
        EXPECT_TRUE(ports.windowCalls.contains(QStringLiteral("front")));
        EXPECT_TRUE(state->sourceFiles().isEmpty());
    }
}

TEST_F(WorkspaceTest, CloseRunsTheShutdownOrderOnceAndArmsTheWatchdog)
{
    timings.closeWatchdog = 50ms;
    start();
    awaitTask(state->onWindowClose());
    EXPECT_TRUE(state->closing());
    EXPECT_EQ(ports.windowCalls, (QStringList{"allowClose", "close"}));
    EXPECT_EQ(ports.exitCode, 0);
    // A second request does nothing.
    awaitTask(state->onWindowClose());
    EXPECT_EQ(ports.windowCalls.size(), 2);
    // The window did not go away: the watchdog ends the process with 0.
    EXPECT_TRUE(waitUntil([&] { return ports.terminatedWith.has_value(); }));
    EXPECT_EQ(ports.terminatedWith, 0);
}

TEST_F(WorkspaceTest, CloseEndsTheProcessEvenWhenAllowingTheCloseFails)
{
    start();
    ports.allowCloseFails = true;
    awaitTask(state->onWindowClose());
    EXPECT_EQ(ports.exitCode, 0);
}

} // namespace
} // namespace nuv::test
