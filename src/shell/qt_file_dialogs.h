#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>

// The file and folder dialogs, the Documents folder and opening a document
// with Qt's own means (QFileDialog, which uses the desktop portal where there
// is one, QStandardPaths and QDesktopServices); see platform_dialogs.h. The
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
QCoro::Task<> openDocumentFile(QString path);

} // namespace nuv::qt_dialogs
