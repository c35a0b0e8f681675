// The report-template wizard driven from the main window as the operator
// drives it: "Новый", the file step, marking on the page preview, the
// «Вопросы» step, the name, the save, then editing, the sample report,
// deleting and the help. The page preview on its own: tints, bars, tables,
// unsupported blocks and a document of thousands of blocks. Screenshots of
// every step go to NUV_SCREENSHOT_DIR.

#include "accessible_tree.h"
#include "editors/template_editor_test_support.h"
#include "support/native_path.h"
#include "support/qt_printers.h"
#include "support/screenshots.h"
#include "ui/dialog_entry_points.h"
#include "ui/template_dialogs.h"
#include "ui/template_page_preview.h"
#include "ui/ui_kit.h"
#include "ui/workspace_frame.h"
#include "workspace_fixture.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

namespace nuv {
namespace {

using test::awaitTask;
using test::WorkspaceFixture;

template <typename T = QDialog> T *waitForDialog(QWidget *window, const char *name)
{
    T *found = nullptr;
    (void)QTest::qWaitFor([&] {
        found = window->findChild<T *>(QLatin1String(name));
        return found && found->isVisible();
    });
    return found && found->isVisible() ? found : nullptr;
}

bool waitGone(QWidget *window, const char *name)
{
    return QTest::qWaitFor([&] { return window->findChild<QDialog *>(QLatin1String(name)) == nullptr; });
}

void click(QWidget *widget)
{
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
    ASSERT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
    QTest::mouseClick(widget, Qt::LeftButton);
}

template <typename T = QPushButton> T *child(QWidget *parent, const char *name)
{
    return parent->findChild<T *>(QLatin1String(name));
}

void clickBlock(TemplatePageView *view, int row)
{
    const QModelIndex index = view->model()->index(row, 0);
    view->scrollTo(index, QAbstractItemView::PositionAtCenter);
    QApplication::processEvents();
    const QRect rect = view->visualRect(index);
    ASSERT_TRUE(view->viewport()->rect().contains(rect.center())) << row;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, rect.center());
}

QString bannerOf(QWidget *dialog)
{
    return child<QLabel>(dialog, "bannerText")->text();
}

void typeInto(QLineEdit *field, const QString &text)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
    }
}

class TemplateWizardTest : public ::testing::Test {
protected:
    test::ScopedEnv env;
    QTemporaryDir runtime;
    WorkspaceFixture fixture;

    void SetUp() override
    {
        env.set("XDG_RUNTIME_DIR", runtime.filePath("run").toUtf8());
        env.set("XDG_CACHE_HOME", runtime.filePath("cache").toUtf8());
        QDir().mkpath(runtime.filePath("run"));
        fixture.start();
    }
    ParametersPanel *panel() { return fixture.window().parametersPanel(); }
    // "Новый шаблон", then the file step with the files as the file
    // dialog's answers in turn: the first one chosen and "Далее". The editor
    // on its first step, or null (with the failure) when it does not come.
    TemplateEditorDialog *openEditorOn(const QList<std::optional<QString>> &files)
    {
        MainWindow &window = fixture.window();
        fixture.ports().templateFilesToChoose = files;
        click(panel()->templateNew());
        QDialog *fileStep = waitForDialog(&window, kTemplateFileStepDialogName);
        if (!fileStep) {
            ADD_FAILURE() << "the file step did not open";
            return nullptr;
        }
        click(child(fileStep, "chooseFileButton"));
        if (!QTest::qWaitFor([&] { return child(fileStep, "nextButton")->isEnabled(); })) {
            ADD_FAILURE() << "the file step did not take the file";
            return nullptr;
        }
        click(child(fileStep, "nextButton"));
        return waitForDialog<TemplateEditorDialog>(&window, kTemplateEditorDialogName);
    }
    QString report()
    {
        const QString file = QDir(fixture.home()).filePath(QStringLiteral("Заключение.docx"));
        QFile::remove(file);
        EXPECT_TRUE(QFile::copy(QStringLiteral(NUV_EDITORS_FIXTURES "/lo_report.docx"), file));
        QFile(file).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return file;
    }
};

