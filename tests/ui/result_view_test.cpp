// The report and remarks the result view shows while the answer grows: at
// every piece they are what splitReportRemarks gives for the whole answer
// so far, in either presentation, though each update looks only at what is
// new.

#include "report/report_presentation.h"
#include "support/qt_printers.h"
#include "ui/result_view.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

struct Answer {
    const char *name;
    QString text;
};

std::vector<Answer> answers()
{
    const QString table = QStringLiteral("| Тема | Итог |\n|---|---|\n| Опыт | Подтверждён<br>давно |\n"
                                         "| | без метки |\n| Пусто | |\n");
    return {
        {"report with remarks",
         QStringLiteral("# Отчёт\n\nВступление.\n\n") + table
             + QStringLiteral("\nТекст после таблицы.\n\n## Замечания\n\nУточнить даты.\n")},
        {"CR-LF and CR line breaks",
         QStringLiteral(
             "Строка\r\n\r\n| a | b |\r\n|---|---|\r\n| 1 | 2 |\r\nтекст\r### ЗАМЕЧАНИЯ:\r\nнет\r\n")},
        {"no remarks, trailing blanks", QStringLiteral("Абзац\n\n") + table + QStringLiteral("\n  \n\t\n")},
        {"table right before the heading",
         table + QStringLiteral("## Замечания\n| a | b |\n|---|---|\n| в | г |\n")},
        {"heading inside a table cell",
         QStringLiteral("| Раздел | ## Замечания |\n|---|---|\n| x | y |\n\nПосле.\n")},
        {"empty label cell makes a heading",
         QStringLiteral("| a | b |\n|---|---|\n| | ## Замечания |\n| Далее | текст |\n\nКонец.\n")},
        {"heading-like lines", QStringLiteral("## Замечания и выводы\n\n###Замечания\n\n####### Замечания\n\n"
                                              "## Замечания\n\nпервые\n\n## Замечания\n\nвторые\n")},
        {"table without rows and pipes in text",
         QStringLiteral("Текст | с чертой\n\n| a |\n|---|\n\nпосле\n\n|\n|\nx\n")},
        {"heading on the first line", QStringLiteral("# Замечания\nТолько замечания.")},
        {"tables back to back, rows that give nothing, escaped pipes",
         QStringLiteral("Текст\n| a | b |\n|:--|--:|\n| x \\| y | 1 |\n| | |\n|---|---|\n| c | d |\n"
                        "| e |\n|---|\n| f |\nа \\| б\n| g | h |\n|---|---|\n\n| i | j |\n"
                        "|---|---|\n| k | l |\n\n\nКонец\n")},
        {"table at the start, then remarks in a table",
         QStringLiteral("| a | b |\n|---|---|\n| 1 | 2 |\n| 3 | 4 |\n### Замечания\n| c | d |\n|---|---|\n")},
        {"long lines: plain, then with a pipe, then a header and a table",
         QStringLiteral("Очень длинная строка без черты, ") + QString(60, u'ы') + QStringLiteral(" и конец\n")
             + QString(40, u'ж') + QStringLiteral(" | с чертой ") + QString(40, u'ш')
             + QStringLiteral("\n| a | b |\n|---|---|\n| 1 | 2 |\nпосле таблицы  \t ")},
        {"blank unfinished lines and a heading with many blanks",
         QStringLiteral("Текст\n   \t  \n| a | b |\n|---|---|\n| 1 | 2 |\n   \n#") + QString(30, u' ')
             + QStringLiteral("Замечания") + QString(30, u' ') + QStringLiteral(":\r\nвсё\r")},
        {"a heading-like line longer than a heading",
         QStringLiteral("## Замечания по существу дела\nтекст\n## Замечания\nитог")},
    };
}

