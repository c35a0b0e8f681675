/*
 * Pins the exact wording and lengths of the texts that the workspace shows, sends to the model and
 * exports. The tests call free functions on values built in memory and compare whole results, so a
 * changed space or full stop fails them. Transcripts come from the helper file(), whose paths need
 * not exist on disk. The tests share no state and can run in any order.
 */
#include "base/errors.h"
#include "support/qt_printers.h"
#include "workspace/workspace_text.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

// The prefixes that go are Exception, FormatException and FileSystemException, also in the middle
// of a text. ProcessException is not among them, and MyException shows that an ending alone does
// not match: a plain search for "Exception: " would wrongly leave "Myx".
TEST(WorkspaceTextTest, CleanErrorRemovesTheThreeKindsAsWholeWords)
{
    struct Case {
        const char *textForm;
        const char *shown;
    } cases[] = {
        {"Exception: Локальный сервер не запустился за 3 минуты.",
         "Локальный сервер не запустился за 3 минуты."},
        {"FormatException: Поддерживаются только файлы стенограмм NUV.",
         "Поддерживаются только файлы стенограмм NUV."},
        {"FileSystemException: Нет доступа, path = 'C:\\a'", "Нет доступа, path = 'C:\\a'"},
        {"ProcessException: сбой", "ProcessException: сбой"},
        {"Не удалось: FormatException: плохо", "Не удалось: плохо"},
        {"Текст без приставки", "Текст без приставки"},
        {"MyException: x", "MyException: x"},
    };
    // Narrow literals hold UTF-8 bytes, so they are decoded explicitly before the comparison.
    for (const Case &c : cases)
        EXPECT_EQ(cleanErrorText(QString::fromUtf8(c.textForm)), QString::fromUtf8(c.shown)) << c.textForm;

    EXPECT_EQ(cleanError(FormatException(QStringLiteral("Плохой файл."))), QStringLiteral("Плохой файл."));
    EXPECT_EQ(cleanError(Exception(QStringLiteral("Сбой."))), QStringLiteral("Сбой."));
    // The exception carries a path, and the shown text sets it before the closing full stop: "Нет
    // файла." with "/x" becomes "Нет файла: /x." This case also goes through an exception_ptr,
    // unlike the two above.
    EXPECT_EQ(cleanError(std::make_exception_ptr(FileSystemException(QStringLiteral("Нет файла."), "/x"))),
              QStringLiteral("Нет файла: /x."));
}

