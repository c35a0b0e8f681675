// The main window driven as the operator drives it: a transcript from the
// command line, search, the report streamed from a scripted OpenAI-compatible
// server, stop, a report that waits for its connection, copy, save as DOCX
// through the dialog port, the document menu, dropped files, the provider
// menu, the cloud dialogs and the layout by width. Screenshots of the main
// states go to NUV_SCREENSHOT_DIR.

#include "accessible_tree.h"
#include "fakes/http_test_server.h"
#include "report/docx_test_support.h"
#include "report_server.h"
#include "support/qt_printers.h"
#include "support/screenshots.h"
#include "ui/cloud_dialogs.h"
#include "ui/document_area.h"
#include "ui/markdown_view.h"
#include "ui/result_view.h"
#include "ui/transcript_preview.h"
#include "ui/ui_kit.h"
#include "ui/workspace_frame.h"
#include "workspace/workspace_text.h"
#include "workspace_fixture.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextFrame>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace nuv {
namespace {

using test::HttpTestServer;
using test::OrderedJson;
using test::ScriptedReply;
using test::serveReport;
using test::useExternalServer;
using test::WorkspaceFixture;

std::vector<std::pair<QString, QString>> interview()
{
    return {{"1", "Добрый день, расскажите о себе."},
            {"2", "Добрый день. Я работаю инженером."},
            {"2", "Уже десять лет, день за днём."},
            {"0", "[неразборчиво]"},
            {"1", "Спасибо."}};
}

QAction *menuAction(QMenu *menu, const QString &label)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == label)
            return action;
    }
    return nullptr;
}

// Types text as key presses (QTest's key clicks take ASCII only).
void typeText(QWidget *widget, const QString &text)
{
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

bool rowVisible(TranscriptListView *list, int row)
{
    const QRect rect = list->visualRect(list->model()->index(row, 0));
    return rect.isValid() && rect.intersects(list->viewport()->rect());
}

// The paints, while it lives, of the widgets it watches in less width than
// they ask for (their text cut short): "name width/hint".
class CutPaintWatch : public QObject {
public:
    explicit CutPaintWatch(std::function<bool(const QWidget *)> watched)
        : watched_(std::move(watched))
    {
        QApplication::instance()->installEventFilter(this);
    }
    QStringList cut;

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (event->type() != QEvent::Paint || !object->isWidgetType())
            return false;
        auto *widget = static_cast<QWidget *>(object);
        if (watched_(widget) && widget->width() < widget->sizeHint().width())
            cut << QStringLiteral("%1 %2/%3")
                       .arg(widget->accessibleName())
                       .arg(widget->width())
                       .arg(widget->sizeHint().width());
        return false;
    }

private:
    std::function<bool(const QWidget *)> watched_;
};

TEST(MainWindowTest, EmptyWorkspaceOffersFilesAndKeepsActionsDisabled)
{
    WorkspaceFixture fixture;
    fixture.start();
    MainWindow &window = fixture.window();
    DocumentArea *area = window.documentArea();
    EXPECT_EQ(window.windowTitle(), QStringLiteral("NUV_vudozorad"));
    EXPECT_EQ(area->transcriptSegment()->text(), QStringLiteral("Стенограмма"));
    EXPECT_TRUE(area->addFileButton()->isVisible());
    EXPECT_TRUE(area->searchBox()->isVisible());
    EXPECT_FALSE(area->copyButton()->isEnabled());
    EXPECT_FALSE(area->saveButton()->isVisible());
    EXPECT_FALSE(area->resultSegment()->isEnabled());
    EXPECT_EQ(area->resultSegment()->toolTip(), QStringLiteral("Сначала сформируйте отчёт"));
    EXPECT_FALSE(window.parametersPanel()->mainButton()->isEnabled());
    EXPECT_FALSE(window.parametersPanel()->profileBox()->isEnabled());
    EXPECT_EQ(window.parametersPanel()->profileBox()->placeholderText(), QStringLiteral("Нет профилей"));
    EXPECT_TRUE(window.parametersPanel()->profileNew()->isEnabled());
    EXPECT_FALSE(window.parametersPanel()->profileEdit()->isEnabled());
    // The generated base template is listed and selected; it cannot be edited.
    EXPECT_TRUE(
        window.parametersPanel()->templateBox()->currentText().endsWith(QStringLiteral(" · базовый")));
    EXPECT_FALSE(window.parametersPanel()->templateEdit()->isEnabled());
    // The system prompt alone is counted.
    const qint64 total = fixture.state().estimatedTotalTokens();
    EXPECT_GT(total, 0);
    EXPECT_EQ(window.parametersPanel()->totalLabel()->text(),
              QStringLiteral("≈ ") + formatTokens(total) + u' ' + tokensWord(total));
    EXPECT_FALSE(area->banner()->isVisible());
    EXPECT_EQ(window.topBar()->connectButton()->text(), QStringLiteral("Подключить"));
    EXPECT_EQ(window.topBar()->providerChip()->text(), QStringLiteral("Сервер Тарвел..."));

    // "Выбрать файлы" asks the file dialog and adds what was chosen.
    fixture.ports().transcriptFilesToChoose = {fixture.writeTranscript(QStringLiteral("a.nuv"), interview())};
    test::saveScreenshot(&window, QStringLiteral("workspace-empty"));
    auto *choose = area->preview()->findChild<QPushButton *>(QStringLiteral("chooseFilesButton"));
    ASSERT_NE(choose, nullptr);
    QTest::mouseClick(choose, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().sourceFiles().size() == 1; }));
    EXPECT_EQ(fixture.ports().transcriptDialogs, 1);
}

TEST(MainWindowTest, TranscriptFromTheCommandLineIsSearchedHitByHit)
{
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    const QString path = fixture.writeTranscript(QStringLiteral("a.nuv"), interview());
    fixture.start(path);
    MainWindow &window = fixture.window();
    DocumentArea *area = window.documentArea();
    EXPECT_EQ(area->transcriptSegment()->text(), QStringLiteral("Стенограмма (1)"));
    EXPECT_TRUE(area->copyButton()->isEnabled());
    EXPECT_TRUE(window.parametersPanel()->mainButton()->isEnabled());
    EXPECT_EQ(window.parametersPanel()->profileBox()->currentText(), QStringLiteral("Интервью"));

    // Rows: separator, then a header at each change of speaker (the
    // undetermined one included, since the file has speakers).
    TranscriptPreviewModel *model = area->preview()->model();
    QStringList kinds;
    for (int row = 0; row < model->size(); ++row)
        kinds << QString::number(int(model->row(row).kind));
    EXPECT_EQ(kinds.join(QString()), QStringLiteral("01212212123"));
    EXPECT_EQ(model->index(1, 0).data().toString(), QStringLiteral("Интервьюер"));
    EXPECT_EQ(model->index(6, 0).data().toString(), QStringLiteral("Не определён"));

    QLineEdit *field = area->searchBox()->field();
    typeText(field, QStringLiteral("ДЕНЬ"));
    EXPECT_EQ(fixture.state().searchText(), QStringLiteral("ДЕНЬ"));
    // The hits follow once the search, beside the typing, has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return area->searchBox()->counterText() == QStringLiteral("1/3"); }));
    EXPECT_TRUE(area->searchBox()->nextButton()->isEnabled());
    QTest::mouseClick(area->searchBox()->nextButton(), Qt::LeftButton);
    EXPECT_EQ(area->searchBox()->counterText(), QStringLiteral("2/3"));
    QTest::mouseClick(area->searchBox()->previousButton(), Qt::LeftButton);
    QTest::mouseClick(area->searchBox()->previousButton(), Qt::LeftButton);
    EXPECT_EQ(area->searchBox()->counterText(), QStringLiteral("3/3"));
    EXPECT_EQ(fixture.state().searchMatches().at(2).segmentIndex, 2);
    WorkspaceFixture::settle();
    test::saveScreenshot(&window, QStringLiteral("workspace-transcript-search"));

    // Blank search: no hits, arrows off.
    field->setText(QStringLiteral("   "));
    EXPECT_EQ(area->searchBox()->counterText(), QStringLiteral("0/0"));
    EXPECT_FALSE(area->searchBox()->nextButton()->isEnabled());

    // Copy in transcript mode puts the model transcript with raw labels.
    QTest::mouseClick(area->copyButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.ports().clipboard.isEmpty(); }));
    EXPECT_TRUE(fixture.ports().clipboard.startsWith(QStringLiteral("1 Добрый день")));
    EXPECT_EQ(area->banner()->message(), QStringLiteral("Текст скопирован."));
}

