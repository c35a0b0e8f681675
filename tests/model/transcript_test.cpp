/*
 * Checks how NUV transcripts, files with one JSON value per line, are read and searched. The
 * fixture writes raw bytes into a temporary directory and reads them back, through the awaited
 * task or the direct call. A read ends in one of four ways: segments with an optional warning, a
 * warning without a file, a FormatException for a wrong kind of content or extension, or a
 * FileSystemException when the file cannot be opened, read or decoded. The record and search tests
 * at the end need no files.
 */
#include "model/models.h"

#include "base/errors.h"

#include "support/await_task.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "support/native_path.h"
#include "support/qt_printers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace nuv;
using nuv::test::awaitTask;

void PrintTo(const TranscriptSegment &segment, std::ostream *os)
{
    *os << "{" << segment.speaker.toStdString() << ", " << segment.text.toStdString() << ", "
        << segment.lineNumber << "}";
}

namespace {

// Has no line break of its own, so a case can choose what follows it or put lines in front of it.
const std::string kHeader = R"({"_meta":{"format":"nuv_transcript","version":1}})";
// Expected when the first JSON object in the file is not a valid header.
const QString kWrongHeader =
    QStringLiteral("Файл не является стенограммой NUV или имеет неподдерживаемую версию.");
// Expected when the file holds no JSON object at all, so there is nothing to judge as a header.
const QString kEmptyFile = QStringLiteral("Файл стенограммы NUV пуст или поврежден.");
// Names t.nuv, the default file name of write(); a test that expects this text must keep that
// name.
const QString kSkipped = QStringLiteral("Файл \"t.nuv\" пропущен: не найдено ни одной строки с текстом.");

// Takes the line numbers as finished text, such as "1, 2", so their order and separators are
// checked as well.
QString linesWarning(const char *lines)
{
    return QStringLiteral("Файл \"t.nuv\" может содержать ошибки, отсутствует поле \"text\" в строках: %1.")
        .arg(QString::fromUtf8(lines));
}

// GoogleTest builds a new fixture for each test, so files of one test are not seen by another.
class TranscriptFiles : public testing::Test {
protected:
    // Passes the size along with the data, so the bytes go out unchanged, including invalid UTF-8
    // and carriage returns. The file is closed on return, before it is read. A subfolder in the
    // name must already exist, since opening a QFile does not create directories.
    QString write(const std::string &content, const QString &name = QStringLiteral("t.nuv"))
    {
        const QString path = dir_.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content.data(), static_cast<qint64>(content.size()));
        return path;
    }

    SourceTranscriptReadResult read(const std::string &content)
    {
        return awaitTask(readSourceTranscriptFile(write(content)));
    }

    // Catches only FormatException: a FileSystemException escapes and fails the test, so the two
    // kinds of failure cannot be confused. The marker matches no expected message.
    QString formatError(const std::string &content)
    {
        try {
            read(content);
        } catch (const FormatException &error) {
            return error.message();
        }
        return QStringLiteral("(no format error)");
    }

    QTemporaryDir dir_;
};

// ---------------------------------------------------------------------------
// Lines that read

struct ReadCase {
    const char *title;
    std::string content;
    // The speaker is "0" when none is given or the value is blank. A null speaker passes on to
    // speaker_id, but an empty one ends the search, so "speaker":"" with "speaker_id":"9" still
    // gives "0".
    std::vector<TranscriptSegment> segments;
    const char *lines; // lines named in the warning, or nullptr
    // Defined as a friend so that GoogleTest finds it by argument-dependent lookup and prints the
    // title instead of the whole content.
    friend void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.title; }
};

// Takes WithParamInterface rather than TestWithParam, because the fixture already derives from
// testing::Test and a second such base would be ambiguous.
class TranscriptReading : public TranscriptFiles, public testing::WithParamInterface<ReadCase> {};

TEST_P(TranscriptReading, GivesSegmentsAndLinesWithoutText)
{
    const ReadCase &c = GetParam();
    const SourceTranscriptReadResult result = read(c.content);
    // Stops here when there is no file, since the next lines dereference it.
    ASSERT_TRUE(result.file.has_value());
    EXPECT_THAT(result.file->segments, testing::ElementsAreArray(c.segments));
    EXPECT_EQ(result.file->format, "NUV");
    // Lines without text are gathered into one warning, so exactly one is expected however many
    // lines it names.
    if (c.lines)
        EXPECT_THAT(result.warnings, testing::ElementsAre(linesWarning(c.lines)));
    else
        EXPECT_TRUE(result.warnings.isEmpty());
}