TEST(PresentedReportTest, EveryPieceShowsTheSplitOfTheWholeAnswerSoFar)
{
    for (const Answer &answer : answers()) {
        for (ReportPresentation presentation : {ReportPresentation::table, ReportPresentation::text}) {
            for (qsizetype piece : {1, 2, 5, 13}) {
                PresentedReport presented;
                for (qsizetype at = piece; at < answer.text.size() + piece; at += piece) {
                    const QString shown = answer.text.left(at);
                    presented.update(shown, presentation);
                    const ReportMarkdownSections expected = splitReportRemarks(
                        presentation == ReportPresentation::table ? shown
                                                                  : markdownTablesToParagraphs(shown));
                    ASSERT_EQ(presented.report(), expected.report)
                        << answer.name << ", "
                        << (presentation == ReportPresentation::table ? "table" : "text") << ", pieces of "
                        << piece << ", at " << at;
                    ASSERT_EQ(presented.remarks(), expected.remarks)
                        << answer.name << ", "
                        << (presentation == ReportPresentation::table ? "table" : "text") << ", pieces of "
                        << piece << ", at " << at;
                }
            }
        }
    }
}

TEST(PresentedReportTest, AReportThatIsOneLongTableIsConvertedAPartAtATime)
{
    // The text presentation of a table that grows row by row converts each
    // row about once, not the whole table again at every piece.
    QString answer = QStringLiteral("Вступление.\n\n| Тема | Содержание |\n|---|---|\n");
    for (int row = 0; row < 3000; ++row)
        answer += QStringLiteral("| Тема %1 | Собеседник рассказал о теме %1 |\n").arg(row);
    answer += QStringLiteral("\n## Замечания\n\nУточнить даты.\n");
    PresentedReport presented;
    for (qsizetype at = 100; at < answer.size() + 100; at += 100)
        presented.update(answer.left(at), ReportPresentation::text);
    const ReportMarkdownSections expected = splitReportRemarks(markdownTablesToParagraphs(answer));
    EXPECT_EQ(presented.report(), expected.report);
    EXPECT_EQ(presented.remarks(), expected.remarks);
    EXPECT_LT(presented.convertedCharacters(), 4 * answer.size());
}

TEST(PresentedReportTest, ALongLineThatGrowsIsNotConvertedAgainAtEveryPiece)
{
    // A report in one long line without a "|": each piece converts, and
    // searches for the end of the line, about what is new, not the whole
    // line again, in either presentation.
    QString answer = QStringLiteral("Вступление.\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n");
    for (int word = 0; word < 20000; ++word)
        answer += QStringLiteral("слово%1 ").arg(word);
    for (ReportPresentation presentation : {ReportPresentation::table, ReportPresentation::text}) {
        PresentedReport presented;
        for (qsizetype at = 100; at < answer.size() + 100; at += 100)
            presented.update(answer.left(at), presentation);
        const QString expected =
            presentation == ReportPresentation::table ? answer : markdownTablesToParagraphs(answer);
        EXPECT_EQ(presented.report(), splitReportRemarks(expected).report);
        EXPECT_LT(presented.convertedCharacters(), 4 * answer.size());
        EXPECT_LT(presented.searchedCharacters(), 4 * answer.size());
    }
}

TEST(PresentedReportTest, ANewAnswerOrPresentationStartsOver)
{
    PresentedReport presented;
    presented.update(QStringLiteral("Первый ответ\n\n## Замечания\n\nесть"), ReportPresentation::table);
    EXPECT_EQ(presented.remarks(), std::optional<QString>(QStringLiteral("есть")));
    presented.update(QStringLiteral("Второй"), ReportPresentation::table);
    EXPECT_EQ(presented.report(), QStringLiteral("Второй"));
    EXPECT_EQ(presented.remarks(), std::nullopt);
    const QString withTable = QStringLiteral("| a | b |\n|---|---|\n| Тема | текст |");
    presented.update(withTable, ReportPresentation::table);
    presented.update(withTable, ReportPresentation::text);
    EXPECT_EQ(presented.report(), QStringLiteral("**Тема:**  \nтекст"));
    presented.update(QString(), ReportPresentation::text);
    EXPECT_TRUE(presented.report().isEmpty());
}

} // namespace
} // namespace nuv