// A text that grows is painted in the room it needs from its first paint
// on: the mode segments, the current file's count of lines, the provider
// chip. The layouts that hold them are redone with the text, not a turn of
// the event loop per level later (on Windows at start-up the window's paints
// come in between).
TEST(MainWindowTest, GrowingTextsArePaintedWholeFromTheirFirstPaint)
{
    CutPaintWatch watch([](const QWidget *widget) {
        return qobject_cast<const SegmentButton *>(widget) || qobject_cast<const ProviderChip *>(widget)
               || widget->accessibleDescription() == QStringLiteral("Число строк");
    });
    WorkspaceFixture fixture;
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), {{"1", "Добрый день."}}));
    MainWindow &window = fixture.window();
    DocumentArea *area = window.documentArea();
    EXPECT_EQ(area->transcriptSegment()->text(), QStringLiteral("Стенограмма (1)"));
    fixture.ports().transcriptFilesToChoose = {fixture.writeTranscript(QStringLiteral("b.nuv"), interview())};
    QTest::mouseClick(area->addFileButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().sourceFiles().size() == 2; }));
    WorkspaceFixture::settle();
    EXPECT_EQ(area->transcriptSegment()->text(), QStringLiteral("Стенограммы (2)"));
    // Another provider, chosen while a paint of the window is due (as when
    // the choice comes from the event loop while something animates).
    HttpTestServer server;
    window.update();
    QMetaObject::invokeMethod(
        &window, [&] { useExternalServer(fixture, server); }, Qt::QueuedConnection);
    WorkspaceFixture::settle();
    EXPECT_EQ(window.topBar()->providerChip()->text(), QStringLiteral("Внешний провайдер"));
    EXPECT_EQ(watch.cut, QStringList());
}

TEST(MainWindowTest, AHitFarDownIsBroughtToAThirdOfTheView)
{
    WorkspaceFixture fixture;
    std::vector<std::pair<QString, QString>> many;
    for (int i = 0; i < 3000; ++i)
        many.push_back(
            {QString::number(i % 3),
             QStringLiteral("Реплика номер %1, довольно длинная, чтобы занять строку или две в плитке "
                            "при обычной ширине окна.")
                 .arg(i)});
    many.push_back({QStringLiteral("1"), QStringLiteral("Единственное слово зюзюка в самом конце.")});
    const QString path = fixture.writeTranscript(QStringLiteral("long.nuv"), many);
    fixture.writeTranscript(QStringLiteral("b.nuv"), interview());
    fixture.start(path);
    TranscriptPreview *preview = fixture.window().documentArea()->preview();
    TranscriptListView *list = preview->list();
    EXPECT_FALSE(rowVisible(list, preview->model()->rowOfSegment(3000)));

    typeText(fixture.window().documentArea()->searchBox()->field(), QStringLiteral("зюзюка"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->revealAnimating(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->revealAnimating(); }));
    const int row = preview->model()->rowOfSegment(3000);
    ASSERT_TRUE(rowVisible(list, row));
    // The last rows cannot go higher than the end of the list allows.
    const qint64 wanted = list->rowTop(row) - qint64(0.36 * list->viewport()->height());
    EXPECT_EQ(list->verticalScrollBar()->value(),
              std::min<qint64>(wanted, list->verticalScrollBar()->maximum()));
    EXPECT_TRUE(list->isMeasured(row));

    // Scrolling to the top makes the first file current again.
    list->verticalScrollBar()->setValue(0);
    WorkspaceFixture::settle();
    EXPECT_EQ(fixture.state().currentFileIndex(), 0);
}

// A moved file stays the current one, its header in view, so it can be moved
// on; the operator's scrolling makes the top of the list decide again.
TEST(MainWindowTest, AMovedFileStaysCurrentAndMovesOn)
{
    WorkspaceFixture fixture;
    std::vector<std::pair<QString, QString>> lines;
    for (int i = 0; i < 30; ++i)
        lines.push_back(
            {QString::number(1 + i % 2), QStringLiteral("Реплика %1 о работе и о семье.").arg(i)});
    const QString a = fixture.writeTranscript(QStringLiteral("a.nuv"), lines);
    fixture.start(a);
    fixture.state().addSourcePaths({fixture.writeTranscript(QStringLiteral("b.nuv"), lines),
                                    fixture.writeTranscript(QStringLiteral("c.nuv"), lines)});
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().sourceFiles().size() == 3; }));
    WorkspaceFixture::settle();
    TranscriptPreview *preview = fixture.window().documentArea()->preview();
    ElidedLabel *title = nullptr;
    for (auto *label : preview->findChildren<ElidedLabel *>()) {
        if (label->accessibleDescription() == QStringLiteral("Текущий файл"))
            title = label;
    }
    auto barButton = [&](const QString &name) {
        for (auto *button : preview->findChildren<TinyIconButton *>()) {
            if (button->accessibleName() == name)
                return button;
        }
        return static_cast<TinyIconButton *>(nullptr);
    };
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("Файл 1 из 3 · a.nuv"));

    QTest::mouseClick(barButton(QStringLiteral("Переместить ниже")), Qt::LeftButton);
    WorkspaceFixture::settle();
    EXPECT_EQ(title->text(), QStringLiteral("Файл 2 из 3 · a.nuv"));
    QTest::mouseClick(barButton(QStringLiteral("Переместить ниже")), Qt::LeftButton);
    WorkspaceFixture::settle();
    EXPECT_EQ(title->text(), QStringLiteral("Файл 3 из 3 · a.nuv"));
    QStringList order;
    for (const SourceTranscriptFile &file : fixture.state().sourceFiles())
        order << QFileInfo(file.path).fileName();
    EXPECT_EQ(order, (QStringList{"b.nuv", "c.nuv", "a.nuv"}));
    EXPECT_TRUE(rowVisible(preview->list(), preview->model()->rowOfFile(2)));
    test::saveScreenshot(&fixture.window(), QStringLiteral("workspace-file-moved"));

    QTest::mouseClick(barButton(QStringLiteral("Переместить выше")), Qt::LeftButton);
    WorkspaceFixture::settle();
    EXPECT_EQ(title->text(), QStringLiteral("Файл 2 из 3 · a.nuv"));
    EXPECT_TRUE(rowVisible(preview->list(), preview->model()->rowOfFile(1)));

    // Scrolled to the top by the operator: the first file is current again.
    preview->list()->verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
    WorkspaceFixture::settle();
    EXPECT_EQ(title->text(), QStringLiteral("Файл 1 из 3 · b.nuv"));
}