TEST_F(TemplateWizardTest, NewTemplateFromStartToSelection)
{
    MainWindow &window = fixture.window();
    fixture.ports().templateFilesToChoose = {report()};
    click(panel()->templateNew());

    // The file step: nothing chosen yet.
    QDialog *fileStep = waitForDialog(&window, kTemplateFileStepDialogName);
    ASSERT_NE(fileStep, nullptr);
    EXPECT_EQ(child<QLabel>(fileStep, "headerNote")->text(), QStringLiteral("файл не выбран"));
    EXPECT_FALSE(child(fileStep, "nextButton")->isEnabled());
    test::saveScreenshot(fileStep, QStringLiteral("template-file-step"));
    {
        test::PoolBlocker pool; // the reading waits until the screen is seen
        click(child(fileStep, "chooseFileButton"));
        auto *choose = child<WizardButton>(fileStep, "chooseFileButton");
        ASSERT_TRUE(QTest::qWaitFor([&] { return choose->busy(); }));
        EXPECT_EQ(choose->text(), QStringLiteral("Читаем файл…"));
        EXPECT_FALSE(choose->isEnabled());
        EXPECT_FALSE(child(fileStep, "nextButton")->isEnabled());
        test::saveScreenshot(fileStep, QStringLiteral("template-file-step-reading"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return child(fileStep, "nextButton")->isEnabled(); }));
    EXPECT_EQ(child<QLabel>(fileStep, "documentLabel")->text(), QStringLiteral("Заключение.docx · 10 строк"));
    EXPECT_FALSE(child(fileStep, "chooseFileButton")->isVisible());
    test::saveScreenshot(fileStep, QStringLiteral("template-file-step-chosen"));
    click(child(fileStep, "nextButton"));

    // The editor on step 1, nothing marked.
    ASSERT_TRUE(waitGone(&window, kTemplateFileStepDialogName));
    auto *editor = waitForDialog<TemplateEditorDialog>(&window, kTemplateEditorDialogName);
    ASSERT_NE(editor, nullptr);
    TemplatePageView *view = editor->preview()->view();
    EXPECT_EQ(child<QLabel>(editor, "headerNote")->text(), QStringLiteral("Заключение.docx · 10 строк"));
    EXPECT_EQ(
        bannerOf(editor),
        QStringLiteral("Отметьте строку в отчете, над которой будет вставлен контейнер с результатами."));
    EXPECT_FALSE(child(editor, "nextButton")->isEnabled());
    EXPECT_FALSE(child(editor, "previewButton")->isVisible());
    EXPECT_FALSE(editor->chip(2)->isEnabled());
    test::saveScreenshot(editor, QStringLiteral("template-editor-results"));

    // Lines 8 and 9 become the «Результаты» area.
    clickBlock(view, 7);
    EXPECT_TRUE(bannerOf(editor).startsWith(QStringLiteral("Начало: строка 8.")));
    ASSERT_EQ(view->resetButtons().size(), 1);
    clickBlock(view, 8);
    EXPECT_EQ(bannerOf(editor), QStringLiteral("Замещение: строки 8–9."));
    EXPECT_EQ(child<QLabel>(editor, "bannerNote")->text(),
              QStringLiteral("Область содержит текст: он будет замещён вставляемым содержимым."));
    EXPECT_EQ(view->resetButtons().size(), 2);
    EXPECT_TRUE(child(editor, "previewButton")->isVisible());
    QTest::qWait(TemplatePageView::kFadeMs + 60);
    test::saveScreenshot(editor, QStringLiteral("template-editor-results-marked"));
    click(child(editor, "nextButton"));

    // Step 2: the offer, then line 6 as an insertion point.
    EXPECT_TRUE(editor->chip(2)->current());
    test::saveScreenshot(editor, QStringLiteral("template-editor-questions-offer"));
    click(child(editor, "addQuestionsButton"));
    clickBlock(view, 5);
    EXPECT_TRUE(
        bannerOf(editor).startsWith(QStringLiteral("Начало: строка 6. Вопросы будут вставлены над ней")));
    QTest::qWait(TemplatePageView::kFadeMs + 60);
    test::saveScreenshot(editor, QStringLiteral("template-editor-questions"));
    click(child(editor, "nextButton"));

    // Step 3: the cards and the name.
    auto *name = editor->nameField();
    ASSERT_TRUE(name->isVisible());
    EXPECT_EQ(name->text(), QStringLiteral("Заключение"));
    EXPECT_EQ(child<QWidget>(editor, "questionsCard")->findChild<QLabel *>("cardValue")->text(),
              QStringLiteral("Вставка: над строкой 6"));
    EXPECT_EQ(child<QWidget>(editor, "resultsCard")->findChild<QLabel *>("cardValue")->text(),
              QStringLiteral("Замещение: строки 8–9"));
    typeInto(name, QStringLiteral("Заключение специалиста"));
    test::saveScreenshot(editor, QStringLiteral("template-editor-save"));
    click(child(editor, "saveButton"));

    ASSERT_TRUE(waitGone(&window, kTemplateEditorDialogName));
    // "Выбран шаблон: …" stands while the choice is written, then the save's own message.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return fixture.state().infoBanner() == QStringLiteral("Шаблон сохранен и готов к использованию.");
    }));
    ASSERT_TRUE(fixture.state().selectedTemplate());
    EXPECT_EQ(fixture.state().selectedTemplate()->name, QStringLiteral("заключение_специалиста"));
    EXPECT_TRUE(fixture.state().selectedTemplate()->hasQuestions);
    fixture.settle();
    EXPECT_EQ(panel()->templateBox()->currentText(), QStringLiteral("заключение_специалиста"));
    EXPECT_TRUE(panel()->templateEdit()->isEnabled());
    const DocxTemplateInspection saved =
        DocxTemplateService().inspect(fixture.state().selectedTemplate()->path, true);
    EXPECT_EQ(saved.resultsRange, (DocxBlockRange{7, 8}));
    EXPECT_EQ(saved.questionsRange, (DocxBlockRange{5, 4}));
    test::saveScreenshot(&window, QStringLiteral("workspace-template-saved"));
}

