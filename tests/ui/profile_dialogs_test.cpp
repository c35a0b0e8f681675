// The profile editor, the profile actions and the help dialogs, driven
// from the real main window with QTest on a started workspace with real
// profile files.

#include "editors/help_texts.h"
#include "support/native_path.h"
#include "support/qt_printers.h"
#include "support/screenshots.h"
#include "ui/help_dialogs.h"
#include "ui/main_window.h"
#include "ui/profile_editor_dialog.h"
#include "ui/profile_field.h"
#include "ui/ui_kit.h"
#include "ui/workspace_frame.h"
#include "workspace_fixture.h"

#include "base/app_json.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace nuv::test {
namespace {

ProfileEditorDialog *openEditor()
{
    return qobject_cast<ProfileEditorDialog *>(openWindow(QStringLiteral("profileEditorDialog")));
}

// Types the text into the widget as key presses carrying it.
void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        if (c == u'\n')
            QTest::keyClick(widget, Qt::Key_Return);
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

void clearAndType(ProfileField *field, const QString &text)
{
    field->editor()->selectAll();
    QTest::keyClick(field->editor(), Qt::Key_Delete);
    typeText(field->editor(), text);
}

QStringList labelTexts(QWidget *root)
{
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>())
        texts << label->text();
    return texts;
}

using namespace std::chrono_literals;

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 10s)
{
    return QTest::qWaitFor(condition, int(limit.count()));
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

class ProfileDialogsTest : public ::testing::Test {
public:
    WorkspaceFixture fixture;
    PostprocessingScreenState *state = nullptr;
    MainWindow *window = nullptr;

    void TearDown() override
    {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (auto *dialog = qobject_cast<QDialog *>(widget); dialog && dialog->isVisible())
                dialog->done(QDialog::Rejected); // closes an edited profile without the question
        }
        WorkspaceFixture::settle();
    }

    void startWindow()
    {
        fixture.start(std::nullopt, QSize(1280, 860));
        state = &fixture.state();
        window = &fixture.window();
    }

    // A profile file named after the profile, as the path the workspace
    // keeps for it.
    QString writeProfile(const QString &name, const QStringList &topics)
    {
        fixture.writeProfile(name, topics);
        return nativePath(profiles() + u'/' + name + QStringLiteral(".json"));
    }

    QString configuredProfile() const
    {
        QFile file(appStorageDirectory() + QStringLiteral("/app_config.json"));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const OrderedJson config = OrderedJson::parse(file.readAll().toStdString(), nullptr, false);
        const OrderedJson &value = config["ui"]["processing_profile_file_path"];
        return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
    }

    ParametersPanel &panel() const { return *window->parametersPanel(); }
    QString profiles() const { return processingProfilesDirectory(); }

    ProfileEditorDialog *waitForEditor()
    {
        ProfileEditorDialog *dialog = nullptr;
        waitUntil([&] { return (dialog = openEditor()) != nullptr; });
        return dialog;
    }

    QDialog *waitForConfirmation()
    {
        QDialog *dialog = nullptr;
        waitUntil([&] {
            dialog = qobject_cast<QDialog *>(openWindow(QLatin1String(kConfirmDialogObjectName)));
            return dialog != nullptr;
        });
        return dialog;
    }

    HelpDialog *waitForHelp(const char *objectName)
    {
        HelpDialog *dialog = nullptr;
        waitUntil(
            [&] { return (dialog = qobject_cast<HelpDialog *>(openWindow(QLatin1String(objectName)))); });
        return dialog;
    }

    bool waitClosed(const QString &objectName)
    {
        return waitUntil([&] { return openWindow(objectName) == nullptr; });
    }

    // A click on the main window outside the open pop-up, on a spot that
    // would open the profile editor if the click got through.
    void clickOutside() { clickThroughWindow(panel().profileNew()); }
};