// The line is the physical line in the file, not the position among the segments.
TranscriptSegment seg(const char *speaker, const char *text, qsizetype line)
{
    return {QString::fromUtf8(speaker), QString::fromUtf8(text), line};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptReading,
    testing::Values(
        ReadCase{"plain utterances",
                 kHeader + "\n"
                     + "{\"speaker\":\"1\",\"text\":\" Здравствуйте. "
                       "\"}\n{\"speaker\":\"2\",\"text\":\"Добрый день\"}\n",
                 {seg("1", "Здравствуйте.", 2), seg("2", "Добрый день", 3)},
                 nullptr},
        ReadCase{"broken line before the header",
                 "not json\n" + kHeader + "\n{\"text\":\"a\"}",
                 {seg("0", "a", 3)},
                 "1"},
        ReadCase{"array and string before the header are counted too",
                 "[1]\n\"s\"\n" + kHeader + "\n{\"text\":\"a\"}",
                 {seg("0", "a", 4)},
                 "1, 2"},
        ReadCase{"second header, array, string, broken line and missing text after the header",
                 kHeader + "\n{\"text\":\"a\"}\n" + kHeader
                     + "\n[\"x\"]\n\"text\"\n{\"text\":\n{\"speaker\":\"1\"}\n",
                 {seg("0", "a", 2)},
                 "3, 4, 5, 6, 7"},
        ReadCase{"empty text hides transcript, null passes on",
                 kHeader + "\n"
                     + "{\"text\":\"\",\"transcript\":\"x\"}\n{\"text\":null,\"transcript\":\" y \"}\n"
                       "{\"content\":\"z\"}\n{\"text\":\" \\u00a0\\t\"}",
                 {seg("0", "y", 3), seg("0", "z", 4)},
                 "2, 5"},
        ReadCase{
            "values of other types become text",
            kHeader + "\n"
                + "{\"text\":42,\"speaker\":1}\n{\"text\":true,\"speaker\":\"  \"}\n"
                  "{\"text\":1.5,\"speaker\":null,\"speaker_id\":2}\n{\"text\":\"t\",\"speakerId\":\" 3 \"}\n"
                  "{\"text\":\"u\",\"speaker\":\"\",\"speaker_id\":\"9\"}",
            {seg("1", "42", 2), seg("0", "true", 3), seg("2", "1.5", 4), seg("3", "t", 5), seg("0", "u", 6)},
            nullptr},
        ReadCase{"members count at the top level only, the last of repeated ones",
                 kHeader
                     + "\n{\"x\":{\"text\":\"a\",\"_meta\":1}}\n{\"text\":\"b\",\"x\":{\"_meta\":{}}}\n"
                       "{\"text\":[1,{\"a\":\"b\"}]}\n{\"text\":\"old\",\"text\":\"new\"}\n"
                       "{\"speaker\":{\"id\":1},\"text\":\"c\"}",
                 {seg("0", "b", 3), seg("0", "[1,{\"a\":\"b\"}]", 4), seg("0", "new", 5),
                  seg("{\"id\":1}", "c", 6)},
                 "2"},
        ReadCase{"line endings, blank lines and white space",
                 kHeader + "\n"
                     + "\r\n  {\"text\":\"a\"}\r\n\r\n\u00a0\r{\"text\":\"b\"}\r\r\n{\"text\":\"c\"}\n\n",
                 {seg("0", "a", 3), seg("0", "b", 6), seg("0", "c", 8)},
                 nullptr},
        ReadCase{"byte-order mark and a version written 1.0",
                 "\xEF\xBB\xBF{\"_meta\":{\"version\":1.0,\"format\":\"nuv_transcript\",\"x\":1},\"y\":2}\n"
                 "{\"text\":\"a\",\"_other\":1}",
                 {seg("0", "a", 2)},
                 nullptr},
        ReadCase{"lines nested too deep count as broken",
                 kHeader + "\n" + std::string(300, '[') + std::string(300, ']') + "\n{\"text\":\"a\",\"x\":"
                     + std::string(300, '[') + std::string(300, ']') + "}\n{\"text\":\"b\"}",
                 {seg("0", "b", 4)},
                 "2, 3"}));