TEST_F(TemplateWizardTest, TheKeyboardWalksAndMarksThePage)
{
    auto *editor = openEditorOn({report()});
    ASSERT_NE(editor, nullptr);
    TemplatePageView *view = editor->preview()->view();
    editor->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor));

    // Tab reaches the page, which starts on its first line.
    QWindow *keys = editor->windowHandle(); // keys come through the window, as typed
    ASSERT_TRUE(test::tabTo(view));
    EXPECT_EQ(view->currentIndex().row(), 0);

    // Arrows walk to line 8; Space marks it as a tap does, and the banner
    // follows; Enter on line 9 ends the area.
    for (int i = 0; i < 7; ++i)
        QTest::keyClick(keys, Qt::Key_Down);
    EXPECT_EQ(view->currentIndex().row(), 7);
    QTest::keyClick(keys, Qt::Key_Space);
    EXPECT_TRUE(bannerOf(editor).startsWith(QStringLiteral("Начало: строка 8.")));
    QTest::keyClick(keys, Qt::Key_Down);
    QTest::keyClick(keys, Qt::Key_Return);
    EXPECT_EQ(bannerOf(editor), QStringLiteral("Замещение: строки 8–9."));
    EXPECT_TRUE(editor->isVisible()) << "Enter marked the line and did not reach the dialog";
    EXPECT_TRUE(child(editor, "nextButton")->isEnabled());
    QTest::keyClick(keys, Qt::Key_End);
    EXPECT_EQ(view->currentIndex().row(), 9);
    QTest::keyClick(keys, Qt::Key_Home);
    EXPECT_EQ(view->currentIndex().row(), 0);
    QTest::keyClick(keys, Qt::Key_PageDown);
    EXPECT_GT(view->currentIndex().row(), 0);
    QTest::keyClick(keys, Qt::Key_Up);
    QTest::keyClick(keys, Qt::Key_Up);
    QTest::keyClick(keys, Qt::Key_Up);

    // Assistive technology reads the lines as a list: each with its number,
    // text and area, the current one focused, a press action to mark it;
    // the bars' reset buttons in sight follow the lines.
    QAccessibleInterface *page = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->role(), QAccessible::List);
    ASSERT_EQ(view->resetButtons().size(), 2);
    ASSERT_EQ(page->childCount(), 10 + 2);
    EXPECT_EQ(page->child(10)->object(), view->resetButtons().at(0));
    EXPECT_EQ(page->child(11)->text(QAccessible::Name), QStringLiteral("Сбросить область"));
    QAccessibleInterface *line8 = page->child(7);
    ASSERT_NE(line8, nullptr);
    EXPECT_EQ(line8->role(), QAccessible::ListItem);
    EXPECT_TRUE(line8->text(QAccessible::Name).startsWith(QStringLiteral("Строка 8: ")));
    EXPECT_TRUE(line8->text(QAccessible::Name).endsWith(QStringLiteral(" (область «Результаты»)")));
    EXPECT_EQ(page->indexOfChild(line8), 7);
    QAccessibleInterface *focused = page->focusChild();
    ASSERT_NE(focused, nullptr);
    EXPECT_EQ(page->indexOfChild(focused), view->currentIndex().row());
    EXPECT_TRUE(focused->state().focused);
    EXPECT_TRUE(view->viewport()->rect().intersects(
        focused->rect().translated(-view->viewport()->mapToGlobal(QPoint(0, 0)))));
    QAccessibleInterface *line2 = page->child(1);
    ASSERT_NE(line2->actionInterface(), nullptr);
    EXPECT_EQ(line2->actionInterface()->actionNames(),
              QStringList{QAccessibleActionInterface::pressAction()});
    line2->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_TRUE(bannerOf(editor).startsWith(QStringLiteral("Начало: строка 2.")));
    QTest::qWait(TemplatePageView::kFadeMs + 60);
    test::saveScreenshot(editor, QStringLiteral("template-editor-keyboard"));
    test::AccessibleWalk walk = test::walkAccessible(editor);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();

    // The save step: the pencil in front of "Название шаблона" is a button
    // of the field, named as it.
    click(child(editor, "nextButton"));
    click(child(editor, "nextButton"));
    ASSERT_TRUE(editor->nameField()->isVisible());
    walk = test::walkAccessible(editor);
    EXPECT_TRUE(walk.problems.isEmpty()) << walk.problems.join(u'\n').toStdString();
    QToolButton *pencil = editor->nameField()->findChild<QToolButton *>();
    ASSERT_NE(pencil, nullptr);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(pencil)->text(QAccessible::Name),
              QStringLiteral("Название шаблона"));
}

