#include "errors.h"

#include "unicode_text.h"

#include <QHash>
#include <QRegularExpression>

#include <algorithm>

namespace nuv {

namespace {

bool hasCyrillic(const QString &text)
{
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() >= 0x0400 && c.unicode() <= 0x04FF; });
}

// Known English descriptions (lower case, without the final period): the
// C library's, Windows' and Qt's own.
const QHash<QString, QString> &englishReasons()
{
    static const QHash<QString, QString> reasons = {
        {QStringLiteral("permission denied"), QStringLiteral("нет доступа")},
        {QStringLiteral("access is denied"), QStringLiteral("нет доступа")},
        {QStringLiteral("operation not permitted"), QStringLiteral("операция не разрешена")},
        {QStringLiteral("no such file or directory"), QStringLiteral("файл или папка не найдены")},
        {QStringLiteral("the system cannot find the file specified"), QStringLiteral("файл не найден")},
        {QStringLiteral("the system cannot find the path specified"), QStringLiteral("путь не найден")},
        {QStringLiteral("the network path was not found"), QStringLiteral("сетевой путь не найден")},
        {QStringLiteral("no space left on device"), QStringLiteral("на диске нет места")},
        {QStringLiteral("there is not enough space on the disk"), QStringLiteral("на диске нет места")},
        {QStringLiteral("disk quota exceeded"), QStringLiteral("превышена дисковая квота")},
        {QStringLiteral("read-only file system"), QStringLiteral("диск доступен только для чтения")},
        {QStringLiteral("the media is write protected"), QStringLiteral("диск защищён от записи")},
        {QStringLiteral("is a directory"), QStringLiteral("по этому пути находится папка")},
        {QStringLiteral("filename refers to a directory"), QStringLiteral("по этому пути находится папка")},
        {QStringLiteral("not a directory"), QStringLiteral("часть пути не является папкой")},
        {QStringLiteral("the directory name is invalid"), QStringLiteral("недопустимое имя папки")},
        {QStringLiteral("file exists"), QStringLiteral("файл уже существует")},
        {QStringLiteral("the file exists"), QStringLiteral("файл уже существует")},
        {QStringLiteral("cannot create a file when that file already exists"),
         QStringLiteral("файл уже существует")},
        {QStringLiteral("destination file exists"), QStringLiteral("файл с таким именем уже существует")},
        {QStringLiteral("directory not empty"), QStringLiteral("папка не пуста")},
        {QStringLiteral("the directory is not empty"), QStringLiteral("папка не пуста")},
        {QStringLiteral("file name too long"), QStringLiteral("слишком длинное имя файла")},
        {QStringLiteral("the filename or extension is too long"),
         QStringLiteral("слишком длинное имя файла")},
        {QStringLiteral("the filename, directory name, or volume label syntax is incorrect"),
         QStringLiteral("недопустимое имя файла или папки")},
        {QStringLiteral("file too large"), QStringLiteral("файл слишком большой")},
        {QStringLiteral("device or resource busy"), QStringLiteral("файл занят")},
        {QStringLiteral("text file busy"), QStringLiteral("файл занят")},
        {QStringLiteral("the process cannot access the file because it is being used by another process"),
         QStringLiteral("файл занят другой программой")},
        {QStringLiteral("too many open files"), QStringLiteral("открыто слишком много файлов")},
        {QStringLiteral("input/output error"), QStringLiteral("ошибка ввода-вывода")},
        {QStringLiteral("the request could not be performed because of an i/o device error"),
         QStringLiteral("ошибка ввода-вывода")},
        {QStringLiteral("the device is not ready"), QStringLiteral("устройство не готово")},
        // The same errors in wine's words.
        {QStringLiteral("access denied"), QStringLiteral("нет доступа")},
        {QStringLiteral("file not found"), QStringLiteral("файл не найден")},
        {QStringLiteral("path not found"), QStringLiteral("путь не найден")},
        {QStringLiteral("disk full"), QStringLiteral("на диске нет места")},
        {QStringLiteral("sharing violation"), QStringLiteral("файл занят другой программой")},
        {QStringLiteral("directory is not empty"), QStringLiteral("папка не пуста")},
        {QStringLiteral("file already exists"), QStringLiteral("файл уже существует")},
        {QStringLiteral("file name is too long"), QStringLiteral("слишком длинное имя файла")},
        {QStringLiteral("invalid name"), QStringLiteral("недопустимое имя файла или папки")},
        {QStringLiteral("not ready"), QStringLiteral("устройство не готово")},
    };
    return reasons;
}

