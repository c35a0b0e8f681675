#pragma once

// Qt's own texts in Russian: the standard buttons, Qt's file dialog, the
// context menus of text fields. The catalogue "qtbase_ru.qm" comes from
// Debian's qt6-translations-l10n on Linux and lies in the folder
// "translations" beside the Windows program.

#include <QString>
#include <QStringList>

class QCoreApplication;
class QTranslator;

namespace nuv {

// Where the catalogue is looked for, in this order: "translations" beside the
// program, then Qt's own translations folder.
QStringList qtTranslationFolders();

// Loads the catalogue from the first of the folders that has it and installs
// it on the application, which owns it; none when no folder has it.
QTranslator *installQtTranslations(QCoreApplication &application,
                                   const QStringList &folders = qtTranslationFolders());

} // namespace nuv
