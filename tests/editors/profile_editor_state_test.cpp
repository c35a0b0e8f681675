// The profile editor's drafts, list operations, checks and save on real
// files in a temporary profiles folder.

#include "editors/profile_editor_state.h"

#include "base/app_json.h"
#include "base/errors.h"
#include "support/await_task.h"
#include "support/native_path.h"
#include "support/qt_printers.h"
#include "support/unprivileged_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace nuv::test {
namespace {

namespace text = profile_editor_text;

// The two texts of one card as typed, blanks included, in contrast to the ProcessingTopic values
// that are expected in the file.
struct Card {
    QString name;
    QString note;
};

// A file that cannot be opened gives the same empty result as an empty file, so callers compare
// with content they know is not empty.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// An answer that is there at once (the confirmations below are plain
// lambdas that do their work and return it).
QCoro::Task<bool> readyAnswer(bool value)
{
    // The value is copied into the coroutine frame, so a later change of the test's own variable
    // does not alter an answer already given.
    co_return value;
}

// Each test gets its own temporary folder, removed with the fixture, and no workspace: the editor
// is driven directly through its methods.
class ProfileEditorStateTest : public ::testing::Test {
public:
    QTemporaryDir root;
    // Depends on root, so it must be declared after it: members are initialized in the order of
    // declaration. This is only a path, and the folder does not exist yet when a test begins.
    QString folder = root.filePath(QStringLiteral("profiles"));

    // A profile's path as the editor names it.
    QString profilePath(const QString &fileName) const { return nativePath(folder + u'/' + fileName); }

    // A profile file on disk, as the workspace would have loaded it.
    ProcessingProfile writeProfile(const QString &fileName, const QString &name,
                                   const QList<ProcessingTopic> &topics)
    {
        // The profile is written and then read back, so a test hands the editor what the reader
        // makes of the file, not the values it passed in.
        ProcessingProfile profile{profilePath(fileName), name, topics};
        writeProcessingProfileFile(profile.path, profile);
        return readProcessingProfileFile(profile.path);
    }

    // Without arguments this opens an editor for a new profile with the real file operations.
    // Tests of failures pass a set in which one operation is replaced.
    std::unique_ptr<ProfileEditorState> editor(std::optional<ProcessingProfile> profile = std::nullopt,
                                               ProfileFileOperations files = ProfileFileOperations::real())
    {
        return std::make_unique<ProfileEditorState>(std::move(profile), folder, std::move(files));
    }

    // Types a name and cards into an open editor. Cards are added but not removed: a new editor
    // has one blank card, so three given cards add two, while surplus cards of an opened profile
    // would keep their texts.
    static void fill(ProfileEditorState &state, const QString &name, const QList<Card> &cards)
    {
        state.setName(name);
        while (state.topicCount() < cards.size())
            state.addTopic();
        for (int i = 0; i < cards.size(); ++i) {
            state.setTopicName(state.drafts()[i], cards[i].name);
            state.setTopicNote(state.drafts()[i], cards[i].note);
        }
    }

