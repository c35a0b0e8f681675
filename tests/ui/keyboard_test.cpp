// The keyboard on the program's buttons, as an examiner without a mouse
// drives them: Return and Enter (the keypad's as well) press the buttons of
// the main window and of the dialogs as Space does; each stop of Tab shows
// where the keyboard is; a button that is off while its action runs has the
// keyboard back when it is on again; Стоп on the top bar hands the keyboard
// on when the report ends.

#include "accessible_tree.h"
#include "editors/settings_dialog_state.h"
#include "fakes/http_test_server.h"
#include "report_server.h"
#include "shell/dialog_answers.h"
#include "support/qt_printers.h"
#include "support/screenshots.h"
#include "ui/cloud_dialogs.h"
#include "ui/dialog_entry_points.h"
#include "ui/document_area.h"
#include "ui/help_dialogs.h"
#include "ui/model_transfer_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/settings_views.h"
#include "ui/template_dialogs.h"
#include "ui/ui_kit.h"
#include "ui/workspace_actions.h"
#include "ui/workspace_frame.h"
#include "workspace_fixture.h"

#include <QAccessible>
#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <utility>

namespace nuv {
namespace {

using test::HttpTestServer;
using test::ScriptedReply;
using test::serveReport;
using test::tabTo;
using test::WorkspaceFixture;

std::vector<std::pair<QString, QString>> interview()
{
    return {{"1", "Добрый день, расскажите о себе."},
            {"2", "Добрый день. Я работаю инженером."},
            {"1", "Спасибо."}};
}

// The shown button under root with the accessible name.
QAbstractButton *buttonNamed(QWidget *root, const QString &name)
{
    if (!root)
        return nullptr;
    for (QAbstractButton *button : root->findChildren<QAbstractButton *>()) {
        if (button->accessibleName() == name && button->isVisible())
            return button;
    }
    return nullptr;
}

QDialog *shownDialog(const QString &objectName)
{
    return qobject_cast<QDialog *>(test::openWindow(objectName));
}

// Closes a dialog a press opened and waits until it has gone.
void closeDialog(const QString &objectName)
{
    QDialog *dialog = shownDialog(objectName);
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return shownDialog(objectName) == nullptr; }));
}

// Makes the widget's window the active one, as a click on it would (a
// closed dialog leaves no window active on the test platform).
void activate(QWidget *widget)
{
    QWidget *window = widget->window();
    if (!window->isActiveWindow()) {
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    }
}

// The keys that press a button besides Space.
struct Key {
    const char *name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
};
constexpr Key kKeys[] = {
    {"Return", Qt::Key_Return, Qt::NoModifier},
    {"Enter", Qt::Key_Enter, Qt::KeypadModifier},
};

// One button pressed from the keyboard: where it is found, what makes it
// ready, what its press does (checked after it) and what puts things back
// for the next key.
struct Press {
    QString name; // its accessible name
    std::function<QWidget *()> root;
    std::function<void()> prepare = {};
    std::function<bool()> pressed = {};
    std::function<void()> undo = {};
};

// Brings the keyboard to each button with Tab, as the operator does, and
// presses it with each key in turn: the button is clicked once, and its
// action does what it is there for.
void pressEach(const QList<Press> &presses)
{
    for (const Key &key : kKeys) {
        for (const Press &press : presses) {
            SCOPED_TRACE(press.name.toStdString() + ", " + key.name);
            if (press.prepare)
                press.prepare();
            WorkspaceFixture::settle();
            QAbstractButton *button = buttonNamed(press.root(), press.name);
            ASSERT_NE(button, nullptr);
            ASSERT_TRUE(button->isEnabled());
            activate(button);
            ASSERT_TRUE(tabTo(button));
            QSignalSpy clicked(button, &QAbstractButton::clicked);
            QTest::keyClick(button->window()->windowHandle(), key.key, key.modifiers);
            EXPECT_EQ(clicked.count(), 1);
            if (press.pressed) {
                EXPECT_TRUE(QTest::qWaitFor(press.pressed, 5000));
            }
            if (press.undo)
                press.undo();
            WorkspaceFixture::settle();
        }
    }
}

// True once the count has grown since it last answered true.
std::function<bool()> grew(const std::function<int()> &count)
{
    auto seen = std::make_shared<int>(count());
    return [count, seen] {
        const int now = count();
        return now > std::exchange(*seen, now);
    };
}

