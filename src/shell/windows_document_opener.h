#pragma once

#include <QCoro/QCoroTask>
#include <QString>

// Opening a document on Windows (see platform_dialogs.h).
namespace nuv::windows_shell {

// Opens the document with the program registered for its type through the
// shell (ShellExecuteEx), which says whether that program was started:
// throws FileSystemException "Документ не найден." for a missing file and
// ProcessException with the reason when it cannot be opened (no program for
// the type among them). The shell is asked on the file work's pool
// (background_work.h), so the event loop goes on while it waits.
QCoro::Task<> openDocumentFile(QString path);

} // namespace nuv::windows_shell
