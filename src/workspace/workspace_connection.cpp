// LLM connection control of the workspace: the three back-ends' connect and
// disconnect, the local server's start with its stages, ticker, API poll and
// warm-up, its stop and unexpected exit, and the cloud facade.

#include "base/errors.h"
#include "base/unicode_text.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/postprocessing_screen_state_p.h"
#include "workspace/workspace_text.h"

#include <QFileInfo>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <utility>

namespace nuv {

using namespace workspace_detail;

namespace {

constexpr int kLogTailLines = 40;
constexpr int kLogTailShown = 6;
constexpr double kTickerCeiling = 0.88;
constexpr double kTickerStep = 0.009;

const QString kKvorReady = QStringLiteral("Сервер Тарвел готов к работе.");
const QString kKvorInactive =
    QStringLiteral("Подписка на сервере Тарвел не активна. Оформите ее в личном кабинете.");
const QString kLocalReady = QStringLiteral("Локальная LLM запущена и готова.");

// A start that became outdated stops the process it launched: nothing will
// use it. Only when the workspace is closing or gone with stop-at-exit off is
// it left running, as every owned server is then.
QCoro::Task<> stopOutdatedLaunch(Self self, std::shared_ptr<LocalLlmServerManager> manager, quint64 launch,
                                 bool stopOnAppExit)
{
    if (launch == 0)
        co_return;
    const bool leaving = !self || self->disposed() || self->closing();
    if (leaving && !stopOnAppExit)
        co_return;
    co_await manager->stopLaunch(launch);
}

} // namespace

void PostprocessingScreenState::markConnected(const QString &message)
{
    llmReady_ = true;
    llmError_ = false;
    llmStatusText_ = message;
    // The status says it in any case; the banner only when it holds no
    // message about the operator's own work.
    const bool errorStands = errorBannerStands();
    if (!errorStands)
        errorBanner_.reset();
    if (!errorStands && !infoBannerStands())
        infoBanner_ = message;
}

void PostprocessingScreenState::clearConnectionError()
{
    if (!errorBannerStands())
        errorBanner_.reset();
}

void PostprocessingScreenState::markConnectionFailed(const QString &message, bool showErrors)
{
    llmReady_ = false;
    llmError_ = true;
    llmStatusText_ = message;
    if (showErrors)
        errorBanner_ = message;
}

int PostprocessingScreenState::takeConnectOperation()
{
    const int number = ++connectOperation_;
    // A connection check or cloud connection under way is outdated now: its
    // answer would change nothing, so its requests close at once.
    if (auto cancellation = std::exchange(connectionCancel_, nullptr))
        cancellation->cancel();
    // So is an earlier reconnect: what waits for it looks again.
    if (reconnectDone_)
        reconnectDone_->complete();
    reconnectOperation_ = number;
    reconnectDone_ = std::make_shared<RequestCompletion>();
    return number;
}

void PostprocessingScreenState::endReconnect(int operation)
{
    if (reconnectDone_ && reconnectOperation_ == operation)
        reconnectDone_->complete();
}

std::shared_ptr<LocalLlmServerManager> PostprocessingScreenState::serverManager()
{
    if (!localServerManager_) {
        localServerManager_ = std::make_shared<LocalLlmServerManager>(
            runtimeDirectory_, services_.processStarter,
            services_.processControl ? services_.processControl : defaultServerProcessControl(),
            services_.serverTimings);
    }
    return localServerManager_;
}

LocalLlmServerManager &PostprocessingScreenState::localServerManager()
{
    return *serverManager();
}

QList<ModelFileInfo> PostprocessingScreenState::scanAvailableModels() const
{
    return scanModelFiles(modelsDirectory());
}

// ---------------------------------------------------------------------------

QCoro::Task<> PostprocessingScreenState::connectCurrentProvider()
{
    errorBanner_.reset();
    infoBanner_.reset();
    notify();
    switch (llmSettings_.provider) {
    case LlmProvider::kvor:
        co_await connectKvor(true);
        break;
    case LlmProvider::local:
        co_await startLocalServerAndConnect(true);
        break;
    case LlmProvider::external:
        co_await checkLlmConnection(true);
        break;
    }
}

bool PostprocessingScreenState::connectionCalledOff(int operation, quint64 serial, LlmProvider provider)
{
    if (isCurrent(operation) && llmSettings_.provider == provider)
        return false;
    const bool newest = connectionSerial_ == serial;
    if (newest)
        connectionCancel_.reset();
    // The connecting look was this connection's, unless a newer one runs.
    if (newest && llmConnecting_) {
        llmConnecting_ = false;
        notify();
    }
    return true;
}

std::shared_ptr<PostprocessingScreenState::RequestCompletion>
PostprocessingScreenState::connectionUnderWay() const
{
    // The reconnect spans the stop of the old local server and the
    // connection it then makes.
    if (reconnectDone_ && reconnectDone_->isOpen() && isCurrent(reconnectOperation_))
        return reconnectDone_;
    if (localServerStarting_ && llmSettings_.provider == LlmProvider::local && localStartDone_
        && localStartDone_->isOpen())
        return localStartDone_;
    if (llmConnecting_ && connectionDone_ && connectionDone_->isOpen())
        return connectionDone_;
    return nullptr;
}

QCoro::Task<> PostprocessingScreenState::waitForConnectionInForce()
{
    Self self(this);
    std::shared_ptr<RequestCompletion> running = connectionUnderWay();
    while (running) {
        co_await RequestCompletion::wait(running, false);
        running = self && !self->gone() ? self->connectionUnderWay() : nullptr;
    }
}

QCoro::Task<> PostprocessingScreenState::connectForReport(bool connect)
{
    Self self(this);
    if (connect) {
        co_await connectCurrentProvider();
        if (!self || self->gone())
            co_return;
    }
    co_await self->waitForConnectionInForce();
}

QCoro::Task<> PostprocessingScreenState::checkLlmConnection(bool showErrors)
{
    Self self(this);
    if (llmSettings_.provider == LlmProvider::external && trimmed(llmSettings_.externalServerUrl).isEmpty()) {
        llmConnecting_ = false;
        markConnectionFailed(QStringLiteral("Укажите URL сервера в разделе „Внешний провайдер\"."),
                             showErrors);
        notify();
        co_return;
    }
    // A check that was called off (a disconnect, which also closes its
    // requests, another step that took a new operation number, a switch to
    // another back-end) changes nothing when its answer comes.
    const int number = connectOperation_;
    const LlmProvider provider = llmSettings_.provider;
    const quint64 serial = ++connectionSerial_;
    auto cancellation = std::make_shared<LlmRequestCancellation>();
    connectionCancel_ = cancellation;
    connectionDone_ = std::make_shared<RequestCompletion>();
    const RequestCompletion::CompleteOnExit ended(connectionDone_);
    llmConnecting_ = true;
    llmError_ = false;
    llmStatusText_ = QStringLiteral("Проверяем LLM...");
    notify();

    // The external provider's key is read from the secure store only now.
    LocalLlmSettings settings = llmSettings_;
    if (settings.provider == LlmProvider::external && !apiKeyKnown()) {
        co_await ensureApiKey();
        if (!self || self->gone() || self->connectionCalledOff(number, serial, provider))
            co_return;
        settings.apiKey = llmSettings_.apiKey;
    }
    const LocalLlmService service = llmService_;
    const bool running = co_await service.isRunning(settings, cancellation);
    if (!self || self->gone() || self->connectionCalledOff(number, serial, provider))
        co_return;
    if (connectionSerial_ == serial)
        connectionCancel_.reset();
    llmConnecting_ = false;
    if (running) {
        markConnected(QStringLiteral("Связь с сервером LLM установлена."));
    } else {
        const QString address =
            settings.provider == LlmProvider::local ? settings.localServerUrl : settings.externalServerUrl;
        markConnectionFailed(
            QStringLiteral("LLM-сервер по адресу ") + address + QStringLiteral(" недоступен."), showErrors);
    }
    notify();
}

// ---------------------------------------------------------------------------
// Cloud

std::shared_ptr<CloudLlmService> PostprocessingScreenState::kvorService()
{
    const QString baseUrl = KvorClient::normalizeBaseUrl(appConfig_.kvorBaseUrl);
    if (cloudService_ && cloudService_->client().baseUrl() == baseUrl)
        return cloudService_;
    cloudService_ = std::make_shared<CloudLlmService>(
        baseUrl, *services_.secretStore,
        services_.hwidSources ? KvorHwid(*services_.hwidSources) : KvorHwid(), services_.kvorTimeouts);
    return cloudService_;
}

CloudLlmService &PostprocessingScreenState::ensureKvorService()
{
    return *kvorService();
}

QCoro::Task<> PostprocessingScreenState::connectKvor(bool showErrors)
{
    Self self(this);
    // A connection that was called off (a disconnect, which also closes its
    // request, another step that took a new operation number, a switch to
    // another back-end) changes nothing when its answer comes.
    const int number = connectOperation_;
    const quint64 serial = ++connectionSerial_;
    auto cancellation = std::make_shared<LlmRequestCancellation>();
    connectionCancel_ = cancellation;
    connectionDone_ = std::make_shared<RequestCompletion>();
    const RequestCompletion::CompleteOnExit ended(connectionDone_);
    llmConnecting_ = true;
    llmReady_ = false;
    llmError_ = false;
    llmStatusText_ = QStringLiteral("Подключаем к серверу Тарвел...");
    kvorAccessProblem_.reset();
    notify();

    std::optional<KvorDeviceStatus> status;
    std::exception_ptr failure;
    try {
        auto service = kvorService();
        status = co_await service->connect(cancellation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->gone() || self->connectionCalledOff(number, serial, LlmProvider::kvor))
        co_return;
    if (connectionSerial_ == serial)
        connectionCancel_.reset();
    llmConnecting_ = false;
    if (!failure) {
        cloudDeviceStatus_ = status;
        cloudStatusFailure_.reset();
    } else {
        cloudStatusFailure_ = cleanError(failure);
    }
    if (!failure && status->isActive()) {
        markConnected(kKvorReady);
        notify();
        co_return;
    }
    if (!failure)
        kvorAccessProblem_ = kKvorInactive;
    else if (kvorAccessRefusal(failure))
        kvorAccessProblem_ = *cloudStatusFailure_;
    llmSettings_.autoConnect = false;
    markConnectionFailed(failure ? *cloudStatusFailure_ : kKvorInactive, showErrors);
    notify();
    {
        AppConfig next = configWithSettings(llmSettings_);
        co_await saveConfigQuietly(std::move(next));
    }
}

QCoro::Task<> PostprocessingScreenState::refreshCloudStatus()
{
    Self self(this);
    std::optional<KvorDeviceStatus> status;
    std::exception_ptr failure;
    try {
        auto service = kvorService();
        status = co_await service->connect();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->gone())
        co_return;
    if (failure) {
        cloudStatusFailure_ = cleanError(failure);
    } else {
        cloudDeviceStatus_ = status;
        cloudStatusFailure_.reset();
    }
    notify();
}

QCoro::Task<> PostprocessingScreenState::openKvorPersonalAccount()
{
    Self self(this);
    std::exception_ptr failure;
    try {
        auto service = kvorService();
        const QUrl address = co_await service->personalAccountUri();
        if (!self || self->gone())
            co_return;
        co_await ports_.openUrl(address);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self && !self->gone()) {
        errorBanner_ = cleanError(failure);
        notify();
    }
}

// ---------------------------------------------------------------------------
// Local server

QCoro::Task<> PostprocessingScreenState::startLocalServerAndConnect(bool showErrors,
                                                                    std::optional<int> operation)
{
    Self self(this);
    const int number = operation ? *operation : ++connectOperation_;

    auto refuse = [this, showErrors](const QString &message) {
        llmSettings_.autoConnect = false;
        markConnectionFailed(message, showErrors);
        notify();
    };

    const bool allowed = appConfig_.developMode || (systemCheck_ && systemCheck_->isSupported());
    if (!allowed) {
        if (!systemCheck_)
            refuse(QStringLiteral(
                "Не удалось выполнить проверку системы: библиотека не найдена или недоступна."));
        else
            refuse(QStringLiteral("Данный компьютер не поддерживает запуск локальных моделей: ")
                   + systemCheck_->warnings.join(QStringLiteral("; ")));
        {
            AppConfig next = configWithSettings(llmSettings_);
            co_await saveConfigQuietly(std::move(next));
        }
        co_return;
    }

    const LlmServerConfig server = appConfig_.llmServerConfig;
    auto manager = serverManager();
    std::optional<QString> precheck;
    if (trimmed(server.serverPath).isEmpty())
        precheck = QStringLiteral("Укажите путь к llama-server.exe в разделе „Локальный сервер\".");
    else if (scanAvailableModels().isEmpty())
        precheck = QStringLiteral("Нет доступных моделей. Загрузите модель в разделе „Выбор модели\".");
    else if (trimmed(server.modelPath).isEmpty())
        precheck = QStringLiteral("Выберите модель в разделе „Выбор модели\".");
    else if (!QFileInfo(manager->resolvePath(trimmed(server.modelPath))).isFile())
        precheck = QStringLiteral("Файл модели не найден. Выберите модель в разделе „Выбор модели\".");
    if (precheck) {
        refuse(*precheck);
        {
            AppConfig next = configWithSettings(llmSettings_);
            co_await saveConfigQuietly(std::move(next));
        }
        co_return;
    }

    localServerStarting_ = true;
    localServerStopping_ = false;
    localServerProgress_ = 0.04;
    localServerStage_ = kStagePreparing;
    llmReady_ = false;
    llmError_ = false;
    llmStatusText_ = QStringLiteral("Запускаем локальный LLM-сервер...");
    clearConnectionError();
    localStartConfig_ = server;
    localServerUp_ = false;
    notify();
    startLocalServerProgressTicker();
    localServerLogTail_.clear();

    // One local start at a time: this one waits until the one before it has
    // ended, so that an outdated start has stopped what it launched before
    // this one asks the manager for a server.
    const std::shared_ptr<RequestCompletion> previous = localStartDone_;
    localStartDone_ = std::make_shared<RequestCompletion>();
    const RequestCompletion::CompleteOnExit ended(localStartDone_);

    // Ends every path after the start began: the ticker belongs to the
    // newest operation only.
    auto stillCurrent = [&self, number] { return self && !self->gone() && self->isCurrent(number); };
    auto endTicker = [&self, number] {
        if (self && self->isCurrent(number))
            self->cancelProgressTicker();
    };
    // The start is for the local back-end: once the operator has picked
    // another one, its outcome leaves the connection state alone.
    auto forLocal = [&self] { return self->llmSettings_.provider == LlmProvider::local; };
    const LocalLlmSettings settings = llmSettings_;
    quint64 launch = 0; // the process this start launched
    // The way out once this start is no longer current: it ends the ticker
    // (when still its own) and stops the process this start launched.
    auto leaveOutdated = [&]() -> QCoro::Task<> {
        endTicker();
        return stopOutdatedLaunch(self, manager, launch, server.stopOnAppExit);
    };

    std::exception_ptr failure;
    try {
        if (previous && previous->isOpen()) {
            co_await RequestCompletion::wait(previous, false);
            if (!stillCurrent()) {
                endTicker();
                co_return;
            }
            localServerLogTail_.clear(); // lines of the process that start stopped
        }
        Self weak = self;
        LocalLlmServerManager::EventCallback onEvent = [weak](const LocalServerLogEvent &event) {
            if (weak)
                weak->handleLocalServerEvent(event);
        };
        LocalLlmServerManager::ExitCallback onExit = [weak](int exitCode) {
            if (weak)
                weak->handleLocalServerExit(exitCode);
        };
        LocalLlmServerManager::LogLineCallback onLogLine = [weak](const QString &line) {
            if (weak)
                weak->appendLogLine(line);
        };
        QCoro::Task<LocalServerStartResult> starting = manager->start(server, onEvent, onExit, onLogLine);
        const LocalServerStartResult result = co_await std::move(starting);
        launch = result.launch;
        if (!stillCurrent()) {
            co_await leaveOutdated();
            co_return;
        }
        if (result.started) {
            bool answered = false;
            for (int attempt = 0; attempt < timings_.apiPollAttempts; ++attempt) {
                if (!stillCurrent()) {
                    co_await leaveOutdated();
                    co_return;
                }
                const bool ok = co_await manager->testApi(server);
                if (!stillCurrent()) {
                    co_await leaveOutdated();
                    co_return;
                }
                if (ok) {
                    answered = true;
                    break;
                }
                if (!manager->hasOwnedProcess())
                    throw Exception(
                        QStringLiteral("Процесс llama-server аварийно завершился во время запуска."));
                co_await QCoro::sleepFor(timings_.apiPollPause);
            }
            if (!answered) {
                if (!stillCurrent()) {
                    co_await leaveOutdated();
                    co_return;
                }
                throw Exception(QStringLiteral("Локальный сервер не запустился за 3 минуты."));
            }
            raiseProgress(0.93);
            localServerStage_ = QStringLiteral("Подготовка модели…");
            if (forLocal())
                llmStatusText_ = QStringLiteral("Готовим локальную модель...");
            notify();
            co_await manager->warmupModel(server);
        } else {
            const LocalLlmService service = llmService_;
            const bool running = co_await service.isRunning(settings);
            if (stillCurrent() && !running)
                throw Exception(QStringLiteral("Локальный сервер найден, но модель не отвечает по адресу ")
                                + server.apiUrl() + u'.');
        }
        if (!stillCurrent()) {
            co_await leaveOutdated();
            co_return;
        }
        cancelProgressTicker();
        localServerStarting_ = false;
        localServerProgress_ = 1;
        // The server is up also when another back-end was picked meanwhile:
        // picking the local one again finds it ready.
        localServerUp_ = true;
        if (forLocal())
            markConnected(kLocalReady);
        notify();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    if (!stillCurrent()) {
        co_await leaveOutdated();
        co_return;
    }
    cancelProgressTicker();
    const QString message = cleanError(failure);
    const bool owned = manager->hasOwnedProcess();
    const bool local = forLocal();
    localServerStarting_ = false;
    localServerStopping_ = owned;
    localServerProgress_ = 0;
    if (local) {
        llmSettings_.autoConnect = false;
        markConnectionFailed(message, showErrors);
    }
    notify();
    if (local) {
        AppConfig next = configWithSettings(llmSettings_);
        co_await saveConfigQuietly(std::move(next));
    }
    LocalServerStopResult stop;
    stop.stopped = true;
    if (owned)
        stop = co_await manager->stop();
    if (!stillCurrent())
        co_return;
    localServerStopping_ = false;
    if (!stop.stopped && forLocal()) {
        llmStatusText_ = message + localServerStopFailedSuffix();
        if (showErrors)
            errorBanner_ = llmStatusText_;
    }
    notify();
}

void PostprocessingScreenState::appendLogLine(const QString &line)
{
    const QString text = trimmed(line);
    if (text.isEmpty())
        return;
    localServerLogTail_.append(text);
    while (localServerLogTail_.size() > kLogTailLines)
        localServerLogTail_.removeFirst();
}

QString PostprocessingScreenState::logTailSuffix() const
{
    if (localServerLogTail_.isEmpty())
        return {};
    return QStringLiteral(" Последние строки лога: ")
           + localServerLogTail_.mid(std::max<qsizetype>(0, localServerLogTail_.size() - kLogTailShown))
                 .join(QStringLiteral(" | "));
}

void PostprocessingScreenState::raiseProgress(double value)
{
    localServerProgress_ = std::max(localServerProgress_, value);
}

void PostprocessingScreenState::handleLocalServerEvent(const LocalServerLogEvent &event)
{
    if (gone() || !localServerStarting_)
        return;
    switch (event.kind) {
    case LocalServerLogEventKind::download: {
        const double share = std::clamp(event.percent.value_or(0) / 100.0, 0.0, 1.0);
        localServerStage_ = QStringLiteral("Загрузка файлов модели…");
        raiseProgress(0.4 * share);
        break;
    }
    case LocalServerLogEventKind::model:
        localServerStage_ = QStringLiteral("Открытие модели…");
        raiseProgress(0.12);
        break;
    case LocalServerLogEventKind::tensors: {
        const qint64 loaded = event.loaded.value_or(0);
        const qint64 total = event.total.value_or(1);
        localServerStage_ = QStringLiteral("Загрузка тензоров ") + QString::number(loaded) + u'/'
                            + QString::number(total) + QStringLiteral("…");
        raiseProgress(0.18
                      + 0.58 * (total == 0 ? 0.0 : static_cast<double>(loaded) / static_cast<double>(total)));
        break;
    }
    case LocalServerLogEventKind::vram:
        localServerStage_ = QStringLiteral("Подготовка памяти GPU…");
        raiseProgress(0.84);
        break;
    case LocalServerLogEventKind::listening:
        localServerStage_ = QStringLiteral("Прогрев модели…");
        raiseProgress(0.92);
        break;
    }
    notify();
}

void PostprocessingScreenState::handleLocalServerExit(int exitCode)
{
    if (gone() || localServerStopping_)
        return;
    // With the local back-end picked, a local start or check under way ends
    // silently at its next check. With another back-end picked the number
    // stays: a connection of that back-end under way is no concern of the
    // local server, and a local start left running there fails at its next
    // look at the server and, being no longer for the back-end in force,
    // leaves the connection state alone.
    if (llmSettings_.provider == LlmProvider::local)
        ++connectOperation_;
    cancelProgressTicker();
    localServerStarting_ = false;
    localServerProgress_ = 0;
    localServerUp_ = false;
    // With another back-end picked, the end of the local server is no
    // failure of the connection in force.
    if (llmSettings_.provider != LlmProvider::local) {
        notify();
        return;
    }
    llmSettings_.autoConnect = false;
    llmReady_ = false;
    llmError_ = true;
    const QString status =
        exitCode < 0 ? QStringLiteral("Локальный LLM-сервер неожиданно завершился во время запуска.")
                     : QStringLiteral("Локальный LLM-сервер завершился (код ") + QString::number(exitCode)
                           + QStringLiteral(").");
    llmStatusText_ = status + logTailSuffix();
    errorBanner_ = llmStatusText_;
    // A report that runs on the server breaks with it: this message, not the
    // broken stream's, tells what happened.
    if (request_ && request_->provider == LlmProvider::local)
        request_->serverEnded = true;
    notify();
    saveConfigQuietly(configWithSettings(llmSettings_));
}

void PostprocessingScreenState::startLocalServerProgressTicker()
{
    cancelProgressTicker();
    auto *timer = new QTimer(this);
    timer->setInterval(timings_.progressTick);
    connect(timer, &QTimer::timeout, this, [this] {
        if (gone() || !localServerStarting_)
            return;
        if (localServerProgress_ < kTickerCeiling) {
            localServerProgress_ = std::min(kTickerCeiling, localServerProgress_ + kTickerStep);
            notify();
        }
    });
    progressTimer_ = timer;
    timer->start();
}

void PostprocessingScreenState::cancelProgressTicker()
{
    if (progressTimer_) {
        progressTimer_->stop();
        progressTimer_->deleteLater();
        progressTimer_ = nullptr;
    }
}

QCoro::Task<> PostprocessingScreenState::stopOwnedLocalServer(int operation)
{
    Self self(this);
    cancelProgressTicker();
    auto manager = serverManager();
    // The server does not end while a client still reads a stream from it:
    // a report that runs on it is stopped first.
    if (request_ && request_->provider == LlmProvider::local && generating_)
        co_await stopGeneration();
    if (!self || self->gone())
        co_return;
    const bool owned = manager->hasOwnedProcess();
    localServerStarting_ = false;
    localServerStopping_ = owned;
    localServerUp_ = false;
    if (owned)
        localServerStage_ = QStringLiteral("Останавливаем локальную LLM…");
    notify();
    LocalServerStopResult result;
    result.stopped = true;
    if (owned)
        result = co_await manager->stop();
    if (!self || self->gone() || !self->isCurrent(operation))
        co_return;
    localServerStopping_ = false;
    localServerProgress_ = 0;
    if (result.stopped && result.forced) {
        llmStatusText_ = QStringLiteral("LLM выключена. Локальный сервер завершен принудительно.");
    } else if (result.stopped) {
        llmStatusText_ = QStringLiteral("LLM выключена");
    } else {
        llmError_ = true;
        llmStatusText_ = localServerNotStoppedStatus();
        errorBanner_ = llmStatusText_;
    }
    notify();
}

bool PostprocessingScreenState::localServerServes(const LlmServerConfig &config) const
{
    if (localServerStopping_ || !localStartConfig_ || !localServerManager_
        || !(localServerStarting_ || localServerUp_))
        return false;
    if (localServerManager_->hasOwnedProcess())
        return localServerManager_->ownedProcessStartedWith(config);
    // Nothing launched yet, or a server found answering: the start runs for
    // the same server, or that server answers at the same address.
    if (localServerStarting_)
        return localServerManager_->startSameServer(*localStartConfig_, config);
    return localStartConfig_->apiUrl() == config.apiUrl();
}

void PostprocessingScreenState::markLocalServerReady()
{
    llmReady_ = true;
    llmError_ = false;
    llmStatusText_ = kLocalReady;
}

void PostprocessingScreenState::resumeLocalServer()
{
    if (gone() || llmSettings_.provider != LlmProvider::local || localServerStarting_
        || !localServerServes(appConfig_.llmServerConfig))
        return;
    if (llmReady_ && !llmError_ && llmStatusText_ == kLocalReady)
        return;
    markLocalServerReady();
    notify();
}

bool PostprocessingScreenState::localReportRuns() const
{
    return request_ && request_->provider == LlmProvider::local;
}

QCoro::Task<> PostprocessingScreenState::waitForLocalReport()
{
    Self self(this);
    while (self && !self->gone() && self->localReportRuns()) {
        const std::shared_ptr<RequestCompletion> ended = self->request_->ended;
        co_await RequestCompletion::wait(ended, false);
    }
}

QCoro::Task<> PostprocessingScreenState::disconnectLlm()
{
    Self self(this);
    const int number = ++connectOperation_;
    // Nothing runs on under «LLM отключена.»: a report that waits for the
    // connection is called off with it, and one that streams is stopped.
    const bool reportCalledOff = callOffPendingReport();
    if (request_ && generating_) {
        co_await stopGeneration();
        if (!self || self->gone())
            co_return;
    }
    llmReady_ = false;
    llmError_ = false;
    llmStatusText_ = QStringLiteral("LLM отключена.");
    infoBanner_ = reportCalledOff ? kReportCalledOff : llmStatusText_;
    errorBanner_.reset();
    llmSettings_.autoConnect = false; // the settings in force and the file agree
    // A connection check or cloud connection under way is called off: its
    // requests close now.
    if (auto cancellation = std::exchange(connectionCancel_, nullptr)) {
        cancellation->cancel();
        llmConnecting_ = false;
    }
    notify();
    // A local start that runs after the operator picked another back-end is
    // ended here too, with what it launched.
    if (llmSettings_.provider == LlmProvider::local || localServerStarting_) {
        co_await stopOwnedLocalServer(number);
        if (!self || self->gone())
            co_return;
    }
    AppConfig next = configWithSettings(llmSettings_);
    co_await saveConfigQuietly(std::move(next));
}

QCoro::Task<> PostprocessingScreenState::changeProvider(LlmProvider provider)
{
    if (provider == llmSettings_.provider)
        co_return;
    // A report that has not gone out was for the back-end left: it is called
    // off, and the banner says so. A connection check or cloud connection
    // under way was for that back-end too: its requests close now. A local
    // start goes on, so that picking the local back-end again finds its
    // server.
    const bool reportCalledOff = callOffPendingReport();
    if (auto cancellation = std::exchange(connectionCancel_, nullptr))
        cancellation->cancel();
    llmSettings_ = effectiveSettings(llmSettings_.copyWith({.provider = provider}));
    llmError_ = false;
    llmReady_ = false;
    errorBanner_.reset();
    infoBanner_.reset();
    if (reportCalledOff)
        infoBanner_ = kReportCalledOff;
    llmStatusText_ = QStringLiteral("Провайдер изменен на ") + llmProviderName(provider);
    // Back to the local back-end while its server is up: it is ready, as
    // the server is.
    if (provider == LlmProvider::local && !localServerStarting_
        && localServerServes(appConfig_.llmServerConfig))
        markLocalServerReady();
    notify();
    try {
        AppConfig next = configWithSettings(llmSettings_);
        co_await saveConfig(std::move(next));
    } catch (...) {
    }
}

} // namespace nuv
