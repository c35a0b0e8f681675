#pragma once

// The workspace: everything the main screen holds and does, without a widget.
// Views read the getters after every changed() signal (one "state update")
// and forward the operator's input to the operations; dialogs of the
// settings and editors replace the configuration, the connection settings,
// the selections and the banners and then call the operations here.
//
// All operations run on the thread of the event loop. Asynchronous ones are
// QCoro tasks that may be awaited or dropped (a dropped task runs on); after
// each of their waits they check that the state still exists and is not
// disposed before they change anything.

#include "llm/kvor/cloud_llm_service.h"
#include "llm/local_llm_server_manager.h"
#include "llm/local_llm_service.h"
#include "model/app_config.h"
#include "model/models.h"
#include "report/docx_exporter.h"
#include "report/docx_template.h"
#include "shell/app_instance_lock.h"
#include "shell/instance_command_pipe.h"
#include "shell/system_capabilities.h"
#include "workspace/workspace_ports.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace nuv {

class SecretStore;

enum class DocumentMode { transcript, result };
enum class ReportPresentation { text, table };

// How the report in the result view came to its end: none while a request
// runs or before the first; only a complete one is the whole answer.
enum class ReportEnd { none, complete, stopped, cutAtLimit, failed };

// One model file of the models folder.
struct ModelFileInfo {
    QString path;
    qint64 sizeBytes = 0;
    QString name() const; // file name with extension
    bool operator==(const ModelFileInfo &) const = default;
};

// The local model list: the "*.gguf" files of the folder (extension in any
// case, plain files only, not recursive), sorted by lower-cased name.
QList<ModelFileInfo> scanModelFiles(const QString &modelsFolder);

// How long a save as DOCX may take before the operator is told that it
// failed. Building a long transcript's document and writing it even to a slow
// network share takes seconds; a write still under way after a minute waits
// on a file system that no longer answers (a stalled share, a FIFO in the
// place of the file), and the operator is better told, free to save
// elsewhere.
inline constexpr std::chrono::milliseconds kDocxSaveLimit{std::chrono::minutes(1)};

// Waits and limits of the workspace with their product values; tests shorten
// them.
struct WorkspaceTimings {
    std::chrono::milliseconds apiPollPause{std::chrono::seconds(1)};
    int apiPollAttempts = 180;
    std::chrono::milliseconds progressTick{std::chrono::seconds(1)};
    std::chrono::milliseconds closeWatchdog{std::chrono::seconds(5)};
    std::chrono::milliseconds docxSaveLimit{kDocxSaveLimit};
};

// The services the workspace builds on. Only the secure store is required.
struct WorkspaceServices {
    SecretStore *secretStore = nullptr;
    // The folder of the running program (templates, the capability library,
    // a relative llama-server path); empty: the executable's folder.
    QString runtimeDirectory;
    LlmServiceTimeouts llmTimeouts{};
    LocalServerTimings serverTimings{};
    ProcessStarter processStarter = startDetachedProcess;
    std::shared_ptr<ServerProcessControl> processControl{}; // empty: the platform's
    std::optional<KvorHwidSources> hwidSources{};           // empty: the platform's
    KvorTimeouts kvorTimeouts{};
};

// The single-instance lock and the command pipe, held by the running
// instance until its window closes.
struct ShellSession {
    std::optional<AppInstanceLock> instanceLock;
    std::unique_ptr<InstanceCommandPipe> commandPipe;
};

// Texts of the document's context menu, by the shown document.
enum class DocumentMenuAction { copy, exportDocument, showResult, showTranscript, clearFiles };
struct DocumentMenuItem {
    DocumentMenuAction action;
    QString label;
    bool enabled = true;
};

class PostprocessingScreenState : public QObject {
    Q_OBJECT

public:
    PostprocessingScreenState(WorkspaceServices services, WorkspacePorts &ports, ShellSession shell = {},
                              WorkspaceTimings timings = {}, QObject *parent = nullptr);
    ~PostprocessingScreenState() override;

