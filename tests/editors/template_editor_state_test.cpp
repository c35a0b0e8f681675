// The markup editor's state: taps on lines and the areas they make, the
// markers and tints of the preview, the steps, banners, cards and snippets,
// the checks of the save, the restart at the file step, and the sample
// report written from a real document.

#include "editors/template_editor_state.h"

#include "support/qt_printers.h"
#include "template_editor_test_support.h"

#include <QCoro/QCoroTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace nuv {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Lines 1..11 of a report (indices 0..10).
const QStringList kReport{
    QStringLiteral("p:Заключение"),
    QStringLiteral("p:"),
    QStringLiteral("t:Обследуемый|Петров;Основание|Приказ"),
    QStringLiteral("u:"),
    QStringLiteral("p:Текст А"),
    QStringLiteral("p:Текст Б"),
    QStringLiteral("p:Текст В"),
    QStringLiteral("p:Вопрос 1"),
    QStringLiteral("p:Вопрос 2"),
    QStringLiteral("p:Текст Г"),
    QStringLiteral("p:Подпись"),
};

// These texts are compared whole with what the editor reports, punctuation included, so a changed
// wording in the editor fails the tests that use them. The first three are expected as error
// lines, the last as the note and as the warning of an area card.
const QString kEndBeforeStart = QStringLiteral("Конец области должен быть после её начала.");
const QString kUnsupported = QStringLiteral("Область содержит неподдерживаемый элемент.");
const QString kOverlap = QStringLiteral("Области не должны пересекаться.");
const QString kHasText = QStringLiteral("Область содержит текст: он будет замещён вставляемым содержимым.");

// GoogleTest builds a new fixture for each test, so flags set on the host never leak from one test
// to the next. Within one test the host is shared by all editors made there. Editors are locals of
// the test body and so die before the host does.
class TemplateEditorStateTest : public ::testing::Test {
protected:
    FakeEditorHost host;

    // Ranges are 0-based block indices with an inclusive end; an empty area, which only marks an
    // insertion point, has end = start - 1. The markup comes from the inspection built out of the
    // strings, and this helper writes no file at the path it names. Passing {} for the blocks
    // gives an empty document, not the default report.
    std::unique_ptr<TemplateEditorState> editor(std::optional<DocxBlockRange> results = std::nullopt,
                                                std::optional<DocxBlockRange> questions = std::nullopt,
                                                const QStringList &blocks = kReport)
    {
        return std::make_unique<TemplateEditorState>(
            host, TemplateEditorSetup{host.path("отчет.docx"), inspectionOf(blocks, results, questions),
                                      QStringLiteral("отчет"), std::nullopt});
    }
};

// ---------------------------------------------------------------------------
// Taps

struct ClickCase {
    const char *name;
    std::optional<DocxBlockRange> results; // as the document brought them
    std::optional<DocxBlockRange> questions;
    // 1 marks «Результаты», 2 marks «Вопросы»; the test derives from it which area to read
    // afterwards.
    int step;
    // Block indices from 0, tapped in this order after the step is entered.
    QList<int> clicks;
    std::optional<int> start; // of the step's area afterwards
    // Inclusive; stays unset while only a start has been tapped, or when the tapped end was
    // refused.
    std::optional<int> end;
    // Unset here and in the note means that the line must be absent, not that it goes unchecked.
    std::optional<QString> error;
    std::optional<QString> note;
};

TEST_F(TemplateEditorStateTest, TapsMarkTheAreaOfTheStep)
{
    // Rows for step 2 need two loaded areas: without results the step can't be entered, and
    // without a questions area its taps are ignored. The questions {0, 0} are complete, so the
    // first tap starts anew: from {0, 0}, taps 7 and 8 leave 7..8. A refused end keeps the start:
    // with questions at 7..8, taps 5 and 9 would give 5..9, so start 5 stays, the end remains
    // unset and the overlap is reported.
    const ClickCase cases[] = {
        {"one tap makes an insertion point", {}, {}, 1, {4}, 4, {}, {}, {}},
        {"an end above the start is refused", {}, {}, 1, {4, 2}, 4, {}, kEndBeforeStart, {}},
        {"the start again replaces that line", {}, {}, 1, {4, 4}, 4, 4, {}, kHasText},
        {"start and end replace the range", {}, {}, 1, {4, 6}, 4, 6, {}, kHasText},
        {"an empty line holds no text", {}, {}, 1, {1, 1}, 1, 1, {}, {}},
        {"a table counts as text", {}, {}, 1, {2, 2}, 2, 2, {}, kHasText},
        {"an unsupported element inside is refused", {}, {}, 1, {2, 4}, 2, {}, kUnsupported, {}},
        {"a tap on an unsupported element is ignored", {}, {}, 1, {3}, {}, {}, {}, {}},
        {"a tap after a complete area starts anew", {}, {}, 1, {4, 6, 9}, 9, {}, {}, {}},
        {"a tap after a loaded empty area starts anew", DocxBlockRange{5, 4}, {}, 1, {9}, 9, {}, {}, {}},
        {"an end over the other area is refused", {}, DocxBlockRange{7, 8}, 1, {5, 9}, 5, {}, kOverlap, {}},
        {"an end on the other area's first line is refused",
         {},
         DocxBlockRange{7, 8},
         1,
         {5, 7},
         5,
         {},
         kOverlap,
         {}},
        {"an end above the other area is accepted", {}, DocxBlockRange{7, 8}, 1, {5, 6}, 5, 6, {}, kHasText},
        {"a start inside the other area is not checked", {}, DocxBlockRange{7, 8}, 1, {8}, 8, {}, {}, {}},
        {"questions are marked on step 2",
         DocxBlockRange{4, 6},
         DocxBlockRange{0, 0},
         2,
         {7, 8},
         7,
         8,
         {},
         kHasText},
        {"questions over the results are refused",
         DocxBlockRange{9, 9},
         DocxBlockRange{0, 0},
         2,
         {5, 10},
         5,
         {},
         kOverlap,
         {}},
        {"questions right below the results are accepted",
         DocxBlockRange{4, 6},
         DocxBlockRange{0, 0},
         2,
         {7},
         7,
         {},
         {},
         {}},
    };
    for (const ClickCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto state = editor(c.results, c.questions);
        // The step may not change if it can't be reached, and the taps would then mark the wrong
        // area. The fatal check below ends the whole test in that case, not just this row.
        state->goToStep(c.step);
        ASSERT_EQ(state->step(), c.step);
        for (int line : c.clicks)
            state->clickLine(line);
        const TemplateArea area = c.step == 1 ? TemplateArea::results : TemplateArea::questions;
        EXPECT_EQ(area == TemplateArea::results ? state->resultsStart() : state->questionsStart(), c.start);
        EXPECT_EQ(area == TemplateArea::results ? state->resultsEnd() : state->questionsEnd(), c.end);
        EXPECT_EQ(state->errorText(), c.error);
        EXPECT_EQ(state->noteText(), c.note);
        // The other area stays as it was.
        const std::optional<DocxBlockRange> other = c.step == 1 ? c.questions : c.results;
        // Compared as an effective range, so it must be exactly the loaded one even where a tap
        // landed inside it, as in the row that taps 8 within 7..8.
        EXPECT_EQ(c.step == 1 ? state->effectiveQuestions() : state->effectiveResults(), other);
    }
}