// Each stop of Tab in the window, once round: the widget with the keyboard
// and whether a ring shows it, that is whether the window's pixels around
// it stand out from those with the keyboard elsewhere. Stops that show
// nothing are listed as "class name".
QStringList stopsWithoutRing(QWidget *window)
{
    QStringList unseen;
    QWidgetList stops;
    activate(window);
    // The keyboard where the window starts it.
    (void)QTest::qWaitFor([window] {
        QWidget *focus = QApplication::focusWidget();
        return focus && focus->window() == window;
    });
    for (int i = 0; i < 120; ++i) {
        QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();

        if (!focus || stops.contains(focus))
            break;
        stops << focus;
        // The widget and the room around it where a ring may be drawn (a
        // frame rings the view it holds).
        const QRect around =
            QRect(focus->mapTo(window, QPoint(0, 0)), focus->size()).adjusted(-10, -10, 10, 10)
            & window->rect();
        WorkspaceFixture::settle();
        const QImage ringed = window->grab(around).toImage();
        focus->clearFocus();
        WorkspaceFixture::settle();
        const QImage plain = window->grab(around).toImage();
        focus->setFocus(Qt::TabFocusReason);
        if (test::pixelsStandingOut(plain, ringed) < 20)
            unseen << QStringLiteral("%1 %2").arg(
                QString::fromLatin1(focus->metaObject()->className()),
                QAccessible::queryAccessibleInterface(focus)->text(QAccessible::Name));
    }
    return unseen;
}

TEST(KeyboardTest, TheMainWindowsButtonsPressOnReturnAndEnter)
{
    HttpTestServer server;
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    fixture.start();
    MainWindow &window = fixture.window();
    PostprocessingScreenState &state = fixture.state();
    test::TestPorts &ports = fixture.ports();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    test::useExternalServer(fixture, server);
    const auto main = [&window] { return static_cast<QWidget *>(&window); };
    const auto transcriptDialogs = grew([&ports] { return ports.transcriptDialogs; });

    // The empty workspace: both of its buttons ask for transcripts.
    pressEach({
        {.name = QStringLiteral("Выбрать файлы"), .root = main, .pressed = transcriptDialogs},
        {.name = QStringLiteral("Добавить файл"), .root = main, .pressed = transcriptDialogs},
    });

    // A transcript and a report server: the bar, the panel, the document.
    state.addSourcePaths({fixture.writeTranscript(QStringLiteral("a.nuv"), interview())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.sourceFiles().isEmpty(); }));
    QStringList slow;
    for (int i = 0; i < 2000; ++i)
        slow << QStringLiteral("Фрагмент %1 отчёта. ").arg(i);
    serveReport(server, slow, std::chrono::milliseconds(10));
    TopBar *bar = window.topBar();
    ParametersPanel *panel = window.parametersPanel();
    const auto stop = [&state] {
        state.stopGeneration();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state.generating() && !state.reportPending(); }));
    };
    const auto runReport = [&] {
        if (!state.generating())
            window.actions()->generate()->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return state.generating() && !state.resultText().isEmpty(); }));
    };
    const auto transcriptShown = [&state] { return state.documentMode() == DocumentMode::transcript; };
    pressEach({
        {.name = QStringLiteral("Внешний провайдер"),
         .root = main,
         .pressed = [bar] { return bar->providerMenu()->isVisible(); },
         .undo = [bar] { bar->providerMenu()->close(); }},
        {.name = QStringLiteral("Подключить"),
         .root = main,
         .pressed = [&state] { return state.llmReady(); }},
        {.name = QStringLiteral("Отключить"),
         .root = main,
         .pressed = [&state] { return !state.llmReady() && !state.llmConnecting(); }},
        {.name = QStringLiteral("Настройки"),
         .root = main,
         .pressed = [] { return shownDialog(QStringLiteral("settingsDialog")) != nullptr; },
         .undo = [] { closeDialog(QStringLiteral("settingsDialog")); }},
        {.name = QStringLiteral("Справка"),
         .root = main,
         .pressed = [] { return shownDialog(QLatin1String(kGeneralHelpObjectName)) != nullptr; },
         .undo = [] { closeDialog(QLatin1String(kGeneralHelpObjectName)); }},
        {.name = QStringLiteral("Стенограмма (1)"), .root = main, .pressed = transcriptShown},
        {.name = QStringLiteral("Добавить файл"), .root = main, .pressed = transcriptDialogs},
        {.name = QStringLiteral("Новый"),
         .root = [panel] { return panel->templateNew()->parentWidget(); },
         .pressed = [] { return shownDialog(QLatin1String(kTemplateFileStepDialogName)) != nullptr; },
         .undo = [] { closeDialog(QLatin1String(kTemplateFileStepDialogName)); }},
        {.name = QStringLiteral("Сформировать отчёт"),
         .root = main,
         .pressed = [&state] { return state.generating() || state.reportPending(); },
         .undo = stop},
        // While a report streams: both Стоп buttons, and the report's views.
        {.name = QStringLiteral("Стоп"),
         .root = [panel] { return static_cast<QWidget *>(panel); },
         .prepare = runReport,
         .pressed = [&state] { return !state.generating(); }},
        {.name = QStringLiteral("Стоп"),
         .root = [bar] { return static_cast<QWidget *>(bar); },
         .prepare = runReport,
         .pressed = [&state] { return !state.generating(); }},
        {.name = QStringLiteral("Стенограмма (1)"),
         .root = main,
         .prepare = runReport,
         .pressed = transcriptShown},
        {.name = QStringLiteral("Результат"),
         .root = main,
         .pressed = [&state] { return state.documentMode() == DocumentMode::result; }},
        {.name = QStringLiteral("Таблица"),
         .root = main,
         .pressed = [&state] { return state.reportPresentation() == ReportPresentation::table; }},
        {.name = QStringLiteral("Текст"),
         .root = main,
         .pressed = [&state] { return state.reportPresentation() == ReportPresentation::text; },
         .undo =
             [&] {
                 stop();
                 test::awaitTask(state.disconnectLlm()); // the report connected it
             }},
    });
}

