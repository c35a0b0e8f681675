#include "ui/font_files.h"

#include "base/app_json.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace nuv {

std::optional<QString> localFontCopy(const QString &source, const QString &folder)
{
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = input.readAll();
    const QString path = QDir(folder).filePath(QFileInfo(source).fileName());
    if (fileHolds(path, bytes))
        return path;
    if (QDir().mkpath(folder)) {
        QSaveFile output(path);
        if (output.open(QIODevice::WriteOnly) && output.write(bytes) == bytes.size() && output.commit())
            return path;
    }
    // Another start of the program may have written it meanwhile (and may
    // hold it open, so that it cannot be replaced).
    if (fileHolds(path, bytes))
        return path;
    return std::nullopt;
}

QString fontFileSource(const QString &source, const QStringList &folders)
{
    // The log names folders in the platform's form, as the operator finds
    // them.
    const QString name = QFileInfo(source).fileName();
    bool failed = false;
    for (const QString &folder : folders) {
        if (const std::optional<QString> copy = localFontCopy(source, folder)) {
            if (failed)
                qWarning().noquote() << "font file" << name << "is kept in"
                                     << QDir::toNativeSeparators(folder);
            return *copy;
        }
        qWarning().noquote() << "font file" << name << "cannot be kept in"
                             << QDir::toNativeSeparators(folder);
        failed = true;
    }
    if (failed)
        qWarning().noquote() << "font file" << name << "is registered from the program itself";
    return source;
}

} // namespace nuv