// The reset button of a marked area presses on Return and Enter as on
// Space: the area goes when the key is let go, the keyboard is back on the
// page, and a held key's repeats mark nothing meanwhile. The page then
// marks its current line on Return as before.
TEST_F(TemplateWizardTest, TheResetButtonResetsOnReturnEnterAndSpace)
{
    auto *editor = openEditorOn({report()});
    ASSERT_NE(editor, nullptr);
    TemplatePageView *view = editor->preview()->view();
    editor->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor));
    QWindow *keys = editor->windowHandle();
    const QString unmarked = bannerOf(editor);
    struct Case {
        const char *name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int repeats; // auto-repeated presses while the key is held
    };
    const Case cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, 0},
        {"Enter", Qt::Key_Enter, Qt::KeypadModifier, 0},
        {"Space", Qt::Key_Space, Qt::NoModifier, 0},
        // Held keys repeat: the repeats of Return stay with the button, those
        // of Space Qt's button passes on to the page.
        {"Return held", Qt::Key_Return, Qt::NoModifier, 3},
        {"Space held", Qt::Key_Space, Qt::NoModifier, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Line 3 marked from the keyboard: an insertion above it.
        ASSERT_TRUE(test::tabTo(view));
        QTest::keyClick(keys, Qt::Key_Home);
        QTest::keyClick(keys, Qt::Key_Down);
        QTest::keyClick(keys, Qt::Key_Down);
        QTest::keyClick(keys, Qt::Key_Space);
        ASSERT_TRUE(bannerOf(editor).startsWith(QStringLiteral("Начало: строка 3.")));
        WorkspaceFixture::settle();
        ASSERT_EQ(view->resetButtons().size(), 1);
        TinyIconButton *reset = view->resetButtons().at(0);
        ASSERT_TRUE(test::tabTo(reset));
        if (c.key == Qt::Key_Return && c.repeats == 0) {
            QTest::qWait(TemplatePageView::kFadeMs + 60);
            test::saveScreenshot(editor, QStringLiteral("template-editor-reset-focused"));
        }
        const QString text = c.key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
        QTest::simulateEvent(keys, true, c.key, c.modifiers, text, false);
        for (int i = 0; i < c.repeats; ++i)
            QTest::simulateEvent(keys, true, c.key, c.modifiers, text, true);
        // While the key is held the area stays as it is.
        EXPECT_TRUE(bannerOf(editor).startsWith(QStringLiteral("Начало: строка 3.")));
        QTest::simulateEvent(keys, false, c.key, c.modifiers, text, false);
        EXPECT_EQ(bannerOf(editor), unmarked);
        EXPECT_TRUE(view->resetButtons().isEmpty());
        EXPECT_TRUE(view->hasFocus());
        EXPECT_TRUE(editor->isVisible());
    }
    // With the keyboard its own, the page marks its current line on Return.
    QTest::keyClick(keys, Qt::Key_Return);
    EXPECT_TRUE(bannerOf(editor).startsWith(QStringLiteral("Начало: строка 3.")));
}

// The wizard's own buttons and its step chips show a ring while the
// keyboard is on them, as the kit's buttons do.
TEST_F(TemplateWizardTest, TheWizardsButtonsShowWhereTheKeyboardIs)
{
    MainWindow &window = fixture.window();
    fixture.ports().templateFilesToChoose = {report()};
    click(panel()->templateNew());
    QDialog *fileStep = waitForDialog(&window, kTemplateFileStepDialogName);
    ASSERT_NE(fileStep, nullptr);
    fileStep->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == fileStep; }));
    const auto expectRing = [](QWidget *widget, const char *shot) {
        SCOPED_TRACE(shot);
        ASSERT_NE(widget, nullptr);
        widget->clearFocus();
        const QImage plain = widget->grab().toImage();
        ASSERT_TRUE(test::tabTo(widget));
        EXPECT_NE(widget->grab().toImage(), plain) << "no ring drawn";
        test::saveScreenshot(widget->window(), QLatin1String(shot));
    };
    expectRing(child(fileStep, "chooseFileButton"), "template-focus-choose"); // filled
    click(child(fileStep, "chooseFileButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return child(fileStep, "replaceFileButton")->isVisible(); }));
    expectRing(child(fileStep, "replaceFileButton"), "template-focus-replace"); // outlined
    click(child(fileStep, "nextButton"));
    auto *editor = waitForDialog<TemplateEditorDialog>(&window, kTemplateEditorDialogName);
    ASSERT_NE(editor, nullptr);
    editor->activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == editor; }));
    ASSERT_TRUE(editor->chip(0)->isEnabled());
    expectRing(editor->chip(0), "template-focus-chip");
}

