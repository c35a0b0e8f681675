#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

// The Windows file and folder dialogs, the Documents folder and opening a
// document, each through one short PowerShell script run as a child program
// (see platform_dialogs.h). Compiled on every platform; the application uses
// them on Windows. Paths follow the Windows rules.
namespace nuv::powershell {

// Text for the inside of a single-quoted PowerShell string: every character
// PowerShell reads as a single quote (U+0027, U+2018..U+201B) is doubled.
QString escapeSingleQuoted(const QString &text);

enum class Dialog {
    SaveDocument,
    TemplateFile,
    TranscriptFiles,
    ModelFile,
    TranscriptSourceFolder,
    ResultsFolder
};

// The script that shows the dialog and, when confirmed, writes the choice
// (several files one per line) to standard output in UTF-8. `fileName` is
// used by the save dialog only.
QString dialogScript(Dialog dialog, const std::optional<QString> &initialFolder,
                     const QString &fileName = {});
QString documentsFolderScript();
QString openDocumentScript(const QString &path);

// The arguments of `powershell` for a dialog script (single-threaded
// apartment) and for the other scripts.
QStringList dialogArguments(const QString &script);
QStringList commandArguments(const QString &script);

QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder,
                                                       QString fileName);
QCoro::Task<std::optional<QString>> chooseDocxTemplateFile();
QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder);
QCoro::Task<std::optional<QString>> chooseModelFile();
QCoro::Task<std::optional<QString>> chooseTranscriptSourceDirectory(std::optional<QString> initialFolder);
QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder);
QCoro::Task<std::optional<QString>> getDocumentsDirectory();
QCoro::Task<> openDocumentFile(QString path);

} // namespace nuv::powershell
