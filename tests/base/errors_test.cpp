#include "base/errors.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace nuv;

TEST(Errors, TextFormsCarryTheirKindPrefix)
{
    EXPECT_EQ(FormatException("Плохой файл.").text(), "FormatException: Плохой файл.");
    EXPECT_EQ(Exception("Ошибка.").text(), "Exception: Ошибка.");
    EXPECT_EQ(AppError("Голый текст.").text(), "Голый текст.");
    EXPECT_STREQ(FormatException("Файл.").what(), "FormatException: Файл.");
}

TEST(Errors, ErrorTextOfForeignExceptions)
{
    EXPECT_EQ(errorText(std::runtime_error("сбой")), "сбой");
    EXPECT_EQ(errorText(FormatException("Файл.")), "FormatException: Файл.");
}

TEST(Errors, ErrorMessageLeavesTheKindPrefixOut)
{
    EXPECT_EQ(errorMessage(Exception("Хранилище недоступно.")), "Хранилище недоступно.");
    EXPECT_EQ(errorMessage(FormatException("Файл.")), "Файл.");
    EXPECT_EQ(errorMessage(FileSystemException("Cannot open file", "/x/y", "No such file")),
              "Cannot open file");
    EXPECT_EQ(errorMessage(AppError("Голый текст.")), "Голый текст.");
    EXPECT_EQ(errorMessage(std::runtime_error("сбой")), "сбой");
}

// A file-system failure reads as one Russian sentence: the message, the path
// and the system's reason in Russian; an English reason nobody translated is
// left out rather than shown.
TEST(Errors, FileSystemFailuresReadAsOneRussianSentence)
{
    struct Case {
        const char *message;
        const char *path;
        const char *osError;
        const char *text;
    } cases[] = {
        {"Не удалось создать папку профилей.", "/p/профили", "",
         "Не удалось создать папку профилей: /p/профили."},
        {"Не удалось открыть файл", "C:\\a.nuv", "The system cannot find the file specified.",
         "Не удалось открыть файл: C:\\a.nuv (файл не найден)."},
        {"Не удалось записать файл профиля.", "/p/a.json", "No space left on device",
         "Не удалось записать файл профиля: /p/a.json (на диске нет места)."},
        {"Не удалось записать файл", "/p/a.json", "Access is denied.\r\n",
         "Не удалось записать файл: /p/a.json (нет доступа)."},
        {"Не удалось записать файл", "/p/a.json", "Existing file /p/a.json is not writable",
         "Не удалось записать файл: /p/a.json (файл защищён от записи)."},
        {"Не удалось удалить файл", "C:\\m\\a.gguf", "Access denied.",
         "Не удалось удалить файл: C:\\m\\a.gguf (нет доступа)."},
        {"Не удалось удалить файл профиля.", "/p/a.json", "Отказано в доступе",
         "Не удалось удалить файл профиля: /p/a.json (отказано в доступе)."},
        // A full disk in the words of Qt's Russian translation and of a
        // Russian Windows.
        {"", "/p/a.docx", "Нет свободного места на устройстве", "/p/a.docx (на диске нет места)."},
        {"", "C:\\a.docx", "Недостаточно места на диске.\r\n", "C:\\a.docx (на диске нет места)."},
        {"Не удалось открыть файл", "/p/a.nuv", "Some reason no table knows",
         "Не удалось открыть файл: /p/a.nuv."},
        {"", "/m/a.gguf", "Permission denied", "/m/a.gguf (нет доступа)."},
        {"Документ не найден.", "", "", "Документ не найден."},
    };
    for (const Case &c : cases) {
        const FileSystemException error(QString::fromUtf8(c.message), QString::fromUtf8(c.path),
                                        QString::fromUtf8(c.osError));
        EXPECT_EQ(error.text(), QStringLiteral("FileSystemException: ") + QString::fromUtf8(c.text))
            << c.osError;
        EXPECT_EQ(error.osError(), QString::fromUtf8(c.osError)) << "the raw reason stays available";
    }
}

TEST(Errors, AProgramThatCannotStartIsExplainedInRussian)
{
    struct Case {
        const char *qtText;
        const char *reason;
    } cases[] = {
        {"execvp: No such file or directory", "файл или папка не найдены"},
        {"execvp: Permission denied", "нет доступа"},
        {"Process failed to start: The system cannot find the file specified.", "файл не найден"},
        {"Process failed to start: Не удается найти указанный файл.", "не удается найти указанный файл"},
        {"Process failed to start: %1 is not a valid Win32 application.",
         "программа не найдена или не может быть запущена"},
        {"", "программа не найдена или не может быть запущена"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(processStartFailureReason(QString::fromUtf8(c.qtText)), QString::fromUtf8(c.reason))
            << c.qtText;
}
