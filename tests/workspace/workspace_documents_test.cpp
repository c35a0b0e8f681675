// Transcripts in the list, search, and the actions on the shown document.

#include "report/docx_template.h"
#include "report/docx_test_support.h"
#include "workspace_test_support.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace nuv::test {
namespace {

class DocumentsTest : public WorkspaceTest {
protected:
    void SetUp() override
    {
        WorkspaceTest::SetUp();
        start();
    }

    QStringList fileNames() const
    {
        QStringList names;
        for (const SourceTranscriptFile &file : state->sourceFiles())
            names << QFileInfo(file.path).fileName();
        return names;
    }
};

TEST_F(DocumentsTest, AddingTranscriptsReportsWhatWasAddedSkippedAndRefused)
{
    const QString a = simpleTranscript("a.nuv");
    const QString b = simpleTranscript("b.nuv");
    writeFile(path("notes.txt"), "x");
    const QString empty = writeTranscript("empty.nuv", {});
    awaitTask(state->addSourcePaths({a, path("notes.txt"), b, path("missing.nuv")}));
    EXPECT_EQ(fileNames(), (QStringList{"a.nuv", "b.nuv"}));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Добавлено файлов: 2."));
    ASSERT_TRUE(state->errorBanner());
    EXPECT_TRUE(
        state->errorBanner()->startsWith(QStringLiteral("Поддерживаются только файлы стенограмм NUV. ")));
    EXPECT_FALSE(state->errorBanner()->contains(QStringLiteral("Exception")));
    EXPECT_EQ(state->segments().size(), 4);
    EXPECT_EQ(state->fileSegmentStarts(), (QList<qsizetype>{0, 2}));

    // A file already loaded, named another way, is skipped without reading:
    // all three banners are cleared.
    awaitTask(state->addSourcePaths({path("./a.nuv")}));
    EXPECT_EQ(state->sourceFiles().size(), 2);
    EXPECT_FALSE(state->errorBanner());
    EXPECT_FALSE(state->warningBanner());
    EXPECT_FALSE(state->infoBanner());
    // Two names that differ in case are two files on Linux and one file, the
    // one already loaded, on Windows.
    const QString upper = simpleTranscript("A.nuv");
    awaitTask(state->addSourcePaths({upper}));
#ifdef Q_OS_WIN
    const qsizetype loaded = 2;
#else
    const qsizetype loaded = 3;
#endif
    EXPECT_EQ(state->sourceFiles().size(), loaded);

    // The same path twice in one call: both are read and added.
    awaitTask(state->addSourcePaths({simpleTranscript("c.nuv"), path("c.nuv")}));
    EXPECT_EQ(state->sourceFiles().size(), loaded + 2);

    // A file without utterances is not added; its warning shows.
    awaitTask(state->addSourcePaths({empty}));
    EXPECT_EQ(state->sourceFiles().size(), loaded + 2);
    EXPECT_TRUE(state->warningBanner() || state->errorBanner());
}

TEST_F(DocumentsTest, MovingRemovingAndClearingKeepTheCurrentFileInRange)
{
    awaitTask(state->addSourcePaths(
        {simpleTranscript("1.nuv"), simpleTranscript("2.nuv"), simpleTranscript("3.nuv")}));
    state->moveSourceFile(0, -1);
    state->moveSourceFile(2, +1);
    EXPECT_EQ(fileNames(), (QStringList{"1.nuv", "2.nuv", "3.nuv"}));
    state->moveSourceFile(0, +1);
    EXPECT_EQ(fileNames(), (QStringList{"2.nuv", "1.nuv", "3.nuv"}));
    EXPECT_EQ(state->currentFileIndex(), 1);
    EXPECT_EQ(state->segments().at(2).text, state->sourceFiles().at(1).segments.at(0).text);

    state->setCurrentFileIndex(2);
    state->removeSourceFile(2);
    EXPECT_EQ(state->currentFileIndex(), 1);
    state->removeSourceFile(0);
    state->removeSourceFile(0);
    EXPECT_EQ(state->currentFileIndex(), 0);
    EXPECT_TRUE(state->sourceFiles().isEmpty());

    awaitTask(state->addSourcePaths({simpleTranscript("1.nuv")}));
    state->setErrorBanner(QStringLiteral("ошибка"));
    state->setWarningBanner(QStringLiteral("предупреждение"));
    state->clearSourceFiles();
    EXPECT_EQ(state->errorBanner(), QStringLiteral("ошибка"));
    EXPECT_FALSE(state->warningBanner());
    EXPECT_FALSE(state->infoBanner());
    EXPECT_EQ(state->estimatedTranscriptTokens(), 0);
}

TEST_F(DocumentsTest, SearchStepsThroughItsHitsWithWrapAround)
{
    awaitTask(
        state->addSourcePaths({writeTranscript("s.nuv", {utterance("1", QStringLiteral("Такси и ещё такси")),
                                                         utterance("2", QStringLiteral("Нет"))})}));
    QList<std::pair<qsizetype, int>> reveals;
    QObject::connect(state.get(), &PostprocessingScreenState::searchRevealRequested,
                     [&](qsizetype segment, int request) {
                         reveals.append({segment, request});
                     });
    state->handleSearchChanged(QStringLiteral(" ТАКСИ "));
    waitForSearch();
    EXPECT_EQ(state->searchMatches().size(), 2);
    EXPECT_EQ(state->activeSearchMatch(), 0);
    EXPECT_EQ(state->matchCounterText(), QStringLiteral("1/2"));
    state->changeSearchMatch(+1);
    EXPECT_EQ(state->matchCounterText(), QStringLiteral("2/2"));
    state->changeSearchMatch(+1);
    EXPECT_EQ(state->activeSearchMatch(), 0);
    state->changeSearchMatch(-1);
    EXPECT_EQ(state->activeSearchMatch(), 1);
    ASSERT_EQ(reveals.size(), 4);
    EXPECT_LT(reveals[0].second, reveals[3].second);

    state->handleSearchChanged(QStringLiteral("   "));
    EXPECT_FALSE(state->searching());
    EXPECT_EQ(state->activeSearchMatch(), -1);
    EXPECT_EQ(state->matchCounterText(), QStringLiteral("0/0"));
    state->changeSearchMatch(+1);
    EXPECT_EQ(state->activeSearchMatch(), -1);
}

// The search runs beside the event loop: a keystroke returns at once, the
// hits of the text before stay until the new ones are found, only the
// latest text's hits are taken, and a change of the list searches the new
// list without moving the preview.
TEST_F(DocumentsTest, SearchRunsBesideTypingAndTheLatestTextWins)
{
    awaitTask(
        state->addSourcePaths({writeTranscript("s.nuv", {utterance("1", QStringLiteral("Такси и ещё такси")),
                                                         utterance("2", QStringLiteral("Нет"))})}));
    QList<qsizetype> reveals;
    QObject::connect(state.get(), &PostprocessingScreenState::searchRevealRequested,
                     [&](qsizetype segment, int) { reveals.append(segment); });

    state->handleSearchChanged(QStringLiteral("такси"));
    EXPECT_TRUE(state->searching());
    EXPECT_EQ(state->searchText(), QStringLiteral("такси"));
    EXPECT_EQ(state->matchCounterText(), QStringLiteral("0/0"));
    state->handleSearchChanged(QStringLiteral("нет"));
    waitForSearch();
    EXPECT_EQ(state->searchMatchesQuery(), QStringLiteral("нет"));
    EXPECT_EQ(state->searchMatches(), (QList<TranscriptTextMatch>{{1, 0, 3}}));
    EXPECT_EQ(reveals, (QList<qsizetype>{1}));

    state->handleSearchChanged(QStringLiteral("ещё"));
    EXPECT_TRUE(state->searching());
    EXPECT_EQ(state->searchMatchesQuery(), QStringLiteral("нет"));
    EXPECT_EQ(state->matchCounterText(), QStringLiteral("1/1"));
    waitForSearch();
    EXPECT_EQ(state->searchMatches(), (QList<TranscriptTextMatch>{{0, 8, 11}}));
    EXPECT_EQ(reveals, (QList<qsizetype>{1, 0}));

    // Another file: its hits join, the first is active, the preview stays.
    awaitTask(state->addSourcePaths({writeTranscript("t.nuv", {utterance("1", QStringLiteral("Ещё раз"))})}));
    waitForSearch();
    EXPECT_EQ(state->searchMatches(), (QList<TranscriptTextMatch>{{0, 8, 11}, {2, 0, 3}}));
    EXPECT_EQ(state->activeSearchMatch(), 0);
    EXPECT_EQ(reveals.size(), 2);
    // Removing it drops the hits at once, before the new search ends.
    state->changeSearchMatch(+1);
    state->removeSourceFile(1);
    EXPECT_TRUE(state->searchMatches().isEmpty());
    waitForSearch();
    EXPECT_EQ(state->searchMatches(), (QList<TranscriptTextMatch>{{0, 8, 11}}));
    EXPECT_EQ(state->activeSearchMatch(), 0);
}

// Transcripts are read on the file work's pool: the call returns to the
// event loop at once and names what it reads until each read has ended.
TEST_F(DocumentsTest, TranscriptsAreReadBesideTheEventLoop)
{
    const QString a = simpleTranscript("a.nuv");
    const QString b = simpleTranscript("b.nuv");
    int updates = 0;
    QObject::connect(state.get(), &PostprocessingScreenState::changed, [&] { ++updates; });
    QCoro::Task<> adding = state->addSourcePaths({a, path("x.txt"), b});
    EXPECT_EQ(state->readingSourcePaths(), (QStringList{a, path("x.txt"), b}));
    EXPECT_TRUE(state->sourceFiles().isEmpty());
    EXPECT_EQ(updates, 1);
    awaitTask(std::move(adding));
    EXPECT_TRUE(state->readingSourcePaths().isEmpty());
    EXPECT_EQ(fileNames(), (QStringList{"a.nuv", "b.nuv"}));
    EXPECT_EQ(state->errorBanner(), QStringLiteral("Поддерживаются только файлы стенограмм NUV."));
}

TEST_F(DocumentsTest, AFileAddedAgainWhileItIsReadIsListedOnce)
{
    const QString a = simpleTranscript("a.nuv");
    const QString b = simpleTranscript("b.nuv");
    // The second call starts while the first still reads; the third names a
    // file the first has read but not yet listed.
    QCoro::Task<> first = state->addSourcePaths({a, b});
    QCoro::Task<> second = state->addSourcePaths({path("./b.nuv")});
    ASSERT_TRUE(waitUntil([&] { return !state->readingSourcePaths().contains(a); }));
    QCoro::Task<> third = state->addSourcePaths({a});
    awaitTask(std::move(first));
    awaitTask(std::move(second));
    awaitTask(std::move(third));
    EXPECT_EQ(fileNames(), (QStringList{"a.nuv", "b.nuv"}));
    EXPECT_TRUE(state->readingSourcePaths().isEmpty());
}

TEST_F(DocumentsTest, AddingFromTheDialogStartsInTheTranscriptFolder)
{
    const QString a = simpleTranscript("a.nuv");
    ports.transcriptChoices.push_back({a});
    awaitTask(state->addSourceFiles());
    EXPECT_EQ(ports.transcriptDialogs.last(), nativePath(path("Documents")));
    EXPECT_EQ(state->sourceFiles().size(), 1);

    QDir().mkpath(path("Documents/NUV_recorder"));
    awaitTask(state->addSourceFiles()); // cancelled: nothing changes
    EXPECT_EQ(ports.transcriptDialogs.last(), nativePath(path("Documents/NUV_recorder")));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Добавлено файлов: 1."));

    AppConfig config = state->appConfig();
    config.transcriptSourceDirectory = path("elsewhere");
    awaitTask(state->saveConfig(config));
    awaitTask(state->addSourceFiles());
    EXPECT_EQ(ports.transcriptDialogs.last(), path("elsewhere"));

    // A dialog that cannot start reports in the banner.
    ports.dialogsFail = true;
    awaitTask(state->addSourceFiles());
    EXPECT_EQ(state->errorBanner(), QStringLiteral("ProcessException: powershell не запустился"));
}

TEST_F(DocumentsTest, CopyTakesTheShownDocument)
{
    awaitTask(state->copyActiveText());
    EXPECT_TRUE(ports.clipboard.isEmpty());
    awaitTask(state->addSourcePaths({simpleTranscript()}));
    awaitTask(state->copyActiveText());
    EXPECT_EQ(ports.clipboard, QStringLiteral("1 Где вы работали?\n2 Водителем в такси."));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Текст скопирован."));

    state->setDocumentMode(DocumentMode::result);
    EXPECT_FALSE(state->canCopy());
    ports.clipboard.clear();
    awaitTask(state->copyActiveText());
    EXPECT_TRUE(ports.clipboard.isEmpty());
}

TEST_F(DocumentsTest, SavingWritesTheShownDocumentAsPlainOrTemplateDocx)
{
    // Nothing to save yet.
    awaitTask(state->exportActiveDocument());
    EXPECT_EQ(state->errorBanner(), QStringLiteral("Нет стенограммы для сохранения."));
    state->setDocumentMode(DocumentMode::result);
    awaitTask(state->exportActiveDocument());
    EXPECT_EQ(state->errorBanner(), QStringLiteral("Сначала сформируйте отчет."));
    EXPECT_TRUE(ports.saveDialogs.isEmpty());

    // The transcript, plain.
    state->setDocumentMode(DocumentMode::transcript);
    awaitTask(state->addSourcePaths({simpleTranscript(QStringLiteral("Иванов.nuv"))}));
    ports.savePath = path("out/стенограмма.docx");
    awaitTask(state->exportActiveDocument());
    EXPECT_EQ(ports.saveDialogs.last().first, state->appConfig().resultsRoot);
    EXPECT_EQ(ports.saveDialogs.last().second, QStringLiteral("Иванов_стенограмма.docx"));
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Стенограмма сохранена: ") + *ports.savePath);
    EXPECT_TRUE(QFileInfo(*ports.savePath).size() > 0);

    // Cancelled: no banner changes.
    const auto info = state->infoBanner();
    ports.savePath.reset();
    awaitTask(state->exportActiveDocument());
    EXPECT_EQ(state->infoBanner(), info);

    // A save dialog that cannot start.
    ports.dialogsFail = true;
    awaitTask(state->exportActiveDocument());
    EXPECT_EQ(state->errorBanner(), QStringLiteral("ProcessException: powershell не запустился"));
}

#ifdef Q_OS_UNIX
// A disk that takes only part of the document: the banner names the file the
// operator chose and the system's reason, in one sentence. (A file size
// limit of the process fails the write past it as a full disk would.)
TEST_F(DocumentsTest, AFailedSaveNamesTheChosenFileAndWhy)
{
    QList<QByteArray> lines;
    for (int i = 0; i < 3000; ++i)
        lines << utterance(
            "1", QStringLiteral("Реплика %1: %2").arg(i).arg(QString::number(i * 7919 % 65521, 36)));
    awaitTask(state->addSourcePaths({writeTranscript(QStringLiteral("длинная.nuv"), lines)}));
    ASSERT_EQ(state->sourceFiles().size(), 1);
    ports.savePath = path("out/стенограмма.docx");
    QDir().mkpath(path("out"));
    {
        const FileSizeLimit fullDisk(4096);
        awaitTask(state->exportActiveDocument());
    }
    EXPECT_EQ(state->errorBanner(),
              QStringLiteral("Не удалось сохранить DOCX: %1 (файл слишком большой).").arg(*ports.savePath));
    EXPECT_EQ(state->infoBanner(), std::nullopt);
    EXPECT_EQ(folderEntries(path("out")), QStringList());
}
#endif

#ifdef Q_OS_UNIX
// Saves with a short limit for a file system that stops answering. The
// files go to memory where the system has such a folder, so that a busy disk
// does not make a save that should succeed outlast the limit.
class StalledSaveTest : public DocumentsTest {
protected:
    QTemporaryDir folders{QDir(QStringLiteral("/dev/shm")).exists()
                              ? QStringLiteral("/dev/shm/nuv-saves-XXXXXX")
                              : QDir::tempPath() + QStringLiteral("/nuv-saves-XXXXXX")};

