#pragma once

#include <QString>

#include <exception>
#include <string>

namespace nuv {

// Base of the application's failures. The message is the Russian text for the
// user; text() is the failure's text form, which the workspace cleans before
// showing it ("FormatException: ...", "FileSystemException: ...",
// "Exception: ...", or the bare message for kinds without a prefix).
class AppError : public std::exception {
public:
    explicit AppError(QString message);
    const QString &message() const { return message_; }
    virtual QString text() const { return message_; }
    const char *what() const noexcept override;

private:
    QString message_;
    mutable std::string what_;
};

// A file whose content does not have the expected form.
class FormatException : public AppError {
public:
    using AppError::AppError;
    QString text() const override;
};

// A file or folder that cannot be opened, read, written or created. The
// text form is one Russian sentence: the message, the path and the system's
// reason in Russian where it is known ("Не удалось открыть файл:
// /x/a.nuv (файл или папка не найдены)."). An empty message gives the path
// and the reason alone, for a caller that puts its own words in front.
class FileSystemException : public AppError {
public:
    FileSystemException(QString message, QString path, QString osError = {});
    const QString &path() const { return path_; }
    const QString &osError() const { return osError_; }
    QString text() const override;

private:
    QString path_;
    QString osError_;
};

// Any other failure with a user text.
class Exception : public AppError {
public:
    using AppError::AppError;
    QString text() const override;
};

// The system's description of a failed file operation (the C library's or
// Windows' text, as Qt reports it) in Russian: a Russian text is kept, the
// common English ones are translated, any other gives the empty text.
QString russianSystemReason(const QString &systemText);

// Why a program could not be started, in Russian, from Qt's description
// ("execvp: No such file or directory", "Process failed to start: …"): the
// system's reason when it is known, else a general one.
QString processStartFailureReason(const QString &systemText);

// The text form of any caught exception: text() for our own kinds, what()
// (decoded as UTF-8) for everything else.
QString errorText(const std::exception &error);

// The message of any caught exception without its kind's prefix: message()
// for our own kinds, what() (decoded as UTF-8) for everything else. For a
// failure's cause quoted inside another user text.
QString errorMessage(const std::exception &error);

} // namespace nuv
