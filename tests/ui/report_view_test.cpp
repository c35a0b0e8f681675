// The report view of the main window while reports stream from the scripted
// OpenAI-compatible server: it ends at the end of the report after fast and
// slow streams and keeps to the end while it grows, unless the operator
// scrolled away; a frame repaints the report, not the panels; the other
// presentation is prepared once the report is shown; wide tables and code
// keep their words whole and scroll sideways; the keys scroll the report.
// Screenshots of the main states go to NUV_SCREENSHOT_DIR.

#include "base/background_work.h"
#include "report_server.h"
#include "support/qt_printers.h"
#include "support/screenshots.h"
#include "ui/document_area.h"
#include "ui/markdown_view.h"
#include "ui/result_view.h"
#include "ui/workspace_frame.h"
#include "workspace_fixture.h"

#include <QAbstractTextDocumentLayout>
#include <QScrollArea>
#include <QScrollBar>
#include <QSemaphore>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTextTable>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <chrono>

namespace nuv {
namespace {

using test::HttpTestServer;
using test::WorkspaceFixture;
using namespace std::chrono_literals;

// Sections of text and tables, then the remarks.
QString longReport(int sections)
{
    QString report = QStringLiteral("# Отчёт по интервью\n\n");
    for (int section = 1; section <= sections; ++section) {
        report += QStringLiteral("## Раздел %1\n\nСобеседник подробно рассказал о своём опыте.\n\n"
                                 "| Тема | Итог |\n|---|---|\n")
                      .arg(section);
        for (int row = 0; row < 4; ++row)
            report += QStringLiteral("| Тема %1.%2 | Подтверждено<br>со слов собеседника |\n")
                          .arg(section)
                          .arg(row);
        report += u'\n';
    }
    return report + QStringLiteral("## Замечания\n\nУточнить даты работы.\n");
}

// A report that is one long table, as the model writes it, then its
// remarks.
QString longTable(int rows)
{
    QString report = QStringLiteral("| Тема | Содержание |\n|---|---|\n");
    for (int row = 1; row <= rows; ++row)
        report +=
            QStringLiteral("| Тема %1 | Собеседник рассказал о теме %1 подробно: опыт, сроки и места |\n")
                .arg(row);
    return report + QStringLiteral("\n## Замечания\n\nУточнить даты.\n");
}

QStringList piecesOf(const QString &text, qsizetype size)
{
    QStringList pieces;
    for (qsizetype at = 0; at < text.size(); at += size)
        pieces << text.mid(at, size);
    return pieces;
}

// Holds every thread of the file work's pool until released: work started
// there meanwhile waits.
class PoolHold {
public:
    PoolHold()
        : threads_(backgroundPool().maxThreadCount())
    {
        for (int i = 0; i < threads_; ++i)
            backgroundPool().start([this] {
                started_.release();
                gate_.acquire();
            });
        started_.acquire(threads_);
    }
    ~PoolHold() { release(); }
    void release()
    {
        if (!std::exchange(released_, true))
            gate_.release(threads_);
    }

private:
    const int threads_;
    QSemaphore started_;
    QSemaphore gate_;
    bool released_ = false;
};

// Counts the paint events a widget gets.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget *widget) { widget->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

class ReportViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
        fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), {{"1", "Добрый день."}}));
        test::useExternalServer(fixture, server);
    }

    ResultView *view() { return fixture.window().documentArea()->resultView(); }
    QScrollBar *vertical() { return view()->scrollArea()->verticalScrollBar(); }
    QScrollBar *horizontal() { return view()->scrollArea()->horizontalScrollBar(); }

    // Streams the report and waits until it is shown complete.
    void stream(const QString &report, qsizetype pieceSize, std::chrono::milliseconds interval,
                const std::function<void()> &whileStreaming = {})
    {
        test::serveReport(server, piecesOf(report, pieceSize), interval);
        QTest::mouseClick(fixture.window().parametersPanel()->mainButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().generating(); }, 10000));
        if (whileStreaming)
            whileStreaming();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !fixture.state().generating() && fixture.state().resultText() == report; }, 20000));
        // Each frame draws for a slice of wall time, so a busy machine draws
        // a long report in many more frames.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !view()->renderPending(); }, 60000));
        WorkspaceFixture::settle();
    }

    bool atEnd() { return vertical()->value() == vertical()->maximum(); }

    // Whether the widget shows at least in part in the report's viewport.
    bool inSight(QWidget *widget)
    {
        QWidget *viewport = view()->scrollArea()->viewport();
        const QRect rect(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
        return rect.intersects(viewport->rect());
    }

    void sendKey(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(view()->reportView()->body(), Qt::Key(key), modifiers);
        WorkspaceFixture::settle();
    }

    HttpTestServer server;
    WorkspaceFixture fixture;
};