// ---------------------------------------------------------------------------
// Whole-file faults

TEST_F(TranscriptFiles, HeaderRuleFailsTheWholeRead)
{
    // The version must be the number 1, so the string "1" is refused, and the format is compared
    // with its letter case.
    const std::string cases[] = {
        R"({"_meta":{"format":"nuv_transcript","version":2}})",
        R"({"_meta":{"format":"nuv_transcript","version":"1"}})",
        R"({"_meta":{"format":"NUV_transcript","version":1}})",
        R"({"_meta":{"version":1}})",
        R"({"_meta":"nuv_transcript"})",
        R"({"text":"utterance before any header"})",
    };
    // The leading "[]" is no object and is passed over, so the line under test is the first
    // object. The valid header after it does not rescue the file.
    for (const std::string &header : cases)
        EXPECT_EQ(formatError("[]\n" + header + "\n" + kHeader + "\n{\"text\":\"a\"}"), kWrongHeader)
            << header;
}

TEST_F(TranscriptFiles, FileWithoutHeaderIsEmptyOrDamaged)
{
    // Arrays, strings and broken lines are not taken for a wrong header, so a file made only of
    // them gets the same message as an empty one. A lone byte-order mark counts as empty too.
    for (const std::string content : {"", "\n \n\r\n", "[1]\n\"text\"\nnot json", "\xEF\xBB\xBF"})
        EXPECT_EQ(formatError(content), kEmptyFile) << content;
}

TEST_F(TranscriptFiles, HeaderWithoutUtterancesIsSkippedWithOneWarning)
{
    const SourceTranscriptReadResult result = read(kHeader + "\n{\"text\":\"\"}\n[1]\n");
    EXPECT_FALSE(result.file.has_value());
    EXPECT_THAT(result.warnings, testing::ElementsAre(kSkipped));
}

TEST_F(TranscriptFiles, ExtensionIsCheckedBeforeTheFileIsTouched)
{
    const QString message = QStringLiteral("Поддерживаются только файлы стенограмм NUV.");
    // None of these files exists, so a FormatException instead of a FileSystemException shows that
    // the name was judged first. Only the last path component counts, which rules out
    // "folder.nuv/x", and "nuv" has no dot.
    for (const char *name : {"missing.nuv.txt", "missing", "folder.nuv/x", "nuv", ".nuv.txt"}) {
        try {
            readSourceTranscriptFileNow(dir_.filePath(name));
            ADD_FAILURE() << name;
        } catch (const FormatException &error) {
            EXPECT_EQ(error.message(), message) << name;
        }
    }
    // The extension runs from the last dot, a leading one included.
    for (const char *name : {"UPPER.NUV", ".nuv", "..nuv", "a..Nuv"}) {
        // These files must exist, because a name that passes the check is then opened.
        const QString path = write(kHeader + "\n{\"text\":\"a\"}", QString::fromUtf8(name));
        const SourceTranscriptReadResult result = readSourceTranscriptFileNow(path);
        ASSERT_TRUE(result.file) << name;
        EXPECT_EQ(result.file->lineCount(), 1) << name;
    }
}