    // ---- Life cycle ------------------------------------------------------

    // Starts the workspace: subscribes to the command pipe's transcripts,
    // starts adding the start-up transcript and starts the start-up sequence
    // (configuration, profiles, templates, capability check, automatic
    // connection). Once.
    void initState(std::optional<QString> initialTranscriptPath);
    // The start-up sequence; never fails (failures go to the error banner).
    // The task initState started, for tests and the application to await.
    QCoro::Task<> initialize();
    // Completes when the start-up sequence that initState started has ended.
    QCoro::Task<> waitUntilInitialized();
    bool initialized() const { return initialized_; }
    // The host window's close request: the shutdown order; ends the process.
    QCoro::Task<> onWindowClose();
    // Tear-down without waits (also run by the destructor).
    void dispose();
    bool closing() const { return closing_; }
    // dispose() has run: operations that resume after a wait change nothing.
    bool disposed() const { return disposed_; }

    // ---- Configuration, profiles, templates ------------------------------

    const AppConfig &appConfig() const { return appConfig_; }
    const LocalLlmSettings &llmSettings() const { return llmSettings_; }
    // Replaces the connection settings in force (a state update). With the
    // provider local, the local address is that of the configured server.
    void setLlmSettings(const LocalLlmSettings &settings);
    // The configuration becomes current at once, then is written; writes run
    // one after the other in the order asked. Failures reach the caller.
    QCoro::Task<> saveConfig(AppConfig config);
    // The same, every failure ignored.
    QCoro::Task<> saveConfigQuietly(AppConfig config);
    // Returns once every write of the configuration asked for so far has
    // ended (the file is written on the file work's pool).
    QCoro::Task<> configWritesDone();

    // The external provider's API key is read from the secure store only
    // when it is needed: before a connection to the external provider and
    // for the settings dialog's key field. Until then the settings hold an
    // empty key, and saves leave the stored one alone. ensureApiKey reads it
    // once (a read under way is waited for) and puts it into the settings;
    // when the store cannot be read, apiKeyProblem says so and the key
    // stays empty.
    QCoro::Task<> ensureApiKey();
    bool apiKeyKnown() const;
    // A key an older version left in the file goes into the secure store;
    // in the queue of configuration writes.
    QCoro::Task<> moveApiKeyIntoStore();
    const std::optional<QString> &apiKeyProblem() const { return apiKeyProblem_; }

    const QList<ProcessingProfile> &profiles() const { return profiles_; }
    const std::optional<ProcessingProfile> &selectedProfile() const { return selectedProfile_; }
    // Replaces the selection (a state update) and refreshes the estimate.
    void setSelectedProfile(const std::optional<ProcessingProfile> &profile);
    QCoro::Task<> loadProcessingProfiles();

    const QList<DocxTemplateInfo> &templates() const { return templates_; }
    const std::optional<DocxTemplateInfo> &selectedTemplate() const { return selectedTemplate_; }
    void setSelectedTemplate(const std::optional<DocxTemplateInfo> &templateInfo);
    QCoro::Task<> loadDocxTemplates();
    QCoro::Task<> updateTemplateStyleSample();
    int templateStyleChars() const { return templateStyleChars_; }

    const DocxTemplateService &templateService() const { return templateService_; }
    const DocxExporter &docxExporter() const { return docxExporter_; }
    const QString &runtimeDirectory() const { return runtimeDirectory_; }
    WorkspacePorts &ports() const { return ports_; }
    SecretStore &secretStore() const { return *services_.secretStore; }

    // ---- Capability check --------------------------------------------------

    QCoro::Task<> checkSystemCapabilities();
    const std::optional<SystemCheckResult> &systemCheck() const { return systemCheck_; }
    bool systemCheckRunning() const { return systemCheckRunning_; }

    // ---- LLM connection ----------------------------------------------------

