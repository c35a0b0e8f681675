#include "errors.h"

namespace nuv {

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
    QString result = QStringLiteral("FileSystemException: ") + message();
    if (!path_.isEmpty())
        result += QStringLiteral(", path = '") + path_ + QLatin1Char('\'');
    if (!osError_.isEmpty())
        result += QStringLiteral(" (OS Error: ") + osError_ + QLatin1Char(')');
    return result;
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