TEST(KeyboardTest, TheHelpsAuthorsOpenAndCloseOnReturnAndEnter)
{
    WorkspaceFixture fixture;
    fixture.start();
    fixture.window().actions()->help()->trigger();
    QDialog *help = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (help = shownDialog(QLatin1String(kGeneralHelpObjectName))); }));
    ASSERT_TRUE(QTest::qWaitForWindowActive(help));
    QWidget *authors = help->findChild<QWidget *>(QStringLiteral("authorsList"));
    ASSERT_NE(authors, nullptr);
    const auto root = [help] { return static_cast<QWidget *>(help); };
    pressEach({
        {.name = QStringLiteral("Авторы"),
         .root = root,
         .pressed = [authors] { return authors->isVisible(); }},
        {.name = QStringLiteral("Авторы"),
         .root = root,
         .pressed = [authors] { return !authors->isVisible(); }},
    });
}

// The settings dialog over a workspace in develop mode (every page open),
// with a model file and the scripted server as the cloud service of a
// registered device.
class SettingsKeyboardTest : public ::testing::Test {
protected:
    WorkspaceFixture fixture;
    HttpTestServer server;

    void SetUp() override
    {
        server.setDefault("GET", "/api/v1/devices/status",
                          ScriptedReply::json(200, {{"device_id", "dev-1"},
                                                    {"subscription_status", "active"},
                                                    {"subscription_expires_at", "2026-03-31T09:00:00Z"},
                                                    {"requests_limit", 200},
                                                    {"requests_used", 57},
                                                    {"tokens_used", 0}}));
        AppConfig config;
        config.developMode = true;
        config.kvorBaseUrl = server.urlText();
        QDir().mkpath(appStorageDirectory());
        QFile file(QDir(appStorageDirectory()).filePath(QStringLiteral("app_config.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(config.toJson().dump(2)));
        file.close();
        QDir().mkpath(modelsDirectory());
        QFile model(QDir(modelsDirectory()).filePath(QStringLiteral("A.gguf")));
        ASSERT_TRUE(model.open(QIODevice::WriteOnly));
        ASSERT_TRUE(model.resize(1 << 20));
        model.close();
        fixture.start();
        test::awaitTask(
            fixture.state().secretStore().write(QStringLiteral("kvor.device_id"), QStringLiteral("dev-1")));
        test::awaitTask(fixture.state().secretStore().write(QStringLiteral("kvor.device_token"),
                                                            QStringLiteral("tok-1")));
        fixture.window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&fixture.window()));
    }

    SettingsDialog *open()
    {
        fixture.window().actions()->settings()->trigger();
        EXPECT_TRUE(QTest::qWaitFor([this] { return dialog() != nullptr && dialog()->isVisible(); }));
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog()));
        WorkspaceFixture::settle();
        return dialog();
    }

    SettingsDialog *dialog() { return fixture.window().findChild<SettingsDialog *>(); }

    void goTo(int page)
    {
        dialog()->navigationEntry(page)->click();
        WorkspaceFixture::settle();
    }

    // True once the server has been asked for the path again.
    std::function<bool()> asked(const QByteArray &path)
    {
        return grew([this, path] {
            int count = 0;
            for (const test::RecordedRequest &request : server.requests())
                count += request.path == path ? 1 : 0;
            return count;
        });
    }
};