TEST_F(ReportViewTest, EndsAtTheEndOfTheReportAfterFastAndSlowStreams)
{
    const QString report = longReport(40);
    ASSERT_GT(report.size(), 8000);
    struct Case {
        const char *name;
        qsizetype pieceSize;
        std::chrono::milliseconds interval;
    };
    for (const Case &c :
         {Case{"fast", 7, 0ms}, Case{"slow", 60, 4ms}, Case{"one piece", report.size(), 0ms}}) {
        // A frame repaints the report, not the panels around it.
        PaintCounter panel(fixture.window().parametersPanel());
        const int framesBefore = view()->renders();
        stream(report, c.pieceSize, c.interval);
        EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); }, 2000))
            << c.name << ": " << vertical()->value() << " of " << vertical()->maximum();
        EXPECT_GT(vertical()->maximum(), 1000) << c.name;
        EXPECT_TRUE(view()->followsEnd()) << c.name;
        EXPECT_TRUE(view()->remarksBlock()->isVisible()) << c.name;
        EXPECT_TRUE(inSight(view()->remarksBlock())) << c.name;
        if (c.interval > 0ms) {
            EXPECT_GT(view()->renders() - framesBefore, 10) << c.name;
            // Its main button changes twice (Стоп, then back).
            EXPECT_LE(panel.count, 4) << c.name;
        }
    }
    test::saveScreenshot(&fixture.window(), QStringLiteral("workspace-report-end"));

    // The other presentation is prepared once the report is shown, so a
    // switch shows it complete at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view()->backgroundPending(); }, 10000));
    MarkdownView *text = view()->reportView(ReportPresentation::text);
    const int textRenders = text->fullRenders();
    EXPECT_FALSE(text->plainText().isEmpty());
    QTest::mouseClick(fixture.window().documentArea()->textTab(), Qt::LeftButton);
    EXPECT_EQ(view()->reportView(), text);
    EXPECT_FALSE(view()->renderPending());
    EXPECT_EQ(text->fullRenders(), textRenders);
    EXPECT_TRUE(text->plainText().contains(QStringLiteral("Тема 40.3:")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); }, 2000));

    // At another width the presentation not shown is prepared anew for it,
    // not laid out again only once it is shown.
    fixture.window().resize(1000, 700);
    WorkspaceFixture::settle();
    MarkdownView *table = view()->reportView(ReportPresentation::table);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view()->backgroundPending(); }, 10000));
    EXPECT_EQ(table->body()->wrapWidth(), text->body()->wrapWidth());
    EXPECT_TRUE(table->plainText().contains(QStringLiteral("Тема 40.3")));
    QTest::mouseClick(fixture.window().documentArea()->tableTab(), Qt::LeftButton);
    EXPECT_FALSE(view()->renderPending());
}

