#pragma once

#include "base/errors.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

// The Windows file and folder dialogs and the Documents folder, each through
// one short PowerShell script run as a child program (see platform_dialogs.h;
// documents are opened through the shell itself, windows_document_opener.h).
// Compiled on every platform; the application uses them on Windows. Paths
// follow the Windows rules.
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

// The dialog's script did not answer: PowerShell exited without the answer
// marker, or with an error (a policy that blocks scripts, a PowerShell that
// is not one). The message says so in Russian.
class DialogScriptException : public Exception {
public:
    using Exception::Exception;
};

// The first line of a dialog script's answer: the marker with "OK" (the
// choice follows on the next lines) or with "CANCEL". Without it nobody can
// tell a cancelled dialog from a script that never ran.
inline constexpr char kAnswerOk[] = "NUV-DIALOG:OK";
inline constexpr char kAnswerCancel[] = "NUV-DIALOG:CANCEL";

// The script that shows the dialog and writes its answer to standard output
// in UTF-8: the marker line, then for a confirmed dialog the choice (several
// files one per line). `fileName` is used by the save dialog only.
QString dialogScript(Dialog dialog, const std::optional<QString> &initialFolder,
                     const QString &fileName = {});
QString documentsFolderScript();

// The arguments of `powershell` for a dialog script (single-threaded
// apartment) and for the other scripts.
QStringList dialogArguments(const QString &script);
QStringList commandArguments(const QString &script);

// The dialogs answer the choice, or none (the empty list) when the operator
// cancelled; a script that gave no answer throws DialogScriptException, and
// a PowerShell that cannot be started ProcessException.
QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder,
                                                       QString fileName);
QCoro::Task<std::optional<QString>> chooseDocxTemplateFile();
QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder);
QCoro::Task<std::optional<QString>> chooseModelFile();
QCoro::Task<std::optional<QString>> chooseTranscriptSourceDirectory(std::optional<QString> initialFolder);
QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder);
QCoro::Task<std::optional<QString>> getDocumentsDirectory();

} // namespace nuv::powershell