TEST_F(SettingsKeyboardTest, TheSettingsButtonsPressOnReturnAndEnter)
{
    SettingsDialog *settings = open();
    ASSERT_NE(settings, nullptr);
    SettingsDialogState &state = settings->state();
    const auto root = [settings] { return static_cast<QWidget *>(settings); };
    const auto onPage = [settings](int page) {
        return [settings, page] { return settings->navigationEntry(page)->isCurrent(); };
    };
    const auto page = [this](int index) { return [this, index] { goTo(index); }; };
    const auto idle = [&state] { ASSERT_TRUE(QTest::qWaitFor([&state] { return !state.cloudBusy(); })); };
    const auto transfer = [settings] { return settings->findChild<ModelTransferDialog *>(); };
    const auto download = [this, &state](const char *path) {
        return [this, &state, path] {
            ASSERT_TRUE(QTest::qWaitFor([&state] { return !state.transferBusy(); }));
            state.setDownloadUrlText(server.urlText(QString::fromLatin1(path)));
        };
    };
    server.setDefault(
        "GET", "/slow/model.gguf",
        ScriptedReply::text(200, QByteArray(3 << 20, 'g'), "application/octet-stream").stallAfter(1 << 20));
    bool folderAsked = false;
    const auto answerFolder = [&folderAsked] {
        folderAsked = false;
        test::answerNextDialog([&folderAsked](QFileDialog *chooser) {
            folderAsked = true;
            chooser->reject();
        });
    };
    const LlmServerConfig &draft = state.draftServerConfig();
    const auto commandLine = [settings] {
        return settings->findChild<QWidget *>(QStringLiteral("commandLinePreview"));
    };
    const auto confirmationShown = [] {
        return shownDialog(QLatin1String(kConfirmDialogObjectName)) != nullptr;
    };
    const auto closeConfirmation = [] { closeDialog(QLatin1String(kConfirmDialogObjectName)); };
    pressEach({
        // The left column.
        {.name = QStringLiteral("Сервер Тарвел..."), .root = root, .pressed = onPage(1)},
        {.name = QStringLiteral("Локальный сервер"), .root = root, .pressed = onPage(2)},
        {.name = QStringLiteral("Выбор модели"), .root = root, .pressed = onPage(3)},
        {.name = QStringLiteral("Внешний провайдер"), .root = root, .pressed = onPage(4)},
        {.name = QStringLiteral("Рабочие папки"), .root = root, .pressed = onPage(5)},
        {.name = QStringLiteral("Выбор сервера"), .root = root, .pressed = onPage(0)},
        // The cloud page: both buttons ask the service, which refuses the
        // account's page, so that no browser opens.
        {.name = QStringLiteral("Обновить статус"),
         .root = root,
         .prepare = page(1),
         .pressed = asked("/api/v1/devices/status"),
         .undo = idle},
        {.name = QStringLiteral("Личный кабинет"),
         .root = root,
         .pressed = asked("/api/v1/auth/get-web-token"),
         .undo = idle},
        // The local server's page.
        {.name = QStringLiteral("80K"),
         .root = root,
         .prepare = page(2),
         .pressed = [&draft] { return draft.ctxSize == 81920; }},
        {.name = QStringLiteral("32K"), .root = root, .pressed = [&draft] { return draft.ctxSize == 32768; }},
        {.name = QStringLiteral("Часть модели в RAM"),
         .root = root,
         .pressed = [&draft] { return draft.cpuMoeOffload; },
         .undo = [&state] { state.setCpuMoeOffload(false); }},
        {.name = QStringLiteral("Останавливать локальный сервер"),
         .root = root,
         .pressed = [&draft] { return !draft.stopOnAppExit; },
         .undo = [&state] { state.setStopOnAppExit(true); }},
        {.name = QStringLiteral("Параметры запуска"),
         .root = root,
         .pressed = [commandLine] { return commandLine()->isVisible(); },
         .undo = [commandLine] { commandLine()->hide(); }},
        {.name = QStringLiteral("Сбросить к исходным"),
         .root = root,
         .pressed = confirmationShown,
         .undo = closeConfirmation},
        // The model page, and the transfer dialog's own buttons: «Отмена»
        // while a download runs, «Закрыть» after it failed.
        {.name = QStringLiteral("Удалить файл"),
         .root = root,
         .prepare =
             [&] {
                 goTo(3);
                 state.selectModel(state.availableModels().at(0).path);
             },
         .pressed = confirmationShown,
         .undo = closeConfirmation},
        {.name = QStringLiteral("Добавить файл"),
         .root = root,
         .prepare = answerFolder,
         .pressed = [&folderAsked] { return folderAsked; }},
        {.name = QStringLiteral("Загрузить модель"),
         .root = root,
         .prepare = download("/slow/model.gguf"),
         .pressed = [transfer] { return transfer() && transfer()->percentLabel()->text() == "33%"; }},
        {.name = QStringLiteral("Отмена"),
         .root = [transfer] { return static_cast<QWidget *>(transfer()); },
         .pressed = [transfer] { return transfer() == nullptr; }},
        {.name = QStringLiteral("Загрузить модель"),
         .root = root,
         .prepare = download("/none.gguf"),
         .pressed = [transfer] { return transfer() && transfer()->errorStatus()->isVisible(); }},
        {.name = QStringLiteral("Закрыть"),
         .root = [transfer] { return static_cast<QWidget *>(transfer()); },
         .pressed = [transfer] { return transfer() == nullptr; }},
        // The folders page: each «Изменить» asks for a folder.
        {.name = QStringLiteral("Изменить"),
         .root =
             [settings] {
                 return settings->findChild<QWidget *>(QStringLiteral("changeResultsFolderButton"))
                     ->parentWidget();
             },
         .prepare =
             [&] {
                 goTo(5);
                 answerFolder();
             },
         .pressed = [&folderAsked] { return folderAsked; }},
        {.name = QStringLiteral("Изменить"),
         .root =
             [settings] {
                 return settings->findChild<QWidget *>(QStringLiteral("changeTranscriptFolderButton"))
                     ->parentWidget();
             },
         .prepare = answerFolder,
         .pressed = [&folderAsked] { return folderAsked; }},
    });

    // The footer's «Отмена» closes the dialog.
    for (const Key &key : kKeys) {
        SCOPED_TRACE(key.name);
        SettingsDialog *shown = dialog() ? dialog() : open();
        ASSERT_NE(shown, nullptr);
        QAbstractButton *cancel = shown->findChild<QAbstractButton *>(QStringLiteral("settingsCancelButton"));
        activate(cancel);
        ASSERT_TRUE(tabTo(cancel));
        QTest::keyClick(shown->windowHandle(), key.key, key.modifiers);
        EXPECT_TRUE(QTest::qWaitFor([this] { return dialog() == nullptr; }));
    }
}

} // namespace
} // namespace nuv