    // Lists files only, sorted by name, so a subfolder does not show up. A folder that does not
    // exist gives an empty list, which lets tests check that nothing was written.
    QStringList folderEntries() const { return QDir(folder).entryList(QDir::Files, QDir::Name); }
};

TEST_F(ProfileEditorStateTest, OpensWithTheProfileOrOneBlankCard)
{
    auto fresh = editor();
    EXPECT_EQ(fresh->title(), QStringLiteral("Новый профиль обработки"));
    EXPECT_TRUE(fresh->name().isEmpty());
    ASSERT_EQ(fresh->topicCount(), 1);
    EXPECT_TRUE(fresh->drafts()[0]->name.isEmpty() && fresh->drafts()[0]->note.isEmpty());
    EXPECT_EQ(fresh->topicsHeading(), QStringLiteral("Список проверочных тем (1)"));
    EXPECT_FALSE(fresh->errorText());

    // A profile without topics also opens with one card, so the operator has a place to type.
    auto empty = editor(writeProfile("empty.json", "Пустой", {}));
    EXPECT_EQ(empty->title(), QStringLiteral("Редактирование профиля"));
    EXPECT_EQ(empty->name(), QStringLiteral("Пустой"));
    EXPECT_EQ(empty->topicCount(), 1);

    // Texts stand as read, blanks around them included.
    QDir().mkpath(folder);
    QFile raw(profilePath("full.json"));
    ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
    // Written by hand so that the blanks are sure to be in the file. The second topic has no
    // "note" at all, which the reader must accept.
    raw.write(R"({"version": 2, "name": " Скрининг ", "topics": [{"name": "  Долги ", "note": " сумма "},
                 {"name": "Суды"}]})");
    // Closing flushes the text to the disk; the reader opens the file by its name on the next
    // line.
    raw.close();
    auto full = editor(readProcessingProfileFile(raw.fileName()));
    ASSERT_EQ(full->topicCount(), 2);
    EXPECT_EQ(full->name(), QStringLiteral(" Скрининг "));
    EXPECT_EQ(full->drafts()[0]->name, QStringLiteral("  Долги "));
    EXPECT_EQ(full->drafts()[0]->note, QStringLiteral(" сумма "));
    // The title trims the wording for display, while the draft above keeps "  Долги " as it was
    // read.
    EXPECT_EQ(full->cardTitle(0), QStringLiteral("Тема 1 · Долги"));
    EXPECT_EQ(full->cardTitle(1), QStringLiteral("Тема 2 · Суды"));
    // The index counts from zero, so 4 gives "Тема 5". A wording of blanks and line breaks counts
    // as none, and the separator is dropped with it.
    EXPECT_EQ(ProfileEditorState::cardTitle(4, QStringLiteral(" \n ")), QStringLiteral("Тема 5"));
}

// What closing the editor would throw away: any difference from the
// profile as opened, and nothing once the texts are back as they were.
TEST_F(ProfileEditorStateTest, ChangesAreWhatDiffersFromTheOpenedProfile)
{
    // Two topics, one with an annotation and one without, give each kind of edit below something
    // to act on.
    const ProcessingProfile profile = writeProfile("a.json", "Анкета", {{"Долги", "сумма"}, {"Суды", ""}});
    const struct {
        const char *name;
        std::function<void(ProfileEditorState &)> edit;
        bool changed;
    } cases[] = {
        {"nothing", [](ProfileEditorState &) {}, false},
        {"name", [](ProfileEditorState &e) { e.setName("Анкета 2"); }, true},
        {"name typed back",
         [](ProfileEditorState &e) {
             e.setName("x");
             e.setName("Анкета");
         },
         false},
        {"annotation", [](ProfileEditorState &e) { e.setTopicNote(e.drafts()[1], "решение"); }, true},
        {"a blank card added", [](ProfileEditorState &e) { e.addTopic(); }, true},
        {"moved", [](ProfileEditorState &e) { e.moveDown(0); }, true},
        {"moved back",
         [](ProfileEditorState &e) {
             // The second call takes the card back from position 1 to 0, so the order matches the
             // opened profile again.
             e.moveDown(0);
             e.moveUp(1);
         },
         false},
        {"card removed", [](ProfileEditorState &e) { e.removeTopic(1); }, true},
    };
    for (const auto &c : cases) {
        // Each case opens its own editor on the same profile, so the edits do not add up.
        auto state = editor(profile);
        c.edit(*state);
        EXPECT_EQ(state->hasChanges(), c.changed) << c.name;
    }
    // A new profile opens with one blank card: that is no change.
    auto fresh = editor();
    EXPECT_FALSE(fresh->hasChanges());
    fresh->setTopicName(fresh->drafts()[0], "Долги");
    EXPECT_TRUE(fresh->hasChanges());
}