    bool llmConnecting() const { return llmConnecting_; }
    bool llmReady() const { return llmReady_; }
    bool llmError() const { return llmError_; }
    const QString &llmStatusText() const { return llmStatusText_; }
    bool localServerStarting() const { return localServerStarting_; }
    bool localServerStopping() const { return localServerStopping_; }
    double localServerProgress() const { return localServerProgress_; }
    const QString &localServerStage() const { return localServerStage_; }
    bool progressTickerRunning() const { return progressTimer_ && progressTimer_->isActive(); }
    int connectOperation() const { return connectOperation_; }
    // Takes a new connect-operation number for a settings save that
    // reconnects. The reconnect runs until endReconnect() with that number:
    // a report asked for before or meanwhile waits for it and goes out on
    // the connection it makes. A connection check or cloud connection under
    // way is outdated by it and closes its requests.
    int takeConnectOperation();
    void endReconnect(int operation);
    const QStringList &localServerLogTail() const { return localServerLogTail_; }
    const std::optional<KvorDeviceStatus> &cloudDeviceStatus() const { return cloudDeviceStatus_; }
    // Why the last cloud connection got no device status (cleaned); none
    // after one that got it. The device status above is then the last known.
    const std::optional<QString> &cloudStatusFailure() const { return cloudStatusFailure_; }

    QCoro::Task<> connectCurrentProvider();
    QCoro::Task<> checkLlmConnection(bool showErrors);
    QCoro::Task<> startLocalServerAndConnect(bool showErrors, std::optional<int> operation = std::nullopt);
    QCoro::Task<> connectKvor(bool showErrors);
    // The cloud settings page's "Обновить статус": asks the service for the
    // device status; the status, or why there is none, is all that changes
    // (cloudDeviceStatus, cloudStatusFailure). The connection in force, its
    // status line, the banners and the configuration stay as they are.
    QCoro::Task<> refreshCloudStatus();
    // The cloud facade for the configured base URL (a new one when it changed).
    CloudLlmService &ensureKvorService();
    QCoro::Task<> openKvorPersonalAccount();
    QCoro::Task<> disconnectLlm();
    QCoro::Task<> stopOwnedLocalServer(int operation);
    // The operator picked another back-end on the top bar: a report that
    // has not gone out is called off.
    QCoro::Task<> changeProvider(LlmProvider provider);
    // Whether the local server runs, or is being started, the way the
    // configuration would start it: the latest local start runs or got it
    // ready and it has not ended, been stopped or failed a report since; the
    // owned process was started with the same program and command line (a
    // server the workspace did not start: the same address).
    bool localServerServes(const LlmServerConfig &config) const;
    // With the local back-end picked and its server up as the configuration
    // asks (it became ready while another back-end was picked), the back-end
    // is ready on it: the state shown follows the server. A state update
    // when that changes anything.
    void resumeLocalServer();
    // A report streams from the local server; waitForLocalReport returns once
    // none does.
    bool localReportRuns() const;
    QCoro::Task<> waitForLocalReport();
    QList<ModelFileInfo> scanAvailableModels() const;
    // The local server manager's callbacks: a progress event of the start,
    // an unexpected end of the server, one output line (the last 40
    // non-empty ones are kept).
    void handleLocalServerEvent(const LocalServerLogEvent &event);
    void handleLocalServerExit(int exitCode);
    void appendLogLine(const QString &line);
    LocalLlmServerManager &localServerManager();
    LocalLlmService &llmService() { return llmService_; }

    // ---- Report generation -------------------------------------------------

