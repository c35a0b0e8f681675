// The template actions on a started workspace with real folders: the whole
// "Новый" wizard, editing in place and under a new name, refused names that
// keep the editor open, deleting, selecting, the restart on another
// document, and failures that end in the banner.

#include "base/background_work.h"
#include "editors/template_actions.h"

#include "support/qt_printers.h"
#include "support/unprivileged_run.h"
#include "template_editor_test_support.h"
#include "workspace/workspace_test_support.h"

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <functional>

namespace nuv {
namespace {

using namespace test;
using namespace std::chrono_literals;

// The wizard's dialogs played by the test.
class FakeWizardPorts : public TemplateWizardPorts {
public:
    // The file step: how many documents the operator picks in it, and
    // whether "Далее" ends it (else it is cancelled).
    struct FileStepPlan {
        int picks = 0;
        bool proceed = true;
    };
    using EditorScript = std::function<void(TemplateEditorState &)>;
    using AsyncEditorScript = std::function<QCoro::Task<>(TemplateEditorState &)>;

    QString preview;
    std::deque<bool> confirmAnswers;
    QStringList confirmations; // "title: text"
    int helpShown = 0;
    std::deque<FileStepPlan> fileStepPlans;
    QStringList fileStepNotes;  // the header note when shown and after each pick
    QStringList fileStepErrors; // error lines after picks
    std::deque<EditorScript> editorScripts;
    // Played after the script above, awaited (a save that writes).
    std::deque<AsyncEditorScript> asyncEditorScripts;
    // The editor stays open while this holds (and it has not asked to close).
    std::function<bool(const TemplateEditorState &)> holdOpen;
    QStringList editorSources;
    QStringList editorNames;
    std::optional<QString> lastEditorError;

    QCoro::Task<bool> confirm(QString title, QString text, QString) override
    {
        confirmations << title + QStringLiteral(": ") + text;
        bool answer = false;
        if (!confirmAnswers.empty()) {
            answer = confirmAnswers.front();
            confirmAnswers.pop_front();
        }
        co_return answer;
    }
    QCoro::Task<> showHelp() override
    {
        ++helpShown;
        co_return;
    }
    QCoro::Task<std::optional<QString>> runFileStep(TemplateFileStep &step) override
    {
        FileStepPlan plan;
        if (!fileStepPlans.empty()) {
            plan = fileStepPlans.front();
            fileStepPlans.pop_front();
        }
        fileStepNotes << step.headerNote();
        for (int i = 0; i < plan.picks; ++i) {
            co_await step.pick();
            fileStepNotes << step.headerNote();
            if (step.errorText())
                fileStepErrors << *step.errorText();
        }
        std::optional<QString> chosen;
        if (plan.proceed && step.canProceed())
            chosen = step.currentPath();
        co_return chosen;
    }
    QCoro::Task<> runEditor(TemplateEditorState &editor) override
    {
        editorSources << editor.sourcePath();
        editorNames << editor.name();
        bool closed = false;
        const auto connection =
            QObject::connect(&editor, &TemplateEditorState::closeRequested, [&closed] { closed = true; });
        if (!editorScripts.empty()) {
            EditorScript script = std::move(editorScripts.front());
            editorScripts.pop_front();
            script(editor);
        }
        if (!asyncEditorScripts.empty()) {
            AsyncEditorScript script = std::move(asyncEditorScripts.front());
            asyncEditorScripts.pop_front();
            co_await script(editor);
        }
        // The save writes with the editor open: it stays until that ends.
        for (int i = 0; !closed && (editor.saving() || (holdOpen && holdOpen(editor))) && i < 5000; ++i)
            co_await QCoro::sleepFor(1ms);
        QObject::disconnect(connection);
        lastEditorError = editor.errorText();
    }
    QString previewFolder() override
    {
        QDir().mkpath(preview);
        return nativePath(preview); // as the platform's own folder is named
    }
};

class TemplateActionsTest : public WorkspaceTest {
protected:
    FakeWizardPorts wizard;
    std::unique_ptr<TemplateActions> actions;

