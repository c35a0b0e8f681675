// The settings dialog driven from the main window as the operator drives it:
// "Настройки" on the top bar, the left column, typing, the provider list,
// the local server's fields, chips and reset, the model transfers against
// the scripted HTTP server, and "Сохранить настройки" with the reconnect
// that follows. Screenshots of every page go to NUV_SCREENSHOT_DIR.

#include "base/errors.h"
#include "editors/model_transfer.h"
#include "editors/settings_dialog_state.h"
#include "editors/settings_texts.h"
#include "fakes/http_test_server.h"
#include "shell/dialog_answers.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"
#include "support/screenshots.h"
#include "ui/model_transfer_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/settings_views.h"
#include "ui/ui_kit.h"
#include "ui/workspace_frame.h"
#include "workspace_fixture.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <gtest/gtest.h>

namespace nuv {
namespace {

using test::HttpTestServer;
using test::ScriptedReply;
using test::WorkspaceFixture;

// The first widget of the type under root whose accessible name is the
// text, visible ones first.
template <typename T> T *byAccessibleName(QWidget *root, const QString &name)
{
    T *hidden = nullptr;
    for (T *widget : root->findChildren<T *>()) {
        if (widget->accessibleName() != name)
            continue;
        if (widget->isVisible())
            return widget;
        hidden = hidden ? hidden : widget;
    }
    return hidden;
}

void click(QWidget *widget)
{
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isEnabled()) << widget->accessibleName().toStdString();
    QTest::mouseClick(widget, Qt::LeftButton, Qt::NoModifier, widget->rect().center());
    WorkspaceFixture::settle();
}

// Replaces the field's text with key presses, as typing does.
void typeInto(QLineEdit *edit, const QString &text)
{
    ASSERT_NE(edit, nullptr);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &release);
    }
    WorkspaceFixture::settle();
}

QLineEdit *fieldEdit(QWidget *root, const QString &label)
{
    auto *field = byAccessibleName<SettingsTextField>(root, label);
    return field ? field->lineEdit() : nullptr;
}

class SettingsDialogTest : public ::testing::Test {
protected:
    WorkspaceFixture fixture;
    HttpTestServer server;

