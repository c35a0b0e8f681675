// The model page of the settings dialog: the model for the local server,
// deleting it, downloading one from a link and copying one from disk. These
// act at once: files change in the models folder and the model path and the
// download link are written to the configuration file straight away.

#include "editors/settings_dialog_state.h"

#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"
#include "editors/settings_texts.h"
#include "workspace/workspace_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace nuv {

namespace {

using Self = QPointer<SettingsDialogState>;

const QString kAlreadyThere = QStringLiteral("Файл уже есть в папке моделей, он выбран.");

bool hasGgufExtension(const QString &name)
{
    return toLowerFull(name).endsWith(u".gguf");
}

// A file in a folder, in the form the model list uses for its paths.
QString modelPathIn(const QString &folder, const QString &name)
{
    return paths::normalize(QFileInfo(paths::join({folder, name})).absoluteFilePath());
}

// Whether two paths name one file, under the platform's rules. The first
// (a chosen source, perhaps on a share that does not answer) is looked at
// only when the second exists.
bool isSameFile(const QString &a, const QString &b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    if (second.exists() && first.exists())
        return first.canonicalFilePath() == second.canonicalFilePath();
#ifdef Q_OS_WIN
    constexpr Qt::CaseSensitivity kCase = Qt::CaseInsensitive;
#else
    constexpr Qt::CaseSensitivity kCase = Qt::CaseSensitive;
#endif
    return paths::normalize(first.absoluteFilePath())
               .compare(paths::normalize(second.absoluteFilePath()), kCase)
           == 0;
}

bool hasControlCharacter(const QString &text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

} // namespace

QString SettingsDialogState::modelChoiceLabel(const ModelFileInfo &model)
{
    return model.name() + QStringLiteral(" · ") + formatModelSize(model.sizeBytes);
}

std::optional<qsizetype> SettingsDialogState::selectedModelIndex() const
{
    for (qsizetype i = 0; i < availableModels_.size(); ++i) {
        if (availableModels_[i].path == draftServerConfig_.modelPath)
            return i;
    }
    return std::nullopt;
}

std::optional<QString> SettingsDialogState::restartNote() const
{
    PostprocessingScreenState *workspace = workspace_;
    if (!workspace || workspace->llmSettings().provider != LlmProvider::local)
        return std::nullopt;
    if (!workspace->llmReady() && !workspace->localServerStarting()
        && !workspace->localServerManager().hasOwnedProcess())
        return std::nullopt;
    return QStringLiteral(
        "Сервер продолжит работать с ранее запущенной моделью. Чтобы перейти на выбранную, "
        "перезапустите локальный сервер: нажмите «Отключить», затем «Подключить» на верхней "
        "панели.");
}

void SettingsDialogState::setDownloadMessage(std::optional<QString> text, bool isError)
{
    downloadMessage_ = std::move(text);
    downloadMessageIsError_ = isError;
}

void SettingsDialogState::setCopyMessage(std::optional<QString> text, bool isError)
{
    copyMessage_ = std::move(text);
    copyMessageIsError_ = isError;
}

void SettingsDialogState::saveModelPath(const std::optional<QString> &path)
{
    PostprocessingScreenState *workspace = workspace_;
    if (!workspace || workspace->closing())
        return;
    // Only the model path changes in the stored file; the rest of the draft
    // stays a draft.
    const AppConfig &config = workspace->appConfig();
    AppConfig next = config.copyWith(
        {.llmServerConfig = config.llmServerConfig.copyWith({.modelPath = path.value_or(QString())})});
    workspace->saveConfigQuietly(std::move(next));
}

void SettingsDialogState::selectModel(const std::optional<QString> &path)
{
    draftServerConfig_ = draftServerConfig_.copyWith({.modelPath = path.value_or(QString())});
    saveModelPath(path);
    modelNotice_ = restartNote();
    if (modelNotice_ && workspace_ && !workspace_->closing())
        workspace_->setWarningBanner(modelNotice_);
    rebuild();
}

QCoro::Task<> SettingsDialogState::deleteModel()
{
    Self self(this);
    const QString path = draftServerConfig_.modelPath;
    // Only a file of the models folder, as the drop-down offers it, is
    // deleted.
    if (trimmed(path).isEmpty() || !selectedModelIndex() || transferBusy_)
        co_return;
    ConfirmationRequest request{
        .title = QStringLiteral("Подтвердите удаление файла модели"),
        .lines = {QStringLiteral("Файл \"") + paths::basename(path)
                  + QStringLiteral("\" будет удален из папки моделей.")},
        .actionLabel = QStringLiteral("Удалить"),
    };
    const bool confirmed = co_await askConfirmation(std::move(request));
    if (!self || !self->open_ || !confirmed)
        co_return;
    try {
        QFile file(path);
        // No words of its own: the text follows "Не удалось удалить файл: ".
        if (file.exists() && !file.remove())
            throw FileSystemException(QString(), path, file.errorString());
    } catch (...) {
        setDownloadMessage(QStringLiteral("Не удалось удалить файл: ") + cleanError(std::current_exception()),
                           true);
        rebuild();
        co_return;
    }
    // The deletion's outcome replaces what the line said before (an earlier
    // failed deletion among others).
    setDownloadMessage(std::nullopt, false);
    availableModels_ = workspace_ ? workspace_->scanAvailableModels() : QList<ModelFileInfo>();
    if (draftServerConfig_.modelPath == path) {
        draftServerConfig_ = draftServerConfig_.copyWith({.modelPath = QString()});
        saveModelPath(std::nullopt);
        modelNotice_ =
            restartNote().value_or(QStringLiteral("Модель удалена. Выберите новую модель для запуска."));
        if (workspace_ && !workspace_->closing())
            workspace_->setWarningBanner(modelNotice_);
    }
    rebuild();
}

std::optional<QString> SettingsDialogState::ensureModelsFolder(bool forDownload)
{
    const QString folder = modelsDirectory();
    if (!folder.isEmpty() && QDir().mkpath(folder) && QFileInfo(folder).isDir())
        return folder;
    const QString message = QStringLiteral("Не удалось создать папку моделей: ") + folder;
    if (forDownload)
        setDownloadMessage(message, true);
    else
        setCopyMessage(message, true);
    rebuild();
    return std::nullopt;
}

QCoro::Task<bool> SettingsDialogState::openModelTransferDialog(QString title, QString fileName,
                                                               TransferJob job)
{
    ModelTransfer transfer(std::move(title), std::move(fileName), std::move(job), options_.transferClock);
    co_return co_await ports_.runTransferDialog(transfer);
}

QCoro::Task<> SettingsDialogState::addFile()
{
    Self self(this);
    if (transferBusy_)
        co_return;
    std::optional<QString> source;
    try {
        source = co_await ports_.chooseModelFile();
    } catch (...) {
        if (self && self->open_) {
            setCopyMessage(QStringLiteral("Не удалось открыть окно выбора файла: ")
                               + cleanError(std::current_exception()),
                           true);
            rebuild();
        }
        co_return;
    }
    if (!self || !self->open_ || !source)
        co_return;
    // A new file: what the line said of the previous one no longer holds,
    // and a copy that is cancelled or fails leaves no message of its own.
    setCopyMessage(std::nullopt, false);
    pickedFileName_ = paths::basename(*source);
    if (!hasGgufExtension(pickedFileName_)) {
        setCopyMessage(QStringLiteral("Выбранный файл не является моделью GGUF."), true);
        rebuild();
        co_return;
    }
    const std::optional<QString> folder = ensureModelsFolder(false);
    if (!folder)
        co_return;
    const QString target = modelPathIn(*folder, pickedFileName_);
    if (isSameFile(*source, target) || QFileInfo::exists(target)) {
        selectModel(target);
        setCopyMessage(kAlreadyThere, false);
        rebuild();
        co_return;
    }

    transferBusy_ = true;
    rebuild();
    const QString from = *source;
    TransferJob job = [from, target](std::shared_ptr<TransferContext> context) {
        return copyModelTransfer(std::move(context), from, target);
    };
    const bool ok = co_await openModelTransferDialog(QStringLiteral("Добавление модели"), pickedFileName_,
                                                     std::move(job));
    if (!self)
        co_return;
    availableModels_ = workspace_ ? workspace_->scanAvailableModels() : availableModels_;
    if (ok) {
        selectModel(target);
        setCopyMessage(QStringLiteral("Файл добавлен и выбран."), false);
    }
    transferBusy_ = false;
    rebuild();
}

QCoro::Task<> SettingsDialogState::startDownload()
{
    Self self(this);
    if (transferBusy_)
        co_return;
    const QString url = trimmed(texts_.downloadUrl);
    if (url.isEmpty()) {
        setDownloadMessage(QStringLiteral("Укажите ссылку на файл модели."), true);
        rebuild();
        co_return;
    }
    if (hasControlCharacter(url)) {
        setDownloadMessage(QStringLiteral("Ссылка содержит управляющие символы (например, перевод строки). "
                                          "Вставьте ссылку заново одной строкой."),
                           true);
        rebuild();
        co_return;
    }
    const std::optional<QString> name = modelFileNameFromUrl(url);
    if (!name || !hasGgufExtension(*name)) {
        setDownloadMessage(QStringLiteral("Ссылка должна указывать на файл GGUF."), true);
        rebuild();
        co_return;
    }
    const QUrl link(url, QUrl::TolerantMode);
    if (const std::optional<QString> problem = downloadLinkProblem(link)) {
        setDownloadMessage(*problem, true);
        rebuild();
        co_return;
    }
    if (name->toUtf8().size() > kMaxModelFileNameBytes) {
        setDownloadMessage(QStringLiteral("Имя файла в ссылке слишком длинное для папки моделей."), true);
        rebuild();
        co_return;
    }
    const std::optional<QString> folder = ensureModelsFolder(true);
    if (!folder)
        co_return;
    const QString target = modelPathIn(*folder, *name);
    // The name has no separator in it, so the file lies in the models folder
    // itself; checked once more before anything is written.
    if (paths::dirname(target) != paths::normalize(QFileInfo(*folder).absoluteFilePath())) {
        setDownloadMessage(QStringLiteral("Ссылка должна указывать на файл GGUF."), true);
        rebuild();
        co_return;
    }
    if (QFileInfo::exists(target)) {
        selectModel(target);
        setDownloadMessage(kAlreadyThere, false);
        rebuild();
        co_return;
    }

    // A download that is cancelled or fails leaves no message of its own;
    // an older one would read as this one's outcome.
    setDownloadMessage(std::nullopt, false);
    transferBusy_ = true;
    rebuild();
    const ModelDownloadOptions download = options_.download;
    TransferJob job = [target, link, download](std::shared_ptr<TransferContext> context) {
        return downloadModelTransfer(std::move(context), target, link, download);
    };
    const bool ok =
        co_await openModelTransferDialog(QStringLiteral("Загрузка модели"), *name, std::move(job));
    if (!self)
        co_return;

    // The link is stored whatever the outcome. When that write fails, the
    // steps after it still run, so the page does not stay busy.
    std::optional<QString> storeFailure;
    QPointer<PostprocessingScreenState> workspace = workspace_;
    if (workspace && !workspace->closing()) {
        // Built before the wait: GCC 12 destroys an aggregate temporary inside
        // a co_await expression twice.
        AppConfig next = workspace->appConfig().copyWith({.modelDownloadUrl = url});
        try {
            co_await workspace->saveConfig(std::move(next));
        } catch (...) {
            storeFailure = cleanError(std::current_exception());
        }
        if (!self)
            co_return;
    }
    availableModels_ = workspace_ ? workspace_->scanAvailableModels() : availableModels_;
    if (ok) {
        selectModel(target);
        setDownloadMessage(QStringLiteral("Модель загружена и выбрана."), false);
    }
    if (storeFailure) {
        const QString prefix =
            ok ? QStringLiteral("Модель загружена и выбрана, но ссылку не удалось сохранить в "
                                "настройках: ")
               : QStringLiteral("Не удалось сохранить ссылку в настройках: ");
        setDownloadMessage(prefix + *storeFailure, true);
    }
    transferBusy_ = false;
    rebuild();
}

} // namespace nuv