// While transcripts are read the window stays live and says so: alone while
// nothing is shown, as a line above the list otherwise.
TEST(MainWindowTest, TranscriptsBeingReadShowTheReadingState)
{
    WorkspaceFixture fixture;
    fixture.start();
    TranscriptPreview *preview = fixture.window().documentArea()->preview();
    EXPECT_FALSE(preview->readingShown());
    const QString a = fixture.writeTranscript(QStringLiteral("a.nuv"), interview());
    fixture.state().addSourcePaths({a});
    EXPECT_TRUE(preview->readingShown());
    EXPECT_EQ(preview->readingText(), QStringLiteral("Читаем стенограмму…"));
    EXPECT_FALSE(preview->findChild<QWidget *>(QStringLiteral("chooseFilesButton"))->isVisible());
    test::saveScreenshot(&fixture.window(), QStringLiteral("workspace-reading"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().sourceFiles().isEmpty(); }));
    EXPECT_FALSE(preview->readingShown());

    fixture.state().addSourcePaths({fixture.writeTranscript(QStringLiteral("b.nuv"), interview()),
                                    fixture.writeTranscript(QStringLiteral("c.nuv"), interview())});
    EXPECT_TRUE(preview->readingShown());
    EXPECT_EQ(preview->readingText(), QStringLiteral("Читаем стенограммы…"));
    auto *line = preview->findChild<QWidget *>(QStringLiteral("readingLine"));
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->isVisible());
    WorkspaceFixture::settle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().sourceFiles().size() == 3; }));
    EXPECT_FALSE(line->isVisible());
}

const char kReport[] =
    "# Отчёт\n\nСобеседник работает инженером **десять лет**.\n\n"
    "| Тема | Итог |\n|---|---|\n| Опыт | Подтверждён |\n| Мотивация | Высокая<br>и устойчивая |\n\n"
    "<script>alert(1)</script> [ссылка](http://127.0.0.1:1/) ![рисунок](http://127.0.0.1:1/a.png)\n\n"
    "## Замечания\n\nУточнить даты работы.\n";

TEST(MainWindowTest, ReportIsStreamedStoppedGeneratedCopiedSavedAndOpenedAgain)
{
    HttpTestServer server;
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), interview()));
    MainWindow &window = fixture.window();
    DocumentArea *area = window.documentArea();
    ResultView *result = area->resultView();
    useExternalServer(fixture, server);

    // A slow stream: stopped after a few pieces.
    QStringList slow;
    for (int i = 0; i < 400; ++i)
        slow << QStringLiteral("Фрагмент %1 отчёта. ").arg(i);
    slow.prepend(QStringLiteral("# Отчёт\n\n| Тема | Итог |\n|---|---|\n| Опыт | "));
    serveReport(server, slow, std::chrono::milliseconds(15));
    QTest::mouseClick(window.parametersPanel()->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().resultText().size() > 200; }, 10000));
    EXPECT_TRUE(fixture.state().generating());
    EXPECT_EQ(fixture.state().documentMode(), DocumentMode::result);
    EXPECT_EQ(window.topBar()->activityText(), QStringLiteral("Формируем отчет…"));
    EXPECT_TRUE(window.topBar()->stopButton()->isVisible());
    EXPECT_EQ(window.parametersPanel()->mainButton()->text(), QStringLiteral("Стоп"));
    EXPECT_EQ(area->resultSegment()->trailing(), SegmentButton::Trailing::spinner);
    result->renderNow();
    EXPECT_TRUE(result->showsReport());
    test::saveScreenshot(&window, QStringLiteral("workspace-streaming-report"));
    QTest::mouseClick(window.topBar()->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().generating(); }, 10000));
    EXPECT_TRUE(fixture.state().stopRequested());
    EXPECT_EQ(fixture.state().resultPlaceholder(), QStringLiteral("Генерация остановлена."));
    // The text stays, marked as stopped rather than finished.
    WorkspaceFixture::settle();
    EXPECT_TRUE(result->showsReport());
    EXPECT_EQ(area->resultSegment()->trailing(), SegmentButton::Trailing::warning);
    EXPECT_EQ(area->resultSegment()->toolTip(), QStringLiteral("Генерация остановлена."));
    EXPECT_EQ(area->banner()->message(), QStringLiteral("Генерация остановлена."));
    EXPECT_EQ(area->banner()->kind(), StatusKind::info);
    test::saveScreenshot(&window, QStringLiteral("workspace-stopped-report"));

    // A whole report with remarks, in pieces of a few characters.
    QStringList pieces;
    const QString report = QString::fromUtf8(kReport);
    for (qsizetype at = 0; at < report.size(); at += 7)
        pieces << report.mid(at, 7);
    serveReport(server, pieces, std::chrono::milliseconds(0));
    QTest::mouseClick(window.parametersPanel()->mainButton(), Qt::LeftButton);
    // Served without pauses, the report may be complete before a check of
    // the running request could see it.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !fixture.state().generating() && fixture.state().resultText() == report; }, 10000));
    EXPECT_EQ(area->banner()->message(), QStringLiteral("Отчет сформирован."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !result->renderPending(); }));
    WorkspaceFixture::settle();
    const QString shown = result->reportView()->body()->document()->toPlainText();
    EXPECT_TRUE(shown.contains(QStringLiteral("<script>alert(1)</script>")));
    EXPECT_TRUE(shown.contains(QStringLiteral("[рисунок]")));
    EXPECT_FALSE(shown.contains(QStringLiteral("Уточнить даты")));
    EXPECT_TRUE(result->remarksBlock()->isVisible());
    EXPECT_TRUE(result->remarksBlock()->actionable());
    EXPECT_TRUE(
        result->remarksBlock()->text()->plainText().contains(QStringLiteral("Уточнить даты работы.")));
    // The remarks' icon is a picture, not a label a screen reader reads empty.
    const test::AccessibleWalk walk = test::walkAccessible(&window);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    EXPECT_EQ(area->resultSegment()->trailing(), SegmentButton::Trailing::check);
    EXPECT_EQ(area->resultSegment()->toolTip(), QString());
    EXPECT_EQ(result->scrollArea()->verticalScrollBar()->value(),
              result->scrollArea()->verticalScrollBar()->maximum());
    test::saveScreenshot(&window, QStringLiteral("workspace-report-remarks"));

    // Text presentation: the table becomes paragraphs, in the view and in the copy.
    QTest::mouseClick(area->textTab(), Qt::LeftButton);
    result->renderNow();
    EXPECT_EQ(result->reportView()->body()->document()->rootFrame()->childFrames().size(), 0);
    QTest::mouseClick(area->copyButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.ports().clipboard.isEmpty(); }));
    EXPECT_EQ(fixture.ports().clipboard, fixture.state().reportOnlyFinalText());
    EXPECT_FALSE(fixture.ports().clipboard.contains(QStringLiteral("Уточнить")));
    EXPECT_FALSE(fixture.ports().clipboard.contains(u'|'));
    QTest::mouseClick(area->tableTab(), Qt::LeftButton);
    result->renderNow();
    EXPECT_EQ(result->reportView()->body()->document()->rootFrame()->childFrames().size(), 1);

    // Save as DOCX through the dialog port, then read the document again.
    const QString out = QDir(fixture.home()).filePath(QStringLiteral("Documents/отчет.docx"));
    fixture.ports().savePathToChoose = out;
    fixture.state().setSelectedTemplate(std::nullopt);
    QTest::mouseClick(area->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return area->banner()->message().startsWith(QStringLiteral("Отчет сохранен: ")); }));
    EXPECT_EQ(fixture.ports().saveDialogName, QStringLiteral("a_отчет.docx"));
    const QString documentXml = QString::fromUtf8(test::readZipEntry(out, "word/document.xml"));
    EXPECT_TRUE(documentXml.contains(QStringLiteral("Подтверждён")));
    EXPECT_TRUE(documentXml.contains(QStringLiteral("<w:tbl>"))
                || documentXml.contains(QStringLiteral("<w:tbl ")));
    EXPECT_FALSE(documentXml.contains(QStringLiteral("Уточнить")));

    // The document menu in result mode, opened by a secondary click.
    QWidget *browser = result->reportView()->body()->viewport();
    QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(20, 20), browser->mapToGlobal(QPoint(20, 20)));
    QApplication::sendEvent(browser, &click);
    QMenu *menu = area->frame()->openMenu();
    ASSERT_NE(menu, nullptr);
    QStringList labels;
    for (QAction *action : menu->actions())
        labels << action->text() + (action->isEnabled() ? QString() : QStringLiteral(" (off)"));
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Скопировать итоговый отчет"),
                                   QStringLiteral("Сохранить как..."), QStringLiteral("Показать стенограмму"),
                                   QStringLiteral("Убрать все файлы (off)")}));
    menuAction(menu, QStringLiteral("Показать стенограмму"))->trigger();
    menu->close();
    EXPECT_EQ(fixture.state().documentMode(), DocumentMode::transcript);

    // A failed request leaves its message in the banner.
    server.setHandler([](const test::RecordedRequest &) {
        return ScriptedReply::json(500, {{"error", "boom"}});
    });
    fixture.state().setLlmSettings(fixture.state().llmSettings());
    QTest::mouseClick(window.parametersPanel()->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().errorBanner().has_value(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().generating(); }, 10000));
    WorkspaceFixture::settle();
    EXPECT_EQ(area->banner()->kind(), StatusKind::error);
    // The red chip's hint says what failed, not the connection it had.
    EXPECT_EQ(window.topBar()->providerChip()->toolTip(), area->banner()->message());
    test::saveScreenshot(&window, QStringLiteral("workspace-error-banner"));
}

