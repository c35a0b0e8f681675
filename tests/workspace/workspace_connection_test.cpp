// Connecting the three back-ends: the external server and the cloud service
// played by the scripted HTTP server, the local server by the fake
// llama-server program.

#include "support/free_port.h"
#include "workspace_test_support.h"

#include "shell/quit_requests.h"

#include <QTest>

#ifndef Q_OS_WIN
#include <csignal>

#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nuv::test {
namespace {

// An OpenAI-compatible server that answers the probe.
void answerLikeAnOpenAiServer(HttpTestServer &server)
{
    server.setDefault("GET", "/v1/models", ScriptedReply::json(200, {{"data", {{{"id", "qwen"}}}}}));
    server.setDefault("POST", "/v1/chat/completions",
                      ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}}));
}

ScriptedReply cloudStatus(const char *subscription)
{
    return ScriptedReply::json(200, {{"device_id", "dev-1"},
                                     {"subscription_status", subscription},
                                     {"requests_limit", 10},
                                     {"requests_used", 1},
                                     {"tokens_used", 0}});
}

class ConnectionTest : public WorkspaceTest {
protected:
    HttpTestServer server;

    void useLocalServer(bool autoConnect, bool developMode = false, bool stopOnAppExit = true)
    {
        installLocalServer();
        writeConfig({{"version", 2},
                     {"develop_mode", developMode},
                     {"llm", {{"provider", "local"}, {"auto_connect", autoConnect}}},
                     {"llm_server",
                      {{"model_path", (storage() + "/models/model.gguf").toStdString()},
                       {"port", freePort()},
                       {"stop_on_app_exit", stopOnAppExit}}}});
    }

    // The local back-end picked, not connected automatically, with the
    // external server played by server configured beside it.
    void useLocalServerBesideExternal()
    {
        installLocalServer();
        writeConfig(
            {{"version", 2},
             {"llm",
              {{"provider", "local"},
               {"auto_connect", false},
               {"external_server_url", server.urlText("/v1").toStdString()},
               {"external_model", "qwen"}}},
             {"llm_server",
              {{"model_path", (storage() + "/models/model.gguf").toStdString()}, {"port", freePort()}}}});
    }

    // The external server played by server, connected automatically.
    void useExternalServer()
    {
        writeConfig({{"version", 2},
                     {"llm",
                      {{"provider", "external"},
                       {"auto_connect", true},
                       {"external_server_url", server.urlText("/v1").toStdString()},
                       {"external_model", "qwen"}}}});
    }

    std::optional<qint64> serverPid() const
    {
        QFile file(root.filePath("record.json"));
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        const OrderedJson record = OrderedJson::parse(file.readAll().toStdString(), nullptr, false);
        if (!record.is_object() || !record.contains("pid"))
            return std::nullopt;
        return record["pid"].get<qint64>();
    }
};

TEST_F(ConnectionTest, StartUpConnectsTheExternalServerWhenAutomaticConnectionIsOn)
{
    answerLikeAnOpenAiServer(server);
    useExternalServer();
    const QString transcript = simpleTranscript();
    start(transcript);
    EXPECT_TRUE(state->llmReady());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Связь с сервером LLM установлена."));
    EXPECT_EQ(state->sourceFiles().size(), 1);
    // Errors of a start-up connection stay out of the banner.
    server.setDefault("POST", "/v1/chat/completions", ScriptedReply::json(500, {}));
    awaitTask(state->checkLlmConnection(false));
    EXPECT_TRUE(state->llmError());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("LLM-сервер по адресу ") + server.urlText("/v1")
                                          + QStringLiteral(" недоступен."));
    EXPECT_FALSE(state->errorBanner());
    awaitTask(state->connectCurrentProvider());
    EXPECT_EQ(state->errorBanner(), state->llmStatusText());
}

// The secure store is asked for the external provider's key only when that
// provider connects, after the lists stand: a store that waits for its
// password holds up neither the profiles, nor the templates, nor a
// transcript.
TEST_F(ConnectionTest, OnlyTheExternalConnectionWaitsForTheSecureStore)
{
    answerLikeAnOpenAiServer(server);
    writeProfile("a.json", QStringLiteral("Анкета"), {QStringLiteral("Тема")});
    useExternalServer();
    secrets.entries().insert(QStringLiteral("llm.api_key"), QStringLiteral("sk-secret"));
    secrets.holdReads = true;
    const QString transcript = simpleTranscript();
    makeState();
    state->initState(transcript);

    ASSERT_TRUE(waitUntil([&] { return secrets.heldReads == 1; }));
    EXPECT_TRUE(waitUntil([&] {
        return state->profiles().size() == 1 && state->templates().size() == 1
               && state->sourceFiles().size() == 1;
    }));
    EXPECT_TRUE(state->llmConnecting());
    EXPECT_TRUE(server.requests().isEmpty());

    secrets.releaseReads();
    awaitTask(state->waitUntilInitialized());
    EXPECT_TRUE(state->llmReady());
    ASSERT_FALSE(server.requests().isEmpty());
    EXPECT_EQ(server.requests().first().header("authorization"), "Bearer sk-secret");
    EXPECT_EQ(secrets.reads(), 1);
    EXPECT_EQ(secrets.writes(), 0) << "an unchanged key is not written back";
}

TEST_F(ConnectionTest, AnExternalProviderWithoutAnAddressIsNotAsked)
{
    writeConfig({{"version", 2}, {"llm", {{"provider", "external"}}}});
    start();
    awaitTask(state->connectCurrentProvider());
    const QString message = QStringLiteral("Укажите URL сервера в разделе „Внешний провайдер\".");
    EXPECT_EQ(state->llmStatusText(), message);
    EXPECT_EQ(state->errorBanner(), message);
    EXPECT_TRUE(state->llmError());
}

TEST_F(ConnectionTest, TheCloudServiceConnectsOrSaysWhyNot)
{
    writeConfig({{"version", 2},
                 {"llm", {{"provider", "kvor"}, {"auto_connect", true}}},
                 {"kvor_base_url", server.urlText().toStdString()}});
    secrets.entries().insert("kvor.device_id", "dev-1");
    secrets.entries().insert("kvor.device_token", "tok-1");
    server.enqueue("GET", "/api/v1/devices/status", cloudStatus("active"));
    start();
    EXPECT_TRUE(state->llmReady());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Сервер Тарвел готов к работе."));
    EXPECT_EQ(state->cloudDeviceStatus()->requestsUsed, 1);

    // Inactive subscription: automatic connection goes off, in memory and in the file.
    server.enqueue("GET", "/api/v1/devices/status", cloudStatus("expired"));
    awaitTask(state->connectCurrentProvider());
    const QString inactive =
        QStringLiteral("Подписка на сервере Тарвел не активна. Оформите ее в личном кабинете.");
    EXPECT_EQ(state->llmStatusText(), inactive);
    EXPECT_EQ(state->errorBanner(), inactive);
    EXPECT_FALSE(state->llmSettings().autoConnect);
    EXPECT_EQ(readConfig()["llm"]["auto_connect"], false);

    // A failure shows the cloud's message; the last known status stays.
    server.enqueue("GET", "/api/v1/devices/status", ScriptedReply::json(500, {{"detail", "boom"}}));
    awaitTask(state->connectKvor(false));
    EXPECT_TRUE(state->llmError());
    EXPECT_FALSE(state->llmStatusText().isEmpty());
    EXPECT_FALSE(state->llmStatusText().contains(QStringLiteral("Exception")));
    EXPECT_EQ(state->cloudDeviceStatus()->subscriptionStatus, QStringLiteral("expired"));
}

