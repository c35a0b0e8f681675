// Markdown of the model on screen: raw HTML, links and images are shown
// safely; the cuts between units, overlong blocks included; a growing text
// shows what one rendering of it shows at every piece, and ends as the same
// document; long texts render in slices, the growing end at its pace.

#include "support/qt_printers.h"
#include "ui/markdown_view.h"

#include <QAbstractTextDocumentLayout>
#include <QSet>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <gtest/gtest.h>

namespace nuv {
namespace {

TEST(MarkdownHtmlTest, ModelOutputIsNeverTakenAsHtmlBeyondLineBreaks)
{
    struct Case {
        const char *markdown;
        QStringList present;
        QStringList absent;
    };
    const Case cases[] = {
        {"<script>alert(1)</script>", {"&lt;script&gt;"}, {"<script"}},
        {"text <img src=x onerror=alert(1)> more", {"&lt;img"}, {"<img"}},
        {"<iframe src=\"http://evil\"></iframe>", {"&lt;iframe"}, {"<iframe"}},
        {"<div style=\"color:red\">x</div>", {"&lt;div"}, {"<div"}},
        {"a<br>b<BR/>c<br />d", {"a<br>b<br>c<br>d"}, {"&lt;br"}},
        {"| A | B |\n|---|---|\n| 1<br>2 | 3 |\n", {"<table>", "1<br>2"}, {"&lt;br"}},
        {"[click](http://evil.example/x) and https://evil.example/auto",
         {"<span class=\"link\">click</span>"},
         {"href", "<a "}},
        {"![chart](http://evil.example/c.png) ![local](file:///etc/passwd)",
         {"[chart]", "[local]"},
         {"<img", "src="}},
        {"\xee\x80\x80 private mark", {"private mark"}, {"<br>"}},
    };
    for (const Case &c : cases) {
        const QString html = markdownToHtml(QString::fromUtf8(c.markdown));
        for (const QString &text : c.present)
            EXPECT_TRUE(html.contains(text)) << c.markdown << " -> " << html.toStdString();
        for (const QString &text : c.absent)
            EXPECT_FALSE(html.contains(text, Qt::CaseInsensitive))
                << c.markdown << " -> " << html.toStdString();
    }
}

// The units of a text scanned at once, the last unit (up to the end) included.
QList<MarkdownUnit> unitsOf(const QString &text)
{
    MarkdownScanState state;
    QList<MarkdownUnit> units;
    MarkdownCutter::scan(text, state, units);
    units.append({state.position, text.size(), MarkdownCutter::carryAt(state), state.forced,
                  MarkdownCutter::continuesTableAt(state), state});
    return units;
}

qsizetype lastCut(const QString &text)
{
    MarkdownScanState state;
    QList<MarkdownUnit> units;
    MarkdownCutter::scan(text, state, units);
    return state.position;
}

TEST(MarkdownCutterTest, CutsFallAfterBlankLinesOutsideFencesBeforeUnindentedLines)
{
    struct Case {
        const char *markdown;
        qsizetype cut;
    };
    const Case cases[] = {
        {"", 0},
        {"one line without end", 0},
        {"para\n\nnext", 6},
        {"para\n\n", 0},                    // what follows is not known yet
        {"para\n\n\n\nnext", 8},            // after the last blank line
        {"para\r\n\r\nnext", 8},            // CR-LF line breaks
        {"1. item\n\n   continued", 0},     // an indented continuation
        {"- a\n\n- b\n\n12. c\n\nend", 17}, // list items may continue the list
        {"para\n\n1", 0},                   // "1" may become "1." yet
        {"```\ncode\n\nmore\n", 0},         // inside an open fence
        {"```\ncode\n\nmore\n```\n\nafter", 20},
        {"~~~~\n```\n\n~~~\n\nx", 0}, // a shorter fence does not close
        {"| a |\n|---|\n| 1 |\n\n## H", 19},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lastCut(QString::fromUtf8(c.markdown)), c.cut) << c.markdown;
}

// Text rebuilt from units: each unit's own text, carries left out.
QString joined(const QString &text, const QList<MarkdownUnit> &units)
{
    QString result;
    for (const MarkdownUnit &unit : units)
        result += text.mid(unit.begin, unit.end - unit.begin);
    return result;
}

TEST(MarkdownCutterTest, OverlongBlocksAreCutWithTheirTableHeaderOrFenceCarried)
{
    const qsizetype limit = MarkdownCutter::kUnitLimit;
    QString words;
    while (words.size() < 3 * limit)
        words += QStringLiteral("слово ");
    QString table = QStringLiteral("| Тема | Итог |\n|:--|--:|\n");
    while (table.size() < 2 * limit)
        table += QStringLiteral("| строка | значение |\n");
    QString code = QStringLiteral("```cpp\n");
    while (code.size() < 2 * limit)
        code += QStringLiteral("int x = 1;\n");
    const QString noSpace = QString(2 * limit, u'я') + QStringLiteral("😀") + QString(limit, u'я');

    struct Case {
        const char *name;
        QString text;
        QString carry;  // of every unit after the first
        bool lineStart; // units begin at line starts
    };
    for (const Case &c : {Case{"one long line", words, {}, false},
                          Case{"long table", table, QStringLiteral("| Тема | Итог |\n|:--|--:|\n"), true},
                          Case{"long fence", code, QStringLiteral("```cpp\n"), true},
                          Case{"no white space", noSpace, {}, false}}) {
        const QList<MarkdownUnit> units = unitsOf(c.text);
        ASSERT_GE(units.size(), 2) << c.name;
        EXPECT_EQ(joined(c.text, units), c.text) << c.name;
        for (qsizetype i = 0; i < units.size(); ++i) {
            const MarkdownUnit &unit = units.at(i);
            EXPECT_LE(unit.end - unit.begin, limit + MarkdownCutter::kHardLimit + 64)
                << c.name << " unit " << i;
            if (i == 0)
                continue;
            EXPECT_TRUE(unit.forced) << c.name;
            EXPECT_EQ(unit.carry, c.carry) << c.name << " unit " << i;
            const QChar before = c.text.at(unit.begin - 1);
            EXPECT_EQ(before == u'\n', c.lineStart) << c.name << " unit " << i;
            EXPECT_FALSE(c.text.at(unit.begin).isLowSurrogate()) << c.name;
            EXPECT_FALSE(c.text.at(unit.begin).isSpace()) << c.name;
        }
    }
    // A table goes on as a table, a fence as code.
    const QList<MarkdownUnit> tableUnits = unitsOf(table);
    const MarkdownUnit &second = tableUnits.at(1);
    EXPECT_TRUE(markdownToHtml(second.carry + table.mid(second.begin, second.end - second.begin))
                    .startsWith(QStringLiteral("<table>")));
    const QList<MarkdownUnit> codeUnits = unitsOf(code);
    EXPECT_TRUE(markdownToHtml(codeUnits.at(1).carry + code.mid(codeUnits.at(1).begin))
                    .startsWith(QStringLiteral("<pre><code")));
}

TEST(MarkdownCutterTest, AGrowingTextIsCutWhereTheFinishedTextIs)
{
    QString text;
    for (int i = 0; i < 40; ++i) {
        text += QStringLiteral("## Раздел %1\n\nАбзац с **выделением**.\n\n| a | b |\n|---|---|\n").arg(i);
        for (int row = 0; row < (i == 0 ? 400 : 60); ++row)
            text += QStringLiteral("| строка %1 | значение с запасом длины |\n").arg(row);
        text += QStringLiteral("\n```\nкод\n\nещё\n```\n\n- пункт\n\n- пункт\n\n");
    }
    text += QString(3 * MarkdownCutter::kUnitLimit, u'ж') + QStringLiteral(" хвост");
    QList<MarkdownUnit> whole;
    MarkdownScanState wholeState;
    MarkdownCutter::scan(text, wholeState, whole);

    for (qsizetype piece : {7, 333, 4096}) {
        QList<MarkdownUnit> grown;
        MarkdownScanState state;
        for (qsizetype at = piece; at < text.size() + piece; at += piece)
            MarkdownCutter::scan(text.left(at), state, grown);
        ASSERT_EQ(grown.size(), whole.size()) << "pieces of " << piece;
        for (qsizetype i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(grown.at(i).begin, whole.at(i).begin) << i;
            EXPECT_EQ(grown.at(i).end, whole.at(i).end) << i;
            EXPECT_EQ(grown.at(i).carry, whole.at(i).carry) << i;
        }
    }
}

// What the document shows: its text, and the kinds and heading levels of
// its blocks and tables, in order.
QStringList structureOf(const QTextDocument &document)
{
    QStringList items;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty())
            continue;
        const int heading = block.blockFormat().headingLevel();
        const bool inTable = QTextCursor(block).currentTable() != nullptr;
        const bool inList = block.textList() != nullptr;
        items << QStringLiteral("%1%2%3:%4")
                     .arg(heading ? QStringLiteral("h%1").arg(heading) : QString(),
                          inTable ? QStringLiteral("cell") : QString(),
                          inList ? QStringLiteral("li") : QString(), block.text());
    }
    return items;
}

