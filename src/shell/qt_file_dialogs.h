#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// The file and folder dialogs, the Documents folder and opening a document
// with Qt's own means (QFileDialog, which uses the desktop portal where there
// is one, QStandardPaths) and xdg-open; see platform_dialogs.h. The
// application uses them outside Windows; paths follow the native rules.
namespace nuv::qt_dialogs {

QCoro::Task<std::optional<QString>> chooseDocxSavePath(std::optional<QString> initialFolder,
                                                       QString fileName);
QCoro::Task<std::optional<QString>> chooseDocxTemplateFile();
QCoro::Task<QStringList> chooseTranscriptFiles(std::optional<QString> initialFolder);
QCoro::Task<std::optional<QString>> chooseModelFile();
QCoro::Task<std::optional<QString>> chooseTranscriptSourceDirectory(std::optional<QString> initialFolder);
QCoro::Task<std::optional<QString>> chooseResultsDirectory(std::optional<QString> initialFolder);
QCoro::Task<std::optional<QString>> getDocumentsDirectory();
// Opens the document with xdg-open and learns how that went from its exit
// status: failures, "no program for this type" (3) among them, throw
// ProcessException with the reason. An opener still running after the wait
// has handed the document to a program that it runs itself: opened.
QCoro::Task<> openDocumentFile(QString path);
inline constexpr std::chrono::milliseconds kOpenerVerdictWait{5000};
QCoro::Task<> openDocumentFile(QString path, std::chrono::milliseconds verdictWait);

} // namespace nuv::qt_dialogs
