/*
 * Runs the start-up, shutdown, configuration and list loading behind the workspace window and
 * holds the fields its views read. Start-up takes the configuration first, then the profiles, then
 * the templates, and only after them tries to connect, because the later steps depend on the
 * configuration in force. The long steps are coroutines on this object: what must outlive a wait
 * is copied into locals, and the state is tested for being alive before its members are used
 * again. Configuration writes and template readings each have a queue of turns, so they run one by
 * one in the order asked. Changes reach the views through notify(), which also keeps track of the
 * banners.
 */
#include "workspace/postprocessing_screen_state.h"
#include "workspace/postprocessing_screen_state_p.h"

#include "base/background_work.h"
#include "base/errors.h"
#include "base/event_waiter.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "shell/instance_command_pipe.h"
#include "workspace/workspace_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <QCoro/QCoroTimer>

#include <algorithm>

namespace nuv {

using namespace workspace_detail;

QString ModelFileInfo::name() const
{
    return paths::basename(path);
}

// Lists the .gguf files that lie directly in the folder, without going into subfolders, sorted by
// name without regard to case. An empty path or an absent folder gives an empty list, not an
// error.
QList<ModelFileInfo> scanModelFiles(const QString &modelsFolder)
{
    QList<ModelFileInfo> models;
    QDir folder(modelsFolder);
    // The empty path needs its own test: QDir takes it for the current directory, which exists, so
    // the working directory would be scanned instead.
    if (modelsFolder.isEmpty() || !folder.exists())
        return models;
    const QFileInfoList entries = folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // The suffix is what follows the last dot, so "model.Q4.GGUF" gives "GGUF" and passes once
        // lowered.
        if (toLowerFull(entry.suffix()) != u"gguf" || !entry.isFile())
            continue;
        if (entry.completeSuffix().isEmpty())
            continue;
        const qint64 size = entry.size();
        if (size < 0)
            continue;
        models.append({paths::normalize(entry.absoluteFilePath()), size});
    }
    // Stable, so names that differ only in case keep the order of the folder listing.
    std::stable_sort(models.begin(), models.end(), [](const ModelFileInfo &a, const ModelFileInfo &b) {
        return toLowerFull(a.name()) < toLowerFull(b.name());
    });
    return models;
}

// ---------------------------------------------------------------------------
// Construction and life cycle

PostprocessingScreenState::PostprocessingScreenState(WorkspaceServices services, WorkspacePorts &ports,
                                                     ShellSession shell, WorkspaceTimings timings,
                                                     QObject *parent)
    : QObject(parent)
    , services_(std::move(services))
    , ports_(ports)
    , shell_(std::move(shell))
    , timings_(timings)
    , configStore_(std::make_shared<AppConfigStore>(*services_.secretStore))
    , runtimeDirectory_(services_.runtimeDirectory.isEmpty() ? QCoreApplication::applicationDirPath()
                                                             : services_.runtimeDirectory)
    , llmService_(services_.llmTimeouts)
    , saveQueue_(std::make_unique<TurnQueue>())
    , templateLoadQueue_(std::make_unique<TurnQueue>())
    , resultPlaceholder_(kNoResultYet)
    , llmStatusText_(kLocalStatusNotChecked)
    , localServerStage_(kStagePreparing)
{
}

// Does nothing more if the owner has already called dispose().
PostprocessingScreenState::~PostprocessingScreenState()
{
    dispose();
}

// Takes effect once; later calls return at once. Nothing here is awaited: the caller gets control
// back while initialize() is still running, and waitUntilInitialized() is the way to wait for its
// end.
void PostprocessingScreenState::initState(std::optional<QString> initialTranscriptPath)
{
    if (initStarted_)
        return;
    initStarted_ = true;
    rebuildSegments();
    if (shell_.commandPipe) {
        commandSubscription_ = connect(shell_.commandPipe.get(), &InstanceCommandPipe::commands, this,
                                       [this](const QString &path) { handleInstanceTranscript(path); });
    }
    // Handed over before initialize() starts, so the transcript does not wait for the
    // configuration to load.
    if (initialTranscriptPath)
        addSourcePaths({*initialTranscriptPath});
    initDone_ = std::make_shared<RequestCompletion>();
    // The lambda captures nothing and gets its data as parameters: these are copied into the
    // coroutine frame, while captures would die with the temporary lambda at the first suspension.
    // The completion is held apart from the state, so it can be completed even if the state is
    // destroyed during the wait.
    [](Self self, std::shared_ptr<RequestCompletion> done) -> QCoro::Task<> {
        co_await self->initialize();
        if (self)
            self->initialized_ = true;
        done->complete();
    }(Self(this), initDone_);
}