TEST_F(TemplateWizardTest, EditingShowsTheAreasAndKeepsTheEditorOnARefusedName)
{
    MainWindow &window = fixture.window();
    const DocxTemplateService service;
    saveTemplateFile(
        service,
        {service.templatesDirectory(), report(), {QStringLiteral("Заключение"), {7, 8}, std::nullopt}, {}});
    saveTemplateFile(
        service,
        {service.templatesDirectory(), report(), {QStringLiteral("Другой"), {7, 7}, std::nullopt}, {}});
    awaitTask(fixture.state().loadDocxTemplates());
    awaitTask(
        selectDocxTemplate(&window, fixture.state(), service.templatesDirectory() + "/заключение.docx"));
    fixture.settle();
    click(panel()->templateEdit());

    auto *editor = waitForDialog<TemplateEditorDialog>(&window, kTemplateEditorDialogName);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(bannerOf(editor), QStringLiteral("Замещение: строки 8–9."));
    EXPECT_TRUE(editor->chip(1)->done());
    // Escape does not throw the markup away.
    QTest::keyClick(editor, Qt::Key_Escape);
    EXPECT_TRUE(editor->isVisible());

    // The sample report from the current areas, opened by the desktop.
    {
        test::PoolBlocker pool;
        click(child(editor, "previewButton"));
        auto *button = child<WizardButton>(editor, "previewButton");
        EXPECT_TRUE(button->busy());
        EXPECT_EQ(button->text(), QStringLiteral("Создаем пример…"));
        EXPECT_EQ(child<QLabel>(editor, "bannerNote")->text(), QStringLiteral("Создаем пример отчета…"));
        test::saveScreenshot(editor, QStringLiteral("template-editor-sample-busy"));
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.ports().openedDocuments.isEmpty(); }));
    ASSERT_TRUE(QTest::qWaitFor([&] { return child<WizardButton>(editor, "previewButton")->isEnabled(); }));
    EXPECT_TRUE(fixture.ports().openedDocuments.first().contains(
        test::nativePath(QStringLiteral("/polygraph_template_preview/заключение_пример_"))));
    EXPECT_EQ(test::bodyLines(fixture.ports().openedDocuments.first()).mid(9, 2),
              (QStringList{"[table]", "Тема | Содержание"}));
    EXPECT_TRUE(bannerOf(editor).startsWith(QStringLiteral("Замещение: строки 8–9.")));
    EXPECT_EQ(
        child<QLabel>(editor, "bannerNote")->text(),
        QStringLiteral("Пример открыт в Word. После проверки вернитесь сюда, чтобы изменить области или "
                       "сохранить шаблон.\nФайл примера: ")
            + fixture.ports().openedDocuments.first());
    test::saveScreenshot(editor, QStringLiteral("template-editor-sample-opened"));

    // «Вопросы» added, then left without a line: dropped on the way on,
    // and said so on the way back.
    click(editor->chip(2));
    click(child(editor, "addQuestionsButton"));
    click(child(editor, "nextButton"));
    click(child(editor, "backButton"));
    auto *skipped = child<InlineStatus>(editor, "questionsSkipped");
    ASSERT_TRUE(skipped->isVisible());
    EXPECT_EQ(skipped->message(),
              QStringLiteral("Область «Вопросы» не добавлена. Шаблон будет сохранен без неё."));
    EXPECT_TRUE(child(editor, "addQuestionsAreaButton")->isVisible());
    test::saveScreenshot(editor, QStringLiteral("template-editor-questions-skipped"));

    // On to saving; a sample that does not open says why and where it is,
    // on the save step too, where no area banner shows notes.
    click(editor->chip(3));
    fixture.ports().openFailure = QStringLiteral("Не удалось открыть документ: в системе нет программы, "
                                                 "которая открывает такие файлы (xdg-open, код 3).");
    click(child(editor, "previewButton"));
    // The run's progress stands there first.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return editor->errorStatus()->isVisible()
               && editor->errorStatus()->message().startsWith(QStringLiteral("Не удалось"));
    }));
    EXPECT_EQ(editor->errorStatus()->message(), *fixture.ports().openFailure
                                                    + QStringLiteral("\nФайл примера: ")
                                                    + fixture.ports().openedDocuments.last());
    test::saveScreenshot(editor, QStringLiteral("template-editor-sample-not-opened"));
    fixture.ports().openFailure.reset();

    // Saving under a name that is taken.
    ASSERT_TRUE(QTest::qWaitFor([&] { return child<WizardButton>(editor, "previewButton")->isEnabled(); }));
    typeInto(editor->nameField(), QStringLiteral("Другой"));
    click(child(editor, "saveButton"));
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->errorStatus()->message(), QStringLiteral("Шаблон с таким названием уже существует."));
    test::saveScreenshot(editor, QStringLiteral("template-editor-name-refused"));
    typeInto(editor->nameField(), QStringLiteral("Итоговый"));
    click(child(editor, "saveButton"));
    ASSERT_TRUE(waitGone(&window, kTemplateEditorDialogName));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return fixture.state().infoBanner() == QStringLiteral("Шаблон сохранен без области «Вопросы».");
    }));
    EXPECT_EQ(fixture.state().selectedTemplate()->name, QStringLiteral("итоговый"));
    EXPECT_FALSE(QFile::exists(service.templatesDirectory() + "/заключение.docx"));
}