    // The configuration the workspace starts with.
    void writeConfig(const std::function<void(AppConfig &)> &edit)
    {
        AppConfig config;
        edit(config);
        QDir().mkpath(appStorageDirectory());
        QFile file(QDir(appStorageDirectory()).filePath(QStringLiteral("app_config.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(config.toJson().dump(2)));
    }

    void writeModel(const QString &name, qint64 size)
    {
        QDir().mkpath(modelsDirectory());
        QFile file(QDir(modelsDirectory()).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size));
    }

    // "Настройки" on the top bar, found by its accessible name.
    SettingsDialog *openSettings()
    {
        auto *button = byAccessibleName<QToolButton>(&fixture.window(), QStringLiteral("Настройки"));
        EXPECT_NE(button, nullptr);
        if (button == nullptr)
            return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([this] { return dialog() != nullptr && dialog()->isVisible(); }));
        WorkspaceFixture::settle();
        return dialog();
    }

    SettingsDialog *dialog() { return fixture.window().findChild<SettingsDialog *>(); }

    void goTo(const QString &entry) { click(byAccessibleName<NavigationEntry>(dialog(), entry)); }

    bool dialogClosed()
    {
        return QTest::qWaitFor([this] { return dialog() == nullptr; });
    }
};

TEST_F(SettingsDialogTest, SavingTheExternalProviderReconnectsTheWorkspace)
{
    HttpTestServer other;
    for (HttpTestServer *peer : {&server, &other}) {
        peer->setDefault("GET", "/v1/models", ScriptedReply::json(200, {{"data", {{{"id", "qwen"}}}}}));
        peer->setDefault("POST", "/v1/chat/completions",
                         ScriptedReply::json(200, {{"choices", {{{"message", {{"content", "ok"}}}}}}}));
    }
    writeConfig([this](AppConfig &config) {
        config.llmSettings.autoConnect = true;
        config.llmSettings.provider = LlmProvider::external;
        config.llmSettings.externalServerUrl = server.urlText(QStringLiteral("/v1"));
        config.llmSettings.externalModel = QStringLiteral("qwen");
    });
    fixture.start();
    ASSERT_TRUE(QTest::qWaitFor([this] { return fixture.state().llmReady(); }));

    SettingsDialog *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    EXPECT_TRUE(settings->navigationEntry(0)->isCurrent());
    EXPECT_EQ(settings->header()->title(), "Настройки");

    // The provider list: the local server is locked here, which it says
    // under the list, but the choice is taken.
    auto *providers = byAccessibleName<QComboBox>(settings, QStringLiteral("Сервер обработки"));
    ASSERT_NE(providers, nullptr);
    EXPECT_EQ(providers->currentText(), "Внешний провайдер");
    providers->setFocus();
    QTest::keyClick(providers, Qt::Key_Up);
    WorkspaceFixture::settle();
    EXPECT_EQ(providers->currentText(), "Локальный сервер");
    auto *warning = settings->currentPage()->findChild<InlineStatus *>();
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->message(),
              "Не удалось выполнить проверку системы: библиотека не найдена или недоступна.");
    test::saveScreenshot(settings, QStringLiteral("settings-server-selection-warning"));
    QTest::keyClick(providers, Qt::Key_Down);
    WorkspaceFixture::settle();
    EXPECT_EQ(providers->currentText(), "Внешний провайдер");
    EXPECT_FALSE(warning->isVisible());
    test::saveScreenshot(settings, QStringLiteral("settings-server-selection"));

    goTo(QStringLiteral("Внешний провайдер"));
    EXPECT_EQ(settings->currentPage()->objectName(), "externalProviderPage");
    EXPECT_EQ(fieldEdit(settings, QStringLiteral("URL сервера"))->text(),
              server.urlText(QStringLiteral("/v1")));
    typeInto(fieldEdit(settings, QStringLiteral("URL сервера")), other.urlText(QStringLiteral("/v1")));
    typeInto(fieldEdit(settings, QStringLiteral("Модель")), QStringLiteral("qwen-2"));
    typeInto(fieldEdit(settings, QStringLiteral("API key")), QStringLiteral("ключ-1"));
    auto *key = byAccessibleName<SettingsTextField>(settings, QStringLiteral("API key"));
    EXPECT_EQ(key->lineEdit()->echoMode(), QLineEdit::Password);
    test::saveScreenshot(settings, QStringLiteral("settings-external-provider"));
    EXPECT_EQ(fixture.state().llmSettings().externalModel, "qwen"); // nothing saved yet

    click(byAccessibleName<QPushButton>(settings, QStringLiteral("Сохранить настройки")));
    ASSERT_TRUE(dialogClosed());

    const LocalLlmSettings &saved = fixture.state().llmSettings();
    EXPECT_EQ(saved.provider, LlmProvider::external);
    EXPECT_EQ(saved.externalModel, "qwen-2");
    EXPECT_EQ(saved.apiKey, "ключ-1");
    // The reconnect goes to the new server.
    ASSERT_TRUE(QTest::qWaitFor([&] { return other.requestsTo("/v1/chat/completions").size() == 1; }));
    ASSERT_TRUE(QTest::qWaitFor([this] { return fixture.state().llmReady(); }));
    EXPECT_EQ(other.requestsTo("/v1/chat/completions").first().header("authorization"), "Bearer ключ-1");
}