TEST_F(TranscriptFiles, UnreadableOrUndecodableFilesFailWithFileSystemErrors)
{
    // 0xD0 starts a two-byte UTF-8 sequence, and the quote after it cannot continue one, so the
    // text does not decode.
    const QString broken = write(kHeader + "\n{\"text\":\"\xD0\"}\n");
    // Decoding comes first: a file that is no transcript and not UTF-8 either
    // is a file-system failure, even where its fault follows the first line.
    const QString brokenOther =
        write("{\"text\":\"no header\"}\n{\"text\":\"\xD0\"}\n", QStringLiteral("other.nuv"));
    // The folder carries the right extension, so that the failure comes from the file system and
    // not from the name check.
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("dir.nuv")));
    // One Russian sentence with the path and the reason; the reason's words
    // depend on the system, so only their language is checked.
    const struct {
        QString path;
        QString start;
    } cases[] = {
        {dir_.filePath("missing.nuv"), QStringLiteral("Не удалось открыть файл: ")},
        {dir_.filePath("dir.nuv"), QStringLiteral("Не удалось ")},
        {broken, QStringLiteral("Не удалось прочитать файл: ")},
        {brokenOther, QStringLiteral("Не удалось прочитать файл: ")},
    };
    for (const auto &c : cases) {
        try {
            awaitTask(readSourceTranscriptFile(c.path));
            ADD_FAILURE() << c.path.toStdString();
        } catch (const FileSystemException &error) {
            EXPECT_EQ(error.path(), c.path);
            const QString text = error.text();
            EXPECT_TRUE(text.startsWith(QStringLiteral("FileSystemException: ") + c.start))
                << text.toStdString();
            EXPECT_TRUE(text.contains(c.path)) << text.toStdString();
            EXPECT_TRUE(text.endsWith(u'.')) << text.toStdString();
            // The prefix, the path and "UTF-8" are the only Latin text allowed. With them removed,
            // a remaining Latin letter means that an English reason of the system got into the
            // message.
            QString words = text.mid(QStringLiteral("FileSystemException: ").size());
            words.remove(c.path).remove(QStringLiteral("UTF-8"));
            EXPECT_FALSE(words.contains(QRegularExpression(QStringLiteral("[A-Za-z]"))))
                << text.toStdString();
        }
    }
    try {
        awaitTask(readSourceTranscriptFile(broken));
        ADD_FAILURE() << "a file that is not UTF-8 was read";
    } catch (const FileSystemException &error) {
        // Here the reason does not come from the system, so the whole sentence can be compared.
        EXPECT_EQ(error.text(), QStringLiteral("FileSystemException: Не удалось прочитать файл: ") + broken
                                    + QStringLiteral(" (текст не в кодировке UTF-8)."));
    }
}

// Opening or reading a FIFO may never end (it stands for a share that stopped
// answering): what is not a regular file is refused before it is opened.
TEST_F(TranscriptFiles, WhatIsNotARegularFileIsRefusedBeforeItIsOpened)
{
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("folder.nuv")));
    struct Case {
        QString path;
        QString reason;
    };
    std::vector<Case> cases{{dir_.filePath("folder.nuv"), QStringLiteral("это папка, а не файл")}};
#ifndef Q_OS_WIN
    // The name ends in .nuv to get past the extension check, which would otherwise refuse it
    // before its file type matters.
    const QString fifo = dir_.filePath("stuck.nuv");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    cases.push_back({fifo, QStringLiteral("это не обычный файл")});
    // Should the reader open the FIFO after all, a writer lets it through to
    // an empty file instead of leaving the test waiting.
    std::thread writer([fifo] {
        // Opening a FIFO for writing blocks until someone opens it for reading, so this thread
        // normally waits until the end of the test.
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
        if (fd >= 0)
            ::close(fd);
    });
#endif
    for (const Case &c : cases) {
        try {
            awaitTask(readSourceTranscriptFile(c.path));
            ADD_FAILURE() << c.path.toStdString();
        } catch (const FileSystemException &error) {
            EXPECT_EQ(error.text(), QStringLiteral("FileSystemException: Не удалось открыть файл: ") + c.path
                                        + QStringLiteral(" (") + c.reason + QStringLiteral(")."));
        } catch (const FormatException &error) {
            // An opened FIFO would read as an empty file and end in a FormatException, so that
            // type is reported as a failure of its own.
            ADD_FAILURE() << c.path.toStdString() << " was opened: " << error.message().toStdString();
        }
    }
#ifndef Q_OS_WIN
    // Releases the writer thread, which is still blocked when the reader refused the FIFO as
    // expected. O_NONBLOCK lets this open return even without a writer. It must come before
    // join(), which would otherwise wait forever, and the descriptor stays open until the thread
    // has ended.
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    writer.join();
    ::close(reader);
#endif
}

