#include "windows_document_opener.h"

#include "base/background_work.h"
#include "base/child_process.h"
#include "base/errors.h"
#include "base/path_rules.h"
#include "shell/native/document_opener.h"

#include <QFileInfo>

#include <windows.h>

namespace nuv::windows_shell {

QCoro::Task<> openDocumentFile(QString path)
{
    const QString normalized = paths::normalize(path, paths::Style::Windows);
    if (!QFileInfo(normalized).isFile())
        throw FileSystemException(QStringLiteral("Документ не найден."), normalized);
    // The shell waits for the program's start (SEE_MASK_NOASYNC), and a
    // verb's shell extension may take its time: on the file work's pool,
    // where the call sets up COM for its own thread.
    auto opening = runInBackground(
        [file = normalized.toStdWString()] { return native::openWithAssociatedProgram(file); });
    const unsigned long error = co_await opening;
    if (error == 0)
        co_return;
    QString reason;
    // No program registered for the type; a shell that then tries to run
    // the document itself reports it as no program of this system.
    if (error == ERROR_NO_ASSOCIATION || error == ERROR_BAD_EXE_FORMAT)
        reason = QStringLiteral("в системе нет программы, которая открывает такие файлы");
    else
        reason = QString::fromStdWString(native::systemErrorText(error));
    if (reason.isEmpty())
        reason = QStringLiteral("ошибка системы");
    throw ProcessException(
        QStringLiteral("ShellExecuteEx"), {normalized},
        QStringLiteral("Не удалось открыть документ: %1 (код %2).").arg(reason, QString::number(error)));
}

} // namespace nuv::windows_shell