TEST_F(TemplateWizardTest, RestartingAtTheFileStepAsksFirst)
{
    MainWindow &window = fixture.window();
    const QString first = report();
    const QString second = QDir(fixture.home()).filePath(QStringLiteral("Второй.docx"));
    test::writeParagraphs(second, {QStringLiteral("Одна"), QStringLiteral("Две")});
    auto *editor = openEditorOn({first, second});
    ASSERT_NE(editor, nullptr);
    clickBlock(editor->preview()->view(), 2);

    click(child(editor, "backButton"));
    auto *confirm = waitForDialog(editor, kConfirmDialogObjectName);
    ASSERT_NE(confirm, nullptr);
    test::saveScreenshot(confirm, QStringLiteral("template-editor-replace-confirm"));
    click(child(confirm, "actionButton"));
    // The file step over the editor, showing the editor's document.
    QDialog *again = waitForDialog(editor, kTemplateFileStepDialogName);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(child<QLabel>(again, "documentLabel")->text(), QStringLiteral("Заключение.docx · 10 строк"));
    click(child(again, "replaceFileButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return child<QLabel>(again, "documentLabel")->text() == QStringLiteral("Второй.docx · 2 строки");
    }));
    click(child(again, "nextButton"));

    // A new editor on the new document, nothing carried over.
    ASSERT_TRUE(QTest::qWaitFor([&] {
        auto *current = window.findChild<TemplateEditorDialog *>(QLatin1String(kTemplateEditorDialogName));
        return current && current->isVisible()
               && child<QLabel>(current, "headerNote")->text() == QStringLiteral("Второй.docx · 2 строки");
    }));
    editor = window.findChild<TemplateEditorDialog *>(QLatin1String(kTemplateEditorDialogName));
    EXPECT_TRUE(editor->preview()->view()->resetButtons().isEmpty());
    click(child<TinyIconButton>(editor, "closeButton"));
    ASSERT_TRUE(waitGone(&window, kTemplateEditorDialogName));
    EXPECT_EQ(fixture.state().templates().size(), 1);
}

// Why Windows' own file dialog did not open shows in the file step, where
// the operator is, not in the main window's banner behind it.
TEST_F(TemplateWizardTest, TheFileStepShowsWhyTheWindowsDialogDidNotOpen)
{
    MainWindow &window = fixture.window();
    const QString notice =
        QStringLiteral("Окно Windows для выбора файла не открылось: PowerShell не выполнил "
                       "сценарий окна, вместо него открыто окно программы.");
    fixture.ports().templateDialogNotice = notice;
    click(panel()->templateNew());
    QDialog *fileStep = waitForDialog(&window, kTemplateFileStepDialogName);
    ASSERT_NE(fileStep, nullptr);
    click(child(fileStep, "chooseFileButton")); // Qt's own dialog, cancelled
    auto *status = child<InlineStatus>(fileStep, "errorStatus");
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->isVisible(); }));
    EXPECT_EQ(status->message(), notice);
    EXPECT_EQ(fixture.state().errorBanner(), std::nullopt);
    test::saveScreenshot(fileStep, QStringLiteral("template-file-step-dialog-notice"));
    click(child(fileStep, "cancelButton"));
    EXPECT_TRUE(waitGone(&window, kTemplateFileStepDialogName));
}