    QString fifo; // where a write is held

    void SetUp() override
    {
        ASSERT_TRUE(folders.isValid());
        timings.docxSaveLimit = 300ms;
        DocumentsTest::SetUp();
    }

    // A write still held when the test ends (it failed on the way) is let
    // go: the next state waits for the pool's work.
    void TearDown() override
    {
        if (!fifo.isEmpty() && QFileInfo::exists(fifo)) {
            const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            waitForBackgroundWork();
            if (reader >= 0)
                ::close(reader);
        }
        DocumentsTest::TearDown();
    }
};

// A FIFO in the place of the save's temporary file holds the write in
// open() for as long as nobody reads it, as a share that stopped answering
// would. After the limit the operator is told why, may save again, and the
// held write, once it goes on, is called off without a word over the later
// save.
TEST_F(StalledSaveTest, ASaveTheFileSystemHoldsUpIsGivenUpAfterItsLimit)
{
    awaitTask(state->addSourcePaths({simpleTranscript()}));
    const QString stalled = folders.filePath("share/стенограмма.docx");
    QDir().mkpath(folders.filePath("share"));
    fifo = stalled + ".tmp";
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    ports.savePath = stalled;
    awaitTask(state->exportActiveDocument());
    EXPECT_EQ(state->errorBanner(),
              QStringLiteral("Не удалось сохранить DOCX: %1 (запись не завершилась за 1 с).").arg(stalled));
    EXPECT_EQ(state->infoBanner(), std::nullopt);
    // Nor does the end of the program wait for it.
    EXPECT_TRUE(waitForBackgroundWrites(10s));

    // The button works again; the same file is refused while the held write
    // could still go on, another one is written.
    const qsizetype dialogs = ports.saveDialogs.size();
    awaitTask(state->exportActiveDocument());
    EXPECT_EQ(ports.saveDialogs.size(), dialogs + 1);
    EXPECT_EQ(
        state->errorBanner(),
        QStringLiteral("Не удалось сохранить DOCX: %1 (предыдущая запись в этот файл ещё не завершилась).")
            .arg(stalled));
    const QString elsewhere = folders.filePath("out/стенограмма.docx");
    ports.savePath = elsewhere;
    awaitTask(state->exportActiveDocument());
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Стенограмма сохранена: ") + elsewhere);
    EXPECT_EQ(state->errorBanner(), std::nullopt);
    EXPECT_GT(QFileInfo(elsewhere).size(), 0);

    // The file system answers again (somebody reads the FIFO): the held write
    // writes nothing more, leaves nothing behind and changes no banner.
    {
        QFile reader(fifo);
        ASSERT_TRUE(reader.open(QIODevice::ReadOnly));
        EXPECT_EQ(reader.readAll(), QByteArray());
    }
    waitForBackgroundWork();
    QCoreApplication::processEvents(); // the held write's end is heard
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Стенограмма сохранена: ") + elsewhere);
    EXPECT_EQ(state->errorBanner(), std::nullopt);
    EXPECT_EQ(folderEntries(folders.filePath("share")), QStringList());

    // And the file may be saved again.
    ports.savePath = stalled;
    awaitTask(state->exportActiveDocument());
    EXPECT_EQ(state->infoBanner(), QStringLiteral("Стенограмма сохранена: ") + stalled);
    EXPECT_GT(QFileInfo(stalled).size(), 0);
}
#endif

// A transcript is a record: saved as DOCX, every utterance reads back
// character for character, whatever Markdown would make of it; speaker
// labels and the headings per file stand where they stood.
TEST_F(DocumentsTest, TheTranscriptIsSavedWordForWord)
{
    const QStringList utterances = test::markdownSignificantUtterances();
    QList<QByteArray> plainLines;
    QList<QByteArray> spokenLines;
    for (const QString &text : utterances) {
        plainLines << utterance("0", text);
        spokenLines << utterance("2", text);
    }
    awaitTask(state->addSourcePaths({writeTranscript(QStringLiteral("без_спикеров _1_ #2.nuv"), plainLines),
                                     writeTranscript(QStringLiteral("со_спикерами.nuv"), spokenLines)}));
    ASSERT_EQ(state->sourceFiles().size(), 2);
    ports.savePath = path("out/стенограмма.docx");
    awaitTask(state->exportActiveDocument());
    ASSERT_EQ(state->infoBanner(), QStringLiteral("Стенограмма сохранена: ") + *ports.savePath);

    QStringList expected{QStringLiteral("Стенограмма"), QStringLiteral("без_спикеров _1_ #2.nuv")};
    expected += utterances;
    expected << QStringLiteral("со_спикерами.nuv");
    for (const QString &text : utterances)
        expected << QStringLiteral("Собеседник: ") + text;
    EXPECT_EQ(test::paragraphTexts(*ports.savePath), expected);
}

TEST_F(DocumentsTest, TheContextMenuFollowsTheShownDocument)
{
    auto labels = [&] {
        QStringList result;
        for (const DocumentMenuItem &item : state->documentMenuItems())
            result << item.label + (item.enabled ? "" : " (off)");
        return result;
    };
    EXPECT_EQ(labels(), (QStringList{"Скопировать текст (off)", "Сохранить как...",
                                     "Показать результат (off)", "Убрать все файлы (off)"}));
    awaitTask(state->addSourcePaths({simpleTranscript()}));
    EXPECT_EQ(labels(), (QStringList{"Скопировать текст", "Сохранить как...", "Показать результат (off)",
                                     "Убрать все файлы"}));
    awaitTask(state->runDocumentMenuAction(DocumentMenuAction::showResult));
    EXPECT_EQ(state->documentMode(), DocumentMode::result);
    EXPECT_EQ(labels(), (QStringList{"Скопировать итоговый отчет (off)", "Сохранить как...",
                                     "Показать стенограмму", "Убрать все файлы (off)"}));
    awaitTask(state->runDocumentMenuAction(DocumentMenuAction::showTranscript));
    awaitTask(state->runDocumentMenuAction(DocumentMenuAction::clearFiles));
    EXPECT_TRUE(state->sourceFiles().isEmpty());
}

} // namespace
} // namespace nuv::test
