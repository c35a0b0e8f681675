// The settings dialog's draft, pages, save and reconnect, on a real
// workspace with its configuration in a temporary storage folder.

#include "editors/settings_dialog_state.h"

#include "editors/editors_test_support.h"
#include "editors/settings_texts.h"

#include "fakes/http_test_server.h"
#include "llm/server_processes.h"
#include "support/free_port.h"
#include "support/native_path.h"
#include "support/qt_printers.h"
#include "support/server_timings.h"
#include "support/test_process_control.h"
#include "support/test_processes.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>

#include <QCoro/QCoroTimer>

#include <nlohmann/json.hpp>

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;
using test::HttpTestServer;
using test::ScriptedReply;

// The fixture the dialog tests build on. A test prepares the workspace's configuration, opens a
// SettingsDialogState on it, edits the draft through the setters, and then compares three places:
// the draft, the workspace in memory and the stored file. Edits stay in the draft until
// saveSettings() succeeds, so checks on the workspace before that point must still see the old
// values. SettingsDialogRunTest and LocalServerSaveTest derive from it and go through
// runSettingsDialog(), which also covers the reconnect after a save.
class SettingsDialogStateTest : public test::WorkspaceTest {
protected:
    // Parses the stored text anew at each call, so a call after a save sees the new content. Text
    // that is not valid JSON gives an empty object, and lookups in it fall back to their defaults;
    // a check for false therefore needs a default of true to notice a missing key.
    QJsonObject storedJson() const { return QJsonDocument::fromJson(storedConfig()).object(); }

    // Counts the dialog's rebuild requests.
    int rebuilds = 0;
    // Connects after the state is built, so signals sent while it is being opened are not counted.
    // The counter is not reset by a second open(), which is why tests compare it with a value
    // taken before. The connection captures the fixture, so the state must not outlive it; the
    // tests keep it in a local variable.
    std::unique_ptr<SettingsDialogState> open(SettingsDialogOptions options = {})
    {
        auto state = openState(std::move(options));
        QObject::connect(state.get(), &SettingsDialogState::changed, [this] { ++rebuilds; });
        return state;
    }

    // The result the state asked the dialog to close with, if any.
    static std::shared_ptr<std::optional<bool>> closeResultOf(SettingsDialogState &state)
    {
        // Three outcomes are told apart: empty while the state has not asked to close, true after
        // a save, false after a cancel. The lambda shares ownership of the result, so it stays
        // valid for as long as either the test or the connection exists.
        auto result = std::make_shared<std::optional<bool>>();
        QObject::connect(&state, &SettingsDialogState::closeRequested, [result](bool ok) { *result = ok; });
        return result;
    }
};

TEST_F(SettingsDialogStateTest, OpeningCopiesTheWorkspaceIntoTheDraftAndTheFields)
{
    startWorkspace();
    // The configuration is changed before open(), because the state copies its values at opening.
    // Each value here differs from what the other tests see as a default, so a field that was not
    // copied shows up in the comparison.
    useConfig([](AppConfig &config) {
        config.llmSettings.provider = LlmProvider::external;
        config.llmSettings.externalServerUrl = QStringLiteral("http://models.example:8000/v1");
        config.llmSettings.externalModel = QStringLiteral("qwen");
        config.llmSettings.apiKey = QStringLiteral("key-1");
        config.llmServerConfig.port = 9000;
        config.llmServerConfig.ctxSize = 65536;
        config.resultsRoot = QStringLiteral("/srv/results");
    });

    auto state = open();

    EXPECT_EQ(state->draftSettings(), workspace->llmSettings());
    EXPECT_EQ(state->draftServerConfig(), workspace->appConfig().llmServerConfig);
    EXPECT_EQ(state->draftResultsRoot(), "/srv/results");
    EXPECT_EQ(state->texts().externalUrl, "http://models.example:8000/v1");
    EXPECT_EQ(state->texts().externalModel, "qwen");
    EXPECT_EQ(state->texts().apiKey, "key-1");
    EXPECT_EQ(state->texts().port, "9000");
    EXPECT_EQ(state->texts().ctxSize, "65536");
    // The thread count was not set above, so the field shows the value the workspace already had.
    // The same goes for the download address: with none configured, the field is filled with
    // defaultModelDownloadUrl().
    EXPECT_EQ(state->texts().threads, "6");
    EXPECT_EQ(state->texts().downloadUrl, defaultModelDownloadUrl());
    EXPECT_EQ(state->pageIndex(), 0);

    useConfig(
        [](AppConfig &config) { config.modelDownloadUrl = QStringLiteral("https://mirror.example/m.gguf"); });
    // A second state is opened because the first one keeps the values it copied; the changed
    // address can only be seen by a new opening.
    EXPECT_EQ(open()->texts().downloadUrl, "https://mirror.example/m.gguf");
}

TEST_F(SettingsDialogStateTest, TheLockOfTheLocalPagesFollowsTheCheckAtOpening)
{
    // An empty verdict stands for a check that could not be made. An empty message means the local
    // pages are open; a filled one is both the reason for the lock and the exact notice navigate()
    // must return.
    struct Case {
        const char *name;
        bool developMode;
        std::optional<SystemCheckResult> verdict;
        std::optional<QString> message;
    };
    // Two reasons, to pin how they are joined: "A" and "B" must come out as "A; B" at the end of
    // the notice. The "minimal" case below has a reason too but does not lock, so it is the status
    // that decides, not the presence of reasons.
    const SystemCheckResult none{QStringLiteral("none"), {QStringLiteral("A"), QStringLiteral("B")}};
    const QList<Case> cases = {
        {"supported", false, SystemCheckResult{QStringLiteral("ok"), {}}, std::nullopt},
        {"minimal", false, SystemCheckResult{QStringLiteral("minimal"), {QStringLiteral("slow")}},
         std::nullopt},
        {"unsupported", false, none, "Данный компьютер не поддерживает запуск локальных моделей: A; B"},
        {"no library", false, std::nullopt,
         "Не удалось выполнить проверку системы: библиотека не найдена или недоступна."},
        {"develop mode, no library", true, std::nullopt, std::nullopt},
    };
    startWorkspace();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useConfig([&](AppConfig &config) { config.developMode = c.developMode; });
        // The order matters: the verdict is put in place first, then the check runs to its end,
        // and only then is the dialog opened, because the lock is taken from the check's result at
        // opening.
        workspacePorts.verdict = c.verdict;
        awaitTask(workspace->checkSystemCapabilities());
        auto state = open();
        const bool locked = c.message.has_value();
        EXPECT_EQ(state->localServerLocked(), locked);
        EXPECT_EQ(state->modelPageLocked(), locked);
        for (int page : {SettingsDialogState::localServer, SettingsDialogState::modelSelection}) {
            // Each attempt starts from the server selection, so that page 0 after a locked attempt
            // means the navigation was refused, and the target page after an open one means this
            // very call moved there.
            state->navigate(SettingsDialogState::serverSelection);
            const std::optional<QString> notice = state->navigate(page);
            EXPECT_EQ(notice, c.message);
            EXPECT_EQ(state->pageIndex(), locked ? 0 : page);
        }
    }
}

TEST_F(SettingsDialogStateTest, ACheckStillRunningAtOpeningLocksForTheWholeOpening)
{
    test::Gate gate;
    // The check waits at this gate, which belongs to the test body. It must therefore outlive the
    // check, and awaiting the check further down makes sure of that.
    workspacePorts.checkGate = &gate;
    WorkspaceServices given = services();
    QDir().mkpath(given.runtimeDirectory);
    workspace = std::make_unique<PostprocessingScreenState>(given, workspacePorts);
    awaitTask(workspace->initialize());
    // A QCoro task starts running when it is called, not when it is awaited. The check thus runs
    // as far as the gate right here, and the workspace already reports it as running on the next
    // line.
    QCoro::Task<> check = workspace->checkSystemCapabilities();
    ASSERT_TRUE(workspace->systemCheckRunning());

    // The dialog is opened while the check is held, and the gate is released only afterwards. The
    // assertions below then show that the finished check does not lift the lock of a dialog that
    // is already open.
    auto state = open();
    gate.release();
    awaitTask(std::move(check));
    ASSERT_FALSE(workspace->systemCheckRunning());

    EXPECT_TRUE(state->localServerLocked());
    EXPECT_EQ(state->navigate(SettingsDialogState::localServer), "Выполняется проверка системы...");
    EXPECT_EQ(state->pageIndex(), 0);
    // Choosing the local back-end is still taken, with the lock as its warning.
    state->changeProvider(LlmProvider::local);
    // The lock bars the pages, not the choice: the draft takes the local provider and the same
    // text that navigate() returned becomes the provider's warning.
    EXPECT_EQ(state->draftSettings().provider, LlmProvider::local);
    EXPECT_EQ(state->providerWarning(), "Выполняется проверка системы...");
}

TEST_F(SettingsDialogStateTest, NavigationMovesBetweenPagesAndKeepsTheFields)
{
    startWorkspace();
    auto state = open();
    state->setExternalUrlText(QStringLiteral("http://typed/v1"));
    // A text that is no number stays in the field as typed. Its error must also still be there
    // after all the page changes below, since pages are rebuilt from the state's texts.
    state->setPortText(QStringLiteral("12ab"));
    for (int page : {5, 4, 3, 2, 1, 0}) {
        EXPECT_EQ(state->navigate(page), std::nullopt);
        EXPECT_EQ(state->shownPage(), page);
    }
    EXPECT_EQ(state->navigate(9), std::nullopt);
    EXPECT_EQ(state->shownPage(), 0); // out of range: the server selection
    EXPECT_EQ(state->texts().externalUrl, "http://typed/v1");
    EXPECT_EQ(state->texts().port, "12ab");
    EXPECT_EQ(state->portError(), "1–65535");
}