namespace nuv {
namespace {

TEST(KeyboardTest, EveryStopOfTabInTheMainWindowShowsWhereTheKeyboardIs)
{
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    fixture.start();
    EXPECT_EQ(stopsWithoutRing(&fixture.window()), QStringList()) << "empty";
    fixture.state().addSourcePaths({fixture.writeTranscript(QStringLiteral("a.nuv"), interview())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !fixture.state().sourceFiles().isEmpty(); }));
    EXPECT_EQ(stopsWithoutRing(&fixture.window()), QStringList()) << "transcript";

    // A whole report, shown.
    HttpTestServer server;
    test::useExternalServer(fixture, server);
    serveReport(
        server,
        {QStringLiteral("# Отчёт\n\n"), QStringLiteral("| Тема | Итог |\n|---|---|\n| Опыт | Есть |\n")},
        std::chrono::milliseconds(0));
    fixture.window().actions()->generate()->trigger();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !fixture.state().generating() && fixture.state().hasResult(); }));
    WorkspaceFixture::settle();
    EXPECT_EQ(stopsWithoutRing(&fixture.window()), QStringList()) << "report";
    test::awaitTask(fixture.state().disconnectLlm());
}

TEST_F(SettingsKeyboardTest, EveryStopOfTabInTheSettingsShowsWhereTheKeyboardIs)
{
    SettingsDialog *settings = open();
    ASSERT_NE(settings, nullptr);
    for (int page = 0; page < SettingsDialog::kPageCount; ++page) {
        SCOPED_TRACE(page);
        goTo(page);
        if (page == 3)
            settings->state().selectModel(settings->state().availableModels().at(0).path);
        EXPECT_EQ(stopsWithoutRing(settings), QStringList());
    }

    // The transfer dialog while a download runs, and after it failed.
    server.setDefault(
        "GET", "/slow/model.gguf",
        ScriptedReply::text(200, QByteArray(3 << 20, 'g'), "application/octet-stream").stallAfter(1 << 20));
    SettingsDialogState &state = settings->state();
    for (const char *path : {"/slow/model.gguf", "/none.gguf"}) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(QTest::qWaitFor([&state] { return !state.transferBusy(); }));
        state.setDownloadUrlText(server.urlText(QString::fromLatin1(path)));
        WorkspaceFixture::settle();
        settings->findChild<QAbstractButton *>(QStringLiteral("downloadModelButton"))->click();
        ModelTransferDialog *transfer = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            transfer = settings->findChild<ModelTransferDialog *>();
            return transfer
                   && (transfer->errorStatus()->isVisible() || transfer->percentLabel()->text() == "33%");
        }));
        EXPECT_EQ(stopsWithoutRing(transfer), QStringList());
        (transfer->errorStatus()->isVisible() ? transfer->closeButton() : transfer->cancelButton())->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return settings->findChild<ModelTransferDialog *>() == nullptr; }));
    }
}

