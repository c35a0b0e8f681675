#pragma once

// Workspace ports that do nothing: no window, every dialog cancelled, no
// browser, no capability verdict. Fakes that care about one port derive from
// it and override that one.

#include "workspace/workspace_ports.h"

namespace nuv::test {

class NullWorkspacePorts : public WorkspacePorts {
public:
    bool isWindowMinimized() override { return false; }
    void restoreWindow() override {}
    void showWindow() override {}
    void focusWindow() override {}
    void bringWindowToFront() override {}
    void allowClose() override {}
    void closeWindowAndExit(int) override {}
    void terminateProcess(int) override {}
    QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString>) override { co_return QStringList(); }
    QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString>, QString) override
    {
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<QString>> documentsDirectory() override { co_return std::nullopt; }
    QCoro::Task<> runQueueDialog() override { co_return; }
    void closeQueueDialog() override {}
    QCoro::Task<bool> runKvorAccessDialog(QString) override { co_return false; }
    QCoro::Task<> setClipboardText(QString) override { co_return; }
    QCoro::Task<bool> openUrl(QUrl) override { co_return false; }
    QCoro::Task<std::optional<SystemCheckResult>> checkSystemCapabilities(QString) override
    {
        co_return std::nullopt;
    }
};

} // namespace nuv::test