// Returns at once if initState() was never called. It also returns after a failed start and after
// dispose(), so its end does not prove that a configuration was loaded.
QCoro::Task<> PostprocessingScreenState::waitUntilInitialized()
{
    if (!initDone_)
        co_return;
    // The local copy keeps the completion alive if the state is destroyed during the wait.
    auto done = initDone_;
    co_await RequestCompletion::wait(done, false);
}

// Loads the configuration, the profiles and the templates, then starts the capability check and,
// with autoConnect on, the connection for the chosen provider. A failure while loading goes into
// the error banner and ends the start there, before the check and the connection.
QCoro::Task<> PostprocessingScreenState::initialize()
{
    Self self(this);
    auto store = configStore_;
    std::exception_ptr failure;
    try {
        AppConfig config = co_await store->loadOrCreate();
        // With no results folder configured, one is made under the user's documents. Neither a
        // failed lookup nor a failed save stops the start; after a failed save the folder is still
        // in force in memory.
        if (!config.resultsRoot) {
            std::optional<QString> documents;
            try {
                documents = co_await ports_.documentsDirectory();
            } catch (...) {
            }
            if (!self)
                co_return;
            if (documents && !documents->isEmpty()) {
                const QString folder =
                    paths::normalize(paths::join({*documents, QStringLiteral("NUV_postprocessor")}));
                // The root is set only once the folder exists, and mkpath() also succeeds for one
                // that was there before. If it cannot be made, the root stays unset.
                if (QDir().mkpath(folder)) {
                    config = config.copyWith({.resultsRoot = folder});
                    try {
                        co_await store->save(config);
                    } catch (...) {
                    }
                }
            }
        }
        // The guard comes first because gone() is itself a call on the state, which may have been
        // destroyed during the wait.
        if (!self || self->gone())
            co_return;
        // Must precede the next line: effectiveSettings() takes the local server's address from
        // appConfig_.
        appConfig_ = config;
        llmSettings_ = effectiveSettings(config.llmSettings);
        notify();

        co_await loadProcessingProfiles();
        if (!self || self->gone())
            co_return;
        co_await loadDocxTemplates();
        if (!self || self->gone())
            co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self && !self->gone()) {
            errorBanner_ = cleanError(failure);
            notify();
        }
        co_return;
    }

    // The check runs beside what follows. Its completion is there for the local provider, the one
    // case below that waits for it.
    auto checkDone = std::make_shared<RequestCompletion>();
    [](Self self, std::shared_ptr<RequestCompletion> done) -> QCoro::Task<> {
        co_await self->checkSystemCapabilities();
        done->complete();
    }(self, checkDone);

    // A key an older version left in the file goes into the secure store now
    // that the lists stand; nothing waits for it.
    if (store->apiKeyOnlyInFile()) {
        [](Self self) -> QCoro::Task<> {
            if (self)
                co_await self->moveApiKeyIntoStore();
        }(self);
    }

    if (!self || gone() || !llmSettings_.autoConnect)
        co_return;
    switch (llmSettings_.provider) {
    case LlmProvider::kvor:
        co_await connectKvor(false);
        break;
    case LlmProvider::local:
        // The local server is started only after the capability check has ended, whether or not it
        // gave a result.
        co_await RequestCompletion::wait(checkDone, false);
        if (!self || self->gone())
            co_return;
        co_await startLocalServerAndConnect(false);
        break;
    case LlmProvider::external:
        co_await checkLlmConnection(false);
        break;
    }
}