// The dialogs, each walked round with Tab from where its keyboard starts.
TEST(KeyboardTest, EveryStopOfTabInTheDialogsShowsWhereTheKeyboardIs)
{
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    fixture.start();
    MainWindow &window = fixture.window();
    PostprocessingScreenState &state = fixture.state();
    test::TestPorts &ports = fixture.ports();
    // Each dialog runs on while the test walks it; a task dropped goes on.
    const auto launch = [](auto task) { Q_UNUSED(task); };
    struct Case {
        const char *name;
        std::function<void()> open;
    };
    const QList<Case> cases = {
        {kConfirmDialogObjectName,
         [&] {
             launch(confirmAction(&window, QStringLiteral("Удалить профиль?"),
                                  QStringLiteral("Профиль будет удалён."), QStringLiteral("Удалить")));
         }},
        {"profileEditorDialog", [&] { launch(openProfileEditor(&window, state, std::nullopt)); }},
        {kTemplateFileStepDialogName, [&] { launch(addDocxTemplate(&window, state)); }},
        {kTemplateHelpDialogName, [&] { launch(showTemplateHelpDialog(&window, state)); }},
        {kGeneralHelpObjectName, [&] { launch(openHelpDialog(&window, state)); }},
        {kTokenHelpObjectName, [&] { launch(showTokenEstimateHelpDialog(&window, state)); }},
        {kProfileHelpObjectName, [&] { launch(showProfileHelpDialog(&window, state)); }},
        {kAccessDialogObjectName,
         [&] { launch(ports.runKvorAccessDialog(QStringLiteral("Срок подписки истёк."))); }},
        {kQueueDialogObjectName, [&] { launch(ports.runQueueDialog()); }},
        {kTemplateEditorDialogName,
         [&] {
             // Through the file step, with a report chosen.
             const QString file = QDir(fixture.home()).filePath(QStringLiteral("Заключение.docx"));
             ASSERT_TRUE(QFile::copy(QStringLiteral(NUV_EDITORS_FIXTURES "/lo_report.docx"), file));
             QFile(file).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
             ports.templateFilesToChoose = {file};
             launch(addDocxTemplate(&window, state));
             QDialog *step = nullptr;
             ASSERT_TRUE(QTest::qWaitFor(
                 [&] { return (step = shownDialog(QLatin1String(kTemplateFileStepDialogName))); }));
             auto *choose = step->findChild<QAbstractButton *>(QStringLiteral("chooseFileButton"));
             auto *next = step->findChild<QAbstractButton *>(QStringLiteral("nextButton"));
             choose->click();
             ASSERT_TRUE(QTest::qWaitFor([&] { return next->isEnabled(); }));
             next->click();
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        QDialog *dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = shownDialog(QLatin1String(c.name))); }));
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
        EXPECT_EQ(stopsWithoutRing(dialog), QStringList());
        dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownDialog(QLatin1String(c.name)) == nullptr; }));
        WorkspaceFixture::settle();
    }
}

// «Обновить статус» and «Личный кабинет» are off while either's request
// runs, and Qt sends the keyboard on; when the request ends the keyboard is
// back on the button that was pressed, ringed, unless the operator moved it
// meanwhile.
TEST_F(SettingsKeyboardTest, TheCloudButtonsHaveTheKeyboardBackWhenTheirRequestEnds)
{
    SettingsDialog *settings = open();
    ASSERT_NE(settings, nullptr);
    SettingsDialogState &state = settings->state();
    goTo(1);
    struct Case {
        const char *name;
        QByteArray method;
        QByteArray path;
        bool operatorMoves; // Tab while the request runs
    };
    const Case cases[] = {
        {"Обновить статус", "GET", "/api/v1/devices/status", false},
        {"Личный кабинет", "POST", "/api/v1/auth/get-web-token", false},
        {"Обновить статус", "GET", "/api/v1/devices/status", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.operatorMoves ? ", keyboard moved" : ""));
        QAbstractButton *button = buttonNamed(settings, QString::fromUtf8(c.name));
        ASSERT_NE(button, nullptr);
        server.enqueue(c.method, c.path, ScriptedReply::json(200, {}).stallHead());
        activate(settings);
        ASSERT_TRUE(tabTo(button));
        QTest::keyClick(settings->windowHandle(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return state.cloudBusy(); }));
        WorkspaceFixture::settle();
        EXPECT_FALSE(button->isEnabled());
        QWidget *moved = nullptr;
        if (c.operatorMoves) {
            QTest::keyClick(settings->windowHandle(), Qt::Key_Tab);
            moved = QApplication::focusWidget();
            ASSERT_NE(moved, nullptr);
        }
        server.dropOpenConnections();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state.cloudBusy(); }));
        WorkspaceFixture::settle();
        if (c.operatorMoves) {
            EXPECT_EQ(QApplication::focusWidget(), moved);
        } else {
            EXPECT_TRUE(button->hasFocus());
            EXPECT_TRUE(showsFocusRing(button));
        }
    }
    test::saveScreenshot(settings, QStringLiteral("settings-kvor-keyboard-back"));
}

