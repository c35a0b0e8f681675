#pragma once

#include "workspace/workspace_ports.h"

#include <QDialog>
#include <QPointer>

namespace nuv {

class MainWindow;

// The workspace's ports on the desktop: the main window, the platform's file
// dialogs, the clipboard, the browser and the cloud dialogs.
class DesktopWorkspacePorts : public WorkspacePorts {
public:
    DesktopWorkspacePorts() = default;
    void setWindow(MainWindow *window) { window_ = window; }

    bool isWindowMinimized() override;
    void restoreWindow() override;
    void showWindow() override;
    void focusWindow() override;
    void bringWindowToFront() override;
    void allowClose() override;
    void closeWindowAndExit(int exitCode) override;
    void terminateProcess(int exitCode) override;

    QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder) override;
    QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder,
                                                           QString fileName) override;
    QCoro::Task<std::optional<QString>> documentsDirectory() override;
    QCoro::Task<std::optional<QString>> chooseDocxTemplateFile(DialogFallbackNotice notice) override;

    QCoro::Task<> runQueueDialog() override;
    void closeQueueDialog() override;
    QCoro::Task<bool> runKvorAccessDialog(QString message) override;

    QCoro::Task<> setClipboardText(QString text) override;
    QCoro::Task<bool> openUrl(QUrl url) override;

private:
    // Shows in the error banner why a Windows dialog did not open, for the
    // dialogs the main window itself asks for.
    DialogFallbackNotice fallbackNotice() const;

    QPointer<MainWindow> window_;
    QPointer<QDialog> queueDialog_;
};

} // namespace nuv