// "Подключение…" pressed while the cloud's answer is on its way: the
// connection ends there, its request is closed, and the answer it would
// have got changes nothing.
TEST_F(ConnectionTest, ACloudConnectionCalledOffStaysOff)
{
    writeConfig({{"version", 2},
                 {"llm", {{"provider", "kvor"}, {"auto_connect", false}}},
                 {"kvor_base_url", server.urlText().toStdString()}});
    secrets.entries().insert("kvor.device_id", "dev-1");
    secrets.entries().insert("kvor.device_token", "tok-1");
    start();
    // An answer that takes a while to come in.
    server.enqueue("GET", "/api/v1/devices/status",
                   cloudStatus("active").splitEvery(8).withPieceInterval(40ms));
    QCoro::Task<> connecting = state->connectCurrentProvider();
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_TRUE(state->llmConnecting());

    awaitTask(state->disconnectLlm());
    EXPECT_FALSE(state->llmConnecting()) << "the connect button shows the connection no more";
    awaitTask(std::move(connecting));
    EXPECT_TRUE(server.waitForClientDisconnect(server.requests().constLast().connection));
    EXPECT_FALSE(state->llmReady());
    EXPECT_FALSE(state->llmError());
    EXPECT_FALSE(state->llmConnecting());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("LLM отключена."));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("LLM отключена."));
    EXPECT_EQ(state->errorBanner(), std::nullopt);
    EXPECT_EQ(state->cloudDeviceStatus(), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1);

    // The next connection is not held up by the one called off.
    server.enqueue("GET", "/api/v1/devices/status", cloudStatus("active"));
    awaitTask(state->connectCurrentProvider());
    EXPECT_TRUE(state->llmReady());
    EXPECT_FALSE(state->llmConnecting());
}

// "Подключение…" pressed while the external server's answer is on its way,
// or when it never comes: the check ends there, its requests are closed, and
// an answer it would have got changes nothing.
TEST_F(ConnectionTest, AnExternalCheckCalledOffStaysOff)
{
    struct Case {
        const char *name;
        const char *model; // none: the check asks for the model list first
        std::function<void(HttpTestServer &)> arrange;
    } cases[] = {
        {"answers late", "",
         [](HttpTestServer &s) {
             s.enqueue("GET", "/v1/models",
                       ScriptedReply::json(200, {{"data", {{{"id", "qwen"}}}}})
                           .splitEvery(4)
                           .withPieceInterval(40ms));
         }},
        {"never answers", "qwen",
         [](HttpTestServer &s) {
             s.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(200, {}).stallHead());
         }},
    };
    answerLikeAnOpenAiServer(server);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state.reset();
        writeConfig({{"version", 2},
                     {"llm",
                      {{"provider", "external"},
                       {"auto_connect", false},
                       {"external_server_url", server.urlText("/v1").toStdString()},
                       {"external_model", c.model}}}});
        start();
        const qsizetype asked = server.requests().size();
        c.arrange(server);
        QCoro::Task<> connecting = state->connectCurrentProvider();
        ASSERT_TRUE(server.waitForRequests(asked + 1));
        ASSERT_TRUE(state->llmConnecting());

        awaitTask(state->disconnectLlm());
        EXPECT_FALSE(state->llmConnecting()) << "the connect button shows the check no more";
        EXPECT_TRUE(server.waitForClientDisconnect(server.requests().constLast().connection));
        awaitTask(std::move(connecting));
        EXPECT_FALSE(state->llmReady());
        EXPECT_FALSE(state->llmError());
        EXPECT_FALSE(state->llmConnecting());
        EXPECT_EQ(state->llmStatusText(), QStringLiteral("LLM отключена."));
        EXPECT_EQ(state->infoBanner(), QStringLiteral("LLM отключена."));
        EXPECT_EQ(state->errorBanner(), std::nullopt);
        EXPECT_EQ(server.requests().size(), asked + 1) << "nothing is asked after the call-off";

        // The next check is not held up by the one called off.
        awaitTask(state->connectCurrentProvider());
        EXPECT_TRUE(state->llmReady());
        EXPECT_FALSE(state->llmConnecting());
    }
}

// The local server left running after the operator picked the external one
// ends while the external server is being checked: the check goes on and
// shows its answer.
TEST_F(ConnectionTest, TheEndOfTheLocalServerLeavesAnotherBackEndsCheckAlone)
{
    answerLikeAnOpenAiServer(server);
    useLocalServerBesideExternal();
    start();
    awaitTask(state->connectCurrentProvider());
    ASSERT_TRUE(state->localServerManager().hasOwnedProcess());
    awaitTask(state->changeProvider(LlmProvider::external));

    secrets.holdReads = true; // the check waits for the external provider's key
    QCoro::Task<> connecting = state->connectCurrentProvider();
    ASSERT_TRUE(waitUntil([&] { return secrets.heldReads == 1; }));
    killProcess(launched->last());
    ASSERT_TRUE(waitUntil([&] { return !state->localServerManager().hasOwnedProcess(); }));
    secrets.releaseReads();
    awaitTask(std::move(connecting));
    EXPECT_TRUE(state->llmReady());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Связь с сервером LLM установлена."));
}