// "Сформировать отчёт" while the connection is being checked: the report
// waits for it and shows as running (Стоп in the panel and the top bar);
// "Подключение…" calls both off and the banner says so; Стоп calls off the
// report alone.
TEST(MainWindowTest, AReportWaitingForItsConnectionShowsStopUntilCalledOff)
{
    HttpTestServer server;
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), interview()));
    MainWindow &window = fixture.window();
    TopBar *bar = window.topBar();
    ActionButton *main = window.parametersPanel()->mainButton();
    DocumentArea *area = window.documentArea();
    useExternalServer(fixture, server);
    const QString called = QStringLiteral("Подключение к LLM отменено. Отчет не формировался.");

    struct Case {
        const char *name;
        std::function<QAbstractButton *()> callOff;
        QString banner;
        QString connectLabel; // the connect button's afterwards
    } cases[] = {
        {"Подключение…", [&] { return static_cast<QAbstractButton *>(bar->connectButton()); }, called,
         QStringLiteral("Подключить")},
        {"Стоп", [&] { return static_cast<QAbstractButton *>(main); },
         QStringLiteral("Генерация остановлена."), QStringLiteral("Подключение…")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A probe that gets no answer.
        server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(200, {}).stallHead());
        const qsizetype asked = server.requests().size();
        QTest::mouseClick(bar->connectButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return server.requests().size() > asked; }));
        ASSERT_TRUE(fixture.state().llmConnecting());
        QTest::mouseClick(main, Qt::LeftButton);
        WorkspaceFixture::settle();
        EXPECT_TRUE(fixture.state().reportPending());
        EXPECT_EQ(main->text(), QStringLiteral("Стоп"));
        EXPECT_TRUE(bar->stopButton()->isVisible());
        EXPECT_TRUE(bar->stopButton()->isEnabled());
        EXPECT_EQ(bar->connectButton()->text(), QStringLiteral("Подключение…"));
        EXPECT_EQ(fixture.state().documentMode(), DocumentMode::transcript)
            << "the result view is not touched";
        test::saveScreenshot(&window, QStringLiteral("workspace-pending-report"));

        QTest::mouseClick(c.callOff(), Qt::LeftButton);
        WorkspaceFixture::settle();
        EXPECT_FALSE(fixture.state().reportPending());
        EXPECT_EQ(main->text(), QStringLiteral("Сформировать отчёт"));
        EXPECT_FALSE(bar->stopButton()->isVisible());
        EXPECT_EQ(area->banner()->message(), c.banner);
        EXPECT_EQ(area->banner()->kind(), StatusKind::info);
        EXPECT_EQ(bar->connectButton()->text(), c.connectLabel);
        EXPECT_EQ(fixture.state().documentMode(), DocumentMode::transcript);
        test::saveScreenshot(&window, QStringLiteral("workspace-pending-report-called-off"));
        // The connection left running is called off for the next round.
        if (fixture.state().llmConnecting())
            test::awaitTask(fixture.state().disconnectLlm());
        server.dropOpenConnections();
    }

    // By keyboard: Space on "Сформировать отчёт", which connects first, and
    // Space again on the same button, now Стоп; the button keeps the focus
    // both ways.
    server.enqueue("POST", "/v1/chat/completions", ScriptedReply::json(200, {}).stallHead());
    ASSERT_TRUE(test::tabTo(main));
    QTest::keyClick(window.windowHandle(), Qt::Key_Space);
    WorkspaceFixture::settle();
    ASSERT_TRUE(fixture.state().reportPending());
    EXPECT_TRUE(main->hasFocus());
    EXPECT_EQ(main->text(), QStringLiteral("Стоп"));
    QTest::keyClick(window.windowHandle(), Qt::Key_Space);
    WorkspaceFixture::settle();
    EXPECT_FALSE(fixture.state().reportPending());
    EXPECT_EQ(area->banner()->message(), QStringLiteral("Генерация остановлена."));
    EXPECT_EQ(main->text(), QStringLiteral("Сформировать отчёт"));
    EXPECT_TRUE(main->hasFocus());
    EXPECT_TRUE(fixture.state().resultText().isEmpty());
    test::awaitTask(fixture.state().disconnectLlm());
}