TEST_F(ProfileEditorStateTest, MovesKeepTheDraftsAndTheArrowsFollowThePosition)
{
    auto state = editor();
    // With a single card both ends of the list are the same position, so neither arrow is
    // available.
    EXPECT_FALSE(state->canMoveUp(0));
    EXPECT_FALSE(state->canMoveDown(0));

    fill(*state, "П", {{"А", ""}, {"Б", ""}, {"В", ""}});
    // The pointers stand for the cards themselves. Comparing them later shows that a move reorders
    // the drafts and does not copy texts between them.
    const TopicDraftPtr a = state->drafts()[0];
    const TopicDraftPtr c = state->drafts()[2];
    int changes = 0;
    QObject::connect(state.get(), &ProfileEditorState::listChanged, [&] { ++changes; });

    EXPECT_FALSE(state->canMoveUp(0));
    EXPECT_TRUE(state->canMoveDown(0));
    EXPECT_TRUE(state->canMoveUp(2));
    EXPECT_FALSE(state->canMoveDown(2));

    state->moveDown(0);
    // The order goes from А, Б, В to Б, А, В with the first move and to Б, В, А with this one.
    state->moveUp(2);
    EXPECT_EQ(state->drafts(), (QList<TopicDraftPtr>{state->drafts()[0], c, a}));
    // Only the first and the third card were kept as pointers, so the one now in front is
    // recognized by its text.
    EXPECT_EQ(state->drafts()[0]->name, QStringLiteral("Б"));
    // The number in a title comes from the position: "А" opened as card 1 and is card 3 now.
    EXPECT_EQ(state->cardTitle(2), QStringLiteral("Тема 3 · А"));
    EXPECT_EQ(changes, 2);

    // Out of range or at the ends: nothing moves.
    state->moveUp(0);
    state->moveDown(2);
    state->moveDown(-1);
    // Calls that move nothing also send no signal, so the count stays at the two real moves.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(state->drafts()[2], a);
}

TEST_F(ProfileEditorStateTest, DeletingAsksOnlyForCardsWithText)
{
    auto state = editor();
    // Four kinds of card: empty, annotation only, wording only, and one with nothing but a blank
    // and a line break.
    fill(*state, "П", {{"", ""}, {"", "  только аннотация"}, {"Тема", ""}, {" ", "\n"}});
    // Held by pointer, since positions shift as soon as a card in front is deleted.
    const TopicDraftPtr noteOnly = state->drafts()[1];
    const TopicDraftPtr named = state->drafts()[2];

    QStringList asked;
    bool answer = false;
    // Captures by reference, so setting answer to true further down changes what this same
    // function replies.
    ConfirmAction confirm = [&](QString title, QString body, QString word) {
        asked << title + u'|' + body + u'|' + word;
        return readyAnswer(answer);
    };

    // Blank cards (also blanks only) go without a question.
    awaitTask(state->deleteTopic(state->drafts()[3], confirm));
    awaitTask(state->deleteTopic(state->drafts()[0], confirm));
    EXPECT_TRUE(asked.isEmpty());
    ASSERT_EQ(state->drafts(), (QList<TopicDraftPtr>{noteOnly, named}));

    // A card with only an annotation asks, naming its current number.
    awaitTask(state->deleteTopic(noteOnly, confirm));
    // The annotation stood on card 2, but the blank card before it is gone, so the question says
    // "тему 1". The number is taken when the question is asked.
    EXPECT_EQ(asked, QStringList{QStringLiteral("Удалить тему 1?|Заполненные формулировка и аннотация будут "
                                                "потеряны.|Удалить")});
    EXPECT_EQ(state->topicCount(), 2) << "cancelled";

    answer = true;
    awaitTask(state->deleteTopic(noteOnly, confirm));
    awaitTask(state->deleteTopic(named, confirm));
    // Three questions in all: the cancelled one, its repetition, and the one for the named card.
    EXPECT_EQ(asked.size(), 3);
    // The last card, filled or blank, leaves one blank card.
    ASSERT_EQ(state->topicCount(), 1);
    // The list is not left empty: the last card is replaced by a new draft, not by the old one
    // with its texts cleared.
    EXPECT_NE(state->drafts()[0], named);
    EXPECT_TRUE(state->drafts()[0]->name.isEmpty());
    // The direct removal, without a question, keeps the same rule of at least one card.
    state->removeTopic(0);
    EXPECT_EQ(state->topicCount(), 1);

    // A card deleted while its question was open is not deleted twice.
    state->addTopic();
    const TopicDraftPtr first = state->drafts()[0];
    state->setTopicName(first, "x");
    ConfirmAction racing = [&](QString, QString, QString) {
        // The card is removed by its current position while the question is open, and then the
        // answer is yes. deleteTopic therefore holds a draft that is no longer in the list, so the
        // position has to be looked up after the answer.
        state->removeTopic(state->indexOf(first));
        return readyAnswer(true);
    };
    awaitTask(state->deleteTopic(first, racing));
    // Two cards less the one removed by the racing function leave one.
    EXPECT_EQ(state->topicCount(), 1);
}

