// The report request: readiness, system prompt with the template's style
// block, the model transcript, the stream from the chosen back-end with its
// end states, stop, the cloud queue and access dialogs, and the request-size
// estimate.

#include "base/background_work.h"
#include "base/errors.h"
#include "base/unicode_text.h"
#include "llm/llm_request_cancellation.h"
#include "workspace/postprocessing_screen_state.h"
#include "workspace/postprocessing_screen_state_p.h"
#include "workspace/workspace_text.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

namespace nuv {

using namespace workspace_detail;

namespace {

const QString kConnectFailed = QStringLiteral("Не удалось подключиться к LLM. Проверьте настройки.");
const QString kStopped = QStringLiteral("Генерация остановлена.");
const QString kDone = QStringLiteral("Отчет сформирован.");
const QString kCutAtLimit = QStringLiteral("Отчет обрезан: достигнут предел длины ответа модели.");
const QString kEmptyAnswer = QStringLiteral("LLM вернула пустой ответ.");
const QString kFailed = QStringLiteral("Не удалось сформировать отчет.");
const QString kNoCloudAccess = QStringLiteral("Нет доступа к серверу Тарвел.");
constexpr qint64 kRemoteTokenLimit = 80000;

} // namespace

// ---------------------------------------------------------------------------
// Readiness and estimate

bool PostprocessingScreenState::hasTranscriptForGeneration() const
{
    return std::any_of(segments_.begin(), segments_.end(), [](const TranscriptSegment &segment) {
        return !trimmed(segment.text).isEmpty() || !trimmed(segment.speaker).isEmpty();
    });
}

std::optional<QString> PostprocessingScreenState::readinessBlockReason() const
{
    if (sourceFiles_.isEmpty())
        return QStringLiteral("Добавьте файлы стенограмм.");
    if (!selectedProfile_)
        return QStringLiteral("Нет ни одного профиля обработки. Создайте профиль.");
    if (!selectedProfile_->isComplete())
        return QStringLiteral("Профиль не заполнен: укажите наименование и добавьте темы.");
    if (!hasTranscriptForGeneration())
        return QStringLiteral("В стенограммах нет текста для обработки.");
    return std::nullopt;
}

void PostprocessingScreenState::schedulePromptEstimate()
{
    const qint64 transcriptChars = modelTranscriptLength(sourceFiles_);
    const qint64 promptChars =
        buildSystemPrompt(selectedProfile_ ? renderTopicsBlock(*selectedProfile_) : QString()).size()
        + templateStyleChars_;
    const qint64 transcriptTokens = roundTokens(transcriptChars);
    const qint64 promptTokens = roundTokens(promptChars);
    const qint64 total = transcriptTokens + promptTokens;
    if (total == estimatedTotalTokens_ && transcriptTokens == estimatedTranscriptTokens_)
        return;
    estimatedTotalTokens_ = total;
    estimatedTranscriptTokens_ = transcriptTokens;
    estimatedPromptTokens_ = promptTokens;
    notify();
}

std::optional<QString> PostprocessingScreenState::estimateWarning() const
{
    if (estimatedTotalTokens_ == 0)
        return std::nullopt;
    if (llmSettings_.provider == LlmProvider::local) {
        const qint64 context = appConfig_.llmServerConfig.ctxSize;
        if (context < estimatedTotalTokens_)
            return QStringLiteral("Оценка превышает контекстное окно (") + formatTokens(context)
                   + QStringLiteral(
                       " токенов): обработка завершится ошибкой. Уберите часть стенограмм или увеличьте "
                       "окно в настройках.");
        return std::nullopt;
    }
    if (estimatedTotalTokens_ > kRemoteTokenLimit)
        return QStringLiteral(
            "Оценка превышает 80 000 токенов: сервер может отклонить запрос. Уберите часть стенограмм.");
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The request

QCoro::Task<> PostprocessingScreenState::startGeneration()
{
    Self self(this);
    if (generating_) {
        co_await stopGeneration();
        co_return;
    }
    // A press while the first one still waits for its connection or its
    // texts.
    if (pendingReport_)
        co_return;
    if (auto reason = readinessBlockReason()) {
        errorBanner_ = *reason;
        notify();
        co_return;
    }
    // Until it goes out the request is pending: Стоп calls it off, and so
    // does a disconnect, which also calls off the connection it waits for.
    auto pending = std::make_shared<PendingReport>();
    pendingReport_ = pending;
    // Ends this request's pending state (not a newer one's); the caller
    // notifies.
    auto leavePending = [this, pending] {
        if (pendingReport_ == pending)
            pendingReport_.reset();
    };
    // A cloud request whose connection was called off after it was made,
    // before the request went out, by another step that took a new
    // operation number is not sent: the workspace already says why.
    int operation = connectOperation_;
    auto cloudCalledOff = [this, &operation](LlmProvider provider) {
        return provider == LlmProvider::kvor && !isCurrent(operation) && !llmReady_;
    };

    // A connection under way (the operator's "Подключить", the start-up
    // connection, a settings save's reconnect) is waited for, on every
    // back-end: a request sent meanwhile would find no server yet, or run on
    // under a connection that is then called off. So is the connection that
    // replaces it (a settings save that reconnects meanwhile). Otherwise the
    // request connects.
    const bool underWay = connectionUnderWay() != nullptr;
    if (llmReady_ && !underWay) {
        notify(); // pending while its texts are put together
    } else {
        infoBanner_ = kConnectingActivity;
        notify();
        QCoro::Task<> connecting = connectForReport(!underWay);
        co_await waitUnlessCalledOff(std::move(connecting), pending);
        if (!self || self->gone() || pending->calledOff)
            co_return;
        operation = connectOperation_; // the number of the connection it went on with
        const LlmProvider provider = llmSettings_.provider;
        if (!llmReady_) {
            leavePending();
            // The cloud refused for want of access: its message and the way
            // to the personal account, as a refusal during a request gives.
            if (provider == LlmProvider::kvor && kvorAccessProblem_) {
                const QString message = *kvorAccessProblem_;
                errorBanner_ = message;
                notify();
                co_await showKvorAccessDialog(message);
                co_return;
            }
            if (llmError_) {
                // The connection's own message says why.
                errorBanner_ = !trimmed(llmStatusText_).isEmpty() ? kConnectFailed + u' ' + llmStatusText_
                                                                  : kConnectFailed;
            } else {
                // Nothing failed: the connection was called off with none to
                // follow.
                infoBanner_ = kReportCalledOff;
            }
            notify();
            co_return;
        }
        llmSettings_.autoConnect = true; // the settings in force and the file agree
        AppConfig next = configWithSettings(llmSettings_);
        co_await saveConfigQuietly(std::move(next));
        if (!self || self->gone() || pending->calledOff)
            co_return;
        if (cloudCalledOff(provider)) {
            leavePending();
            notify();
            co_return;
        }
        // The files or the profile may have gone while connecting.
        if (auto reason = readinessBlockReason()) {
            leavePending();
            errorBanner_ = *reason;
            notify();
            co_return;
        }
    }

    // Everything the request works with is taken now; later changes of the
    // workspace do not reach it.
    const LocalLlmSettings settings = llmSettings_;
    auto request = std::make_shared<Request>();
    request->provider = settings.provider;
    // The template is read and the transcript put together on the file
    // work's pool: with a long transcript either holds the window for a
    // noticeable time.
    struct Texts {
        QString systemPrompt;
        QString userText;
    };
    auto composing = runInBackground(
        [service = templateService_, templatePath = selectedTemplate_ ? selectedTemplate_->path : QString(),
         topics = renderTopicsBlock(*selectedProfile_), files = sourceFiles_] {
            Texts texts{buildSystemPrompt(topics), QString()};
            if (!templatePath.isEmpty()) {
                try {
                    const DocxTemplateInspection inspection = service.inspect(templatePath, true);
                    const QString sample = styleSampleOf(inspection.textForRange(inspection.resultsRange));
                    if (!sample.isEmpty())
                        texts.systemPrompt += styleBlock(sample);
                } catch (const std::exception &error) {
                    throw Exception(QStringLiteral("Не удалось прочитать выбранный шаблон: ") + cleanError(error));
                }
            }
            texts.userText = buildModelTranscript(files);
            return texts;
        });
    std::optional<Texts> texts;
    std::exception_ptr composingFailure;
    try {
        texts = co_await composing;
    } catch (...) {
        composingFailure = std::current_exception();
    }
    if (!self || self->gone() || pending->calledOff)
        co_return;
    leavePending();
    if (composingFailure) {
        errorBanner_ = cleanError(composingFailure);
        notify();
        co_return;
    }
    if (cloudCalledOff(settings.provider)) {
        notify();
        co_return;
    }
    QString systemPrompt = std::move(texts->systemPrompt);
    const QString userText = std::move(texts->userText);

    generating_ = true;
    stopRequested_ = false;
    resultText_.clear();
    resultHasText_ = false;
    resultPlaceholder_ = kGeneratingActivity;
    reportEnd_ = ReportEnd::none;
    documentMode_ = DocumentMode::result;
    errorBanner_.reset();
    infoBanner_.reset();
    notify();

    request->done = std::make_shared<RequestCompletion>();
    request->token = std::make_shared<LlmRequestCancellation>();
    request_ = request;

    try {
        if (request->provider == LlmProvider::kvor) {
            request->cloud = kvorService();
            PushStream<KvorEvent> stream = request->cloud->streamGeneration(systemPrompt, userText);
            request->cancelStream = [stream]() mutable { stream.cancel(); };
            std::weak_ptr<Request> weakRequest = request;
            stream.listen({
                .onData =
                    [self, weakRequest](KvorEvent event) {
                        auto request = weakRequest.lock();
                        if (!request || request->stopped || !self || self->gone())
                            return;
                        std::visit(
                            [&](auto &&e) {
                                using E = std::decay_t<decltype(e)>;
                                if constexpr (std::is_same_v<E, KvorTextChunk>) {
                                    self->appendResultText(e.content);
                                    self->notify();
                                    emit self->resultScrollToEndRequested();
                                } else if constexpr (std::is_same_v<E, KvorQueuePosition>) {
                                    self->updateQueuePosition(e.position);
                                } else if constexpr (std::is_same_v<E, KvorStarted>) {
                                    self->hideQueueDialog();
                                } else if constexpr (std::is_same_v<E, KvorUsage>) {
                                    request->cloud->applyQuotaUpdate(e.remainingRequests);
                                    self->cloudDeviceStatus_ = request->cloud->lastStatus();
                                    self->notify();
                                } else if constexpr (std::is_same_v<E, KvorCancelled>) {
                                    self->hideQueueDialog();
                                    request->stopped = true;
                                    self->stopRequested_ = true;
                                } else if constexpr (std::is_same_v<E, KvorStreamError>) {
                                    self->hideQueueDialog();
                                    request->done->complete(std::make_exception_ptr(
                                        KvorException(KvorErrorKind::server, e.error)));
                                } else if constexpr (std::is_same_v<E, KvorFinishReason>) {
                                    request->cutAtLimit = request->cutAtLimit || e.cutAtLimit();
                                }
                            },
                            event);
                    },
                .onDone =
                    [self, weakRequest] {
                        auto request = weakRequest.lock();
                        if (!request)
                            return;
                        if (self && !self->gone() && self->request_ == request)
                            self->hideQueueDialog();
                        request->done->complete();
                    },
                .onError =
                    [self, weakRequest](std::exception_ptr failure) {
                        auto request = weakRequest.lock();
                        if (!request)
                            return;
                        if (self && !self->gone() && self->request_ == request)
                            self->hideQueueDialog();
                        request->done->complete(request->stopped ? std::exception_ptr() : failure);
                    },
            });
        } else {
            PushStream<ChatStreamEvent> stream =
                llmService_.streamText(request->token, settings, systemPrompt, userText);
            request->cancelStream = [stream]() mutable { stream.cancel(); };
            std::weak_ptr<Request> weakRequest = request;
            stream.listen({
                .onData =
                    [self, weakRequest](ChatStreamEvent event) {
                        auto request = weakRequest.lock();
                        if (!request || request->stopped || !self || self->gone())
                            return;
                        if (const auto *end = std::get_if<ChatFinishReason>(&event)) {
                            request->cutAtLimit = end->cutAtLimit();
                            return;
                        }
                        self->appendResultText(std::get<QString>(event));
                        self->notify();
                        emit self->resultScrollToEndRequested();
                    },
                .onDone =
                    [weakRequest] {
                        if (auto request = weakRequest.lock())
                            request->done->complete();
                    },
                .onError =
                    [weakRequest](std::exception_ptr failure) {
                        if (auto request = weakRequest.lock())
                            request->done->complete(request->stopped ? std::exception_ptr() : failure);
                    },
            });
        }
    } catch (...) {
        request->done->complete(std::current_exception());
    }

    std::exception_ptr failure;
    try {
        co_await RequestCompletion::wait(request->done);
    } catch (...) {
        failure = std::current_exception();
    }

    const bool current = self && !self->gone() && self->request_ == request;
    if (!current) {
        // The workspace is gone or a newer request runs: this one only lets
        // go of what it holds.
        if (self)
            self->finishRequest(request);
        co_return;
    }
    hideQueueDialog();
    if (!failure) {
        generating_ = false;
        if (request->stopped) {
            resultPlaceholder_ = kStopped;
            infoBanner_ = kStopped;
            reportEnd_ = ReportEnd::stopped;
        } else if (resultHasText_ && request->cutAtLimit) {
            // The text stays, but it is not the whole report.
            resultPlaceholder_ = kCutAtLimit;
            errorBanner_ = kCutAtLimit;
            reportEnd_ = ReportEnd::cutAtLimit;
        } else if (resultHasText_) {
            resultPlaceholder_ = kDone;
            infoBanner_ = kDone;
            reportEnd_ = ReportEnd::complete;
        } else {
            resultPlaceholder_ = kEmptyAnswer;
            errorBanner_ = kEmptyAnswer;
        }
        notify();
        finishRequest(request);
        co_return;
    }
    if (request->stopped) {
        finishRequest(request);
        co_return;
    }
    if (request->provider == LlmProvider::kvor) {
        const std::optional<QString> accessProblem = kvorAccessRefusal(failure);
        if (accessProblem) {
            finishRequest(request);
            co_await handleKvorAccessProblem(*accessProblem);
            co_return;
        }
    }
    generating_ = false;
    llmReady_ = false;
    llmError_ = true;
    if (request->provider == LlmProvider::local)
        localServerUp_ = false; // the next request starts or finds it anew
    resultPlaceholder_ = kFailed;
    reportEnd_ = ReportEnd::failed;
    // The status says why the back-end is no longer ready. When the local
    // server it ran on ended meanwhile, its exit message with the last lines
    // of its log stays in both: the broken stream is only its consequence.
    if (!request->serverEnded) {
        errorBanner_ = cleanError(failure);
        llmStatusText_ = *errorBanner_;
    }
    notify();
    finishRequest(request);
}

void PostprocessingScreenState::finishRequest(const std::shared_ptr<Request> &request)
{
    request->cancelStream = nullptr;
    if (request_ == request)
        request_.reset();
    request->ended->complete();
}

bool PostprocessingScreenState::callOffPendingReport()
{
    const std::shared_ptr<PendingReport> pending = std::exchange(pendingReport_, nullptr);
    if (!pending)
        return false;
    pending->calledOff = true;
    pending->wake->complete();
    return true;
}

QCoro::Task<> PostprocessingScreenState::waitUnlessCalledOff(QCoro::Task<> step,
                                                             std::shared_ptr<PendingReport> pending)
{
    const std::shared_ptr<RequestCompletion> wake = pending->wake;
    // The step runs on by itself and wakes the report when it ends.
    [](QCoro::Task<> running, std::shared_ptr<RequestCompletion> ended) -> QCoro::Task<> {
        try {
            co_await std::move(running);
        } catch (...) {
            // The connection steps report their failures in the state.
        }
        ended->complete();
    }(std::move(step), wake);
    co_await RequestCompletion::wait(wake, false);
}

QCoro::Task<> PostprocessingScreenState::stopGeneration()
{
    // A request that has not gone out yet is called off; the result view
    // stays as it was, and a connection it waited for goes on.
    if (callOffPendingReport()) {
        infoBanner_ = kStopped;
        notify();
        co_return;
    }
    std::shared_ptr<Request> request = request_;
    if (!generating_ && !(request && request->cancelStream))
        co_return;
    stopRequested_ = true;
    generating_ = false;
    resultPlaceholder_ = kStopped;
    infoBanner_ = kStopped;
    reportEnd_ = ReportEnd::stopped;
    notify();
    if (!request)
        co_return;
    request->stopped = true;
    if (request->provider == LlmProvider::kvor && request->cloud) {
        // Cancels the task at the service; not awaited.
        request->cloud->cancelCurrent();
    }
    hideQueueDialog();
    if (request->token)
        request->token->cancel();
    if (auto cancelStream = std::exchange(request->cancelStream, nullptr))
        cancelStream();
    request->done->complete();
}

std::optional<QString> PostprocessingScreenState::incompleteReportNotice() const
{
    if (!hasResult())
        return std::nullopt;
    switch (reportEnd_) {
    case ReportEnd::stopped:
        return kStopped;
    case ReportEnd::cutAtLimit:
        return kCutAtLimit;
    case ReportEnd::failed:
        return kFailed;
    case ReportEnd::none:
    case ReportEnd::complete:
        break;
    }
    return std::nullopt;
}

bool PostprocessingScreenState::showsReport() const
{
    return generating_ || resultHasText_;
}

void PostprocessingScreenState::appendResultText(const QString &piece)
{
    resultText_ += piece;
    // Only the piece is looked at: the text before it is known to be blank
    // or not already.
    resultHasText_ = resultHasText_ || !trimmedView(piece).isEmpty();
}

// ---------------------------------------------------------------------------
// Cloud dialogs

void PostprocessingScreenState::updateQueuePosition(qint64 position)
{
    queuePosition_ = position;
    notify();
    if (!queueDialogVisible_ && !gone())
        showQueueDialog();
}

QCoro::Task<> PostprocessingScreenState::showQueueDialog()
{
    Self self(this);
    const int serial = ++queueDialogSerial_;
    queueDialogVisible_ = true;
    notify();
    co_await ports_.runQueueDialog();
    if (self && !self->gone() && self->queueDialogVisible_ && self->queueDialogSerial_ == serial) {
        self->queueDialogVisible_ = false;
        self->notify();
    }
}

void PostprocessingScreenState::hideQueueDialog()
{
    queuePosition_.reset();
    if (queueDialogVisible_ && !gone()) {
        queueDialogVisible_ = false;
        ports_.closeQueueDialog();
        notify();
    }
}

QCoro::Task<> PostprocessingScreenState::handleKvorAccessProblem(QString message)
{
    Self self(this);
    llmSettings_.autoConnect = false;
    generating_ = false;
    llmReady_ = false;
    llmError_ = true;
    llmStatusText_ = message;
    resultPlaceholder_ = kNoCloudAccess;
    reportEnd_ = ReportEnd::failed;
    errorBanner_ = message;
    notify();
    AppConfig next = configWithSettings(llmSettings_);
    co_await saveConfigQuietly(std::move(next));
    if (!self || self->gone())
        co_return;
    co_await showKvorAccessDialog(message);
}

QCoro::Task<> PostprocessingScreenState::showKvorAccessDialog(QString message)
{
    Self self(this);
    const bool openAccount = co_await ports_.runKvorAccessDialog(message);
    if (openAccount && self && !self->gone())
        self->openKvorPersonalAccount();
}

} // namespace nuv