TEST(MainWindowTest, DroppedFilesAreAddedAndRefusedOnesReported)
{
    WorkspaceFixture fixture;
    fixture.start();
    DocumentFrame *frame = fixture.window().documentArea()->frame();
    const QString good = fixture.writeTranscript(QStringLiteral("good.nuv"), interview());
    const QString bad = QDir(fixture.home()).filePath(QStringLiteral("transcripts/notes.txt"));
    QFile(bad).open(QIODevice::WriteOnly);

    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(good), QUrl::fromLocalFile(bad)});
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frame, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(fixture.state().dragHovering());
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(frame, &drop);
    EXPECT_FALSE(fixture.state().dragHovering());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().sourceFiles().isEmpty(); }));
    EXPECT_EQ(fixture.state().sourceFiles().size(), 1);
    WorkspaceFixture::settle();
    InlineStatus *banner = fixture.window().documentArea()->banner();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(banner->kind(), StatusKind::error);
    EXPECT_EQ(banner->message(), QStringLiteral("Поддерживаются только файлы стенограмм NUV."));

    // Dragging in and out again only marks the frame while the files are over it.
    QApplication::sendEvent(frame, &enter);
    EXPECT_TRUE(fixture.state().dragHovering());
    QDragLeaveEvent leave;
    QApplication::sendEvent(frame, &leave);
    EXPECT_FALSE(fixture.state().dragHovering());
}

TEST(MainWindowTest, LayoutFollowsTheWindowWidth)
{
    WorkspaceFixture fixture;
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), interview()));
    MainWindow &window = fixture.window();
    struct Case {
        int width;
        bool wide;
        bool topOneRow;
    };
    for (const Case &c : {Case{1280, true, true}, Case{980, true, true}, Case{979, false, true},
                          Case{900, false, true}, Case{899, false, false}, Case{640, false, false}}) {
        window.resize(c.width, 760);
        WorkspaceFixture::settle();
        EXPECT_EQ(window.wideLayout(), c.wide) << c.width;
        EXPECT_EQ(window.topBar()->oneRow(), c.topOneRow) << c.width;
        DocumentArea *area = window.documentArea();
        EXPECT_EQ(area->toolbarInOneRow(), area->width() >= DocumentArea::kOneRowToolbarWidth) << c.width;
        EXPECT_EQ(window.topBar()->height(), 74) << c.width;
    }

    // Collapsing the panel shows the rail in the wide layout only.
    window.resize(1280, 760);
    WorkspaceFixture::settle();
    QTest::mouseClick(window.parametersPanel()->collapseButton(), Qt::LeftButton);
    WorkspaceFixture::settle();
    EXPECT_TRUE(window.parametersRail()->isVisible());
    window.resize(900, 760);
    WorkspaceFixture::settle();
    EXPECT_FALSE(window.parametersRail()->isVisible());
    EXPECT_TRUE(window.parametersPanel()->isVisible());
    test::saveScreenshot(&window, QStringLiteral("workspace-narrow"));
    window.resize(1280, 760);
    WorkspaceFixture::settle();
    EXPECT_TRUE(window.parametersRail()->isVisible());
    QTest::mouseClick(window.parametersRail(), Qt::LeftButton);
    WorkspaceFixture::settle();
    EXPECT_TRUE(window.parametersPanel()->isVisible());
    EXPECT_FALSE(window.parametersRail()->isVisible());
}

// Where a shown widget under the root lies outside its parent, over a shown
// sibling, or is squeezed below the size it needs: one line per fault. What
// a scroll area shows may run past the foot of its view, never past its
// side. The opaque widgets are checked, what lies in them is not.
QStringList layoutFaults(QWidget *root, const QList<QWidget *> &opaque = {})
{
    const auto name = [](const QWidget *widget) {
        return QString::fromLatin1(widget->metaObject()->className()) + u'#' + widget->objectName() + u'"'
               + widget->accessibleName() + u'"';
    };
    const auto rect = [](const QRect &r) {
        return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    };
    // A least size set below the hint is the widget's own choice.
    const auto least = [](const QWidget *widget) {
        const QSize hint = widget->minimumSizeHint();
        const QSize set = widget->minimumSize();
        return QSize(std::min(set.width() > 0 ? set.width() : hint.width(), widget->maximumWidth()),
                     std::min(set.height() > 0 ? set.height() : hint.height(), widget->maximumHeight()));
    };
    QStringList faults;
    QList<QWidget *> parents{root};
    while (!parents.isEmpty()) {
        QWidget *parent = parents.takeFirst();
        const auto *area = qobject_cast<QAbstractScrollArea *>(parent->parentWidget());
        const bool viewport = area && area->viewport() == parent;
        QList<QWidget *> shown;
        for (QObject *object : parent->children()) {
            auto *child = qobject_cast<QWidget *>(object);
            if (child && !child->isWindow() && child->isVisible())
                shown << child;
        }
        for (int i = 0; i < shown.size(); ++i) {
            QWidget *child = shown.at(i);
            if (!opaque.contains(child))
                parents << child;
            const QRect room =
                viewport ? parent->rect().adjusted(0, -child->height(), 0, child->height()) : parent->rect();
            if (!room.contains(child->geometry()))
                faults << name(child) + u' ' + rect(child->geometry()) + QStringLiteral(" outside ")
                              + name(parent) + u' ' + rect(parent->rect());
            // A scroll area sizes its own parts.
            const QSize need = least(child);
            if (!qobject_cast<QAbstractScrollArea *>(parent)
                && ((child->height() < need.height()
                     && child->sizePolicy().verticalPolicy() != QSizePolicy::Ignored)
                    || (child->width() < need.width()
                        && child->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored)))
                faults << name(child)
                              + QStringLiteral(" squeezed to %1, needs %2x%3")
                                    .arg(rect(child->geometry()))
                                    .arg(need.width())
                                    .arg(need.height());
            for (int j = i + 1; j < shown.size(); ++j) {
                if (child->geometry().intersects(shown.at(j)->geometry()))
                    faults << name(child) + u' ' + rect(child->geometry()) + QStringLiteral(" over ")
                                  + name(shown.at(j)) + u' ' + rect(shown.at(j)->geometry());
            }
        }
    }
    return faults;
}

// The list rows shown whole in the list's view.
int rowsShownWhole(TranscriptListView *list)
{
    int shown = 0;
    for (int row = 0; row < list->model()->rowCount(); ++row)
        shown += list->viewport()->rect().contains(list->visualRect(list->model()->index(row, 0))) ? 1 : 0;
    return shown;
}

