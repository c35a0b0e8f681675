// Texts of the help dialogs that depend on the configuration.

#include "editors/help_texts.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace nuv::test {
namespace {

TEST(HelpTextsTest, LocalServerLineNamesTheContextSizeWithItsRussianForm)
{
    const struct {
        qint64 ctx;
        const char *phrase;
    } cases[] = {
        {49152, "49 152 токена"},
        {65536, "65 536 токенов"},
        {131072, "131 072 токена"},
        {32768, "32 768 токенов"},
        {1, "1 токен"},
        {2011, "2 011 токенов"},
        {4021, "4 021 токен"},
        {112, "112 токенов"},
        {1000000, "1 000 000 токенов"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ctx);
        EXPECT_EQ(help_text::contextSizePhrase(c.ctx), QString::fromUtf8(c.phrase));
        const QList<help_text::HelpSection> sections = help_text::tokenEstimateSections(c.ctx);
        ASSERT_EQ(sections.size(), 4);
        EXPECT_EQ(sections[2].heading, QStringLiteral("Ограничения"));
        EXPECT_EQ(sections[2].lines[1],
                  QStringLiteral("• Локальный сервер — ограничен размером контекстного окна "
                                 "из настроек (сейчас: ")
                      + QString::fromUtf8(c.phrase) + QStringLiteral(")."));
    }
}

TEST(HelpTextsTest, FixedTextsUseTheirOwnDashAndBullet)
{
    const QList<help_text::HelpSection> sections = help_text::tokenEstimateSections(49152);
    QStringList headings;
    for (const auto &section : sections)
        headings << section.heading;
    EXPECT_EQ(headings, (QStringList{"Что такое токены", "Из чего состоит запрос", "Ограничения",
                                     "Если превышен предел"}));
    EXPECT_EQ(sections[2].lines[2], QStringLiteral("• Сервер Тарвел — до 80 000 токенов."));
    EXPECT_TRUE(sections[2].lines[2].contains(QChar(0x2014)));
    EXPECT_TRUE(sections[2].lines[2].startsWith(QChar(0x2022)));
    EXPECT_TRUE(sections[2].lines[2].contains(QStringLiteral("80 000")));
    EXPECT_EQ(help_text::workSteps().size(), 6);
    EXPECT_EQ(help_text::profileHelpRules().size(), 6);
    EXPECT_FALSE(help_text::authors().isEmpty());
}

} // namespace
} // namespace nuv::test
