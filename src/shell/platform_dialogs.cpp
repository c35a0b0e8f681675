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

// Waits for the Windows dialog that windowsDialog() starts and, when its
// script gave no answer, shows Qt's own that qtDialog() starts. The failure
// is caught here and the other dialog awaited after the handler: a coroutine
// cannot wait inside a catch block. The callables live in this coroutine's
// frame and own what they pass on (captured by value).
template <typename Result, typename WindowsDialog, typename QtDialog>
QCoro::Task<Result> withQtFallback(WindowsDialog windowsDialog, QtDialog qtDialog,
                                   DialogFallbackNotice notice)
{
    try {
        co_return co_await windowsDialog();
    } catch (const powershell::DialogScriptException &failure) {
        tell(notice, failure);
    }
    co_return co_await qtDialog();
}

} // namespace

QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder, QString fileName,
                                                       DialogFallbackNotice notice)
{
    return withQtFallback<std::optional<QString>>(
        [initialFolder, fileName] { return powershell::chooseDocxSavePath(initialFolder, fileName); },
        [initialFolder, fileName] { return qt_dialogs::chooseDocxSavePath(initialFolder, fileName); },
        std::move(notice));
}

QCoro::Task<std::optional<QString>> chooseDocxTemplateFile(DialogFallbackNotice notice)
{
    return withQtFallback<std::optional<QString>>([] { return powershell::chooseDocxTemplateFile(); },
                                                  [] { return qt_dialogs::chooseDocxTemplateFile(); },
                                                  std::move(notice));
}

QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder,
                                               DialogFallbackNotice notice)
{
    return withQtFallback<QStringList>(
        [initialFolder] { return powershell::chooseTranscriptFiles(initialFolder); },
        [initialFolder] { return qt_dialogs::chooseTranscriptFiles(initialFolder); }, std::move(notice));
}

QCoro::Task<std::optional<QString>> chooseModelFile(DialogFallbackNotice notice)
{
    return withQtFallback<std::optional<QString>>([] { return powershell::chooseModelFile(); },
                                                  [] { return qt_dialogs::chooseModelFile(); },
                                                  std::move(notice));
}

QCoro::Task<std::optional<QString>> chooseTranscriptSourceDirectory(std::optional<QString> initialFolder,
                                                                    DialogFallbackNotice notice)
{
    return withQtFallback<std::optional<QString>>(
        [initialFolder] { return powershell::chooseTranscriptSourceDirectory(initialFolder); },
        [initialFolder] { return qt_dialogs::chooseTranscriptSourceDirectory(initialFolder); },
        std::move(notice));
}

QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder,
                                                           DialogFallbackNotice notice)
{
    return withQtFallback<std::optional<QString>>(
        [initialFolder] { return powershell::chooseResultsDirectory(initialFolder); },
        [initialFolder] { return qt_dialogs::chooseResultsDirectory(initialFolder); }, std::move(notice));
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
