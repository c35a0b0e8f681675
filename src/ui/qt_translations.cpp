#include "ui/qt_translations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace nuv {

QStringList qtTranslationFolders()
{
    return {QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations")),
            QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
}

QTranslator *installQtTranslations(QCoreApplication &application, const QStringList &folders)
{
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    for (const QString &folder : folders) {
        auto *translator = new QTranslator(&application);
        if (translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"), folder)
            && application.installTranslator(translator))
            return translator;
        delete translator;
    }
    qWarning("Qt's Russian texts (qtbase_ru.qm) were found in none of: %s",
             qUtf8Printable(folders.join(QStringLiteral(", "))));
    return nullptr;
}

} // namespace nuv