const char kReport[] = R"(# Отчёт по интервью

Вступление с **жирным** текстом и `кодом`.

## Таблица

| Тема | Оценка | Комментарий |
|---|---|---|
| Первая | 5 | Всё хорошо<br>во второй строке |
| Вторая | 3 | Есть вопросы |

1. Пункт один
2. Пункт два

3. Пункт три после пустой строки

```
код

с пустой строкой
```

> Цитата

### Итог

Последний абзац.
)";

// The structure of one rendering of the text: md4c's HTML in one document.
QStringList oneRendering(const QString &markdown)
{
    MarkdownDocumentView view;
    view.document()->setHtml(markdownToHtml(markdown).trimmed());
    return structureOf(*view.document());
}

QStringList shownStructure(const MarkdownView &view)
{
    QStringList items = structureOf(*view.body()->document());
    if (view.tail()->isVisibleTo(&view))
        items += structureOf(*view.tail()->document());
    return items;
}

TEST(MarkdownViewTest, AGrowingTextShowsWhatOneRenderingShowsAtEveryPiece)
{
    // Pieces end anywhere: inside a table row, a fence, a list, a heading.
    const QString report = QString::fromUtf8(kReport);
    for (int piece : {1, 3, 7, 40}) {
        MarkdownView streamed;
        for (qsizetype at = piece; at < report.size() + piece; at += piece) {
            const QString shown = report.left(at);
            streamed.setMarkdown(shown, true);
            streamed.renderAll();
            ASSERT_EQ(shownStructure(streamed), oneRendering(shown)) << "pieces of " << piece << " at " << at;
        }
        streamed.setMarkdown(report, false);
        streamed.renderAll();
        EXPECT_FALSE(streamed.tail()->isVisibleTo(&streamed));
        EXPECT_EQ(structureOf(*streamed.body()->document()), oneRendering(report)) << "pieces of " << piece;
        EXPECT_EQ(streamed.fullRenders(), 1) << "pieces of " << piece;
    }
}