TEST_F(ProfileDialogsTest, NewProfileFromThePanelIsEditedReorderedSavedAndSelected)
{
    writeProfile("Анкета", {"Тема"});
    startWindow();
    const QString totalBefore = panel().totalLabel()->text();

    QTest::mouseClick(panel().profileNew(), Qt::LeftButton);
    ProfileEditorDialog *editor = waitForEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isModal());
    EXPECT_EQ(editor->header()->title(), QStringLiteral("Новый профиль обработки"));
    EXPECT_LE(editor->width(), ProfileEditorDialog::kMaxSize);
    EXPECT_LE(editor->height(), ProfileEditorDialog::kMaxSize);
    EXPECT_TRUE(editor->nameField()->text().isEmpty());
    ASSERT_EQ(editor->cards().size(), 1);
    TopicDraftCard *first = editor->cards()[0];
    EXPECT_FALSE(first->moveUpButton()->isEnabled());
    EXPECT_FALSE(first->moveDownButton()->isEnabled());
    EXPECT_EQ(first->title(), QStringLiteral("Тема 1"));
    EXPECT_EQ(editor->topicsHeading()->text(), QStringLiteral("Список проверочных тем (1)"));
    EXPECT_FALSE(editor->errorLine()->isVisible());

    typeText(editor->nameField()->editor(), QStringLiteral("Служебная проверка"));
    typeText(first->wordingField()->editor(), QStringLiteral("Долги"));
    EXPECT_EQ(first->title(), QStringLiteral("Тема 1 · Долги")) << "the title follows the typing";
    typeText(first->noteField()->editor(),
             QStringLiteral("Суммы и сроки,\nкредиторы. ") + QString(600, u'д'));

    QTest::mouseClick(editor->addTopicStrip(), Qt::LeftButton);
    ASSERT_EQ(editor->cards().size(), 2);
    EXPECT_EQ(editor->topicsHeading()->text(), QStringLiteral("Список проверочных тем (2)"));
    TopicDraftCard *second = editor->cards()[1];
    EXPECT_TRUE(first->moveDownButton()->isEnabled());
    EXPECT_FALSE(second->moveDownButton()->isEnabled());
    typeText(second->wordingField()->editor(), QStringLiteral("Судимости"));

    // The card moves with its fields; the titles follow the new order.
    second->wordingField()->editor()->setFocus();
    QTest::mouseClick(second->moveUpButton(), Qt::LeftButton);
    ASSERT_EQ(editor->cards(), (QList<TopicDraftCard *>{second, first}));
    EXPECT_LT(second->geometry().bottom(), first->geometry().top());
    EXPECT_EQ(second->title(), QStringLiteral("Тема 1 · Судимости"));
    EXPECT_EQ(first->title(), QStringLiteral("Тема 2 · Долги"));
    EXPECT_EQ(second->wordingField()->text(), QStringLiteral("Судимости"));
    EXPECT_FALSE(second->moveUpButton()->isEnabled());
    EXPECT_FALSE(first->moveDownButton()->isEnabled());
    saveScreenshot(editor, QStringLiteral("profile-editor-new"));

    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitClosed(QStringLiteral("profileEditorDialog")));
    ASSERT_TRUE(waitUntil([&] { return state->infoBanner() == QStringLiteral("Профиль сохранен."); }));

    const QString saved = nativePath(profiles() + "/служебная_проверка.json");
    ASSERT_TRUE(state->selectedProfile());
    EXPECT_EQ(state->selectedProfile()->path, saved);
    EXPECT_EQ(state->selectedProfile()->topics,
              (QList<ProcessingTopic>{{QStringLiteral("Судимости"), {}},
                                      {QStringLiteral("Долги"),
                                       QStringLiteral("Суммы и сроки,\nкредиторы. ") + QString(600, u'д')}}));
    EXPECT_EQ(configuredProfile(), saved);
    EXPECT_EQ(panel().profileBox()->currentText(), QStringLiteral("Служебная проверка"));
    EXPECT_NE(panel().totalLabel()->text(), totalBefore) << "the request estimate is refreshed";
    saveScreenshot(window, QStringLiteral("profile-saved-workspace"));
}

