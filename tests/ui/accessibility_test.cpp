// What the keyboard and assistive technology reach in the main window and
// its dialogs: the accessible tree without empty labels or unnamed buttons
// in the workspace's states, the transcript rows read out, the activity
// progress as a progress bar with its value, the shared actions behind the
// buttons, focus rings drawn where the keyboard is, "Добавить тему" as a
// button, and the dialogs closed by a click outside seen as dialogs.

#include "accessible_tree.h"
#include "editors/template_editor_test_support.h"
#include "report_server.h"
#include "support/qt_printers.h"
#include "support/screenshots.h"
#include "ui/cloud_dialogs.h"
#include "ui/document_area.h"
#include "ui/help_dialogs.h"
#include "ui/profile_editor_dialog.h"
#include "ui/result_view.h"
#include "ui/settings_dialog.h"
#include "ui/settings_views.h"
#include "ui/template_dialogs.h"
#include "ui/template_page_preview.h"
#include "ui/transcript_preview.h"
#include "ui/workspace_actions.h"
#include "ui/workspace_frame.h"
#include "workspace_fixture.h"

#include <QAccessible>
#include <QAction>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>

namespace nuv {
namespace {

using test::clickThroughWindow;
using test::openWindow;
using test::tabTo;
using test::WorkspaceFixture;

std::vector<std::pair<QString, QString>> interview()
{
    return {{"1", "Добрый день, расскажите о себе."},
            {"2", "Добрый день. Я работаю инженером."},
            {"0", "[неразборчиво]"},
            {"1", "Спасибо."}};
}

// The objects of the application's top-level accessible children: what a
// screen reader lists as the application's windows.
QList<QObject *> accessibleWindows()
{
    QList<QObject *> windows;
    QAccessibleInterface *app = QAccessible::queryAccessibleInterface(qApp);
    for (int i = 0; app && i < app->childCount(); ++i) {
        if (QAccessibleInterface *child = app->child(i))
            windows << child->object();
    }
    return windows;
}

TEST(AccessibilityTest, TheMainWindowHasNoEmptyLabelsAndNoUnnamedButtons)
{
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    fixture.start();
    MainWindow &window = fixture.window();
    const auto check = [&](const char *where) {
        WorkspaceFixture::settle();
        const test::AccessibleWalk walk = test::walkAccessible(&window);
        EXPECT_GT(walk.visited, 40) << where;
        EXPECT_TRUE(walk.problems.isEmpty()) << where << ":\n" << walk.problems.join(u'\n').toStdString();
        return walk;
    };
    check("empty workspace");

    // A transcript: its rows are read out, each by its text.
    fixture.state().addSourcePaths({fixture.writeTranscript(QStringLiteral("a.nuv"), interview())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().sourceFiles().isEmpty(); }));
    const test::AccessibleWalk loaded = check("a transcript");
    for (const char *text : {"Добрый день, расскажите о себе.", "Собеседник", "[неразборчиво]"})
        EXPECT_TRUE(loaded.seen.contains({QAccessible::ListItem, QString::fromUtf8(text)})) << text;
    TranscriptListView *list = window.documentArea()->preview()->list();
    QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(list);
    EXPECT_EQ(rows->role(), QAccessible::List);
    EXPECT_EQ(rows->text(QAccessible::Name), QStringLiteral("Стенограмма"));
    EXPECT_EQ(rows->childCount(), list->model()->rowCount());
    // The add-files strip at the end is the row that can be pressed.
    QAccessibleInterface *strip = rows->child(rows->childCount() - 1);
    EXPECT_EQ(strip->text(QAccessible::Name), QStringLiteral("Добавить ещё файл или перетащить сюда"));
    EXPECT_EQ(strip->actionInterface()->actionNames(),
              QStringList{QAccessibleActionInterface::pressAction()});
    EXPECT_TRUE(rows->child(1)->actionInterface()->actionNames().isEmpty());

