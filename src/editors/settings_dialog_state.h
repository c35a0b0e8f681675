#pragma once

// The settings dialog without a widget: its draft of the connection
// settings, the local-server settings and the two work folders, the texts of
// its fields, the lock of the local pages, and every operation of its pages.
// The workspace changes only on "Сохранить настройки", apart from the model
// page (selection, deletion, download and copy act at once) and the two
// buttons of the cloud page.
//
// The dialog widget shows the getters after every changed() signal and
// closes on closeRequested(). Operations run on the event loop's thread;
// after each wait they check that the dialog is still open and the
// workspace still exists before they change anything.

#include "editors/model_transfer.h"
#include "model/app_config.h"
#include "workspace/postprocessing_screen_state.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace nuv {

class SettingsDialogState;

// A small confirmation before a destructive action: "Отмена" and the
// action's word. Closing it any other way counts as "Отмена".
struct ConfirmationRequest {
    QString title;
    QStringList lines;
    QString actionLabel;
};

// The windows the settings dialog opens. The desktop gives widgets; tests
// give fakes.
class SettingsDialogPorts {
public:
    virtual ~SettingsDialogPorts() = default;

    // Shows the settings dialog for the state, modal; completes once it has
    // closed, with true only when the state asked to close with true.
    virtual QCoro::Task<bool> runSettingsDialog(SettingsDialogState &state) = 0;
    // Shows the progress dialog of a transfer, modal and not closed by a
    // click outside; starts the transfer once shown; completes with the
    // result of its finished().
    virtual QCoro::Task<bool> runTransferDialog(ModelTransfer &transfer) = 0;
    virtual QCoro::Task<bool> confirm(ConfirmationRequest request) = 0;
    // Folder and file choices; none when cancelled.
    virtual QCoro::Task<std::optional<QString>>
    chooseResultsDirectory(std::optional<QString> initialFolder) = 0;
    virtual QCoro::Task<std::optional<QString>>
    chooseTranscriptSourceDirectory(std::optional<QString> initialFolder) = 0;
    virtual QCoro::Task<std::optional<QString>> chooseModelFile() = 0;
};

struct SettingsDialogOptions {
    // The user's Documents folder, for the transcript folder's default;
    // empty: the platform's (USERPROFILE\Documents on Windows).
    std::function<std::optional<QString>()> documentsFolder;
    ModelDownloadOptions download{};
    ModelTransfer::Clock transferClock{};
};

// The Documents folder the transcript dialog falls back to on this platform.
std::optional<QString> platformDocumentsFolder();

class SettingsDialogState : public QObject {
    Q_OBJECT

public:
    enum Page {
        serverSelection = 0,
        kvor = 1,
        localServer = 2,
        modelSelection = 3,
        externalProvider = 4,
        folders = 5
    };

    // The texts of the dialog's fields, kept while the operator moves between
    // pages. Only some have a field; the others carry their value to the save.
    struct Texts {
        QString externalUrl;
        QString externalModel;
        QString apiKey;
        QString serverPath;
        QString downloadUrl;
        QString host;
        QString port;
        QString ctxSize;
        QString threads;
        QString batchSize;
        QString ubatchSize;
    };

    // The cloud page's status box, from the workspace's device status.
    struct CloudStatusView {
        QString subscription; // "Подписка активна" / "Подписка неактивна"
        QString expiry; // "Срок действия не указан" / "Действует до: dd.MM.yyyy"
        std::optional<double> fraction; // none: indeterminate
        QString requests;               // "Запросов использовано: <used> из <limit>"
    };

    SettingsDialogState(PostprocessingScreenState &workspace, SettingsDialogPorts &ports,
                        SettingsDialogOptions options = {}, QObject *parent = nullptr);
    ~SettingsDialogState() override;

    // ---- Draft and fields -------------------------------------------------

    const LocalLlmSettings &draftSettings() const { return draftSettings_; }
    const LlmServerConfig &draftServerConfig() const { return draftServerConfig_; }
    const std::optional<QString> &draftResultsRoot() const { return draftResultsRoot_; }
    const std::optional<QString> &draftTranscriptSourceDirectory() const
    {
        return draftTranscriptSourceDirectory_;
    }
    const Texts &texts() const { return texts_; }

