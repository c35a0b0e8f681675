#include "qt_file_dialogs.h"

#include "base/child_process.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"

#include <QCoro/QCoroSignal>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUrl>

#include <memory>

namespace nuv::qt_dialogs {
namespace {

struct DialogSetup {
    DialogSetup(QString title, QString nameFilter, QFileDialog::FileMode fileMode,
                std::optional<QString> initialFolder = std::nullopt)
        : title(std::move(title))
        , nameFilter(std::move(nameFilter))
        , fileMode(fileMode)
        , initialFolder(std::move(initialFolder))
    {
    }

    QString title;
    QString nameFilter; // none for folder dialogs
    QFileDialog::FileMode fileMode;
    std::optional<QString> initialFolder;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptOpen;
    QString fileName;
    QString defaultSuffix; // added to a typed name without one, before the overwrite question
};

// Shows a dialog without an owner window and waits for it without blocking
// the event loop. The chosen paths; empty when it is cancelled.
QCoro::Task<QStringList> runDialog(DialogSetup setup)
{
    const auto dialog = std::make_unique<QFileDialog>(nullptr, setup.title);
    dialog->setFileMode(setup.fileMode);
    dialog->setAcceptMode(setup.acceptMode);
    if (setup.fileMode == QFileDialog::Directory)
        dialog->setOption(QFileDialog::ShowDirsOnly);
    if (!setup.nameFilter.isEmpty())
        dialog->setNameFilter(setup.nameFilter);
    if (setup.initialFolder && !setup.initialFolder->isEmpty())
        dialog->setDirectory(*setup.initialFolder);
    if (!setup.fileName.isEmpty())
        dialog->selectFile(setup.fileName);
    dialog->setDefaultSuffix(setup.defaultSuffix);
    dialog->open();
    const int result = co_await qCoro(dialog.get(), &QDialog::finished);
    if (result != QDialog::Accepted)
        co_return QStringList();
    co_return dialog->selectedFiles();
}

QCoro::Task<std::optional<QString>> runSingleChoice(DialogSetup setup)
{
    const QStringList chosen = co_await runDialog(std::move(setup));
    const QString path = chosen.isEmpty() ? QString() : trimmed(chosen.first());
    if (path.isEmpty())
        co_return std::nullopt;
    co_return paths::normalize(path);
}

std::optional<QString> existingFolder(std::optional<QString> folder)
{
    if (folder && QFileInfo(*folder).isDir())
        return folder;
    return std::nullopt;
}

} // namespace

QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder, QString fileName)
{
    DialogSetup setup(QStringLiteral("Сохранение документа"), QStringLiteral("Документ Word (*.docx)"),
                      QFileDialog::AnyFile, existingFolder(std::move(initialFolder)));
    setup.acceptMode = QFileDialog::AcceptSave;
    setup.fileName = std::move(fileName);
    setup.defaultSuffix = QStringLiteral("docx");
    auto chosen = co_await runSingleChoice(std::move(setup));
    if (chosen && toLowerFull(paths::extension(*chosen)) != QStringLiteral(".docx"))
        *chosen += QStringLiteral(".docx");
    co_return chosen;
}

QCoro::Task<std::optional<QString>> chooseDocxTemplateFile()
{
    return runSingleChoice(DialogSetup(QStringLiteral("Выбор шаблона Word"),
                                       QStringLiteral("Документы Word (*.docx)"), QFileDialog::ExistingFile));
}

QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder)
{
    DialogSetup setup(QStringLiteral("Выбор файлов стенограмм"), QStringLiteral("Стенограммы NUV (*.nuv)"),
                      QFileDialog::ExistingFiles, existingFolder(std::move(initialFolder)));
    const QStringList chosen = co_await runDialog(std::move(setup));
    QStringList files;
    for (const QString &path : chosen) {
        const QString file = trimmed(path);
        if (!file.isEmpty())
            files += file;
    }
    co_return files;
}

QCoro::Task<std::optional<QString>> chooseModelFile()
{
    return runSingleChoice(DialogSetup(QStringLiteral("Выбор файла модели"),
                                       QStringLiteral("Модели GGUF (*.gguf)"), QFileDialog::ExistingFile));
}

QCoro::Task<std::optional<QString>> chooseTranscriptSourceDirectory(std::optional<QString> initialFolder)
{
    return runSingleChoice(DialogSetup(QStringLiteral("Выберите папку загрузки стенограмм"), QString(),
                                       QFileDialog::Directory, std::move(initialFolder)));
}

QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder)
{
    return runSingleChoice(DialogSetup(QStringLiteral("Выберите папку результатов"), QString(),
                                       QFileDialog::Directory, std::move(initialFolder)));
}

QCoro::Task<std::optional<QString>> getDocumentsDirectory()
{
    const QString folder = trimmed(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    if (folder.isEmpty())
        co_return std::nullopt;
    co_return paths::normalize(folder);
}

QCoro::Task<> openDocumentFile(QString path)
{
    const QString normalized = paths::normalize(path);
    if (!QFileInfo(normalized).isFile())
        throw FileSystemException(QStringLiteral("Документ не найден."), normalized);
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(normalized)))
        throw ProcessException(QStringLiteral("xdg-open"), {normalized},
                               QStringLiteral("Не удалось открыть документ."));
    co_return;
}

} // namespace nuv::qt_dialogs