// The window at the size, checked: nothing overlaps or is squeezed; above
// the document the panel leaves it at least half the height they share and
// scrolls to its main button when it is not shown whole. A screenshot
// "workspace-<state>-<width>x<height>" is taken.
void expectCleanLayout(MainWindow &window, QSize size, const QString &state)
{
    window.resize(size);
    WorkspaceFixture::settle();
    const std::string where =
        QStringLiteral("%1 at %2x%3").arg(state).arg(size.width()).arg(size.height()).toStdString();
    EXPECT_EQ(window.size(), size) << where;
    // The frame of the document is checked, the report in it is not; the
    // transcript's current-file bar and list are.
    DocumentArea *area = window.documentArea();
    EXPECT_EQ(layoutFaults(window.centralWidget(), {area->frame()}), QStringList()) << where;
    if (area->preview()->isVisible() && area->preview()->list()->isVisible()) {
        EXPECT_EQ(layoutFaults(area->preview()->list()->parentWidget(), {area->preview()->list()}),
                  QStringList())
            << where;
    }
    QScrollArea *scroll = window.parametersScroll();
    if (!window.wideLayout()) {
        const int document = window.documentShell()->height();
        EXPECT_GE(2 * document, document + window.parametersShell()->height()) << where;
    }
    if (scroll->verticalScrollBar()->maximum() > 0) {
        ActionButton *button = window.parametersPanel()->mainButton();
        scroll->ensureWidgetVisible(button, 0, 0);
        const QRect shown(button->mapTo(scroll->viewport(), QPoint(0, 0)), button->size());
        // All of it, or as much as the view holds.
        const QRect view = scroll->viewport()->rect();
        EXPECT_EQ(view.intersected(shown).height(), std::min(view.height(), shown.height())) << where;
        scroll->verticalScrollBar()->setValue(0);
    }
    test::saveScreenshot(
        &window, QStringLiteral("workspace-%1-%2x%3").arg(state).arg(size.width()).arg(size.height()));
}

TEST(MainWindowTest, EveryAllowedSizeShowsThePanelAndTheDocumentWithoutOverlaps)
{
    HttpTestServer server;
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    std::vector<std::pair<QString, QString>> lines;
    for (int i = 0; i < 40; ++i)
        lines.push_back({QString::number(1 + i % 2),
                         QStringLiteral("Реплика номер %1: расскажите о своём опыте работы.").arg(i)});
    fixture.start(fixture.writeTranscript(QStringLiteral("интервью_кандидата_2024.nuv"), lines));
    MainWindow &window = fixture.window();
    ASSERT_TRUE(window.documentArea()->banner()->isVisible());
    const QList<QSize> sizes{QSize(560, 520),  QSize(700, 560),  QSize(880, 800),  QSize(979, 700),
                             QSize(1280, 800), QSize(1280, 520), QSize(1920, 1080)};
    for (const QSize size : sizes)
        expectCleanLayout(window, size, QStringLiteral("transcript"));

    // At the least size the workspace itself scrolls while the banner needs
    // the room, and no longer once it is gone.
    window.resize(560, 520);
    WorkspaceFixture::settle();
    QScrollBar *outer = window.workspaceScroll()->verticalScrollBar();
    EXPECT_GT(outer->maximum(), 0);
    fixture.state().setBanners(std::nullopt, std::nullopt, std::nullopt);
    WorkspaceFixture::settle();
    EXPECT_EQ(outer->maximum(), 0);
    expectCleanLayout(window, QSize(560, 520), QStringLiteral("no-banner"));
    fixture.state().setInfoBanner(QStringLiteral("Добавлено файлов: 1."));
    WorkspaceFixture::settle();
    EXPECT_GT(outer->maximum(), 0);
    expectCleanLayout(window, QSize(560, 520), QStringLiteral("transcript"));

    // At 880 x 800 the whole panel stands above a document that shows the
    // file's first rows, not only its separator.
    window.resize(880, 800);
    WorkspaceFixture::settle();
    EXPECT_FALSE(window.wideLayout());
    EXPECT_EQ(window.parametersScroll()->verticalScrollBar()->maximum(), 0);
    EXPECT_GE(rowsShownWhole(window.documentArea()->preview()->list()), 3);

    // While a report streams: the result view, and below 900 the top bar
    // in two rows with the stop button and the activity line.
    useExternalServer(fixture, server);
    QStringList slow;
    for (int i = 0; i < 2000; ++i)
        slow << QStringLiteral("Фрагмент %1 отчёта. ").arg(i);
    serveReport(server, slow, std::chrono::milliseconds(10));
    QTest::mouseClick(window.parametersPanel()->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().resultText().size() > 100; }, 10000));
    for (const QSize size : {QSize(560, 520), QSize(700, 560), QSize(979, 700), QSize(1280, 520)})
        expectCleanLayout(window, size, QStringLiteral("streaming"));
    EXPECT_EQ(window.topBar()->height(), 74);
    window.resize(700, 560);
    WorkspaceFixture::settle();
    EXPECT_GT(window.topBar()->height(), 74);
    fixture.state().stopGeneration();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().generating(); }, 10000));

    // The empty preview.
    fixture.state().setDocumentMode(DocumentMode::transcript);
    fixture.state().removeSourceFile(0);
    for (const QSize size : {QSize(560, 520), QSize(880, 800)})
        expectCleanLayout(window, size, QStringLiteral("empty"));
}

QByteArray configFileBytes()
{
    QFile file(QDir(appStorageDirectory()).filePath(QStringLiteral("app_config.json")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(MainWindowTest, TheWheelOverTheCompactPanelScrollsItAndLeavesTheChoicesAlone)
{
    WorkspaceFixture fixture;
    for (int i = 1; i <= 5; ++i)
        fixture.writeProfile(QStringLiteral("Профиль %1").arg(i), {QStringLiteral("Тема")});
    fixture.start(std::nullopt, QSize(700, 560));
    MainWindow &window = fixture.window();
    ParametersPanel *panel = window.parametersPanel();
    QScrollBar *bar = window.parametersScroll()->verticalScrollBar();
    ASSERT_FALSE(window.wideLayout());
    ASSERT_GT(bar->maximum(), 0) << "the panel does not scroll at 700 x 560";
    ASSERT_TRUE(fixture.state().selectedProfile().has_value());
    const QString chosen = fixture.state().selectedProfile()->path;
    ASSERT_EQ(fixture.state().profiles().first().path, chosen);
    const QByteArray config = configFileBytes();
    ASSERT_FALSE(config.isEmpty());
    QWidget *viewport = window.parametersScroll()->viewport();
    const auto onChoiceBox = [&](QPoint at) {
        for (QWidget *widget = window.childAt(at); widget; widget = widget->parentWidget()) {
            if (qobject_cast<ChoiceBox *>(widget))
                return true;
        }
        return false;
    };

    // Notch by notch down the panel and back, the pointer kept still at
    // the top, the middle and the bottom of the panel's view, where the
    // drop-downs pass under it.
    bool passedOverABox = false;
    const int x = panel->profileBox()->mapTo(viewport, panel->profileBox()->rect().center()).x();
    for (const int y : {10, viewport->height() / 2, viewport->height() - 10}) {
        SCOPED_TRACE(y);
        const QPoint at = viewport->mapTo(&window, QPoint(x, y));
        bar->setValue(0);
        int furthest = 0;
        for (int notch = 0; notch < 8; ++notch) {
            passedOverABox = passedOverABox || onChoiceBox(at);
            test::wheelThroughWindow(&window, at, -1);
            furthest = std::max(furthest, bar->value());
        }
        EXPECT_GT(furthest, 0) << "the wheel did not scroll the panel";
        WorkspaceFixture::settle();
        EXPECT_EQ(fixture.state().selectedProfile()->path, chosen);
        for (int notch = 0; notch < 8; ++notch) {
            passedOverABox = passedOverABox || onChoiceBox(at);
            test::wheelThroughWindow(&window, at, 1);
        }
        EXPECT_EQ(bar->value(), 0);
        WorkspaceFixture::settle();
        EXPECT_EQ(fixture.state().selectedProfile()->path, chosen);
        EXPECT_EQ(panel->profileBox()->currentData().toString(), chosen);
        EXPECT_FALSE(panel->profileBox()->hasFocus());
        EXPECT_FALSE(panel->templateBox()->hasFocus());
    }
    EXPECT_TRUE(passedOverABox);
    EXPECT_EQ(fixture.state().appConfig().processingProfileFilePath, chosen);
    EXPECT_TRUE(configFileBytes() == config) << "the configuration was written";

    // A drop-down the operator has focused takes the wheel: the next
    // profile is chosen and kept.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_TRUE(test::tabTo(panel->profileBox()));
    window.parametersScroll()->ensureWidgetVisible(panel->profileBox());
    const int before = bar->value();
    const QPoint over = panel->profileBox()->mapTo(&window, panel->profileBox()->rect().center());
    ASSERT_TRUE(onChoiceBox(over));
    test::wheelThroughWindow(&window, over, -1);
    EXPECT_EQ(bar->value(), before);
    const QString next = fixture.state().profiles().at(1).path;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return fixture.state().appConfig().processingProfileFilePath == std::optional(next); }));
    EXPECT_EQ(fixture.state().selectedProfile()->path, next);
    // The file is read once its write has ended: on Windows a reader that
    // holds it open makes the replacing rename of the write fail.
    test::awaitTask(fixture.state().configWritesDone());
    EXPECT_TRUE(configFileBytes() != config) << "the choice was not written";
}