TEST_F(SettingsDialogTest, LockedPagesShowTheirReasonAndStayClosed)
{
    fixture.start(); // the capability library is missing here
    SettingsDialog *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    NavigationEntry *local = byAccessibleName<NavigationEntry>(settings, QStringLiteral("Локальный сервер"));
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(local->isLocked());

    click(local);

    EXPECT_TRUE(settings->navigationEntry(0)->isCurrent());
    EXPECT_TRUE(settings->lockNotice()->isVisible());
    EXPECT_EQ(settings->lockNotice()->message(),
              "Не удалось выполнить проверку системы: библиотека не найдена или недоступна.");
    EXPECT_EQ(settings->lockNotice()->kind(), StatusKind::error);
    test::saveScreenshot(settings, QStringLiteral("settings-locked-notice"));

    // "Отмена" closes without touching the workspace.
    click(byAccessibleName<QPushButton>(settings, QStringLiteral("Отмена")));
    EXPECT_TRUE(dialogClosed());
}

TEST_F(SettingsDialogTest, CloudAndFolderPages)
{
    // The scripted server plays the cloud service for a device already
    // registered.
    server.setDefault("GET", "/api/v1/devices/status",
                      ScriptedReply::json(200, {{"device_id", "dev-1"},
                                                {"subscription_status", "active"},
                                                {"subscription_expires_at", "2026-03-31T09:00:00Z"},
                                                {"requests_limit", 200},
                                                {"requests_used", 57},
                                                {"tokens_used", 0}}));
    writeConfig([this](AppConfig &config) { config.kvorBaseUrl = server.urlText(); });
    fixture.start();
    test::awaitTask(
        fixture.state().secretStore().write(QStringLiteral("kvor.device_id"), QStringLiteral("dev-1")));
    test::awaitTask(
        fixture.state().secretStore().write(QStringLiteral("kvor.device_token"), QStringLiteral("tok-1")));
    SettingsDialog *settings = openSettings();
    ASSERT_NE(settings, nullptr);

    goTo(QStringLiteral("Сервер Тарвел..."));
    QWidget *page = settings->currentPage();
    EXPECT_EQ(page->objectName(), "kvorPage");
    EXPECT_FALSE(page->findChild<QWidget *>(QStringLiteral("kvorStatusBox"))->isVisible()); // no status yet
    click(byAccessibleName<QPushButton>(settings, QStringLiteral("Обновить статус")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return page->findChild<QWidget *>(QStringLiteral("kvorStatusBox"))->isVisible(); }));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return byAccessibleName<QPushButton>(page, "Обновить статус")->isEnabled(); }));
    EXPECT_NE(byAccessibleName<QLabel>(page, QStringLiteral("Подписка активна")), nullptr);
    EXPECT_NE(byAccessibleName<QLabel>(page, QStringLiteral("Запросов использовано: 57 из 200")), nullptr);
    EXPECT_EQ(page->findChild<QProgressBar *>(QStringLiteral("kvorUsage"))->value(), 285);
    EXPECT_TRUE(byAccessibleName<QPushButton>(settings, QStringLiteral("Личный кабинет"))->isEnabled());
    auto *statusError = page->findChild<InlineStatus *>(QStringLiteral("kvorStatusError"));
    ASSERT_NE(statusError, nullptr);
    EXPECT_FALSE(statusError->isVisible());
    test::saveScreenshot(settings, QStringLiteral("settings-kvor"));

    // The service does not answer: the page says so in place of the old status.
    server.enqueue("GET", "/api/v1/devices/status", ScriptedReply::json(503, {}));
    click(byAccessibleName<QPushButton>(settings, QStringLiteral("Обновить статус")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return statusError->isVisible(); }));
    EXPECT_EQ(statusError->message(), QStringLiteral("Не удалось получить статус. Сервер КВОР перегружен. "
                                                     "Попробуйте через несколько минут."));
    EXPECT_FALSE(page->findChild<QWidget *>(QStringLiteral("kvorStatusBox"))->isVisible());
    test::saveScreenshot(settings, QStringLiteral("settings-kvor-no-answer"));

    goTo(QStringLiteral("Рабочие папки"));
    auto *results = settings->currentPage()->findChild<ReadOnlySetting *>(QStringLiteral("resultsFolder"));
    auto *transcripts =
        settings->currentPage()->findChild<ReadOnlySetting *>(QStringLiteral("transcriptFolder"));
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(results->value(), settings->state().resultsFolderLabel());
    EXPECT_TRUE(transcripts->value().startsWith("Не выбрана"));
    test::saveScreenshot(settings, QStringLiteral("settings-folders"));

    // Header close: no result, nothing saved.
    click(settings->header()->closeButton());
    EXPECT_TRUE(dialogClosed());
}