// The same while the local server, left starting, loads: its end ends that
// start but not the external server's check, and the report that waited for
// the check goes out to the external server. Nothing says the operator
// called anything off, and the status is the check's answer.
TEST_F(ConnectionTest, TheEndOfALocalStartLeftRunningLeavesAnotherBackEndsReportAlone)
{
    // The probe gets a plain answer, the report a streamed one.
    server.setDefault("GET", "/v1/models", ScriptedReply::json(200, {{"data", {{{"id", "qwen"}}}}}));
    server.setHandler([](const RecordedRequest &request) -> std::optional<ScriptedReply> {
        if (request.path != "/v1/chat/completions")
            return std::nullopt;
        if (!request.json().value("stream", false))
            return ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}});
        return ScriptedReply::eventStream(
            "data: {\"choices\":[{\"delta\":{\"content\":\"Отчет\"}}]}\n\ndata: [DONE]\n\n");
    });
    writeProfile("p.json", QStringLiteral("Проверка"), {QStringLiteral("Трудовая деятельность")});
    env.set("FAKE_LLAMA_LOADING_MS", "5000"); // the model loads until the test ends it
    useLocalServerBesideExternal();
    start(simpleTranscript());
    ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));
    QCoro::Task<> starting = state->connectCurrentProvider();
    ASSERT_TRUE(waitUntil([&] { return state->localServerManager().hasOwnedProcess(); }));
    awaitTask(state->changeProvider(LlmProvider::external));
    ASSERT_TRUE(state->localServerStarting());

    secrets.holdReads = true; // the check waits for the external provider's key
    QCoro::Task<> generating = state->startGeneration();
    ASSERT_TRUE(waitUntil([&] { return secrets.heldReads == 1; }));
    killProcess(launched->last());
    ASSERT_TRUE(waitUntil([&] { return !state->localServerStarting(); }));
    secrets.releaseReads();
    awaitTask(std::move(generating));
    awaitTask(std::move(starting));

    EXPECT_FALSE(state->reportPending());
    EXPECT_FALSE(state->localServerStarting());
    EXPECT_EQ(state->errorBanner(), std::nullopt);
    EXPECT_EQ(state->reportEnd(), ReportEnd::complete);
    EXPECT_TRUE(state->llmReady());
    EXPECT_FALSE(state->llmConnecting());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Связь с сервером LLM установлена."));
    EXPECT_EQ(state->resultText(), QStringLiteral("Отчет")) << "the report came from the external server";
}

TEST_F(ConnectionTest, ANewCloudAddressGetsANewFacade)
{
    start();
    AppConfig config = state->appConfig();
    config.kvorBaseUrl = server.urlText();
    awaitTask(state->saveConfig(config));
    CloudLlmService *first = &state->ensureKvorService();
    config.kvorBaseUrl = server.urlText() + "// ";
    awaitTask(state->saveConfig(config));
    EXPECT_EQ(first, &state->ensureKvorService()); // the same address but for the slashes
    config.kvorBaseUrl = server.urlText("/other");
    awaitTask(state->saveConfig(config));
    EXPECT_NE(first, &state->ensureKvorService());
    EXPECT_EQ(state->ensureKvorService().client().baseUrl(), server.urlText("/other"));
}

TEST_F(ConnectionTest, TheLocalStartIsRefusedWithoutAGoodVerdictOrItsFiles)
{
    struct Case {
        const char *name;
        std::optional<SystemCheckResult> verdict;
        bool develop;
        std::function<void(ConnectionTest &)> arrange;
        QString message;
    } cases[] = {
        {"no verdict",
         std::nullopt,
         false,
         {},
         QStringLiteral("Не удалось выполнить проверку системы: библиотека не найдена или недоступна.")},
        {"verdict none",
         SystemCheckResult{"none", {"A", "B"}},
         false,
         {},
         QStringLiteral("Данный компьютер не поддерживает запуск локальных моделей: A; B")},
        {"empty models folder", SystemCheckResult{"minimal", {}}, false,
         [](ConnectionTest &t) { QFile::remove(t.storage() + "/models/model.gguf"); },
         QStringLiteral("Нет доступных моделей. Загрузите модель в разделе „Выбор модели\".")},
        {"model file missing, develop mode", std::nullopt, true,
         [](ConnectionTest &t) {
             t.writeFile(t.storage() + "/models/other.gguf", "GGUF");
             QFile::remove(t.storage() + "/models/model.gguf");
         },
         QStringLiteral("Файл модели не найден. Выберите модель в разделе „Выбор модели\".")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state.reset();
        useLocalServer(true, c.develop);
        if (c.arrange)
            c.arrange(*this);
        ports.verdict = c.verdict;
        start();
        EXPECT_EQ(state->llmStatusText(), c.message);
        EXPECT_FALSE(state->errorBanner()); // start-up connections show no banner
        EXPECT_FALSE(state->llmSettings().autoConnect);
        EXPECT_EQ(readConfig()["llm"]["auto_connect"], false);
        awaitTask(state->connectCurrentProvider());
        EXPECT_EQ(state->errorBanner(), c.message);
    }
}

TEST_F(ConnectionTest, TheLocalServerStartsWithItsStagesAndStopsOnDisconnect)
{
    useLocalServer(false);
    start();
    QList<double> progress;
    QObject::connect(state.get(), &PostprocessingScreenState::changed, [&] {
        if (state->localServerStarting())
            progress.append(state->localServerProgress());
    });
    awaitTask(state->connectCurrentProvider());
    EXPECT_TRUE(state->llmReady());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Локальная LLM запущена и готова."));
    EXPECT_EQ(state->infoBanner(), state->llmStatusText());
    EXPECT_EQ(state->localServerProgress(), 1.0);
    EXPECT_FALSE(state->progressTickerRunning());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_GE(progress.last(), 0.93);
    EXPECT_FALSE(state->localServerLogTail().isEmpty());
    EXPECT_LE(state->localServerLogTail().size(), 40);
    ASSERT_TRUE(state->localServerManager().hasOwnedProcess());
    const qint64 pid = serverPid().value();

    awaitTask(state->disconnectLlm());
    EXPECT_FALSE(state->localServerManager().hasOwnedProcess());
    EXPECT_TRUE(state->llmStatusText().startsWith(QStringLiteral("LLM выключена")));
    EXPECT_FALSE(state->localServerStopping());
    EXPECT_TRUE(waitUntil([&] { return !processRuns(pid); }));
    EXPECT_EQ(readConfig()["llm"]["auto_connect"], false);
}

TEST_F(ConnectionTest, AServerThatEndsDuringTheStartIsReportedWithItsLastLines)
{
    useLocalServer(false);
    env.set("FAKE_LLAMA_SCENARIO", "crash");
    start();
    awaitTask(state->connectCurrentProvider());
    EXPECT_TRUE(waitUntil([&] { return state->llmError() && !state->localServerStarting(); }));
    const QString status = state->llmStatusText();
    // The manager reports the exit with its code; the poll may see the
    // process gone first.
    EXPECT_TRUE(
        status.startsWith(QStringLiteral("Локальный LLM-сервер завершился (код 3). Последние строки лога: "))
        || status == QStringLiteral("Процесс llama-server аварийно завершился во время запуска."))
        << status.toStdString();
    EXPECT_EQ(state->errorBanner(), status);
    EXPECT_FALSE(state->llmSettings().autoConnect);
    EXPECT_EQ(state->localServerProgress(), 0.0);
}

// A report from the local server: a server that dies in the middle of it is
// reported with its exit and its last log lines, the text received stays
// marked as not the whole report; an answer the server cuts at the request's
// limit (max_tokens 4096) keeps its text and says it was cut.
TEST_F(ConnectionTest, AReportFromTheLocalServerThatDiesOrIsCutAtItsLimit)
{
    useLocalServer(false);
    writeProfile("p.json", QStringLiteral("Проверка"), {QStringLiteral("Трудовая деятельность")});
    {
        SCOPED_TRACE("the server dies after two pieces");
        env.set("FAKE_LLAMA_SCENARIO", "die-streaming");
        env.set("FAKE_LLAMA_TOKEN_MS", "20");
        start(simpleTranscript());
        ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));
        awaitTask(state->startGeneration());
        ASSERT_TRUE(waitUntil([&] {
            return state->errorBanner() && state->errorBanner()->startsWith(QStringLiteral("Локальный"));
        }));
        const QString banner = *state->errorBanner();
        EXPECT_TRUE(banner.startsWith(
            QStringLiteral("Локальный LLM-сервер завершился (код 3). Последние строки лога: ")))
            << banner.toStdString();
        EXPECT_TRUE(banner.endsWith(QStringLiteral("llama_decode: failed to decode, ret = -3")))
            << banner.toStdString();
        EXPECT_EQ(state->llmStatusText(), banner);
        EXPECT_EQ(state->resultText(), QStringLiteral("Привет, "));
        EXPECT_EQ(state->reportEnd(), ReportEnd::failed);
        EXPECT_TRUE(state->llmError());
    }
    state.reset();
    {
        SCOPED_TRACE("the answer is cut at its limit");
        env.set("FAKE_LLAMA_SCENARIO", "serve");
        env.set("FAKE_LLAMA_TOKEN_MS", "0");
        env.set("FAKE_LLAMA_STREAM_PIECES", "5000");
        start(simpleTranscript());
        ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));
        awaitTask(state->startGeneration());
        EXPECT_EQ(state->errorBanner(),
                  QStringLiteral("Отчет обрезан: достигнут предел длины ответа модели."));
        EXPECT_NE(state->infoBanner(), QStringLiteral("Отчет сформирован."));
        EXPECT_EQ(state->reportEnd(), ReportEnd::cutAtLimit);
        EXPECT_TRUE(state->resultText().startsWith(QStringLiteral("Привет, мирПривет")));
        EXPECT_TRUE(state->llmReady());
        awaitTask(state->disconnectLlm());
    }
}

