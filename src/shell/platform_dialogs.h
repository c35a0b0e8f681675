#pragma once

#include "powershell_dialogs.h"
#include "qt_file_dialogs.h"
#ifdef Q_OS_WIN
#include "windows_document_opener.h"
#endif

#include <functional>

// File and folder dialogs, the user's Documents folder and opening a document
// with its associated program: on Windows through PowerShell scripts,
// elsewhere with Qt's own means. Both sets have the same functions and
// meanings:
//
// - chooseDocxSavePath (initial folder or none, suggested file name): the
//   path of a new Word document, ".docx" appended when the name lacks it;
//   a missing initial folder is not offered.
// - chooseDocxTemplateFile, chooseModelFile: one existing file.
// - chooseTranscriptFiles (initial folder or none): the chosen transcripts
//   in the dialog's order, trimmed, not normalised; empty when cancelled.
// - chooseTranscriptSourceDirectory, chooseResultsDirectory (initial folder
//   or none): a folder; the initial folder is preset without a check.
// - getDocumentsDirectory: the user's Documents folder.
// - openDocumentFile (path): throws FileSystemException "Документ не
//   найден." for a missing file and ProcessException when the document
//   cannot be opened: the opener's own outcome (xdg-open's exit status, the
//   shell's error on Windows), never only whether it could be started. On
//   Windows the shell is asked directly, not through PowerShell.
//
// Dialogs have no owner window, the event loop runs while they are open, and
// a cancelled dialog gives none. Chosen single paths are normalised. A
// Windows dialog whose script gave no answer (PowerShell blocked by a
// policy, or a PowerShell that is not one) is replaced by Qt's own dialog,
// and the notice, when given, is told why; the platform's failure to start
// PowerShell at all comes as ProcessException.
namespace nuv {

#ifdef Q_OS_WIN
namespace platform_dialogs = powershell;
#else
namespace platform_dialogs = qt_dialogs;
#endif

using platform_dialogs::getDocumentsDirectory;
#ifdef Q_OS_WIN
using windows_shell::openDocumentFile;
#else
using qt_dialogs::openDocumentFile;
#endif

// Told, in Russian, that the Windows dialog did not open and Qt's own took
// its place.
using DialogFallbackNotice = std::function<void(const QString &message)>;

QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder, QString fileName,
                                                       DialogFallbackNotice notice = {});
QCoro::Task<std::optional<QString>> chooseDocxTemplateFile(DialogFallbackNotice notice = {});
QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder,
                                               DialogFallbackNotice notice = {});
QCoro::Task<std::optional<QString>> chooseModelFile(DialogFallbackNotice notice = {});
QCoro::Task<std::optional<QString>> chooseTranscriptSourceDirectory(std::optional<QString> initialFolder,
                                                                    DialogFallbackNotice notice = {});
QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder,
                                                           DialogFallbackNotice notice = {});

// The Windows dialogs with Qt's own in the place of one whose script gave no
// answer: what the functions above run on Windows. Built on every platform,
// so the replacement is tested everywhere.
namespace fallback_dialogs {

QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder, QString fileName,
                                                       DialogFallbackNotice notice);
QCoro::Task<std::optional<QString>> chooseDocxTemplateFile(DialogFallbackNotice notice);
QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder,
                                               DialogFallbackNotice notice);
QCoro::Task<std::optional<QString>> chooseModelFile(DialogFallbackNotice notice);
QCoro::Task<std::optional<QString>> chooseTranscriptSourceDirectory(std::optional<QString> initialFolder,
                                                                    DialogFallbackNotice notice);
QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder,
                                                           DialogFallbackNotice notice);

// "<why the Windows dialog did not open>, вместо него открыто окно
// программы."
QString fallbackNoticeText(const powershell::DialogScriptException &failure);

} // namespace fallback_dialogs

} // namespace nuv