// Shuts down in order when the window closes: running work is cancelled, the command pipe and the
// instance lock are given up, and only then is the window asked to close. A second call does
// nothing. disposed_ is not set here, so dispose() still runs later and finds the pipe, the lock
// and the stream's cancel function already taken out.
QCoro::Task<> PostprocessingScreenState::onWindowClose()
{
    if (closing_)
        co_return;
    closing_ = true;
    ++connectOperation_;
    cancelProgressTicker();
    if (request_) {
        if (request_->token)
            request_->token->cancel();
        // Taken out of the request before it is called, so neither a call back into the state nor
        // a later dispose() can run it twice.
        if (auto cancelStream = std::exchange(request_->cancelStream, nullptr))
            cancelStream();
    }
    QObject::disconnect(commandSubscription_);
    if (appConfig_.llmServerConfig.stopOnAppExit && localServerManager_)
        localServerManager_->terminateOwnedProcess();
    if (auto pipe = std::move(shell_.commandPipe)) {
        // An exception from the pipe must not keep the lock from being released or the window from
        // closing.
        try {
            pipe->dispose();
        } catch (...) {
        }
    }
    if (auto lock = std::exchange(shell_.instanceLock, std::nullopt))
        lock->release();

    // Armed before the window is asked to close: if the event loop still runs when the time is up,
    // the process is terminated. The timer is a child of the state, so destroying the state
    // disarms it.
    auto *watchdog = new QTimer(this);
    watchdog->setSingleShot(true);
    WorkspacePorts *ports = &ports_;
    connect(watchdog, &QTimer::timeout, [ports] { ports->terminateProcess(0); });
    watchdog->start(timings_.closeWatchdog);

    // A failure here must not prevent the call to closeWindowAndExit() below.
    try {
        ports_.allowClose();
    } catch (...) {
    }
    ports_.closeWindowAndExit(0);
}

// The final teardown, done once. Besides cancelling work it completes what others may be waiting
// for, the request and the start, so that their coroutines resume instead of hanging; they then
// have to test the state before using it. A request may have no token, stream or done, but its
// ended must be set.
void PostprocessingScreenState::dispose()
{
    if (disposed_)
        return;
    disposed_ = true;
    searchStop_.request_stop();
    cancelProgressTicker();
    if (appConfig_.llmServerConfig.stopOnAppExit && localServerManager_)
        localServerManager_->terminateOwnedProcess();
    if (request_) {
        if (request_->token)
            request_->token->cancel();
        if (auto cancelStream = std::exchange(request_->cancelStream, nullptr))
            cancelStream();
        if (request_->done)
            request_->done->complete();
        request_->ended->complete();
    }
    QObject::disconnect(commandSubscription_);
    if (initDone_)
        initDone_->complete();
    if (auto pipe = std::move(shell_.commandPipe))
        pipe->dispose();
    if (auto lock = std::exchange(shell_.instanceLock, std::nullopt))
        lock->release();
}

// ---------------------------------------------------------------------------
// Configuration

LocalLlmSettings PostprocessingScreenState::effectiveSettings(LocalLlmSettings settings) const
{
    // For the local provider the stored address gives way to the one derived from the server
    // configuration, so the two cannot disagree. Other providers keep their settings as given.
    if (settings.provider == LlmProvider::local)
        settings.localServerUrl = appConfig_.llmServerConfig.apiUrl();
    return settings;
}

// Only builds a copy, for instance to save it; appConfig_ stays as it is until saveConfig() puts
// the copy in force.
AppConfig PostprocessingScreenState::configWithSettings(const LocalLlmSettings &settings) const
{
    return appConfig_.copyWith({.llmSettings = settings});
}

// Changes the settings in force only: nothing is written, and appConfig_ keeps its own.
void PostprocessingScreenState::setLlmSettings(const LocalLlmSettings &settings)
{
    llmSettings_ = effectiveSettings(settings);
    notify();
}

// Puts the configuration in force at once and then writes it when its turn comes. A failed write
// is thrown to the caller, but the new configuration stays in force in memory.
QCoro::Task<> PostprocessingScreenState::saveConfig(AppConfig config)
{
    appConfig_ = config;
    // The address in force follows the configured local server.
    if (llmSettings_.provider == LlmProvider::local)
        llmSettings_.localServerUrl = appConfig_.llmServerConfig.apiUrl();
    // From here on only locals are used, so a write that waits for its turn still goes through if
    // the state is destroyed meanwhile. With writes A, B and C asked in that order, B waits for
    // A's completion and C for B's, so the file ends with C.
    auto store = configStore_;
    const RequestCompletion::Turn turn = RequestCompletion::takeTurn(saveQueue_->last);
    // Completes this turn on every way out, exceptions included; otherwise the next write in the
    // queue would wait for ever.
    const RequestCompletion::CompleteOnExit done(turn.mine);
    if (turn.previous)
        co_await RequestCompletion::wait(turn.previous, false);
    co_await store->save(config);
}