TEST(MainWindowTest, LongProfileAndTemplateNamesAreCutBeforeTheArrowAndShownWholeInTheHint)
{
    WorkspaceFixture fixture;
    const QString profile =
        QStringLiteral("Проверка благонадёжности сотрудников службы безопасности — расширенный опросник");
    fixture.writeProfile(profile, {QStringLiteral("Опыт работы")});
    fixture.start(std::nullopt, QSize(880, 800));
    const QString templ = QStringLiteral("Заключение по результатам психофизиологического исследования");
    const QString base = fixture.state().templates().at(0).path;
    ASSERT_TRUE(QFile::copy(base, QFileInfo(base).dir().filePath(templ + QStringLiteral(".docx"))));
    test::awaitTask(fixture.state().loadDocxTemplates());
    for (const DocxTemplateInfo &info : fixture.state().templates()) {
        if (info.name == templ)
            fixture.state().setSelectedTemplate(info);
    }
    WorkspaceFixture::settle();
    ParametersPanel *panel = fixture.window().parametersPanel();
    for (const auto &[box, name] :
         {std::pair{panel->profileBox(), profile}, std::pair{panel->templateBox(), templ}}) {
        ASSERT_EQ(box->currentText(), name);
        EXPECT_TRUE(box->shownText().endsWith(u'…')) << box->shownText().toStdString();
        EXPECT_TRUE(name.startsWith(box->shownText().chopped(1)));
        EXPECT_EQ(box->toolTip(), name);
    }
    test::saveScreenshot(&fixture.window(), QStringLiteral("workspace-long-names"));

    // Beside the document the boxes are narrower still.
    fixture.window().resize(1280, 800);
    WorkspaceFixture::settle();
    EXPECT_TRUE(panel->templateBox()->shownText().endsWith(u'…'));
    EXPECT_EQ(panel->templateBox()->toolTip(), templ);
}

TEST(MainWindowTest, ProviderMenuPicksAnotherBackEnd)
{
    WorkspaceFixture fixture;
    fixture.start();
    TopBar *bar = fixture.window().topBar();
    QTest::mouseClick(bar->providerChip(), Qt::LeftButton);
    QMenu *menu = bar->providerMenu();
    ASSERT_TRUE(menu->isVisible());
    QStringList labels;
    for (QAction *action : menu->actions())
        labels << action->text();
    EXPECT_EQ(labels, (QStringList{QStringLiteral("Сервер Тарвел..."), QStringLiteral("Локальный сервер"),
                                   QStringLiteral("Внешний провайдер")}));
    menuAction(menu, QStringLiteral("Локальный сервер"))->trigger();
    menu->close();
    WorkspaceFixture::settle();
    EXPECT_EQ(fixture.state().llmSettings().provider, LlmProvider::local);
    EXPECT_EQ(fixture.state().llmStatusText(), QStringLiteral("Провайдер изменен на local"));
    EXPECT_EQ(bar->providerChip()->text(), QStringLiteral("Локальный сервер"));
    EXPECT_EQ(bar->providerChip()->toolTip(), QStringLiteral("Провайдер изменен на local"));
}

TEST(MainWindowTest, CloudDialogsShowTheirTextsAndAnswers)
{
    WorkspaceFixture fixture;
    fixture.start();
    test::TestPorts &ports = fixture.ports();

    QCoro::Task<> queue = ports.runQueueDialog();
    auto *dialog = fixture.window().findChild<QDialog *>(QLatin1String(kQueueDialogObjectName));
    ASSERT_NE(dialog, nullptr);
    auto *position = dialog->findChild<QLabel *>(QStringLiteral("queuePosition"));
    EXPECT_EQ(position->text(), QStringLiteral("Ожидаем начала обработки…"));
    test::saveScreenshot(dialog, QStringLiteral("dialog-kvor-queue"));
    ports.closeQueueDialog();
    test::awaitTask(std::move(queue));

    for (bool openAccount : {true, false}) {
        QCoro::Task<bool> access = ports.runKvorAccessDialog(QStringLiteral("Срок подписки истёк."));
        auto *accessDialog = fixture.window().findChild<QDialog *>(QLatin1String(kAccessDialogObjectName));
        ASSERT_NE(accessDialog, nullptr);
        EXPECT_EQ(accessDialog->findChild<QLabel *>(QStringLiteral("accessMessage"))->text(),
                  QStringLiteral("Срок подписки истёк."));
        bool fixedLine = false;
        for (QLabel *label : accessDialog->findChildren<QLabel *>())
            fixedLine |=
                label->text()
                == QStringLiteral("Продлите подписку или пополните лимит запросов в личном кабинете.");
        EXPECT_TRUE(fixedLine);
        if (openAccount) {
            test::saveScreenshot(accessDialog, QStringLiteral("dialog-kvor-access"));
            QTest::mouseClick(accessDialog->findChild<QPushButton *>(QStringLiteral("openAccountButton")),
                              Qt::LeftButton);
        } else {
            QTest::mouseClick(accessDialog->findChild<DialogHeader *>()->closeButton(), Qt::LeftButton);
        }
        EXPECT_EQ(test::awaitTask(std::move(access)), openAccount);
        WorkspaceFixture::settle();
    }
}