TEST_F(ConnectionTest, StagesRaiseTheProgressAndTheTickerNeverPassesItsCeiling)
{
    struct Step {
        LocalServerLogEvent event;
        const char *stage;
        double progress;
    } steps[] = {
        {{.kind = LocalServerLogEventKind::download, .percent = 50}, "Загрузка файлов модели…", 0.2},
        {{.kind = LocalServerLogEventKind::model}, "Открытие модели…", 0.2},
        {{.kind = LocalServerLogEventKind::tensors, .loaded = 30, .total = 60},
         "Загрузка тензоров 30/60…",
         0.47},
        {{.kind = LocalServerLogEventKind::download, .percent = 10}, "Загрузка файлов модели…", 0.47},
        {{.kind = LocalServerLogEventKind::vram}, "Подготовка памяти GPU…", 0.84},
        {{.kind = LocalServerLogEventKind::listening}, "Прогрев модели…", 0.92},
    };
    // A server that never listens keeps the start running.
    useLocalServer(false, true);
    env.set("FAKE_LLAMA_SCENARIO", "no-listen");
    start();
    state->handleLocalServerEvent(steps[0].event); // no start runs: ignored
    EXPECT_EQ(state->localServerProgress(), 0.0);
    auto starting = state->connectCurrentProvider();
    ASSERT_TRUE(waitUntil([&] { return state->localServerStarting(); }));
    EXPECT_NEAR(state->localServerProgress(), 0.04, 1e-9);
    for (const Step &step : steps) {
        state->handleLocalServerEvent(step.event);
        EXPECT_EQ(state->localServerStage(), QString::fromUtf8(step.stage));
        EXPECT_NEAR(state->localServerProgress(), step.progress, 1e-9);
    }
    awaitTask(state->disconnectLlm());
    awaitTask(std::move(starting));
    EXPECT_FALSE(state->localServerStarting());
    EXPECT_EQ(state->localServerProgress(), 0.0);

    // The ticker alone stops at 0.88.
    state.reset();
    timings.progressTick = 1ms;
    start();
    auto ticking = state->connectCurrentProvider();
    ASSERT_TRUE(waitUntil([&] { return state->localServerProgress() >= 0.88 - 1e-9; }));
    QTest::qWait(30);
    EXPECT_NEAR(state->localServerProgress(), 0.88, 1e-9);
    awaitTask(state->disconnectLlm());
    awaitTask(std::move(ticking));
}

TEST_F(ConnectionTest, TheLogTailKeepsTheLast40LinesAndTheExitShowsSix)
{
    start();
    awaitTask(state->changeProvider(LlmProvider::local)); // the back-end whose server ends
    for (int i = 1; i <= 45; ++i)
        state->appendLogLine(QStringLiteral("  строка %1  ").arg(i));
    state->appendLogLine(QStringLiteral("   "));
    EXPECT_EQ(state->localServerLogTail().size(), 40);
    EXPECT_EQ(state->localServerLogTail().first(), QStringLiteral("строка 6"));
    state->handleLocalServerExit(7);
    EXPECT_EQ(state->errorBanner(),
              QStringLiteral(
                  "Локальный LLM-сервер завершился (код 7). Последние строки лога: строка 40 | строка 41 | "
                  "строка 42 | строка 43 | строка 44 | строка 45"));
}

TEST_F(ConnectionTest, WithoutStopAtExitTheServerOutlivesTheWorkspaceAndIsUsedUnowned)
{
    useLocalServer(false, false, false);
    start();
    awaitTask(state->connectCurrentProvider());
    ASSERT_TRUE(state->llmReady());
    const qint64 pid = serverPid().value();
    awaitTask(state->onWindowClose());
    state.reset();
    EXPECT_TRUE(processRuns(pid));

    // The next start finds it answering and uses it without owning it.
    start();
    awaitTask(state->connectCurrentProvider());
    EXPECT_TRUE(state->llmReady());
    EXPECT_FALSE(state->localServerManager().hasOwnedProcess());
    EXPECT_EQ(serverPid(), pid);
    awaitTask(state->disconnectLlm());
    EXPECT_TRUE(processRuns(pid));
}

TEST_F(ConnectionTest, WithStopAtExitTheOwnedServerEndsWithTheWorkspace)
{
    useLocalServer(false);
    start();
    awaitTask(state->connectCurrentProvider());
    ASSERT_TRUE(state->llmReady());
    const qint64 pid = serverPid().value();
    awaitTask(state->onWindowClose());
    EXPECT_TRUE(waitUntil([&] { return !processRuns(pid); }));
}

