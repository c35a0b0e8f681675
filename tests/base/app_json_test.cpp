#include "base/app_json.h"
#include "base/errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#ifdef Q_OS_LINUX
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#endif

using namespace nuv;

TEST(AppJson, EncodesWithTwoSpacesInOrderWithoutFinalNewline)
{
    OrderedJson value;
    value["version"] = 2;
    value["name"] = "Профиль";
    value["topics"] = OrderedJson::array();
    value["storage"] = {{"results_root", nullptr}};
    value["list"] = {1, 2};
    EXPECT_EQ(encodeAppJson(value).toStdString(),
              "{\n  \"version\": 2,\n  \"name\": \"Профиль\",\n  \"topics\": [],\n"
              "  \"storage\": {\n    \"results_root\": null\n  },\n"
              "  \"list\": [\n    1,\n    2\n  ]\n}");
}

TEST(AppJson, ParseRejectsInvalidAndTooDeepText)
{
    EXPECT_TRUE(parseJson("{\"a\": [1, {\"b\": \"[[[\"}]}").has_value());
    EXPECT_FALSE(parseJson("{\"a\": ").has_value());
    EXPECT_FALSE(parseJson("").has_value());
    const std::string ok = std::string(256, '[') + std::string(256, ']');
    const std::string deep = std::string(257, '[') + std::string(257, ']');
    EXPECT_TRUE(parseJson(ok).has_value());
    EXPECT_FALSE(parseJson(deep).has_value());
    const std::string veryDeep(1000000, '[');
    EXPECT_FALSE(parseJson(veryDeep).has_value());
}

TEST(AppJson, ValuesAsText)
{
    const OrderedJson value = OrderedJson::parse(
        R"({"s":" x ","i":42,"n":-5,"f":4096.5,"g":4096.0,"t":true,"z":null,"a":[1,"b"]})");
    EXPECT_EQ(jsonMemberAsText(value, "s"), " x ");
    EXPECT_EQ(jsonMemberAsText(value, "i"), "42");
    EXPECT_EQ(jsonMemberAsText(value, "n"), "-5");
    EXPECT_EQ(jsonMemberAsText(value, "f"), "4096.5");
    EXPECT_EQ(jsonMemberAsText(value, "g"), "4096.0");
    EXPECT_EQ(jsonMemberAsText(value, "t"), "true");
    EXPECT_EQ(jsonMemberAsText(value, "z"), std::nullopt);
    EXPECT_EQ(jsonMemberAsText(value, "missing"), std::nullopt);
    EXPECT_EQ(jsonMemberAsText(value, "a"), "[1,\"b\"]");
    EXPECT_EQ(jsonMemberAsText(OrderedJson::array(), "s"), std::nullopt);
}

TEST(AppJson, WritesAtomicallyAndCreatesFolders)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("a/b/file.json");
    writeAppJsonFile(path, OrderedJson{{"version", 2}});
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "{\n  \"version\": 2\n}");
    EXPECT_EQ(QDir(dir.filePath("a/b")).entryList(QDir::Files), QStringList{"file.json"});
}

TEST(AppJson, WriteIntoAFileInPlaceOfAFolderFails)
{
    QTemporaryDir dir;
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_THROW(writeAppJsonFile(dir.filePath("blocker/x.json"), OrderedJson::object()),
                 FileSystemException);
}

#ifdef Q_OS_LINUX
namespace {

// Runs the step on a thread of its own, in a mount namespace of its own
// (mount namespaces belong to threads), with a small tmpfs mounted on the
// folder: the rest of the process and the machine never see it. Why not,
// when the system refuses (mounting needs CAP_SYS_ADMIN); empty when the
// step ran.
std::string runOnSmallFileSystem(const QString &folder, const char *size, const std::function<void()> &step)
{
    std::string refusal;
    std::thread thread([&] {
        if (unshare(CLONE_NEWNS) != 0) {
            refusal = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
            return;
        }
        // Mounts made here must not reach the mounts this namespace was
        // copied from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            refusal = std::string("making / private: ") + std::strerror(errno);
            return;
        }
        const QByteArray where = QFile::encodeName(folder);
        const std::string options = std::string("size=") + size;
        if (mount("tmpfs", where.constData(), "tmpfs", 0, options.c_str()) != 0) {
            refusal = std::string("mounting a tmpfs: ") + std::strerror(errno);
            return;
        }
        step();
        umount2(where.constData(), MNT_DETACH);
    });
    thread.join();
    return refusal;
}

} // namespace