TEST_F(ReportViewTest, TheEndOfALongReportIsShownAsSoonAsItArrivesWhileTheTextAboveIsDrawn)
{
    // Far more text at once than a frame draws: the last row is in sight,
    // the view standing at the end, while the rows above are still being
    // drawn; then all of them are there.
    const QString report = longTable(1500);
    bool endBeforeAll = false;
    int overlaps = 0;
    const QMetaObject::Connection frames = QObject::connect(view(), &ResultView::frameRendered, [&] {
        MarkdownView *text = view()->reportView();
        // As drawn, the end lies below the text above it, not over it.
        if (text->tail()->isVisible() && text->body()->geometry().bottom() >= text->tail()->geometry().top())
            ++overlaps;
        if (view()->renderPending() && text->showsEndAhead() && atEnd()
            && text->tail()->document()->toPlainText().contains(QStringLiteral("Тема 1500"))
            && inSight(text->tail()))
            endBeforeAll = true;
    });
    stream(report, report.size(), 0ms);
    QObject::disconnect(frames);
    EXPECT_TRUE(endBeforeAll);
    EXPECT_EQ(overlaps, 0);
    EXPECT_TRUE(view()->endShown());
    EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); }, 2000));
    EXPECT_TRUE(inSight(view()->remarksBlock()));
    const QString shown = view()->reportView()->plainText();
    for (const char *row : {"Тема 1\n", "Тема 750\n", "Тема 1500\n"})
        EXPECT_EQ(shown.count(QString::fromUtf8(row)), 1) << row;
}

TEST_F(ReportViewTest, ASwitchWhileALongTableIsDrawnShowsTheOtherPresentationsEndAndStartsNothingOver)
{
    const QString report = longTable(3000);
    test::serveReport(server, {report}, 0ms);
    QTest::mouseClick(fixture.window().parametersPanel()->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().resultText() == report; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().generating() && view()->endShown(); }, 5000));
    MarkdownView *table = view()->reportView(ReportPresentation::table);
    MarkdownView *text = view()->reportView(ReportPresentation::text);
    const int tableRenders = table->fullRenders();
    // The table is still being drawn: the text presentation is shown at
    // its end, the view standing there.
    ASSERT_TRUE(view()->renderPending());
    QTest::mouseClick(fixture.window().documentArea()->textTab(), Qt::LeftButton);
    ASSERT_EQ(view()->reportView(), text);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view()->endShown() && atEnd(); }, 5000));
    EXPECT_TRUE(text->plainText().contains(QStringLiteral("Тема 3000:")));
    // Back to the table: it goes on where it was, not from the start.
    QTest::mouseClick(fixture.window().documentArea()->tableTab(), Qt::LeftButton);
    ASSERT_EQ(view()->reportView(), table);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view()->endShown() && atEnd(); }, 5000));
    EXPECT_EQ(table->fullRenders(), tableRenders);
    // In the end both presentations hold all of it.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !view()->renderPending() && !view()->backgroundPending(); }, 60000));
    EXPECT_EQ(table->fullRenders(), tableRenders);
    for (const auto &[view, row] : {std::pair{table, "Тема 1\n"}, std::pair{table, "Тема 3000\n"},
                                    std::pair{text, "Тема 1:"}, std::pair{text, "Тема 3000:"}})
        EXPECT_EQ(view->plainText().count(QString::fromUtf8(row)), 1) << row;
}

TEST_F(ReportViewTest, MuchTextAtOnceIsPresentedOnThePoolNotByTheWindow)
{
    // The pool is held once the report has begun to arrive: it comes in
    // pieces small enough for a frame to take them itself, and the table
    // is drawn; the text presentation, all of the report at once, waits
    // for the pool, and nothing of it is drawn meanwhile, not even once it
    // is switched to: the table stays in sight until it is, rather than an
    // empty area.
    const QString report = longTable(1500);
    std::optional<PoolHold> pool;
    stream(report, 500, 1ms, [&] {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().resultText().isEmpty(); }, 10000));
        pool.emplace();
    });
    MarkdownView *text = view()->reportView(ReportPresentation::text);
    QTest::qWait(20 * ResultView::kFrameMs);
    EXPECT_TRUE(view()->backgroundPending());
    EXPECT_TRUE(text->plainText().isEmpty());
    MarkdownView *table = view()->reportView(ReportPresentation::table);
    QTest::mouseClick(fixture.window().documentArea()->textTab(), Qt::LeftButton);
    ASSERT_EQ(view()->reportView(), text);
    QTest::qWait(20 * ResultView::kFrameMs);
    EXPECT_TRUE(view()->renderPending());
    EXPECT_TRUE(text->plainText().isEmpty());
    EXPECT_FALSE(text->isVisible());
    EXPECT_TRUE(table->isVisible());
    EXPECT_TRUE(inSight(table));

    // Once the pool has prepared it, the view shows its end, then all of it.
    pool.reset();
    EXPECT_TRUE(QTest::qWaitFor([&] { return view()->endShown() && atEnd(); }, 10000));
    EXPECT_TRUE(text->plainText().contains(QStringLiteral("Тема 1500:")));
    EXPECT_TRUE(text->isVisible());
    EXPECT_FALSE(table->isVisible());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !view()->renderPending() && !view()->backgroundPending(); }, 60000));
    for (const char *row : {"Тема 1:", "Тема 750:", "Тема 1500:"})
        EXPECT_EQ(text->plainText().count(QString::fromUtf8(row)), 1) << row;
    EXPECT_TRUE(view()->remarksBlock()->isVisible());
}