TEST_F(ConnectionTest, PickingABackEndMarksItNotReadyAndSavesTheChoice)
{
    useLocalServer(false);
    start();
    state->setBanners(QStringLiteral("e"), std::nullopt, QStringLiteral("i"));
    awaitTask(state->changeProvider(LlmProvider::kvor));
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Провайдер изменен на kvor"));
    EXPECT_FALSE(state->errorBanner());
    EXPECT_FALSE(state->infoBanner());
    EXPECT_EQ(readConfig()["llm"]["provider"], "kvor");
    const QString before = state->llmStatusText();
    awaitTask(state->changeProvider(LlmProvider::kvor));
    EXPECT_EQ(state->llmStatusText(), before);

    // Back to local: the address in force is the configured server's.
    awaitTask(state->changeProvider(LlmProvider::local));
    EXPECT_EQ(state->llmSettings().localServerUrl, state->appConfig().llmServerConfig.apiUrl());
    AppConfig moved = state->appConfig();
    moved.llmServerConfig = moved.llmServerConfig.copyWith({.port = 12345});
    awaitTask(state->saveConfig(moved));
    EXPECT_EQ(state->llmSettings().localServerUrl, QStringLiteral("http://127.0.0.1:12345/v1"));
}

const QString kLocalReady = QStringLiteral("Локальная LLM запущена и готова.");

// "Подключить", then "Отключить" while the start still checks the process
// table (tasklist can take seconds): the start, outdated once it has
// launched the server, stops it.
TEST_F(ConnectionTest, AStartThatBecameOutdatedStopsWhatItLaunched)
{
    useLocalServer(false);
    start();
    processControl->holdAnyServerCheck = true;
    auto starting = state->connectCurrentProvider();
    ASSERT_TRUE(waitUntil([&] { return processControl->anyServerChecks == 1; }));
    awaitTask(state->disconnectLlm());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("LLM выключена"));
    processControl->holdAnyServerCheck = false;
    awaitTask(std::move(starting));
    ASSERT_EQ(launched->size(), 1);
    EXPECT_TRUE(waitUntil([&] { return !processRuns(launched->first()); }));
    EXPECT_FALSE(state->localServerManager().hasOwnedProcess());
    EXPECT_FALSE(state->localServerStarting());
    EXPECT_FALSE(state->llmReady());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("LLM выключена"));
}

// A settings save that reconnects while a start still checks the process
// table: the outdated start stops what it launched before the new one starts
// its own, so one server runs, owned, and no exit is reported.
TEST_F(ConnectionTest, AReconnectDuringAStartLeavesOneOwnedServer)
{
    useLocalServer(false);
    env.set("FAKE_LLAMA_LOADING_MS", "300"); // a new server answers "loading" for a while
    start();
    processControl->holdAnyServerCheck = true;
    auto first = state->connectCurrentProvider();
    ASSERT_TRUE(waitUntil([&] { return processControl->anyServerChecks == 1; }));
    // What a settings save with automatic connection on does.
    const int operation = state->takeConnectOperation();
    ASSERT_FALSE(state->localServerManager().hasOwnedProcess());
    auto second = state->startLocalServerAndConnect(true, operation);
    processControl->holdAnyServerCheck = false;
    awaitTask(std::move(second));
    awaitTask(std::move(first));

    EXPECT_TRUE(state->llmReady());
    EXPECT_EQ(state->llmStatusText(), kLocalReady);
    EXPECT_FALSE(state->errorBanner());
    ASSERT_TRUE(state->localServerManager().hasOwnedProcess());
    ASSERT_EQ(launched->size(), 2);
    EXPECT_TRUE(waitUntil([&] { return !processRuns(launched->first()); }));
    EXPECT_TRUE(processRuns(launched->last()));
    EXPECT_EQ(serverPid(), launched->last());
    EXPECT_FALSE(state->errorBanner());
}

// "Отключить" and at once a press that connects (a report asks for one)
// while the first server still stops: the new start waits for that stop and
// starts its own server.
TEST_F(ConnectionTest, AConnectRightAfterADisconnectStartsANewServer)
{
    useLocalServer(false);
    start();
    awaitTask(state->connectCurrentProvider());
    ASSERT_TRUE(state->llmReady());
    auto off = state->disconnectLlm();
    auto on = state->connectCurrentProvider();
    awaitTask(std::move(off));
    awaitTask(std::move(on));
    EXPECT_TRUE(state->llmReady()) << state->llmStatusText().toStdString();
    EXPECT_EQ(state->llmStatusText(), kLocalReady);
    EXPECT_FALSE(state->localServerStopping());
    ASSERT_EQ(launched->size(), 2);
    EXPECT_TRUE(waitUntil([&] { return !processRuns(launched->first()); }));
    EXPECT_TRUE(processRuns(launched->last()));
    EXPECT_TRUE(state->localServerManager().hasOwnedProcess());
}

// A local start runs on after the operator picked another back-end: its
// outcome is the local server's, not the connection of the one picked.
TEST_F(ConnectionTest, ALocalStartLeavesTheBackEndPickedMeanwhileAlone)
{
    useLocalServer(false);
    env.set("FAKE_LLAMA_LOADING_MS", "200");
    start();
    auto starting = state->connectCurrentProvider();
    ASSERT_TRUE(waitUntil([&] { return state->localServerManager().hasOwnedProcess(); }));
    awaitTask(state->changeProvider(LlmProvider::external));
    awaitTask(std::move(starting));
    const QString picked = QStringLiteral("Провайдер изменен на external");
    EXPECT_FALSE(state->localServerStarting());
    EXPECT_FALSE(state->llmReady());
    EXPECT_FALSE(state->llmError());
    EXPECT_EQ(state->llmStatusText(), picked);
    EXPECT_FALSE(state->infoBanner());
    // The server it started runs on, owned, as after any switch; its end is
    // no failure of the external provider.
    ASSERT_TRUE(state->localServerManager().hasOwnedProcess());
    killProcess(launched->last());
    ASSERT_TRUE(waitUntil([&] { return !state->localServerManager().hasOwnedProcess(); }));
    EXPECT_FALSE(state->llmError());
    EXPECT_FALSE(state->errorBanner());
    EXPECT_EQ(state->llmStatusText(), picked);

    // "Отключить" on the external provider while a local start runs ends
    // that start, and the server it started.
    awaitTask(state->changeProvider(LlmProvider::local));
    auto again = state->connectCurrentProvider();
    ASSERT_TRUE(waitUntil([&] { return state->localServerManager().hasOwnedProcess(); }));
    awaitTask(state->changeProvider(LlmProvider::external));
    awaitTask(state->disconnectLlm());
    awaitTask(std::move(again));
    EXPECT_FALSE(state->localServerStarting());
    EXPECT_FALSE(state->localServerManager().hasOwnedProcess());
    EXPECT_TRUE(waitUntil([&] { return !processRuns(launched->last()); }));
    EXPECT_FALSE(state->llmReady());
}