    // A connection that fails: its activity came and went, and the hidden
    // bar does not keep it.
    fixture.state().setLlmSettings(fixture.state().llmSettings().copyWith(
        {.provider = LlmProvider::external, .externalServerUrl = QStringLiteral("http://127.0.0.1:1/v1")}));
    QString activitySeen;
    QObject::connect(&fixture.state(), &PostprocessingScreenState::changed, &window, [&] {
        if (activitySeen.isEmpty())
            activitySeen = window.topBar()->activity()->accessibleName();
    });
    (void)fixture.state().connectCurrentProvider();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fixture.state().llmError(); }, 10000));
    EXPECT_EQ(activitySeen, QStringLiteral("Подключаем LLM…"));
    EXPECT_FALSE(window.topBar()->activity()->isVisible());
    check("connection failed");

    // The banner, once cleared, is hidden without its text.
    EXPECT_TRUE(window.documentArea()->banner()->isVisible());
    fixture.state().setErrorBanner(std::nullopt);
    fixture.state().setInfoBanner(std::nullopt);
    check("banner cleared");
    EXPECT_FALSE(window.documentArea()->banner()->isVisible());
    EXPECT_EQ(window.documentArea()->banner()->message(), QString());

    // The result side, the collapsed panel and the narrow layout.
    fixture.state().setDocumentMode(DocumentMode::result);
    check("result mode");
    fixture.state().setDocumentMode(DocumentMode::transcript);
    fixture.state().setParametersPanelVisible(false);
    check("panel collapsed");
    window.resize(700, 760);
    check("narrow window");
}

TEST(AccessibilityTest, TheSettingsPagesHaveNoEmptyLabelsAndNoUnnamedButtons)
{
    WorkspaceFixture fixture;
    fixture.start();
    fixture.window().actions()->settings()->trigger();
    SettingsDialog *settings = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        settings = fixture.window().findChild<SettingsDialog *>();
        return settings && settings->isVisible();
    }));
    for (int page = 0; page < SettingsDialog::kPageCount; ++page) {
        QTest::mouseClick(settings->navigationEntry(page), Qt::LeftButton);
        WorkspaceFixture::settle();
        const test::AccessibleWalk walk = test::walkAccessible(settings);
        EXPECT_TRUE(walk.problems.isEmpty()) << page << ":\n" << walk.problems.join(u'\n').toStdString();
    }
}

TEST(AccessibilityTest, TheEstimateWarningLeavesNoTextBehindWhenItGoes)
{
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    // Far more than the local server's context takes.
    std::vector<std::pair<QString, QString>> many;
    for (int i = 0; i < 150; ++i)
        many.push_back({QStringLiteral("1"), QString(1000, u'я')});
    fixture.start(fixture.writeTranscript(QStringLiteral("long.nuv"), many));
    (void)fixture.state().changeProvider(LlmProvider::local);
    WorkspaceFixture::settle();
    QLabel *warning = fixture.window().parametersPanel()->warningLabel();
    ASSERT_TRUE(warning->isVisible());
    EXPECT_TRUE(warning->text().startsWith(QStringLiteral("Оценка превышает контекстное окно")));
    EXPECT_EQ(warning->accessibleName(), warning->text());
    const QString shownWarning = warning->text();
    ASSERT_FALSE(shownWarning.isEmpty());

    fixture.state().removeSourceFile(0);
    WorkspaceFixture::settle();
    EXPECT_FALSE(warning->isVisible());
    EXPECT_EQ(warning->text(), QString());
    // The walk goes through hidden widgets too: a hidden label that kept
    // the warning would still be read out.
    const test::AccessibleWalk walk = test::walkAccessible(&fixture.window());
    EXPECT_FALSE(walk.seen.contains({QAccessible::StaticText, shownWarning}));
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
}