    bool generating() const { return generating_; }
    // A report was asked for and has not gone out yet: it waits for the
    // connection (one it started, or one under way, and then the one a
    // settings save makes in its place) or for its texts. Стоп calls it off,
    // and so do calling off the connection it waits for and picking another
    // back-end; the result view is left as it was.
    bool reportPending() const { return pendingReport_ != nullptr; }
    // A report runs or has been asked for: Стоп stops it or calls it off.
    bool reportUnderWay() const { return generating_ || reportPending(); }
    bool stopRequested() const { return stopRequested_; }
    const QString &resultText() const { return resultText_; }
    const QString &resultPlaceholder() const { return resultPlaceholder_; }
    // How the shown report ended; it stays until the next request starts.
    ReportEnd reportEnd() const { return reportEnd_; }
    // Why the report in the result view is not the whole answer (stopped,
    // cut at the length limit, failed); none for a complete one or none.
    std::optional<QString> incompleteReportNotice() const;
    // Whether the result view shows the report (else the placeholder): a
    // request runs or the text is not blank.
    bool showsReport() const;
    DocumentMode documentMode() const { return documentMode_; }
    void setDocumentMode(DocumentMode mode);
    ReportPresentation reportPresentation() const { return reportPresentation_; }
    void setReportPresentation(ReportPresentation presentation);
    // The position the open queue dialog shows; none while waiting for one.
    std::optional<qint64> queuePosition() const { return queuePosition_; }
    bool queueDialogVisible() const { return queueDialogVisible_; }

    // The first unmet condition for a request, or none.
    std::optional<QString> readinessBlockReason() const;
    bool hasTranscriptForGeneration() const;
    QCoro::Task<> startGeneration();
    QCoro::Task<> stopGeneration();

    qint64 estimatedTotalTokens() const { return estimatedTotalTokens_; }
    qint64 estimatedTranscriptTokens() const { return estimatedTranscriptTokens_; }
    qint64 estimatedPromptTokens() const { return estimatedPromptTokens_; }
    void schedulePromptEstimate();
    std::optional<QString> estimateWarning() const;

    // ---- Transcripts and search ------------------------------------------

    const QList<SourceTranscriptFile> &sourceFiles() const { return sourceFiles_; }
    // All segments of all files, file after file; a segment's position here
    // is its global index.
    const QList<TranscriptSegment> &segments() const { return segments_; }
    // The global index of each file's first segment.
    const QList<qsizetype> &fileSegmentStarts() const { return fileSegmentStarts_; }
    // Grows with every change of the file list.
    quint64 sourceFilesRevision() const { return sourceFilesRevision_; }

    // Reads the paths not loaded yet (on the file work's pool, one after the
    // other) and appends what was read in one state update.
    QCoro::Task<> addSourcePaths(QStringList paths);
    // The transcripts being read for addSourcePaths, as given, in order;
    // each leaves the list when its read has ended.
    const QStringList &readingSourcePaths() const { return readingSourcePaths_; }
    QCoro::Task<> addSourceFiles();
    QCoro::Task<std::optional<QString>> resolveTranscriptSourceDirectory();
    void removeSourceFile(int index);
    void moveSourceFile(int index, int step);
    void clearSourceFiles();
    QCoro::Task<> handleInstanceTranscript(QString path);

    int currentFileIndex() const { return currentFileIndex_; }
    // The view reports which file's header stands at the top of the preview.
    void setCurrentFileIndex(int index);

    // The search runs on the file work's pool: a new text starts it at once
    // and the hits (with the counter) follow in a state update of their own
    // when it ends; a newer text or a change of the list stops an older
    // search. Until then the hits of the previous text stay.
    const QString &searchText() const { return searchText_; }
    void handleSearchChanged(const QString &text);
    void changeSearchMatch(int step);
    // A search for the current text is under way.
    bool searching() const { return searching_; }
    // The hits, found for searchMatchesQuery() in the current list.
    const QList<TranscriptTextMatch> &searchMatches() const { return searchMatches_; }
    // The search text the hits were found for: what the preview highlights.
    const QString &searchMatchesQuery() const { return searchMatchesQuery_; }
    int activeSearchMatch() const { return activeSearchMatch_; }
    int searchRevealRequest() const { return searchRevealRequest_; }
    // "0/0", or the active match's number and the number of matches.
    QString matchCounterText() const;

    bool dragHovering() const { return dragHovering_; }
    void setDragHovering(bool hovering);
    bool parametersPanelVisible() const { return parametersPanelVisible_; }
    void setParametersPanelVisible(bool visible);

    // ---- Banners -----------------------------------------------------------