TEST_F(TemplateWizardTest, DeletingAndHelp)
{
    MainWindow &window = fixture.window();
    const DocxTemplateService service;
    const QString file = saveTemplateFile(
        service,
        {service.templatesDirectory(), report(), {QStringLiteral("Старый"), {7, 8}, std::nullopt}, {}});
    awaitTask(fixture.state().loadDocxTemplates());
    awaitTask(selectDocxTemplate(&window, fixture.state(), file));
    fixture.settle();
    EXPECT_EQ(panel()->templateBox()->currentText(), QStringLiteral("старый · без вопросов"));

    click(panel()->templateDelete());
    auto *confirm = waitForDialog(&window, kConfirmDialogObjectName);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->accessibleName(), QStringLiteral("Удалить шаблон?"));
    click(child(confirm, "actionButton"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !QFile::exists(file); }));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return fixture.state().infoBanner() == QStringLiteral("Шаблон удален."); }));
    EXPECT_TRUE(fixture.state().selectedTemplate()->isBase);

    click(panel()->templateInfo());
    QDialog *help = waitForDialog(&window, kTemplateHelpDialogName);
    ASSERT_NE(help, nullptr);
    EXPECT_LE(help->width(), 620);
    EXPECT_LE(help->height(), 700);
    bool steps = false;
    for (QLabel *label : help->findChildren<QLabel *>())
        steps = steps || label->text() == QStringLiteral("Что предстоит сделать");
    EXPECT_TRUE(steps);
    test::saveScreenshot(help, QStringLiteral("template-help"));
    click(help->findChild<DialogHeader *>()->closeButton());
    ASSERT_TRUE(waitGone(&window, kTemplateHelpDialogName));
}

// ---------------------------------------------------------------------------
// The page preview on its own

class PagePreviewTest : public ::testing::Test {
protected:
    test::FakeEditorHost host;
    std::unique_ptr<TemplateEditorState> editor;
    std::unique_ptr<TemplatePagePreview> preview;

    void show(const QStringList &blocks, std::optional<DocxBlockRange> results = std::nullopt,
              QSize size = QSize(900, 640))
    {
        editor = std::make_unique<TemplateEditorState>(
            host,
            TemplateEditorSetup{host.path("отчет.docx"), test::inspectionOf(blocks, results), "отчет", {}});
        preview = std::make_unique<TemplatePagePreview>(*editor);
        QObject::connect(editor.get(), &TemplateEditorState::changed, preview.get(),
                         &TemplatePagePreview::refresh);
        preview->resize(size);
        preview->show();
        (void)QTest::qWaitForWindowExposed(preview.get());
        QApplication::processEvents();
    }
    TemplatePageView *view() const { return preview->view(); }
};

TEST_F(PagePreviewTest, BlocksTablesAndUnsupportedElements)
{
    show({"p:Заключение", "p:", "t:Тема|Вывод;Алиби|Подтверждено|Дополнительно", "t:", "u:", "p:Подпись"});
    EXPECT_GE(view()->visualRect(view()->model()->index(2, 0)).height(), 3 * 12);
    // A blank paragraph is a gap of its own height and can be tapped.
    EXPECT_EQ(view()->visualRect(view()->model()->index(1, 0)).height(),
              TemplatePageView::kEmptyLineHeight + 2 * TemplatePageView::kParagraphInset);
    clickBlock(view(), 1);
    EXPECT_EQ(editor->resultsStart(), 1);
    // The unsupported element shows its notice and cannot be tapped.
    editor->resetResults();
    clickBlock(view(), 4);
    EXPECT_EQ(editor->resultsStart(), std::nullopt);
    EXPECT_EQ(view()->model()->data(view()->model()->index(4, 0), Qt::AccessibleTextRole).toString(),
              QStringLiteral(
                  "Строка 5: Элемент отображается только в Word и не может быть выбран для подстановки."));
    test::saveScreenshot(preview.get(), QStringLiteral("template-preview-blocks"));
}

TEST_F(PagePreviewTest, KeysSkipNothingAndMarkOnlyWhatATapMarks)
{
    show({"p:Один", "u:", "p:Три"});
    preview->activateWindow();
    view()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(view()->hasFocus());
    EXPECT_EQ(view()->currentIndex().row(), 0);
    // The unsupported element is walked over (it is read out) but a key
    // does not mark it, and it offers no press.
    QTest::keyClick(view(), Qt::Key_Down);
    EXPECT_EQ(view()->currentIndex().row(), 1);
    QTest::keyClick(view(), Qt::Key_Space);
    EXPECT_EQ(editor->resultsStart(), std::nullopt);
    QAccessibleInterface *page = QAccessible::queryAccessibleInterface(view());
    EXPECT_TRUE(page->child(1)->actionInterface()->actionNames().isEmpty());
    QTest::keyClick(view(), Qt::Key_Down);
    QTest::keyClick(view(), Qt::Key_Down); // stays on the last line
    EXPECT_EQ(view()->currentIndex().row(), 2);
    QTest::keyClick(view(), Qt::Key_Enter);
    EXPECT_EQ(editor->resultsStart(), 2);
    // A tap moves the keyboard's place too.
    clickBlock(view(), 0);
    EXPECT_EQ(view()->currentIndex().row(), 0);
}