// The checks in their order, and what a passing card set writes.
struct SaveCase {
    // Names the case in the failure output through SCOPED_TRACE.
    const char *label;
    QString name;
    QList<Card> cards;
    std::optional<QString> error; // none: the file is written
    // Has a default, so the cases that end in an error can leave it out.
    QList<ProcessingTopic> written{};
};

TEST_F(ProfileEditorStateTest, ChecksRunInOrderAndTheFirstFailureStops)
{
    // Numbers in the messages count all cards, blank ones included, so a repetition across a blank
    // card is 1 and 3. Among Икс, Игрек, игрек, ИКС, икс the pairs 2 and 3 and 1 and 4 both clash;
    // the message names 1 and 4, because card 1 is the earliest with a repetition and card 4 its
    // first one.
    const QList<SaveCase> cases = {
        {"blank name before any topic", " \t ", {{"", "аннотация"}}, text::kNameMissing},
        {"annotation without wording among complete cards",
         "П",
         {{"Долги", "сумма"}, {"  ", "период"}, {"Суды", ""}},
         QStringLiteral("Тема 2: укажите формулировку — аннотация без неё будет потеряна.")},
        {"duplicates differ in case and blanks, blank card between",
         "П",
         {{"Употребление Наркотиков", ""}, {"", ""}, {"  употребление наркотиков ", "x"}},
         QStringLiteral("Формулировки тем 1 и 3 совпадают — темы должны быть уникальными.")},
        {"the earliest repeated card names the pair",
         "П",
         {{"Икс", ""}, {"Игрек", ""}, {"игрек", ""}, {"ИКС", ""}, {"икс", ""}},
         QStringLiteral("Формулировки тем 1 и 4 совпадают — темы должны быть уникальными.")},
        {"Cyrillic letters compared in lower case",
         "П",
         {{"ЁЛКА", ""}, {"ёлка", ""}},
         QStringLiteral("Формулировки тем 1 и 2 совпадают — темы должны быть уникальными.")},
        {"only blank cards", "П", {{"", ""}, {" ", "\n"}}, text::kNoTopics},
        {"blank cards dropped, texts trimmed, inner line breaks kept",
         "  Скрининг  ",
         {{"", ""}, {" Долги ", " сумма\nи срок "}, {"\u00a0", ""}, {"Суды", ""}},
         std::nullopt,
         {{"Долги", "сумма\nи срок"}, {"Суды", ""}}},
    };
    for (const SaveCase &c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each case without a folder, so a file found afterwards was written by this case.
        QDir(folder).removeRecursively();
        auto state = editor();
        fill(*state, c.name, c.cards);
        const QList<TopicDraftPtr> before = state->drafts();
        // validate() alone must give the same text that save() leaves in errorText() below.
        EXPECT_EQ(state->validate(), c.error);
        EXPECT_EQ(state->save(), !c.error);
        EXPECT_EQ(state->errorText(), c.error);
        // Blank cards are left out of the written file but stay in the editor, with the same
        // drafts in the same order.
        EXPECT_EQ(state->drafts(), before);
        if (c.error) {
            EXPECT_TRUE(folderEntries().isEmpty());
            EXPECT_FALSE(state->savedPath());
            EXPECT_EQ(state->name(), c.name) << "input kept";
            continue;
        }
        // "  Скрининг  " is trimmed for the stored name and also put in lower case for the file
        // name.
        ASSERT_EQ(folderEntries(), QStringList{"скрининг.json"});
        EXPECT_EQ(state->savedPath(), profilePath("скрининг.json"));
        const ProcessingProfile saved = readProcessingProfileFile(profilePath("скрининг.json"));
        EXPECT_EQ(saved.name, QStringLiteral("Скрининг"));
        // The blank cards are gone, the one holding a no-break space among them, and "сумма\nи
        // срок" keeps its inner line break.
        EXPECT_EQ(saved.topics, c.written);
    }
}