TEST_F(SettingsDialogStateTest, SyncTakesTheFieldTextsIntoTheDraftAndClamps)
{
    // The first three members are typed into the fields; the other three are what the draft must
    // hold after syncDraft().
    struct Case {
        QString host, port, ctx;
        QString draftHost;
        int draftPort, draftCtx;
    };
    // A number outside the range is moved to the nearest bound: port 70000 becomes 65535, 0 and -8
    // become 1, and a context of 1000 becomes 1024. Text that is no number, such as "abc", "32K"
    // or an empty field, leaves the value from opening, 8888 or 49152. The twenty-digit port does
    // not fit in 64 bits and must still end at 65535 rather than count as no number.
    const QList<Case> cases = {
        {"", "70000", "1000", "127.0.0.1", 65535, 1024},
        {"  10.0.0.5 ", " 9000 ", "65536", "10.0.0.5", 9000, 65536},
        {"host", "abc", "", "host", 8888, 49152},
        {"host", "0", "999999999999999", "host", 1, 131072},
        {"host", "-8", "32K", "host", 1, 49152},
        {"host", "99999999999999999999", "40960", "host", 65535, 40960},
    };
    startWorkspace();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host.toStdString() + "|" + c.port.toStdString() + "|" + c.ctx.toStdString());
        // A new state for each case, so that the values kept on unreadable input are the ones from
        // opening and not leftovers of the case before.
        auto state = open();
        state->setHostText(c.host);
        state->setPortText(c.port);
        state->setCtxSizeText(c.ctx);
        state->setExternalUrlText(QStringLiteral(" http://x/v1 "));
        state->syncDraft();
        EXPECT_EQ(state->draftServerConfig().host, c.draftHost);
        EXPECT_EQ(state->draftServerConfig().port, c.draftPort);
        EXPECT_EQ(state->draftServerConfig().ctxSize, c.draftCtx);
        // The local address is derived from host and port, so syncDraft() has to renew it after
        // taking both. A stale address would point the client at a place where the server does not
        // listen.
        EXPECT_EQ(state->draftSettings().localServerUrl, state->draftServerConfig().apiUrl());
        EXPECT_EQ(state->draftSettings().externalServerUrl, " http://x/v1 "); // trimmed only at save
    }
}

TEST_F(SettingsDialogStateTest, ProviderWarnings)
{
    // The two paths are put into the configuration before opening, while the two external values
    // are typed into the fields. The warning must see both kinds of source.
    struct Case {
        const char *name;
        LlmProvider provider;
        QString serverPath, modelPath, externalUrl, externalModel;
        std::optional<QString> warning;
    };
    // For each provider that needs settings, one case per missing value and one complete case.
    // Missing values are mostly given as spaces, because a blank text counts as not filled in. The
    // cloud needs none of the four values and has no warning even when all are empty.
    const QList<Case> cases = {
        {"cloud", LlmProvider::kvor, "", "", "", "", std::nullopt},
        {"local without server", LlmProvider::local, "  ", "m.gguf", "", "",
         "Укажите путь к llama-server.exe в разделе „Локальный сервер\"."},
        {"local without model", LlmProvider::local, "bin/llama-server", " ", "", "",
         "Выберите модель в разделе „Выбор модели\"."},
        {"local complete", LlmProvider::local, "bin/llama-server", "m.gguf", "", "", std::nullopt},
        {"external without URL", LlmProvider::external, "", "", "   ", "m",
         "Укажите URL сервера в разделе „Внешний провайдер\"."},
        {"external without model", LlmProvider::external, "", "", "http://x/v1", "",
         "Укажите название модели в разделе „Внешний провайдер\"."},
        {"external complete", LlmProvider::external, "", "", "http://x/v1", "m", std::nullopt},
    };
    startWorkspace();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        useConfig([&](AppConfig &config) {
            config.llmServerConfig.serverPath = c.serverPath;
            config.llmServerConfig.modelPath = c.modelPath;
        });
        auto state = open();
        // The typed texts count for the warning without a call of syncDraft() in between, so the
        // operator sees it change while typing.
        state->setExternalUrlText(c.externalUrl);
        state->setExternalModelText(c.externalModel);
        state->changeProvider(c.provider);
        EXPECT_EQ(state->providerWarning(), c.warning);
        EXPECT_EQ(state->draftSettings().provider, c.provider);
    }
}

TEST_F(SettingsDialogStateTest, ChangingTheProviderClearsTheWorkspaceErrorBanner)
{
    startWorkspace();
    workspace->setBanners(QStringLiteral("ошибка"), QStringLiteral("предупреждение"), std::nullopt);
    auto state = open();
    // Choosing a provider acts on the workspace at once in one respect: the error banner goes,
    // without waiting for a save. The warning banner must be left alone.
    state->changeProvider(LlmProvider::kvor);
    EXPECT_EQ(workspace->errorBanner(), std::nullopt);
    EXPECT_EQ(workspace->warningBanner(), "предупреждение");
    EXPECT_EQ(workspace->llmSettings().provider, LlmProvider::kvor); // the workspace waits for the save
}

// ---------------------------------------------------------------------------
// Local server page

TEST_F(SettingsDialogStateTest, LocalServerFieldsTakeOnlyValuesInTheirRanges)
{
    // The draft value is the one expected after typing into a newly opened dialog. When it equals
    // the default, 49152 or 8888, only the error tells whether the text was taken or refused.
    struct Case {
        const char *field;
        QString text;
        int draft; // after typing, from the default
        std::optional<QString> error;
    };
    // Typing is stricter than syncDraft(): a value out of range is refused and the draft stays as
    // it was, where syncDraft() would clamp it. Port 65536 leaves 8888 here. The bounds are
    // inclusive, so 32768 and 131072 pass and 32767 and 131073 do not. A leading zero is refused
    // although 049152 equals a permitted number, spaces around a number are accepted, and an empty
    // field shows no error.
    const QList<Case> cases = {
        {"ctx", "131072", 131072, std::nullopt}, {"ctx", "131073", 49152, "32K–128K"},
        {"ctx", "32767", 49152, "32K–128K"},     {"ctx", "32768", 32768, std::nullopt},
        {"ctx", "049152", 49152, "32K–128K"},    {"ctx", "", 49152, std::nullopt},
        {"ctx", "много", 49152, "32K–128K"},     {"port", "0", 8888, "1–65535"},
        {"port", "65536", 8888, "1–65535"},      {"port", "1", 1, std::nullopt},
        {"port", "65535", 65535, std::nullopt},  {"port", "", 8888, std::nullopt},
        {"port", " 8080 ", 8080, std::nullopt},  {"port", "80 80", 8888, "1–65535"},
    };
    startWorkspace();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.text.toStdString());
        auto state = open();
        // The counter keeps counting across all cases of the loop, so only its growth within this
        // case says anything.
        const int before = rebuilds;
        // The view compares the characters; comparing the two char pointers directly would compare
        // addresses.
        if (QByteArrayView(c.field) == "ctx") {
            state->setCtxSizeText(c.text);
            EXPECT_EQ(state->draftServerConfig().ctxSize, c.draft);
            EXPECT_EQ(state->ctxSizeError(), c.error);
        } else {
            state->setPortText(c.text);
            EXPECT_EQ(state->draftServerConfig().port, c.draft);
            EXPECT_EQ(state->portError(), c.error);
        }
        EXPECT_GT(rebuilds, before); // the error shows at once
    }

    auto state = open();
    // A host of spaces counts as empty: it gives the error and the earlier host stays in the
    // draft. A usable host is stored without its surrounding spaces and clears the error.
    state->setHostText(QStringLiteral("  "));
    EXPECT_EQ(state->hostError(), "Укажите");
    EXPECT_EQ(state->draftServerConfig().host, "127.0.0.1");
    state->setHostText(QStringLiteral(" 0.0.0.0 "));
    EXPECT_EQ(state->hostError(), std::nullopt);
    EXPECT_EQ(state->draftServerConfig().host, "0.0.0.0");
}

TEST_F(SettingsDialogStateTest, ContextChipsAndTheLargeContextWarning)
{
    startWorkspace();
    auto state = open();
    QStringList labels;
    // The labels count in units of 1024, so 32768 reads "32K" and 81920 reads "80K".
    for (int size : SettingsDialogState::contextPresets())
        labels.append(SettingsDialogState::contextPresetLabel(size));
    EXPECT_EQ(labels, QStringList({"32K", "40K", "48K", "64K", "80K"}));

    // A chip has to set the draft and the field text together; otherwise the next syncDraft()
    // would put the old text back over the chosen size.
    state->chooseContextPreset(81920);
    EXPECT_EQ(state->draftServerConfig().ctxSize, 81920);
    EXPECT_EQ(state->texts().ctxSize, "81920");
    // The warning begins above the largest preset, not at it: 81920 is still quiet and 81921 shows
    // it.
    EXPECT_FALSE(state->showsLargeContextWarning());
    state->setCtxSizeText(QStringLiteral("81921"));
    EXPECT_TRUE(state->showsLargeContextWarning());
    state->setCpuMoeOffload(true);
    state->setStopOnAppExit(false);
    EXPECT_TRUE(state->draftServerConfig().cpuMoeOffload);
    EXPECT_FALSE(state->draftServerConfig().stopOnAppExit);
}

TEST_F(SettingsDialogStateTest, TheCommandLinePreviewShowsTheDraft)
{
    startWorkspace();
    auto state = open();
    // Written out in full so that a change in the order, the names or the defaults of the server's
    // arguments shows up here. Without a chosen model a placeholder stands where the path would
    // be.
    const QString defaults =
        "llama-server --model <модель не выбрана> --host 127.0.0.1 --port 8888 --ctx-size 49152 "
        "--flash-attn auto --cache-type-k q4_0 --cache-type-v q4_0 --batch-size 4096 "
        "--ubatch-size 4096 --jinja --fit on --reasoning off";
    EXPECT_EQ(state->diagnosticsCommandLine(), defaults);
    state->setCpuMoeOffload(true);
    EXPECT_EQ(state->diagnosticsCommandLine(), defaults + " -cmoe"); // the flag the server is started with

    // A model path of nothing but spaces is treated like no path and gives the placeholder again.
    useConfig([](AppConfig &config) { config.llmServerConfig.modelPath = QStringLiteral("   "); });
    EXPECT_TRUE(open()->diagnosticsCommandLine().contains("--model <модель не выбрана> "));
    useConfig([](AppConfig &config) {
        config.llmServerConfig.modelPath = QStringLiteral("C:/Models/My Model.gguf");
    });
    // The path appears as it is, without quotes around its space: the preview is text to read,
    // with the arguments joined by spaces.
    EXPECT_TRUE(open()->diagnosticsCommandLine().contains("--model C:/Models/My Model.gguf --host"));
}

