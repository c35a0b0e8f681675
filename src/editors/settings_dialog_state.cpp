/*
 * Keeps an editable copy of the connection, local-server and folder settings while the dialog is
 * open, and hands it to the workspace on save. The constructor fills the draft and the field texts
 * from the workspace; typing changes the texts, syncDraft() carries them into the draft, and
 * saveSettings() merges the draft into the current configuration. Operations that wait are
 * coroutines holding guarded pointers, because the dialog may close or the workspace may go away
 * meanwhile. runSettingsDialog() creates and disposes of the state and, after a save with
 * automatic connection on, replaces or keeps the owned server and connects the chosen provider.
 */
#include "editors/settings_dialog_state.h"

#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "editors/settings_texts.h"
#include "model/secret_store.h"
#include "workspace/workspace_text.h"

#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>

namespace nuv {

namespace {

using Self = QPointer<SettingsDialogState>;

// Blankness is judged on the trimmed text, but the text is handed back untrimmed: "  " gives none,
// while " C:\x " keeps its spaces.
std::optional<QString> nonBlank(const QString &text)
{
    return trimmed(text).isEmpty() ? std::nullopt : std::optional(text);
}

} // namespace

std::optional<QString> platformDocumentsFolder()
{
    // The variable is consulted on every platform, so it also wins outside Windows when it is set.
    // USERPROFILE=C:\Users\op gives the Documents folder inside C:\Users\op; whether that folder
    // exists is not checked here.
    if (const auto profile = nonBlank(qEnvironmentVariable("USERPROFILE")))
        return paths::join({*profile, QStringLiteral("Documents")});
#ifdef Q_OS_WIN
    // Windows has no second source: without USERPROFILE the transcript folder gets no default, and
    // transcriptFolderLabel() falls back to its general wording.
    return std::nullopt;
#else
    return nonBlank(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
#endif
}

SettingsDialogState::SettingsDialogState(PostprocessingScreenState &workspace, SettingsDialogPorts &ports,
                                         SettingsDialogOptions options, QObject *parent)
    : QObject(parent)
    , workspace_(&workspace)
    , ports_(ports)
    , options_(std::move(options))
{
    const AppConfig &config = workspace.appConfig();
    draftSettings_ = workspace.llmSettings();
    draftServerConfig_ = config.llmServerConfig;
    draftResultsRoot_ = config.resultsRoot;
    draftTranscriptSourceDirectory_ = config.transcriptSourceDirectory;
    // Every text needs its starting value here, also those without a visible field, because
    // syncDraft() later writes the texts back over the draft. The API key may still be empty at
    // this point; loadApiKey() fills it later.
    texts_ = Texts{
        .externalUrl = draftSettings_.externalServerUrl,
        .externalModel = draftSettings_.externalModel,
        .apiKey = draftSettings_.apiKey,
        .serverPath = draftServerConfig_.serverPath,
        .downloadUrl = config.modelDownloadUrl.value_or(defaultModelDownloadUrl()),
        .host = draftServerConfig_.host,
        .port = QString::number(draftServerConfig_.port),
        .ctxSize = QString::number(draftServerConfig_.ctxSize),
        .threads = QString::number(draftServerConfig_.threads),
        .batchSize = QString::number(draftServerConfig_.batchSize),
        .ubatchSize = QString::number(draftServerConfig_.ubatchSize),
    };
    availableModels_ = workspace.scanAvailableModels();

    // A supplied documentsFolder function replaces the platform lookup entirely: when it answers
    // none, the platform's folder is not tried.
    const std::optional<QString> documents =
        options_.documentsFolder ? options_.documentsFolder() : platformDocumentsFolder();
    if (documents && !trimmed(*documents).isEmpty()) {
        const QString recorder = paths::join({*documents, QStringLiteral("NUV_recorder")});
        // The recorder's subfolder is preferred only if it exists as a directory at opening; a
        // plain file of that name leaves Documents itself as the default.
        defaultTranscriptFolder_ = QFileInfo(recorder).isDir() ? recorder : *documents;
    }

    // Decided once: the pages stay as they are while the dialog is open, even
    // when the check ends meanwhile.
    systemCheck_ = workspace.systemCheck();
    systemCheckRunning_ = workspace.systemCheckRunning();
    // Outside develop mode the local pages open only for a finished check that reports support. A
    // check still running locks them even if an earlier result is present, and the test for a
    // missing result must stand before the dereference.
    const bool locked =
        !config.developMode && (systemCheckRunning_ || !systemCheck_ || !systemCheck_->isSupported());
    localServerLocked_ = locked;
    modelPageLocked_ = locked;
}

SettingsDialogState::~SettingsDialogState() = default;

void SettingsDialogState::rebuild()
{
    emit changed();
}

// ---------------------------------------------------------------------------
// Fields and draft

void SettingsDialogState::setExternalUrlText(const QString &text)
{
    texts_.externalUrl = text;
}

void SettingsDialogState::setExternalModelText(const QString &text)
{
    texts_.externalModel = text;
}

void SettingsDialogState::setApiKeyText(const QString &text)
{
    texts_.apiKey = text;
}

void SettingsDialogState::setDownloadUrlText(const QString &text)
{
    texts_.downloadUrl = text;
}

void SettingsDialogState::syncDraft()
{
    // The server part goes first, because localServerUrl below is derived from the updated host
    // and port. A host of only spaces becomes 127.0.0.1. The model path and the download link are
    // not among the values taken over: the first has no text here, the second stays in texts_.
    const QString host = trimmed(texts_.host);
    draftServerConfig_ = draftServerConfig_.copyWith({
        .serverPath = trimmed(texts_.serverPath),
        .host = host.isEmpty() ? QStringLiteral("127.0.0.1") : host,
        .port = parseWholeInteger(texts_.port),
        .ctxSize = parseWholeInteger(texts_.ctxSize),
        .threads = parseWholeInteger(texts_.threads),
        .batchSize = parseWholeInteger(texts_.batchSize),
        .ubatchSize = parseWholeInteger(texts_.ubatchSize),
    });
    draftSettings_ = draftSettings_.copyWith({
        .localServerUrl = draftServerConfig_.apiUrl(),
        .externalServerUrl = texts_.externalUrl,
        .apiKey = texts_.apiKey,
        .externalModel = texts_.externalModel,
    });
}

// ---------------------------------------------------------------------------
// Navigation

int SettingsDialogState::shownPage() const
{
    // An index of 7 or -1 shows page 0, while 5, the last page, is still valid. pageIndex_ itself
    // is not corrected.
    return pageIndex_ >= serverSelection && pageIndex_ <= folders ? pageIndex_ : serverSelection;
}

bool SettingsDialogState::isPageLocked(int index) const
{
    return (index == localServer && localServerLocked_) || (index == modelSelection && modelPageLocked_);
}

std::optional<QString> SettingsDialogState::lockMessage() const
{
    return localServerLockMessage(systemCheck_, systemCheckRunning_);
}

std::optional<QString> SettingsDialogState::navigate(int index)
{
    // A refusal must hold a value even when there is no lock message, since none tells the caller
    // that the page was changed; hence the empty string as a substitute.
    if (isPageLocked(index))
        return lockMessage().value_or(QString());
    pageIndex_ = index;
    rebuild();
    // Runs after the page change has been announced, so the page is already shown when the secure
    // store asks for its password. The call decides for itself whether a read is needed, so coming
    // back to the page is harmless.
    if (index == externalProvider)
        loadApiKey(); // runs on by itself
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// External provider

QCoro::Task<> SettingsDialogState::loadApiKey()
{
    Self self(this);
    QPointer<PostprocessingScreenState> workspace = workspace_;
    // alive() has to come first: it establishes that the workspace exists before apiKeyKnown() is
    // called on it.
    if (!alive() || apiKeyLoading_ || apiKeyAsked_ || workspace->apiKeyKnown())
        co_return;
    // Set before the wait and not cleared afterwards, so the stored key is requested at most once
    // per opened dialog, whatever the outcome. The flag also lets apiKeyNote() show the
    // workspace's problem later.
    apiKeyAsked_ = true;
    apiKeyLoading_ = true;
    // Remembered to detect typing during the wait. If the field was empty and now holds "k1", the
    // texts differ and the stored key is dropped. If "k1" was typed, synced by a provider change
    // and then erased, the texts match again, but the draft's non-empty key still blocks the fill.
    const QString before = texts_.apiKey;
    rebuild();
    co_await workspace->ensureApiKey();
    if (!self || !self->alive())
        co_return;
    apiKeyLoading_ = false;
    // What the operator typed meanwhile wins.
    if (texts_.apiKey == before && draftSettings_.apiKey.isEmpty()) {
        texts_.apiKey = workspace->llmSettings().apiKey;
        // The draft takes the key too, so both copies agree without waiting for the next
        // syncDraft().
        draftSettings_.apiKey = texts_.apiKey;
    }
    rebuild();
}

std::optional<QString> SettingsDialogState::apiKeyNote() const
{
    // The loading notice comes before any problem text, and until a read has been requested from
    // this dialog there is no note at all.
    if (apiKeyLoading_)
        return QStringLiteral("Читаем сохраненный ключ доступа из системного хранилища…");
    if (workspace_ && apiKeyAsked_)
        return workspace_->apiKeyProblem();
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// Server selection

void SettingsDialogState::changeProvider(LlmProvider provider)
{
    // The check below reads the draft, not the field texts. Without this step a URL just typed on
    // the external page would still be reported as missing.
    syncDraft();
    draftSettings_ = draftSettings_.copyWith({.provider = provider});
    if (workspace_ && !workspace_->closing())
        workspace_->setErrorBanner(std::nullopt);
    validateAndApplyProvider(provider);
    rebuild();
}

void SettingsDialogState::validateAndApplyProvider(LlmProvider provider)
{
    // Clearing first makes the warning reflect the present choice alone. Within a provider the
    // first unmet condition wins, so a locked local page hides a missing server path, and that
    // hides a missing model. The warning does not undo the choice, and saveSettings() does not
    // consult it.
    providerWarning_.reset();
    switch (provider) {
    case LlmProvider::kvor:
        break;
    case LlmProvider::local:
        if (localServerLocked_)
            providerWarning_ = lockMessage();
        else if (trimmed(draftServerConfig_.serverPath).isEmpty())
            providerWarning_ =
                QStringLiteral("Укажите путь к llama-server.exe в разделе „Локальный сервер\".");
        else if (trimmed(draftServerConfig_.modelPath).isEmpty())
            providerWarning_ = QStringLiteral("Выберите модель в разделе „Выбор модели\".");
        break;
    case LlmProvider::external:
        if (trimmed(draftSettings_.externalServerUrl).isEmpty())
            providerWarning_ = QStringLiteral("Укажите URL сервера в разделе „Внешний провайдер\".");
        else if (trimmed(draftSettings_.externalModel).isEmpty())
            providerWarning_ = QStringLiteral("Укажите название модели в разделе „Внешний провайдер\".");
        break;
    }
}

// ---------------------------------------------------------------------------
// Cloud service

std::optional<SettingsDialogState::CloudStatusView> SettingsDialogState::cloudStatusView() const
{
    // A failure hides the box even while an older device status is still held; cloudStatusError()
    // then supplies the text in its place. With neither status nor failure both answer none.
    if (!workspace_ || !workspace_->cloudDeviceStatus() || workspace_->cloudStatusFailure())
        return std::nullopt;
    return cloudStatusViewOf(*workspace_->cloudDeviceStatus());
}

std::optional<QString> SettingsDialogState::cloudStatusError() const
{
    if (!workspace_ || !workspace_->cloudStatusFailure())
        return std::nullopt;
    return cloudStatusFailureLine(*workspace_->cloudStatusFailure());
}

SettingsDialogState::CloudStatusView SettingsDialogState::cloudStatusViewOf(const KvorDeviceStatus &status,
                                                                            const QTimeZone &zone)
{
    CloudStatusView view;
    view.subscription = status.subscriptionStatus == u"active" ? QStringLiteral("Подписка активна")
                                                               : QStringLiteral("Подписка неактивна");
    view.expiry = status.subscriptionExpiresAt
                      ? QStringLiteral("Действует до: ") + formatKvorDate(*status.subscriptionExpiresAt, zone)
                      : QStringLiteral("Срок действия не указан");
    // A limit below 1 leaves the fraction unset, which avoids dividing by zero and shows as
    // indeterminate. The cast keeps the division fractional: 5 of 20 gives 0.25. 30 of 20 is
    // clamped to 1.0, while the text below still reads 30 of 20.
    if (status.requestsLimit >= 1)
        view.fraction = std::clamp(static_cast<double>(status.requestsUsed) / status.requestsLimit, 0.0, 1.0);
    view.requests =
        QStringLiteral("Запросов использовано: %1 из %2").arg(status.requestsUsed).arg(status.requestsLimit);
    return view;
}

QCoro::Task<> SettingsDialogState::refreshCloudStatus()
{
    return runCloudAction(true);
}

QCoro::Task<> SettingsDialogState::openPersonalAccount()
{
    return runCloudAction(false);
}

QCoro::Task<> SettingsDialogState::runCloudAction(bool refresh)
{
    Self self(this);
    QPointer<PostprocessingScreenState> workspace = workspace_;
    // Both cloud buttons share this flag, so a status refresh also turns away opening the account,
    // and the reverse.
    if (!alive() || cloudBusy_)
        co_return;
    cloudBusy_ = true;
    rebuild();
    std::exception_ptr failure;
    try {
        if (refresh)
            co_await workspace->refreshCloudStatus();
        else
            co_await workspace->openKvorPersonalAccount();
    } catch (...) {
        // The exception is held back so that the busy flag can be cleared and the dialog redrawn
        // before it goes on to the caller. Letting it escape here would leave both actions
        // blocked. If the dialog has closed meanwhile, the failure is dropped.
        failure = std::current_exception();
    }
    if (!self || !self->alive())
        co_return;
    cloudBusy_ = false;
    rebuild();
    if (failure)
        std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------
// Work folders

QString SettingsDialogState::resultsFolderLabel() const
{
    return draftResultsRoot_ ? displayCompactPath(*draftResultsRoot_) : QStringLiteral("Не выбрана");
}

QString SettingsDialogState::transcriptFolderLabel() const
{
    if (draftTranscriptSourceDirectory_)
        return displayCompactPath(*draftTranscriptSourceDirectory_);
    if (defaultTranscriptFolder_ && !defaultTranscriptFolder_->isEmpty())
        return QStringLiteral("Не выбрана (по умолчанию: ") + displayCompactPath(*defaultTranscriptFolder_)
               + u')';
    return QStringLiteral("Не выбрана (используется Documents)");
}

QCoro::Task<> SettingsDialogState::changeResultsFolder()
{
    Self self(this);
    std::optional<QString> chosen;
    try {
        chosen = co_await ports_.chooseResultsDirectory(draftResultsRoot_);
    } catch (...) {
    }
    // A chooser that throws leaves the choice empty and so counts as cancelled. Testing open_ is
    // enough here, since only the draft changes and the workspace is not touched.
    if (!self || !self->open_ || !chosen)
        co_return;
    draftResultsRoot_ = chosen;
    rebuild();
}

QCoro::Task<> SettingsDialogState::changeTranscriptFolder()
{
    Self self(this);
    std::optional<QString> chosen;
    try {
        chosen = co_await ports_.chooseTranscriptSourceDirectory(draftTranscriptSourceDirectory_);
    } catch (...) {
    }
    if (!self || !self->open_ || !chosen)
        co_return;
    draftTranscriptSourceDirectory_ = chosen;
    rebuild();
}

QCoro::Task<bool> SettingsDialogState::askConfirmation(ConfirmationRequest request)
{
    try {
        co_return co_await ports_.confirm(std::move(request));
    } catch (...) {
    }
    co_return false;
}

// ---------------------------------------------------------------------------
// Save and close

QCoro::Task<> SettingsDialogState::saveSettings()
{
    Self self(this);
    QPointer<PostprocessingScreenState> workspace = workspace_;
    if (!alive() || saving_)
        co_return;
    syncDraft();
    // The normalized form is a separate copy; the draft keeps what was typed, so a failed save
    // shows the operator's own input again.
    LocalLlmSettings normalized = draftSettings_.normalized();
    // The dialog does not edit automatic connection: the flag in force stays,
    // also when an action switched it while the dialog was open.
    normalized.autoConnect = workspace->llmSettings().autoConnect;
    // The base is the configuration as it stands now, not as it was at opening, so settings this
    // dialog does not name keep changes made meanwhile.
    AppConfig next = workspace->appConfig().copyWith({
        .resultsRoot = draftResultsRoot_,
        .transcriptSourceDirectory = draftTranscriptSourceDirectory_,
        .llmSettings = normalized,
        .llmServerConfig = draftServerConfig_,
    });
    saving_ = true;
    saveError_.reset();
    rebuild();
    std::exception_ptr failure;
    try {
        // The workspace holds the new configuration as soon as the write is
        // asked for, and the settings in force follow in the same update.
        QCoro::Task<> write = workspace->saveConfig(std::move(next));
        workspace->setLlmSettings(normalized);
        // Waiting comes last, so a failed write is reported here after the settings in force have
        // already been switched.
        co_await std::move(write);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Cleared before the open check, so the flag is right even if the dialog closed during the
    // write. From there on a closed dialog gets neither an error text nor a second close request.
    saving_ = false;
    if (!open_)
        co_return;
    if (failure) {
        // The draft stays, so the operator can try again. A key that the
        // secure store would not take says so in its own words.
        try {
            // Rethrown only to sort the stored failure by type: a secret-store message is shown as
            // it is, anything else gets the general prefix.
            std::rethrow_exception(failure);
        } catch (const SecretStoreException &keyFailure) {
            saveError_ = keyFailure.message();
        } catch (...) {
            saveError_ = QStringLiteral("Не удалось сохранить настройки: ") + cleanError(failure);
        }
        rebuild();
        co_return;
    }
    emit closeRequested(true);
}

void SettingsDialogState::cancel()
{
    // Closing does not stop a write already under way; saveSettings() finishes it and then sees
    // that the dialog is closed.
    if (open_)
        emit closeRequested(false);
}

// ---------------------------------------------------------------------------

QCoro::Task<> runSettingsDialog(PostprocessingScreenState &workspace, SettingsDialogPorts &ports,
                                SettingsDialogOptions options)
{
    QPointer<PostprocessingScreenState> screen(&workspace);
    if (workspace.closing())
        co_return;
    // The state has no parent, so this function must dispose of it. The guarded pointer covers the
    // case that it is destroyed while the dialog is shown.
    QPointer<SettingsDialogState> state = new SettingsDialogState(workspace, ports, std::move(options));
    bool saved = false;
    try {
        saved = co_await ports.runSettingsDialog(*state);
    } catch (...) {
    }
    if (state) {
        // Marking comes before the deferred deletion: an operation that resumes in between still
        // finds the object, and must see it as closed.
        state->markClosed();
        state->deleteLater();
    }
    // The workspace is reached through the guarded pointer from here on, because the reference may
    // dangle after the wait. A dialog that threw counts as not saved.
    if (!saved || !screen || screen->closing() || !screen->llmSettings().autoConnect)
        co_return;

    const LlmProvider provider = screen->llmSettings().provider;
    // Taken by value, so the comparison below does not depend on the workspace's configuration
    // staying unchanged.
    const LlmServerConfig server = screen->appConfig().llmServerConfig;
    // The local server already runs, or is being started, the way the saved
    // settings would start it: it is neither restarted nor connected anew,
    // and a report that streams from it goes on.
    if (provider == LlmProvider::local && screen->localServerServes(server)) {
        screen->resumeLocalServer();
        co_return;
    }

    // The number identifies this reconnect. It is compared after the long wait and passed to the
    // local stop and start, so a newer connection can be told from this one.
    const int operation = screen->takeConnectOperation();
    // However the reconnect ends, a report that waits for it goes on then.
    const auto reconnectEnds = qScopeGuard([screen, operation] {
        if (screen)
            screen->endReconnect(operation);
    });
    // The owned server is stopped unless the local back-end keeps it as it
    // runs; a local start under way ends with it. A report that streams from
    // it is never cut: the new settings take effect once it has ended, and
    // the operator is told so.
    LocalLlmServerManager &manager = screen->localServerManager();
    const bool kept = provider == LlmProvider::local && manager.ownedProcessStartedWith(server);
    // Moving from the local server to the external provider gives kept = false, so an owned
    // process is stopped. With the local provider and a process started with the saved settings it
    // is kept. With no owned process and no start under way there is nothing to stop.
    if (!kept && (manager.hasOwnedProcess() || screen->localServerStarting())) {
        if (screen->localReportRuns()) {
            screen->setInfoBanner(kSettingsAfterReportNotice);
            co_await screen->waitForLocalReport();
            // The report may have run for long. If another connection has taken a newer number
            // meanwhile, this one gives way and leaves the server alone.
            if (!screen || screen->closing() || screen->connectOperation() != operation)
                co_return;
        }
        co_await screen->stopOwnedLocalServer(operation);
        if (!screen || screen->closing())
            co_return;
    }
    // The provider is read afresh, because the settings may have changed during the waits above;
    // the earlier copy served only to decide about the running server.
    switch (screen->llmSettings().provider) {
    case LlmProvider::kvor:
        co_await screen->connectKvor(true);
        break;
    case LlmProvider::local:
        co_await screen->startLocalServerAndConnect(true, operation);
        break;
    case LlmProvider::external:
        co_await screen->checkLlmConnection(true);
        break;
    }
}

} // namespace nuv