// The operator picks another back-end while the local server starts, and
// the local one again once the start has ended: the back-end is ready on the
// server that runs, as it is while its server is up after any switch back;
// once that server has ended it is not.
TEST_F(ConnectionTest, PickingTheLocalBackEndAgainFindsItsRunningServerReady)
{
    useLocalServer(false);
    env.set("FAKE_LLAMA_LOADING_MS", "200");
    start();
    auto starting = state->connectCurrentProvider();
    ASSERT_TRUE(waitUntil([&] { return state->localServerManager().hasOwnedProcess(); }));
    awaitTask(state->changeProvider(LlmProvider::kvor));
    awaitTask(std::move(starting));
    ASSERT_FALSE(state->localServerStarting());
    ASSERT_FALSE(state->llmReady());

    for (const char *round : {"after the start", "once more"}) {
        SCOPED_TRACE(round);
        awaitTask(state->changeProvider(LlmProvider::local));
        EXPECT_TRUE(state->llmReady());
        EXPECT_FALSE(state->llmError());
        EXPECT_EQ(state->llmStatusText(), kLocalReady);
        EXPECT_EQ(readConfig()["llm"]["provider"], "local");
        awaitTask(state->changeProvider(LlmProvider::kvor));
        EXPECT_FALSE(state->llmReady());
    }

    killProcess(launched->last());
    ASSERT_TRUE(waitUntil([&] { return !state->localServerManager().hasOwnedProcess(); }));
    awaitTask(state->changeProvider(LlmProvider::local));
    EXPECT_FALSE(state->llmReady());
    EXPECT_EQ(state->llmStatusText(), QStringLiteral("Провайдер изменен на local"));
}

// "Сформировать отчёт" a moment after "Подключить": the request waits for
// the local start and goes to the server once it is ready; when the start
// fails, nothing is sent and the banner keeps why.
TEST_F(ConnectionTest, AReportAskedForDuringALocalStartWaitsForTheStart)
{
    useLocalServer(false);
    writeProfile("p.json", QStringLiteral("Проверка"), {QStringLiteral("Трудовая деятельность")});
    env.set("FAKE_LLAMA_LOADING_MS", "300"); // the model answers "loading" for a while
    {
        SCOPED_TRACE("the start succeeds");
        start(simpleTranscript());
        ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));
        auto connecting = state->connectCurrentProvider();
        ASSERT_TRUE(state->localServerStarting());
        awaitTask(state->startGeneration());
        awaitTask(std::move(connecting));
        EXPECT_EQ(state->reportEnd(), ReportEnd::complete);
        EXPECT_EQ(state->resultText(), QStringLiteral("Привет, мир"));
        EXPECT_EQ(state->infoBanner(), QStringLiteral("Отчет сформирован."));
        EXPECT_FALSE(state->errorBanner());
        EXPECT_TRUE(state->llmReady());
        EXPECT_EQ(readConfig()["llm"]["auto_connect"], true) << "a request that connected keeps it on";
    }
    state.reset();
    {
        SCOPED_TRACE("the start fails");
        env.set("FAKE_LLAMA_SCENARIO", "crash");
        start(simpleTranscript());
        ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));
        auto connecting = state->connectCurrentProvider();
        ASSERT_TRUE(state->localServerStarting());
        awaitTask(state->startGeneration());
        awaitTask(std::move(connecting));
        EXPECT_TRUE(state->llmError());
        EXPECT_EQ(state->errorBanner(), QStringLiteral("Не удалось подключиться к LLM. Проверьте настройки. ")
                                            + state->llmStatusText());
        EXPECT_EQ(state->reportEnd(), ReportEnd::none);
        EXPECT_EQ(state->documentMode(), DocumentMode::transcript);
    }
}

// "Сформировать отчёт" while the local server starts: the report is
// pending (Стоп calls it off, the start goes on) until the start ends;
// calling the start off calls the report off too, and the banner says the
// operator did so, not that the settings are wrong. Nothing is sent either
// way.
TEST_F(ConnectionTest, AReportWaitingForALocalStartIsPendingAndCanBeCalledOff)
{
    writeProfile("p.json", QStringLiteral("Проверка"), {QStringLiteral("Трудовая деятельность")});
    env.set("FAKE_LLAMA_LOADING_MS", "300"); // the model answers "loading" for a while
    struct Case {
        const char *name;
        bool disconnect; // else Стоп
        QString banner;
    } cases[] = {
        {"Стоп", false, QStringLiteral("Генерация остановлена.")},
        {"Подключение…", true, QStringLiteral("Подключение к LLM отменено. Отчет не формировался.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state.reset();
        killRecordedServer();
        useLocalServer(false); // a port of its own
        start(simpleTranscript());
        ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));
        QCoro::Task<> connecting = state->connectCurrentProvider();
        ASSERT_TRUE(state->localServerStarting());
        QCoro::Task<> generating = state->startGeneration();
        EXPECT_TRUE(state->reportPending());
        EXPECT_FALSE(state->generating());

        if (c.disconnect)
            awaitTask(state->disconnectLlm());
        else
            awaitTask(state->stopGeneration());
        EXPECT_FALSE(state->reportPending());
        EXPECT_EQ(state->infoBanner(), c.banner);
        EXPECT_EQ(state->errorBanner(), std::nullopt);
        awaitTask(std::move(generating));
        awaitTask(std::move(connecting));
        EXPECT_FALSE(state->llmError());
        EXPECT_EQ(state->llmReady(), !c.disconnect) << "Стоп leaves the start alone";
        EXPECT_EQ(state->reportEnd(), ReportEnd::none);
        EXPECT_TRUE(state->resultText().isEmpty());
        EXPECT_EQ(state->documentMode(), DocumentMode::transcript);
        EXPECT_FALSE(state->generating());
        if (c.disconnect) {
            EXPECT_FALSE(state->localServerManager().hasOwnedProcess());
        }
    }
}