#ifdef Q_OS_WIN
// A folder dialog asked for in the settings whose Windows window does not
// open (a PowerShell that runs no script): Qt's own opens in its place, and
// why shows in the settings dialog, where the operator is, not in the main
// window's banner behind it.
TEST_F(SettingsDialogTest, AWindowsDialogThatDoesNotOpenIsExplainedInTheSettings)
{
    QTemporaryDir tools;
    ASSERT_TRUE(
        QFile::copy(QStringLiteral(NUV_FAKE_TOOL_PATH), tools.filePath(QStringLiteral("powershell.exe"))));
    const test::ScopedEnv path("PATH", tools.path()); // prints nothing and ends well
    fixture.start();
    SettingsDialog *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    goTo(QStringLiteral("Рабочие папки"));
    bool replaced = false;
    test::answerNextDialog([&replaced](QFileDialog *dialog) {
        replaced = true;
        dialog->reject();
    });
    click(settings->currentPage()->findChild<QPushButton *>(QStringLiteral("changeResultsFolderButton")));
    // The notice comes first, Qt's dialog right after it.
    EXPECT_TRUE(QTest::qWaitFor([&] { return replaced; }, 20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->fileDialogNotice()->isVisible(); }, 20000));
    EXPECT_EQ(
        settings->fileDialogNotice()->message(),
        QStringLiteral("Окно Windows для выбора папки не открылось: PowerShell не выполнил сценарий окна, "
                       "вместо него открыто окно программы."));
    EXPECT_EQ(fixture.state().errorBanner(), std::nullopt);
    test::saveScreenshot(settings, QStringLiteral("settings-folders-dialog-notice"));
    click(settings->header()->closeButton());
    EXPECT_TRUE(dialogClosed());
}
#endif

