#include "ui/desktop_ports.h"

#include "shell/app_instance_lock.h"
#include "ui/cloud_dialogs.h"
#include "ui/main_window.h"
#include "ui/ui_kit.h"
#include "workspace/postprocessing_screen_state.h"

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

WorkspacePorts::DialogFallbackNotice DesktopWorkspacePorts::fallbackNotice() const
{
    return [window = window_](const QString &message) {
        if (window)
            window->state().setErrorBanner(message);
    };
}

QCoro::Task<QStringList> DesktopWorkspacePorts::chooseTranscriptFiles(std::optional<QString> initialFolder)
{
    return platformChooseTranscriptFiles(std::move(initialFolder), fallbackNotice());
}

QCoro::Task<std::optional<QString>>
DesktopWorkspacePorts::chooseDocxSavePath(std::optional<QString> initialFolder, QString fileName)
{
    return platformChooseDocxSavePath(std::move(initialFolder), std::move(fileName), fallbackNotice());
}

QCoro::Task<std::optional<QString>> DesktopWorkspacePorts::chooseDocxTemplateFile(DialogFallbackNotice notice)
{
    return platformChooseDocxTemplateFile(notice ? std::move(notice) : fallbackNotice());
}

QCoro::Task<std::optional<QString>> DesktopWorkspacePorts::documentsDirectory()
{
    return platformDocumentsDirectory();
}

QCoro::Task<> DesktopWorkspacePorts::runQueueDialog()
{
    if (!window_)
        co_return;
    if (queueDialog_)
        queueDialog_->close();
    QPointer<QDialog> dialog = createQueueDialog(window_, window_->state());
    queueDialog_ = dialog;
    co_await runDialog(dialog);
    if (dialog)
        dialog->deleteLater();
}

void DesktopWorkspacePorts::closeQueueDialog()
{
    if (queueDialog_)
        queueDialog_->done(QDialog::Rejected);
}

QCoro::Task<bool> DesktopWorkspacePorts::runKvorAccessDialog(QString message)
{
    if (!window_)
        co_return false;
    QPointer<QDialog> dialog = createKvorAccessDialog(window_, message);
    const int result = co_await runDialog(dialog);
    if (dialog)
        dialog->deleteLater();
    co_return result == QDialog::Accepted;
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