    void SetUp() override
    {
        WorkspaceTest::SetUp();
        wizard.preview = path("preview");
        start();
        actions = std::make_unique<TemplateActions>(*state, wizard);
    }
    void TearDown() override
    {
        actions.reset();
        WorkspaceTest::TearDown();
    }

    QString templates() const { return storage() + "/docx_templates"; }
    QStringList templateFiles() const
    {
        return QDir(templates())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }
    QStringList listed() const
    {
        QStringList names;
        for (const DocxTemplateInfo &info : state->templates())
            names << info.name + (info.isBase ? "*" : "") + (info.hasQuestions ? "?" : "");
        return names;
    }
    QString selectedName() const
    {
        return state->selectedTemplate() ? state->selectedTemplate()->name : QString();
    }
    QString configuredTemplate() const
    {
        const OrderedJson config = readConfig();
        const OrderedJson ui = config.value("ui", OrderedJson::object());
        return ui.value("docx_template_file_path", OrderedJson()).is_string()
                   ? QString::fromStdString(ui["docx_template_file_path"].get<std::string>())
                   : QString();
    }

    // A report of five lines outside the templates folder.
    QString report(const QString &name = QStringLiteral("Отчет.docx"))
    {
        return writeParagraphs(path(name), {QStringLiteral("Шапка"), QStringLiteral("Вопросы здесь"),
                                            QStringLiteral("Результаты здесь"), QStringLiteral("Еще текст"),
                                            QStringLiteral("Подпись")});
    }