    const std::optional<QString> &errorBanner() const { return errorBanner_; }
    const std::optional<QString> &warningBanner() const { return warningBanner_; }
    const std::optional<QString> &infoBanner() const { return infoBanner_; }
    // Each replaces its banner (none clears it) in one state update.
    void setBanners(std::optional<QString> error, std::optional<QString> warning,
                    std::optional<QString> info);
    void setErrorBanner(std::optional<QString> text);
    void setWarningBanner(std::optional<QString> text);
    void setInfoBanner(std::optional<QString> text);
    // Grows whenever a state update changes a banner. An operation that
    // reports its outcome after a wait compares it with the value it noted
    // before, so a late outcome does not cover a newer message.
    quint64 bannerRevision() const { return bannerRevision_; }

    // ---- Document actions --------------------------------------------------

    // The report in the chosen presentation; and the same without remarks.
    QString presentedFinalText() const;
    QString reportOnlyFinalText() const;
    // The remarks split off the presented report; none without a heading.
    std::optional<QString> presentedRemarks() const;
    bool canCopy() const;
    bool hasResult() const;
    QCoro::Task<> copyActiveText();
    QCoro::Task<> exportActiveDocument();
    QString suggestedExportFileName(bool transcript) const;
    QList<DocumentMenuItem> documentMenuItems() const;
    QCoro::Task<> runDocumentMenuAction(DocumentMenuAction action);

signals:
    // One state update: views read the getters again.
    void changed();
    // A piece of the report arrived: the result view scrolls to its end once
    // laid out.
    void resultScrollToEndRequested();
    // The preview brings the segment into view (0.36 of the viewport from
    // the top), unless a newer request came meanwhile.
    void searchRevealRequested(qsizetype segmentIndex, int requestNumber);
    // The file list changed: the preview works out the current file after
    // its next layout and reports it with setCurrentFileIndex.
    void currentFileUpdateRequested();
    // A file was moved: the preview brings its header to the top and keeps
    // it the current file until the operator scrolls.
    void sourceFileRevealRequested(int fileIndex);

private:
    struct RequestCompletion;
    struct Request;
    struct PendingReport;
    class TurnQueue;