TEST_F(ProfileEditorStateTest, SavedFileHasTheApplicationsJsonForm)
{
    auto state = editor();
    // In the file name the blank and the quote before "А" become a single underscore and the
    // closing quote leaves nothing: "проверка_а.json". The name inside the file keeps its quotes.
    fill(*state, "Проверка \"А\"", {{"Тема", "строка\\путь"}});
    bool savedSignal = false;
    QObject::connect(state.get(), &ProfileEditorState::saved, [&] { savedSignal = true; });
    ASSERT_TRUE(state->save());
    EXPECT_TRUE(savedSignal);
    // Compares bytes, so the indent of two spaces, the order of the keys, Cyrillic as plain UTF-8
    // and the missing line break at the end all count. The one backslash of the note is doubled by
    // JSON.
    EXPECT_EQ(readBytes(profilePath("проверка_а.json")), QByteArray(R"({
  "version": 2,
  "name": "Проверка \"А\"",
  "topics": [
    {
      "name": "Тема",
      "note": "строка\\путь"
    }
  ]
})"));
}

TEST_F(ProfileEditorStateTest, NamesThatMakeAnExistingFileNameClash)
{
    const ProcessingProfile existing =
        writeProfile("скрининг_кандидата.json", "Скрининг кандидата", {{"А", ""}});
    const QByteArray before = readBytes(existing.path);

    // Another spelling of the same file name, and a name of forbidden
    // characters against "profil.json".
    writeProfile("profil.json", "Без названия", {{"Б", ""}});
    // Case, runs of blanks, a tab and a colon all lead to "скрининг_кандидата.json". A name with
    // no usable character leads to "profil.json", whose owner has a quite different name: the
    // clash is about files, not about titles.
    for (const QString &name :
         {QStringLiteral("  СКРИНИНГ   кандидата "), QStringLiteral("Скрининг\tкандидата"),
          QStringLiteral("Скрининг:кандидата"), QStringLiteral("<>?*|")}) {
        SCOPED_TRACE(name.toStdString());
        auto state = editor();
        fill(*state, name, {{"Новая тема", "заметка"}});
        EXPECT_FALSE(state->save());
        EXPECT_EQ(state->errorText(), QStringLiteral("Профиль с таким названием уже существует."));
        EXPECT_FALSE(state->savedPath());
        // A refused save leaves the typed texts in place, so the operator can change the name and
        // try again.
        EXPECT_EQ(state->drafts()[0]->note, QStringLiteral("заметка"));
    }
    EXPECT_EQ(readBytes(existing.path), before);
    // No further file appeared under a variant of the name.
    EXPECT_EQ(folderEntries(), (QStringList{"profil.json", "скрининг_кандидата.json"}));
}

TEST_F(ProfileEditorStateTest, EditingUnderTheSameFileNameOverwritesItsOwnFile)
{
    const ProcessingProfile profile = writeProfile("скрининг.json", "Скрининг", {{"А", ""}});
    auto state = editor(profile);
    // The new spelling gives "скрининг.json" again. That file exists, but it is the one this
    // editor opened, so it does not count as taken.
    fill(*state, "  СКРИНИНГ ", {{"Б", "x"}});
    ASSERT_TRUE(state->save()) << state->errorText().value_or("").toStdString();
    EXPECT_EQ(state->savedPath(), profile.path);
    EXPECT_EQ(folderEntries(), QStringList{"скрининг.json"});
    const ProcessingProfile saved = readProcessingProfileFile(profile.path);
    // The name in the file takes the new spelling, although the path stays the same.
    EXPECT_EQ(saved.name, QStringLiteral("СКРИНИНГ"));
    EXPECT_EQ(saved.topics, (QList<ProcessingTopic>{{"Б", "x"}}));
}