TEST_F(ProfileDialogsTest, EditorShowsTheFirstFailedCheckAndKeepsEveryInput)
{
    const QString file = writeProfile("Анкета", {"Долги", "Суды"});
    startWindow();
    QFile original(file);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    const QByteArray before = original.readAll();

    QTest::mouseClick(panel().profileEdit(), Qt::LeftButton);
    ProfileEditorDialog *editor = waitForEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->header()->title(), QStringLiteral("Редактирование профиля"));
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("Анкета"));
    ASSERT_EQ(editor->cards().size(), 2);

    clearAndType(editor->nameField(), QStringLiteral("   "));
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(editor->errorLine()->isVisible());
    EXPECT_EQ(editor->errorLine()->message(), QStringLiteral("Укажите название профиля."));

    // The line stays through later edits, until the next failure.
    clearAndType(editor->nameField(), QStringLiteral("Анкета"));
    QTest::mouseClick(editor->addTopicStrip(), Qt::LeftButton);
    TopicDraftCard *third = editor->cards()[2];
    typeText(third->noteField()->editor(), QStringLiteral("только аннотация"));
    EXPECT_EQ(editor->errorLine()->message(), QStringLiteral("Укажите название профиля."));
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    EXPECT_EQ(editor->errorLine()->message(),
              QStringLiteral("Тема 3: укажите формулировку — аннотация без неё будет потеряна."));
    EXPECT_EQ(third->noteField()->text(), QStringLiteral("только аннотация"));
    saveScreenshot(editor, QStringLiteral("profile-editor-error"));

    // Deleting the card with text asks first; "Отмена" keeps it.
    QTest::mouseClick(third->deleteButton(), Qt::LeftButton);
    QDialog *question = waitForConfirmation();
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(labelTexts(question).contains(QStringLiteral("Удалить тему 3?")));
    EXPECT_TRUE(labelTexts(question).contains(
        QStringLiteral("Заполненные формулировка и аннотация будут потеряны.")));
    saveScreenshot(question, QStringLiteral("profile-editor-delete-topic"));
    QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("cancelButton")), Qt::LeftButton);
    ASSERT_TRUE(waitClosed(QLatin1String(kConfirmDialogObjectName)));
    EXPECT_EQ(editor->cards().size(), 3);

    QTest::mouseClick(third->deleteButton(), Qt::LeftButton);
    question = waitForConfirmation();
    ASSERT_NE(question, nullptr);
    QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("actionButton")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return editor->cards().size() == 2; }));

    // A blank card goes without a question.
    QTest::mouseClick(editor->addTopicStrip(), Qt::LeftButton);
    QTest::mouseClick(editor->cards()[2]->deleteButton(), Qt::LeftButton);
    EXPECT_EQ(editor->cards().size(), 2);
    EXPECT_EQ(openWindow(QLatin1String(kConfirmDialogObjectName)), nullptr);

    // Cancel: the file, the list and the selection stay as they were.
    QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
    ASSERT_TRUE(waitClosed(QStringLiteral("profileEditorDialog")));
    QFile after(file);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), before);
    EXPECT_EQ(state->selectedProfile()->path, file);
    EXPECT_FALSE(state->infoBanner());
}