TEST(MarkdownViewTest, StreamedTextEndsAsOneRenderingWould)
{
    const QString report = QString::fromUtf8(kReport);
    MarkdownView whole;
    whole.showMarkdown(report);
    const QStringList expected = structureOf(*whole.body()->document());
    ASSERT_GT(expected.size(), 10);
    EXPECT_EQ(expected, oneRendering(report));

    // Steps of a frame's budget at a frame's pace, as the result view runs
    // them: the tail waits for its turn, finished units go in batches.
    for (int piece : {1, 3, 7, 40, 200}) {
        MarkdownView streamed;
        qint64 now = 0;
        for (qsizetype at = 0; at < report.size(); at += piece) {
            streamed.setMarkdown(report.left(at + piece), true);
            now += 5;
            if (streamed.nextStepInMs(now) == 0)
                streamed.renderStep(8'000'000, now);
        }
        streamed.setMarkdown(report, false);
        while (streamed.pending())
            streamed.renderStep(8'000'000, now += 16);
        EXPECT_EQ(structureOf(*streamed.body()->document()), expected) << "pieces of " << piece;
        EXPECT_EQ(streamed.fullRenders(), 1) << "pieces of " << piece;
        const auto lines = [](const QTextDocument *document) {
            return document->toPlainText().split(u'\n', Qt::SkipEmptyParts);
        };
        EXPECT_EQ(lines(streamed.body()->document()), lines(whole.body()->document()));
    }
}