TEST_F(SettingsDialogStateTest, ResetRestoresTheDefaultsOnlyWhenConfirmed)
{
    startWorkspace();
    // Model path and thread count are set to values of their own because the reset must leave them
    // alone. It covers only context size, host, port, offload and stopping on exit.
    useConfig([](AppConfig &config) {
        config.llmServerConfig.modelPath = QStringLiteral("/m/model.gguf");
        config.llmServerConfig.threads = 12;
    });
    auto state = open();
    state->chooseContextPreset(81920);
    state->setHostText(QStringLiteral("0.0.0.0"));
    state->setPortText(QStringLiteral("9999"));
    state->setCpuMoeOffload(true);
    state->setStopOnAppExit(false);

    // The answers are given out one per confirmation, so each stage sets its own. First a refusal,
    // then a failing confirmation, and last a consent; the draft may change only at the third.
    dialogPorts.confirmAnswers = {false};
    awaitTask(state->confirmReset());
    EXPECT_EQ(state->draftServerConfig().port, 9999);
    // A confirmation that fails counts as "Отмена".
    dialogPorts.confirmFails = true;
    awaitTask(state->confirmReset());
    EXPECT_EQ(state->draftServerConfig().port, 9999);
    dialogPorts.confirmFails = false;

    dialogPorts.confirmAnswers = {true};
    awaitTask(state->confirmReset());
    // A reference into the state, so it shows the draft as it is after the reset.
    const LlmServerConfig &draft = state->draftServerConfig();
    EXPECT_EQ(draft.ctxSize, 49152);
    EXPECT_EQ(draft.host, "127.0.0.1");
    EXPECT_EQ(draft.port, 8888);
    EXPECT_FALSE(draft.cpuMoeOffload);
    EXPECT_TRUE(draft.stopOnAppExit);
    EXPECT_EQ(draft.modelPath, "/m/model.gguf");
    EXPECT_EQ(draft.threads, 12);
    // The field texts have to go back together with the draft. If only the draft were reset, the
    // fields would still show 81920 and 9999, and the next sync would take those again.
    EXPECT_EQ(state->texts().ctxSize, "49152");
    EXPECT_EQ(state->texts().host, "127.0.0.1");
    EXPECT_EQ(state->texts().port, "8888");
    // All three requests were recorded, the one that failed included. The last one is used to
    // check the wording.
    ASSERT_EQ(dialogPorts.confirmations.size(), 3);
    const ConfirmationRequest &asked = dialogPorts.confirmations.last();
    EXPECT_EQ(asked.title, "Сбросить настройки локального сервера?");
    EXPECT_EQ(asked.actionLabel, "Сбросить");
    EXPECT_EQ(asked.lines.size(), 3);
    // Nothing reached the workspace.
    EXPECT_EQ(workspace->appConfig().llmServerConfig.ctxSize, 49152);
    EXPECT_EQ(workspace->appConfig().llmServerConfig.port, 8888);
}

// ---------------------------------------------------------------------------
// Cloud page

TEST_F(SettingsDialogStateTest, CloudStatusBox)
{
    KvorDeviceStatus status;
    status.subscriptionStatus = QStringLiteral("active");
    // 23:30 UTC on 31 December is 02:30 on 1 January at three hours east, so the shown date must
    // be 01.01.2026. A conversion left out would show the year before.
    status.subscriptionExpiresAt = QDateTime(QDate(2025, 12, 31), QTime(23, 30), Qt::UTC);
    status.requestsLimit = 10;
    // 25 of 10 requests would fill the bar to 2.5; the fraction is capped at 1.0 while the text
    // keeps the true numbers.
    status.requestsUsed = 25;
    auto view = SettingsDialogState::cloudStatusViewOf(status, QTimeZone(3 * 3600));
    EXPECT_EQ(view.subscription, "Подписка активна");
    EXPECT_EQ(view.expiry, "Действует до: 01.01.2026");
    EXPECT_EQ(view.fraction, 1.0);
    EXPECT_EQ(view.requests, "Запросов использовано: 25 из 10");

    status.subscriptionStatus = QStringLiteral("expired");
    status.subscriptionExpiresAt.reset();
    // With a limit of zero there is nothing to divide by, so the view has no fraction at all
    // instead of 0 or 1. The text still gives both counts.
    status.requestsLimit = 0;
    status.requestsUsed = 3;
    // The time zone can be left to its default here, as there is no expiry date to convert.
    view = SettingsDialogState::cloudStatusViewOf(status);
    EXPECT_EQ(view.subscription, "Подписка неактивна");
    EXPECT_EQ(view.expiry, "Срок действия не указан");
    EXPECT_EQ(view.fraction, std::nullopt);
    EXPECT_EQ(view.requests, "Запросов использовано: 3 из 0");

    startWorkspace();
    EXPECT_FALSE(open()->cloudStatusView().has_value()); // not connected yet: an empty box
}

TEST_F(SettingsDialogStateTest, CloudButtonsAreBusyWhileTheirActionRuns)
{
    test::RefusingPort nowhere;
    startWorkspace();
    // Every cloud request goes to a port that refuses it, so both actions below fail. What counts
    // is that the busy state ends after a failure as well as after a success.
    useConfig([&](AppConfig &config) { config.kvorBaseUrl = nowhere.urlText(); });
    auto state = open();

    // The task is kept instead of awaited at once: it runs up to its first wait within the call,
    // so the busy flag can be checked while the request is still open.
    QCoro::Task<> refresh = state->refreshCloudStatus();
    EXPECT_TRUE(state->cloudBusy());
    awaitTask(std::move(refresh));
    EXPECT_FALSE(state->cloudBusy());
    EXPECT_EQ(workspace->errorBanner(), std::nullopt); // a refresh shows no error

    QCoro::Task<> account = state->openPersonalAccount();
    EXPECT_TRUE(state->cloudBusy());
    awaitTask(std::move(account));
    EXPECT_FALSE(state->cloudBusy());
    EXPECT_TRUE(workspace->errorBanner().has_value()); // the account page reports its own failure
    // The address of the account page comes from the service, so after a refused request there
    // must be no attempt to open a browser.
    EXPECT_TRUE(workspacePorts.openedUrls.isEmpty());
}

// A refresh that gets no status (the server is down) says why on the page
// and no longer shows the subscription it can no longer vouch for; the next
// refresh that gets one shows it again.
TEST_F(SettingsDialogStateTest, ARefreshWithoutAnswerSaysWhyInPlaceOfTheOldStatus)
{
    HttpTestServer server;
    // Identifier and token of a device, put into the secret store before the workspace starts, so
    // that the refresh can ask for this device's status.
    secrets.entries().insert(QStringLiteral("kvor.device_id"), QStringLiteral("dev-1"));
    secrets.entries().insert(QStringLiteral("kvor.device_token"), QStringLiteral("tok-1"));
    const ScriptedReply active = ScriptedReply::json(
        200, {{"device_id", "dev-1"}, {"subscription_status", "active"}, {"requests_limit", 10}});
    // Three answers in a row for the same path, used up one per refresh. An additional status
    // request, for example at opening, would take an answer meant for a later step and make the
    // checks below fail.
    server.enqueue("GET", "/api/v1/devices/status", active);
    server.enqueue("GET", "/api/v1/devices/status", ScriptedReply::json(503, {}));
    server.enqueue("GET", "/api/v1/devices/status", active);
    startWorkspace();
    useConfig([&](AppConfig &config) { config.kvorBaseUrl = server.urlText(); });
    auto state = open();

    awaitTask(state->refreshCloudStatus());
    ASSERT_TRUE(state->cloudStatusView().has_value());
    EXPECT_EQ(state->cloudStatusView()->subscription, QStringLiteral("Подписка активна"));
    EXPECT_FALSE(state->cloudStatusError());

    awaitTask(state->refreshCloudStatus());
    EXPECT_EQ(state->cloudStatusError(), QStringLiteral("Не удалось получить статус. Сервер КВОР перегружен. "
                                                        "Попробуйте через несколько минут."));
    // The status of the first refresh must be gone now. The page holds either a status or an
    // error, and the third refresh checks the way back: a new status clears the error.
    EXPECT_FALSE(state->cloudStatusView().has_value());
    EXPECT_EQ(workspace->errorBanner(), std::nullopt); // still only on the page

    awaitTask(state->refreshCloudStatus());
    EXPECT_FALSE(state->cloudStatusError());
    ASSERT_TRUE(state->cloudStatusView().has_value());
    EXPECT_EQ(state->cloudStatusView()->subscription, QStringLiteral("Подписка активна"));
}

// The cloud page's line for each way a refresh can fail: a sentence of its
// own, then the failure's sentences as the service's client words them.
TEST_F(SettingsDialogStateTest, TheFailedRefreshLineIsWholeSentences)
{
    HttpTestServer busy;
    // A default answer serves any number of requests, unlike a queued one. The detail in its body
    // must not appear on the page: the expected line is made from the kind of failure alone.
    busy.setDefault("GET", "/api/v1/devices/status", ScriptedReply::json(503, {{"detail", "overloaded"}}));
    // The ports are created before the table, which takes their addresses, and live until the loop
    // has ended, so the numbers stay reserved for the refusals that the cases expect.
    const test::RefusingPort closed;
    const test::HandshakeRefusingPort refusing;
    struct Case {
        const char *name;
        QString baseUrl;
        QString line;
    };
    const QList<Case> cases = {
        {"busy", busy.urlText(),
         QStringLiteral(
             "Не удалось получить статус. Сервер КВОР перегружен. Попробуйте через несколько минут.")},
        {"no connection", closed.urlText(),
         QStringLiteral(
             "Не удалось получить статус. Нет связи с сервером КВОР (сервер отклонил соединение).")},
        {"no secure connection", refusing.httpsUrlText(),
         QStringLiteral(
             "Не удалось получить статус. Ошибка защищенного соединения с сервером КВОР (не удалось "
             "установить защищенное соединение).")},
    };
    secrets.entries().insert(QStringLiteral("kvor.device_id"), QStringLiteral("dev-1"));
    secrets.entries().insert(QStringLiteral("kvor.device_token"), QStringLiteral("tok-1"));
    startWorkspace();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The base address is changed and a new dialog is opened for each case, so no error text
        // of the case before can satisfy the check.
        useConfig([&](AppConfig &config) { config.kvorBaseUrl = c.baseUrl; });
        auto state = open();
        awaitTask(state->refreshCloudStatus());
        EXPECT_EQ(state->cloudStatusError(), c.line);
    }
}