    bool gone() const { return disposed_; }
    void notify();
    LocalLlmSettings effectiveSettings(LocalLlmSettings settings) const;
    // The current configuration with other connection settings.
    AppConfig configWithSettings(const LocalLlmSettings &settings) const;
    void rebuildSegments();
    // The list changed: the hits of the old one go, a search over the new
    // one starts.
    void refreshSearchMatches();
    // Starts a search for the search text over the current segments,
    // stopping the one under way; `reveal`: bring the first hit into view
    // when found.
    void startSearch(bool reveal);
    QCoro::Task<> runSearch(quint64 serial, QList<TranscriptSegment> segments, QString query,
                            std::stop_token stop);
    void scrollToActiveSearchMatch();
    void scheduleCurrentFileUpdate();
    void startLocalServerProgressTicker();
    // The end of the connection under way that a report waits for: a
    // reconnect after a settings save, the local start (for the local
    // back-end), a connection check or cloud connection. None when none runs.
    std::shared_ptr<RequestCompletion> connectionUnderWay() const;
    // Returns once no connection is under way: one that replaces the
    // connection waited for (a settings save that reconnects) is waited for
    // in turn.
    QCoro::Task<> waitForConnectionInForce();
    // A report's connection: connects the chosen back-end when `connect`,
    // then waits for the connection in force.
    QCoro::Task<> connectForReport(bool connect);
    // Returns once the step has ended or the pending report is called off;
    // the step runs on either way.
    static QCoro::Task<> waitUnlessCalledOff(QCoro::Task<> step, std::shared_ptr<PendingReport> pending);
    // Calls off the pending report, if any; whether there was one.
    bool callOffPendingReport();
    // After a wait of a connection check or cloud connection for `provider`:
    // whether it was called off (its operation number is no longer current,
    // or the operator picked another back-end, whose state it leaves alone).
    // A called-off connection that is still the newest one ends its
    // connecting look.
    bool connectionCalledOff(int operation, quint64 serial, LlmProvider provider);
    void cancelProgressTicker();
    void raiseProgress(double value);
    QString logTailSuffix() const;
    void updateQueuePosition(qint64 position);
    void hideQueueDialog();
    QCoro::Task<> showQueueDialog();
    QCoro::Task<> handleKvorAccessProblem(QString message);
    // The access dialog with the message; opens the personal account when
    // the operator asks for it.
    QCoro::Task<> showKvorAccessDialog(QString message);
    std::shared_ptr<CloudLlmService> kvorService();
    std::shared_ptr<LocalLlmServerManager> serverManager();
    void finishRequest(const std::shared_ptr<Request> &request);
    // The error banner becomes the refusals that stand, joined with a blank
    // (none without any). No state update of its own.
    void showRefusals();
    // One banner, many subjects. A message about the operator's own work
    // stands until the operator acts: a refusal of their files or choice
    // (transcripts that could not be added, the chosen template that cannot
    // be read) and how the last report ended. A notice the program gives on
    // its own account, such as a connection that became ready, leaves a
    // standing message in place and shows only in the LLM status. Any
    // message the operator's next step gives replaces it as before.
    bool errorBannerStands() const;
    bool infoBannerStands() const;
    // Appends a piece of the answer to the result text (no state update).
    void appendResultText(const QString &piece);
    bool isCurrent(int operation) const { return operation == connectOperation_; }
    // The back-end is ready: the status and the information banner say so,
    // the error banner is cleared; a standing message stays (see
    // errorBannerStands). No state update of its own.
    void markConnected(const QString &message);
    // A connection under way clears the error banner unless it stands.
    void clearConnectionError();
    // The local back-end is ready on its running server: the status says
    // so; the banners stay. No state update of its own.
    void markLocalServerReady();
    // A connection failed or was refused: the status says why, and so does
    // the error banner when errors are shown. No state update of its own.
    void markConnectionFailed(const QString &message, bool showErrors);

    WorkspaceServices services_;
    WorkspacePorts &ports_;
    ShellSession shell_;
    WorkspaceTimings timings_;

    std::shared_ptr<AppConfigStore> configStore_;
    DocxExporter docxExporter_;
    DocxTemplateService templateService_;
    QString runtimeDirectory_;
    LocalLlmService llmService_;
    std::shared_ptr<LocalLlmServerManager> localServerManager_;
    std::unique_ptr<TurnQueue> saveQueue_;
    std::unique_ptr<TurnQueue> templateLoadQueue_;