TEST_F(SettingsDialogTest, LocalServerFieldsChipsAndReset)
{
    writeConfig([](AppConfig &config) { config.developMode = true; });
    fixture.start();
    SettingsDialog *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    goTo(QStringLiteral("Локальный сервер"));
    QWidget *page = settings->currentPage();
    ASSERT_EQ(page->objectName(), "localServerPage");
    auto *preview = page->findChild<QLabel *>(QStringLiteral("commandLinePreview"));
    EXPECT_FALSE(preview->isVisible()); // collapsed whenever the page opens
    EXPECT_TRUE(page->findChild<QPushButton *>(QStringLiteral("contextChip49152"))->isChecked());

    click(byAccessibleName<QPushButton>(page, QStringLiteral("80K")));
    EXPECT_EQ(fieldEdit(page, QStringLiteral("Размер, токенов"))->text(), "81920");
    EXPECT_FALSE(page->findChild<QLabel *>(QStringLiteral("largeContextWarning"))->isVisible());
    typeInto(fieldEdit(page, QStringLiteral("Размер, токенов")), QStringLiteral("98304"));
    EXPECT_TRUE(page->findChild<QLabel *>(QStringLiteral("largeContextWarning"))->isVisible());
    typeInto(fieldEdit(page, QStringLiteral("Порт")), QStringLiteral("70000"));
    auto *port = byAccessibleName<SettingsTextField>(page, QStringLiteral("Порт"));
    EXPECT_EQ(port->errorText(), "1–65535");
    typeInto(fieldEdit(page, QStringLiteral("Хост")), QString());
    EXPECT_EQ(byAccessibleName<SettingsTextField>(page, QStringLiteral("Хост"))->errorText(), "Укажите");
    click(byAccessibleName<ToggleSwitch>(page, QStringLiteral("Часть модели в RAM")));
    click(page->findChild<QPushButton *>(QStringLiteral("launchParametersToggle")));
    EXPECT_TRUE(preview->isVisible());
    // "70000" passed through "7000" while typed, which was taken.
    EXPECT_TRUE(
        preview->text().startsWith("llama-server --model <модель не выбрана> --host 127.0.0.1 --port 7000 "
                                   "--ctx-size 98304"))
        << preview->text().toStdString();
    EXPECT_TRUE(preview->text().endsWith(" -cmoe"));
    test::saveScreenshot(settings, QStringLiteral("settings-local-server"));

    // "Сбросить к исходным" asks first.
    click(byAccessibleName<QPushButton>(page, QStringLiteral("Сбросить к исходным")));
    QDialog *confirmation = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        confirmation = settings->findChild<QDialog *>(QLatin1String(kConfirmDialogObjectName));
        return confirmation != nullptr && confirmation->isVisible();
    }));
    test::saveScreenshot(confirmation, QStringLiteral("settings-local-server-reset"));
    // All three lines of the question are shown whole.
    for (QLabel *label : confirmation->findChildren<QLabel *>())
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
    click(byAccessibleName<QPushButton>(confirmation, QStringLiteral("Сбросить")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return fieldEdit(page, QStringLiteral("Порт"))->text() == "8888"; }));
    EXPECT_EQ(fieldEdit(page, QStringLiteral("Размер, токенов"))->text(), "49152");
    EXPECT_EQ(fieldEdit(page, QStringLiteral("Хост"))->text(), "127.0.0.1");
    EXPECT_EQ(port->errorText(), std::nullopt);
    EXPECT_TRUE(page->findChild<QPushButton *>(QStringLiteral("contextChip49152"))->isChecked());
    EXPECT_FALSE(byAccessibleName<ToggleSwitch>(page, QStringLiteral("Часть модели в RAM"))->isChecked());

    // Moving away and back keeps the page's texts.
    typeInto(fieldEdit(page, QStringLiteral("Порт")), QStringLiteral("9123"));
    goTo(QStringLiteral("Выбор сервера"));
    goTo(QStringLiteral("Локальный сервер"));
    EXPECT_EQ(fieldEdit(page, QStringLiteral("Порт"))->text(), "9123");

    click(byAccessibleName<QPushButton>(settings, QStringLiteral("Сохранить настройки")));
    ASSERT_TRUE(dialogClosed());
    EXPECT_EQ(fixture.state().appConfig().llmServerConfig.port, 9123);
}