    // A template in the folder, listed and selected.
    QString installTemplate(const QString &name, std::optional<DocxBlockRange> questions = std::nullopt)
    {
        const QString file = saveTemplateFile(
            state->templateService(), {templates(), report(), {name, {2, 2}, questions}, std::nullopt});
        awaitTask(state->loadDocxTemplates());
        awaitTask(actions->selectDocxTemplate(file));
        // The chosen template's style sample is read on the file work's
        // pool; under Windows the file cannot be removed while it is read.
        waitForBackgroundWork();
        return file;
    }
};

TEST_F(TemplateActionsTest, NewTemplateFromALibreOfficeReport)
{
    const QString source = path("Заключение.docx");
    ASSERT_TRUE(QFile::copy(QStringLiteral(NUV_EDITORS_FIXTURES "/lo_report.docx"), source));
    writeBytes(path("битый.docx"), "не zip");
    ports.templateFileChoices = {path("битый.docx"), source};
    wizard.fileStepPlans = {{2, true}};
    wizard.editorScripts.push_back([](TemplateEditorState &editor) {
        EXPECT_EQ(editor.name(), QStringLiteral("Заключение"));
        editor.clickLine(7);
        editor.clickLine(8);
        editor.next();
        editor.addQuestionsArea(true);
        editor.clickLine(5);
        editor.clickLine(5);
        editor.next();
        editor.setName(QStringLiteral("  Заключение специалиста "));
        editor.save();
    });
    awaitTask(actions->addDocxTemplate());

    EXPECT_EQ(wizard.fileStepNotes,
              (QStringList{"файл не выбран", "файл не выбран", "Заключение.docx · 10 строк"}));
    EXPECT_EQ(wizard.fileStepErrors,
              QStringList{"DOCX поврежден, зашифрован или имеет неподдерживаемую структуру."});
    EXPECT_EQ(wizard.editorSources, QStringList{source});
    EXPECT_EQ(templateFiles(), (QStringList{"base_template.docx", "заключение_специалиста.docx"}));
    EXPECT_EQ(listed(), (QStringList{"base_template*?", "заключение_специалиста?"}));
    EXPECT_EQ(selectedName(), QStringLiteral("заключение_специалиста"));
    EXPECT_EQ(configuredTemplate(), paths::normalize(templates() + "/заключение_специалиста.docx"));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Шаблон сохранен и готов к использованию."));
    EXPECT_EQ(state->errorBanner(), std::nullopt);
    const DocxTemplateInspection saved =
        state->templateService().inspect(templates() + "/заключение_специалиста.docx", true);
    EXPECT_EQ(saved.resultsRange, (DocxBlockRange{7, 8}));
    EXPECT_EQ(saved.questionsRange, (DocxBlockRange{5, 5}));
}

TEST_F(TemplateActionsTest, CancellingTheFileStepEndsNew)
{
    ports.templateFileChoices = {report()};
    wizard.fileStepPlans = {{1, false}};
    awaitTask(actions->addDocxTemplate());
    EXPECT_TRUE(wizard.editorSources.isEmpty());
    EXPECT_EQ(templateFiles(), QStringList{"base_template.docx"});
    EXPECT_EQ(state->infoBanner(), std::nullopt);
}

// Why the Windows dialog did not open shows in the file step, which stands
// over the main window: its banner would be hidden behind the step.
TEST_F(TemplateActionsTest, ADialogNoticeShowsInTheFileStep)
{
    const QString notice =
        QStringLiteral("Окно Windows для выбора файла не открылось: PowerShell не выполнил "
                       "сценарий окна, вместо него открыто окно программы.");
    ports.templateDialogNotice = notice;
    wizard.fileStepPlans = {{1, false}}; // Qt's own dialog cancelled in turn
    awaitTask(actions->addDocxTemplate());
    EXPECT_EQ(ports.templateFileDialogs, 1);
    EXPECT_EQ(wizard.fileStepErrors, QStringList{notice});
    EXPECT_EQ(state->errorBanner(), std::nullopt);
}

TEST_F(TemplateActionsTest, AnEditorClosedWithoutSavingWritesNothing)
{
    wizard.editorScripts.push_back([](TemplateEditorState &editor) { editor.clickLine(2); });
    awaitTask(actions->openDocxTemplateEditor(report(), std::nullopt));
    EXPECT_EQ(wizard.editorSources.size(), 1);
    EXPECT_EQ(templateFiles(), QStringList{"base_template.docx"});
    EXPECT_EQ(state->errorBanner(), std::nullopt);
}

TEST_F(TemplateActionsTest, EditingInPlaceAndUnderANewName)
{
    const QString file = installTemplate(QStringLiteral("Отчет"));
    wizard.editorScripts.push_back([](TemplateEditorState &editor) {
        EXPECT_EQ(editor.name(), QStringLiteral("отчет")); // the listed name, not the one once typed
        EXPECT_EQ(editor.effectiveResults(), (DocxBlockRange{2, 2}));
        editor.resetResults();
        editor.clickLine(3);
        editor.goToStep(3);
        editor.save();
    });
    awaitTask(actions->editSelectedDocxTemplate());
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Шаблон сохранен без области «Вопросы»."));
    EXPECT_EQ(templateFiles(), (QStringList{"base_template.docx", "отчет.docx"}));
    EXPECT_EQ(state->templateService().inspect(file, true).resultsRange, (DocxBlockRange{3, 2}));

    wizard.editorScripts.push_back([](TemplateEditorState &editor) {
        editor.goToStep(3);
        editor.setName(QStringLiteral("Итог"));
        editor.save();
    });
    awaitTask(actions->editSelectedDocxTemplate());
    EXPECT_EQ(templateFiles(), (QStringList{"base_template.docx", "итог.docx"}));
    EXPECT_EQ(selectedName(), QStringLiteral("итог"));
    EXPECT_EQ(configuredTemplate(), paths::normalize(templates() + "/итог.docx"));
}

TEST_F(TemplateActionsTest, RefusedNamesKeepTheEditorAndItsMarkup)
{
    const QString kept = installTemplate(QStringLiteral("Отчет"));
    const QByteArray before = readBytes(kept);
    QStringList refusals;
    wizard.editorScripts.push_back([&refusals](TemplateEditorState &editor) {
        EXPECT_EQ(editor.name(), QStringLiteral("Новый"));
        editor.clickLine(1);
        editor.clickLine(3);
        editor.goToStep(3);
        for (const char *name : {"ОТЧЕТ", "base template", "com1"}) {
            editor.setName(QString::fromUtf8(name));
            editor.save();
            refusals << editor.errorText().value_or(QString());
            EXPECT_EQ(editor.effectiveResults(), (DocxBlockRange{1, 3}));
        }
        editor.setName(QStringLiteral("Отчет 2"));
        editor.save();
    });
    awaitTask(actions->openDocxTemplateEditor(report(QStringLiteral("Новый.docx")), std::nullopt));
    EXPECT_EQ(
        refusals,
        (QStringList{"Шаблон с таким названием уже существует.",
                     "Имя base_template зарезервировано для базового шаблона.",
                     "Имя «com1» зарезервировано в Windows для устройства. Выберите другое название."}));
    EXPECT_EQ(templateFiles(), (QStringList{"base_template.docx", "отчет.docx", "отчет_2.docx"}));
    EXPECT_EQ(readBytes(kept), before);
    EXPECT_EQ(selectedName(), QStringLiteral("отчет_2"));
}

TEST_F(TemplateActionsTest, TheBaseTemplateIsNeitherEditedNorDeleted)
{
    ASSERT_TRUE(state->selectedTemplate() && state->selectedTemplate()->isBase);
    awaitTask(actions->editSelectedDocxTemplate());
    awaitTask(actions->deleteSelectedDocxTemplate());
    state->setSelectedTemplate(std::nullopt);
    awaitTask(actions->editSelectedDocxTemplate());
    awaitTask(actions->deleteSelectedDocxTemplate());
    EXPECT_TRUE(wizard.editorSources.isEmpty());
    EXPECT_TRUE(wizard.confirmations.isEmpty());
    EXPECT_EQ(templateFiles(), QStringList{"base_template.docx"});
}

TEST_F(TemplateActionsTest, DeletingAsksFirst)
{
    const QString file = installTemplate(QStringLiteral("Отчет"));
    wizard.confirmAnswers = {false};
    awaitTask(actions->deleteSelectedDocxTemplate());
    EXPECT_EQ(wizard.confirmations, QStringList{"Удалить шаблон?: Шаблон «отчет» будет удален."});
    EXPECT_TRUE(QFile::exists(file));

    wizard.confirmAnswers = {true};
    awaitTask(actions->deleteSelectedDocxTemplate());
    EXPECT_FALSE(QFile::exists(file));
    EXPECT_EQ(listed(), QStringList{"base_template*?"});
    EXPECT_EQ(selectedName(), QStringLiteral("base_template"));
    EXPECT_EQ(configuredTemplate(), paths::normalize(templates() + "/base_template.docx"));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Шаблон удален."));
}

TEST_F(TemplateActionsTest, AFailedDeletionShowsWhy)
{
    QDir().mkpath(templates() + "/папка.docx/внутри");
    state->setSelectedTemplate(
        DocxTemplateInfo{templates() + "/папка.docx", QStringLiteral("папка"), false, false});
    wizard.confirmAnswers = {true};
    awaitTask(actions->deleteSelectedDocxTemplate());
    ASSERT_TRUE(state->errorBanner());
    EXPECT_TRUE(state->errorBanner()->startsWith(QStringLiteral("Не удалось удалить шаблон: ") + templates()
                                                 + QStringLiteral("/папка.docx (")))
        << state->errorBanner()->toStdString();

    // A later deletion that succeeds replaces the failure's message.
    ASSERT_TRUE(QDir(templates() + "/папка.docx").removeRecursively());
    wizard.confirmAnswers = {true};
    awaitTask(actions->deleteSelectedDocxTemplate());
    EXPECT_EQ(state->errorBanner(), std::nullopt);
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Шаблон удален."));
}

TEST_F(TemplateActionsTest, AReadingOfTheFolderOvertakenByANewerOneStillListsWhatItFound)
{
    const QString file = saveTemplateFile(
        state->templateService(),
        {templates(), report(), {QStringLiteral("Отчет"), {2, 2}, std::nullopt}, std::nullopt});
    QCoro::Task<> older = state->loadDocxTemplates();
    QCoro::Task<> newer = state->loadDocxTemplates();
    awaitTask(std::move(older));
    QStringList listed;
    for (const DocxTemplateInfo &info : state->templates())
        listed << info.name;
    EXPECT_TRUE(listed.contains(QStringLiteral("отчет"))) << listed.join(u',').toStdString();
    awaitTask(std::move(newer));
    awaitTask(actions->selectDocxTemplate(file));
    EXPECT_EQ(selectedName(), QStringLiteral("отчет"));
}

TEST_F(TemplateActionsTest, SelectingRemembersTheChoice)
{
    const QString file = installTemplate(QStringLiteral("Отчет"));
    awaitTask(actions->selectDocxTemplate(templates() + "/base_template.docx"));
    EXPECT_EQ(selectedName(), QStringLiteral("base_template"));

    state->setErrorBanner(QStringLiteral("старая ошибка"));
    awaitTask(actions->selectDocxTemplate(templates() + "/./" + QFileInfo(file).fileName()));
    EXPECT_EQ(selectedName(), QStringLiteral("отчет"));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Выбран шаблон: отчет"));
    EXPECT_EQ(state->errorBanner(), std::nullopt);
    EXPECT_EQ(configuredTemplate(), file);

    awaitTask(actions->selectDocxTemplate(path("нет.docx")));
    awaitTask(actions->selectDocxTemplate(std::nullopt));
    EXPECT_EQ(selectedName(), QStringLiteral("отчет"));
}

TEST_F(TemplateActionsTest, HelpIsShown)
{
    awaitTask(actions->showTemplateHelpDialog());
    EXPECT_EQ(wizard.helpShown, 1);
}

TEST_F(TemplateActionsTest, ARestartOnAnotherDocumentStartsOver)
{
    const QString other = path("Другой.docx");
    writeWordDocument(
        other, paragraphXml(QStringLiteral("Другая шапка"))
                   + areaXml(QStringLiteral("polygraph.results"), paragraphXml(QStringLiteral("Итог"))));
    ports.templateFileChoices = {other};
    wizard.confirmAnswers = {true};
    wizard.fileStepPlans = {{1, true}};
    wizard.holdOpen = [](const TemplateEditorState &editor) {
        return editor.sourcePath().endsWith("Отчет.docx");
    };
    wizard.editorScripts.push_back([](TemplateEditorState &editor) {
        editor.clickLine(2);
        editor.back(); // runs on: confirmation, file step, a new document
    });
    wizard.editorScripts.push_back([](TemplateEditorState &editor) {
        // The new document's own area; nothing of the first markup.
        EXPECT_EQ(editor.effectiveResults(), (DocxBlockRange{1, 1}));
        EXPECT_EQ(editor.name(), QStringLiteral("Другой"));
        editor.goToStep(3);
        editor.save();
    });
    awaitTask(actions->openDocxTemplateEditor(report(), std::nullopt));
    EXPECT_EQ(wizard.confirmations, QStringList{"Заменить файл?: Замена файла сбросит размеченные области."});
    EXPECT_EQ(wizard.fileStepNotes, (QStringList{"Отчет.docx · 5 строк", "Другой.docx · 2 строки"}));
    EXPECT_EQ(wizard.editorSources, (QStringList{path("Отчет.docx"), other}));
    EXPECT_EQ(templateFiles(), (QStringList{"base_template.docx", "другой.docx"}));
    EXPECT_EQ(selectedName(), QStringLiteral("другой"));
}

TEST_F(TemplateActionsTest, FailuresEndInTheBanner)
{
    const QString prefix = QStringLiteral("Не удалось сохранить шаблон: ");
    {
        SCOPED_TRACE("the template's file went before the editor opened");
        const QString file = installTemplate(QStringLiteral("Отчет"));
        QFile::remove(file);
        state->setInfoBanner(QStringLiteral("прежнее"));
        awaitTask(actions->editSelectedDocxTemplate());
        EXPECT_EQ(state->errorBanner(), prefix + QStringLiteral("Выберите существующий файл DOCX."));
        EXPECT_EQ(state->infoBanner(), std::nullopt);
        EXPECT_TRUE(wizard.editorSources.isEmpty());
    }
    {
        SCOPED_TRACE("the written copy does not inspect clean: said in the editor, which stays open");
        state->setBanners(std::nullopt, std::nullopt, std::nullopt);
        writeNestedResultsReport(path("вложенная.docx"));
        bool closed = false;
        wizard.editorScripts.push_back([&closed](TemplateEditorState &editor) {
            QObject::connect(&editor, &TemplateEditorState::closeRequested, [&closed] { closed = true; });
            editor.resetResults();
            editor.clickLine(3);
            editor.goToStep(3);
            editor.save();
        });
        awaitTask(actions->openDocxTemplateEditor(path("вложенная.docx"), std::nullopt));
        EXPECT_EQ(wizard.lastEditorError,
                  prefix + QStringLiteral("Найдено несколько областей «Результаты»."));
        EXPECT_FALSE(closed);
        EXPECT_EQ(state->errorBanner(), std::nullopt);
        EXPECT_FALSE(templateFiles().contains(QStringLiteral("вложенная.docx")));
    }
}

// The case of the issue: a «Результаты» insertion point tapped inside the
// «Вопросы» area passed the editor, which closed, and the save then failed
// with the markup gone. Now the save refuses it with the editor open.
TEST_F(TemplateActionsTest, AnOverlapIsRefusedBeforeTheEditorCloses)
{
    bool closed = false;
    std::optional<DocxBlockRange> kept;
    wizard.editorScripts.push_back([&](TemplateEditorState &editor) {
        QObject::connect(&editor, &TemplateEditorState::closeRequested, [&closed] { closed = true; });
        editor.clickLine(0); // «Результаты» above line 1 for now
        editor.next();
        editor.addQuestionsArea(true);
        editor.clickLine(3);
        editor.clickLine(4); // «Вопросы» 4–5
        editor.goToStep(1);
        editor.resetResults();
        editor.clickLine(4); // «Результаты» above line 5: inside «Вопросы»
        editor.goToStep(3);
        editor.save();
        kept = editor.effectiveResults();
    });
    awaitTask(actions->openDocxTemplateEditor(report(), std::nullopt));
    EXPECT_FALSE(closed);
    EXPECT_EQ(wizard.lastEditorError,
              QStringLiteral("Области «Результаты» и «Вопросы» не должны пересекаться."));
    EXPECT_EQ(kept, (DocxBlockRange{4, 3}));
    EXPECT_EQ(templateFiles(), QStringList{"base_template.docx"});
    EXPECT_EQ(state->errorBanner(), std::nullopt);
}

TEST_F(TemplateActionsTest, TheTemplatesFolderChangesWhileTheEditorIsOpen)
{
    {
        SCOPED_TRACE("the folder vanishes: it is made again");
        wizard.editorScripts.push_back([this](TemplateEditorState &editor) {
            QDir(templates()).removeRecursively();
            editor.clickLine(2);
            editor.goToStep(3);
            editor.save();
        });
        awaitTask(actions->openDocxTemplateEditor(report(), std::nullopt));
        EXPECT_EQ(templateFiles(), (QStringList{"base_template.docx", "отчет.docx"}));
        EXPECT_EQ(state->infoBanner(), QStringLiteral("Шаблон сохранен без области «Вопросы»."));
    }
    {
        SCOPED_TRACE("a file takes the folder's place: nothing is written");
        wizard.editorScripts.push_back([this](TemplateEditorState &editor) {
            QDir(templates()).removeRecursively();
            writeBytes(templates(), "не папка");
            editor.clickLine(2);
            editor.goToStep(3);
            editor.setName(QStringLiteral("второй"));
            editor.save();
        });
        awaitTask(actions->openDocxTemplateEditor(report(), std::nullopt));
        ASSERT_TRUE(wizard.lastEditorError);
        EXPECT_EQ(wizard.lastEditorError, QStringLiteral("Не удалось сохранить шаблон: %1 (часть пути не "
                                                         "является папкой).")
                                              .arg(nativePath(templates() + "/второй.docx")));
        EXPECT_EQ(readBytes(templates()), QByteArray("не папка"));
    }
}

// Saves the editor's markup while writing into the templates folder fails,
// then, with the cause gone, once more from the same open editor.
QCoro::Task<> saveTwiceFromOneEditor(TemplateEditorState &editor, std::function<void()> unblock,
                                     std::optional<QString> *firstError, std::optional<DocxBlockRange> *kept)
{
    editor.resetResults();
    editor.clickLine(3);
    editor.goToStep(3);
    co_await editor.save();
    *firstError = editor.errorText();
    *kept = editor.effectiveResults();
    unblock();
    co_await editor.save();
}

class FailedWrites : public TemplateActionsTest, public testing::WithParamInterface<bool> {};

// A write that fails keeps the editor open with the markup and the reason;
// the operator saves again once the cause is gone. Blocked by a read-only
// folder (run as "nobody" when the suite runs as root, who writes into it
// anyway), or by a file where the staging folder goes.
TEST_P(FailedWrites, KeepTheTemplateTheEditorAndTheMarkup)
{
    const bool readOnly = GetParam();
#ifdef Q_OS_WIN
    if (readOnly)
        GTEST_SKIP() << "Windows folders have no read-only permission bits";
#else
    if (readOnly && test::runsAsRoot()) { // root writes into read-only folders
        test::runThisTestUnprivileged();
        return;
    }
#endif
    const QString file = installTemplate(QStringLiteral("Отчет"));
    const QByteArray before = readBytes(file);
    const QString blocker = templates() + "/.staging";
    if (readOnly)
        QFile::setPermissions(templates(), QFile::ReadOwner | QFile::ExeOwner);
    else
        writeBytes(blocker, "не папка");
    const auto unblock = [this, readOnly, blocker] {
        if (readOnly)
            QFile::setPermissions(templates(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        else
            QFile::remove(blocker);
    };
    std::optional<QString> firstError;
    std::optional<DocxBlockRange> kept;
    std::optional<QString> bannerMeanwhile;
    wizard.asyncEditorScripts.push_back([&](TemplateEditorState &editor) {
        return saveTwiceFromOneEditor(
            editor,
            [&] {
                bannerMeanwhile = state->errorBanner();
                EXPECT_EQ(readBytes(file), before);
                unblock();
            },
            &firstError, &kept);
    });
    awaitTask(actions->editSelectedDocxTemplate());
    unblock();
    ASSERT_TRUE(firstError);
    // The template's file and the system's reason; the staging folder is
    // the program's own business.
    EXPECT_EQ(*firstError,
              QStringLiteral("Не удалось сохранить шаблон: %1 (%2).")
                  .arg(nativePath(file), readOnly ? QStringLiteral("нет доступа")
                                                  : QStringLiteral("часть пути не является папкой")));
    EXPECT_EQ(kept, (DocxBlockRange{3, 2}));
    EXPECT_EQ(bannerMeanwhile, std::nullopt);
    // The second save from the same editor wrote the markup.
    EXPECT_EQ(state->templateService().inspect(file, true).resultsRange, (DocxBlockRange{3, 2}));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Шаблон сохранен без области «Вопросы»."));
    EXPECT_EQ(templateFiles(), (QStringList{"base_template.docx", "отчет.docx"}));
}

INSTANTIATE_TEST_SUITE_P(Causes, FailedWrites, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "ReadOnlyFolder" : "StagingFolderBlocked";
                         });

TEST_F(TemplateActionsTest, TheSampleReportUsesTheWorkspacePresentation)
{
    state->setReportPresentation(ReportPresentation::text);
    ports.now = QDateTime::fromMSecsSinceEpoch(1'760'000'000'000);
    wizard.holdOpen = [](const TemplateEditorState &editor) { return editor.previewBusy(); };
    wizard.editorScripts.push_back([](TemplateEditorState &editor) {
        editor.clickLine(2);
        editor.clickLine(3);
        editor.createAndOpenPreview();
    });
    awaitTask(actions->openDocxTemplateEditor(report(), std::nullopt));
    const QString sample = nativePath(path("preview/Отчет_пример_1760000000000.docx"));
    EXPECT_EQ(ports.openedDocuments, QStringList{sample});
    EXPECT_EQ(bodyLines(sample),
              (QStringList{"Шапка", "Вопросы здесь", "Демонстрационная тема",
                           "Пример результата обработки для проверки оформления шаблона.", "Подпись"}));
    EXPECT_EQ(wizard.lastEditorError, std::nullopt);
    EXPECT_EQ(templateFiles(), QStringList{"base_template.docx"});
}

} // namespace
} // namespace nuv
