/*
 * Gives the non-pure members of the interface their default behaviour by handing each call to a
 * free function of the platform layer and returning its task unwaited. The static platform helpers
 * take the same route, so an implementation can build its own dialogs from them.
 */
#include "workspace/workspace_ports.h"

#include "model/app_config.h"
#include "shell/platform_dialogs.h"

namespace nuv {

QCoro::Task<std::optional<SystemCheckResult>>
WorkspacePorts::checkSystemCapabilities(QString runtimeDirectory)
{
    // The nuv:: qualifier picks the free function; inside the class the plain name finds this
    // member first. The storage folder is added here, so callers pass only the runtime folder.
    return nuv::checkSystemCapabilities(std::move(runtimeDirectory), appStorageDirectory());
}

QCoro::Task<std::optional<QString>> WorkspacePorts::chooseDocxTemplateFile(DialogFallbackNotice notice)
{
    return nuv::chooseDocxTemplateFile(std::move(notice));
}

QCoro::Task<> WorkspacePorts::openDocumentFile(QString path)
{
    return nuv::openDocumentFile(std::move(path));
}

QCoro::Task<QStringList> WorkspacePorts::platformChooseTranscriptFiles(std::optional<QString> initialFolder,
                                                                       DialogFallbackNotice notice)
{
    return nuv::chooseTranscriptFiles(std::move(initialFolder), std::move(notice));
}

QCoro::Task<std::optional<QString>>
WorkspacePorts::platformChooseDocxSavePath(std::optional<QString> initialFolder, QString fileName,
                                           DialogFallbackNotice notice)
{
    return nuv::chooseDocxSavePath(std::move(initialFolder), std::move(fileName), std::move(notice));
}

QCoro::Task<std::optional<QString>>
WorkspacePorts::platformChooseDocxTemplateFile(DialogFallbackNotice notice)
{
    // Without nuv:: this call would not reach the free function, because the virtual member of the
    // same name hides it.
    return nuv::chooseDocxTemplateFile(std::move(notice));
}

QCoro::Task<std::optional<QString>> WorkspacePorts::platformDocumentsDirectory()
{
    return platform_dialogs::getDocumentsDirectory();
}

} // namespace nuv