// A disk that fills up during the write: the failure gives the system's
// reason, whether no byte or part of the file went in, and leaves neither
// the file nor a temporary one behind.
TEST(AppJson, AWriteOntoAFullDiskSaysWhy)
{
    const QByteArray content(40 * 1024, 'x'); // a large profile, written in one call
    const struct {
        const char *what;
        qint64 freeBytes;
    } cases[] = {
        {"no space at all", 0},
        {"space for part of the file", 8 * 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString disk = dir.filePath("disk");
        ASSERT_TRUE(QDir().mkpath(disk));
        const qint64 diskBytes = 64 * 1024;
        const QString target = disk + "/processing_profiles/profile.json";
        QString failure;
        QStringList left;
        const std::string refusal = runOnSmallFileSystem(disk, "64k", [&] {
            QFile filler(disk + "/filler");
            ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
            ASSERT_EQ(filler.write(QByteArray(diskBytes - c.freeBytes, 'f')), diskBytes - c.freeBytes);
            filler.close();
            try {
                writeFileAtomically(target, content);
            } catch (const FileSystemException &error) {
                failure = error.text();
            }
            left = QDir(disk + "/processing_profiles").entryList(QDir::Files | QDir::Hidden);
        });
        if (!refusal.empty())
            GTEST_SKIP() << "a small file system cannot be mounted here (" << refusal << ")";
        EXPECT_EQ(failure,
                  "FileSystemException: Не удалось записать файл: " + target + " (на диске нет места).");
        EXPECT_EQ(left, QStringList());
    }
}
#endif

// Lines come out the same whatever the size of the pieces read: a CR LF,
// a line or a character cut between two pieces is put together again.
TEST(AppJson, ReadsLinesPieceByPiece)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("lines.txt");
    const QByteArray content = "a\r\nбв\rг\n\n\r\nдлинная строка ё\r\r\nend";
    const QList<QByteArray> expected = {"a", "бв", "г", "", "", "длинная строка ё", "", "end"};
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    for (qint64 piece : {1, 2, 3, 4, 5, 7, 16, 1 << 20}) {
        QList<QByteArray> lines;
        forEachUtf8FileLine(
            path,
            [&](qsizetype number, std::string_view line) {
                EXPECT_EQ(number, lines.size() + 1);
                lines.append(QByteArray(line.data(), qsizetype(line.size())));
            },
            piece);
        EXPECT_EQ(lines, expected) << "pieces of " << piece;
    }

    // A file that ends with its line break has no empty last line; a line
    // that is not UTF-8 fails the read after the lines before it.
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("one\ntwo\r\n\xD0\nfour\n");
    }
    for (qint64 piece : {1, 3, 1 << 20}) {
        QList<QByteArray> lines;
        EXPECT_THROW(forEachUtf8FileLine(
                         path,
                         [&](qsizetype, std::string_view line) {
                             lines.append(QByteArray(line.data(), qsizetype(line.size())));
                         },
                         piece),
                     FileSystemException);
        EXPECT_EQ(lines.size(), 2) << "pieces of " << piece;
    }
    EXPECT_THROW(forEachUtf8FileLine(dir.filePath("missing.txt"), [](qsizetype, std::string_view) {}),
                 FileSystemException);
    EXPECT_THROW(forEachUtf8FileLine(dir.path(), [](qsizetype, std::string_view) {}), FileSystemException);
}

// A line far longer than a piece, with characters and its CR LF cut between
// pieces, comes out whole, as do the lines around it.
TEST(AppJson, ReadsALongLineOverManyPieces)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("long.txt");
    QByteArray longLine;
    for (int i = 0; i < 20000; ++i)
        longLine += "ab ёж ";
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("first\n" + longLine + "\r\nlast");
    }
    const QList<QByteArray> expected = {"first", longLine, "last"};
    for (qint64 piece : {1, 3, 7, 4096}) {
        QList<QByteArray> lines;
        forEachUtf8FileLine(
            path,
            [&](qsizetype, std::string_view line) {
                lines.append(QByteArray(line.data(), qsizetype(line.size())));
            },
            piece);
        EXPECT_EQ(lines, expected) << "pieces of " << piece;
    }
}

TEST(AppJson, ReadsOnlyReadableUtf8Files)
{
    QTemporaryDir dir;
    const QString good = dir.filePath("good.json");
    const QString bad = dir.filePath("bad.json");
    for (const auto &[path, bytes] :
         {std::pair{good, QByteArray("{\"a\": \"ж\"}")}, std::pair{bad, QByteArray("\xD0")}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    EXPECT_EQ(readUtf8File(good), "{\"a\": \"ж\"}");
    EXPECT_THROW(readUtf8File(bad), FileSystemException);
    EXPECT_THROW(readUtf8File(dir.filePath("missing.json")), FileSystemException);
    EXPECT_THROW(readUtf8File(dir.path()), FileSystemException);
}