TEST_F(ProfileDialogsTest, FailedWriteKeepsTheEditorOpenForAnotherTry)
{
    // The file of the name "Анкета" under the file-name rule.
    writeFile(profiles() + "/анкета.json",
              R"({"version": 2, "name": "Анкета", "topics": [{"name": "Долги"}]})");
    startWindow();
    QTest::mouseClick(panel().profileNew(), Qt::LeftButton);
    ProfileEditorDialog *editor = waitForEditor();
    ASSERT_NE(editor, nullptr);
    typeText(editor->nameField()->editor(), QStringLiteral("Анкета"));
    typeText(editor->cards()[0]->wordingField()->editor(), QStringLiteral("Суды"));
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    EXPECT_EQ(editor->errorLine()->message(), QStringLiteral("Профиль с таким названием уже существует."));

    // The profiles folder vanishes and a file takes its name.
    clearAndType(editor->nameField(), QStringLiteral("Другая"));
    ASSERT_TRUE(QDir(profiles()).removeRecursively());
    writeFile(profiles(), "not a folder");
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(
        editor->errorLine()->message().startsWith(QStringLiteral("Не удалось создать папку профилей: ")));
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("Другая"));
    EXPECT_EQ(editor->cards()[0]->wordingField()->text(), QStringLiteral("Суды"));

    // Once the folder can be made again, the same input saves.
    QFile::remove(profiles());
    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitClosed(QStringLiteral("profileEditorDialog")));
    ASSERT_TRUE(waitUntil([&] { return state->infoBanner() == QStringLiteral("Профиль сохранен."); }));
    EXPECT_EQ(state->selectedProfile()->name, QStringLiteral("Другая"));
}

TEST_F(ProfileDialogsTest, DeleteFromThePanelAsksThenSelectsTheNextProfile)
{
    const QString a = writeProfile("Альфа", {"Тема"});
    const QString b = writeProfile("Бета", {"Тема"});
    startWindow();
    ASSERT_EQ(state->selectedProfile()->path, a);

    QTest::mouseClick(panel().profileDelete(), Qt::LeftButton);
    QDialog *question = waitForConfirmation();
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(labelTexts(question).contains(QStringLiteral("Удалить профиль?")));
    EXPECT_TRUE(labelTexts(question).contains(
        QStringLiteral("Удалить профиль \"Альфа\"? Файл профиля будет удален из папки приложения.")));
    saveScreenshot(question, QStringLiteral("profile-delete-question"));
    QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("actionButton")), Qt::LeftButton);

    ASSERT_TRUE(waitUntil([&] { return state->infoBanner() == QStringLiteral("Профиль удален."); }));
    EXPECT_FALSE(QFile::exists(a));
    EXPECT_EQ(state->selectedProfile()->path, b);
    EXPECT_EQ(panel().profileBox()->currentText(), QStringLiteral("Бета"));
    EXPECT_EQ(configuredProfile(), b);
}

TEST_F(ProfileDialogsTest, HelpDialogsCloseByTheirButtonAndByAClickOutside)
{
    startWindow();
    struct Case {
        const char *objectName;
        std::function<void()> open;
        const char *screenshot;
    };
    const QList<Case> cases = {
        {kGeneralHelpObjectName, [&] { QTest::mouseClick(window->topBar()->helpButton(), Qt::LeftButton); },
         "help-general"},
        {kTokenHelpObjectName, [&] { QTest::mouseClick(panel().estimateInfo(), Qt::LeftButton); },
         "help-token-estimate"},
        {kProfileHelpObjectName, [&] { QTest::mouseClick(panel().profileInfo(), Qt::LeftButton); },
         "help-profile"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.objectName);
        c.open();
        HelpDialog *help = waitForHelp(c.objectName);
        ASSERT_NE(help, nullptr);
        EXPECT_LE(help->width(), HelpDialog::kMaxWidth);
        EXPECT_LE(help->height(), HelpDialog::kMaxHeight);
        ASSERT_NE(help->closeButton(), nullptr);
        EXPECT_EQ(help->closeButton()->accessibleName(), QStringLiteral("Закрыть"));
        saveScreenshot(help, QString::fromLatin1(c.screenshot));
        QTest::mouseClick(help->closeButton(), Qt::LeftButton);
        ASSERT_TRUE(waitClosed(QLatin1String(c.objectName)));

        c.open();
        help = waitForHelp(c.objectName);
        ASSERT_NE(help, nullptr);
        clickOutside();
        ASSERT_TRUE(waitClosed(QLatin1String(c.objectName)));
        QTest::qWait(20);
        EXPECT_EQ(openEditor(), nullptr) << "the click only closed the help";
    }
}

