#include "editors/settings_texts.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <QUrl>

#include <limits>

namespace nuv {
namespace {

TEST(SettingsTextsTest, CompactPathsKeepTheLastFourParts)
{
    struct Case {
        QString path;
        paths::Style style;
        QString shown;
    };
    const QList<Case> cases = {
        {"C:\\Work\\Results", paths::Style::Windows, "C:\\Work\\Results"},
        {"C:/Users/user/Documents/Reports/2024", paths::Style::Windows,
         "...\\user\\Documents\\Reports\\2024"},
        {"D:\\a\\b\\c\\d\\e", paths::Style::Windows, "...\\b\\c\\d\\e"},
        {"D:\\a\\b\\..\\c\\d", paths::Style::Windows, "D:\\a\\c\\d"},
        {"/home/user/results", paths::Style::Posix, "/home/user/results"},
        {"/home/user/work/results/2024", paths::Style::Posix, ".../user/work/results/2024"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(displayCompactPath(c.path, c.style), c.shown) << c.path.toStdString();
}

TEST(SettingsTextsTest, CloudDatesAreLocalDates)
{
    const QDateTime lateEvening(QDate(2025, 12, 31), QTime(23, 30), Qt::UTC);
    EXPECT_EQ(formatKvorDate(lateEvening, QTimeZone(3 * 3600)), "01.01.2026");
    EXPECT_EQ(formatKvorDate(lateEvening, QTimeZone(0)), "31.12.2025");
    EXPECT_EQ(formatKvorDate(QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC), QTimeZone(-5 * 3600)),
              "05.03.2026");
}

TEST(SettingsTextsTest, ModelSizesInMegabytesBelowOneGigabyte)
{
    const QList<std::pair<qint64, QString>> cases = {
        {0, "0 МБ"},
        {734003200, "700 МБ"},
        {1073741823, "1024 МБ"},
        {1073741824, "1,0 ГБ"},
        {3000000000, "2,8 ГБ"},
        {524288, "1 МБ"}, // half a mebibyte rounds away from zero
    };
    for (const auto &[bytes, text] : cases)
        EXPECT_EQ(formatModelSize(bytes), text) << bytes;
}

TEST(SettingsTextsTest, TransferDurations)
{
    EXPECT_EQ(formatTransferDuration(0), "0 с");
    EXPECT_EQ(formatTransferDuration(59), "59 с");
    EXPECT_EQ(formatTransferDuration(185), "3 мин 05 с");
    EXPECT_EQ(formatTransferDuration(7620), "2 ч 07 мин");
}

TEST(SettingsTextsTest, LockMessageFollowsTheCheckAtOpening)
{
    const SystemCheckResult unsupported{QStringLiteral("none"), {QStringLiteral("A"), QStringLiteral("B")}};
    EXPECT_EQ(localServerLockMessage(std::nullopt, true), "Выполняется проверка системы...");
    EXPECT_EQ(localServerLockMessage(unsupported, true), "Выполняется проверка системы...");
    EXPECT_EQ(localServerLockMessage(std::nullopt, false),
              "Не удалось выполнить проверку системы: библиотека не найдена или недоступна.");
    EXPECT_EQ(localServerLockMessage(unsupported, false),
              "Данный компьютер не поддерживает запуск локальных моделей: A; B");
    EXPECT_EQ(localServerLockMessage(SystemCheckResult{QStringLiteral("ok"), {}}, false), std::nullopt);
    EXPECT_EQ(
        localServerLockMessage(SystemCheckResult{QStringLiteral("minimal"), {QStringLiteral("A")}}, false),
        std::nullopt);
}

TEST(SettingsTextsTest, WholeIntegersOnlyWithSaturation)
{
    const int max = std::numeric_limits<int>::max();
    const int min = std::numeric_limits<int>::min();
    const QList<std::pair<QString, std::optional<int>>> cases = {
        {"8888", 8888},
        {"  70000 ", 70000},
        {"+12", 12},
        {"-5", -5},
        {"049152", 49152},
        {"99999999999999999999999", max},
        {"-99999999999999999999999", min},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"-", std::nullopt},
        {"abc", std::nullopt},
        {"12 34", std::nullopt},
        {"1e5", std::nullopt},
        {"0x10", std::nullopt},
        {"٣٢", std::nullopt}, // Arabic-Indic digits are not ASCII digits
        {"32K", std::nullopt},
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(parseWholeInteger(text), value) << text.toStdString();
}

TEST(SettingsTextsTest, FileNamesFromLinks)
{
    const QList<std::pair<QString, std::optional<QString>>> cases = {
        {"https://host/models/Model.GGUF?download=1#x", "Model.GGUF"},
        {"https://host/a%5C..%5Cb.gguf", "a_.._b.gguf"},
        {"https://host/x/..%2F..%2Fetc%2Fevil.gguf", "_.._.._etc_evil.gguf"},
        {"https://host/%2e%2e%2fmodel.gguf", "_.._model.gguf"},
        {"https://host/a%3Ab%7Cc%2Ad%3Fe%22f%3Cg%3Eh.gguf", "a_b_c_d_e_f_g_h.gguf"},
        {"https://host/line%0Abreak%7F.gguf", "line_break_.gguf"},
        {"https://host/%D0%BC%D0%BE%D0%B4%D0%B5%D0%BB%D1%8C.gguf", "модель.gguf"},
        {"https://host/con.gguf", "_con.gguf"},
        {"https://host/NUL.gguf", "_NUL.gguf"},
        {"https://host/Com1.gguf", "_Com1.gguf"},
        {"https://host/lpt9.model.gguf", "_lpt9.model.gguf"},
        {"https://host/com%C2%B9.gguf", "_com¹.gguf"},
        {"https://host/con%20.gguf", "_con .gguf"},
        {"https://host/conin$.gguf", "_conin$.gguf"},
        {"https://host/console.gguf", "console.gguf"},
        {"https://host/.gguf", "_.gguf"},
        {"https://host/.hidden.gguf", "_.hidden.gguf"},
        {"https://host/models/", std::nullopt},
        {"https://host/", std::nullopt},
        {"https://host", std::nullopt},
        {"https://host/model.bin", "model.bin"},
    };
    for (const auto &[url, name] : cases)
        EXPECT_EQ(modelFileNameFromUrl(url), name) << url.toStdString();
}

TEST(SettingsTextsTest, DefaultDownloadLinkHasTheFixedSchemeAndPath)
{
    const QUrl url(defaultModelDownloadUrl());
    EXPECT_EQ(url.scheme(), "https");
    EXPECT_FALSE(url.host().isEmpty());
    EXPECT_EQ(url.path(), "/recommended-model/model.gguf");
}

} // namespace
} // namespace nuv