// A full disk in the Russian words of Qt's translations and of Windows
// (lower case, without the final period): said the way the English ones
// are.
const QHash<QString, QString> &russianReasons()
{
    static const QHash<QString, QString> reasons = {
        {QStringLiteral("нет свободного места на устройстве"), QStringLiteral("на диске нет места")},
        {QStringLiteral("недостаточно места на диске"), QStringLiteral("на диске нет места")},
    };
    return reasons;
}

// The message as the start of a sentence that goes on: without its final
// period.
QString withoutFinalPeriod(QString text)
{
    while (text.endsWith(u'.') || text.endsWith(u' '))
        text.chop(1);
    return text;
}

} // namespace

QString russianSystemReason(const QString &systemText)
{
    const QString text = withoutFinalPeriod(systemText.trimmed());
    if (text.isEmpty())
        return {};
    const QString key = text.toLower();
    if (hasCyrillic(text)) {
        if (const auto it = russianReasons().constFind(key); it != russianReasons().constEnd())
            return *it;
        return continuingSentence(text); // "Отказано в доступе" reads on in lower case
    }
    if (const auto it = englishReasons().constFind(key); it != englishReasons().constEnd())
        return *it;
    // QSaveFile: "Existing file <path> is not writable".
    static const QRegularExpression notWritable(QStringLiteral("^existing file .* is not writable$"));
    if (notWritable.match(key).hasMatch())
        return QStringLiteral("файл защищён от записи");
    return {};
}

QString processStartFailureReason(const QString &systemText)
{
    const qsizetype colon = systemText.lastIndexOf(QStringLiteral(": "));
    const QString reason = russianSystemReason(colon >= 0 ? systemText.mid(colon + 2) : systemText);
    return reason.isEmpty() ? QStringLiteral("программа не найдена или не может быть запущена") : reason;
}

AppError::AppError(QString message)
    : message_(std::move(message))
{
}

const char *AppError::what() const noexcept
{
    if (what_.empty()) {
        try {
            what_ = text().toStdString();
        } catch (...) {
            return "AppError";
        }
    }
    return what_.c_str();
}

QString FormatException::text() const
{
    return QStringLiteral("FormatException: ") + message();
}

FileSystemException::FileSystemException(QString message, QString path, QString osError)
    : AppError(std::move(message))
    , path_(std::move(path))
    , osError_(std::move(osError))
{
}

QString FileSystemException::text() const
{
    const QString reason = russianSystemReason(osError_);
    if (path_.isEmpty() && reason.isEmpty())
        return QStringLiteral("FileSystemException: ") + message();
    QString sentence = withoutFinalPeriod(message());
    if (!path_.isEmpty())
        sentence += (sentence.isEmpty() ? QString() : QStringLiteral(": ")) + path_;
    if (!reason.isEmpty())
        sentence += (sentence.isEmpty() ? QString() : QStringLiteral(" ")) + u'(' + reason + u')';
    return QStringLiteral("FileSystemException: ") + sentence + u'.';
}

QString Exception::text() const
{
    return QStringLiteral("Exception: ") + message();
}

QString errorText(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const AppError *>(&error))
        return own->text();
    return QString::fromUtf8(error.what());
}

QString errorMessage(const std::exception &error)
{
    if (const auto *own = dynamic_cast<const AppError *>(&error))
        return own->message();
    return QString::fromUtf8(error.what());
}

} // namespace nuv