// What the top bar shows of the connection, and the settings in force.
struct Connection {
    bool ready = false;
    bool error = false;
    bool connecting = false;
    QString status;
    std::optional<QString> errorBanner;
    std::optional<QString> infoBanner;
    // The settings as a whole are part of the comparison, so a refresh that altered any compared
    // member of them fails the test, not just one that changed provider or automatic connection.
    LocalLlmSettings settings;
    bool operator==(const Connection &) const = default;
};

// GoogleTest finds this function through the namespace of Connection and uses it when a comparison
// fails; without it the output would be raw bytes. Of the settings it prints only the provider and
// the automatic connection, so two connections that print alike can still differ in another
// setting.
void PrintTo(const Connection &connection, std::ostream *out)
{
    *out << "ready " << connection.ready << ", error " << connection.error << ", connecting "
         << connection.connecting << ", status \"" << connection.status.toStdString() << "\", error banner \""
         << connection.errorBanner.value_or(QString()).toStdString() << "\", info banner \""
         << connection.infoBanner.value_or(QString()).toStdString() << "\", provider "
         << int(connection.settings.provider) << ", automatic connection " << connection.settings.autoConnect;
}

// "Обновить статус" shows the device's status on the page and nothing else:
// whether the service answers or not, the connection in force (another
// provider's failure, a ready cloud connection), its status line, the
// banners and the automatic connection in memory and in the file stay.
TEST_F(SettingsDialogStateTest, TheStatusRefreshTouchesOnlyThePage)
{
    test::RefusingPort closed;
    HttpTestServer cloud;
    secrets.entries().insert(QStringLiteral("kvor.device_id"), QStringLiteral("dev-1"));
    secrets.entries().insert(QStringLiteral("kvor.device_token"), QStringLiteral("tok-1"));
    const ScriptedReply active = ScriptedReply::json(
        200, {{"device_id", "dev-1"}, {"subscription_status", "active"}, {"requests_limit", 10}});
    startWorkspace();

    // Takes a copy of the workspace's connection at the moment of the call. The tests take one
    // before a refresh and compare it with another taken after.
    auto connection = [&] {
        return Connection{workspace->llmReady(),      workspace->llmError(),    workspace->llmConnecting(),
                          workspace->llmStatusText(), workspace->errorBanner(), workspace->infoBanner(),
                          workspace->llmSettings()};
    };
    // A missing key reads as false here, so the checks for true also prove that the flag is
    // present in the file.
    auto storedAutoConnect = [&] { return storedJson()["llm"].toObject()["auto_connect"].toBool(); };
    // Queues one answer for the refresh, opens a new dialog and returns it after the refresh has
    // ended, so the caller can still check what its page shows.
    auto refreshWith = [&](const ScriptedReply &reply) {
        cloud.enqueue("GET", "/api/v1/devices/status", reply);
        auto state = open();
        awaitTask(state->refreshCloudStatus());
        return state;
    };

    // The external provider at a closed address failed to connect ("Повторить").
    useConfig([&](AppConfig &config) {
        config.kvorBaseUrl = cloud.urlText();
        config.llmSettings.provider = LlmProvider::external;
        config.llmSettings.externalServerUrl = closed.urlText(QStringLiteral("/v1"));
        config.llmSettings.externalModel = QStringLiteral("qwen");
        config.llmSettings.autoConnect = true;
    });
    awaitTask(workspace->checkLlmConnection(true));
    ASSERT_TRUE(workspace->llmError());
    // The baseline is taken after the failed connection. It therefore holds the error state and
    // its texts, which a refresh of the cloud must not wipe even when the cloud answers well.
    const Connection failedExternal = connection();
    EXPECT_TRUE(refreshWith(active)->cloudStatusView().has_value());
    EXPECT_EQ(connection(), failedExternal);
    EXPECT_TRUE(refreshWith(ScriptedReply::json(503, {}))->cloudStatusError().has_value());
    EXPECT_EQ(connection(), failedExternal);
    EXPECT_TRUE(storedAutoConnect());

    // The cloud is connected and ready, as after "Отчет сформирован.".
    useConfig([&](AppConfig &config) {
        config.llmSettings.provider = LlmProvider::kvor;
        config.llmSettings.autoConnect = true;
    });
    // connectKvor() asks for the status itself and uses up this answer. The one for the refresh is
    // queued separately by refreshWith().
    cloud.enqueue("GET", "/api/v1/devices/status", active);
    awaitTask(workspace->connectKvor(true));
    ASSERT_TRUE(workspace->llmReady());
    const Connection readyCloud = connection();
    EXPECT_TRUE(refreshWith(ScriptedReply::json(503, {}))->cloudStatusError().has_value());
    EXPECT_EQ(connection(), readyCloud);
    EXPECT_TRUE(storedAutoConnect());
}

// ---------------------------------------------------------------------------
// Work folders

TEST_F(SettingsDialogStateTest, FolderLabelsAndChoices)
{
    // Folders as the platform's folder dialogs and Documents query give them.
#ifdef Q_OS_WIN
    const QString results = QStringLiteral("C:\\Users\\user\\work\\results\\2024");
    // The label keeps the last four parts of the path and puts "..." for the rest. A path with
    // fewer parts, such as the transcripts folder, is shown whole.
    const QString resultsLabel = QStringLiteral("...\\user\\work\\results\\2024");
    const QString transcripts = QStringLiteral("D:\\data\\transcripts");
#else
    const QString results = QStringLiteral("/home/user/work/results/2024");
    const QString resultsLabel = QStringLiteral(".../user/work/results/2024");
    const QString transcripts = QStringLiteral("/data/transcripts");
#endif
    startWorkspace();
    useConfig([results](AppConfig &config) { config.resultsRoot = results; });
    auto state = open();
    EXPECT_EQ(state->resultsFolderLabel(), resultsLabel);
    EXPECT_EQ(state->transcriptFolderLabel(), "Не выбрана (используется Documents)");

    const QString documents = test::nativePath(temp.filePath(QStringLiteral("Documents")));
    const QString recorder = test::nativePath(documents + QStringLiteral("/NUV_recorder"));
    QDir().mkpath(documents);
    // The query for the Documents folder is passed in as an option, so the test decides the answer
    // and does not depend on the folders of the account it runs under.
    auto withDocuments = open({.documentsFolder = [documents] { return std::optional(documents); }});
    EXPECT_EQ(withDocuments->defaultTranscriptFolder(), documents);
    // Once the recorder's own folder exists inside Documents, it is preferred over Documents
    // itself. A new dialog is opened after creating it so that the lookup is made again.
    QDir().mkpath(recorder);
    withDocuments = open({.documentsFolder = [documents] { return std::optional(documents); }});
    EXPECT_EQ(withDocuments->defaultTranscriptFolder(), recorder);
    EXPECT_EQ(withDocuments->transcriptFolderLabel(),
              QStringLiteral("Не выбрана (по умолчанию: ") + displayCompactPath(recorder) + ")");

    // One answer per folder dialog, in the order of the calls: the first is cancelled and must
    // leave the results folder unchanged, the second goes to the transcripts.
    dialogPorts.folderAnswers = {std::nullopt, transcripts};
    awaitTask(state->changeResultsFolder()); // cancelled
    EXPECT_EQ(state->draftResultsRoot(), results);
    // The folder dialog was opened at the results folder in use, which is recorded even though it
    // was then cancelled.
    EXPECT_EQ(dialogPorts.folderInitials.first(), results);
    awaitTask(state->changeTranscriptFolder());
    EXPECT_EQ(state->draftTranscriptSourceDirectory(), transcripts);
    EXPECT_EQ(state->transcriptFolderLabel(), transcripts);
    EXPECT_EQ(workspace->appConfig().transcriptSourceDirectory, std::nullopt); // a draft until saved
}

// ---------------------------------------------------------------------------
// Save and close

TEST_F(SettingsDialogStateTest, SaveHandsTheDraftToTheWorkspaceAndWritesTheFile)
{
    startWorkspace();
    useConfig([](AppConfig &config) { config.llmSettings.autoConnect = true; });
    auto state = open();
    auto closed = closeResultOf(*state);
    // The spaces and the closing slash are there to be removed: the normalized address checked
    // below has neither. Model name and key lose their spaces in the save as well.
    state->setExternalUrlText(QStringLiteral("  http://models.example:8000/v1/  "));
    state->setExternalModelText(QStringLiteral(" qwen "));
    state->setApiKeyText(QStringLiteral(" secret-key "));
    state->changeProvider(LlmProvider::external);
    // On typing, 70000 is refused and the draft keeps its port. The save then takes the field
    // texts once more with clamping, which is how 65535 reaches the workspace and the file.
    state->setPortText(QStringLiteral("70000"));
    state->chooseContextPreset(65536);
    dialogPorts.folderAnswers = {QStringLiteral("/data/results")};
    awaitTask(state->changeResultsFolder());

    awaitTask(state->saveSettings());

    // An empty optional is not equal to true, so this fails both when the dialog was cancelled and
    // when it did not ask to close.
    EXPECT_EQ(*closed, true);
    const LocalLlmSettings &settings = workspace->llmSettings();
    EXPECT_EQ(settings.provider, LlmProvider::external);
    EXPECT_EQ(settings.externalModel, "qwen");
    EXPECT_EQ(settings.apiKey, "secret-key");
    EXPECT_EQ(settings.normalizedBaseUrl(), "http://models.example:8000/v1");
    EXPECT_TRUE(settings.autoConnect); // kept as it was at opening
    EXPECT_EQ(workspace->appConfig().llmServerConfig.port, 65535);
    EXPECT_EQ(workspace->appConfig().llmServerConfig.ctxSize, 65536);
    EXPECT_EQ(workspace->appConfig().resultsRoot, "/data/results");

    const QJsonObject stored = storedJson();
    EXPECT_EQ(stored.value("llm").toObject().value("provider").toString(), "external");
    EXPECT_EQ(stored.value("llm_server").toObject().value("port").toInt(), 65535);
    // The key must go into the secret store and nowhere into the configuration file, so the whole
    // stored text is searched and not just one member.
    EXPECT_FALSE(storedConfig().contains("secret-key"));
    EXPECT_EQ(secrets.entries().value(QStringLiteral("llm.api_key")), "secret-key");
}