// Another back-end picked on the top bar while a report waits for the
// connection of the one left (its cloud connection, its external server's
// check, its local start): the report is called off and the banner says so.
// The cloud connection or the check ends there, closing its request, and
// the answer it would have got marks nothing ready; a local start goes on
// for the local back-end. Nothing is sent.
TEST_F(ConnectionTest, AnotherBackEndPickedCallsOffTheReportWaitingForTheOneLeft)
{
    writeProfile("p.json", QStringLiteral("Проверка"), {QStringLiteral("Трудовая деятельность")});
    env.set("FAKE_LLAMA_LOADING_MS", "300"); // the local model answers "loading" for a while
    secrets.entries().insert("kvor.device_id", "dev-1");
    secrets.entries().insert("kvor.device_token", "tok-1");
    answerLikeAnOpenAiServer(server);
    struct Case {
        const char *name;
        const char *left;
        LlmProvider picked;
    } cases[] = {
        {"cloud connection, external picked", "kvor", LlmProvider::external},
        {"external check, cloud picked", "external", LlmProvider::kvor},
        {"local start, external picked", "local", LlmProvider::external},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state.reset();
        killRecordedServer();
        installLocalServer();
        writeConfig(
            {{"version", 2},
             {"llm",
              {{"provider", c.left},
               {"auto_connect", false},
               {"external_server_url", server.urlText("/v1").toStdString()},
               {"external_model", "qwen"}}},
             {"kvor_base_url", server.urlText().toStdString()},
             {"llm_server",
              {{"model_path", (storage() + "/models/model.gguf").toStdString()}, {"port", freePort()}}}});
        start(simpleTranscript());
        ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));
        const bool local = QByteArrayView(c.left) == "local";
        const bool cloud = QByteArrayView(c.left) == "kvor";
        // The cloud's answer takes a while; the external server's comes
        // when the test ends it.
        if (cloud)
            server.enqueue("GET", "/api/v1/devices/status",
                           cloudStatus("active").splitEvery(8).withPieceInterval(40ms));
        else if (!local)
            server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(200, {}).stallHead());
        const qsizetype asked = server.requests().size();
        QCoro::Task<> connecting = state->connectCurrentProvider();
        if (local) {
            ASSERT_TRUE(state->localServerStarting());
        } else {
            ASSERT_TRUE(server.waitForRequests(asked + 1));
            ASSERT_TRUE(state->llmConnecting());
        }
        QCoro::Task<> generating = state->startGeneration();
        ASSERT_TRUE(state->reportPending());

        awaitTask(state->changeProvider(c.picked));
        EXPECT_FALSE(state->reportPending());
        EXPECT_EQ(state->infoBanner(), QStringLiteral("Подключение к LLM отменено. Отчет не формировался."));
        EXPECT_EQ(state->errorBanner(), std::nullopt);
        if (!local) {
            EXPECT_TRUE(server.waitForClientDisconnect(server.requests().at(asked).connection));
        }
        server.dropOpenConnections();
        awaitTask(std::move(generating));
        awaitTask(std::move(connecting));
        EXPECT_FALSE(state->llmReady());
        EXPECT_FALSE(state->llmError());
        EXPECT_FALSE(state->llmConnecting());
        EXPECT_EQ(state->llmStatusText(),
                  QStringLiteral("Провайдер изменен на ") + llmProviderName(c.picked));
        EXPECT_EQ(state->infoBanner(), QStringLiteral("Подключение к LLM отменено. Отчет не формировался."));
        EXPECT_EQ(state->errorBanner(), std::nullopt);
        EXPECT_EQ(server.requests().size(), asked + (local ? 0 : 1)) << "nothing is sent";
        EXPECT_EQ(state->reportEnd(), ReportEnd::none);
        EXPECT_EQ(state->documentMode(), DocumentMode::transcript);
        if (local) {
            EXPECT_FALSE(state->localServerStarting());
            EXPECT_TRUE(state->localServerManager().hasOwnedProcess()) << "the start went on";
        }
    }
}

// "Отключить" turns automatic connection off in the settings in force too,
// so a later write of them (a back-end switch) keeps it off, and the next
// run does not connect by itself.
TEST_F(ConnectionTest, ADisconnectTurnsAutomaticConnectionOffInMemoryAndInTheFile)
{
    answerLikeAnOpenAiServer(server);
    useExternalServer();
    start();
    ASSERT_TRUE(state->llmReady());
    awaitTask(state->disconnectLlm());
    EXPECT_FALSE(state->llmSettings().autoConnect);
    EXPECT_EQ(readConfig()["llm"]["auto_connect"], false);
    awaitTask(state->changeProvider(LlmProvider::kvor));
    awaitTask(state->changeProvider(LlmProvider::external));
    EXPECT_EQ(readConfig()["llm"]["auto_connect"], false);

    state.reset();
    const qsizetype probes = server.requests().size();
    start();
    EXPECT_FALSE(state->llmReady());
    EXPECT_EQ(server.requests().size(), probes);
}

#ifndef Q_OS_WIN
// A SIGTERM while a report streams from the owned server (a log-out, a
// kill): the workspace ends as when its window closes, and with stop-at-exit
// on, the server, which would hold the open stream, ends with it.
TEST_F(ConnectionTest, ASigtermDuringAReportEndsTheWorkspaceAndItsServer)
{
    useLocalServer(false);
    env.set("FAKE_LLAMA_TOKEN_MS", "5");
    env.set("FAKE_LLAMA_STREAM_PIECES", "100000");
    writeProfile("p.json", QStringLiteral("Проверка"), {QStringLiteral("Трудовая деятельность")});
    start(simpleTranscript());
    ASSERT_TRUE(waitUntil([&] { return state->sourceFiles().size() == 1; }));
    QuitRequestWatcher quitRequests;
    QObject::connect(&quitRequests, &QuitRequestWatcher::quitRequested, state.get(),
                     [this] { state->onWindowClose(); });
    auto generation = state->startGeneration();
    ASSERT_TRUE(waitUntil([&] { return state->resultText().size() > 40; }));
    const qint64 pid = launched->last();

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return ports.exitCode.has_value(); }));
    EXPECT_EQ(ports.exitCode, 0);
    EXPECT_TRUE(state->closing());
    EXPECT_TRUE(waitUntil([&] { return !processRuns(pid); }));
    // Nothing waits for the request: the program ends here.
}
#endif

