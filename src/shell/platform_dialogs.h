#pragma once

#include "powershell_dialogs.h"
#include "qt_file_dialogs.h"
#ifdef Q_OS_WIN
#include "windows_document_opener.h"
#endif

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
//   in the dialog's order, trimmed, not normalised; empty when cancelled or
//   when the dialog fails.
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
// a cancelled or failed dialog gives none (the platform's failure to start
// PowerShell at all comes as ProcessException). Chosen single paths are
// normalised.
namespace nuv {

#ifdef Q_OS_WIN
namespace platform_dialogs = powershell;
#else
namespace platform_dialogs = qt_dialogs;
#endif

using platform_dialogs::chooseDocxSavePath;
using platform_dialogs::chooseDocxTemplateFile;
using platform_dialogs::chooseModelFile;
using platform_dialogs::chooseResultsDirectory;
using platform_dialogs::chooseTranscriptFiles;
using platform_dialogs::chooseTranscriptSourceDirectory;
using platform_dialogs::getDocumentsDirectory;
#ifdef Q_OS_WIN
using windows_shell::openDocumentFile;
#else
using qt_dialogs::openDocumentFile;
#endif

} // namespace nuv