TEST(AccessibilityTest, TheReadingStateLeavesNoTextBehindWhenItEnds)
{
    WorkspaceFixture fixture;
    fixture.start();
    MainWindow &window = fixture.window();
    TranscriptPreview *preview = window.documentArea()->preview();
    using Seen = QList<std::pair<QAccessible::Role, QString>>;
    // What the reading state adds to the tree while it is shown, and what
    // of it is still there once the reading has ended.
    const auto readAndCompare = [&](const QStringList &names, Seen &added) {
        const Seen before = test::walkAccessible(&window).seen;
        QStringList paths;
        for (const QString &name : names)
            paths << fixture.writeTranscript(name, interview());
        const qsizetype loaded = fixture.state().sourceFiles().size();
        fixture.state().addSourcePaths(paths);
        EXPECT_TRUE(preview->readingShown());
        added.clear();
        for (const auto &entry : test::walkAccessible(&window).seen) {
            if (!before.contains(entry) && !entry.second.isEmpty())
                added << entry;
        }
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return fixture.state().sourceFiles().size() == loaded + names.size(); }));
        WorkspaceFixture::settle();
        EXPECT_FALSE(preview->readingShown());
        const test::AccessibleWalk after = test::walkAccessible(&window);
        EXPECT_TRUE(after.problems.isEmpty()) << after.problems.join(u'\n').toStdString();
        Seen left;
        for (const auto &entry : added) {
            if (after.seen.contains(entry))
                left << entry;
        }
        return left;
    };

    // Alone, while nothing is shown yet.
    Seen added;
    Seen left = readAndCompare({QStringLiteral("a.nuv")}, added);
    EXPECT_TRUE(added.contains({QAccessible::StaticText, QStringLiteral("Читаем стенограмму…")}));
    for (const auto &[role, name] : left)
        ADD_FAILURE() << "still read out: " << name.toStdString();
    EXPECT_EQ(preview->readingText(), QString());

    // As a line above the list.
    left = readAndCompare({QStringLiteral("b.nuv"), QStringLiteral("c.nuv")}, added);
    EXPECT_TRUE(std::any_of(added.cbegin(), added.cend(), [](const auto &entry) {
        return entry.second.startsWith(QStringLiteral("Читаем стенограммы… b.nuv, c.nuv"));
    }));
    for (const auto &[role, name] : left)
        ADD_FAILURE() << "still read out: " << name.toStdString();
}

TEST(AccessibilityTest, TheActivityIsAProgressBarWithItsValue)
{
    ActivityProgress progress;
    progress.resize(400, 40);
    progress.setActivity(QStringLiteral("Запуск локальной модели: загрузка модели"), Qt::yellow, 0.374);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(&progress);
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->role(), QAccessible::ProgressBar);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Запуск локальной модели: загрузка модели"));
    EXPECT_EQ(iface->text(QAccessible::Description), QStringLiteral("Текущее действие"));
    ASSERT_NE(iface->valueInterface(), nullptr);
    EXPECT_EQ(iface->valueInterface()->currentValue().toInt(), 37);
    EXPECT_EQ(iface->valueInterface()->minimumValue().toInt(), 0);
    EXPECT_EQ(iface->valueInterface()->maximumValue().toInt(), 100);
    EXPECT_EQ(progress.percentText(), QStringLiteral("37%"));

    // Without a value it is a busy bar, and says no percentage.
    progress.setActivity(QStringLiteral("Подключаем LLM…"), Qt::darkYellow, std::nullopt);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Подключаем LLM…"));
    EXPECT_EQ(iface->valueInterface()->minimumValue().toInt(), 0);
    EXPECT_EQ(iface->valueInterface()->maximumValue().toInt(), 0);
    EXPECT_EQ(progress.percentText(), QString());
}

TEST(AccessibilityTest, TheButtonsShareActionsWithoutShortcutsAndTheKeyboardReachesThem)
{
    WorkspaceFixture fixture;
    fixture.start();
    MainWindow &window = fixture.window();
    WorkspaceActions *actions = window.actions();
    ASSERT_NE(actions, nullptr);
    TopBar *bar = window.topBar();
    EXPECT_EQ(bar->settingsButton()->defaultAction(), actions->settings());
    EXPECT_EQ(bar->helpButton()->defaultAction(), actions->help());
    EXPECT_EQ(bar->stopButton()->action(), actions->stop());
    EXPECT_EQ(window.parametersPanel()->mainButton()->action(), actions->generate());
    // The application defines no keyboard shortcuts; the hints stay the names.
    for (QAction *action : {actions->generate(), actions->stop(), actions->settings(), actions->help()})
        EXPECT_TRUE(action->shortcuts().isEmpty()) << action->text().toStdString();
    EXPECT_EQ(bar->settingsButton()->toolTip(), QStringLiteral("Настройки"));
    EXPECT_EQ(bar->helpButton()->toolTip(), QStringLiteral("Справка"));
    EXPECT_EQ(bar->settingsButton()->accessibleName(), QStringLiteral("Настройки"));
    // Nothing to process: the action is off, and the button with it.
    EXPECT_FALSE(actions->generate()->isEnabled());
    EXPECT_FALSE(window.parametersPanel()->mainButton()->isEnabled());
    EXPECT_FALSE(actions->stop()->isEnabled());

    // Every stop of Tab is a control that is shown and named: none is a
    // container that would hold the focus unseen.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QList<QWidget *> stops;
    for (int i = 0; i < 60; ++i) {
        QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        if (stops.contains(focus))
            break;
        stops << focus;
        EXPECT_TRUE(focus->isVisible()) << focus->metaObject()->className();
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(focus)->text(QAccessible::Name).isEmpty())
            << focus->metaObject()->className() << ' ' << focus->objectName().toStdString();
    }
    EXPECT_GE(stops.size(), 10);

    // Tab brings the keyboard to "Справка"; Space opens the help, Escape
    // closes it.
    ASSERT_TRUE(tabTo(bar->helpButton()));
    QTest::keyClick(window.windowHandle(), Qt::Key_Space);
    QWidget *help = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (help = openWindow(QLatin1String(kGeneralHelpObjectName))); }));
    ASSERT_TRUE(QTest::qWaitForWindowActive(help));
    // The keyboard is in the help, on its close button.
    EXPECT_TRUE(help->isAncestorOf(QApplication::focusWidget()));
    QTest::keyClick(help->windowHandle(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !openWindow(QLatin1String(kGeneralHelpObjectName)); }));
}