TEST_F(ProfileEditorStateTest, RenameWritesTheNewFileAndDeletesTheOldOne)
{
    const ProcessingProfile profile = writeProfile("старый.json", "Старый", {{"А", "а"}});
    const ProcessingProfile other = writeProfile("занятый.json", "Занятый", {{"Б", ""}});

    auto state = editor(profile);
    // The name belongs to another profile's file, so this rename must stop before either file is
    // touched.
    fill(*state, "Занятый", {{"А", "а"}});
    EXPECT_FALSE(state->save());
    EXPECT_EQ(state->errorText(), text::kNameTaken);
    EXPECT_EQ(folderEntries(), (QStringList{"занятый.json", "старый.json"}));
    EXPECT_EQ(readProcessingProfileFile(other.path).name, QStringLiteral("Занятый"));

    // The same editor goes on after the refusal, with its cards still filled in.
    state->setName("Новый");
    ASSERT_TRUE(state->save());
    EXPECT_EQ(state->savedPath(), profilePath("новый.json"));
    // The old file is gone and the other profile's file is still there.
    EXPECT_EQ(folderEntries(), (QStringList{"занятый.json", "новый.json"}));
    EXPECT_EQ(readProcessingProfileFile(profilePath("новый.json")).topics,
              (QList<ProcessingTopic>{{"А", "а"}}));
    // The error line stays until a later failure replaces it.
    EXPECT_EQ(state->errorText(), text::kNameTaken);
}

// A file the list leaves out (damaged, of another version, a folder) still
// takes its name: the message names it, so the operator can find it.
TEST_F(ProfileEditorStateTest, AFileTheListLeavesOutIsNamedWhenItTakesTheName)
{
    // The files are written directly and not through writeProfile(), so the folder has to be made
    // first.
    QDir().mkpath(folder);
    const std::pair<const char *, QByteArray> files[] = {
        {"сломанный.json", "{\"version\": 2, \"name\": \"Сломан"},
        {"старый.json", "{\"version\": 1, \"name\": \"Старый\", \"topics\": []}"},
        {"пустой.json", {}},
    };
    // The file object goes out of scope at the end of each round, which closes it and brings the
    // bytes to the disk before the editor looks.
    for (const auto &[fileName, bytes] : files) {
        QFile raw(profilePath(fileName));
        ASSERT_TRUE(raw.open(QIODevice::WriteOnly));
        raw.write(bytes);
    }
    // A folder with a profile's file name takes that name just as a file does.
    QDir().mkpath(profilePath("папка.json"));
    for (const char *name : {"Сломанный", "Старый", "Пустой", "Папка"}) {
        SCOPED_TRACE(name);
        auto state = editor();
        fill(*state, QString::fromUtf8(name), {{"А", ""}});
        EXPECT_FALSE(state->save());
        // The expected path follows the rule for file names: "Сломанный" gives "сломанный.json".
        const QString file = profilePath(QString::fromUtf8(name).toLower() + QStringLiteral(".json"));
        EXPECT_EQ(state->errorText(), text::nameTakenByUnlistedFile(file));
        EXPECT_TRUE(state->errorText()->contains(QStringLiteral("«") + file + QStringLiteral("»")))
            << state->errorText()->toStdString();
    }
    // The folder "папка.json" is missing here because the helper lists files only. No save has
    // added anything.
    EXPECT_EQ(folderEntries(), (QStringList{"пустой.json", "сломанный.json", "старый.json"}));
}

TEST_F(ProfileEditorStateTest, WindowsDeviceNamesAreNeverUsedAsFileNames)
{
    // The names differ in case, carry an extension or end in a blank, so a plain comparison with
    // "CON" and the like would not be enough.
    for (const QString &name : {QStringLiteral("CON"), QStringLiteral("nul"), QStringLiteral("Com1"),
                                QStringLiteral("lpt9.txt"), QStringLiteral("AUX ")}) {
        SCOPED_TRACE(name.toStdString());
        QDir(folder).removeRecursively();
        auto state = editor();
        fill(*state, name, {{"Тема", ""}});
        ASSERT_TRUE(state->save());
        const QString fileName = QFileInfo(*state->savedPath()).fileName();
        // The underscore goes into the file name only; the profile keeps the name as typed, apart
        // from the trimming checked on the next line.
        EXPECT_TRUE(fileName.startsWith(u'_')) << fileName.toStdString();
        EXPECT_EQ(readProcessingProfileFile(*state->savedPath()).name, name.trimmed());
    }
}

