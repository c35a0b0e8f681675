#include "ui/desktop_ports.h"

#include "shell/app_instance_lock.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

#include <cstdlib>

namespace nuv {

bool DesktopWorkspacePorts::isWindowMinimized()
{
    return window_ && window_->isMinimized();
}

void DesktopWorkspacePorts::restoreWindow()
{
    if (window_)
        window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
}

void DesktopWorkspacePorts::showWindow()
{
    if (window_)
        window_->show();
}

void DesktopWorkspacePorts::focusWindow()
{
    if (window_) {
        window_->raise();
        window_->activateWindow();
    }
}

void DesktopWorkspacePorts::bringWindowToFront()
{
    AppInstanceLock::activateExistingInstance();
}

void DesktopWorkspacePorts::allowClose()
{
    if (window_)
        window_->allowClose();
}

void DesktopWorkspacePorts::closeWindowAndExit(int exitCode)
{
    if (window_)
        window_->close();
    QCoreApplication::exit(exitCode);
}

void DesktopWorkspacePorts::terminateProcess(int exitCode)
{
    std::_Exit(exitCode);
}

QCoro::Task<QStringList> DesktopWorkspacePorts::chooseTranscriptFiles(std::optional<QString> initialFolder)
{
    return platformChooseTranscriptFiles(std::move(initialFolder));
}

QCoro::Task<std::optional<QString>>
DesktopWorkspacePorts::chooseDocxSavePath(std::optional<QString> initialFolder, QString fileName)
{
    return platformChooseDocxSavePath(std::move(initialFolder), std::move(fileName));
}

QCoro::Task<std::optional<QString>> DesktopWorkspacePorts::documentsDirectory()
{
    return platformDocumentsDirectory();
}

QCoro::Task<> DesktopWorkspacePorts::runQueueDialog()
{
    co_return;
}

void DesktopWorkspacePorts::closeQueueDialog() {}

QCoro::Task<bool> DesktopWorkspacePorts::runKvorAccessDialog(QString)
{
    co_return false;
}

QCoro::Task<> DesktopWorkspacePorts::setClipboardText(QString text)
{
    QGuiApplication::clipboard()->setText(text);
    co_return;
}

QCoro::Task<bool> DesktopWorkspacePorts::openUrl(QUrl url)
{
    if (!url.isValid() || url.scheme().isEmpty())
        co_return false;
    co_return QDesktopServices::openUrl(url);
}

} // namespace nuv