TEST_F(TemplateEditorStateTest, TapsOutsideTheMarkingStepsChangeNothing)
{
    // The loaded results area makes steps 2 and 3 reachable; without one the calls below would
    // stay on step 1 and the taps would mark.
    auto state = editor(DocxBlockRange{4, 4});
    state->goToStep(2); // no «Вопросы» area added: no marking
    state->clickLine(7);
    EXPECT_EQ(state->questionsStart(), std::nullopt);
    EXPECT_FALSE(state->isTappable(7));
    state->goToStep(3);
    state->clickLine(9);
    // On step 1 a tap on 9 after this complete area would start a new one there, so the unchanged
    // 4..4 proves that step 3 ignores the tap.
    EXPECT_EQ(state->effectiveResults(), (DocxBlockRange{4, 4}));
    EXPECT_FALSE(state->isTappable(9));
    EXPECT_FALSE(state->showsPreview());

    state->goToStep(1);
    EXPECT_TRUE(state->isTappable(1));  // an empty line can be tapped
    EXPECT_FALSE(state->isTappable(3)); // an unsupported element never
}

TEST_F(TemplateEditorStateTest, ResetClearsOneAreaAndTheLines)
{
    // The first tap drops the complete area 4..6 and starts at 9; the second lies above that
    // start, so it is refused and leaves both a half-made area and an error for the reset to
    // clear.
    auto state = editor(DocxBlockRange{4, 6}, DocxBlockRange{8, 8});
    state->clickLine(9);
    state->clickLine(2); // refused: the error line shows
    // Without an error showing here, the later check that the reset removes it would prove
    // nothing.
    ASSERT_TRUE(state->errorText());
    state->resetResults();
    EXPECT_EQ(state->effectiveResults(), std::nullopt);
    EXPECT_EQ(state->errorText(), std::nullopt);
    EXPECT_EQ(state->effectiveQuestions(), (DocxBlockRange{8, 8}));
    state->resetQuestions();
    EXPECT_EQ(state->effectiveQuestions(), std::nullopt);
    // A reset empties the area but does not take back the decision to have one: step 2 still
    // offers marking. Leaving that step by next() with nothing marked is what switches the area
    // off.
    EXPECT_TRUE(state->questionsEnabled());
    EXPECT_EQ(state->step(), 1);
}

// ---------------------------------------------------------------------------
// Preview: markers follow the raw fields, tints the effective ranges

// The blocks that carry markers or a tint, each with its bars: "^ <label>"
// above, "<index> R|Q|-", "v <label>" below.
QStringList outline(const TemplateEditorState &state)
{
    // The list runs in reading order, from the top of the document down, so a bar at the wrong
    // block or in the wrong order shows as a difference. Results at 4..6 give the start bar, "4
    // R", "5 R", "6 R" and the end bar.
    QStringList lines;
    for (int i = 0; i < state.blockCount(); ++i) {
        const auto above = state.markersAbove(i);
        const auto below = state.markersBelow(i);
        const auto tint = state.tintOf(i);
        // A block with a bar but no tint is kept and gets "-"; that is how insertion points and
        // empty areas appear in the outline.
        if (above.isEmpty() && below.isEmpty() && !tint)
            continue;
        for (const TemplateAreaMarker &marker : above)
            lines << QStringLiteral("^ ") + marker.label;
        lines << QString::number(i)
                     + (!tint                            ? QStringLiteral(" -")
                        : *tint == TemplateArea::results ? QStringLiteral(" R")
                                                         : QStringLiteral(" Q"));
        for (const TemplateAreaMarker &marker : below)
            lines << QStringLiteral("v ") + marker.label;
    }
    return lines;
}