TEST(MarkdownViewTest, ALongTextIsRenderedInSlicesAndItsEndPaced)
{
    QString text;
    for (int i = 0; i < 600; ++i)
        text += QStringLiteral("## Раздел %1\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nАбзац.\n\n").arg(i);
    MarkdownView view;
    view.setMarkdown(text, false);
    int steps = 0;
    while (view.pending()) {
        EXPECT_EQ(view.nextStepInMs(0), 0);
        view.renderStep(0, 0); // no budget: one slice a step
        ++steps;
    }
    EXPECT_GT(steps, 3);
    EXPECT_EQ(structureOf(*view.body()->document()), oneRendering(text));

    // A growing end is rendered at once when the body takes part of it, and
    // otherwise at most once a frame and at least every kTailMaxIntervalMs.
    MarkdownView growing;
    qint64 now = 1000;
    growing.setMarkdown(QStringLiteral("Начало"), true);
    growing.renderStep(8'000'000, now);
    EXPECT_EQ(growing.tailRenders(), 1);
    growing.setMarkdown(QStringLiteral("Начало абзаца"), true);
    EXPECT_GT(growing.nextStepInMs(now), 0);
    EXPECT_LE(growing.nextStepInMs(now), MarkdownView::kTailMaxIntervalMs);
    EXPECT_FALSE(growing.renderStep(8'000'000, now + 1));
    now += growing.nextStepInMs(now);
    EXPECT_TRUE(growing.renderStep(8'000'000, now));
    EXPECT_EQ(growing.tailRenders(), 2);
    EXPECT_EQ(growing.plainText(), QStringLiteral("Начало абзаца"));
}

TEST(MarkdownViewTest, TextTheBodyTakesFromTheGrowingEndIsNotShownTwice)
{
    // The growing end is shown; then a burst of text arrives, more than a
    // step renders, and the body takes the end's text with the first slice.
    QString text = QStringLiteral("# Отчёт\n\nАбзац номер 0.\n\n");
    MarkdownView view;
    view.setMarkdown(text, true);
    view.renderAll();
    ASSERT_TRUE(view.tail()->isVisibleTo(&view));
    for (int i = 1; i < 400; ++i)
        text += QStringLiteral("Абзац номер %1 с текстом для длины.\n\n").arg(i);
    view.setMarkdown(text, true);
    qint64 now = 0;
    while (view.pending()) {
        view.renderStep(0, now += 16);
        const QStringList lines = view.plainText().split(u'\n', Qt::SkipEmptyParts);
        EXPECT_EQ(QSet<QString>(lines.begin(), lines.end()).size(), lines.size())
            << view.plainText().left(200).toStdString();
    }
}

