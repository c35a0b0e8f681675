#include "report/report_presentation.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <ostream>

namespace nuv {
namespace {

TEST(SplitReportRemarks, AnswerWithoutHeadingKeepsItsLineBreaks)
{
    const ReportMarkdownSections sections = splitReportRemarks(QStringLiteral("Отчет\r\nстрока 2  \r\n\r\n"));
    EXPECT_EQ(sections.report, QStringLiteral("Отчет\r\nстрока 2"));
    EXPECT_EQ(sections.remarks, std::nullopt);
}

TEST(SplitReportRemarks, RecognisesHeadingForms)
{
    struct Case {
        QString line;
        bool heading;
    };
    const Case cases[] = {
        {QStringLiteral("### Замечания"), true},           {QStringLiteral("## Замечания:"), true},
        {QStringLiteral("  # ЗАМЕЧАНИЯ  "), true},         {QStringLiteral("###### замечания"), true},
        {QStringLiteral("####### Замечания"), false},      {QStringLiteral("###Замечания"), false},
        {QStringLiteral("**Замечания**"), false},          {QStringLiteral("Замечания:"), false},
        {QStringLiteral("### Замечания и выводы"), false},
    };
    for (const Case &c : cases) {
        const auto sections =
            splitReportRemarks(QStringLiteral("Отчет\r\n") + c.line + QStringLiteral("\r\nТекст"));
        EXPECT_EQ(sections.remarks.has_value(), c.heading) << c.line.toStdString();
        if (c.heading) {
            EXPECT_EQ(sections.report, QStringLiteral("Отчет"));
            EXPECT_EQ(sections.remarks, QStringLiteral("Текст"));
        }
    }
}

TEST(SplitReportRemarks, HeadingPositions)
{
    auto sections = splitReportRemarks(QStringLiteral("## Замечания\n\n  Нет.  \n\n## Замечания\nЕще"));
    EXPECT_EQ(sections.report, QString());
    EXPECT_EQ(sections.remarks, QStringLiteral("Нет.  \n\n## Замечания\nЕще"));

    sections = splitReportRemarks(QStringLiteral("Текст\r\nдалее \t\n## Замечания"));
    EXPECT_EQ(sections.report, QStringLiteral("Текст\nдалее"));
    EXPECT_EQ(sections.remarks, QString());
}

struct TableCase {
    const char *name;
    QString input;
    QString expected;
};

// Names the case in test listings instead of its bytes.
void PrintTo(const TableCase &c, std::ostream *out)
{
    *out << c.name;
}

class MarkdownTablesToParagraphs : public testing::TestWithParam<TableCase> {};

TEST_P(MarkdownTablesToParagraphs, Transforms)
{
    EXPECT_EQ(markdownTablesToParagraphs(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkdownTablesToParagraphs,
    testing::Values(
        TableCase{"TableAlone", QStringLiteral("| Тема | Содержание |\n| --- | --- |\n| Тема A | Текст |"),
                  QStringLiteral("**Тема A:**  \nТекст")},
        TableCase{
            "TableBetweenText",
            QStringLiteral("Вступление\n| Тема | Содержание |\n|:---|---:|\n| A | 1 |\n| B | 2 |\nПосле"),
            QStringLiteral("Вступление\n\n**A:**  \n1\n\n**B:**  \n2\n\nПосле")},
        TableCase{"BlankLineAfterTableIsSkipped",
                  QStringLiteral("| a | b |\n| --- | --- |\n| x | y |\n\nТекст"),
                  QStringLiteral("**x:**  \ny\n\nТекст")},
        TableCase{"TableWithoutBodyVanishesWithOneBlankLine",
                  QStringLiteral("До\n| a | b |\n| --- | --- |\n\n\nПосле"), QStringLiteral("До\n\nПосле")},
        TableCase{"EmptyFirstCellGivesValuesOnly",
                  QStringLiteral("| a | b | c |\n| --- | --- | --- |\n|  | x | y |"), QStringLiteral("x y")},
        TableCase{"EmptyValueGivesLabelOnly", QStringLiteral("| a | b |\n| --- | --- |\n| Тема | |"),
                  QStringLiteral("**Тема:**")},
        TableCase{
            "EscapedPipeAndBackslashes",
            QStringLiteral("| k | v |\n| --- | --- |\n| a \\| b | c |\n| a \\\\| b |\n| C:\\Temp | x |"),
            QStringLiteral("**a | b:**  \nc\n\n**a \\\\:**  \nb\n\n**C:\\Temp:**  \nx")},
        TableCase{"EscapedPipesSideBySideAndOddRunsOfBackslashes",
                  QStringLiteral("| k | v |\n| --- | --- |\n|\\|\\|x\\|| \\\\\\|y \\\\| z |\n| |\\| |"),
                  QStringLiteral("**||x|:**  \n\\\\|y \\\\ z\n\n|")},
        TableCase{"LineBreakTagsInCells", QStringLiteral("| k | v |\n| --- | --- |\n| x <BR/> y | a<br>b |"),
                  QStringLiteral("**x y:**  \na b")},
        TableCase{"BodyRowsMayHaveAnyCellCount",
                  QStringLiteral("| k | v |\n| --- | --- |\n| a | b | c |\n| d |"),
                  QStringLiteral("**a:**  \nb c\n\n**d:**")},
        TableCase{"TwoHyphensAreNoSeparator", QStringLiteral("| a | b |\n| -- | -- |\n| x | y |"),
                  QStringLiteral("| a | b |\n| -- | -- |\n| x | y |")},
        TableCase{"SeparatorCountMustMatchHeader", QStringLiteral("| a | b |\n| --- |\n| x | y |"),
                  QStringLiteral("| a | b |\n| --- |\n| x | y |")},
        TableCase{"LineAfterFailedHeaderIsTriedAsHeader",
                  QStringLiteral("a | b\n| k | v |\n| --- | --- |\n| x | y |"),
                  QStringLiteral("a | b\n\n**x:**  \ny")},
        TableCase{"SinglePipeLinesAreAnEmptyTable", QStringLiteral("Текст\n|\n|\n|\nКонец"),
                  QStringLiteral("Текст\nКонец")},
        TableCase{"SentenceWithPipePassesThrough", QStringLiteral("Выбор A | B\nдалее"),
                  QStringLiteral("Выбор A | B\nдалее")},
        TableCase{"CrLfInput", QStringLiteral("| a | b |\r\n| --- | --- |\r\n| x | y |\r\n"),
                  QStringLiteral("**x:**  \ny")}),
    [](const testing::TestParamInfo<TableCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace nuv