TEST_F(SettingsDialogTest, ModelPageDownloadsWithAProgressDialog)
{
    writeConfig([](AppConfig &config) { config.developMode = true; });
    writeModel(QStringLiteral("b.gguf"), 3000000000);
    writeModel(QStringLiteral("A.gguf"), 734003200);
    const qint64 size = 3 << 20;
    server.enqueue(
        "GET", "/slow/model.gguf",
        ScriptedReply::text(200, QByteArray(size, 'g'), "application/octet-stream").stallAfter(1 << 20));
    server.enqueue("GET", "/fast/qwen.gguf",
                   ScriptedReply::text(200, QByteArray(size, 'q'), "application/octet-stream"));
    fixture.start();
    SettingsDialog *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    goTo(QStringLiteral("Выбор модели"));
    QWidget *page = settings->currentPage();
    ASSERT_EQ(page->objectName(), "modelSelectionPage");
    auto *models = page->findChild<QComboBox *>(QStringLiteral("modelBox"));
    ASSERT_EQ(models->count(), 2);
    EXPECT_EQ(models->itemText(0), "A.gguf · 700 МБ");
    EXPECT_EQ(models->currentIndex(), -1);
    EXPECT_EQ(models->placeholderText(), "Выберите модель");
    EXPECT_FALSE(byAccessibleName<QPushButton>(page, QStringLiteral("Удалить файл"))->isEnabled());
    EXPECT_EQ(fieldEdit(page, QStringLiteral("Ссылка на файл модели"))->text(), defaultModelDownloadUrl());
    test::saveScreenshot(settings, QStringLiteral("settings-model"));

    // A stalled download, watched and cancelled.
    typeInto(fieldEdit(page, QStringLiteral("Ссылка на файл модели")),
             server.urlText(QStringLiteral("/slow/model.gguf")));
    click(byAccessibleName<QPushButton>(page, QStringLiteral("Загрузить модель")));
    ModelTransferDialog *transfer = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        transfer = settings->findChild<ModelTransferDialog *>();
        return transfer != nullptr && transfer->percentLabel()->text() == "33%";
    }));
    EXPECT_EQ(transfer->sizeLabel()->text(), "1 МБ из 3 МБ");
    EXPECT_EQ(transfer->progressBar()->maximum(), 1000);
    EXPECT_EQ(transfer->progressBar()->value(), 333);
    EXPECT_TRUE(transfer->speedLabel()->text().startsWith("Скорость: ")
                || transfer->speedLabel()->text() == "Подключение…");
    EXPECT_TRUE(byAccessibleName<TextButton>(page, QStringLiteral("Загрузить модель"))->busy());
    test::saveScreenshot(transfer, QStringLiteral("settings-model-transfer"));
    click(transfer->cancelButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->findChild<ModelTransferDialog *>() == nullptr; }));
    EXPECT_FALSE(QFileInfo::exists(QDir(modelsDirectory()).filePath("model.gguf.part")));
    EXPECT_FALSE(QFileInfo::exists(QDir(modelsDirectory()).filePath("model.gguf")));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return byAccessibleName<QPushButton>(page, "Загрузить модель")->isEnabled(); }));

    // A failed one: the error and "Закрыть".
    typeInto(fieldEdit(page, QStringLiteral("Ссылка на файл модели")),
             server.urlText(QStringLiteral("/none.gguf")));
    click(byAccessibleName<QPushButton>(page, QStringLiteral("Загрузить модель")));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        transfer = settings->findChild<ModelTransferDialog *>();
        return transfer != nullptr && transfer->errorStatus()->isVisible();
    }));
    EXPECT_EQ(transfer->errorStatus()->message(), "Сервер вернул код 404.");
    EXPECT_FALSE(transfer->cancelButton()->isVisible());
    test::saveScreenshot(transfer, QStringLiteral("settings-model-transfer-error"));
    click(transfer->closeButton());
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->findChild<ModelTransferDialog *>() == nullptr; }));
    // The page stays busy until the link is stored, after the dialog is gone.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return byAccessibleName<QPushButton>(page, "Загрузить модель")->isEnabled(); }));

    // A complete one: selected, with its message.
    typeInto(fieldEdit(page, QStringLiteral("Ссылка на файл модели")),
             server.urlText(QStringLiteral("/fast/qwen.gguf")));
    click(byAccessibleName<QPushButton>(page, QStringLiteral("Загрузить модель")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return models->count() == 3 && models->currentIndex() == 2; }));
    EXPECT_EQ(models->currentText(), "qwen.gguf · 3 МБ");
    auto *status = page->findChild<InlineStatus *>(QStringLiteral("downloadStatus"));
    EXPECT_EQ(status->message(), "Модель загружена и выбрана.");
    EXPECT_TRUE(byAccessibleName<QPushButton>(page, QStringLiteral("Удалить файл"))->isEnabled());
    test::saveScreenshot(settings, QStringLiteral("settings-model-downloaded"));

    // Deleting it asks first.
    click(byAccessibleName<QPushButton>(page, QStringLiteral("Удалить файл")));
    QDialog *confirmation = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        confirmation = settings->findChild<QDialog *>(QLatin1String(kConfirmDialogObjectName));
        return confirmation != nullptr && confirmation->isVisible();
    }));
    click(byAccessibleName<QPushButton>(confirmation, QStringLiteral("Удалить")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return models->count() == 2; }));
    EXPECT_EQ(models->currentIndex(), -1);
    EXPECT_EQ(page->findChild<InlineStatus *>(QStringLiteral("modelNotice"))->message(),
              "Модель удалена. Выберите новую модель для запуска.");
    EXPECT_EQ(fixture.state().warningBanner(), "Модель удалена. Выберите новую модель для запуска.");
}