TEST(MarkdownViewTest, FarBehindTheTextTheEndIsShownAtOnceWhileTheBodyFillsIn)
{
    // Texts that arrive at once, far more than a step renders: a long table
    // (its rows cut into pieces that carry its header) and paragraphs, each
    // finished or still growing. The first step shows the end; every step
    // after keeps it shown, never shows a line twice, and the body ends as
    // one rendering of the whole text.
    QString table = QStringLiteral("Вступление.\n\n| Тема | Содержание |\n|---|---|\n");
    for (int row = 0; row < 1500; ++row)
        table += QStringLiteral("| Тема %1 | Собеседник рассказал о теме %1 подробно |\n").arg(row);
    QString paragraphs;
    for (int i = 0; i < 2000; ++i)
        paragraphs += QStringLiteral("Абзац номер %1 с текстом для длины строки.\n\n").arg(i);
    struct Case {
        const char *name;
        QString text;
        QString last;
        bool growing;
    };
    const Case cases[] = {
        {"a long table, finished", table, QStringLiteral("Тема 1499"), false},
        {"a long table, growing", table, QStringLiteral("Тема 1499"), true},
        {"paragraphs, finished", paragraphs, QStringLiteral("Абзац номер 1999"), false},
        {"paragraphs, growing", paragraphs + QStringLiteral("Растущий"), QStringLiteral("Растущий"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.text.size(), 2 * MarkdownView::kAheadBacklogChars);
        MarkdownView view;
        view.setMarkdown(c.text, c.growing);
        qint64 now = 0;
        view.renderStep(0, now);
        EXPECT_TRUE(view.showsEndAhead());
        EXPECT_TRUE(view.endShown());
        EXPECT_TRUE(view.tail()->isVisibleTo(&view));
        EXPECT_TRUE(view.tail()->document()->toPlainText().contains(c.last));
        EXPECT_FALSE(view.body()->document()->toPlainText().contains(c.last));
        int steps = 1;
        while (view.pending() && steps < 10000) {
            view.renderStep(0, now += 16);
            ++steps;
            ASSERT_TRUE(view.plainText().contains(c.last)) << "step " << steps;
            // (A table the end begins inside shows its header there too.)
            QStringList lines = view.plainText().split(u'\n', Qt::SkipEmptyParts);
            lines.removeAll(QStringLiteral("Тема"));
            lines.removeAll(QStringLiteral("Содержание"));
            ASSERT_EQ(QSet<QString>(lines.begin(), lines.end()).size(), lines.size()) << "step " << steps;
        }
        EXPECT_GT(steps, 3);
        EXPECT_FALSE(view.showsEndAhead());
        EXPECT_TRUE(view.endShown());
        if (!c.growing) {
            EXPECT_FALSE(view.tail()->isVisibleTo(&view));
            EXPECT_EQ(structureOf(*view.body()->document()), oneRendering(c.text));
        } else {
            EXPECT_EQ(shownStructure(view), oneRendering(c.text));
        }
    }
}

TEST(MarkdownViewTest, ASelectionInTheGrowingEndSurvivesItsRefresh)
{
    MarkdownView view;
    view.setMarkdown(QStringLiteral("# Отчёт\n\nПервые слова абзаца"), true);
    view.renderAll();
    QTextCursor selection(view.tail()->document());
    selection.setPosition(0);
    selection.setPosition(6, QTextCursor::KeepAnchor);
    view.tail()->setTextCursor(selection);
    view.setMarkdown(QStringLiteral("# Отчёт\n\nПервые слова абзаца растут"), true);
    view.renderAll();
    EXPECT_EQ(view.tail()->textCursor().selectedText(), QStringLiteral("Первые"));
    // Appending to the body keeps a selection there too.
    QTextCursor bodySelection(view.body()->document());
    bodySelection.setPosition(0);
    bodySelection.setPosition(5, QTextCursor::KeepAnchor);
    view.body()->setTextCursor(bodySelection);
    view.setMarkdown(QStringLiteral("# Отчёт\n\nПервые слова абзаца растут.\n\n## Дальше\n\nещё"), true);
    view.renderAll();
    EXPECT_EQ(view.body()->textCursor().selectedText(), QStringLiteral("Отчёт"));
}

TEST(MarkdownViewTest, ATextThatNoLongerExtendsTheShownOneIsRenderedAgain)
{
    MarkdownView view;
    view.showMarkdown(QStringLiteral("# A\n\nfirst\n\nsecond"));
    view.showMarkdown(QStringLiteral("# B\n\nother"));
    EXPECT_EQ(view.fullRenders(), 2);
    EXPECT_EQ(view.plainText(), QStringLiteral("B\nother"));
    view.showMarkdown(QString());
    EXPECT_TRUE(view.plainText().isEmpty());
    // A finished text that grows again starts over as well.
    view.showMarkdown(QStringLiteral("x\n\ny"));
    view.setMarkdown(QStringLiteral("x\n\nyz"), true);
    view.renderAll();
    EXPECT_EQ(view.fullRenders(), 5);
    EXPECT_EQ(view.plainText(), QStringLiteral("x\nyz"));
}

// The tables of a document in order, with where each one's second column
// begins.
struct TablePiece {
    QTextTable *table;
    qreal secondColumnLeft;
};

QList<TablePiece> tablePieces(QTextDocument *document)
{
    QList<TablePiece> pieces;
    for (QTextFrame *frame : document->rootFrame()->childFrames()) {
        if (auto *table = qobject_cast<QTextTable *>(frame)) {
            const QTextBlock cell = table->cellAt(0, 1).firstCursorPosition().block();
            pieces.append({table, document->documentLayout()->blockBoundingRect(cell).left()});
        }
    }
    return pieces;
}

TEST(MarkdownViewTest, ATableCutIntoPiecesReadsAsOneTable)
{
    // A report that is one long table: it is rendered in pieces of a
    // frame's time, which show its header once and line up as one table.
    QString text = QStringLiteral("Вступление.\n\n| Тема | Содержание |\n|---|---|\n");
    for (int row = 0; row < 200; ++row)
        text += QStringLiteral("| Тема %1 | Собеседник рассказал о теме %1%2 |\n")
                    .arg(row)
                    .arg(row % 3 ? QString() : QStringLiteral(" подробно: опыт, сроки и люди"));
    text += QStringLiteral("\nПосле таблицы.\n");
    ASSERT_GT(text.size(), 3 * MarkdownCutter::kTableUnitLimit);

    const auto check = [&](MarkdownView &view, const char *how) {
        QTextDocument *document = view.body()->document();
        EXPECT_EQ(document->toPlainText().count(QStringLiteral("Содержание")), 1) << how;
        EXPECT_EQ(structureOf(*document), oneRendering(text)) << how;
        const QList<TablePiece> pieces = tablePieces(document);
        ASSERT_GE(pieces.size(), 3) << how;
        for (qsizetype i = 1; i < pieces.size(); ++i) {
            const TablePiece &above = pieces.at(i - 1);
            const TablePiece &below = pieces.at(i);
            EXPECT_NEAR(below.secondColumnLeft, pieces.first().secondColumnLeft, 0.5)
                << how << " piece " << i;
            EXPECT_EQ(below.table->format().columnWidthConstraints(),
                      above.table->format().columnWidthConstraints())
                << how << " piece " << i;
            // Nothing between two pieces but a block of no height; the
            // lower one is drawn up onto the upper one's rule.
            EXPECT_EQ(above.table->format().bottomMargin(), 0) << how << " piece " << i;
            EXPECT_LT(below.table->format().topMargin(), 0) << how << " piece " << i;
            const QTextBlock between = document->findBlock(above.table->lastPosition() + 1);
            EXPECT_EQ(between.blockFormat().lineHeightType(), int(QTextBlockFormat::FixedHeight))
                << how << " piece " << i;
            EXPECT_EQ(between.blockFormat().lineHeight(), 0) << how << " piece " << i;
        }
    };

    MarkdownView whole;
    whole.setWrapWidth(700);
    whole.showMarkdown(text);
    check(whole, "at once");

    MarkdownView streamed;
    streamed.setWrapWidth(700);
    qint64 now = 0;
    bool continuedInTail = false;
    for (qsizetype at = 50; at < text.size() + 50; at += 50) {
        streamed.setMarkdown(text.left(at), true);
        streamed.renderStep(4'000'000, now += 16);
        // The growing end of a cut table goes on without its header, in
        // the columns of the piece above it.
        const QList<TablePiece> body = tablePieces(streamed.body()->document());
        const QList<TablePiece> tail = tablePieces(streamed.tail()->document());
        if (streamed.tail()->isVisibleTo(&streamed) && !body.isEmpty() && !tail.isEmpty()
            && !streamed.tail()->document()->toPlainText().contains(QStringLiteral("Содержание"))) {
            continuedInTail = true;
            const auto column = [](const TablePiece &piece) {
                return piece.secondColumnLeft
                       - piece.table->document()->documentLayout()->frameBoundingRect(piece.table).left();
            };
            EXPECT_NEAR(column(tail.first()), column(body.last()), 0.5) << "at " << at;
        }
    }
    EXPECT_TRUE(continuedInTail);
    streamed.setMarkdown(text, false);
    streamed.renderAll();
    check(streamed, "streamed");

    // Wherever the cut falls, right where the table ends included, nothing
    // but the table's own rows is shown.
    const QString row = QStringLiteral("| Тема | Текст ровно такой длины |\n");
    for (int rows = MarkdownCutter::kTableUnitLimit / row.size() - 2;
         rows < MarkdownCutter::kTableUnitLimit / row.size() + 3; ++rows) {
        const QString table =
            QStringLiteral("| a | b |\n|---|---|\n") + row.repeated(rows) + QStringLiteral("\nПосле.\n");
        MarkdownView view;
        view.showMarkdown(table);
        EXPECT_EQ(structureOf(*view.body()->document()), oneRendering(table)) << rows;
        for (const TablePiece &piece : tablePieces(view.body()->document()))
            EXPECT_FALSE(piece.table->cellAt(0, 0).firstCursorPosition().block().text().isEmpty()) << rows;
    }
}

// Where each column of the table row whose first cell is `firstCell`
// begins, and where the row ends, in the view's coordinates, in whichever
// of its documents shows the row; empty when none does.
QList<qreal> rowColumns(MarkdownView &view, const QString &firstCell)
{
    for (MarkdownDocumentView *part : {view.body(), view.tail()}) {
        if (!part->isVisibleTo(&view))
            continue;
        QTextDocument *document = part->document();
        const QTextCursor found =
            document->find(firstCell, 0, QTextDocument::FindCaseSensitively | QTextDocument::FindWholeWords);
        QTextTable *table = found.isNull() ? nullptr : found.currentTable();
        if (!table)
            continue;
        QAbstractTextDocumentLayout *layout = document->documentLayout();
        const qreal origin = part->viewport()->mapTo(&view, QPoint()).x();
        const int row = table->cellAt(found).row();
        QList<qreal> columns;
        for (int column = 0; column < table->columns(); ++column) {
            const QTextBlock cell = table->cellAt(row, column).firstCursorPosition().block();
            columns << origin + layout->blockBoundingRect(cell).left();
        }
        columns << origin + layout->frameBoundingRect(table).right();
        return columns;
    }
    return {};
}

TEST(MarkdownViewTest, TheEndShownAheadOfTheBodyKeepsItsColumnsWhenTheBodyReachesIt)
{
    // A long table that arrives at once: its end is shown ahead of the
    // body, whose first rows, with short first cells, give the table a
    // narrower first column than the last rows would take on their own.
    // The end is shown in the body's columns as soon as the body holds the
    // start of the table (from the first frame when that is in the body's
    // first slice), and its rows stay there through the body reaching them
    // to the end.
    QString table = QStringLiteral("| Тема | Содержание |\n|---|---|\n");
    for (int row = 1; row <= 700; ++row)
        table += QStringLiteral("| Тема %1 | Собеседник рассказал о теме %1 подробно: опыт, сроки и ещё "
                                "несколько слов для длины строки таблицы. |\n")
                     .arg(row);
    QString introduction = QStringLiteral("# Отчёт\n\n");
    for (int i = 0; i < 150; ++i)
        introduction += QStringLiteral("Абзац вступления номер %1, в нём несколько слов.\n\n").arg(i);
    struct Case {
        const char *name;
        QString text;
        bool growing;
        bool fromFirstFrame;
    };
    const Case cases[] = {
        {"a table, finished", table, false, true},
        {"a table, growing", table, true, true},
        {"a heading and a paragraph, then a table", QStringLiteral("# Отчёт\n\nВступление.\n\n") + table,
         false, true},
        {"a long introduction, then a table", introduction + table, false, false},
    };
    const QString last = QStringLiteral("Тема 700");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.text.size(), 2 * MarkdownView::kAheadBacklogChars);
        MarkdownView view;
        view.setWrapWidth(700);
        view.resize(760, 600);
        view.show();
        view.setMarkdown(c.text, c.growing);
        // No time to spare: the least work a step does.
        qint64 now = 0;
        view.renderStep(0, now);
        ASSERT_TRUE(view.showsEndAhead());
        int steps = 1;
        if (!c.fromFirstFrame) {
            while (tablePieces(view.body()->document()).isEmpty() && view.pending() && steps < 10000) {
                view.renderStep(0, now += 16);
                ++steps;
            }
            EXPECT_GT(steps, 1);
            ASSERT_TRUE(view.showsEndAhead());
        }
        const QList<qreal> first = rowColumns(view, last);
        ASSERT_EQ(first.size(), 3);
        bool moved = false;
        while (view.pending() && steps < 10000 && !moved) {
            view.renderStep(0, now += 16);
            ++steps;
            const QList<qreal> columns = rowColumns(view, last);
            EXPECT_EQ(columns.size(), first.size()) << "step " << steps;
            for (qsizetype i = 0; i < std::min(columns.size(), first.size()); ++i) {
                EXPECT_NEAR(columns.at(i), first.at(i), 0.5) << "step " << steps << " border " << i;
                moved |= std::abs(columns.at(i) - first.at(i)) > 0.5;
            }
        }
        if (moved)
            continue;
        EXPECT_FALSE(view.pending());
        // The body's first rows lie in the same columns.
        const QList<qreal> top = rowColumns(view, QStringLiteral("Тема 1"));
        ASSERT_EQ(top.size(), first.size());
        for (qsizetype i = 0; i < top.size(); ++i)
            EXPECT_NEAR(top.at(i), first.at(i), 0.5) << "border " << i;
    }
}

TEST(MarkdownViewTest, ImagesAndLinksLoadNothing)
{
    MarkdownView view;
    view.showMarkdown(QStringLiteral("![a](http://127.0.0.1:1/x.png) [b](http://127.0.0.1:1/)\n\n"
                                     "<img src=\"http://127.0.0.1:1/y.png\">"));
    for (QTextBlock block = view.body()->document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            EXPECT_FALSE(it.fragment().charFormat().isImageFormat());
            EXPECT_FALSE(it.fragment().charFormat().isAnchor());
        }
    }
    EXPECT_TRUE(view.plainText().contains(QStringLiteral("[a]")));
}

} // namespace
} // namespace nuv