// The dialog does not edit automatic connection: a save keeps the flag in
// force, also when it was switched off while the dialog was open.
TEST_F(SettingsDialogStateTest, SaveKeepsTheAutomaticConnectionInForce)
{
    startWorkspace();
    useConfig([](AppConfig &config) { config.llmSettings.autoConnect = true; });
    auto state = open();
    // The flag is switched off after the dialog copied it as true. If the save wrote the copied
    // settings back unchanged, automatic connection would come on again against the operator's
    // last action.
    awaitTask(workspace->disconnectLlm());
    ASSERT_FALSE(workspace->llmSettings().autoConnect);

    awaitTask(state->saveSettings());

    EXPECT_FALSE(workspace->llmSettings().autoConnect);
    // The default of true makes a missing key fail as well: the file has to state false.
    EXPECT_FALSE(storedJson().value("llm").toObject().value("auto_connect").toBool(true));
}

TEST_F(SettingsDialogStateTest, AFailedSaveKeepsTheDialogOpenWithItsDraft)
{
    startWorkspace();
    auto state = open();
    auto closed = closeResultOf(*state);
    state->setExternalUrlText(QStringLiteral("http://typed/v1"));
    state->setPortText(QStringLiteral("9001"));
    // Writing is broken only after the dialog is open and edited, so the failure meets the save
    // itself.
    breakConfigWrites();

    awaitTask(state->saveSettings());

    EXPECT_FALSE(closed->has_value());
    EXPECT_TRUE(state->isOpen());
    ASSERT_TRUE(state->saveError().has_value());
    EXPECT_TRUE(state->saveError()->startsWith("Не удалось сохранить настройки: "))
        << state->saveError()->toStdString();
    // The operator's message carries the reason but no name of an exception class.
    EXPECT_FALSE(state->saveError()->contains("FileSystemException"));
    EXPECT_EQ(state->texts().externalUrl, "http://typed/v1");
    EXPECT_EQ(state->draftServerConfig().port, 9001);
    // The saving flag has to be cleared on failure too; if it stayed set, the dialog would look
    // busy and the second attempt below would have no clean start.
    EXPECT_FALSE(state->saving());

    // Once the file can be written again, the same draft saves and closes.
    ASSERT_TRUE(QDir(configFile()).removeRecursively());
    awaitTask(state->saveSettings());
    EXPECT_EQ(*closed, true);
    EXPECT_EQ(state->saveError(), std::nullopt);
    EXPECT_EQ(storedJson().value("llm_server").toObject().value("port").toInt(), 9001);
}

// The stored key is read only when the page of the external provider is
// shown: opening the dialog raises no password question of the store.
TEST_F(SettingsDialogStateTest, TheStoredKeyIsReadForItsPageAndOnlyAChangedKeyIsWritten)
{
    secrets.entries().insert(QStringLiteral("llm.api_key"), QStringLiteral("stored"));
    startWorkspace();
    auto state = open();
    auto closed = closeResultOf(*state);
    // Any page other than the external provider's must not touch the store: the field stays empty
    // and the count of reads stays at zero.
    state->navigate(SettingsDialogState::folders);
    EXPECT_EQ(state->texts().apiKey, "");
    EXPECT_EQ(secrets.reads(), 0);

    state->navigate(SettingsDialogState::externalProvider);
    // The key is read in the background after the page is shown, so the test waits for the loading
    // to end before it looks at the field.
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return !state->apiKeyLoading(); }));
    EXPECT_EQ(state->texts().apiKey, "stored");
    EXPECT_EQ(state->apiKeyNote(), std::nullopt);
    EXPECT_EQ(secrets.reads(), 1);
    // Leaving the page and coming back must not read again. A second read could raise the store's
    // question once more, and it could overwrite what the operator typed in the meantime.
    state->navigate(SettingsDialogState::serverSelection);
    state->navigate(SettingsDialogState::externalProvider);
    EXPECT_EQ(secrets.reads(), 1) << "read once";

    awaitTask(state->saveSettings());
    EXPECT_EQ(*closed, true);
    // The save compares the field with the key that was read. As they are equal, the store is left
    // alone, yet the workspace still receives the key it needs for connecting.
    EXPECT_EQ(secrets.writes(), 0) << "the unchanged key is not written again";
    EXPECT_EQ(workspace->llmSettings().apiKey, "stored");
}

// A store that cannot be reached: the page says so next to the key field, a
// save that leaves the key alone goes through, one that needs the store
// says why it cannot.
TEST_F(SettingsDialogStateTest, WithoutTheSecureStoreThePageAndTheSaveSayWhy)
{
    secrets.entries().insert(QStringLiteral("llm.api_key"), QStringLiteral("stored"));
    // Reads and writes both fail from the start, so neither loading the key for the page nor
    // saving a changed one can work.
    secrets.setFailReads(true);
    secrets.setFailWrites(true);
    startWorkspace();
    auto state = open();
    auto closed = closeResultOf(*state);
    state->navigate(SettingsDialogState::externalProvider);
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return !state->apiKeyLoading(); }));
    EXPECT_EQ(state->apiKeyNote(),
              QStringLiteral("Сохраненный ключ доступа не прочитан: системное хранилище ключей недоступно."));
    EXPECT_TRUE(state->apiKeyNoteIsWarning());
    EXPECT_EQ(state->texts().apiKey, "");

    // A key that differs from the one loaded has to be written, so this save depends on the store.
    // It fails, the dialog stays open, and the message speaks of the key and not of the
    // configuration file.
    state->setApiKeyText(QStringLiteral("new-key"));
    awaitTask(state->saveSettings());
    EXPECT_FALSE(closed->has_value());
    EXPECT_EQ(state->saveError(),
              QStringLiteral("Не удалось сохранить ключ доступа: системное хранилище ключей недоступно."));

    // Emptying the field brings it back to what it held after the failed read, so the key counts
    // as unchanged and the store is not needed. It must not be understood as a wish to delete: the
    // stored key, which the dialog could not see, is still there at the end.
    state->setApiKeyText(QString());
    state->setPortText(QStringLiteral("9001"));
    awaitTask(state->saveSettings());
    EXPECT_EQ(*closed, true);
    EXPECT_EQ(storedJson().value("llm_server").toObject().value("port").toInt(), 9001);
    EXPECT_EQ(secrets.entries().value(QStringLiteral("llm.api_key")), "stored") << "nothing wiped";
}

TEST_F(SettingsDialogStateTest, CancelDropsTheDraft)
{
    startWorkspace();
    // The stored bytes are kept whole, so the comparison after the cancel notices any rewrite of
    // the file, not only a changed port.
    const QByteArray before = storedConfig();
    auto state = open();
    auto closed = closeResultOf(*state);
    dialogPorts.folderAnswers = {QStringLiteral("/data/results")};
    awaitTask(state->changeResultsFolder());
    state->setPortText(QStringLiteral("9001"));

    state->cancel();

    // The value false, not an empty optional: the cancel must actively ask the dialog to close.
    EXPECT_EQ(*closed, false);
    EXPECT_EQ(storedConfig(), before);
    EXPECT_NE(workspace->appConfig().resultsRoot, "/data/results");
}

// ---------------------------------------------------------------------------
// Opening and the reconnect after a save

class SettingsDialogRunTest : public SettingsDialogStateTest {
protected:
    HttpTestServer server;

    void SetUp() override
    {
        SettingsDialogStateTest::SetUp();
        // Default answers for the two requests an external provider may get. Because they are
        // always available, a test that expects no connection cannot pass merely because the
        // server had nothing to say.
        server.setDefault("GET", "/v1/models", ScriptedReply::json(200, {{"data", {{{"id", "qwen"}}}}}));
        server.setDefault("POST", "/v1/chat/completions",
                          ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}}));
        startWorkspace();
    }

    // Opens the dialog, points the external provider at the test server and
    // saves.
    void saveExternalThroughTheDialog()
    {
        // The callback takes the part of the operator while the dialog is shown. The task of
        // saveSettings() is not kept: the coroutine runs on without it, and the wait is on
        // runSettingsDialog(), which ends after the dialog has closed and a reconnect, if there is
        // one, is done.
        dialogPorts.onSettingsShown = [this](SettingsDialogState &state) {
            state.setExternalUrlText(server.urlText(QStringLiteral("/v1")));
            state.setExternalModelText(QStringLiteral("qwen"));
            state.changeProvider(LlmProvider::external);
            state.saveSettings();
        };
        awaitTask(runSettingsDialog(*workspace, dialogPorts));
    }
};

TEST_F(SettingsDialogRunTest, WithoutAutomaticConnectionASaveConnectsNothing)
{
    saveExternalThroughTheDialog();

    EXPECT_EQ(dialogPorts.settingsDialogs, 1);
    EXPECT_EQ(workspace->llmSettings().provider, LlmProvider::external);
    // Not even a list of models is asked for: with automatic connection off, a save only stores
    // the choice.
    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_FALSE(workspace->llmReady());
}

