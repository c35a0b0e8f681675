// Markdown of the model on screen: raw HTML, links and images are shown
// safely, the cut between final and unfinished blocks, and a streamed text
// rendered piece by piece ends up as the same document as one rendering.

#include "support/qt_printers.h"
#include "ui/markdown_view.h"

#include <QTextBlock>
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

TEST(MarkdownHtmlTest, CutFallsAfterBlankLinesOutsideFencesBeforeUnindentedLines)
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
        {"1. item\n\n   continued", 0},     // an indented continuation
        {"- a\n\n- b\n\n12. c\n\nend", 17}, // list items may continue the list
        {"```\ncode\n\nmore\n", 0},         // inside an open fence
        {"```\ncode\n\nmore\n```\n\nafter", 20},
        {"~~~~\n```\n\n~~~\n\nx", 0}, // a shorter fence does not close
        {"| a |\n|---|\n| 1 |\n\n## H", 19},
    };
    for (const Case &c : cases) {
        MarkdownCutState state;
        EXPECT_EQ(stableMarkdownCut(QString::fromUtf8(c.markdown), 0, state), c.cut) << c.markdown;
    }
    // Continuing from an earlier cut inside a fence keeps the fence open.
    const QString text = QStringLiteral("```\na\n\nb\n```\n\nc\n\nd");
    MarkdownCutState state;
    const qsizetype first = stableMarkdownCut(text.left(9), 0, state);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(stableMarkdownCut(text, first, state), text.size() - 1);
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

TEST(MarkdownViewTest, StreamedTextEndsAsOneRenderingWould)
{
    const QString report = QString::fromUtf8(kReport);
    MarkdownView whole;
    whole.showMarkdown(report);
    const QStringList expected = structureOf(*whole.document());
    ASSERT_GT(expected.size(), 10);

    for (int piece : {1, 3, 7, 40, 200}) {
        MarkdownView streamed;
        QString shown;
        for (qsizetype at = 0; at < report.size(); at += piece) {
            shown = report.left(at + piece);
            streamed.showMarkdown(shown);
        }
        EXPECT_EQ(structureOf(*streamed.document()), expected) << "pieces of " << piece;
        EXPECT_EQ(streamed.fullRenders(), 1) << "pieces of " << piece;
        // Empty blocks between pieces may differ; the text may not.
        const auto lines = [](const QTextDocument *document) {
            return document->toPlainText().split(u'\n', Qt::SkipEmptyParts);
        };
        EXPECT_EQ(lines(streamed.document()), lines(whole.document()));
    }
}

TEST(MarkdownViewTest, ATextThatNoLongerExtendsTheShownOneIsRenderedAgain)
{
    MarkdownView view;
    view.showMarkdown(QStringLiteral("# A\n\nfirst\n\nsecond"));
    view.showMarkdown(QStringLiteral("# B\n\nother"));
    EXPECT_EQ(view.fullRenders(), 2);
    EXPECT_EQ(view.document()->toPlainText(), QStringLiteral("B\nother"));
    view.showMarkdown(QString());
    EXPECT_TRUE(view.document()->toPlainText().isEmpty());
}

TEST(MarkdownViewTest, ImagesAndLinksLoadNothing)
{
    MarkdownView view;
    view.showMarkdown(QStringLiteral("![a](http://127.0.0.1:1/x.png) [b](http://127.0.0.1:1/)\n\n"
                                     "<img src=\"http://127.0.0.1:1/y.png\">"));
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            EXPECT_FALSE(it.fragment().charFormat().isImageFormat());
            EXPECT_FALSE(it.fragment().charFormat().isAnchor());
        }
    }
    EXPECT_TRUE(view.document()->toPlainText().contains(QStringLiteral("[a]")));
}

} // namespace
} // namespace nuv