    // Typing in a field. The external provider's fields and the download link
    // change only their text; the local server's fields also take a valid
    // value into the draft.
    void setExternalUrlText(const QString &text);
    void setExternalModelText(const QString &text);
    void setApiKeyText(const QString &text);
    void setDownloadUrlText(const QString &text);
    void setHostText(const QString &text);
    void setPortText(const QString &text);
    void setCtxSizeText(const QString &text);

    // Takes the field texts into the draft.
    void syncDraft();

    // ---- Frame and navigation ---------------------------------------------

    int pageIndex() const { return pageIndex_; }
    // The page shown: pageIndex, or the server selection for an index out
    // of range.
    int shownPage() const;
    bool localServerLocked() const { return localServerLocked_; }
    bool modelPageLocked() const { return modelPageLocked_; }
    bool isPageLocked(int index) const;
    // Why the local pages are locked, from the check as it stood at opening.
    std::optional<QString> lockMessage() const;
    // A tap on a navigation entry: an unlocked one becomes the page; a locked
    // one leaves the page and answers the notice to show.
    std::optional<QString> navigate(int index);

    // ---- External provider --------------------------------------------------

    // The stored API key is read when the page "Внешний провайдер" is first
    // shown (the secure store may ask for its password), and fills the
    // field unless the operator has typed in it meanwhile.
    QCoro::Task<> loadApiKey();
    bool apiKeyLoading() const { return apiKeyLoading_; }
    // Beside the key field: why the stored key could not be read, or that it
    // is being read; none otherwise.
    std::optional<QString> apiKeyNote() const;
    bool apiKeyNoteIsWarning() const { return !apiKeyLoading_; }

    // ---- Server selection ---------------------------------------------------

    const std::optional<QString> &providerWarning() const { return providerWarning_; }
    void changeProvider(LlmProvider provider);

    // ---- Cloud service ------------------------------------------------------

    // The status box; none without a device status, or when the last
    // connection got none (the box would show an outdated subscription).
    std::optional<CloudStatusView> cloudStatusView() const;
    // Why the last connection got no device status, for the cloud page.
    std::optional<QString> cloudStatusError() const;
    static CloudStatusView cloudStatusViewOf(const KvorDeviceStatus &status,
                                             const QTimeZone &zone = QTimeZone::systemTimeZone());
    bool cloudBusy() const { return cloudBusy_; }
    // "Обновить статус": the page's status box only; the workspace's
    // connection and the configuration stay as they are.
    QCoro::Task<> refreshCloudStatus();
    QCoro::Task<> openPersonalAccount();

    // ---- Work folders -------------------------------------------------------

    QString resultsFolderLabel() const;
    QString transcriptFolderLabel() const;
    const std::optional<QString> &defaultTranscriptFolder() const { return defaultTranscriptFolder_; }
    QCoro::Task<> changeResultsFolder();
    QCoro::Task<> changeTranscriptFolder();

    // ---- Local server page --------------------------------------------------

    static const QList<int> &contextPresets();
    static QString contextPresetLabel(int size); // "48K"
    void chooseContextPreset(int size);
    std::optional<QString> ctxSizeError() const;
    std::optional<QString> hostError() const;
    std::optional<QString> portError() const;
    bool showsLargeContextWarning() const;
    void setCpuMoeOffload(bool on);
    void setStopOnAppExit(bool on);
    QString diagnosticsCommandLine() const;
    // Asks, then restores the defaults of the context, connection and
    // switches in the draft.
    QCoro::Task<> confirmReset();

    // ---- Model page ---------------------------------------------------------