    AppConfig appConfig_;
    LocalLlmSettings llmSettings_;
    QList<SourceTranscriptFile> sourceFiles_;
    QList<TranscriptSegment> segments_;
    QList<qsizetype> fileSegmentStarts_;
    quint64 sourceFilesRevision_ = 0;
    QList<ProcessingProfile> profiles_;
    std::optional<ProcessingProfile> selectedProfile_;
    QList<DocxTemplateInfo> templates_;
    std::optional<DocxTemplateInfo> selectedTemplate_;
    ReportPresentation reportPresentation_ = ReportPresentation::table;
    bool parametersPanelVisible_ = true;
    int currentFileIndex_ = 0;
    bool dragHovering_ = false;
    DocumentMode documentMode_ = DocumentMode::transcript;
    bool generating_ = false;
    // The report asked for that has not gone out yet (none otherwise).
    std::shared_ptr<PendingReport> pendingReport_;
    bool stopRequested_ = false;
    QString resultText_;
    // Whether resultText_ holds more than white space, followed as pieces
    // arrive (appendResultText), so that asking (the view asks several
    // times a frame) never goes through the text.
    bool resultHasText_ = false;
    QString resultPlaceholder_;
    ReportEnd reportEnd_ = ReportEnd::none;
    bool llmConnecting_ = false;
    bool llmReady_ = false;
    bool llmError_ = false;
    QString llmStatusText_;
    bool localServerStarting_ = false;
    bool localServerStopping_ = false;
    double localServerProgress_ = 0;
    QString localServerStage_;
    QPointer<QTimer> progressTimer_;
    int connectOperation_ = 0;
    // The end of the latest local start; the next one waits for it.
    std::shared_ptr<RequestCompletion> localStartDone_;
    // The configuration of the latest local start, and whether that start
    // got the server ready and it has not ended, been stopped or failed a
    // report since.
    std::optional<LlmServerConfig> localStartConfig_;
    bool localServerUp_ = false;
    QStringList localServerLogTail_;
    bool closing_ = false;
    bool disposed_ = false;
    bool initialized_ = false;
    bool initStarted_ = false;
    std::optional<QString> errorBanner_;
    std::optional<QString> warningBanner_;
    std::optional<QString> infoBanner_;
    // The refusals that stand, by subject: the transcripts the latest
    // addSourcePaths could not add, the chosen template that cannot be read.
    // The error banner shows them joined (refusalBanner_) until something
    // else is written there; then none stands any more.
    std::optional<QString> transcriptRefusal_;
    std::optional<QString> templateRefusal_;
    std::optional<QString> refusalBanner_;
    // Why the configured template could not be read, as last told; a new
    // listing tells it again only when that changes.
    std::optional<QString> toldTemplateProblem_;
    // The banners as the last state update left them, and the revision.
    std::optional<QString> notifiedErrorBanner_;
    std::optional<QString> notifiedWarningBanner_;
    std::optional<QString> notifiedInfoBanner_;
    quint64 bannerRevision_ = 0;
    std::optional<SystemCheckResult> systemCheck_;
    bool systemCheckRunning_ = true;
    qint64 estimatedTotalTokens_ = 0;
    qint64 estimatedTranscriptTokens_ = 0;
    qint64 estimatedPromptTokens_ = 0;
    int templateStyleChars_ = 0;
    // Only the newest reading of the chosen template's style sample is
    // taken; an older one that ends later is not.
    quint64 styleSampleSerial_ = 0;
    bool exporting_ = false;
    // The files (platform path keys) that DOCX saves still write, those given
    // up after their limit included: another save of the same file would
    // share its temporary file.
    QSet<QString> docxTargetsWritten_;
    QStringList readingSourcePaths_;
    QString searchText_;
    QString searchMatchesQuery_;
    bool searching_ = false;
    bool searchRevealPending_ = false;
    quint64 searchSerial_ = 0;
    std::stop_source searchStop_;
    QList<TranscriptTextMatch> searchMatches_;
    int activeSearchMatch_ = -1;
    int searchRevealRequest_ = 0;
    // The running request (none between requests).
    std::shared_ptr<Request> request_;
    std::shared_ptr<CloudLlmService> cloudService_;
    std::optional<KvorDeviceStatus> cloudDeviceStatus_;
    std::optional<QString> cloudStatusFailure_;
    // The last cloud connection was refused for want of access (subscription
    // inactive or expired, quota used up): the message for the access dialog.
    std::optional<QString> kvorAccessProblem_;
    // The newest connection check or cloud connection: its serial, while it
    // runs the token with which a disconnect calls it off, and its end.
    quint64 connectionSerial_ = 0;
    std::shared_ptr<LlmRequestCancellation> connectionCancel_;
    std::shared_ptr<RequestCompletion> connectionDone_;
    // The newest reconnect after a settings save: its operation number and
    // its end.
    int reconnectOperation_ = 0;
    std::shared_ptr<RequestCompletion> reconnectDone_;
    std::optional<qint64> queuePosition_;
    bool queueDialogVisible_ = false;
    int queueDialogSerial_ = 0;
    QMetaObject::Connection commandSubscription_;
    std::shared_ptr<RequestCompletion> initDone_;
    std::shared_ptr<RequestCompletion> apiKeyRead_; // the read of the key under way
    std::optional<QString> apiKeyProblem_;
};

} // namespace nuv