TEST_F(ProfileDialogsTest, RequestSizeHelpReadsTheSavedContextSizeWhenItOpens)
{
    startWindow();
    const auto localServerLine = [&]() -> QString {
        QTest::mouseClick(panel().estimateInfo(), Qt::LeftButton);
        HelpDialog *help = waitForHelp(kTokenHelpObjectName);
        if (help == nullptr)
            return {};
        QString line;
        for (const QString &text : labelTexts(help)) {
            if (text.startsWith(QStringLiteral("• Локальный сервер")))
                line = text;
        }
        EXPECT_TRUE(labelTexts(help).contains(help_text::kTokenFootnote));
        help->reject();
        waitClosed(QLatin1String(kTokenHelpObjectName));
        return line;
    };
    EXPECT_EQ(localServerLine(),
              QStringLiteral("• Локальный сервер — ограничен размером контекстного окна из "
                             "настроек (сейчас: 49 152 токена)."));
    LlmServerConfig::Changes bigger;
    bigger.ctxSize = 65536;
    AppConfig::Changes changes;
    changes.llmServerConfig = state->appConfig().llmServerConfig.copyWith(bigger);
    awaitTask(state->saveConfig(state->appConfig().copyWith(changes)));
    EXPECT_EQ(localServerLine(),
              QStringLiteral("• Локальный сервер — ограничен размером контекстного окна из "
                             "настроек (сейчас: 65 536 токенов)."));
}

TEST_F(ProfileDialogsTest, AuthorsAreCollapsedEachTimeTheHelpOpens)
{
    startWindow();
    for (int opening = 0; opening < 2; ++opening) {
        QTest::mouseClick(window->topBar()->helpButton(), Qt::LeftButton);
        HelpDialog *help = waitForHelp(kGeneralHelpObjectName);
        ASSERT_NE(help, nullptr);
        auto *toggle = help->findChild<QToolButton *>(QStringLiteral("authorsToggle"));
        auto *authors = help->findChild<QWidget *>(QStringLiteral("authorsList"));
        ASSERT_NE(toggle, nullptr);
        ASSERT_NE(authors, nullptr);
        EXPECT_FALSE(authors->isVisible());
        QTest::mouseClick(toggle, Qt::LeftButton);
        EXPECT_TRUE(authors->isVisible());
        EXPECT_TRUE(help->isVisible()) << "a click inside keeps it open";
        if (opening == 0)
            saveScreenshot(help, QStringLiteral("help-general-authors"));
        QTest::keyClick(help, Qt::Key_Escape);
        ASSERT_TRUE(waitClosed(QLatin1String(kGeneralHelpObjectName)));
    }
}

TEST_F(ProfileDialogsTest, ProfileHelpOpensOverTheEditorAndLeavesItOpen)
{
    startWindow();
    QTest::mouseClick(panel().profileNew(), Qt::LeftButton);
    ProfileEditorDialog *editor = waitForEditor();
    ASSERT_NE(editor, nullptr);
    typeText(editor->nameField()->editor(), QStringLiteral("Черновик"));
    EXPECT_EQ(editor->helpButton()->accessibleName(), QStringLiteral("Посмотреть подробности"));
    QTest::mouseClick(editor->helpButton(), Qt::LeftButton);
    HelpDialog *help = waitForHelp(kProfileHelpObjectName);
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->parentWidget(), editor);
    EXPECT_TRUE(labelTexts(help).contains(QStringLiteral("Пример пары")));

    // A click on the editor beside the help closes the help only.
    ASSERT_FALSE(help->geometry().contains(
        editor->header()->closeButton()->mapToGlobal(editor->header()->closeButton()->rect().center())));
    clickThroughWindow(editor->header()->closeButton());
    ASSERT_TRUE(waitClosed(QLatin1String(kProfileHelpObjectName)));
    QTest::qWait(20);
    EXPECT_TRUE(editor->isVisible()) << "the click did not reach the editor's close button";
    EXPECT_EQ(editor->nameField()->text(), QStringLiteral("Черновик"));

    // A click on the main window outside the editor neither closes it nor
    // reaches the panel.
    clickThroughWindow(panel().profileNew());
    QTest::qWait(20);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(openEditor(), editor);

    // "Закрыть" closes the edited editor without saving, once confirmed.
    QTest::mouseClick(editor->header()->closeButton(), Qt::LeftButton);
    QDialog *question = waitForConfirmation();
    ASSERT_NE(question, nullptr);
    QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("actionButton")), Qt::LeftButton);
    ASSERT_TRUE(waitClosed(QStringLiteral("profileEditorDialog")));
    EXPECT_EQ(state->profiles().size(), 0);
}