    const QList<ModelFileInfo> &availableModels() const { return availableModels_; }
    static QString modelChoiceLabel(const ModelFileInfo &model); // "<name> · <size>"
    // The drop-down's value: the index of the model whose path is the
    // draft's model path; none otherwise.
    std::optional<qsizetype> selectedModelIndex() const;
    const std::optional<QString> &modelNotice() const { return modelNotice_; }
    const std::optional<QString> &downloadMessage() const { return downloadMessage_; }
    bool downloadMessageIsError() const { return downloadMessageIsError_; }
    const QString &pickedFileName() const { return pickedFileName_; }
    const std::optional<QString> &copyMessage() const { return copyMessage_; }
    bool copyMessageIsError() const { return copyMessageIsError_; }
    bool transferBusy() const { return transferBusy_; }
    // The note that a running local server keeps its model until restarted.
    std::optional<QString> restartNote() const;

    void selectModel(const std::optional<QString> &path);
    QCoro::Task<> deleteModel();
    QCoro::Task<> addFile();
    QCoro::Task<> startDownload();

    // ---- Save and close -----------------------------------------------------

    // "Сохранить настройки": the workspace takes the draft, the file is
    // written, and the dialog closes with true. A failed write keeps the
    // dialog open with its draft and shows saveError.
    QCoro::Task<> saveSettings();
    bool saving() const { return saving_; }
    const std::optional<QString> &saveError() const { return saveError_; }
    // Header close, "Отмена", a click outside: closes without a result.
    void cancel();
    bool isOpen() const { return open_; }
    // The dialog has closed; later steps of running operations do nothing.
    void markClosed() { open_ = false; }

    PostprocessingScreenState *workspace() const { return workspace_; }

signals:
    // Something shown changed: the dialog rebuilds.
    void changed();
    void closeRequested(bool result);

private:
    bool alive() const { return open_ && workspace_ && !workspace_->closing(); }
    void rebuild();
    void validateAndApplyProvider(LlmProvider provider);
    void saveModelPath(const std::optional<QString> &path);
    void setDownloadMessage(std::optional<QString> text, bool isError);
    void setCopyMessage(std::optional<QString> text, bool isError);
    QCoro::Task<bool> openModelTransferDialog(QString title, QString fileName, TransferJob job);
    // The operator's answer to the confirmation; one that fails counts as
    // "Отмена".
    QCoro::Task<bool> askConfirmation(ConfirmationRequest request);
    QCoro::Task<> runCloudAction(bool refresh);
    // Creates the models folder; the folder, or none after setting the
    // message of the card concerned.
    std::optional<QString> ensureModelsFolder(bool forDownload);

    QPointer<PostprocessingScreenState> workspace_;
    SettingsDialogPorts &ports_;
    SettingsDialogOptions options_;

    LocalLlmSettings draftSettings_;
    LlmServerConfig draftServerConfig_;
    std::optional<QString> draftResultsRoot_;
    std::optional<QString> draftTranscriptSourceDirectory_;
    Texts texts_;
    int pageIndex_ = 0;
    std::optional<QString> providerWarning_;
    std::optional<QString> modelNotice_;
    std::optional<QString> downloadMessage_;
    bool downloadMessageIsError_ = false;
    QString pickedFileName_;
    std::optional<QString> copyMessage_;
    bool copyMessageIsError_ = false;
    bool transferBusy_ = false;
    bool cloudBusy_ = false;
    QList<ModelFileInfo> availableModels_;
    std::optional<QString> defaultTranscriptFolder_;
    std::optional<SystemCheckResult> systemCheck_;
    bool systemCheckRunning_ = false;
    bool localServerLocked_ = false;
    bool modelPageLocked_ = false;
    bool saving_ = false;
    std::optional<QString> saveError_;
    bool apiKeyLoading_ = false;
    bool apiKeyAsked_ = false;
    bool open_ = true;
};

// Opens the settings dialog for the workspace and waits until it has
// closed; after a save with automatic connection on, reconnects the chosen
// back-end (an owned local server is stopped first) and waits for that too.
// Does nothing when the workspace is closing.
QCoro::Task<> runSettingsDialog(PostprocessingScreenState &workspace, SettingsDialogPorts &ports,
                                SettingsDialogOptions options = {});

} // namespace nuv