// Стоп on the top bar goes when the report ends, whether it was pressed or
// the report came to its end: the keyboard on it lands on «Сформировать
// отчёт», which stands for the same request, or where the panel is
// collapsed, on the connect button beside Стоп; not on the next control of
// the bar.
TEST(KeyboardTest, StopOnTheTopBarHandsTheKeyboardOnWhenTheReportEnds)
{
    HttpTestServer server;
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), interview()));
    MainWindow &window = fixture.window();
    PostprocessingScreenState &state = fixture.state();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    test::useExternalServer(fixture, server);
    ActionButton *stop = window.topBar()->stopButton();
    ActionButton *generate = window.parametersPanel()->mainButton();
    QWidget *connect = window.topBar()->connectButton();
    struct Case {
        const char *name;
        bool pressed; // else the report ends by itself
        bool panelShown;
        QWidget *lands;
    };
    const Case cases[] = {
        {"pressed", true, true, generate},
        {"ended", false, true, generate},
        {"pressed, the panel collapsed", true, false, connect},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        state.setParametersPanelVisible(c.panelShown);
        QStringList pieces;
        for (int i = 0; i < (c.pressed ? 2000 : 40); ++i)
            pieces << QStringLiteral("Фрагмент %1 отчёта. ").arg(i);
        serveReport(server, pieces, std::chrono::milliseconds(10));
        window.actions()->generate()->trigger();
        ASSERT_TRUE(QTest::qWaitFor([&] { return state.generating() && stop->isVisible(); }));
        ASSERT_TRUE(tabTo(stop));
        if (c.pressed)
            QTest::keyClick(window.windowHandle(), Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !state.generating(); }, 10000));
        WorkspaceFixture::settle();
        EXPECT_FALSE(stop->isVisible());
        EXPECT_EQ(QApplication::focusWidget(), c.lands);
        EXPECT_TRUE(showsFocusRing(c.lands));
        if (c.lands == generate)
            test::saveScreenshot(&window, QStringLiteral("workspace-keyboard-after-stop"));
    }
    state.setParametersPanelVisible(true);
    test::awaitTask(state.disconnectLlm());
}

// The names of the controls Tab walks to, starting on the first one: as
// many as expected, or fewer where the round closes early.
QStringList tabRound(QWidget *first, qsizetype count)
{
    QStringList names;
    activate(first);
    if (!tabTo(first))
        return names;
    for (QWidget *focus = first; names.size() < count; focus = QApplication::focusWidget()) {
        names << QAccessible::queryAccessibleInterface(focus)->text(QAccessible::Name);
        QTest::keyClick(first->window()->windowHandle(), Qt::Key_Tab);
        if (QApplication::focusWidget() == first)
            break;
    }
    return names;
}

// Tab walks the controls in reading order: beside the mode switcher «Добавить
// файл» comes before the search; in the settings the left column and the
// page come before the footer's buttons, and on the local server's page the
// context chips before the field beside them.
TEST(KeyboardTest, TabWalksTheMainWindowInReadingOrder)
{
    WorkspaceFixture fixture;
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), interview()));
    const QStringList expected = {QStringLiteral("Сервер Тарвел..."),
                                  QStringLiteral("Подключить"),
                                  QStringLiteral("Настройки"),
                                  QStringLiteral("Справка"),
                                  QStringLiteral("Стенограмма (1)"),
                                  QStringLiteral("Добавить файл"),
                                  QStringLiteral("Поиск"),
                                  QStringLiteral("Скопировать текст")};
    EXPECT_EQ(tabRound(fixture.window().topBar()->providerChip(), expected.size()), expected);
}

TEST_F(SettingsKeyboardTest, TabWalksTheSettingsInReadingOrder)
{
    SettingsDialog *settings = open();
    ASSERT_NE(settings, nullptr);
    goTo(2);
    const QStringList expected = {
        QStringLiteral("Закрыть"),
        QStringLiteral("Выбор сервера"),
        QStringLiteral("Сервер Тарвел..."),
        QStringLiteral("Локальный сервер"),
        QStringLiteral("Выбор модели"),
        QStringLiteral("Внешний провайдер"),
        QStringLiteral("Рабочие папки"),
        QStringLiteral("32K"),
        QStringLiteral("40K"),
        QStringLiteral("48K"),
        QStringLiteral("64K"),
        QStringLiteral("80K"),
        QStringLiteral("Размер, токенов"),
        QStringLiteral("Часть модели в RAM"),
        QStringLiteral("Хост"),
        QStringLiteral("Порт"),
        QStringLiteral("Останавливать локальный сервер"),
        QStringLiteral("Параметры запуска"),
        QStringLiteral("Сбросить к исходным"),
        QStringLiteral("Отмена"),
        QStringLiteral("Сохранить настройки"),
    };
    // One whole round: after «Сохранить настройки» Tab is back on the header.
    EXPECT_EQ(tabRound(settings->header()->closeButton(), expected.size() + 1), expected);
}