// Return and Enter press the access dialog's focused button, as Space does.
TEST(MainWindowTest, ReturnPressesTheFocusedButtonOfTheAccessDialog)
{
    WorkspaceFixture fixture;
    fixture.start();
    struct Case {
        const char *name;
        Qt::Key key;
        bool onAccountButton;
    };
    const Case cases[] = {
        {"Return on the account button", Qt::Key_Return, true},
        {"Enter on the account button", Qt::Key_Enter, true},
        {"Return on the close button", Qt::Key_Return, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QCoro::Task<bool> access =
            fixture.ports().runKvorAccessDialog(QStringLiteral("Срок подписки истёк."));
        auto *dialog = fixture.window().findChild<QDialog *>(QLatin1String(kAccessDialogObjectName));
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        QWidget *button = c.onAccountButton ? static_cast<QWidget *>(
                              dialog->findChild<QPushButton *>(QStringLiteral("openAccountButton")))
                                            : dialog->findChild<DialogHeader *>()->closeButton();
        ASSERT_TRUE(test::tabTo(button));
        QTest::keyClick(dialog->windowHandle(), c.key,
                        c.key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->isVisible(); }, 2000));
        EXPECT_EQ(test::awaitTask(std::move(access)), c.onAccountButton);
        WorkspaceFixture::settle();
    }
}

// The access dialog starts the keyboard on its close button and shows its
// focus ring there from the start, since Return or Space would press it.
TEST(MainWindowTest, TheAccessDialogShowsWhereTheKeyboardStarts)
{
    WorkspaceFixture fixture;
    fixture.start();
    // The window is active before the dialog comes, as when a request runs.
    fixture.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&fixture.window()));
    QCoro::Task<bool> access = fixture.ports().runKvorAccessDialog(QStringLiteral("Срок подписки истёк."));
    auto *dialog = fixture.window().findChild<QDialog *>(QLatin1String(kAccessDialogObjectName));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == dialog; }));
    TinyIconButton *close = dialog->findChild<DialogHeader *>()->closeButton();
    EXPECT_TRUE(close->hasFocus());
    EXPECT_TRUE(showsFocusRing(close));
    test::saveScreenshot(dialog, QStringLiteral("dialog-kvor-access-keyboard"));
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(test::awaitTask(std::move(access)));
}

// The queue dialog comes by itself, and opens with the keyboard on the
// dialog, not on «Отменить обработку»: a key meant for the window stops
// nothing. Tab brings the keyboard to the button, ringed, which stops the
// running request on Return and Enter as on Space.
TEST(MainWindowTest, TheQueueDialogsButtonStopsTheRequestFromTheKeyboard)
{
    HttpTestServer server;
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), interview()));
    fixture.window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&fixture.window()));
    useExternalServer(fixture, server);
    QStringList slow;
    for (int i = 0; i < 2000; ++i)
        slow << QStringLiteral("Фрагмент %1 отчёта. ").arg(i);
    struct Case {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
    };
    const Case cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier},
        {"Enter", Qt::Key_Enter, Qt::KeypadModifier},
        {"Space", Qt::Key_Space, Qt::NoModifier},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        serveReport(server, slow, std::chrono::milliseconds(10));
        ActionButton *generate = fixture.window().parametersPanel()->mainButton();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().generating() && generate->isEnabled(); }));
        QTest::mouseClick(generate, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return fixture.state().generating() && fixture.state().resultText().size() > 100; },
            10000));
        QCoro::Task<> queue = fixture.ports().runQueueDialog();
        auto *dialog = fixture.window().findChild<QDialog *>(QLatin1String(kQueueDialogObjectName));
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == dialog; }));
        auto *cancel = dialog->findChild<QPushButton *>(QStringLiteral("cancelProcessingButton"));
        EXPECT_FALSE(cancel->hasFocus());
        EXPECT_EQ(QApplication::focusWidget(), dialog);
        QTest::keyClick(dialog->windowHandle(), c.key, c.modifiers);
        WorkspaceFixture::settle();
        EXPECT_TRUE(fixture.state().generating()) << "a key at the opening stopped the request";
        EXPECT_TRUE(dialog->isVisible());
        ASSERT_TRUE(test::tabTo(cancel));
        EXPECT_TRUE(showsFocusRing(cancel));
        if (c.key == Qt::Key_Return)
            test::saveScreenshot(dialog, QStringLiteral("dialog-kvor-queue-keyboard"));
        QTest::keyClick(dialog->windowHandle(), c.key, c.modifiers);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !fixture.state().generating(); }, 2000));
        EXPECT_EQ(fixture.state().resultPlaceholder(), QStringLiteral("Генерация остановлена."));
        fixture.ports().closeQueueDialog();
        test::awaitTask(std::move(queue));
        fixture.state().stopGeneration(); // a request the keys did not stop ends here
        WorkspaceFixture::settle();
    }
}

// Above the document the panel is always shown, so its collapse button is
// not offered there: it is not shown, Tab passes it by and the panel's
// state stays as it was. Beside the document it collapses the panel again.
TEST(MainWindowTest, TheCollapseButtonIsOfferedBesideTheDocumentOnly)
{
    WorkspaceFixture fixture;
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), interview()));
    MainWindow &window = fixture.window();
    ParametersPanel *panel = window.parametersPanel();
    TinyIconButton *collapse = panel->collapseButton();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    for (const QSize size : {QSize(700, 560), QSize(560, 520)}) {
        const std::string where = QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString();
        SCOPED_TRACE(where);
        window.resize(size);
        WorkspaceFixture::settle();
        ASSERT_FALSE(window.wideLayout());
        EXPECT_FALSE(collapse->isVisible());
        for (int i = 0; i < 80; ++i) {
            QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
            ASSERT_FALSE(collapse->hasFocus()) << "after " << i + 1 << " Tabs";
        }
        EXPECT_TRUE(fixture.state().parametersPanelVisible());
        test::saveScreenshot(
            &window, QStringLiteral("workspace-compact-header-%1").arg(QString::fromStdString(where)));
    }

    // Beside the document it is back and collapses the panel from the
    // keyboard, Return as Space, and the rail shows it again on Return as
    // well; narrowed with the keyboard on it, the window keeps the keyboard
    // in the panel.
    window.resize(1280, 800);
    WorkspaceFixture::settle();
    EXPECT_TRUE(collapse->isVisible());
    ASSERT_TRUE(test::tabTo(collapse));
    window.resize(700, 560);
    WorkspaceFixture::settle();
    ASSERT_NE(QApplication::focusWidget(), nullptr);
    EXPECT_TRUE(panel->isAncestorOf(QApplication::focusWidget()))
        << QApplication::focusWidget()->accessibleName().toStdString();
    window.resize(1280, 800);
    WorkspaceFixture::settle();
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
        SCOPED_TRACE(key == Qt::Key_Space ? "Space" : "Return");
        ASSERT_TRUE(test::tabTo(collapse));
        QTest::keyClick(window.windowHandle(), key);
        WorkspaceFixture::settle();
        EXPECT_FALSE(fixture.state().parametersPanelVisible());
        EXPECT_TRUE(window.parametersRail()->isVisible());
        EXPECT_TRUE(window.parametersRail()->hasFocus());
        QTest::keyClick(window.windowHandle(), key);
        WorkspaceFixture::settle();
        EXPECT_TRUE(fixture.state().parametersPanelVisible());
        EXPECT_TRUE(collapse->hasFocus());
    }
}

} // namespace
} // namespace nuv