TEST_F(SettingsDialogRunTest, WithAutomaticConnectionASaveReconnectsTheChosenBackEnd)
{
    useConfig([](AppConfig &config) { config.llmSettings.autoConnect = true; });
    // The workspace numbers its connection attempts. Comparing with the number from before the
    // save shows that there was exactly one reconnect, not two.
    const int operation = workspace->connectOperation();

    saveExternalThroughTheDialog();

    EXPECT_EQ(server.requestsTo("/v1/chat/completions").size(), 1);
    EXPECT_TRUE(workspace->llmReady());
    EXPECT_EQ(workspace->connectOperation(), operation + 1);
}

TEST_F(SettingsDialogRunTest, ClosingWithoutSavingReconnectsNothing)
{
    useConfig([](AppConfig &config) { config.llmSettings.autoConnect = true; });
    dialogPorts.onSettingsShown = [this](SettingsDialogState &state) {
        state.setExternalUrlText(server.urlText(QStringLiteral("/v1")));
        state.changeProvider(LlmProvider::external);
        // Automatic connection is on and a provider was chosen, so the cancel is the only reason
        // why nothing is connected here.
        state.cancel();
    };
    awaitTask(runSettingsDialog(*workspace, dialogPorts));

    EXPECT_TRUE(server.requests().isEmpty());
    EXPECT_EQ(workspace->llmSettings().provider, LlmProvider::kvor);
}

TEST_F(SettingsDialogRunTest, AClosingWorkspaceOpensNoDialog)
{
    awaitTask(workspace->onWindowClose());
    awaitTask(runSettingsDialog(*workspace, dialogPorts));
    EXPECT_EQ(dialogPorts.settingsDialogs, 0);
}

// The process control of the tests, whose stops of a server can be held:
// while holdStops is set, a stop waits at its check whether the process
// still runs.
class HoldingProcessControl : public test::TestProcessControl {
public:
    // Set and cleared by the test while a stop is under way. It must be cleared before the test
    // awaits anything that depends on the stop, or that wait runs into its time limit.
    bool holdStops = false;
    int stopChecks = 0; // how many began

    // Counts first and waits afterwards, so a growing stopChecks tells the test that a stop has
    // arrived and is being held. The short sleeps return to the event loop, which lets the test
    // and the workspace go on meanwhile. After the release the real answer of the base class is
    // given.
    QCoro::Task<bool> isProcessRunning(qint64 processId, std::chrono::milliseconds allowed) override
    {
        ++stopChecks;
        while (holdStops)
            co_await QCoro::sleepFor(1ms);
        co_return co_await test::TestProcessControl::isProcessRunning(processId, allowed);
    }
};

// The local back-end on the fake llama-server, which records its process id
// and arguments; a profile and a transcript for a report.
class LocalServerSaveTest : public SettingsDialogStateTest {
protected:
    // Shared between the fixture and the services of the workspace: the workspace asks it about
    // processes while the test holds and releases the stops through this pointer.
    std::shared_ptr<HoldingProcessControl> processControl = std::make_shared<HoldingProcessControl>();
    QString recordFile;

    void SetUp() override
    {
        SettingsDialogStateTest::SetUp();
        env.set("FAKE_LLAMA_SCENARIO", "serve");
        env.set("FAKE_LLAMA_LIFETIME_MS", "20000");
        // Variables that single tests set, or that the surrounding environment may hold, are
        // cleared here. The server process inherits the environment, so a leftover would change
        // how it behaves.
        for (const char *name : {"FAKE_LLAMA_REFUSE_MS", "FAKE_LLAMA_LOADING_MS", "FAKE_LLAMA_TOKEN_MS",
                                 "FAKE_LLAMA_STREAM_PIECES", "FAKE_LLAMA_HOLD_FILE"})
            env.unset(name);
        recordFile = temp.filePath(QStringLiteral("record.json"));
        env.set("FAKE_LLAMA_RECORD", recordFile.toUtf8());
    }

    void TearDown() override
    {
        // The base class cleans up first, then the recorded processes are killed. This catches
        // servers that a failed test left running, which would otherwise hold their ports until
        // their lifetime ends.
        SettingsDialogStateTest::TearDown();
        for (const qint64 pid : std::as_const(pids))
            test::killProcess(pid);
    }

    // A workspace whose local back-end is configured with automatic
    // connection on; the cloud's address refuses connections.
    void startLocalWorkspace()
    {
        WorkspaceServices given = services();
        given.processControl = processControl;
        given.serverTimings = test::testServerTimings();
        startWorkspace(given, WorkspaceTimings{.apiPollPause = 20ms});
        const QString modelPath = QDir(modelsFolder()).filePath(QStringLiteral("m.gguf"));
        // The file exists so that the configured model path leads somewhere; its four letters are
        // no real model, and the fake server does not need one.
        writeFile(modelPath, "GGUF");
        useConfig([&](AppConfig &config) {
            config.llmSettings.provider = LlmProvider::local;
            config.llmSettings.autoConnect = true;
            config.llmServerConfig.serverPath = QStringLiteral(NUV_FAKE_LLAMA_SERVER);
            config.llmServerConfig.modelPath = modelPath;
            // Asked for anew at each call, so the rounds of a looping test do not meet on a port
            // that the server of the round before may still hold.
            config.llmServerConfig.port = test::freePort();
            config.kvorBaseUrl = nowhere.urlText();
        });
    }

    // Starts the local server, owned, and waits until the back-end is ready.
    void connectLocalServer()
    {
        awaitTask(workspace->startLocalServerAndConnect(false), 20s);
        // A failed ASSERT leaves this helper but not the test that called it, so the tests carry
        // on and check the results they need themselves.
        ASSERT_TRUE(workspace->localServerManager().hasOwnedProcess())
            << workspace->llmStatusText().toStdString();
        ASSERT_TRUE(workspace->llmReady());
        notePid();
    }

    // Reports from the servers started from now on hold after their first
    // piece until releaseReports(): a save made meanwhile finds the report
    // running however long it takes on a busy machine.
    void holdReports()
    {
        writeFile(holdFile(), QByteArray());
        // A process gets its environment when it is started, so this has to be called before
        // connectLocalServer(); a server already running would not hold its reports.
        env.set("FAKE_LLAMA_HOLD_FILE", holdFile().toUtf8());
    }
    void releaseReports() { ASSERT_TRUE(QFile::remove(holdFile())); }
    QString holdFile() const { return temp.filePath(QStringLiteral("hold")); }

    // The process id of the server started last, as it recorded it.
    std::optional<qint64> serverPid() const
    {
        // The record may not exist yet, or may be only partly written. Both are read as an empty
        // object and give no process id, so a caller can poll until the server has recorded
        // itself.
        const QJsonObject record = serverRecord();
        if (!record.contains(QLatin1String("pid")))
            return std::nullopt;
        return record.value(QLatin1String("pid")).toInteger();
    }
    // The arguments the server received on its command line, taken from the same record. After a
    // restart the record is the new server's, which is how the tests prove that a changed setting
    // arrived.
    QStringList serverArguments() const
    {
        QStringList arguments;
        for (const auto value : serverRecord().value(QLatin1String("arguments")).toArray())
            arguments.append(value.toString());
        return arguments;
    }
    void notePid()
    {
        // Has to be called for a server before its successor starts, because the successor
        // overwrites the record and the earlier id could no longer be found for the clean-up. An
        // id already in the list is not added again.
        if (const auto pid = serverPid(); pid && !pids.contains(*pid))
            pids.append(*pid);
    }

    // A complete profile and a transcript, loaded into the workspace.
    void loadReportInputs()
    {
        const nlohmann::ordered_json profile{
            {"version", 2},
            {"name", "Проверка"},
            {"topics", nlohmann::ordered_json::array({{{"name", "Трудовая деятельность"}, {"note", ""}}})}};
        writeFile(QDir(processingProfilesDirectory()).filePath(QStringLiteral("p.json")),
                  QByteArray::fromStdString(profile.dump(2)));
        awaitTask(workspace->loadProcessingProfiles());
        const QString transcript = temp.filePath(QStringLiteral("беседа.nuv"));
        // The transcript has one JSON object per line: a header naming the format and its version,
        // then one line for each utterance.
        writeFile(transcript, R"({"_meta":{"format":"nuv_transcript","version":1}})"
                              "\n"
                              R"({"speaker":"1","text":"Где вы работали?"})"
                              "\n"
                              R"({"speaker":"2","text":"Водителем в такси."})");
        awaitTask(workspace->addSourcePaths({transcript}));
        // Checked here so that a later report that does not start cannot be due to a missing
        // profile or transcript.
        ASSERT_FALSE(workspace->readinessBlockReason());
    }

    // Opens the dialog, lets `edit` change the draft, saves; the returned
    // task ends once the reconnect after the save has ended.
    QCoro::Task<> saveThroughTheDialog(std::function<void(SettingsDialogState &)> edit = {})
    {
        // The edit is captured by value because the callback runs after this function may have
        // returned. The task is returned without being awaited, so a test can act while the save
        // or its reconnect is still going on.
        dialogPorts.onSettingsShown = [edit](SettingsDialogState &state) {
            if (edit)
                edit(state);
            state.saveSettings();
        };
        return runSettingsDialog(*workspace, dialogPorts);
    }

    test::RefusingPort nowhere;
    QList<qint64> pids; // servers started, for the clean-up

private:
    QJsonObject serverRecord() const
    {
        QFile file(recordFile);
        return file.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(file.readAll()).object()
                                              : QJsonObject();
    }
};

// The answer the fake server streams in that many pieces.
QString fakeAnswer(int pieces)
{
    // The parts repeat in turn: three pieces give "Привет, мир", and thirty give that text ten
    // times over without a separator. This must match what the fake server sends.
    const QString parts[] = {QStringLiteral("Привет"), QStringLiteral(", "), QStringLiteral("мир")};
    QString text;
    for (int i = 0; i < pieces; ++i)
        text += parts[i % 3];
    return text;
}