TEST(AccessibilityTest, FocusRingsShowWhereTheKeyboardIs)
{
    WorkspaceFixture fixture;
    fixture.start();
    MainWindow &window = fixture.window();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    TopBar *bar = window.topBar();
    struct Case {
        const char *name;
        std::function<QWidget *()> widget;
    };
    const QList<Case> cases = {
        {"focus-provider-chip", [&] { return bar->providerChip(); }},
        {"focus-connect-button", [&] { return bar->connectButton(); }},
        {"focus-panel-link", [&] { return window.parametersPanel()->profileNew(); }},
        {"focus-settings-button", [&] { return bar->settingsButton(); }},
        {"focus-rail", [&] { return window.parametersRail(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (QString::fromLatin1(c.name) == QStringLiteral("focus-rail")) {
            fixture.state().setParametersPanelVisible(false);
            WorkspaceFixture::settle();
        }
        QWidget *widget = c.widget();
        ASSERT_TRUE(widget->isVisible());
        EXPECT_NE(widget->focusPolicy() & Qt::TabFocus, 0);
        // Focused from the keyboard, it shows a ring it does not show
        // without the focus.
        widget->clearFocus();
        const QImage plain = widget->grab().toImage();
        ASSERT_TRUE(tabTo(widget));
        EXPECT_TRUE(window.testAttribute(Qt::WA_KeyboardFocusChange));
        const QImage ringed = widget->grab().toImage();
        EXPECT_NE(plain, ringed) << "no ring drawn";
        test::saveScreenshot(&window, QString::fromLatin1(c.name));
    }
}

TEST(AccessibilityTest, CollapsingAndShowingThePanelKeepsTheKeyboardInItsPlace)
{
    WorkspaceFixture fixture;
    fixture.start();
    MainWindow &window = fixture.window();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    ASSERT_TRUE(window.wideLayout());
    TinyIconButton *collapse = window.parametersPanel()->collapseButton();
    HiddenRail *rail = window.parametersRail();
    // Every widget the focus went to meanwhile: a screen reader reads each.
    QWidgetList focused;
    QObject listening;
    QObject::connect(qApp, &QApplication::focusChanged, &listening,
                     [&](QWidget *, QWidget *now) { focused << now; });
    struct Case {
        const char *name;
        QWidget *from;
        bool panelShown; // afterwards
        QWidget *to;
    };
    for (const Case &c : {Case{"collapse", collapse, false, rail}, Case{"show", rail, true, collapse},
                          Case{"collapse again", collapse, false, rail}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(tabTo(c.from));
        focused.clear();
        QTest::keyClick(window.windowHandle(), Qt::Key_Space);
        WorkspaceFixture::settle();
        EXPECT_EQ(fixture.state().parametersPanelVisible(), c.panelShown);
        EXPECT_TRUE(c.to->isVisible());
        EXPECT_EQ(QApplication::focusWidget(), c.to);
        EXPECT_EQ(focused, QWidgetList{c.to});
        EXPECT_TRUE(showsFocusRing(c.to));
        test::saveScreenshot(&window, QStringLiteral("focus-panel-%1").arg(QString::fromLatin1(c.name)));
    }

    // The window grows narrow with the keyboard on the rail: the panel
    // comes in its place and takes the keyboard on its first control, since
    // its collapse button is not offered there.
    focused.clear();
    window.resize(700, 760);
    WorkspaceFixture::settle();
    EXPECT_FALSE(collapse->isVisible());
    QWidget *entry = window.parametersPanel()->profileInfo();
    EXPECT_EQ(QApplication::focusWidget(), entry);
    EXPECT_EQ(focused, QWidgetList{entry});
    // Wide again: the panel stays collapsed, the rail has the keyboard.
    window.resize(1280, 800);
    WorkspaceFixture::settle();
    EXPECT_TRUE(rail->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), rail);
}

TEST(AccessibilityTest, TheTranscriptAndTheReportTakeTheKeyboardNamedAndRinged)
{
    test::HttpTestServer server;
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    std::vector<std::pair<QString, QString>> lines;
    for (int i = 0; i < 60; ++i)
        lines.push_back({QString::number(1 + i % 2), QStringLiteral("Реплика номер %1.").arg(i)});
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), lines));
    MainWindow &window = fixture.window();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QWindow *keys = window.windowHandle();
    TranscriptListView *list = window.documentArea()->preview()->list();
    QScrollBar *bar = list->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(list);
    const auto currentRow = [&] { return list->currentIndex().row(); };
    const auto inSight = [&](int row) {
        const QRect rect = list->visualRect(list->model()->index(row, 0));
        return list->viewport()->rect().contains(rect);
    };

    // Tab reaches the list: named, its first row current and read as
    // focused, with the ring around it.
    const QImage plain = list->viewport()->grab().toImage();
    ASSERT_TRUE(tabTo(list));
    EXPECT_EQ(rows->text(QAccessible::Name), QStringLiteral("Стенограмма"));
    EXPECT_EQ(currentRow(), 0);
    QAccessibleInterface *focused = rows->focusChild();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(rows->indexOfChild(focused), 0);
    EXPECT_TRUE(focused->state().focused);
    EXPECT_TRUE(list->viewport()->grab().toImage() != plain) << "no ring drawn";

    // The keys read on row by row and scroll the list along.
    for (int i = 0; i < 12; ++i)
        QTest::keyClick(keys, Qt::Key_Down);
    EXPECT_EQ(currentRow(), 12);
    EXPECT_TRUE(inSight(12));
    QTest::keyClick(keys, Qt::Key_PageDown);
    EXPECT_GT(currentRow(), 13);
    EXPECT_TRUE(inSight(currentRow()));
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(rows->indexOfChild(rows->focusChild()), currentRow());
    test::saveScreenshot(&window, QStringLiteral("focus-transcript-list"));
    QTest::keyClick(keys, Qt::Key_Up);
    EXPECT_TRUE(inSight(currentRow()));
    // The last row is the strip, and Space on it adds files.
    QTest::keyClick(keys, Qt::Key_End);
    const int last = list->model()->rowCount() - 1;
    EXPECT_EQ(currentRow(), last);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(rows->focusChild()->text(QAccessible::Name),
              QStringLiteral("Добавить ещё файл или перетащить сюда"));
    QTest::keyClick(keys, Qt::Key_Space);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fixture.ports().transcriptDialogs == 1; }));
    QTest::keyClick(keys, Qt::Key_Home);
    EXPECT_EQ(currentRow(), 0);
    EXPECT_EQ(bar->value(), 0);
    // Scrolled away from the current row, the keys go on from what is in
    // sight.
    bar->setValue(bar->maximum() / 2);
    QTest::keyClick(keys, Qt::Key_Down);
    EXPECT_TRUE(inSight(currentRow()));
    EXPECT_GT(currentRow(), 0);

    // The report: Tab reaches it by its name, and the document frame rings
    // it while the keyboard is there.
    useExternalServer(fixture, server);
    QStringList pieces;
    for (int i = 0; i < 80; ++i)
        pieces << QStringLiteral("Абзац %1 отчёта о проверке.\n\n").arg(i);
    serveReport(server, pieces, std::chrono::milliseconds(0));
    QTest::mouseClick(window.parametersPanel()->mainButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return !fixture.state().generating() && fixture.state().resultText().size() > 1000; }, 10000));
    ResultView *result = window.documentArea()->resultView();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !result->renderPending(); }));
    WorkspaceFixture::settle();
    QScrollArea *report = result->scrollArea();
    ASSERT_TRUE(report->isVisible());
    // The frame's own edge, left of the document.
    QWidget *frame = window.documentArea()->frame();
    const auto edge = [&] { return frame->grab(QRect(0, 0, 6, frame->height())).toImage(); };
    const QImage unringed = edge();
    ASSERT_TRUE(tabTo(report));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(report)->text(QAccessible::Name),
              QStringLiteral("Отчет"));
    EXPECT_TRUE(edge() != unringed) << "no ring drawn";
    QTest::keyClick(keys, Qt::Key_PageDown);
    EXPECT_GT(report->verticalScrollBar()->value(), 0);
    test::saveScreenshot(&window, QStringLiteral("focus-report"));
    // Every stop of Tab in result mode is named.
    for (int i = 0; i < 30; ++i) {
        QTest::keyClick(keys, Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_FALSE(QAccessible::queryAccessibleInterface(focus)->text(QAccessible::Name).isEmpty())
            << focus->metaObject()->className() << ' ' << focus->objectName().toStdString();
    }
}

