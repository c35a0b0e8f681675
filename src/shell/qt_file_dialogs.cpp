#include "qt_file_dialogs.h"

#include "base/child_process.h"
#include "base/errors.h"
#include "base/event_waiter.h"
#include "base/path_rules.h"
#include "base/unicode_text.h"

#include <QCoro/QCoroSignal>
#include <QDeadlineTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace nuv::qt_dialogs {
namespace {

// Why the opener failed, after its exit status.
QString openerFailureText(int exitCode)
{
    // The exit statuses xdg-open documents.
    switch (exitCode) {
    case 1:
        return QStringLiteral("программа xdg-open не приняла вызов (код 1)");
    case 2:
        return QStringLiteral("программа xdg-open не нашла файл (код 2)");
    case 3:
        return QStringLiteral("в системе нет программы, которая открывает такие файлы (xdg-open, код 3)");
    case 4:
        return QStringLiteral("программа для таких файлов не смогла его открыть (xdg-open, код 4)");
    default:
        return QStringLiteral("программа xdg-open завершилась с кодом %1").arg(exitCode);
    }
}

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
    return openDocumentFile(std::move(path), kOpenerVerdictWait);
}

QCoro::Task<> openDocumentFile(QString path, std::chrono::milliseconds verdictWait)
{
    const QString normalized = paths::normalize(path);
    if (!QFileInfo(normalized).isFile())
        throw FileSystemException(QStringLiteral("Документ не найден."), normalized);
    const QString opener = QStringLiteral("xdg-open");
    const std::optional<QString> program = findProgramOnPath(opener);
    if (!program)
        throw ProcessException(
            opener, {normalized},
            QStringLiteral("Не удалось открыть документ: в системе нет программы xdg-open, "
                           "которая открывает документы."));
    auto process = std::make_unique<QProcess>();
    process->setProgram(*program);
    process->setArguments({normalized});
    // Nothing is read from the opener, nor from the program it may run in
    // its place: a full pipe would stop that program.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    if (!co_await waitUntilStopped(*process, QDeadlineTimer(verdictWait))) {
        // Still running: in a session without a desktop's own opener
        // xdg-open runs the program itself and ends with it, so the document
        // is open. The process object goes when the opener ends; never
        // before, which would end the program holding the document.
        QProcess *running = process.release();
        QObject::connect(running, &QProcess::finished, running, &QObject::deleteLater);
        co_return;
    }
    if (process->error() == QProcess::FailedToStart)
        throw ProcessException(opener, {normalized},
                               QStringLiteral("Не удалось открыть документ: ")
                                   + processStartFailureReason(process->errorString()) + u'.');
    if (process->exitStatus() == QProcess::CrashExit)
        throw ProcessException(opener, {normalized},
                               QStringLiteral("Не удалось открыть документ: программа xdg-open завершилась "
                                              "аварийно."));
    if (process->exitCode() != 0)
        throw ProcessException(opener, {normalized},
                               QStringLiteral("Не удалось открыть документ: ")
                                   + openerFailureText(process->exitCode()) + QLatin1Char('.'));
}

} // namespace nuv::qt_dialogs