TEST_F(LocalServerSaveTest, ASaveWithAutomaticConnectionStopsAnOwnedLocalServerFirst)
{
    startLocalWorkspace();
    connectLocalServer();

    // The cloud back-end is chosen and saved: the owned server is stopped all
    // the same, then the cloud is connected with its errors shown.
    awaitTask(
        saveThroughTheDialog([](SettingsDialogState &state) { state.changeProvider(LlmProvider::kvor); }),
        20s);

    // The owned server has to be gone although the new provider has no use for it. The cloud then
    // fails because its address refuses connections, which makes the error banner the proof that a
    // connection was really tried.
    EXPECT_FALSE(workspace->localServerManager().hasOwnedProcess());
    EXPECT_EQ(workspace->llmSettings().provider, LlmProvider::kvor);
    EXPECT_FALSE(workspace->llmReady());
    EXPECT_TRUE(workspace->errorBanner().has_value());
}

// "Сохранить настройки" without a change of the server's settings, while a
// report streams from it: the server is neither restarted nor reconnected,
// and the report runs to its end. Picking the local back-end in the dialog
// while its server is up for another back-end finds it ready the same way.
TEST_F(LocalServerSaveTest, ASaveThatChangesNoServerSettingKeepsTheServerAndTheReport)
{
    // Pace and number of pieces, like the hold set up next, are read from the environment of the
    // server, so all three come before the start.
    env.set("FAKE_LLAMA_TOKEN_MS", "20");
    env.set("FAKE_LLAMA_STREAM_PIECES", "30");
    holdReports();
    startLocalWorkspace();
    connectLocalServer();
    loadReportInputs();
    const qint64 pid = serverPid().value();
    // Process id and connection number are noted before the save. A restart would change the
    // first, a mere reconnect the second, and neither may happen.
    const int operation = workspace->connectOperation();

    auto report = workspace->startGeneration();
    // Waiting for the first piece makes sure that the save meets a report that is already
    // streaming, not one that is still being prepared.
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return !workspace->resultText().isEmpty(); }));
    awaitTask(saveThroughTheDialog(), 20s);
    EXPECT_TRUE(workspace->generating()) << "the report runs on";
    // Released only after the check that the report was still running. In the other order the
    // report could end by itself before the save had been tested against it.
    releaseReports();
    awaitTask(std::move(report), 20s);

    EXPECT_EQ(workspace->reportEnd(), ReportEnd::complete);
    EXPECT_EQ(workspace->resultText(), fakeAnswer(30));
    EXPECT_EQ(workspace->infoBanner(), QStringLiteral("Отчет сформирован."));
    EXPECT_EQ(serverPid(), pid);
    EXPECT_TRUE(test::processRuns(pid));
    EXPECT_TRUE(workspace->llmReady());
    EXPECT_EQ(workspace->connectOperation(), operation) << "no reconnect";

    // The cloud is picked on the top bar (the server runs on), then the local
    // back-end again in the dialog.
    awaitTask(workspace->changeProvider(LlmProvider::kvor));
    ASSERT_FALSE(workspace->llmReady());
    awaitTask(
        saveThroughTheDialog([](SettingsDialogState &state) { state.changeProvider(LlmProvider::local); }),
        20s);
    EXPECT_EQ(serverPid(), pid);
    EXPECT_TRUE(workspace->llmReady());
    EXPECT_EQ(workspace->llmStatusText(), QStringLiteral("Локальная LLM запущена и готова."));
}

// A save that changes a setting the server was started with, while a report
// streams from it: the report is not cut; the operator is told that the
// settings take effect after it, and then the server starts anew with them.
TEST_F(LocalServerSaveTest, ASaveThatChangesTheServerWaitsForTheReportThenRestartsIt)
{
    env.set("FAKE_LLAMA_TOKEN_MS", "20");
    env.set("FAKE_LLAMA_STREAM_PIECES", "30");
    holdReports();
    startLocalWorkspace();
    connectLocalServer();
    loadReportInputs();
    const qint64 pid = serverPid().value();

    auto report = workspace->startGeneration();
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return !workspace->resultText().isEmpty(); }));
    // This save must not be awaited here. It ends after the restart, the restart waits for the
    // report, and the report is held by the test; awaiting now would block until the time limit.
    auto saving = saveThroughTheDialog([](SettingsDialogState &state) {
        state.navigate(SettingsDialogState::localServer);
        state.chooseContextPreset(65536);
    });
    ASSERT_TRUE(
        HttpTestServer::waitUntil([&] { return workspace->infoBanner() == kSettingsAfterReportNotice; }));
    // The new size is already in the configuration while the old process still serves the report:
    // saving and applying are two steps here.
    EXPECT_EQ(workspace->appConfig().llmServerConfig.ctxSize, 65536);
    EXPECT_TRUE(workspace->generating());
    EXPECT_EQ(serverPid(), pid);

    releaseReports();
    awaitTask(std::move(report), 20s);
    EXPECT_EQ(workspace->reportEnd(), ReportEnd::complete);
    EXPECT_EQ(workspace->resultText(), fakeAnswer(30));

    awaitTask(std::move(saving), 20s);
    // Noted after the restart, when the record belongs to the new server, so the clean-up knows
    // both processes.
    notePid();
    ASSERT_TRUE(serverPid());
    EXPECT_NE(*serverPid(), pid);
    EXPECT_TRUE(HttpTestServer::waitUntil([&] { return !test::processRuns(pid); }));
    const QStringList arguments = serverArguments();
    // The value follows its flag in the list. If the flag were missing, indexOf() would give -1
    // and the first argument would be compared, which fails the check just as it should.
    EXPECT_EQ(arguments.value(arguments.indexOf(QStringLiteral("--ctx-size")) + 1), QStringLiteral("65536"));
    EXPECT_TRUE(workspace->llmReady());
    EXPECT_EQ(workspace->llmStatusText(), QStringLiteral("Локальная LLM запущена и готова."));
    EXPECT_EQ(workspace->reportEnd(), ReportEnd::complete) << "the report stays as it ended";
}

// "Сформировать отчёт" while the local server starts (for "Подключить", or
// for the report itself), then a save that changes a setting the server is
// started with: the save stops that start and starts the server anew, and
// the report waits for the new start. It goes out once that start is ready;
// when that start fails, the report ends with the reason, never with the
// bare blame of the settings.
TEST_F(LocalServerSaveTest, AReportWaitingForALocalStartFollowsTheRestartASaveMakes)
{
    struct Case {
        const char *name;
        bool operatorConnects;       // "Подключить" first; else the report connects
        const char *restartScenario; // of the server the save starts
        bool sent;
    } cases[] = {
        {"Подключить, the new start is ready", true, "serve", true},
        {"Подключить, the new start fails", true, "crash", false},
        {"the report's start, the new start is ready", false, "serve", true},
        {"the report's start, the new start fails", false, "crash", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        env.set("FAKE_LLAMA_SCENARIO", "serve");
        // The delay keeps the first server in its loading phase long enough for the save to arrive
        // during the start.
        env.set("FAKE_LLAMA_LOADING_MS", "400"); // the first server loads for a while
        // Each round from the first start: no configuration of the round
        // before, no record of its server.
        QFile::remove(configFile());
        QFile::remove(recordFile);
        startLocalWorkspace();
        loadReportInputs();
        // Filled only in the rounds where the operator connects first. In the others the report
        // itself has to bring about the start.
        std::optional<QCoro::Task<>> connecting;
        if (c.operatorConnects)
            connecting = workspace->connectCurrentProvider();
        auto report = workspace->startGeneration();
        ASSERT_TRUE(workspace->reportPending());
        // The recorded id shows that the process has been launched, and the next line that it is
        // not ready yet. This is the moment in which the save has to strike.
        ASSERT_TRUE(HttpTestServer::waitUntil([&] { return serverPid().has_value(); }));
        ASSERT_TRUE(workspace->localServerStarting());
        notePid();
        const qint64 first = *serverPid();

        // Changed after the first server was launched and before the save, so it applies only to
        // the server that the save starts. That one also loads without delay.
        env.set("FAKE_LLAMA_SCENARIO", c.restartScenario);
        env.unset("FAKE_LLAMA_LOADING_MS");
        awaitTask(saveThroughTheDialog([](SettingsDialogState &state) {
                      state.navigate(SettingsDialogState::localServer);
                      state.chooseContextPreset(65536);
                  }),
                  20s);
        awaitTask(std::move(report), 20s);
        if (connecting)
            awaitTask(std::move(*connecting), 20s);
        notePid();
        // Whatever becomes of the second server, the first must not be left running beside it.
        EXPECT_TRUE(HttpTestServer::waitUntil([&] { return !test::processRuns(first); }));
        EXPECT_FALSE(workspace->reportPending());
        if (c.sent) {
            EXPECT_EQ(workspace->reportEnd(), ReportEnd::complete);
            EXPECT_EQ(workspace->resultText(), fakeAnswer(3));
            EXPECT_EQ(workspace->infoBanner(), QStringLiteral("Отчет сформирован."));
            EXPECT_EQ(workspace->errorBanner(), std::nullopt);
            const QStringList arguments = serverArguments();
            EXPECT_EQ(arguments.value(arguments.indexOf(QStringLiteral("--ctx-size")) + 1),
                      QStringLiteral("65536"));
        } else {
            EXPECT_TRUE(workspace->llmError());
            ASSERT_FALSE(workspace->llmStatusText().trimmed().isEmpty());
            // The banner has to end with the reason from the status line; the assertion before it
            // makes sure that this reason is not blank, or the comparison would accept the general
            // sentence alone.
            EXPECT_EQ(workspace->errorBanner(),
                      QStringLiteral("Не удалось подключиться к LLM. Проверьте настройки. ")
                          + workspace->llmStatusText());
            // The report was never sent, so it has no ending of its own, and the window stays on
            // the transcript with an empty result.
            EXPECT_EQ(workspace->reportEnd(), ReportEnd::none);
            EXPECT_EQ(workspace->documentMode(), DocumentMode::transcript);
            EXPECT_TRUE(workspace->resultText().isEmpty());
        }
        // The workspace closes properly before it is dropped, which gives it the chance to stop
        // its server. The next round then builds a new one from a clean start.
        awaitTask(workspace->onWindowClose(), 20s);
        workspace.reset();
    }
}

// "Сформировать отчёт" while a save's reconnect stops the ready local server
// to start it anew with a changed setting: the report does not go to the
// server being stopped; it waits for the new one and goes out on it.
TEST_F(LocalServerSaveTest, AReportAskedForDuringTheReconnectOfASaveWaitsForIt)
{
    startLocalWorkspace();
    connectLocalServer();
    loadReportInputs();
    const qint64 first = serverPid().value();

    // Set only now, with the server connected, so that the first stop to be held is the one made
    // by the save's reconnect.
    processControl->holdStops = true;
    auto saving = saveThroughTheDialog([](SettingsDialogState &state) {
        state.navigate(SettingsDialogState::localServer);
        state.chooseContextPreset(65536);
    });
    // From here on the reconnect is known to be inside the stop. A report started earlier would
    // meet the ready server, and one started later would meet the new one.
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return processControl->stopChecks > 0; }));
    auto report = workspace->startGeneration();
    EXPECT_TRUE(workspace->reportPending());
    // Released before either task is awaited: the save waits for the stop, and the report waits
    // for the save's reconnect.
    processControl->holdStops = false;

    awaitTask(std::move(saving), 20s);
    awaitTask(std::move(report), 20s);
    notePid();
    ASSERT_TRUE(serverPid());
    EXPECT_NE(*serverPid(), first);
    EXPECT_EQ(workspace->reportEnd(), ReportEnd::complete);
    EXPECT_EQ(workspace->resultText(), fakeAnswer(3));
    EXPECT_EQ(workspace->errorBanner(), std::nullopt);
    const QStringList arguments = serverArguments();
    EXPECT_EQ(arguments.value(arguments.indexOf(QStringLiteral("--ctx-size")) + 1), QStringLiteral("65536"));
}