// The panel's main button, Стоп while a report runs, keeps the keyboard of
// its window while the queue dialog is over it: when the dialog's button
// has stopped the request, the keyboard is back on the main button, now
// «Сформировать отчёт», not on the window's first control.
TEST(KeyboardTest, TheMainButtonKeepsItsKeyboardThroughTheQueueDialog)
{
    HttpTestServer server;
    WorkspaceFixture fixture;
    fixture.writeProfile(QStringLiteral("Интервью"), {QStringLiteral("Опыт работы")});
    fixture.start(fixture.writeTranscript(QStringLiteral("a.nuv"), interview()));
    MainWindow &window = fixture.window();
    PostprocessingScreenState &state = fixture.state();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    test::useExternalServer(fixture, server);
    QStringList slow;
    for (int i = 0; i < 2000; ++i)
        slow << QStringLiteral("Фрагмент %1 отчёта. ").arg(i);
    serveReport(server, slow, std::chrono::milliseconds(10));
    ActionButton *main = window.parametersPanel()->mainButton();
    ASSERT_TRUE(tabTo(main));
    QTest::keyClick(window.windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return state.generating() && !state.resultText().isEmpty(); }));
    WorkspaceFixture::settle();
    ASSERT_TRUE(main->hasFocus());
    QCoro::Task<> queue = fixture.ports().runQueueDialog();
    QDialog *dialog = nullptr;
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return (dialog = shownDialog(QLatin1String(kQueueDialogObjectName))); }));
    ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
    ASSERT_TRUE(tabTo(dialog->findChild<QWidget *>(QStringLiteral("cancelProcessingButton"))));
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !state.generating(); }));
    fixture.ports().closeQueueDialog(); // as the end of the request closes it
    test::awaitTask(std::move(queue));
    activate(&window);
    WorkspaceFixture::settle();
    EXPECT_EQ(main->text(), QStringLiteral("Сформировать отчёт"));
    EXPECT_EQ(QApplication::focusWidget(), main);
    EXPECT_TRUE(showsFocusRing(main));
    test::awaitTask(state.disconnectLlm());
}

// A dialog whose keyboard starts on a button rings it from the start, since
// Return or Space would press it; the queue dialog, which comes by itself,
// starts on the dialog and presses nothing.
TEST(KeyboardTest, ADialogRingsTheButtonItsKeyboardStartsOn)
{
    HttpTestServer server;
    server.setDefault(
        "GET", "/slow/model.gguf",
        ScriptedReply::text(200, QByteArray(3 << 20, 'g'), "application/octet-stream").stallAfter(1 << 20));
    WorkspaceFixture fixture;
    {
        AppConfig config;
        config.developMode = true;
        QDir().mkpath(appStorageDirectory());
        QFile file(QDir(appStorageDirectory()).filePath(QStringLiteral("app_config.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(config.toJson().dump(2)));
    }
    fixture.start();
    MainWindow &window = fixture.window();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto launch = [](auto task) { Q_UNUSED(task); };
    const auto settings = [&window] { return window.findChild<SettingsDialog *>(); };
    struct Case {
        const char *name;
        std::function<void()> open;
        QString startsOn; // the button's name, or none: the dialog itself
    };
    const QList<Case> cases = {
        {"settingsDialog", [&] { window.actions()->settings()->trigger(); }, QStringLiteral("Закрыть")},
        {"modelTransferDialog",
         [&] {
             SettingsDialog *shown = settings();
             ASSERT_NE(shown, nullptr);
             shown->navigationEntry(3)->click();
             shown->state().setDownloadUrlText(server.urlText(QStringLiteral("/slow/model.gguf")));
             WorkspaceFixture::settle();
             shown->findChild<QAbstractButton *>(QStringLiteral("downloadModelButton"))->click();
         },
         QStringLiteral("Отмена")},
        {kConfirmDialogObjectName,
         [&] {
             launch(confirmAction(&window, QStringLiteral("Удалить профиль?"),
                                  QStringLiteral("Профиль будет удалён."), QStringLiteral("Удалить")));
         },
         QStringLiteral("Отмена")},
        {kTemplateFileStepDialogName, [&] { launch(addDocxTemplate(&window, fixture.state())); },
         QStringLiteral("Закрыть")},
        {kQueueDialogObjectName, [&] { launch(fixture.ports().runQueueDialog()); }, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.open();
        QDialog *dialog = nullptr;
        ASSERT_TRUE(QTest::qWaitFor([&] { return (dialog = shownDialog(QLatin1String(c.name))); }));
        ASSERT_TRUE(QTest::qWaitFor([&] {
            QWidget *focus = QApplication::focusWidget();
            return focus && focus->window() == dialog;
        }));
        WorkspaceFixture::settle();
        QWidget *focus = QApplication::focusWidget();
        if (c.startsOn.isEmpty()) {
            EXPECT_EQ(focus, dialog);
        } else {
            EXPECT_EQ(QAccessible::queryAccessibleInterface(focus)->text(QAccessible::Name), c.startsOn);
            EXPECT_TRUE(showsFocusRing(focus));
        }
        test::saveScreenshot(dialog, QStringLiteral("keyboard-start-%1").arg(QLatin1String(c.name)));
        // Closed below the settings, which stay open for the transfer.
        if (QString::fromLatin1(c.name) == QStringLiteral("settingsDialog"))
            continue;
        if (auto *transfer = qobject_cast<ModelTransferDialog *>(dialog))
            transfer->cancelButton()->click();
        else
            dialog->reject();
        ASSERT_TRUE(QTest::qWaitFor([&] { return shownDialog(QLatin1String(c.name)) == nullptr; }));
        if (QString::fromLatin1(c.name) == QStringLiteral("modelTransferDialog"))
            settings()->reject();
        WorkspaceFixture::settle();
    }
}

} // namespace
} // namespace nuv