// One key must not throw a long profile away: with changes, Escape, the
// close button and the window's own close ask first; without, they close.
TEST_F(ProfileDialogsTest, ClosingAnEditedProfileAsksFirst)
{
    const QString file = writeProfile("Анкета", {"Долги", "Суды"});
    startWindow();

    // Nothing changed: Escape closes at once.
    QTest::mouseClick(panel().profileEdit(), Qt::LeftButton);
    ProfileEditorDialog *editor = waitForEditor();
    ASSERT_NE(editor, nullptr);
    QTest::keyClick(editor->nameField()->editor(), Qt::Key_Escape);
    ASSERT_TRUE(waitClosed(QStringLiteral("profileEditorDialog")));
    EXPECT_EQ(openWindow(QLatin1String(kConfirmDialogObjectName)), nullptr);

    // A change: Escape asks; "Отмена" keeps the editor and every draft.
    QTest::mouseClick(panel().profileEdit(), Qt::LeftButton);
    editor = waitForEditor();
    ASSERT_NE(editor, nullptr);
    typeText(editor->cards()[1]->noteField()->editor(), QStringLiteral("долгая аннотация"));
    QTest::keyClick(editor->cards()[1]->noteField()->editor(), Qt::Key_Escape);
    QDialog *question = waitForConfirmation();
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(labelTexts(question).contains(QStringLiteral("Закрыть без сохранения?")));
    EXPECT_TRUE(labelTexts(question).contains(QStringLiteral("Изменения профиля будут потеряны.")));
    saveScreenshot(question, QStringLiteral("profile-editor-close-question"));
    QTest::keyClick(question, Qt::Key_Escape); // Escape on the question is its "Отмена"
    ASSERT_TRUE(waitClosed(QLatin1String(kConfirmDialogObjectName)));
    ASSERT_TRUE(waitUntil([&] { return !editor->askingToClose(); }));
    EXPECT_TRUE(editor->isVisible());
    EXPECT_EQ(editor->cards()[1]->noteField()->text(), QStringLiteral("долгая аннотация"));

    // The window's own close asks the same way.
    editor->close();
    question = waitForConfirmation();
    ASSERT_NE(question, nullptr);
    QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("cancelButton")), Qt::LeftButton);
    ASSERT_TRUE(waitClosed(QLatin1String(kConfirmDialogObjectName)));
    ASSERT_TRUE(waitUntil([&] { return !editor->askingToClose(); }));
    EXPECT_TRUE(editor->isVisible());

    // Typed back to what it was: nothing to lose, the close button closes.
    clearAndType(editor->cards()[1]->noteField(), QString());
    QTest::mouseClick(editor->header()->closeButton(), Qt::LeftButton);
    ASSERT_TRUE(waitClosed(QStringLiteral("profileEditorDialog")));
    EXPECT_EQ(openWindow(QLatin1String(kConfirmDialogObjectName)), nullptr);

    // Confirmed: closed without saving.
    QTest::mouseClick(panel().profileEdit(), Qt::LeftButton);
    editor = waitForEditor();
    ASSERT_NE(editor, nullptr);
    QTest::mouseClick(editor->addTopicStrip(), Qt::LeftButton);
    QTest::keyClick(editor, Qt::Key_Escape);
    question = waitForConfirmation();
    ASSERT_NE(question, nullptr);
    QTest::mouseClick(question->findChild<QPushButton *>(QStringLiteral("actionButton")), Qt::LeftButton);
    ASSERT_TRUE(waitClosed(QStringLiteral("profileEditorDialog")));
    EXPECT_EQ(state->selectedProfile()->topics.size(), 2);
    EXPECT_EQ(state->selectedProfile()->path, file);
}