TEST(AccessibilityTest, AddingATopicIsAButtonThatTheKeyboardPresses)
{
    WorkspaceFixture fixture;
    fixture.start();
    QTest::mouseClick(fixture.window().parametersPanel()->profileNew(), Qt::LeftButton);
    ProfileEditorDialog *editor = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return (editor =
                    qobject_cast<ProfileEditorDialog *>(openWindow(QStringLiteral("profileEditorDialog"))));
    }));
    QWidget *add = editor->addTopicStrip();
    ASSERT_NE(qobject_cast<QPushButton *>(add), nullptr);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(add);
    EXPECT_EQ(iface->role(), QAccessible::Button);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Добавить тему"));
    EXPECT_TRUE(iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));

    editor->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor));
    const int cards = editor->findChildren<TopicDraftCard *>().size();
    ASSERT_TRUE(tabTo(add));
    QTest::keyClick(editor->windowHandle(), Qt::Key_Space);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return editor->findChildren<TopicDraftCard *>().size() == cards + 1; }));
    ASSERT_TRUE(tabTo(add));
    QTest::keyClick(editor->windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return editor->findChildren<TopicDraftCard *>().size() == cards + 2; }));
    EXPECT_TRUE(editor->isVisible()) << "Enter added a topic and did not reach the dialog";
    test::saveScreenshot(editor, QStringLiteral("focus-add-topic"));

    const test::AccessibleWalk walk = test::walkAccessible(editor);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
}