TEST_F(ReportViewTest, StaysWhereTheOperatorScrolledToUntilTheyComeBackToTheEnd)
{
    const QString report = longReport(60);
    int left = -1;
    stream(report, 40, 3ms, [&] {
        ASSERT_TRUE(QTest::qWaitFor([&] { return vertical()->maximum() > 1500; }, 10000));
        ASSERT_TRUE(fixture.state().generating());
        // The wheel, upwards, over the report.
        QWidget *viewport = view()->scrollArea()->viewport();
        const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 360), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(viewport, &wheel);
        left = vertical()->value();
        EXPECT_FALSE(view()->followsEnd());
        EXPECT_LT(left, vertical()->maximum());
    });
    ASSERT_GE(left, 0);
    QTest::qWait(2 * ResultView::kScrollToEndMs);
    EXPECT_EQ(vertical()->value(), left);
    EXPECT_LT(vertical()->value(), vertical()->maximum());
    EXPECT_FALSE(view()->followsEnd());
    // Back at the end, the view keeps to it again.
    sendKey(Qt::Key_End);
    EXPECT_TRUE(atEnd());
    EXPECT_TRUE(view()->followsEnd());
    // A new request starts at the end again.
    sendKey(Qt::Key_Home);
    EXPECT_FALSE(view()->followsEnd());
    stream(report, 400, 0ms);
    EXPECT_TRUE(QTest::qWaitFor([&] { return atEnd(); }, 2000));
}

TEST_F(ReportViewTest, WideTablesAndCodeKeepTheirWordsAndScrollSideways)
{
    QString head = QStringLiteral("|");
    QString rule = QStringLiteral("|");
    QString row = QStringLiteral("|");
    for (int column = 1; column <= 12; ++column) {
        head += QStringLiteral(" Колонка %1 |").arg(column);
        rule += QStringLiteral("---|");
        row += QStringLiteral(" Значение%1 |").arg(column);
    }
    const QString code = QStringLiteral("result = compute_everything(first_argument, second_argument, "
                                        "third_argument, fourth_argument, fifth_argument)  # конец строки");
    const QString report = QStringLiteral("# Широкий отчёт\n\nАбзац перед таблицей.\n\n") + head + u'\n'
                           + rule + u'\n' + row + u'\n' + row + QStringLiteral("\n\n```\n") + code
                           + QStringLiteral("\n```\n\n") + longReport(20);
    fixture.window().resize(1000, 700);
    WorkspaceFixture::settle();
    stream(report, 300, 0ms);

    // No word of the table is broken: every line of a cell after its first
    // begins after white space.
    QTextDocument *document = view()->reportView()->body()->document();
    QTextTable *table = nullptr;
    for (QTextFrame *frame : document->rootFrame()->childFrames()) {
        table = qobject_cast<QTextTable *>(frame);
        if (table)
            break;
    }
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table->columns(), 12);
    for (int r = 0; r < table->rows(); ++r) {
        for (int c = 0; c < table->columns(); ++c) {
            const QTextBlock block = table->cellAt(r, c).firstCursorPosition().block();
            QTextLayout *layout = block.layout();
            for (int line = 1; line < layout->lineCount(); ++line) {
                const int start = layout->lineAt(line).textStart();
                EXPECT_TRUE(block.text().at(start - 1).isSpace()) << block.text().toStdString();
            }
        }
    }
    // The report is wider than the view and scrolls sideways; text wraps
    // at the view's width all the same.
    QWidget *viewport = view()->scrollArea()->viewport();
    EXPECT_TRUE(horizontal()->isVisible());
    EXPECT_GT(horizontal()->maximum(), 0);
    EXPECT_LE(view()->reportView()->body()->wrapWidth(), viewport->width());
    sendKey(Qt::Key_Home, Qt::ControlModifier);
    test::saveScreenshot(&fixture.window(), QStringLiteral("workspace-report-wide"));

    // The end of the code line comes into sight at the far right.
    const QTextBlock codeBlock = document->find(QStringLiteral("# конец строки")).block();
    ASSERT_TRUE(codeBlock.isValid());
    const QRectF codeRect = document->documentLayout()->blockBoundingRect(codeBlock);
    const auto endOfCodeInSight = [&] {
        const qreal right = codeRect.left() + codeBlock.layout()->lineAt(0).naturalTextWidth();
        const QPoint end = view()->reportView()->body()->viewport()->mapTo(
            viewport, QPoint(int(right) - 2, int(codeRect.center().y())));
        return viewport->rect().contains(end);
    };
    EXPECT_FALSE(endOfCodeInSight());
    for (int i = 0; i < 60 && horizontal()->value() < horizontal()->maximum(); ++i)
        sendKey(Qt::Key_Right);
    EXPECT_EQ(horizontal()->value(), horizontal()->maximum());
    vertical()->setValue(int(codeRect.top()));
    WorkspaceFixture::settle();
    EXPECT_TRUE(endOfCodeInSight());
    test::saveScreenshot(&fixture.window(), QStringLiteral("workspace-report-wide-scrolled"));
    sendKey(Qt::Key_Left);
    EXPECT_EQ(horizontal()->value(), horizontal()->maximum() - horizontal()->singleStep());
}

