// The profile actions on a started workspace with real profile files and a
// real configuration file: the editor's follow-up, selecting and deleting.

#include "editors/profile_actions.h"

#include "base/errors.h"
#include "support/qt_printers.h"
#include "workspace/workspace_test_support.h"

namespace nuv::test {
namespace {

// An answer that is there at once, for dialogs played by the test (the
// lambdas below do their work and return it, so no lambda is a coroutine).
QCoro::Task<bool> readyAnswer(bool value)
{
    // The bool is taken by value, so the coroutine frame holds its own copy and the task does not
    // depend on the lambda that made it.
    co_return value;
}

// The outcome of an action shows in three places that must agree: the profile list and selection
// held by the state, the files in the profiles folder, and the path stored in the configuration
// file. The helpers below read each of them.
class ProfileActionsTest : public WorkspaceTest {
public:
    QString profiles() const { return storage() + "/processing_profiles"; }
    // A profile's path as the workspace names it.
    QString profileFile(const QString &fileName) const { return nativePath(profiles() + u'/' + fileName); }

    // Reads the configuration file again on each call, so a test sees what reached the disk and
    // not what the state holds in memory. A null or other value that is no string gives an empty
    // QString.
    QString configuredProfile() const
    {
        const OrderedJson config = readConfig();
        // The reference points into config, so config has to stay a named local for as long as
        // value is used.
        const OrderedJson &value = config["ui"]["processing_profile_file_path"];
        return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString();
    }

    // Keeps the order of the state's list, so comparing the result checks the sorting as well as
    // the names.
    QStringList loadedNames() const
    {
        QStringList names;
        for (const ProcessingProfile &profile : state->profiles())
            names << profile.name;
        return names;
    }

    // A dialog that runs the operator's edits, then presses "Сохранить
    // профиль" (or cancels when save is false).
    static profiles::EditorDialog dialog(std::function<void(ProfileEditorState &)> edit, bool save = true,
                                         bool *shown = nullptr)
    {
        // Edit and save are copied into the lambda, but shown is a bare pointer: the caller's bool
        // has to live until the dialog has run.
        return [edit, save, shown](ProfileEditorState &editor) {
            if (shown)
                *shown = true;
            edit(editor);
            // The short circuit matters: with save false, editor.save() is not called and no file
            // is touched. A save refused by a check also gives false, so the caller of the dialog
            // cannot tell it from a cancel.
            return readyAnswer(save && editor.save());
        };
    }