// A key that a child of the page passes on (Qt's own tool button passes on
// Return and Enter) marks nothing: the page marks only while it has the
// keyboard itself.
TEST_F(PagePreviewTest, KeysAChildPassesOnMarkNothing)
{
    show({"p:Один", "p:Два"});
    preview->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(preview.get()));
    view()->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(view()->currentIndex().row(), 0);
    auto *foreign = new QToolButton(view());
    foreign->setFocusPolicy(Qt::StrongFocus);
    foreign->show();
    foreign->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(foreign->hasFocus());
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        QTest::keyClick(foreign, key);
        EXPECT_EQ(editor->resultsStart(), std::nullopt) << key;
    }
    view()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(view(), Qt::Key_Return);
    EXPECT_EQ(editor->resultsStart(), 0);
}

TEST_F(PagePreviewTest, TintsFadeAndBarsReset)
{
    show({"p:Один", "p:Два", "p:Три", "p:Четыре"});
    clickBlock(view(), 1);
    clickBlock(view(), 2);
    const QColor tint = templateAreaTint(TemplateArea::results);
    EXPECT_TRUE(view()->fading());
    EXPECT_NE(view()->backgroundOf(1), tint); // still on its way from white
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view()->fading(); }, 2000));
    EXPECT_EQ(view()->backgroundOf(1), tint);
    EXPECT_EQ(view()->backgroundOf(3), QColor(Qt::white));

    const QList<TinyIconButton *> buttons = view()->resetButtons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->toolTip(), QStringLiteral("Сбросить область"));
    EXPECT_EQ(buttons[0]->accessibleDescription(),
              QStringLiteral("НАЧАЛО · СЮДА БУДУТ ПОДСТАВЛЕНЫ РЕЗУЛЬТАТЫ"));
    EXPECT_EQ(buttons[1]->accessibleDescription(), QStringLiteral("КОНЕЦ · РЕЗУЛЬТАТЫ"));
    // Each bar takes its own height above and below the area.
    EXPECT_EQ(view()->rowHeight(1) - view()->rowHeight(0), TemplatePageView::kBarHeight);
    QTest::mouseClick(buttons[1], Qt::LeftButton);
    EXPECT_EQ(editor->effectiveResults(), std::nullopt);
    EXPECT_TRUE(view()->resetButtons().isEmpty());
    EXPECT_EQ(view()->rowHeight(1), view()->rowHeight(0));
}

TEST_F(PagePreviewTest, ALongDocumentIsMeasuredOnlyWhereItIsSeen)
{
    QStringList blocks;
    for (int i = 0; i < 5000; ++i) {
        if (i % 25 == 0)
            blocks << QStringLiteral("t:Тема %1|Содержание;Строка|Текст таблицы").arg(i);
        else
            blocks << QStringLiteral("p:Абзац %1: ").arg(i + 1)
                          + QStringLiteral("длинный текст отчета, который переносится на несколько строк. ")
                                .repeated(i % 4 + 1);
    }
    show(blocks);
    EXPECT_LT(view()->measuredCount(), 100);
    EXPECT_GT(view()->contentHeight(), 5000 * 20);

    // A jump to the end measures only what comes into sight there; a tap on
    // a line far down marks it.
    view()->verticalScrollBar()->setValue(view()->verticalScrollBar()->maximum());
    QApplication::processEvents();
    EXPECT_LT(view()->measuredCount(), 200);
    EXPECT_TRUE(view()->isMeasured(4999));
    clickBlock(view(), 4321);
    EXPECT_EQ(editor->resultsStart(), 4321);

    // A jump to a row far away lands on it, measured; scrolling up a page
    // from there keeps it in its place on the page.
    const QModelIndex middle = view()->model()->index(2500, 0);
    view()->scrollTo(middle, QAbstractItemView::PositionAtTop);
    QApplication::processEvents();
    const int top = view()->visualRect(middle).top();
    EXPECT_NEAR(top, TemplatePageView::kPageMargin / 2, 1);
    const int page = view()->verticalScrollBar()->pageStep();
    view()->verticalScrollBar()->setValue(view()->verticalScrollBar()->value() - page);
    QApplication::processEvents();
    EXPECT_NEAR(view()->visualRect(middle).top(), top + page, 1);
    EXPECT_LT(view()->measuredCount(), 300);
    test::saveScreenshot(preview.get(), QStringLiteral("template-preview-long"));
}

} // namespace
} // namespace nuv