TEST(AccessibilityTest, TheResetButtonsOfTheMarkedAreasAreReadAndReachedByTab)
{
    test::FakeEditorHost host;
    TemplateEditorState editor(
        host, TemplateEditorSetup{host.path(QStringLiteral("отчет.docx")),
                                  test::inspectionOf({"p:Заключение", "p:Вопрос первый", "p:Вопрос второй",
                                                      "p:Результаты", "p:Подпись"},
                                                     DocxBlockRange{3, 3}, DocxBlockRange{1, 2}),
                                  QStringLiteral("отчет"),
                                  {}});
    TemplateEditorDialog dialog(editor);
    dialog.resize(1000, 760);
    dialog.show();
    dialog.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    (void)editor.tapChip(2); // the «Вопросы» step
    WorkspaceFixture::settle();
    ASSERT_EQ(editor.step(), 2);
    TemplatePageView *view = dialog.preview()->view();
    // The start and end bars of both areas, each with its button.
    const QList<TinyIconButton *> buttons = view->resetButtons();
    ASSERT_EQ(buttons.size(), 4);

    const test::AccessibleWalk walk = test::walkAccessible(&dialog);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    EXPECT_EQ(walk.seen.count({QAccessible::Button, QStringLiteral("Сбросить область")}), buttons.size());
    for (TinyIconButton *button : buttons) {
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(button);
        SCOPED_TRACE(button->accessibleDescription().toStdString());
        // Found where it is: as a child of the page, and at its place.
        QAccessibleInterface *page = QAccessible::queryAccessibleInterface(view);
        EXPECT_GE(page->indexOfChild(iface), 0);
        EXPECT_EQ(iface->parent()->object(), view);
        EXPECT_EQ(page->childAt(iface->rect().center().x(), iface->rect().center().y()), iface);
    }

    // From the page Tab goes on to the buttons, top to bottom, each ringed
    // so that the ring stands out from its bar; the first is the «Вопросы»
    // start bar's, and Space on it resets that area without a mouse. The
    // keyboard is back on the page then.
    // As shown: the button over its bar.
    const auto shown = [&](QWidget *button) {
        return dialog.grab(QRect(button->mapTo(&dialog, QPoint(0, 0)), button->size())).toImage();
    };
    QList<QImage> plain;
    for (TinyIconButton *button : buttons)
        plain << shown(button);
    ASSERT_TRUE(tabTo(view));
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        SCOPED_TRACE(buttons[i]->accessibleDescription().toStdString());
        QTest::keyClick(dialog.windowHandle(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), buttons[i]);
        EXPECT_GE(test::pixelsStandingOut(plain[i], shown(buttons[i])), 20) << "no ring in sight";
    }
    TinyIconButton *questions = buttons.first();
    ASSERT_EQ(questions->accessibleDescription(), QStringLiteral("НАЧАЛО · СЮДА БУДУТ ПОДСТАВЛЕНЫ ВОПРОСЫ"));
    ASSERT_TRUE(tabTo(questions));
    test::saveScreenshot(&dialog, QStringLiteral("focus-reset-questions"));
    QTest::keyClick(dialog.windowHandle(), Qt::Key_Space);
    EXPECT_EQ(editor.questionsStart(), std::nullopt);
    EXPECT_EQ(editor.questionsEnd(), std::nullopt);
    EXPECT_TRUE(editor.questionsEnabled());
    EXPECT_EQ(editor.resultsStart(), 3);
    WorkspaceFixture::settle();
    EXPECT_EQ(QApplication::focusWidget(), view);
    ASSERT_EQ(view->resetButtons().size(), 2);
    const test::AccessibleWalk after = test::walkAccessible(&dialog);
    EXPECT_EQ(after.seen.count({QAccessible::Button, QStringLiteral("Сбросить область")}), 2);
    EXPECT_EQ(editor.resultsEnd(), 3);
}