// For callers that have no use for a failed write: the error is dropped, and the configuration
// stays in force in memory.
QCoro::Task<> PostprocessingScreenState::saveConfigQuietly(AppConfig config)
{
    try {
        co_await saveConfig(std::move(config));
    } catch (...) {
    }
}

// Covers the writes queued up to this call; one queued during the wait is not waited for.
QCoro::Task<> PostprocessingScreenState::configWritesDone()
{
    if (auto last = saveQueue_->last)
        co_await RequestCompletion::wait(std::move(last), false);
}

QCoro::Task<> PostprocessingScreenState::moveApiKeyIntoStore()
{
    // In the queue of writes, so no save writes the file meanwhile.
    auto store = configStore_;
    const RequestCompletion::Turn turn = RequestCompletion::takeTurn(saveQueue_->last);
    const RequestCompletion::CompleteOnExit done(turn.mine);
    if (turn.previous)
        co_await RequestCompletion::wait(turn.previous, false);
    try {
        co_await store->moveApiKeyIntoStore();
    } catch (...) {
    }
}

// An empty key counts as known too: the optional tells whether the key is known, not whether there
// is one.
bool PostprocessingScreenState::apiKeyKnown() const
{
    return configStore_->knownApiKey().has_value();
}

// Makes the key known before it is needed. Callers that come while a reading is under way wait for
// that reading instead of starting another; while the key stays unknown, a later call tries again.
// A reading that fails with a std::exception is not thrown on but leaves its text in
// apiKeyProblem_.
QCoro::Task<> PostprocessingScreenState::ensureApiKey()
{
    Self self(this);
    auto store = configStore_;
    if (!store->knownApiKey()) {
        if (apiKeyRead_ && apiKeyRead_->isOpen()) {
            auto running = apiKeyRead_;
            co_await RequestCompletion::wait(running, false);
        } else {
            auto mine = std::make_shared<RequestCompletion>();
            // Set before the first suspension, so a caller arriving during the reading finds it
            // open.
            apiKeyRead_ = mine;
            std::optional<QString> problem;
            {
                // The inner scope completes the reading as soon as it ends, also on failure and
                // before the state is tested, so those waiting are released even if the state is
                // gone.
                const RequestCompletion::CompleteOnExit done(mine);
                try {
                    co_await store->readApiKey();
                } catch (const std::exception &failure) {
                    problem = QStringLiteral("Сохраненный ключ доступа не прочитан: ")
                              + continuingSentence(errorMessage(failure));
                }
            }
            if (!self || self->gone())
                co_return;
            apiKeyProblem_ = problem;
        }
    }
    if (!self || self->gone())
        co_return;
    if (const std::optional<QString> key = store->knownApiKey()) {
        apiKeyProblem_.reset();
        // An empty key in force stood for one nobody had read.
        if (appConfig_.llmSettings.apiKey.isEmpty())
            appConfig_.llmSettings.apiKey = *key;
        // Only an empty key is filled in; one already entered in the settings is left alone.
        if (llmSettings_.apiKey.isEmpty())
            llmSettings_.apiKey = *key;
    }
    notify();
}

// ---------------------------------------------------------------------------
// Profiles and templates

void PostprocessingScreenState::setSelectedProfile(const std::optional<ProcessingProfile> &profile)
{
    // Changes the choice in memory only; the configuration is not written here.
    selectedProfile_ = profile;
    notify();
    schedulePromptEstimate();
}