TEST_F(ProfileEditorStateTest, NameTooLongForAFileNameIsRefusedBeforeWriting)
{
    auto state = editor();
    // Longer than a file name may be on either platform: 255 UTF-16 units on
    // Windows, 255 bytes on Linux.
    fill(*state, QString(251, QChar(u'ж')), {{"Тема", ""}});
    // 251 letters and ".json" are 256 UTF-16 units, one more than fits, and 507 bytes in UTF-8,
    // where each of these letters takes two.
    EXPECT_FALSE(state->save());
    EXPECT_EQ(state->errorText(), text::kNameTooLong);
    EXPECT_TRUE(folderEntries().isEmpty());

#ifdef Q_OS_WIN
    // Well inside the Windows limit, and short enough in UTF-8 for the host
    // file system under wine, the suffix of the temporary file included.
    const int fitting = 120;
#else
    // 122 Cyrillic letters and ".json" are 249 bytes: still a valid name.
    const int fitting = 122;
#endif
    // The same editor is used again, so this also shows that a refused name does not block a later
    // save.
    state->setName(QString(fitting, QChar(u'ж')));
    EXPECT_TRUE(state->save()) << state->errorText().value_or("").toStdString();
}

TEST_F(ProfileEditorStateTest, WriteFailureKeepsTheOldFileAndEveryInput)
{
    const ProcessingProfile profile = writeProfile("профиль.json", "Профиль", {{"А", ""}});
    const QByteArray before = readBytes(profile.path);
    ProfileFileOperations files = ProfileFileOperations::real();
    bool failWrite = true;
    // The capture real takes its copy of the real write before the assignment replaces it; calling
    // files.write inside would lead back to this lambda. failWrite is captured by reference, so
    // the test can still switch it after the editor has received its own copy of the operations.
    files.write = [&, real = files.write](const QString &path, const ProcessingProfile &p) {
        if (failWrite)
            throw FileSystemException("Cannot open file", path, "Permission denied");
        real(path, p);
    };
    auto state = editor(profile, files);
    fill(*state, "Профиль", {{"Б", "новая"}});
    EXPECT_FALSE(state->save());
    // "Permission denied" leads to the same "нет доступа" that "Access is denied" gives, and the
    // path comes from the exception.
    EXPECT_EQ(state->errorText(),
              QStringLiteral("Не удалось записать файл профиля: %1 (нет доступа).").arg(profile.path));
    EXPECT_EQ(readBytes(profile.path), before);
    EXPECT_EQ(state->drafts()[0]->note, QStringLiteral("новая"));

    // Lets the real write through from here on, and the second save succeeds without any text
    // being typed again.
    failWrite = false;
    ASSERT_TRUE(state->save());
    EXPECT_EQ(readProcessingProfileFile(profile.path).topics, (QList<ProcessingTopic>{{"Б", "новая"}}));
}

TEST_F(ProfileEditorStateTest, FailedDeletionAfterRenameLosesNothingAndCanBeRetried)
{
    const ProcessingProfile profile = writeProfile("старый.json", "Старый", {{"А", ""}});
    ProfileFileOperations files = ProfileFileOperations::real();
    bool failRemove = true;
    // Only the removal is replaced. The new file is really written, which puts the editor exactly
    // between the two steps of a rename.
    files.remove = [&, real = files.remove](const QString &path) {
        if (failRemove)
            throw FileSystemException("Не удалось удалить файл профиля.", path, "Access is denied");
        real(path);
    };
    auto state = editor(profile, files);
    fill(*state, "Новый", {{"А", "заметка"}});
    // The write of "новый.json" has succeeded, yet the save counts as failed, because the old file
    // could not be removed.
    EXPECT_FALSE(state->save());
    EXPECT_TRUE(state->errorText()->startsWith(QStringLiteral("Не удалось удалить файл профиля: ")));
    // Stays empty until the whole rename is done, even though the new file is already complete.
    EXPECT_FALSE(state->savedPath());
    // Both files stand, the new one complete.
    EXPECT_EQ(folderEntries(), (QStringList{"новый.json", "старый.json"}));
    EXPECT_EQ(readProcessingProfileFile(profilePath("новый.json")).topics,
              (QList<ProcessingTopic>{{"А", "заметка"}}));

    // Saving again overwrites the file this editor wrote and finishes the rename.
    failRemove = false;
    // "новый.json" exists by now and would be refused as a taken name if the editor did not
    // remember that it wrote the file itself.
    ASSERT_TRUE(state->save()) << state->errorText().value_or("").toStdString();
    EXPECT_EQ(folderEntries(), QStringList{"новый.json"});
}