TEST_F(ProfileDialogsTest, LargeProfilesOpenEditAndSave)
{
    // 10,000 topics, the first with a wording and an annotation of 100,000
    // characters each.
    OrderedJson topics = OrderedJson::array();
    const QString longText = QString(100000, u'я');
    topics.push_back(
        {{"name", longText.toStdString()}, {"note", (longText + "\n" + longText).toStdString()}});
    for (int i = 1; i < 10000; ++i)
        topics.push_back({{"name", "Тема " + std::to_string(i)}, {"note", ""}});
    writeFile(profiles() + "/big.json",
              QByteArray::fromStdString(
                  OrderedJson{{"version", 2}, {"name", "Большой"}, {"topics", topics}}.dump(2)));
    startWindow();

    QTest::mouseClick(panel().profileEdit(), Qt::LeftButton);
    ProfileEditorDialog *editor = waitForEditor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->column()->count(), 10000);
    EXPECT_EQ(editor->topicsHeading()->text(), QStringLiteral("Список проверочных тем (10000)"));
    // Only the cards near the visible part exist.
    EXPECT_LE(editor->cards().size(), TopicCardColumn::kMaxLiveCards);
    TopicDraftCard *first = editor->cards().value(0);
    ASSERT_NE(first, nullptr);
    // The long texts stay whole in their fields; the fields stop growing at
    // their largest size and scroll; the title is cut.
    EXPECT_EQ(first->wordingField()->text(), longText);
    EXPECT_EQ(first->wordingField()->editor()->visibleLines(), 2);
    EXPECT_EQ(first->noteField()->editor()->visibleLines(), 8);
    EXPECT_LT(first->titleLabel()->text().size(), 1000);
    saveScreenshot(editor, QStringLiteral("profile-editor-large"));

    // Scrolling through the whole list keeps the number of cards bounded
    // and the focused card alive.
    first->noteField()->editor()->setFocus();
    QScrollBar *bar = editor->body()->verticalScrollBar();
    for (int value = 0; value < bar->maximum(); value += bar->maximum() / 25 + 1) {
        bar->setValue(value);
        ASSERT_LE(editor->cards().size(), TopicCardColumn::kMaxLiveCards + 1);
    }
    EXPECT_TRUE(editor->cards().contains(first));

    TopicDraftCard *last = editor->cardAt(9999);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->title(), QStringLiteral("Тема 10000 · Тема 9999"));
    EXPECT_FALSE(last->moveDownButton()->isEnabled());
    QTest::mouseClick(last->moveUpButton(), Qt::LeftButton);
    EXPECT_EQ(editor->cardAt(9998), last) << "the moved card keeps its widget";
    EXPECT_EQ(last->title(), QStringLiteral("Тема 9999 · Тема 9999"));
    EXPECT_EQ(editor->cardAt(9999)->title(), QStringLiteral("Тема 10000 · Тема 9998"));
    EXPECT_LT(last->geometry().bottom(), editor->cardAt(9999)->geometry().top()) << "drawn in the new order";
    saveScreenshot(editor, QStringLiteral("profile-editor-large-end"));

    QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(waitClosed(QStringLiteral("profileEditorDialog")));
    ASSERT_TRUE(waitUntil([&] { return state->infoBanner() == QStringLiteral("Профиль сохранен."); }, 30s));
    const ProcessingProfile saved = readProcessingProfileFile(profiles() + "/большой.json");
    ASSERT_EQ(saved.topics.size(), 10000);
    EXPECT_EQ(saved.topics[0].name, longText);
    EXPECT_EQ(saved.topics[9998].name, QStringLiteral("Тема 9999"));
    EXPECT_FALSE(QFile::exists(profiles() + "/big.json")) << "renamed to the file of its name";
}

} // namespace
} // namespace nuv::test