    static ConfirmAction answer(bool yes, QStringList *asked)
    {
        // Each question is recorded as one string, "title|text|word", before the answer is given,
        // so the list also counts the questions. The list belongs to the test and must outlive the
        // action.
        return [yes, asked](QString title, QString text, QString word) {
            asked->append(title + u'|' + text + u'|' + word);
            return readyAnswer(yes);
        };
    }
};

TEST_F(ProfileActionsTest, SavedNewProfileIsReloadedSelectedAndCounted)
{
    writeProfile("a.json", "Анкета", {"Тема"});
    start();
    ASSERT_EQ(state->selectedProfile()->name, QStringLiteral("Анкета"));
    // Taken before the editor opens, as the baseline for the growth that the long annotation must
    // cause.
    const qint64 promptBefore = state->estimatedPromptTokens();
    int updates = 0;
    QObject::connect(state.get(), &PostprocessingScreenState::changed, [&] { ++updates; });

    auto edit = [](ProfileEditorState &editor) {
        EXPECT_TRUE(editor.isNew());
        // The blanks around the name check trimming along the whole way: the list shows
        // "Расследование" and the file is called "расследование.json", in lower case.
        editor.setName("  Расследование ");
        editor.setTopicName(editor.drafts()[0], "Долги");
        // A note of 3000 letters makes the new profile's prompt clearly larger than the first
        // one's, so the estimate can pass the margin of 1000 only if it was computed for the new
        // selection.
        editor.setTopicNote(editor.drafts()[0], QString(3000, QChar(u'д')));
    };
    // With std::nullopt the editor opens for a new profile, although "Анкета" is selected at this
    // moment.
    awaitTask(profiles::openEditor(*state, std::nullopt, dialog(edit)));

    const QString saved = profileFile("расследование.json");
    EXPECT_EQ(loadedNames(), (QStringList{"Анкета", "Расследование"}));
    ASSERT_TRUE(state->selectedProfile());
    EXPECT_EQ(state->selectedProfile()->path, saved);
    EXPECT_EQ(configuredProfile(), saved);
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Профиль сохранен."));
    EXPECT_GT(state->estimatedPromptTokens(), promptBefore + 1000);
    // Only some update is required. The number of signals along the way is not part of the
    // contract.
    EXPECT_GT(updates, 0);
}

TEST_F(ProfileActionsTest, CancelledEditorChangesNothingAndDoesNotReload)
{
    const QString file = writeProfile("a.json", "Анкета", {"Тема"});
    start();
    // The raw bytes are kept, so even a rewrite with the same content in another layout would be
    // noticed.
    const QByteArray before = [&] {
        QFile f(file);
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }();
    // A file that appears meanwhile shows only after a reload.
    writeProfile("b.json", "Бета", {"Тема"});
    // An earlier message is put in place so that a follow-up that wrongly reported a save would
    // overwrite it.
    state->setInfoBanner(QStringLiteral("прежнее"));

    bool shown = false;
    auto edit = [](ProfileEditorState &editor) {
        editor.setName("Другое");
        editor.setTopicName(editor.drafts()[0], "Совсем другое");
        editor.addTopic();
    };
    awaitTask(profiles::openEditor(*state, state->selectedProfile(), dialog(edit, false, &shown)));
    // Without this check the test would also pass if the editor had not been opened at all.
    EXPECT_TRUE(shown);

    // A save refused by a check counts as cancel as well.
    auto invalid = [](ProfileEditorState &editor) { editor.setName(" "); };
    // Here the dialog does press save, but a name of blanks is refused, so editor.save() returns
    // false and the dialog answers as for a cancel.
    awaitTask(profiles::openEditor(*state, state->selectedProfile(), dialog(invalid)));

    // "Бета" is on the disk by now, so its absence from the list shows that neither of the two
    // dialogs led to a reload.
    EXPECT_EQ(loadedNames(), QStringList{"Анкета"});
    EXPECT_EQ(state->selectedProfile()->path, file);
    EXPECT_EQ(state->infoBanner(), QStringLiteral("прежнее"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
}

TEST_F(ProfileActionsTest, RenameSelectsTheProfileUnderItsNewName)
{
    const QString old = writeProfile("старый.json", "Старый", {"А", "Б"});
    writeProfile("другой.json", "Другой", {"В"});
    start();
    // The old path has to be the configured one before the rename, otherwise the later check could
    // not show that the stored path moved along with the file.
    awaitTask(profiles::select(*state, old));
    ASSERT_EQ(configuredProfile(), old);

    auto edit = [](ProfileEditorState &editor) {
        EXPECT_EQ(editor.topicCount(), 2);
        editor.setName("Ёмкий");
        // Swaps the two cards, so "А", "Б" becomes "Б", "А". The topics compared after the reload
        // show that the order was written too.
        editor.moveDown(0);
    };
    awaitTask(profiles::openEditor(*state, state->selectedProfile(), dialog(edit)));

    const QString renamed = profileFile("ёмкий.json");
    EXPECT_FALSE(QFile::exists(old));
    EXPECT_EQ(loadedNames(), (QStringList{"Другой", "Ёмкий"}));
    ASSERT_TRUE(state->selectedProfile());
    EXPECT_EQ(state->selectedProfile()->path, renamed);
    EXPECT_EQ(state->selectedProfile()->topics,
              (QList<ProcessingTopic>{{QStringLiteral("Б"), {}}, {QStringLiteral("А"), {}}}));
    EXPECT_EQ(configuredProfile(), renamed);
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Профиль сохранен."));
}

TEST_F(ProfileActionsTest, SelectingTakesTheSamePathOnlyAndSavesTheChoice)
{
    const QString a = writeProfile("a.json", "Альфа", {"Тема"});
    // The topic of 2000 letters makes this profile's prompt longer than that of "Альфа", so the
    // estimate must rise once it is selected.
    const QString b = writeProfile("b.json", "Бета", {QString(2000, QChar(u'б'))});
    start();
    ASSERT_EQ(state->selectedProfile()->path, a);
    // All the banners get a known state first: the selection is expected to clear the error, leave
    // the warning and fill the empty info banner.
    state->setBanners(QStringLiteral("ошибка"), QStringLiteral("предупреждение"), std::nullopt);
    const qint64 promptBefore = state->estimatedPromptTokens();

    // None and unknown paths change nothing.
    awaitTask(profiles::select(*state, std::nullopt));
    awaitTask(profiles::select(*state, profileFile("missing.json")));
    EXPECT_EQ(state->selectedProfile()->path, a);
    EXPECT_EQ(state->errorBanner(), QStringLiteral("ошибка"));

    // Another spelling of the same path selects it.
    awaitTask(profiles::select(*state, profiles() + "/./sub/../b.json"));
    // The given path, "/./sub/../b.json", reduces to "/b.json" by its text alone; this test
    // creates no folder "sub". The state then holds the path in the form of its own list, not as
    // it was passed in.
    ASSERT_EQ(state->selectedProfile()->path, b);
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Выбран профиль обработки: Бета"));
    EXPECT_FALSE(state->errorBanner());
    EXPECT_EQ(state->warningBanner(), QStringLiteral("предупреждение"));
    EXPECT_EQ(configuredProfile(), b);
    // The configuration in memory must follow the file, or the next save made from it would bring
    // the old path back.
    EXPECT_EQ(state->appConfig().processingProfileFilePath, b);
    EXPECT_GT(state->estimatedPromptTokens(), promptBefore);
}

TEST_F(ProfileActionsTest, FailedConfigurationSaveOfASelectionReachesTheCaller)
{
    writeProfile("a.json", "Альфа", {"Тема"});
    const QString b = writeProfile("b.json", "Бета", {"Тема"});
    start();
    // The configuration file cannot be replaced: a folder stands in its place.
    QFile::remove(storage() + "/app_config.json");
    // The inner folder "x" keeps app_config.json from being an empty folder, which could be
    // removed more easily to make room for the file.
    QDir().mkpath(storage() + "/app_config.json/x");
    // Unlike a failed deletion, which ends in the error banner, a failed save leaves select() as
    // an exception and passes through awaitTask.
    EXPECT_THROW(awaitTask(profiles::select(*state, b)), FileSystemException);
    // The selection is made before the configuration is written and is not taken back when the
    // write fails.
    EXPECT_EQ(state->selectedProfile()->path, b);
}

TEST_F(ProfileActionsTest, DeletingAsksThenSelectsTheFirstRemainingProfile)
{
    const QString a = writeProfile("a.json", "Альфа", {"Тема"});
    const QString b = writeProfile("b.json", "Бета", {"Тема"});
    start();
    // Selects the second profile, so that falling back to the first one after the deletion is a
    // visible change.
    awaitTask(profiles::select(*state, b));

    QStringList asked;
    awaitTask(profiles::deleteSelected(*state, answer(false, &asked)));
    // The list holds exactly one entry, so the refused deletion asked once. The text names the
    // selected profile, not its file.
    EXPECT_EQ(asked,
              QStringList{QStringLiteral("Удалить профиль?|Удалить профиль \"Бета\"? Файл профиля будет "
                                         "удален из папки приложения.|Удалить")});
    EXPECT_TRUE(QFile::exists(b));
    EXPECT_EQ(state->selectedProfile()->path, b);

    awaitTask(profiles::deleteSelected(*state, answer(true, &asked)));
    EXPECT_FALSE(QFile::exists(b));
    EXPECT_EQ(loadedNames(), QStringList{"Альфа"});
    EXPECT_EQ(state->selectedProfile()->path, a);
    EXPECT_EQ(configuredProfile(), a);
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Профиль удален."));

    // The last one: nothing selected, the stored path cleared.
    awaitTask(profiles::deleteSelected(*state, answer(true, &asked)));
    EXPECT_TRUE(state->profiles().isEmpty());
    EXPECT_FALSE(state->selectedProfile());
    // Read directly instead of through configuredProfile(), which would give the same empty string
    // for a null as for any other value that is no string.
    EXPECT_TRUE(readConfig()["ui"]["processing_profile_file_path"].is_null());

    // Nothing selected: not even a question.
    const qsizetype questions = asked.size();
    awaitTask(profiles::deleteSelected(*state, answer(true, &asked)));
    EXPECT_EQ(asked.size(), questions);
}

TEST_F(ProfileActionsTest, DeletionFailuresGoToTheErrorBanner)
{
    const QString a = writeProfile("a.json", "Альфа", {"Тема"});
    start();
    state->setInfoBanner(QStringLiteral("прежнее"));
    QStringList asked;

    // Stands in for the removal of the file and throws with the path it was given, so the banner
    // can be checked against the path of the selected profile.
    auto failing = [](const QString &path) {
        throw FileSystemException(QStringLiteral("Не удалось удалить файл профиля."), path,
                                  "Access is denied");
    };
    awaitTask(profiles::deleteSelected(*state, answer(true, &asked), failing));
    // The banner is built from the parts of the exception: its path goes into the text and "Access
    // is denied" becomes "нет доступа".
    EXPECT_EQ(state->errorBanner(),
              QStringLiteral("Не удалось удалить файл профиля: %1 (нет доступа).").arg(a));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("прежнее"));
    EXPECT_TRUE(QFile::exists(a));

    // The file vanished meanwhile and the folder cannot be listed again.
    state->setErrorBanner(std::nullopt);
    QDir(profiles()).removeRecursively();
    // A plain file now has the folder's name, so the folder can neither be listed nor created
    // again.
    writeFile(profiles(), "not a folder");
    awaitTask(profiles::deleteSelected(*state, answer(true, &asked)));
    // The file itself is already gone, so what gets reported is the trouble with the folder, and
    // no successful deletion is announced.
    EXPECT_TRUE(state->errorBanner()->startsWith(QStringLiteral("Не удалось создать папку профилей: ")));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("прежнее"));
}

// A newer outcome replaces an older one: a successful deletion takes the
// place of an earlier failure's message.
TEST_F(ProfileActionsTest, ASuccessfulDeletionReplacesAnEarlierFailure)
{
    const QString a = writeProfile("a.json", "Альфа", {"Тема"});
    writeProfile("b.json", "Бета", {"Тема"});
    start();
    QStringList asked;
    auto failing = [](const QString &path) {
        throw FileSystemException(QStringLiteral("Не удалось удалить файл профиля."), path,
                                  "Access is denied");
    };
    awaitTask(profiles::deleteSelected(*state, answer(true, &asked), failing));
    ASSERT_TRUE(state->errorBanner());

    // No removal function is passed this time, so the real one runs on the same profile, which is
    // still selected after the failure.
    awaitTask(profiles::deleteSelected(*state, answer(true, &asked)));
    EXPECT_FALSE(QFile::exists(a));
    EXPECT_EQ(state->errorBanner(), std::nullopt);
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Профиль удален."));
}

// A follow-up that waited does not cover a message that came meanwhile:
// the transcript added while the saved profile's selection was being
// written keeps its message.
TEST_F(ProfileActionsTest, ALateFollowUpLeavesANewerMessage)
{
    writeProfile("a.json", "Альфа", {"Тема"});
    const QString transcript = writeTranscript("t.nuv", {utterance("1", QStringLiteral("Вопрос"))});
    start();
    // A configuration write that holds the queue of writes, so the editor's
    // follow-up waits behind it.
    secrets.holdWrites = true;
    // The changed key gives this save something to write to the secrets, which is where the write
    // is being held.
    const AppConfig withKey = state->appConfig().copyWith(
        {.llmSettings = state->appConfig().llmSettings.copyWith({.apiKey = "k"})});
    // The task is kept and not awaited: QCoro tasks start at once, so the write has already
    // reached the hold by the next line.
    QCoro::Task<> heldWrite = state->saveConfigQuietly(withKey);
    ASSERT_EQ(secrets.heldWrites, 1);

    auto edit = [](ProfileEditorState &editor) {
        editor.setName("Новый");
        editor.setTopicName(editor.drafts()[0], "Долги");
    };
    // Not awaited either. The dialog answers at once and the file is saved, while the follow-up
    // stays pending behind the held write.
    QCoro::Task<> followUp = profiles::openEditor(*state, std::nullopt, dialog(edit));
    // Runs to its end while the follow-up is still waiting, so its message is the newer one of the
    // two.
    awaitTask(state->addSourcePaths({transcript}));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Добавлено файлов: 1."));

    // The release has to come before the two awaits, since both tasks depend on the held write and
    // would otherwise not finish.
    secrets.releaseWrites();
    awaitTask(std::move(heldWrite));
    awaitTask(std::move(followUp));
    // Only the message gives way: the reload and the selection of the new profile still take
    // effect.
    EXPECT_EQ(state->selectedProfile()->name, QStringLiteral("Новый"));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Добавлено файлов: 1."));

    // With nothing in between, the follow-up reports the save.
    awaitTask(profiles::openEditor(*state, state->selectedProfile(), dialog([](ProfileEditorState &) {})));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Профиль сохранен."));
}

TEST_F(ProfileActionsTest, ADisposedWorkspaceIsLeftAlone)
{
    const QString a = writeProfile("a.json", "Альфа", {"Тема"});
    start();
    // Disposes the state while the question is open and then agrees, so the action must look at
    // the state again after the answer and before it removes the file.
    ConfirmAction disposeFirst = [this](QString, QString, QString) {
        state->dispose();
        return readyAnswer(true);
    };
    awaitTask(profiles::deleteSelected(*state, disposeFirst));
    EXPECT_TRUE(QFile::exists(a));
    EXPECT_FALSE(state->infoBanner());

    // Closed while the editor was open: the file is written, nothing else.
    auto edit = [](ProfileEditorState &editor) {
        editor.setName("Новый");
        editor.setTopicName(editor.drafts()[0], "Тема");
    };
    // The state is already disposed here. The dialog still runs and saves through the editor, but
    // the list is not reloaded and no message is set.
    awaitTask(profiles::openEditor(*state, std::nullopt, dialog(edit)));
    EXPECT_TRUE(QFile::exists(profileFile("новый.json")));
    EXPECT_EQ(loadedNames(), QStringList{"Альфа"});
    EXPECT_FALSE(state->infoBanner());
}

} // namespace
} // namespace nuv::test