TEST_F(TemplateEditorStateTest, MarkersAndTints)
{
    // The expected strings include the "^ " and "v " prefixes that outline() adds; the editor's
    // labels are the text after them.
    const QString resultsStart = QStringLiteral("^ НАЧАЛО · СЮДА БУДУТ ПОДСТАВЛЕНЫ РЕЗУЛЬТАТЫ");
    const QString resultsEnd = QStringLiteral("v КОНЕЦ · РЕЗУЛЬТАТЫ");
    const QString questionsStart = QStringLiteral("^ НАЧАЛО · СЮДА БУДУТ ПОДСТАВЛЕНЫ ВОПРОСЫ");
    const QString questionsEnd = QStringLiteral("v КОНЕЦ · ВОПРОСЫ");
    struct Case {
        const char *name;
        std::optional<DocxBlockRange> results;
        std::optional<DocxBlockRange> questions;
        int step;
        QList<int> clicks;
        QStringList expected;
    };
    // The start bar sits above the block at start and the end bar below the block at end, so an
    // empty area {5, 4} puts its end bar under 4 and its start bar over 5, with no tint. At the
    // edges one of these blocks doesn't exist: {0, -1} has no block -1 to carry the end bar, and
    // {11, 10} has no block 11 in a report of indices 0..10. A start that was only tapped gets a
    // single insertion bar instead of the pair.
    const Case cases[] = {
        {"an insertion point being chosen",
         {},
         {},
         1,
         {4},
         {QStringLiteral("^ ВСТАВКА · КОНТЕЙНЕР БУДЕТ ЗДЕСЬ (НАД СТРОКОЙ)"), "4 -"}},
        {"a complete area", {}, {}, 1, {4, 6}, {resultsStart, "4 R", "5 R", "6 R", resultsEnd}},
        {"an empty area from the template: the end bar right above the start bar",
         DocxBlockRange{5, 4},
         {},
         1,
         {},
         {"4 -", resultsEnd, resultsStart, "5 -"}},
        {"an empty area above the first line has no end bar",
         DocxBlockRange{0, -1},
         {},
         1,
         {},
         {resultsStart, "0 -"}},
        {"an empty area after the last line has no start bar",
         DocxBlockRange{11, 10},
         {},
         1,
         {},
         {"10 -", resultsEnd}},
        {"both areas",
         DocxBlockRange{9, 9},
         DocxBlockRange{7, 8},
         1,
         {},
         {questionsStart, "7 Q", "8 Q", questionsEnd, resultsStart, "9 R", resultsEnd}},
        {"a questions insertion point being chosen",
         DocxBlockRange{9, 9},
         DocxBlockRange{0, 0},
         2,
         {7},
         {QStringLiteral("^ ВСТАВКА · ВОПРОСЫ БУДУТ ЗДЕСЬ (НАД СТРОКОЙ)"), "7 -", resultsStart, "9 R",
          resultsEnd}},
        {"two empty areas above one line: results first",
         DocxBlockRange{4, 3},
         DocxBlockRange{4, 3},
         1,
         {},
         {"3 -", resultsEnd, questionsEnd, resultsStart, questionsStart, "4 -"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new editor for each row, since taps and the current step would otherwise carry over
        // into the next one.
        auto state = editor(c.results, c.questions);
        state->goToStep(c.step);
        for (int line : c.clicks)
            state->clickLine(line);
        EXPECT_EQ(outline(*state), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Steps, chips, banners

QString chipsOf(const TemplateEditorState &state)
{
    // Each chip becomes its label and three flags: r for reachable, d for done, * for current,
    // with "-" where a flag is off. "Результаты:r-*" is thus the open step, reachable but with
    // nothing marked yet.
    QStringList parts;
    for (const TemplateEditorChip &chip : state.chips()) {
        parts << chip.label + QLatin1Char(':') + (chip.reachable ? u'r' : u'-') + (chip.done ? u'd' : u'-')
                     + (chip.current ? u'*' : u'-');
    }
    return parts.join(QLatin1Char(' '));
}

// A template whose body holds nothing but an empty area (edited from the
// list): no line to mark, and the banner says so.
TEST_F(TemplateEditorStateTest, ADocumentWithoutLinesSaysSo)
{
    auto state = editor(DocxBlockRange{0, -1}, std::nullopt, {});
    EXPECT_EQ(state->areaBanner(TemplateArea::results).text,
              QStringLiteral("В документе нет строк для разметки."));
    EXPECT_EQ(state->areaBanner(TemplateArea::results).note, std::nullopt);
    EXPECT_EQ(state->areaBanner(TemplateArea::questions).text,
              QStringLiteral("В документе нет строк для разметки."));
}

TEST_F(TemplateEditorStateTest, ADocumentWithoutAreasWalksThroughTheSteps)
{
    auto state = editor();
    // The count covers all blocks of the report, the empty paragraph, the table and the
    // unsupported element included.
    EXPECT_EQ(state->headerNote(), QStringLiteral("отчет.docx · 11 строк"));
    EXPECT_EQ(state->step(), 1);
    EXPECT_EQ(
        state->areaBanner(TemplateArea::results).text,
        QStringLiteral("Отметьте строку в отчете, над которой будет вставлен контейнер с результатами."));
    EXPECT_FALSE(state->canGoNext());
    EXPECT_EQ(chipsOf(*state), QStringLiteral("Файл:rd- Результаты:r-* Вопросы:--- Сохранение:---"));
    // Neither a direct jump nor next() gets past step 1 while no results start is set; both calls
    // leave the step as it is rather than fail.
    state->goToStep(3);
    state->next();
    EXPECT_EQ(state->step(), 1);

    state->clickLine(4);
    EXPECT_EQ(
        state->areaBanner(TemplateArea::results).text,
        QStringLiteral("Начало: строка 5. Контейнер будет вставлен над ней, текст не изменится. Отметьте "
                       "строку конца, чтобы заменить диапазон целиком, — или переходите дальше."));
    EXPECT_EQ(chipsOf(*state), QStringLiteral("Файл:rd- Результаты:rd* Вопросы:r-- Сохранение:r--"));
    EXPECT_TRUE(state->canGoNext());

    // Step 2 without adding the area: not added on the save step, and the
    // offer again on the way back.
    state->next();
    EXPECT_EQ(state->step(), 2);
    EXPECT_FALSE(state->showsPreview());
    EXPECT_FALSE(state->questionsEnabled());
    EXPECT_FALSE(state->questionsDecided());
    state->next();
    EXPECT_EQ(state->step(), 3);
    // The card gives the same text for an undecided area as for a declined one; only
    // questionsDecided() tells the two apart.
    EXPECT_EQ(state->areaCard(TemplateArea::questions).value, QStringLiteral("Не добавлена"));
    EXPECT_EQ(state->areaCard(TemplateArea::results).value, QStringLiteral("Вставка: над строкой 5"));
    EXPECT_EQ(state->areaCard(TemplateArea::results).snippet,
              QStringLiteral("Контейнер встанет над строкой: «Текст А»"));
    EXPECT_EQ(state->areaCard(TemplateArea::results).warning, std::nullopt);
    // Going back from a later step only changes the step. From step 1 the same call leads to the
    // choice of a file, which is why it is a task to be awaited.
    awaitTask(state->back());
    EXPECT_EQ(state->step(), 2);
    EXPECT_FALSE(state->questionsDecided());

    // "Добавить", then "Далее" without a tap: the area is dropped.
    state->addQuestionsArea(true);
    EXPECT_TRUE(state->showsPreview());
    EXPECT_EQ(
        state->areaBanner(TemplateArea::questions).text,
        QStringLiteral("Отметьте строку в отчете, над которой будет вставлен блок проверочных вопросов."));
    EXPECT_EQ(chipsOf(*state), QStringLiteral("Файл:rd- Результаты:rd- Вопросы:r-* Сохранение:r--"));
    // next() on an added but unmarked area switches it off and records that as a decision, so the
    // chip turns to done although there is no area.
    state->next();
    EXPECT_EQ(state->step(), 3);
    EXPECT_FALSE(state->questionsEnabled());
    EXPECT_TRUE(state->questionsDecided());
    EXPECT_EQ(chipsOf(*state), QStringLiteral("Файл:rd- Результаты:rd- Вопросы:rd- Сохранение:r-*"));
    state->goToStep(2);
    EXPECT_FALSE(state->showsPreview()); // "не добавлена" with the button to add it

    // Added and marked: the chip is done, the card shows the area.
    state->addQuestionsArea(false);
    state->clickLine(7);
    state->clickLine(8);
    EXPECT_EQ(state->areaBanner(TemplateArea::questions).text, QStringLiteral("Замещение: строки 8–9."));
    EXPECT_EQ(state->areaBanner(TemplateArea::questions).note, kHasText);
    EXPECT_EQ(chipsOf(*state), QStringLiteral("Файл:rd- Результаты:rd- Вопросы:rd* Сохранение:r--"));
    state->goToStep(3);
    // The card takes its warning from the area itself: the step change just before has cleared the
    // note line, yet the text about replaced content is still there.
    const TemplateAreaCard card = state->areaCard(TemplateArea::questions);
    EXPECT_EQ(card.title, QStringLiteral("Область «Вопросы»"));
    EXPECT_EQ(card.value, QStringLiteral("Замещение: строки 8–9"));
    EXPECT_EQ(card.snippet, QStringLiteral("Вопрос 1 Вопрос 2"));
    EXPECT_EQ(card.warning, kHasText);
}

TEST_F(TemplateEditorStateTest, AreasOfTheTemplateAreTakenOver)
{
    // A loaded questions area counts as a decision already made, so its chip is done without a
    // visit to step 2. The areas may stand in either order; here the questions come before the
    // results.
    auto marked = editor(DocxBlockRange{9, 10}, DocxBlockRange{7, 8});
    EXPECT_TRUE(marked->questionsEnabled());
    EXPECT_TRUE(marked->questionsDecided());
    EXPECT_EQ(marked->effectiveQuestions(), (DocxBlockRange{7, 8}));
    EXPECT_EQ(chipsOf(*marked), QStringLiteral("Файл:rd- Результаты:rd* Вопросы:rd- Сохранение:r--"));
    EXPECT_EQ(marked->areaBanner(TemplateArea::results).text, QStringLiteral("Замещение: строки 10–11."));

    // An empty area keeps end = start - 1: the insertion label, not the
    // start-only text.
    auto empty = editor(DocxBlockRange{5, 4});
    // A loaded empty area has its end set, while a tapped insertion point has a start only. Both
    // give the same effective range, but the banner tells them apart, and just the tapped one
    // still invites a tap for the end.
    EXPECT_EQ(empty->resultsEnd(), 4);
    EXPECT_EQ(empty->areaBanner(TemplateArea::results).text, QStringLiteral("Вставка: над строкой 6."));
    EXPECT_EQ(empty->areaBanner(TemplateArea::results).note, std::nullopt);
}

TEST_F(TemplateEditorStateTest, NotesShowOnlyUnderTheCompleteAreaOfTheStep)
{
    auto state = editor();
    state->clickLine(4);
    state->clickLine(6);
    EXPECT_EQ(state->areaBanner(TemplateArea::results).note, kHasText);
    state->clickLine(9); // a new start clears the note
    EXPECT_EQ(state->noteText(), std::nullopt);
    // The second tap on 9 completes the area 9..9, which holds text, so a note is showing again
    // and the step change has something to clear.
    state->clickLine(9);
    state->next(); // every step change clears both lines
    EXPECT_EQ(state->noteText(), std::nullopt);
    EXPECT_EQ(state->areaBanner(TemplateArea::results).note, std::nullopt);
}

TEST_F(TemplateEditorStateTest, Snippets)
{
    // Both lengths go past a limit: 300 is over the 240 characters of an area's snippet, and 161
    // is one over the 160 of the line quoted for an insertion point.
    const QString long300 = QString(300, QChar(u'ж'));
    const QString long161 = QString(161, QChar(u'ы'));
    auto state =
        editor({}, {},
               {QStringLiteral("p:") + long300, QStringLiteral("p:   "), QStringLiteral("p:  Текст  "),
                QStringLiteral("p:") + long161, QStringLiteral("u:"), QStringLiteral("p:Второй")});
    struct Case {
        DocxBlockRange range;
        QString expected;
    };
    // Texts are trimmed and joined with one space, while blank and unsupported blocks add neither
    // text nor a space: {1, 2} gives just "Текст". {2, 5} comes to 5 + 1 + 161 + 1 + 6 = 174
    // characters, under 240, so the 161 ones stay whole; the empty range {3, 2} quotes the same
    // line and cuts it at 160. {6, 5} starts past the last index, 5, so there is no line to quote.
    const Case cases[] = {
        {{0, 0}, QString(240, QChar(u'ж')) + QStringLiteral("…")},
        {{1, 1}, QStringLiteral("Текста в области нет.")},
        {{1, 2}, QStringLiteral("Текст")},
        {{2, 5}, QStringLiteral("Текст ") + long161 + QStringLiteral(" Второй")},
        {{2, 2 - 1}, QStringLiteral("Контейнер встанет над строкой: «Текст»")},
        {{1, 0}, QStringLiteral("Контейнер встанет над пустой строкой.")},
        {{3, 2},
         QStringLiteral("Контейнер встанет над строкой: «") + QString(160, QChar(u'ы'))
             + QStringLiteral("…»")},
        {{6, 5}, QStringLiteral("Область стоит после последней строки документа: отметьте её заново.")},
    };
    // The ranges go straight to snippet(); nothing is marked in the editor, so even {2, 5}, which
    // a tap would refuse for its unsupported block, can be described.
    for (const Case &c : cases)
        EXPECT_EQ(state->snippet(c.range), c.expected) << c.range.start << ".." << c.range.end;

    // Blocks are taken until 240 characters are reached: the 300 ones end it.
    auto many = editor({}, {},
                       {QStringLiteral("p:") + QString(100, QChar(u'а')), QStringLiteral("p:") + long300,
                        QStringLiteral("p:не взят")});
    // The limit counts the joining space: 100 + 1 + 139 = 240, and then the ellipsis.
    EXPECT_EQ(many->snippet({0, 2}),
              QString(100, QChar(u'а')) + QLatin1Char(' ') + QString(139, QChar(u'ж')) + QStringLiteral("…"));

    // A cut never splits a surrogate pair.
    const QString emoji = QStringLiteral("я") + QStringLiteral("😀").repeated(130);
    // Lengths are UTF-16 units: the letter takes 1 and each emoji 2, so the text has 261. A cut at
    // 240 would fall inside the 120th emoji; it moves back to 239, which leaves 119 whole ones.
    // The leading letter is there to make the offsets odd.
    auto pairs = editor({}, {}, {QStringLiteral("p:") + emoji});
    EXPECT_EQ(pairs->snippet({0, 0}),
              QStringLiteral("я") + QStringLiteral("😀").repeated(119) + QStringLiteral("…"));
}

TEST_F(TemplateEditorStateTest, AreaModeLabels)
{
    // An end just below the start means insertion, an equal end a single line, a larger one a
    // range. Indices count from 0, labels from 1. Banners add a full stop to this text, cards show
    // it as it is.
    EXPECT_EQ(TemplateEditorState::areaModeLabel({4, 3}), QStringLiteral("Вставка: над строкой 5"));
    EXPECT_EQ(TemplateEditorState::areaModeLabel({4, 4}), QStringLiteral("Замещение: строка 5"));
    EXPECT_EQ(TemplateEditorState::areaModeLabel({4, 6}), QStringLiteral("Замещение: строки 5–7"));
}

// ---------------------------------------------------------------------------
// Saving

TEST_F(TemplateEditorStateTest, SaveChecksInOrderAndKeepsTheEditorOpen)
{
    struct Case {
        const char *name;
        QString typed;
        std::optional<DocxBlockRange> results;
        // Adds the questions area on step 2 but taps no line for it.
        bool questionsWithoutStart;
        // What the host answers when asked about the name; unset means that it accepts the name.
        std::optional<QString> nameProblem;
        std::optional<QString> error;
    };
    const QString reserved = QStringLiteral("Имя base_template зарезервировано для базового шаблона.");
    const Case cases[] = {
        {"blank name",
         QStringLiteral("   "),
         DocxBlockRange{4, 4},
         false,
         {},
         QStringLiteral("Укажите название шаблона.")},
        {"no results area",
         QStringLiteral("Отчет"),
         {},
         false,
         {},
         QStringLiteral("Отметьте область «Результаты»: минимум одну строку.")},
        {"questions added but not marked",
         QStringLiteral("Отчет"),
         DocxBlockRange{4, 4},
         true,
         {},
         QStringLiteral("Отметьте область «Вопросы» или пропустите шаг.")},
        {"a name the folder refuses", QStringLiteral("base template"), DocxBlockRange{4, 4}, false, reserved,
         reserved},
        {"an insertion point is enough", QStringLiteral(" Отчет "), DocxBlockRange{4, 3}, false, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.nameProblem = c.nameProblem;
        auto state = editor(c.results);
        state->setName(c.typed);
        // Step 2 can't be reached without results, so the row that lacks them saves from step 1.
        if (c.results)
            state->goToStep(2);
        if (c.questionsWithoutStart)
            state->addQuestionsArea(true);
        // A direct jump keeps the added but unmarked questions area, while next() would drop it
        // and the expected error could not arise.
        if (c.results)
            state->goToStep(3);
        QSignalSpy closing(state.get(), &TemplateEditorState::closeRequested);
        // The check covers only what the editor can tell by itself. A name that the host refuses
        // passes here, and save() alone reports it.
        EXPECT_EQ(state->validateForSave(), c.nameProblem ? std::nullopt : c.error);
        // The task is not awaited, so the checks below rely on save() finishing within the call,
        // whether it refuses or succeeds.
        state->save();
        EXPECT_EQ(state->errorText(), c.error);
        if (c.error) {
            EXPECT_EQ(closing.count(), 0);
            EXPECT_EQ(state->result(), std::nullopt);
            EXPECT_EQ(state->effectiveResults(), c.results); // the markup stays
        } else {
            EXPECT_EQ(closing.count(), 1);
            // " Отчет " arrives trimmed, and the tapless insertion point {4, 3} is handed on as it
            // was loaded. Closing is only requested; the caller reads the result from the state.
            EXPECT_EQ(state->result(),
                      (TemplateEditorResult{QStringLiteral("Отчет"), *c.results, std::nullopt}));
        }
    }
    // The name is checked trimmed, and only once the rest is valid.
    EXPECT_EQ(host.namesChecked, (QStringList{QStringLiteral("base template"), QStringLiteral("Отчет")}));
}

// What the marking of the file would refuse is refused by the save, with the
// editor open and its markup kept: nothing is found only after it closed.
TEST_F(TemplateEditorStateTest, SaveRefusesWhatTheMarkingWouldRefuse)
{
    struct Case {
        const char *name;
        std::optional<DocxBlockRange> results;
        std::optional<DocxBlockRange> questions;
        QString error;
    };
    // An insertion point has no lines of its own, yet it conflicts when it falls between two lines
    // of the other area: {8, 7} stands above index 8, inside 7..8. {2, 4} is refused for the
    // unsupported block at index 3. Such areas can arrive with a loaded template, where no tap has
    // checked them.
    const Case cases[] = {
        {"results insertion point inside the questions", DocxBlockRange{8, 7}, DocxBlockRange{7, 8},
         QStringLiteral("Области «Результаты» и «Вопросы» не должны пересекаться.")},
        {"questions insertion point inside the results", DocxBlockRange{4, 6}, DocxBlockRange{5, 4},
         QStringLiteral("Области «Результаты» и «Вопросы» не должны пересекаться.")},
        {"an area loaded below the last line", DocxBlockRange{11, 10}, std::nullopt,
         QStringLiteral("Выбранная область выходит за документ.")},
        {"an area loaded over an unsupported element", DocxBlockRange{2, 4}, std::nullopt,
         QStringLiteral("Область содержит элемент, который пока нельзя заменять.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto state = editor(c.results, c.questions);
        state->goToStep(3);
        QSignalSpy closing(state.get(), &TemplateEditorState::closeRequested);
        EXPECT_EQ(state->validateForSave(), c.error);
        awaitTask(state->save());
        EXPECT_EQ(state->errorText(), c.error);
        EXPECT_EQ(closing.count(), 0);
        EXPECT_EQ(state->result(), std::nullopt);
        EXPECT_EQ(state->effectiveResults(), c.results);
        EXPECT_EQ(state->effectiveQuestions(), c.questions);
    }
    // The host also records writes that fail, so an empty list means that no write was even tried
    // in any row.
    EXPECT_TRUE(host.written.isEmpty());
}

// The insertion point of the issue: marked with taps, inside the other area.
TEST_F(TemplateEditorStateTest, AnInsertionPointTappedInsideTheOtherAreaIsRefusedOnSave)
{
    auto state = editor();
    state->clickLine(4);
    state->clickLine(6); // «Результаты» 5–7
    state->next();
    state->addQuestionsArea(true);
    state->clickLine(5); // «Вопросы» above line 6, inside «Результаты»
    // A start is not checked against the other area, because the tap that follows may still change
    // the area. The conflict is therefore left to the save.
    EXPECT_EQ(state->errorText(), std::nullopt);
    // next() does not check for the conflict either: the area has a start, so it is kept and step
    // 3 is entered.
    state->next();
    awaitTask(state->save());
    EXPECT_EQ(state->errorText(), QStringLiteral("Области «Результаты» и «Вопросы» не должны пересекаться."));
    EXPECT_EQ(state->result(), std::nullopt);
    EXPECT_EQ(state->effectiveQuestions(), (DocxBlockRange{5, 4}));
    EXPECT_TRUE(host.written.isEmpty());
}

// A write that fails leaves the editor open with its markup and the reason;
// a later save writes.
TEST_F(TemplateEditorStateTest, AFailedWriteKeepsTheEditorAndItsMarkup)
{
    // The questions point {8, 7} stands above index 8, outside the results 4..6, so the checks
    // pass and the save gets as far as the write.
    auto state = editor(DocxBlockRange{4, 6}, DocxBlockRange{8, 7});
    state->goToStep(3);
    QSignalSpy closing(state.get(), &TemplateEditorState::closeRequested);
    host.writeFails = QStringLiteral("Не удалось записать шаблон в папку шаблонов.");
    awaitTask(state->save());
    ASSERT_TRUE(state->errorText());
    // Only the beginning is compared; what follows the last colon is left open by this test.
    EXPECT_TRUE(state->errorText()->startsWith(
        QStringLiteral("Не удалось сохранить шаблон: Не удалось записать шаблон в папку шаблонов: ")))
        << state->errorText()->toStdString();
    // The flag must drop after a failure too, or the editor would go on looking busy with a save
    // that has ended.
    EXPECT_FALSE(state->saving());
    EXPECT_EQ(closing.count(), 0);
    EXPECT_EQ(state->result(), std::nullopt);
    EXPECT_EQ(state->savedPath(), std::nullopt);
    EXPECT_EQ(state->effectiveResults(), (DocxBlockRange{4, 6}));
    EXPECT_EQ(state->effectiveQuestions(), (DocxBlockRange{8, 7}));
    EXPECT_EQ(state->step(), 3);

    host.writeFails.reset();
    // The same editor saves again with nothing re-entered, which shows that the failure left its
    // name, areas and step usable.
    awaitTask(state->save());
    EXPECT_EQ(closing.count(), 1);
    EXPECT_EQ(state->errorText(), std::nullopt);
    const TemplateEditorResult expected{QStringLiteral("отчет"), DocxBlockRange{4, 6}, DocxBlockRange{8, 7}};
    EXPECT_EQ(state->result(), expected);
    EXPECT_EQ(state->savedPath(), host.path("templates/отчет.docx"));
    // Two equal entries: the host recorded the failed attempt as well, and the second one carried
    // exactly the same name and areas.
    EXPECT_EQ(host.written, (QList<TemplateEditorResult>{expected, expected}));
}

TEST_F(TemplateEditorStateTest, SavingAfterARefusedNameWithAnotherName)
{
    host.nameProblem = QStringLiteral("Шаблон с таким названием уже существует.");
    auto state = editor();
    state->clickLine(4);
    state->clickLine(6);
    state->next();
    state->addQuestionsArea(true);
    // A single tap, so the result below has the empty range {8, 7} for the questions.
    state->clickLine(8);
    state->next();
    state->save();
    EXPECT_EQ(state->errorText(), host.nameProblem);
    // The refusal came from the host, so it has to accept names again before the second save; the
    // marked areas are not touched in between.
    host.nameProblem.reset();
    state->setName(QStringLiteral("Другой отчет"));
    state->save();
    EXPECT_EQ(state->result(), (TemplateEditorResult{QStringLiteral("Другой отчет"), DocxBlockRange{4, 6},
                                                     DocxBlockRange{8, 7}}));
}

// ---------------------------------------------------------------------------
// Restart at the file step

TEST_F(TemplateEditorStateTest, RestartAtTheFileStep)
{
    const QString other = host.path("другой.docx");
    {
        SCOPED_TRACE("nothing marked: no question asked");
        auto state = editor();
        QSignalSpy closing(state.get(), &TemplateEditorState::closeRequested);
        // The answer is queued before the call, since back() asks for the file while it runs.
        host.fileStepAnswers = {other};
        awaitTask(state->back());
        EXPECT_TRUE(host.confirmations.isEmpty());
        ASSERT_EQ(host.fileSteps.size(), 1);
        EXPECT_EQ(host.fileSteps[0].first, state->sourcePath());
        EXPECT_EQ(host.fileSteps[0].second, 11);
        // The editor does not load the new file itself. It stores the path and asks to be closed,
        // leaving it to its owner to open another editor.
        EXPECT_EQ(state->replacementPath(), other);
        EXPECT_EQ(closing.count(), 1);
    }
    {
        SCOPED_TRACE("marked, the replacement declined");
        // The blocks share one host, so the recorded file steps are cleared for the check that
        // none was opened this time.
        host.fileSteps.clear();
        auto state = editor();
        state->clickLine(4);
        host.confirmAnswers = {false};
        // Chip 0 is «Файл»; tapping it takes the same way as going back from step 1, the
        // confirmation included.
        awaitTask(state->tapChip(0));
        EXPECT_EQ(host.confirmations, QStringList{QStringLiteral("Заменить файл?")});
        EXPECT_TRUE(host.fileSteps.isEmpty());
        EXPECT_EQ(state->resultsStart(), 4);
    }
    {
        SCOPED_TRACE("a decision on «Вопросы» asks too; the same file again keeps the editor");
        host.confirmations.clear();
        auto state = editor(DocxBlockRange{4, 4});
        state->goToStep(2);
        // Nothing is tapped in this block: adding the questions area is by itself enough for the
        // confirmation to be asked.
        state->addQuestionsArea(true);
        state->goToStep(1);
        QSignalSpy closing(state.get(), &TemplateEditorState::closeRequested);
        host.confirmAnswers = {true};
        // Choosing the file already open is no replacement: no path is stored, no closing is
        // requested and the areas stay.
        host.fileStepAnswers = {state->sourcePath()};
        awaitTask(state->back());
        EXPECT_EQ(host.confirmations.size(), 1);
        EXPECT_EQ(state->replacementPath(), std::nullopt);
        EXPECT_EQ(closing.count(), 0);
        EXPECT_EQ(state->effectiveResults(), (DocxBlockRange{4, 4}));
    }
}

// ---------------------------------------------------------------------------
// Sample report

class SampleReportTest : public TemplateEditorStateTest {
protected:
    QString source;
    void SetUp() override
    {
        // A real document, since the sample is built from the file and not just from an
        // inspection. Its blocks have the indices 0..3, with the questions line at 1 and the
        // results line at 2.
        source = writeParagraphs(host.path("Отчет.docx"),
                                 {QStringLiteral("Шапка"), QStringLiteral("Вопросы здесь"),
                                  QStringLiteral("Результаты здесь"), QStringLiteral("Подпись")});
    }
    std::unique_ptr<TemplateEditorState> sourceEditor(std::optional<DocxBlockRange> results,
                                                      std::optional<DocxBlockRange> questions = std::nullopt)
    {
        // The blocks come from the real file, while the ranges are set on the inspection alone.
        // The document itself is not marked, and an omitted range clears whatever the inspection
        // had found.
        DocxTemplateInspection inspection = DocxTemplateService(host.path("templates")).inspect(source);
        inspection.resultsRange = results;
        inspection.questionsRange = questions;
        return std::make_unique<TemplateEditorState>(
            host, TemplateEditorSetup{source, inspection, QStringLiteral("Мой отчет"), std::nullopt});
    }
};

TEST_F(SampleReportTest, IsWrittenAndOpened)
{
    auto state = sourceEditor(DocxBlockRange{2, 2}, DocxBlockRange{1, 1});
    // Taken before the run, to prove that making a sample leaves the operator's document unchanged
    // byte for byte.
    const QByteArray before = readBytes(source);
    QList<std::pair<bool, std::optional<QString>>> seen;
    // Records what a view would read at each change signal, so an intermediate state can be
    // checked after the run has finished.
    QObject::connect(state.get(), &TemplateEditorState::changed, [&] {
        seen.append({state->previewBusy(), state->noteText()});
    });
    awaitTask(state->createAndOpenPreview());

    const QString sample = nativePath(host.path("preview/Мой отчет_пример_1760000000000.docx"));
    EXPECT_EQ(host.opened, QStringList{sample});
    EXPECT_TRUE(QFile::exists(host.path("preview/marked_template.docx")));
    EXPECT_EQ(readBytes(source), before);
    // Exactly two signals: one when the run starts and one when it ends. The busy flag and the
    // note change together, so a view never sees one without the other.
    ASSERT_EQ(seen.size(), 2);
    EXPECT_EQ(seen[0],
              std::make_pair(true, std::optional<QString>(QStringLiteral("Создаем пример отчета…"))));
    EXPECT_FALSE(state->previewBusy());
    EXPECT_EQ(state->errorText(), std::nullopt);
    // Where the sample is, to find it again.
    EXPECT_EQ(state->noteText(), QStringLiteral("Пример открыт в Word. После проверки вернитесь сюда, чтобы "
                                                "изменить области или сохранить шаблон.\nФайл примера: ")
                                     + sample);
    // Each area's line is replaced by demonstration content, three questions at index 1 and the
    // results table at index 2, while the first and last paragraphs stay. The table is followed by
    // an empty paragraph.
    EXPECT_EQ(
        bodyLines(sample),
        (QStringList{"Шапка", "Демонстрационный проверочный вопрос", "Второй проверочный вопрос",
                     "Третий проверочный вопрос", "[table]", "Тема | Содержание",
                     "Демонстрационная тема | Пример результата обработки для проверки оформления шаблона.",
                     "", "Подпись"}));
}

TEST_F(SampleReportTest, FailuresShowAsTheErrorLine)
{
    const QString prefix = QStringLiteral("Не удалось создать или открыть пример: ");
    {
        // The sample was written: the opener's reason, and where the
        // sample is, so that it can be opened by hand.
        SCOPED_TRACE("the opener fails");
        host.openFails = true;
        auto state = sourceEditor(DocxBlockRange{2, 2});
        awaitTask(state->createAndOpenPreview());
        EXPECT_FALSE(state->previewBusy());
        EXPECT_EQ(state->noteText(), std::nullopt);
        const QString sample = nativePath(host.path("preview/Мой отчет_пример_1760000000000.docx"));
        // This message lacks the common prefix, because the sample does exist and only opening it
        // failed. The prefix is for runs that end without a sample.
        EXPECT_EQ(state->errorText(),
                  QStringLiteral("Не удалось открыть документ.\nФайл примера: ") + sample);
        EXPECT_TRUE(QFile::exists(sample));
        // The host serves the next blocks too, and they must fail for their own reasons.
        host.openFails = false;
    }
    {
        SCOPED_TRACE("an insertion point inside the other area");
        auto state = sourceEditor(DocxBlockRange{0, 1});
        state->goToStep(2);
        state->addQuestionsArea(true);
        // The start tap is accepted inside the results 0..1, so the conflict first shows when the
        // sample is made. A sample thus meets the same overlap rule as a save.
        state->clickLine(1); // «Вопросы» above line 2, inside «Результаты»
        awaitTask(state->createAndOpenPreview());
        EXPECT_EQ(state->errorText(),
                  prefix + QStringLiteral("Области «Результаты» и «Вопросы» не должны пересекаться."));
        EXPECT_EQ(state->effectiveQuestions(), (DocxBlockRange{1, 0}));
    }
    {
        SCOPED_TRACE("no private folder");
        host.previewFolderFails = true;
        auto state = sourceEditor(DocxBlockRange{2, 2});
        awaitTask(state->createAndOpenPreview());
        ASSERT_TRUE(state->errorText());
        EXPECT_TRUE(state->errorText()->startsWith(
            prefix + QStringLiteral("Не удалось создать папку примеров отчета: ")));
    }
}

TEST_F(SampleReportTest, AnEditorClosedMeanwhileOpensNothing)
{
    auto state = sourceEditor(DocxBlockRange{2, 2});
    // Holds back the pool's work until release(), so the editor is sure to be destroyed while the
    // run is still waiting. Without it the file work might finish first and the test would depend
    // on timing.
    PoolBlocker pool;
    auto run = state->createAndOpenPreview();
    // The call has already run up to its first wait by the time it returns, so the busy flag is
    // set without awaiting anything.
    ASSERT_TRUE(state->previewBusy());
    state.reset();
    pool.release();
    const QString sample = host.path("preview/Мой отчет_пример_1760000000000.docx");
    // The pool finishes the file work; the run then ends without a trace.
    awaitTask(std::move(run));
    EXPECT_TRUE(QFile::exists(sample));
    // The sample is complete on disk, but the run must notice that its editor is gone before it
    // opens the document or touches the state.
    EXPECT_TRUE(host.opened.isEmpty());
}

TEST_F(SampleReportTest, TheRunKeepsTheAreasItStartedWith)
{
    auto state = sourceEditor(DocxBlockRange{2, 2});
    PoolBlocker pool;
    auto run = state->createAndOpenPreview();
    // Both changes happen while the file work is held back, so a run that read the areas late
    // would pick them up.
    state->resetResults(); // the operator goes on marking
    state->clickLine(3);
    EXPECT_TRUE(state->previewBusy());
    pool.release();
    awaitTask(std::move(run));
    // The end of the run must not put back the areas it worked with: the new start at 3 is still
    // there.
    EXPECT_EQ(state->resultsStart(), 3);
    ASSERT_EQ(host.opened.size(), 1);
    // The table stands at index 2, in place of the results line of the original area 2..2. Had the
    // run used the new insertion point above index 3, the third line would still read "Результаты
    // здесь".
    EXPECT_EQ(bodyLines(host.opened[0]).mid(0, 3), (QStringList{"Шапка", "Вопросы здесь", "[table]"}));
}

} // namespace
} // namespace nuv