// The transfer dialog's error line, whole: its text has the height its
// wrapped lines need, no line is wider than the dialog, and all of it lies
// inside the dialog, above "Закрыть".
void expectErrorShownWhole(ModelTransferDialog *dialog)
{
    QWidget *text = nullptr;
    for (QWidget *widget : dialog->errorStatus()->findChildren<QWidget *>()) {
        if (widget->accessibleDescription() == QStringLiteral("Сообщение"))
            text = widget;
    }
    ASSERT_NE(text, nullptr);
    const std::string message = dialog->errorStatus()->message().toStdString();
    EXPECT_GE(text->height(), text->heightForWidth(text->width())) << message;
    EXPECT_LE(text->minimumSizeHint().width(), text->width()) << message;
    const QRect shown(text->mapTo(dialog, QPoint(0, 0)), text->size());
    EXPECT_TRUE(dialog->rect().contains(shown)) << message;
    const QRect close(dialog->closeButton()->mapTo(dialog, QPoint(0, 0)), dialog->closeButton()->size());
    EXPECT_TRUE(dialog->rect().contains(close));
    EXPECT_LE(shown.bottom(), close.top());
}

QCoro::Task<> failingTransfer(QString message, QString path, QString osError)
{
    if (path.isEmpty())
        throw Exception(message);
    throw FileSystemException(message, path, osError);
    co_return;
}

TEST_F(SettingsDialogTest, TheTransferDialogShowsALongErrorWhole)
{
    fixture.start();
    struct Case {
        const char *screen;
        QString message;
        QString path;
        QString osError;
    };
    const QList<Case> cases = {
        {"settings-model-transfer-error-disk-full",
         QStringLiteral("Не удалось записать файл в папку моделей"),
         QStringLiteral("/home/examiner/.local/share/nuv_vudozorad/models/"
                        "Qwen2.5-14B-Instruct-abliterated-v2-Q4_K_M-imatrix-calibrated.gguf.part"),
         QStringLiteral("No space left on device")},
        {"settings-model-transfer-error-windows-path",
         QStringLiteral("Не удалось переименовать загруженный файл"),
         QStringLiteral("C:\\Users\\examiner\\AppData\\Roaming\\nuv_vudozorad\\models\\"
                        "MetaLlama3.1_8B_Instruct_Q4_K_M_imatrix_calibrated_by_examiner_team.gguf.part"),
         QStringLiteral("Access is denied.")},
        {"settings-model-transfer-error-certificate",
         QStringLiteral("Не удалось подключиться к серверу: Ошибка защищённого соединения: The issuer "
                        "certificate of a locally looked up certificate could not be found. The "
                        "certificate is self-signed, and untrusted."),
         {},
         {}},
        {"settings-model-transfer-error-cut-short",
         QStringLiteral("Загрузка прервана: получено 1 073 741 824 байт из 8 589 934 592 (соединение "
                        "оборвалось до конца ответа). Файл модели не сохранён."),
         {},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.screen);
        const Case failure = c;
        ModelTransfer transfer(QStringLiteral("Загрузка модели"), QStringLiteral("model.gguf"),
                               [failure](std::shared_ptr<TransferContext>) {
                                   return failingTransfer(failure.message, failure.path, failure.osError);
                               });
        ModelTransferDialog dialog(transfer, &fixture.window());
        dialog.show();
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.errorStatus()->isVisible(); }));
        WorkspaceFixture::settle();
        EXPECT_TRUE(dialog.errorStatus()->message().startsWith(c.message.left(20)));
        expectErrorShownWhole(&dialog);
        test::saveScreenshot(&dialog, QString::fromLatin1(c.screen));
        transfer.dismiss();
    }
}