// Reads the .json files of the profiles folder, selects the configured profile, else the first by
// name, else none, and saves the configuration if that changes its path. Throws
// FileSystemException if the folder cannot be made or read.
QCoro::Task<> PostprocessingScreenState::loadProcessingProfiles()
{
    Self self(this);
    const QString folder = processingProfilesDirectory();
    if (!QDir().mkpath(folder))
        throw FileSystemException(QStringLiteral("Не удалось создать папку профилей."), folder);
    QDir dir(folder);
    if (!dir.exists() || !dir.isReadable())
        throw FileSystemException(QStringLiteral("Не удалось прочитать папку профилей."), folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    QList<ProcessingProfile> loaded;
    QSet<QString> keys;
    for (const QFileInfo &entry : entries) {
        if (toLowerFull(paths::extension(entry.fileName())) != u".json")
            continue;
        // A file that cannot be read as a profile is left out, and the others still load.
        try {
            ProcessingProfile profile = readProcessingProfileFile(entry.absoluteFilePath());
            // Names are compared without outer spaces and case: "Report" and " report " both give
            // "report", and the file listed first stays. The listing is unsorted, so that order is
            // the file system's.
            const QString key = toLowerFull(trimmed(profile.name));
            if (keys.contains(key))
                continue;
            keys.insert(key);
            loaded.append(std::move(profile));
        } catch (...) {
        }
    }
    std::stable_sort(loaded.begin(), loaded.end(),
                     [](const ProcessingProfile &a, const ProcessingProfile &b) {
                         return toLowerFull(a.name) < toLowerFull(b.name);
                     });

    const std::optional<QString> configured = appConfig_.processingProfileFilePath;
    std::optional<ProcessingProfile> selected;
    if (configured) {
        for (const ProcessingProfile &profile : loaded) {
            if (paths::isSamePlatformPath(profile.path, *configured)) {
                selected = profile;
                break;
            }
        }
    }
    if (!selected && !loaded.isEmpty())
        selected = loaded.first();
    if (!self || gone())
        co_return;
    profiles_ = loaded;
    selectedProfile_ = selected;
    notify();
    schedulePromptEstimate();
    const std::optional<QString> selectedPath =
        selected ? std::optional<QString>(selected->path) : std::nullopt;
    // The paths are compared as text here, so a configured path that matched the same file in
    // another spelling is saved again in the listed form. With no profiles and none configured
    // both sides are empty and nothing is written.
    if (selectedPath != configured) {
        // An unset field in the changes leaves the old value, so removing the path needs a flag of
        // its own.
        AppConfig::Changes changes;
        if (selectedPath)
            changes.processingProfileFilePath = *selectedPath;
        else
            changes.clearProcessingProfileFilePath = true;
        AppConfig next = appConfig_.copyWith(changes);
        co_await saveConfig(std::move(next));
    }
}

void PostprocessingScreenState::setSelectedTemplate(const std::optional<DocxTemplateInfo> &templateInfo)
{
    selectedTemplate_ = templateInfo;
    notify();
}

// Reads the templates in the background, then publishes the list and selects the configured
// template, else the first, else none. The selection is saved unless it merely stands in for a
// configured file that cannot be used now.
QCoro::Task<> PostprocessingScreenState::loadDocxTemplates()
{
    Self self(this);
    // One reading at a time, in the order asked: each caller then sees a
    // list at least as new as its own call, and no two readings make the
    // base template at once.
    const RequestCompletion::Turn turn = RequestCompletion::takeTurn(templateLoadQueue_->last);
    const RequestCompletion::CompleteOnExit done(turn.mine);
    if (turn.previous)
        co_await RequestCompletion::wait(turn.previous, false);
    if (!self || self->gone())
        co_return;
    const std::optional<QString> configured = appConfig_.docxTemplateFilePath;
    // Carries all findings of the background work back in one piece, so that the worker touches no
    // member of the state.
    struct Listing {
        QList<DocxTemplateInfo> templates;
        std::optional<DocxTemplateInfo> configured; // the configured one among them
        // Why the configured template, which is there, cannot be used.
        std::optional<QString> problem;
    };
    // Captures copies and not the state itself, which may be destroyed before the work ends.
    auto loading = runInBackground([service = templateService_, runtime = runtimeDirectory_, configured] {
        Listing listing{service.loadTemplates(runtime), std::nullopt, std::nullopt};
        if (!configured)
            return listing;
        for (const DocxTemplateInfo &info : std::as_const(listing.templates)) {
            if (paths::isSamePlatformPath(info.path, *configured)) {
                listing.configured = info;
                return listing;
            }
        }
        // A file that is gone was deleted; one that is there but left out of
        // the list cannot be read now (damaged, locked, on a share that does
        // not answer) or lacks its areas.
        if (!QFileInfo::exists(*configured))
            return listing;
        try {
            const DocxTemplateInspection inspection = service.inspect(*configured, true);
            if (!inspection.errors.isEmpty())
                listing.problem = inspection.errors.join(u' ');
        } catch (...) {
            listing.problem = cleanError(std::current_exception());
        }
        return listing;
    });
    const Listing listing = co_await loading;
    if (!self || self->gone())
        co_return;
    const QList<DocxTemplateInfo> &loaded = listing.templates;
    std::optional<DocxTemplateInfo> selected = listing.configured;
    if (!selected && !loaded.isEmpty())
        selected = loaded.first();
    templates_ = loaded;
    selectedTemplate_ = selected;
    // The operator's choice is not given up because its file cannot be read
    // now: the configuration keeps it, another template stands in for it
    // this time, and the banner says so.
    const bool keepChoice = listing.problem.has_value();
    const std::optional<QString> problem =
        keepChoice ? std::optional<QString>(unreadableTemplateNotice(*configured, *listing.problem, selected))
                   : std::nullopt;
    // The notice is written when it changes, not at each reading: the same problem found again
    // does not bring back a banner that something else has replaced since. When the problem is
    // over, the banner is rewritten only if the refusal still stood; otherwise showRefusals()
    // would wipe out an error that belongs to something else.
    if (problem != toldTemplateProblem_) {
        toldTemplateProblem_ = problem;
        const bool shown = templateRefusal_.has_value();
        templateRefusal_ = problem;
        if (problem || shown)
            showRefusals();
    }
    notify();
    const std::optional<QString> selectedPath =
        selected ? std::optional<QString>(selected->path) : std::nullopt;
    if (!keepChoice && selectedPath != configured) {
        AppConfig::Changes changes;
        if (selectedPath)
            changes.docxTemplateFilePath = *selectedPath;
        else
            changes.clearDocxTemplateFilePath = true;
        AppConfig next = appConfig_.copyWith(changes);
        co_await saveConfig(std::move(next));
        if (!self || self->gone())
            co_return;
    }
    // Not awaited: callers get the list without waiting for the sample to be measured.
    updateTemplateStyleSample();
}

// Measures the style sample of the selected template in the background and asks for a new prompt
// estimate. No template, or one that cannot be inspected, counts as 0 characters.
QCoro::Task<> PostprocessingScreenState::updateTemplateStyleSample()
{
    Self self(this);
    // Lets the newest call win. If call 1 takes serial 1 and call 2 takes serial 2 while the first
    // is measuring, call 1 resumes, finds 1 != 2 and drops its result, which may belong to a
    // template no longer selected.
    const quint64 serial = ++styleSampleSerial_;
    int chars = 0;
    if (selectedTemplate_) {
        auto measuring = runInBackground([service = templateService_, path = selectedTemplate_->path] {
            try {
                const DocxTemplateInspection inspection = service.inspect(path);
                return static_cast<int>(
                    styleBlockChars(styleSampleOf(inspection.textForRange(inspection.resultsRange))));
            } catch (...) {
                return 0;
            }
        });
        chars = co_await measuring;
    }
    if (!self || self->gone() || serial != styleSampleSerial_)
        co_return;
    if (chars != templateStyleChars_) {
        templateStyleChars_ = chars;
        notify();
    }
    schedulePromptEstimate();
}

// ---------------------------------------------------------------------------
// Capability check

QCoro::Task<> PostprocessingScreenState::checkSystemCapabilities()
{
    Self self(this);
    systemCheckRunning_ = true;
    notify();
    std::optional<SystemCheckResult> result;
    try {
        result = co_await ports_.checkSystemCapabilities(runtimeDirectory_);
    } catch (...) {
        // A check that throws ends as no result, not as an error, so initialize() can go on to
        // start the local server.
        result.reset();
    }
    if (!self || self->gone())
        co_return;
    systemCheck_ = result;
    systemCheckRunning_ = false;
    notify();
}

// ---------------------------------------------------------------------------
// Hand-over from a later start

QCoro::Task<> PostprocessingScreenState::handleInstanceTranscript(QString path)
{
    // The path is taken by value, so it lives on in the coroutine frame after the signal's
    // argument is gone.
    if (gone())
        co_return;
    if (ports_.isWindowMinimized())
        ports_.restoreWindow();
    ports_.showWindow();
    ports_.focusWindow();
    ports_.bringWindowToFront();
    QStringList paths{path};
    co_await addSourcePaths(std::move(paths));
}

// ---------------------------------------------------------------------------
// Banners and simple fields

void PostprocessingScreenState::notify()
{
    // Something else was written over the refusals: they no longer stand.
    if (refusalBanner_ && errorBanner_ != refusalBanner_) {
        // Example: the refusals put "A" in the banner, then setErrorBanner() writes "B". The texts
        // differ, so both refusals are dropped, and a later showRefusals() does not bring "A"
        // back.
        transcriptRefusal_.reset();
        templateRefusal_.reset();
        refusalBanner_.reset();
    }
    // The revision grows only when one of the three texts differs from the one last announced. A
    // change of anything else, or the same text set again, leaves it as it is.
    if (errorBanner_ != notifiedErrorBanner_ || warningBanner_ != notifiedWarningBanner_
        || infoBanner_ != notifiedInfoBanner_) {
        notifiedErrorBanner_ = errorBanner_;
        notifiedWarningBanner_ = warningBanner_;
        notifiedInfoBanner_ = infoBanner_;
        ++bannerRevision_;
    }
    emit changed();
}

// Joins the standing refusals, the transcript's first, into the error banner, and clears the
// banner if there are none. refusalBanner_ keeps the exact text so that notify() can tell whether
// it was overwritten. Does not notify; the caller has to.
void PostprocessingScreenState::showRefusals()
{
    QStringList refusals;
    for (const std::optional<QString> *refusal : {&transcriptRefusal_, &templateRefusal_}) {
        if (*refusal)
            refusals.append(**refusal);
    }
    refusalBanner_ = refusals.isEmpty() ? std::nullopt : std::optional<QString>(refusals.join(u' '));
    errorBanner_ = refusalBanner_;
}

// True while the error describes something that still holds: the refusals as last shown, or, with
// no generation running, the text the result view shows as well.
bool PostprocessingScreenState::errorBannerStands() const
{
    if (!errorBanner_)
        return false;
    if ((transcriptRefusal_ || templateRefusal_) && errorBanner_ == refusalBanner_)
        return true;
    // A report's end is told by the same text in the banner and in the
    // result view.
    return !generating_ && *errorBanner_ == resultPlaceholder_;
}

// Here only the match with the result view's text counts, as refusals go to the error banner
// alone.
bool PostprocessingScreenState::infoBannerStands() const
{
    return infoBanner_ && !generating_ && *infoBanner_ == resultPlaceholder_;
}

// Replaces all three banners under a single notify(), so the revision grows by one at most. An
// empty optional clears its banner.
void PostprocessingScreenState::setBanners(std::optional<QString> error, std::optional<QString> warning,
                                           std::optional<QString> info)
{
    errorBanner_ = std::move(error);
    warningBanner_ = std::move(warning);
    infoBanner_ = std::move(info);
    notify();
}

void PostprocessingScreenState::setErrorBanner(std::optional<QString> text)
{
    errorBanner_ = std::move(text);
    notify();
}

void PostprocessingScreenState::setWarningBanner(std::optional<QString> text)
{
    warningBanner_ = std::move(text);
    notify();
}

void PostprocessingScreenState::setInfoBanner(std::optional<QString> text)
{
    infoBanner_ = std::move(text);
    notify();
}

// Silent when the value is unchanged, as are the setters below, so a view that sets the current
// value again while refreshing does not set off another changed().
void PostprocessingScreenState::setDocumentMode(DocumentMode mode)
{
    if (documentMode_ == mode)
        return;
    documentMode_ = mode;
    notify();
}

void PostprocessingScreenState::setReportPresentation(ReportPresentation presentation)
{
    if (reportPresentation_ == presentation)
        return;
    reportPresentation_ = presentation;
    notify();
}

void PostprocessingScreenState::setDragHovering(bool hovering)
{
    if (dragHovering_ == hovering)
        return;
    dragHovering_ = hovering;
    notify();
}

void PostprocessingScreenState::setParametersPanelVisible(bool visible)
{
    if (parametersPanelVisible_ == visible)
        return;
    parametersPanelVisible_ = visible;
    notify();
}

} // namespace nuv