// Numbers ending in 1 take the singular, those in 2 to 4 the second form, the rest the third, but
// 11 to 14 take the third, also within 111 and 112. The tab label departs from this: 21 gives "21
// строка" but "Стенограмм (21)", since its singular is kept for 0 and 1, and 0 shows no number.
TEST(WorkspaceTextTest, CountsTakeTheirRussianForms)
{
    struct Case {
        qint64 n;
        const char *lines;
        const char *tokens;
        const char *tab;
    } cases[] = {
        {0, "0 строк", "токенов", "Стенограмма"},          {1, "1 строка", "токен", "Стенограмма (1)"},
        {2, "2 строки", "токена", "Стенограммы (2)"},      {4, "4 строки", "токена", "Стенограммы (4)"},
        {5, "5 строк", "токенов", "Стенограмм (5)"},       {11, "11 строк", "токенов", "Стенограмм (11)"},
        {12, "12 строк", "токенов", "Стенограмм (12)"},    {14, "14 строк", "токенов", "Стенограмм (14)"},
        {21, "21 строка", "токен", "Стенограмм (21)"},     {22, "22 строки", "токена", "Стенограммы (22)"},
        {101, "101 строка", "токен", "Стенограмм (101)"},  {104, "104 строки", "токена", "Стенограммы (104)"},
        {111, "111 строк", "токенов", "Стенограмм (111)"}, {112, "112 строк", "токенов", "Стенограмм (112)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(linesCountLabel(c.n), QString::fromUtf8(c.lines));
        EXPECT_EQ(tokensWord(c.n), QString::fromUtf8(c.tokens));
        EXPECT_EQ(transcriptTabLabel(c.n), QString::fromUtf8(c.tab));
    }
}

// Labels are trimmed before they are compared, so " 1 " is the interviewer. An empty label and "0"
// both mean an undetermined speaker, and another label is shown as it stands after "Спикер".
TEST(WorkspaceTextTest, SpeakersAndNumbers)
{
    EXPECT_EQ(speakerLabel(QStringLiteral(" 1 ")), QStringLiteral("Интервьюер"));
    EXPECT_EQ(speakerLabel(QStringLiteral("2")), QStringLiteral("Собеседник"));
    EXPECT_EQ(speakerLabel(QStringLiteral("0")), QStringLiteral("Не определён"));
    EXPECT_EQ(speakerLabel(QString()), QStringLiteral("Не определён"));
    EXPECT_EQ(speakerLabel(QStringLiteral(" 3 ")), QStringLiteral("Спикер 3"));

    // Digits are grouped in threes from the right, so 1234567 splits into 1, 234 and 567, and 800
    // needs no separator.
    EXPECT_EQ(formatTokens(49152), QStringLiteral("49 152"));
    EXPECT_EQ(formatTokens(80000), QStringLiteral("80 000"));
    EXPECT_EQ(formatTokens(800), QStringLiteral("800"));
    EXPECT_EQ(formatTokens(1234567), QStringLiteral("1 234 567"));
    EXPECT_EQ(formatTokens(0), QStringLiteral("0"));

    // Characters divided by 2.7, to whole hundreds, halves away from zero.
    EXPECT_EQ(roundTokens(135), 100);
    // 135 / 2.7 is 50, exactly half a hundred, and goes up to 100; 134 / 2.7 is about 49.6 and
    // goes down to 0. A short text can therefore count as no tokens at all.
    EXPECT_EQ(roundTokens(134), 0);
    // 1000 / 2.7 is about 370, and the nearest hundred is 400.
    EXPECT_EQ(roundTokens(1000), 400);
    EXPECT_EQ(roundTokens(0), 0);
}

TEST(WorkspaceTextTest, SystemPromptAndStyleBlockHaveTheirFixedShape)
{
    const QString &prompt = systemPromptTemplate();
    // Counts UTF-16 units, so nearly every edit to the prompt changes it and this number must be
    // updated along with the wording.
    EXPECT_EQ(prompt.size(), 6893);
    EXPECT_EQ(prompt.count(QStringLiteral("@TOPICS@")), 1);
    // The marker has a line of its own, so the topic list put in its place starts at the beginning
    // of a line.
    EXPECT_TRUE(prompt.contains(QStringLiteral("\n@TOPICS@\n")));
    for (const char *piece :
         {"### Замечания", "| Тема | Содержание |", "<br>", "Замечаний нет", "Не обсуждалась",
          "Значимых сведений не выявлено", "ЗАПРЕТЫ:", "ПЕРЕД ВЫВОДОМ:"})
        EXPECT_TRUE(prompt.contains(QString::fromUtf8(piece))) << piece;
    EXPECT_EQ(buildSystemPrompt(QStringLiteral("1. Тема")).count(QStringLiteral("@TOPICS@")), 0);

    // The frame around an empty sample is 220 characters long, while styleBlockChars counts 219
    // plus the sample: 219 + 3 = 222 for "abc". An empty sample counts as 0, as no block is then
    // charged for. A change to the frame's wording moves these numbers together.
    EXPECT_EQ(styleBlock(QString()).size(), 220);
    EXPECT_EQ(styleBlockChars(QString()), 0);
    EXPECT_EQ(styleBlockChars(QStringLiteral("abc")), 222);
    const QString long4500(4500, u'я');
    // The sample is trimmed before it is cut to 4000. Cutting first would keep the two spaces
    // among the 4000 and leave 3998 after the trim.
    EXPECT_EQ(styleSampleOf(QStringLiteral("  ") + long4500).size(), 4000);
    EXPECT_EQ(styleBlockChars(styleSampleOf(long4500)), 219 + 4000);
    EXPECT_TRUE(styleBlock(QStringLiteral("X")).startsWith(QStringLiteral("\nОБРАЗЕЦ СТИЛЯ ИЗ ШАБЛОНА:\n")));
    EXPECT_TRUE(styleBlock(QStringLiteral("X"))
                    .endsWith(QStringLiteral("<template_style_example>\nX\n</template_style_example>\n")));
}

SourceTranscriptFile file(const char *path, QList<std::pair<const char *, const char *>> segments)
{
    SourceTranscriptFile result;
    result.path = QString::fromUtf8(path);
    qsizetype line = 2;
    for (const auto &[speaker, text] : segments)
        result.segments.append({QString::fromUtf8(speaker), QString::fromUtf8(text), line++});
    return result;
}

TEST(WorkspaceTextTest, TranscriptTextsForTheModelAndTheExport)
{
    const SourceTranscriptFile first = file("/d/a.nuv", {{"1", "Вопрос?"}, {"2", "Ответ."}, {"0", "шум"}});
    const SourceTranscriptFile plain = file("/d/b.nuv", {{"0", "Просто текст"}, {"", "ещё"}});

    // Segments become "label text" lines with the raw labels, and files follow one another without
    // a name or an empty line between them. An empty label adds no leading space, as "ещё" shows.
    EXPECT_EQ(buildModelTranscript({first, plain}),
              QStringLiteral("1 Вопрос?\n2 Ответ.\n0 шум\n0 Просто текст\nещё"));
    using Style = LiteralParagraph::Style;
    const LiteralParagraph title{Style::heading1, {}, QStringLiteral("Стенограмма")};
    // The segment labelled "0" gets a speaker label here because other segments of the same file
    // name a speaker.
    const QList<LiteralParagraph> firstParagraphs{
        {Style::normal, QStringLiteral("Интервьюер:"), QStringLiteral("Вопрос?")},
        {Style::normal, QStringLiteral("Собеседник:"), QStringLiteral("Ответ.")},
        {Style::normal, QStringLiteral("Не определён:"), QStringLiteral("шум")}};
    EXPECT_EQ(buildTranscriptExportParagraphs({first}), QList<LiteralParagraph>{title} + firstParagraphs);
    // File names become second-level headings once there are two files; a single file has none, as
    // the check above shows. In b.nuv the labels are just "0" and empty, so its paragraphs carry
    // no speaker.
    const QList<LiteralParagraph> both =
        QList<LiteralParagraph>{title, {Style::heading2, {}, QStringLiteral("a.nuv")}} + firstParagraphs
        + QList<LiteralParagraph>{{Style::heading2, {}, QStringLiteral("b.nuv")},
                                  {Style::normal, {}, QStringLiteral("Просто текст")},
                                  {Style::normal, {}, QStringLiteral("ещё")}};
    EXPECT_EQ(buildTranscriptExportParagraphs({first, plain}), both);
}

// A transcript is a record: Markdown's characters and line starts in what
// was said, in a file name or in a speaker label stay as they are.
TEST(WorkspaceTextTest, TranscriptExportTakesTextsWordForWord)
{
    // "*A*" is none of the known labels, so it appears after "Спикер" with its asterisks. It also
    // makes this a file with named speakers, so the "0" beside it is labelled, while those in
    // b.nuv are not.
    const SourceTranscriptFile marked = file("/d/да_или_нет *1*.nuv", {{"*A*", "5*3*2=30"}, {"0", "# нет"}});
    const SourceTranscriptFile plain = file("/d/b.nuv", {{"0", "- пункт"}, {"0", "| a | b |"}});
    using Style = LiteralParagraph::Style;
    EXPECT_EQ(
        buildTranscriptExportParagraphs({marked, plain}),
        (QList<LiteralParagraph>{{Style::heading1, {}, QStringLiteral("Стенограмма")},
                                 {Style::heading2, {}, QStringLiteral("да_или_нет *1*.nuv")},
                                 {Style::normal, QStringLiteral("Спикер *A*:"), QStringLiteral("5*3*2=30")},
                                 {Style::normal, QStringLiteral("Не определён:"), QStringLiteral("# нет")},
                                 {Style::heading2, {}, QStringLiteral("b.nuv")},
                                 {Style::normal, {}, QStringLiteral("- пункт")},
                                 {Style::normal, {}, QStringLiteral("| a | b |")}}));
}

// The estimate counts the model transcript without building it: the count
// equals the length of the built text, whatever blanks the records carry.
TEST(WorkspaceTextTest, ModelTranscriptLengthIsTheBuiltTextsLength)
{
    // The counter must trim and skip exactly as the builder does. The cases therefore include
    // tabs, a no-break space and U+FEFF, which not every trimming function takes for a blank, as
    // well as empty records and empty files, where a line break could easily be counted once too
    // often.
    const QList<QList<SourceTranscriptFile>> cases = {
        {},
        {file("/d/a.nuv", {})},
        {file("/d/a.nuv", {{"1", "Вопрос?"}, {"2", "Ответ."}})},
        {file("/d/a.nuv", {{"", "без метки"}, {" 2 ", " отступы "}}), file("/d/b.nuv", {{"0", "x"}})},
        {file("/d/a.nuv", {{"1", "текст"}, {"", ""}, {"  ", "\u00a0"}})},
        {file("/d/a.nuv", {{"", ""}, {"\t", " "}}), file("/d/b.nuv", {})},
        {file("/d/a.nuv", {{"", "  "}, {"\ufeff", "a"}, {"b", ""}})},
    };
    // Both sides are in UTF-16 units. The built text is printed when a case fails, since the cases
    // have no names.
    for (const QList<SourceTranscriptFile> &files : cases)
        EXPECT_EQ(modelTranscriptLength(files), buildModelTranscript(files).size())
            << buildModelTranscript(files).toStdString();
}

// One transcript gives its base name; none, two, or one whose name has no
// base (blank, or the extension alone) give the dated name.
TEST(WorkspaceTextTest, SuggestedFileNames)
{
    // Single digits check the zero padding: the name must hold 2026-03-05_09-07. The time is
    // joined with a hyphen, as Windows allows no colon in file names.
    const QDateTime at(QDate(2026, 3, 5), QTime(9, 7));
    // The last extension alone is removed, so the base name keeps its own full stop: "Иванов И.И."
    // Cutting at the first dot would leave "Иванов И".
    const SourceTranscriptFile one = file("/d/Иванов И.И..nuv", {{"1", "a"}});
    const struct {
        const char *what;
        QList<SourceTranscriptFile> files;
        const char *transcript;
        const char *report;
    } cases[] = {
        {"one file", {one}, "Иванов И.И._стенограмма.docx", "Иванов И.И._отчет.docx"},
        {"two files", {one, one}, "Стенограмма_2026-03-05_09-07.docx", "Отчет_2026-03-05_09-07.docx"},
        {"no file", {}, "Стенограмма_2026-03-05_09-07.docx", "Отчет_2026-03-05_09-07.docx"},
        {"a blank base name",
         {file("/d/  .nuv", {{"1", "a"}})},
         "Стенограмма_2026-03-05_09-07.docx",
         "Отчет_2026-03-05_09-07.docx"},
        {"the extension alone",
         {file("/d/.nuv", {{"1", "a"}})},
         "Стенограмма_2026-03-05_09-07.docx",
         "Отчет_2026-03-05_09-07.docx"},
        {"no extension", {file("/d/беседа", {{"1", "a"}})}, "беседа_стенограмма.docx", "беседа_отчет.docx"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The flag chooses the kind of document: true gives the transcript's name, false the
        // report's. Both follow the same rule for the base name.
        EXPECT_EQ(suggestedExportFileName(c.files, true, at), QString::fromUtf8(c.transcript));
        EXPECT_EQ(suggestedExportFileName(c.files, false, at), QString::fromUtf8(c.report));
    }
}

// Remarks need no attention when they are empty or consist of the phrase "Замечаний нет" alone,
// which the system prompt also contains. Case, surrounding and repeated spaces and a closing "."
// or "!" make no difference.
TEST(WorkspaceTextTest, RemarksThatCallForAttention)
{
    EXPECT_FALSE(hasActionableRemarks(QString()));
    EXPECT_FALSE(hasActionableRemarks(QStringLiteral("  Замечаний нет.  ")));
    EXPECT_FALSE(hasActionableRemarks(QStringLiteral("замечаний   нет!")));
    EXPECT_FALSE(hasActionableRemarks(QStringLiteral("ЗАМЕЧАНИЙ НЕТ")));
    // The phrase must be the whole text: a mere prefix match would hide the remark that follows
    // it.
    EXPECT_TRUE(hasActionableRemarks(QStringLiteral("Замечаний нет, но")));
    EXPECT_TRUE(hasActionableRemarks(QStringLiteral("- Неразборчиво на 5-й минуте.")));
}

} // namespace
} // namespace nuv