TEST(ModelFilesTest, ScanListsGgufFilesByLowerCasedName)
{
    QTemporaryDir dir;
    for (const char *name : {"b.GGUF", "a.gguf", "c.gguf.part", "notes.txt"}) {
        QFile file(dir.filePath(QString::fromUtf8(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("1234");
    }
    QDir(dir.path()).mkdir(QStringLiteral("d.gguf"));
    const QList<ModelFileInfo> models = scanModelFiles(dir.path());
    ASSERT_EQ(models.size(), 2);
    EXPECT_EQ(models[0].name(), QStringLiteral("a.gguf"));
    EXPECT_EQ(models[1].name(), QStringLiteral("b.GGUF"));
    EXPECT_EQ(models[1].sizeBytes, 4);
    EXPECT_TRUE(scanModelFiles(dir.filePath(QStringLiteral("missing"))).isEmpty());
}

// A transcript the program was started with and cannot read: its refusal
// is on screen before the start-up connection succeeds, and the connection's
// ready notice does not replace it; the status says the back-end is ready.
TEST_F(ConnectionTest, ARefusedStartUpTranscriptOutlastsTheStartUpConnection)
{
    enum class Unreadable { fifo, folder, notUtf8 };
    struct Case {
        const char *name;
        LlmProvider provider;
        Unreadable file;
        const char *message; // %1: the path
        const char *ready;
    };
    const char *connected = "Связь с сервером LLM установлена.";
    const char *localReady = "Локальная LLM запущена и готова.";
    const QList<Case> cases = {
#ifndef Q_OS_WIN
        {"FIFO, external", LlmProvider::external, Unreadable::fifo,
         "Не удалось открыть файл: %1 (это не обычный файл).", connected},
#endif
        {"folder, external", LlmProvider::external, Unreadable::folder,
         "Не удалось открыть файл: %1 (это папка, а не файл).", connected},
        {"not UTF-8, external", LlmProvider::external, Unreadable::notUtf8,
         "Не удалось прочитать файл: %1 (текст не в кодировке UTF-8).", connected},
        {"folder, local", LlmProvider::local, Unreadable::folder,
         "Не удалось открыть файл: %1 (это папка, а не файл).", localReady},
    };
    answerLikeAnOpenAiServer(server);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = nativePath(path(QStringLiteral("%1.nuv").arg(c.name)));
        switch (c.file) {
        case Unreadable::fifo:
#ifndef Q_OS_WIN
            ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
#endif
            break;
        case Unreadable::folder:
            ASSERT_TRUE(QDir().mkpath(file));
            break;
        case Unreadable::notUtf8:
            writeFile(file, kTranscriptHeader + "\n\xcf\xf0\xe8\xe2\xe5\xf2");
            break;
        }
        // The connection is held until the refusal is on screen: the
        // external one at its read of the secure store, the local one at the
        // capability check it waits for.
        if (c.provider == LlmProvider::external) {
            useExternalServer();
            secrets.holdReads = true;
        } else {
            useLocalServer(true);
            ports.holdSystemCheck = true;
        }
        makeState();
        state->initState(file);
        const QString refusal = QString::fromUtf8(c.message).arg(file);
        ASSERT_TRUE(waitUntil([&] { return state->errorBanner() == refusal; }))
            << state->errorBanner().value_or(QString()).toStdString();
        secrets.releaseReads();
        ports.holdSystemCheck = false;
        awaitTask(state->waitUntilInitialized(), 20s);

        EXPECT_TRUE(state->llmReady());
        EXPECT_EQ(state->llmStatusText(), QString::fromUtf8(c.ready));
        EXPECT_EQ(state->errorBanner(), refusal);
        EXPECT_TRUE(state->sourceFiles().isEmpty());
        state.reset();
    }
}

// What ends a refusal that stands: the operator's next step with the list.
// Adding files replaces it with their own outcome; clearing the list leaves
// it on screen but no longer holds it against a later ready notice; a
// connection the operator asks for starts with a clean banner.
TEST_F(ConnectionTest, ARefusalStandsUntilTheOperatorActsOnTheList)
{
    answerLikeAnOpenAiServer(server);
    useExternalServer();
    const QString folder = nativePath(path(QStringLiteral("папка.nuv")));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString refusal = QStringLiteral("Не удалось открыть файл: %1 (это папка, а не файл).").arg(folder);
    start(folder);
    ASSERT_EQ(state->errorBanner(), refusal);

    // A connection made on the program's own account (the start-up one)
    // leaves it alone.
    awaitTask(state->checkLlmConnection(false));
    EXPECT_TRUE(state->llmReady());
    EXPECT_EQ(state->errorBanner(), refusal);

    // Another file, readable: its outcome replaces the refusal.
    awaitTask(state->addSourcePaths({simpleTranscript()}));
    EXPECT_FALSE(state->errorBanner());
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Добавлено файлов: 1."));

    // The folder again, then the list cleared: the message stays, but a
    // later ready notice may take the banner.
    awaitTask(state->addSourcePaths({folder}));
    ASSERT_EQ(state->errorBanner(), refusal);
    state->clearSourceFiles();
    EXPECT_EQ(state->errorBanner(), refusal);
    awaitTask(state->checkLlmConnection(false));
    EXPECT_FALSE(state->errorBanner());
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Связь с сервером LLM установлена."));

    // "Подключить" pressed while a refusal stands.
    awaitTask(state->addSourcePaths({folder}));
    ASSERT_EQ(state->errorBanner(), refusal);
    awaitTask(state->connectCurrentProvider());
    EXPECT_FALSE(state->errorBanner());
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Связь с сервером LLM установлена."));
}

// A settings save that changes the local server restarts it, and when a
// report streams from it, only once the report has ended: how the report
// ended stays in the banner when the new server is ready, and the status
// tells that it is.
TEST_F(ConnectionTest, TheReadyNoticeOfARestartAfterAReportLeavesTheReportsEnd)
{
    struct Case {
        const char *name;
        int pieces;
        int tokenMs;
        bool savedWhileItRuns; // else once it has ended
        bool stop;
        std::optional<QString> error;
        std::optional<QString> info;
    };
    const Case cases[] = {
        {"complete", 30, 20, true, false, std::nullopt, QStringLiteral("Отчет сформирован.")},
        {"stopped", 300, 20, true, true, std::nullopt, QStringLiteral("Генерация остановлена.")},
        {"cut at the limit", 5000, 0, false, false,
         QStringLiteral("Отчет обрезан: достигнут предел длины ответа модели."), std::nullopt},
    };
    useLocalServer(false);
    writeProfile("p.json", QStringLiteral("Проверка"), {QStringLiteral("Трудовая деятельность")});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env.set("FAKE_LLAMA_STREAM_PIECES", QByteArray::number(c.pieces));
        env.set("FAKE_LLAMA_TOKEN_MS", QByteArray::number(c.tokenMs));
        start(simpleTranscript());
        ASSERT_EQ(state->sourceFiles().size(), 1);
        awaitTask(state->connectCurrentProvider(), 20s);
        ASSERT_TRUE(state->llmReady());

        auto report = state->startGeneration();
        if (!c.savedWhileItRuns)
            awaitTask(std::move(report), 20s);
        else
            ASSERT_TRUE(waitUntil([&] { return !state->resultText().isEmpty(); }));
        // The save's reconnect, in the order the settings dialog takes it.
        const int operation = state->takeConnectOperation();
        if (c.savedWhileItRuns) {
            ASSERT_TRUE(state->localReportRuns());
            state->setInfoBanner(
                QStringLiteral("Настройки сохранены и вступят в силу после завершения текущего отчета."));
            if (c.stop)
                awaitTask(state->stopGeneration());
            awaitTask(state->waitForLocalReport(), 20s);
            awaitTask(std::move(report), 20s);
        }
        ASSERT_EQ(state->errorBanner(), c.error);
        ASSERT_EQ(state->infoBanner(), c.info);
        awaitTask(state->stopOwnedLocalServer(operation), 20s);
        awaitTask(state->startLocalServerAndConnect(true, operation), 20s);

        EXPECT_TRUE(state->llmReady());
        EXPECT_EQ(state->llmStatusText(), QStringLiteral("Локальная LLM запущена и готова."));
        EXPECT_EQ(state->errorBanner(), c.error);
        EXPECT_EQ(state->infoBanner(), c.info);
        awaitTask(state->disconnectLlm(), 20s);
        state.reset();
    }
}

} // namespace
} // namespace nuv::test
