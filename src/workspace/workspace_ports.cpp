#include "workspace/workspace_ports.h"

#include "model/app_config.h"
#include "shell/platform_dialogs.h"

namespace nuv {

QCoro::Task<std::optional<SystemCheckResult>>
WorkspacePorts::checkSystemCapabilities(QString runtimeDirectory)
{
    return nuv::checkSystemCapabilities(std::move(runtimeDirectory), appStorageDirectory());
}

QCoro::Task<std::optional<QString>> WorkspacePorts::chooseDocxTemplateFile()
{
    return platform_dialogs::chooseDocxTemplateFile();
}

QCoro::Task<> WorkspacePorts::openDocumentFile(QString path)
{
    return nuv::openDocumentFile(std::move(path));
}

QCoro::Task<QStringList> WorkspacePorts::platformChooseTranscriptFiles(std::optional<QString> initialFolder)
{
    return platform_dialogs::chooseTranscriptFiles(std::move(initialFolder));
}

QCoro::Task<std::optional<QString>>
WorkspacePorts::platformChooseDocxSavePath(std::optional<QString> initialFolder, QString fileName)
{
    return platform_dialogs::chooseDocxSavePath(std::move(initialFolder), std::move(fileName));
}

QCoro::Task<std::optional<QString>> WorkspacePorts::platformDocumentsDirectory()
{
    return platform_dialogs::getDocumentsDirectory();
}

} // namespace nuv
