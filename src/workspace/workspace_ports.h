#pragma once

// What the workspace state waits on from outside: the host window, the file
// dialogs, the message dialogs, the clipboard and the browser, the clock and
// the hardware-capability check. The application gives the desktop's own
// (src/ui); tests give fakes, so every flow runs without a screen.

#include "shell/system_capabilities.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace nuv {

class WorkspacePorts {
public:
    virtual ~WorkspacePorts() = default;

    // Host window.
    virtual bool isWindowMinimized() = 0;
    virtual void restoreWindow() = 0;
    virtual void showWindow() = 0;
    virtual void focusWindow() = 0;
    // Brings the application's window to the front of the desktop.
    virtual void bringWindowToFront() = 0;
    // Lets the next close request through; throws when that fails.
    virtual void allowClose() = 0;
    // Closes the window and ends the application's event loop with the code.
    virtual void closeWindowAndExit(int exitCode) = 0;
    // Ends the process at once (the shutdown watchdog).
    virtual void terminateProcess(int exitCode) = 0;

    // File dialogs and the Documents folder. A dialog that cannot be started
    // throws; a cancelled one gives nothing.
    virtual QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder) = 0;
    virtual QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder,
                                                                   QString fileName) = 0;
    virtual QCoro::Task<std::optional<QString>> documentsDirectory() = 0;

    // The cloud queue dialog: modal, not closed by a click outside; its
    // button runs the state's stopGeneration. The task ends when the dialog
    // closes in any way; closeQueueDialog closes it.
    virtual QCoro::Task<> runQueueDialog() = 0;
    virtual void closeQueueDialog() = 0;
    // The cloud access dialog with the service's message; true when the
    // operator chose to open the personal account.
    virtual QCoro::Task<bool> runKvorAccessDialog(QString message) = 0;

    // Puts plain text on the system clipboard.
    virtual QCoro::Task<> setClipboardText(QString text) = 0;
    // Opens the address in the default browser; false when the platform says
    // it cannot be opened. Throws when the browser cannot be started.
    virtual QCoro::Task<bool> openUrl(QUrl url) = 0;

    // Told, in Russian, that a Windows dialog did not open and Qt's own took
    // its place.
    using DialogFallbackNotice = std::function<void(const QString &message)>;

    // The open dialog for a Word document (a report to make a template of);
    // none when cancelled. The platform's dialog unless replaced. The notice
    // goes where the operator asked for the dialog (the wizard's own step).
    virtual QCoro::Task<std::optional<QString>> chooseDocxTemplateFile(DialogFallbackNotice notice = {});
    // Opens a document with the program the desktop has for its type;
    // throws when it is missing or cannot be opened. The platform's opener
    // unless replaced.
    virtual QCoro::Task<> openDocumentFile(QString path);

    virtual QDateTime currentDateTime() { return QDateTime::currentDateTime(); }

    // The hardware-capability verdict for the program folder; none when the
    // library is missing or fails.
    virtual QCoro::Task<std::optional<SystemCheckResult>> checkSystemCapabilities(QString runtimeDirectory);

    // The file dialogs and the Documents folder of the platform (PowerShell
    // on Windows, Qt elsewhere), for implementations that have no others.
    // The notice hears why Qt's own dialog took the place of a Windows one
    // that did not open.
    static QCoro::Task<QStringList> platformChooseTranscriptFiles(std::optional<QString> initialFolder,
                                                                  DialogFallbackNotice notice = {});
    static QCoro::Task<std::optional<QString>>
    platformChooseDocxSavePath(std::optional<QString> initialFolder, QString fileName,
                               DialogFallbackNotice notice = {});
    static QCoro::Task<std::optional<QString>>
    platformChooseDocxTemplateFile(DialogFallbackNotice notice = {});
    static QCoro::Task<std::optional<QString>> platformDocumentsDirectory();
};

} // namespace nuv