// The external server's check or the cloud connection under way (the local
// server left running after a switch on the top bar), a report waiting for
// it, and a save of the settings: the save's reconnect stops the local
// server first, which takes a while, then connects anew. The connection
// under way is outdated at once and closes its request, and the report
// waits for the reconnect: it goes out once the new connection is ready, or
// ends with that connection's reason.
TEST_F(LocalServerSaveTest, AReportWaitingForACheckFollowsTheReconnectOfASave)
{
    HttpTestServer remote;
    const QByteArray cloudStatus = "/api/v1/devices/status";
    const QByteArray chat = "/v1/chat/completions";
    const ScriptedReply active = ScriptedReply::json(
        200, {{"device_id", "dev-1"}, {"subscription_status", "active"}, {"requests_limit", 10}});
    // The cloud answers a report with an event stream of one piece, "Отчет", followed by the mark
    // for the end of the stream.
    remote.setDefault("POST", "/api/v1/cloud/chat/completions",
                      ScriptedReply::eventStream(
                          ScriptedReply::sseData({{"choices", {{{"delta", {{"content", "Отчет"}}}}}}})
                          + "data: [DONE]\n\n"));
    secrets.entries().insert(QStringLiteral("kvor.device_id"), QStringLiteral("dev-1"));
    secrets.entries().insert(QStringLiteral("kvor.device_token"), QStringLiteral("tok-1"));

    struct Case {
        const char *name;
        LlmProvider provider;
        bool answers; // the reconnect's connection
    } cases[] = {
        {"external, the new check answers", LlmProvider::external, true},
        {"external, the new check fails", LlmProvider::external, false},
        {"cloud, the new connection is ready", LlmProvider::kvor, true},
        {"cloud, the new connection fails", LlmProvider::kvor, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool cloud = c.provider == LlmProvider::kvor;
        QFile::remove(configFile());
        startLocalWorkspace();
        // Replaces the refusing cloud address that startLocalWorkspace() has set, so that both
        // remote providers lead to the same test server.
        useConfig([&](AppConfig &config) {
            config.kvorBaseUrl = remote.urlText();
            config.llmSettings.externalServerUrl = remote.urlText(QStringLiteral("/v1"));
            config.llmSettings.externalModel = QStringLiteral("qwen");
        });
        loadReportInputs();
        connectLocalServer();
        // The local server was connected first and is still owned after this change of provider.
        // Without it the save's reconnect would have nothing to stop, and the test could not hold
        // it at that point.
        awaitTask(workspace->changeProvider(c.provider));
        ASSERT_TRUE(workspace->localServerManager().hasOwnedProcess());

        // The first connection gets no answer; the reconnect's gets this.
        remote.enqueue(cloud ? "GET" : "POST", cloud ? cloudStatus : chat,
                       ScriptedReply::json(200, {}).stallHead());
        // Meant for the second connection. The first must take the stalled answer queued above,
        // which is why that one is used up before this default comes into play.
        remote.setDefault("GET", cloudStatus,
                          c.answers ? active : ScriptedReply::json(500, {{"detail", "boom"}}));
        // For the external provider the check and the report use the same path; the stream flag in
        // the request tells them apart. A report gets its text in every round, while the check
        // succeeds or fails as the case demands. An empty return leaves the request to the other
        // answers set on the server.
        remote.setHandler([&](const test::RecordedRequest &request) -> std::optional<ScriptedReply> {
            if (request.path != chat)
                return std::nullopt;
            if (request.json().value("stream", false))
                return ScriptedReply::eventStream(
                    ScriptedReply::sseData({{"choices", {{{"delta", {{"content", "Отчет"}}}}}}})
                    + "data: [DONE]\n\n");
            return c.answers ? ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}})
                             : ScriptedReply::json(500, {});
        });
        // Counted before connecting, as the server keeps the requests of earlier rounds. One more
        // than this means that the first connection has sent its request and is now waiting.
        const qsizetype asked = remote.requests().size();
        auto connecting = workspace->connectCurrentProvider();
        ASSERT_TRUE(remote.waitForRequests(asked + 1));
        const int firstConnection = remote.requests().constLast().connection;
        auto report = workspace->startGeneration();
        ASSERT_TRUE(workspace->reportPending());

        processControl->holdStops = true;
        // The count of the earlier rounds is kept in the process control, so a stop made by this
        // save shows only as growth over this number.
        const int stopChecks = processControl->stopChecks;
        auto saving = saveThroughTheDialog();
        ASSERT_TRUE(HttpTestServer::waitUntil([&] { return processControl->stopChecks > stopChecks; }));
        EXPECT_TRUE(remote.waitForClientDisconnect(firstConnection)) << "the outdated connection closes";
        // Whatever still waited for an answer gets its end now.
        remote.dropOpenConnections();
        ASSERT_TRUE(HttpTestServer::waitUntil([&] { return !workspace->llmConnecting(); }));
        // Lets everything that became due with the end of the first connection run. If that end
        // also ended the report, it would show in the next check instead of slipping past it.
        QCoreApplication::processEvents();
        EXPECT_TRUE(workspace->reportPending()) << "the report waits for the reconnect";
        processControl->holdStops = false;

        // The save comes first because its reconnect decides the fate of the report. The task of
        // the outdated connection is awaited too, so that nothing of this round is still running
        // when the workspace is dropped.
        awaitTask(std::move(saving), 20s);
        awaitTask(std::move(report), 20s);
        awaitTask(std::move(connecting), 20s);
        EXPECT_FALSE(workspace->localServerManager().hasOwnedProcess());
        EXPECT_FALSE(workspace->reportPending());
        if (c.answers) {
            EXPECT_EQ(workspace->reportEnd(), ReportEnd::complete);
            EXPECT_EQ(workspace->resultText(), QStringLiteral("Отчет"));
            EXPECT_EQ(workspace->infoBanner(), QStringLiteral("Отчет сформирован."));
            EXPECT_EQ(workspace->errorBanner(), std::nullopt);
        } else {
            EXPECT_TRUE(workspace->llmError());
            ASSERT_FALSE(workspace->llmStatusText().trimmed().isEmpty());
            EXPECT_EQ(workspace->errorBanner(),
                      QStringLiteral("Не удалось подключиться к LLM. Проверьте настройки. ")
                          + workspace->llmStatusText());
            EXPECT_EQ(workspace->reportEnd(), ReportEnd::none);
            EXPECT_EQ(workspace->documentMode(), DocumentMode::transcript);
        }
        // The handler refers to the case of this round, so it is taken away before the next one
        // sets up its own workspace and connections.
        remote.setHandler({});
        awaitTask(workspace->onWindowClose(), 20s);
        workspace.reset();
    }
}

// A save that picks the cloud while a local start still checks the process
// table: the start ends with the server it launched, and the local start
// shows no more.
TEST_F(LocalServerSaveTest, ASaveThatPicksAnotherBackEndEndsALocalStartUnderWay)
{
    startLocalWorkspace();
    // Holds the start at its look through the running processes, that is, before it has launched a
    // server of its own.
    processControl->holdAnyServerCheck = true;
    auto starting = workspace->startLocalServerAndConnect(true);
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return processControl->anyServerChecks == 1; }));
    ASSERT_TRUE(workspace->localServerStarting());

    auto saving =
        saveThroughTheDialog([](SettingsDialogState &state) { state.changeProvider(LlmProvider::kvor); });
    // The save has already begun when the start is let go, so the start continues into a situation
    // where another provider has been chosen.
    processControl->holdAnyServerCheck = false;
    awaitTask(std::move(saving), 20s);
    awaitTask(std::move(starting), 20s);
    notePid();

    EXPECT_FALSE(workspace->localServerStarting());
    EXPECT_FALSE(workspace->localServerManager().hasOwnedProcess());
    // The start may have been given up before or after launching a process, depending on timing.
    // Without a record there is nothing to check; with one, the process has to end.
    if (const auto pid = serverPid()) {
        EXPECT_TRUE(HttpTestServer::waitUntil([&] { return !test::processRuns(*pid); }));
    }
    EXPECT_EQ(workspace->llmSettings().provider, LlmProvider::kvor);
}

} // namespace
} // namespace nuv