TEST_F(SettingsDialogTest, ALockedModelPageShowsItsPlaceholder)
{
    fixture.start();
    SettingsDialog *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    // Reached through the state, the way a locked page would look.
    auto *placeholder = settings->findChild<QWidget *>(QStringLiteral("lockedPlaceholder"));
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->findChild<InlineStatus *>(QStringLiteral("lockReason"))->message(),
              "Не удалось выполнить проверку системы: библиотека не найдена или недоступна.");
}

TEST_F(SettingsDialogTest, AFailedSaveStaysOpenWithTheDraft)
{
    fixture.start();
    SettingsDialog *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    goTo(QStringLiteral("Внешний провайдер"));
    typeInto(fieldEdit(settings, QStringLiteral("URL сервера")), QStringLiteral("http://typed.example/v1"));
    // The configuration file's name is taken by a folder: the write fails.
    const QString configFile = QDir(appStorageDirectory()).filePath(QStringLiteral("app_config.json"));
    QFile::remove(configFile);
    ASSERT_TRUE(QDir().mkpath(configFile + QStringLiteral("/keep")));

    click(byAccessibleName<QPushButton>(settings, QStringLiteral("Сохранить настройки")));

    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->saveStatus()->isVisible(); }));
    EXPECT_TRUE(settings->saveStatus()->message().startsWith("Не удалось сохранить настройки: "));
    EXPECT_TRUE(settings->isVisible());
    EXPECT_EQ(fieldEdit(settings, QStringLiteral("URL сервера"))->text(), "http://typed.example/v1");
    test::saveScreenshot(settings, QStringLiteral("settings-save-failed"));
    click(byAccessibleName<QPushButton>(settings, QStringLiteral("Отмена")));
    EXPECT_TRUE(dialogClosed());
}

// The secure store cannot be read: the page says so beside the key field,
// and a key typed in cannot be saved, which the save says.
TEST_F(SettingsDialogTest, TheKeyFieldSaysWhenTheSecureStoreCannotBeReached)
{
    fixture.secrets().setFailReads(true);
    fixture.secrets().setFailWrites(true);
    fixture.start();
    SettingsDialog *settings = openSettings();
    ASSERT_NE(settings, nullptr);
    goTo(QStringLiteral("Внешний провайдер"));
    auto *note = settings->currentPage()->findChild<InlineStatus *>(QStringLiteral("apiKeyNote"));
    ASSERT_NE(note, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return note->isVisible() && note->kind() == StatusKind::warning; }));
    EXPECT_EQ(note->message(),
              "Сохраненный ключ доступа не прочитан: системное хранилище ключей недоступно.");
    typeInto(fieldEdit(settings, QStringLiteral("API key")), QStringLiteral("ключ-1"));
    click(byAccessibleName<QPushButton>(settings, QStringLiteral("Сохранить настройки")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return settings->saveStatus()->isVisible(); }));
    EXPECT_EQ(settings->saveStatus()->message(),
              "Не удалось сохранить ключ доступа: системное хранилище ключей недоступно.");
    test::saveScreenshot(settings, QStringLiteral("settings-external-key-store-unreachable"));
    click(byAccessibleName<QPushButton>(settings, QStringLiteral("Отмена")));
    EXPECT_TRUE(dialogClosed());
}

} // namespace
} // namespace nuv