TEST_F(ProfileEditorStateTest, ReadOnlyProfilesFolder)
{
#ifdef Q_OS_UNIX
    if (test::runsAsRoot()) { // root writes into read-only folders
        test::runThisTestUnprivileged();
        return;
    }
#else
    GTEST_SKIP() << "folder permissions are ACLs here (the injected failures above cover this path)";
#endif
    const ProcessingProfile profile = writeProfile("старый.json", "Старый", {{"А", ""}});
    const QByteArray before = readBytes(profile.path);
    // Without the write permission the folder can still be entered and listed, but no file can be
    // created in it. Only the owner's rights matter, since the test runs as the owner.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    auto state = editor(profile);
    fill(*state, "Новый", {{"Б", ""}});
    EXPECT_FALSE(state->save());
    // Given back before the checks, so the temporary folder can be removed at the end whatever
    // they find.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_TRUE(state->errorText()->startsWith(QStringLiteral("Не удалось записать файл профиля: ")));
    // The write comes before the deletion, so when it fails the old file is still there.
    EXPECT_EQ(folderEntries(), QStringList{"старый.json"});
    EXPECT_EQ(readBytes(profile.path), before);
}

TEST_F(ProfileEditorStateTest, FolderThatVanishedWhileEditingIsCreatedAgain)
{
    const ProcessingProfile profile = writeProfile("профиль.json", "Профиль", {{"А", ""}});
    auto state = editor(profile);
    fill(*state, "Профиль", {{"Б", ""}});
    // Removes the folder with the profile in it while the editor is open, so the save finds
    // neither its own file nor a place to put it.
    ASSERT_TRUE(QDir(folder).removeRecursively());
    ASSERT_TRUE(state->save()) << state->errorText().value_or("").toStdString();
    EXPECT_EQ(folderEntries(), QStringList{"профиль.json"});

    // A folder that cannot be created (a file stands in its place).
    ASSERT_TRUE(QDir(folder).removeRecursively());
    // From here on folder is the path of a plain file, so it cannot be created as a folder.
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_FALSE(state->save());
    EXPECT_EQ(state->errorText(), QStringLiteral("Не удалось создать папку профилей: %1.").arg(folder));
}

TEST_F(ProfileEditorStateTest, TenThousandTopicsAndVeryLongTopics)
{
    auto state = editor();
    QList<Card> cards;
    for (int i = 0; i < 10000; ++i)
        cards.append({QStringLiteral("Тема номер %1").arg(i), QStringLiteral("аннотация %1").arg(i)});
    // Card 10000 repeats the wording of card 9999, whose text ends in 9998 because i counts from
    // zero. Upper case and a leading blank make the comparison normalize both.
    cards[9999].name = QStringLiteral(" ТЕМА НОМЕР 9998");
    fill(*state, "Большой", cards);
    EXPECT_EQ(state->topicsHeading(), QStringLiteral("Список проверочных тем (10000)"));
    EXPECT_EQ(state->validate(), QStringLiteral("Формулировки тем 9999 и 10000 совпадают — темы должны быть "
                                                "уникальными."));
    // Clears the clash, so the same set of cards can be saved below.
    state->setTopicName(state->drafts()[9999], QStringLiteral("Последняя"));
    const QString longText = QString(100000, QChar(u'я'));
    state->setTopicName(state->drafts()[0], longText);
    // 100000 letters, one line break and 100000 letters again: the 200001 characters expected
    // after reading.
    state->setTopicNote(state->drafts()[0], longText + u'\n' + longText);
    ASSERT_TRUE(state->save());

    // Read back from the path the editor reports, so that path is checked to lead to a complete
    // file as well.
    const ProcessingProfile saved = readProcessingProfileFile(*state->savedPath());
    ASSERT_EQ(saved.topics.size(), 10000);
    EXPECT_EQ(saved.topics[0].name, longText);
    EXPECT_EQ(saved.topics[0].note.size(), 200001);
    EXPECT_EQ(saved.topics[9999].name, QStringLiteral("Последняя"));

    // Opening it again gives the same cards.
    auto reopened = editor(saved);
    // All the cards are back and no blank one is added, since that happens only for a profile
    // without topics.
    EXPECT_EQ(reopened->topicCount(), 10000);
    EXPECT_EQ(reopened->drafts()[0]->name, longText);
}

} // namespace
} // namespace nuv::test
