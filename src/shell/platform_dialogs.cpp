#include "platform_dialogs.h"

namespace nuv {

namespace fallback_dialogs {

QString fallbackNoticeText(const powershell::DialogScriptException &failure)
{
    QString text = failure.message();
    if (text.endsWith(u'.'))
        text.chop(1);
    return text + QStringLiteral(", вместо него открыто окно программы.");
}

namespace {

void tell(const DialogFallbackNotice &notice, const powershell::DialogScriptException &failure)
{
    if (notice)
        notice(fallbackNoticeText(failure));
}

} // namespace

// Each waits for the Windows dialog and, when its script gave no answer,
// shows Qt's own. The failure is caught here and the other dialog awaited
// after the handler: a coroutine cannot wait inside a catch block.

QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder, QString fileName,
                                                       DialogFallbackNotice notice)
{
    try {
        co_return co_await powershell::chooseDocxSavePath(initialFolder, fileName);
    } catch (const powershell::DialogScriptException &failure) {
        tell(notice, failure);
    }
    co_return co_await qt_dialogs::chooseDocxSavePath(std::move(initialFolder), std::move(fileName));
}

QCoro::Task<std::optional<QString>> chooseDocxTemplateFile(DialogFallbackNotice notice)
{
    try {
        co_return co_await powershell::chooseDocxTemplateFile();
    } catch (const powershell::DialogScriptException &failure) {
        tell(notice, failure);
    }
    co_return co_await qt_dialogs::chooseDocxTemplateFile();
}

QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder,
                                               DialogFallbackNotice notice)
{
    try {
        co_return co_await powershell::chooseTranscriptFiles(initialFolder);
    } catch (const powershell::DialogScriptException &failure) {
        tell(notice, failure);
    }
    co_return co_await qt_dialogs::chooseTranscriptFiles(std::move(initialFolder));
}

QCoro::Task<std::optional<QString>> chooseModelFile(DialogFallbackNotice notice)
{
    try {
        co_return co_await powershell::chooseModelFile();
    } catch (const powershell::DialogScriptException &failure) {
        tell(notice, failure);
    }
    co_return co_await qt_dialogs::chooseModelFile();
}

QCoro::Task<std::optional<QString>> chooseTranscriptSourceDirectory(std::optional<QString> initialFolder,
                                                                    DialogFallbackNotice notice)
{
    try {
        co_return co_await powershell::chooseTranscriptSourceDirectory(initialFolder);
    } catch (const powershell::DialogScriptException &failure) {
        tell(notice, failure);
    }
    co_return co_await qt_dialogs::chooseTranscriptSourceDirectory(std::move(initialFolder));
}

QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder,
                                                           DialogFallbackNotice notice)
{
    try {
        co_return co_await powershell::chooseResultsDirectory(initialFolder);
    } catch (const powershell::DialogScriptException &failure) {
        tell(notice, failure);
    }
    co_return co_await qt_dialogs::chooseResultsDirectory(std::move(initialFolder));
}

} // namespace fallback_dialogs

// On Windows the PowerShell dialogs with their replacement; elsewhere Qt's
// own, which need no notice.

QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder, QString fileName,
                                                       [[maybe_unused]] DialogFallbackNotice notice)
{
#ifdef Q_OS_WIN
    return fallback_dialogs::chooseDocxSavePath(std::move(initialFolder), std::move(fileName),
                                                std::move(notice));
#else
    return qt_dialogs::chooseDocxSavePath(std::move(initialFolder), std::move(fileName));
#endif
}

QCoro::Task<std::optional<QString>> chooseDocxTemplateFile([[maybe_unused]] DialogFallbackNotice notice)
{
#ifdef Q_OS_WIN
    return fallback_dialogs::chooseDocxTemplateFile(std::move(notice));
#else
    return qt_dialogs::chooseDocxTemplateFile();
#endif
}

QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder,
                                               [[maybe_unused]] DialogFallbackNotice notice)
{
#ifdef Q_OS_WIN
    return fallback_dialogs::chooseTranscriptFiles(std::move(initialFolder), std::move(notice));
#else
    return qt_dialogs::chooseTranscriptFiles(std::move(initialFolder));
#endif
}

QCoro::Task<std::optional<QString>> chooseModelFile([[maybe_unused]] DialogFallbackNotice notice)
{
#ifdef Q_OS_WIN
    return fallback_dialogs::chooseModelFile(std::move(notice));
#else
    return qt_dialogs::chooseModelFile();
#endif
}

QCoro::Task<std::optional<QString>>
chooseTranscriptSourceDirectory(std::optional<QString> initialFolder,
                                [[maybe_unused]] DialogFallbackNotice notice)
{
#ifdef Q_OS_WIN
    return fallback_dialogs::chooseTranscriptSourceDirectory(std::move(initialFolder), std::move(notice));
#else
    return qt_dialogs::chooseTranscriptSourceDirectory(std::move(initialFolder));
#endif
}

QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder,
                                                           [[maybe_unused]] DialogFallbackNotice notice)
{
#ifdef Q_OS_WIN
    return fallback_dialogs::chooseResultsDirectory(std::move(initialFolder), std::move(notice));
#else
    return qt_dialogs::chooseResultsDirectory(std::move(initialFolder));
#endif
}

} // namespace nuv