TEST(AccessibilityTest, DialogsClosedByAClickOutsideAreDialogsAScreenReaderSees)
{
    WorkspaceFixture fixture;
    fixture.start();
    MainWindow &window = fixture.window();
    test::TestPorts &ports = fixture.ports();

    // The access dialog: a dialog window among the application's windows,
    // named, without empty labels or unnamed buttons.
    QCoro::Task<bool> access = ports.runKvorAccessDialog(QStringLiteral("Срок подписки истёк."));
    auto *dialog = window.findChild<QDialog *>(QLatin1String(kAccessDialogObjectName));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowType(), Qt::Dialog);
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(dialog);
    EXPECT_EQ(iface->role(), QAccessible::Dialog);
    EXPECT_EQ(iface->text(QAccessible::Name), QStringLiteral("Доступ к серверу Тарвел"));
    EXPECT_TRUE(accessibleWindows().contains(dialog));
    const test::AccessibleWalk walk = test::walkAccessible(dialog);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();

    // It keeps the window's input while it is shown: a click outside it
    // closes it (not accepted) and reaches nothing underneath.
    clickThroughWindow(window.parametersPanel()->profileNew());
    EXPECT_FALSE(test::awaitTask(std::move(access)));
    QTest::qWait(20);
    EXPECT_EQ(openWindow(QStringLiteral("profileEditorDialog")), nullptr);

    // Escape closes it as well; the help dialogs are seen the same way.
    QCoro::Task<bool> again = ports.runKvorAccessDialog(QStringLiteral("Лимит запросов исчерпан."));
    dialog = window.findChild<QDialog *>(QLatin1String(kAccessDialogObjectName));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Escape);
    EXPECT_FALSE(test::awaitTask(std::move(again)));

    QTest::mouseClick(window.topBar()->helpButton(), Qt::LeftButton);
    QWidget *help = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (help = openWindow(QLatin1String(kGeneralHelpObjectName))); }));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(help)->role(), QAccessible::Dialog);
    EXPECT_TRUE(accessibleWindows().contains(help));
    clickThroughWindow(window.parametersPanel()->profileNew());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !openWindow(QLatin1String(kGeneralHelpObjectName)); }));
}

} // namespace
} // namespace nuv