TEST_F(ReportViewTest, KeysScrollTheReport)
{
    stream(longReport(40), 500, 0ms);
    ASSERT_GT(vertical()->maximum(), 3 * vertical()->pageStep());
    // The keys reach the report once it has the focus, as a click gives it.
    MarkdownDocumentView *body = view()->reportView()->body();
    QTest::mouseClick(body->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(40, 10));
    EXPECT_TRUE(body->hasFocus());

    struct Case {
        const char *name;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::function<int()> expected;
        bool followsEnd;
    };
    QScrollBar *bar = vertical();
    const Case cases[] = {
        {"Ctrl+Home", Qt::Key_Home, Qt::ControlModifier, [] { return 0; }, false},
        {"Page Down", Qt::Key_PageDown, Qt::NoModifier, [bar] { return bar->pageStep(); }, false},
        {"Page Down again", Qt::Key_PageDown, Qt::NoModifier, [bar] { return 2 * bar->pageStep(); }, false},
        {"Down", Qt::Key_Down, Qt::NoModifier, [bar] { return 2 * bar->pageStep() + bar->singleStep(); },
         false},
        {"Up", Qt::Key_Up, Qt::NoModifier, [bar] { return 2 * bar->pageStep(); }, false},
        {"Page Up", Qt::Key_PageUp, Qt::NoModifier, [bar] { return bar->pageStep(); }, false},
        {"End", Qt::Key_End, Qt::NoModifier, [bar] { return bar->maximum(); }, true},
        {"Home", Qt::Key_Home, Qt::NoModifier, [] { return 0; }, false},
        {"Ctrl+End", Qt::Key_End, Qt::ControlModifier, [bar] { return bar->maximum(); }, true},
    };
    for (const Case &c : cases) {
        sendKey(c.key, c.modifiers);
        EXPECT_EQ(bar->value(), c.expected()) << c.name;
        EXPECT_EQ(view()->followsEnd(), c.followsEnd) << c.name;
    }
    // With Shift the keys select text instead, and the view keeps the
    // selection's end in sight.
    sendKey(Qt::Key_Home, Qt::ControlModifier);
    sendKey(Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(body->textCursor().selectedText().size(), 1);
    EXPECT_EQ(bar->value(), 0);
    sendKey(Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_GT(body->textCursor().selectedText().size(), 1000);
    EXPECT_GT(bar->value(), bar->maximum() - bar->pageStep());
}

} // namespace
} // namespace nuv
