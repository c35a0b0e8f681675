#include "base/errors.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace nuv;

TEST(Errors, TextFormsCarryTheirKindPrefix)
{
    EXPECT_EQ(FormatException("Плохой файл.").text(), "FormatException: Плохой файл.");
    EXPECT_EQ(Exception("Ошибка.").text(), "Exception: Ошибка.");
    EXPECT_EQ(FileSystemException("Cannot open file", "/x/y", "No such file").text(),
              "FileSystemException: Cannot open file, path = '/x/y' (OS Error: No such file)");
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