TEST_F(TranscriptFiles, PathIsNormalisedAndWarningNamesTheGivenFile)
{
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("sub")));
    write(kHeader + "\n{\"text\":\"a\"}\n[]\n\n\n\n{\"text\":\"b\"}\n\"x\"\n{}\n{\"text\":\"c\"}",
          QStringLiteral("sub/t.nuv"));
    // Leads to the same file through a doubled slash, "." and "..", so the stored path must differ
    // from the given one. The warning holds only the file name.
    const QString given = dir_.path() + QStringLiteral("//sub/./../sub/t.nuv");
    const SourceTranscriptReadResult result = readSourceTranscriptFileNow(given);
    ASSERT_TRUE(result.file.has_value());
    EXPECT_EQ(result.file->path, test::nativePath(dir_.filePath(QStringLiteral("sub/t.nuv"))));
    EXPECT_EQ(result.file->lineCount(), 3) << "utterances, not the 10 physical lines";
    EXPECT_THAT(result.warnings, testing::ElementsAre(linesWarning("3, 8, 9")));
}

// ---------------------------------------------------------------------------
// Record operations and search

TEST(TranscriptRecords, UnclearMarkerAndReindexing)
{
    // The marker is matched without regard to letter case and surrounding white space, but it must
    // be the whole text, brackets included.
    EXPECT_TRUE(seg("1", " [Неразборчиво] \t", 1).isUnclear());
    EXPECT_TRUE(seg("1", "[НЕРАЗБОРЧИВО]", 1).isUnclear());
    EXPECT_FALSE(seg("1", "[неразборчиво] да", 1).isUnclear());
    EXPECT_FALSE(seg("1", "неразборчиво", 1).isUnclear());

    const SourceTranscriptFile file{.path = "/a/t.nuv", .format = "other", .segments = {seg("2", "x", 7)}};
    // Sets the format to "NUV" and leaves the rest alone: the segment keeps line number 7 and is
    // not renumbered to 1.
    const SourceTranscriptFile copy = file.reindexed();
    EXPECT_EQ(copy.path, file.path);
    EXPECT_EQ(copy.format, "NUV");
    EXPECT_EQ(copy.segments, file.segments);
}

struct SearchCase {
    const char *query;
    std::vector<const char *> texts;
    // Each match holds a segment index from 0, a start and an end that is exclusive: the second
    // hit in "Ну, ну" is 4 to 6.
    std::vector<TranscriptTextMatch> matches;
    friend void PrintTo(const SearchCase &c, std::ostream *os) { *os << '"' << c.query << '"'; }
};

class TranscriptSearch : public testing::TestWithParam<SearchCase> {};

TEST_P(TranscriptSearch, FindsNonOverlappingHitsInAnyLetterCase)
{
    const SearchCase &c = GetParam();
    QList<TranscriptSegment> segments;
    // Line numbers start at 1 while matches refer to segments from 0, so mixing up the two would
    // show in the results.
    for (const char *text : c.texts)
        segments.append(seg("1", text, segments.size() + 1));
    const QList<TranscriptTextMatch> matches =
        findTranscriptTextMatches(segments, QString::fromUtf8(c.query));
    // Must stop the test on a difference, because the loop indexes both lists with the same i.
    ASSERT_EQ(matches.size(), static_cast<qsizetype>(c.matches.size()));
    for (qsizetype i = 0; i < matches.size(); ++i) {
        EXPECT_EQ(matches[i].segmentIndex, c.matches[i].segmentIndex) << i;
        EXPECT_EQ(matches[i].start, c.matches[i].start) << i;
        EXPECT_EQ(matches[i].end, c.matches[i].end) << i;
    }
}

// The query is trimmed, and a blank one finds nothing rather than everything. The search goes on
// after the end of a hit, so "aaa" holds "aa" once, at 0 to 2, and four letters hold it twice.
// Segments without a hit are left out but still count in the index, as the third text with index 2
// shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptSearch,
    testing::Values(SearchCase{" Ну ", {"Ну, ну"}, {{0, 0, 2}, {0, 4, 6}}},
                    SearchCase{"аа", {"АААА"}, {{0, 0, 2}, {0, 2, 4}}},
                    SearchCase{"aa", {"aaa"}, {{0, 0, 2}}}, SearchCase{" \t\u00a0", {"a b"}, {}},
                    SearchCase{"", {"a"}, {}},
                    SearchCase{"ЁЖ", {"ёж", "нет", "Ёжик и ёЖ"}, {{0, 0, 2}, {2, 0, 2}, {2, 7, 9}}},
                    SearchCase{"длинный запрос", {"длинный"}, {}}, SearchCase{"x", {}, {}}));

} // namespace
