// The program's own font files, copied where the platform opens them by path.

#include "support/qt_printers.h"
#include "ui/font_files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace nuv {
namespace {

const QString kResource = QStringLiteral(":/nuv/fonts/onest/Onest_400Regular.ttf");

QByteArray bytesOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

TEST(LocalFontCopyTest, TheEmbeddedFileIsCopiedOnceAndMendedWhenDamaged)
{
    const QByteArray font = bytesOf(kResource);
    ASSERT_GT(font.size(), 10000);
    struct Case {
        const char *what;
        std::function<void(const QString &copy)> before; // what the folder holds
        bool written;                                    // whether the file is written anew
    };
    const Case cases[] = {
        {"no folder yet", [](const QString &) {}, true},
        {"a copy in place", [&](const QString &copy) { write(copy, font); }, false},
        {"a cut copy", [&](const QString &copy) { write(copy, font.left(font.size() / 2)); }, true},
        {"another file of the same size",
         [&](const QString &copy) { write(copy, QByteArray(font.size(), 'x')); }, true},
    };
    const QDateTime old = QDateTime::currentDateTimeUtc().addDays(-10);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir home;
        const QString folder = home.filePath(QStringLiteral("data/fonts"));
        const QString copy = folder + QStringLiteral("/Onest_400Regular.ttf");
        c.before(copy);
        if (QFile::exists(copy)) {
            QFile file(copy);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
        }

        EXPECT_EQ(localFontCopy(kResource, folder), copy);
        EXPECT_EQ(bytesOf(copy), font);
        EXPECT_EQ(QFileInfo(copy).lastModified().toUTC() != old, c.written);
    }
}

TEST(LocalFontCopyTest, NoCopyWhereNothingCanBeWritten)
{
    QTemporaryDir home;
    const QString blocked = home.filePath(QStringLiteral("fonts"));
    write(blocked, "a file where the folder would be");
    EXPECT_EQ(localFontCopy(kResource, blocked), std::nullopt);
    EXPECT_EQ(localFontCopy(QStringLiteral(":/nuv/fonts/onest/missing.ttf"), home.path()), std::nullopt);
}

// Collects the log lines written while it lives.
class LogCapture {
public:
    LogCapture() { previous_ = qInstallMessageHandler(&LogCapture::handle); }
    ~LogCapture() { qInstallMessageHandler(previous_); }
    static QStringList &lines()
    {
        static QStringList collected;
        return collected;
    }

private:
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { lines() << message; }
    QtMessageHandler previous_;
};

// A folder that cannot take the copy (the local application data on a
// locked-down machine) leaves the next one to take it; the program's log
// names both, in the platform's form. Only when none can is the font added
// from the program itself, which Qt on Windows draws with faked bold faces.
TEST(LocalFontCopyTest, TheNextFolderTakesTheCopyWhenOneCannot)
{
    const QByteArray font = bytesOf(kResource);
    QTemporaryDir home;
    const QString blocked = home.filePath(QStringLiteral("local/fonts"));
    write(blocked, "a file where the folder would be");
    const QString fallback = home.filePath(QStringLiteral("temp/fonts"));
    LogCapture::lines().clear();
    {
        const LogCapture log;
        EXPECT_EQ(fontFileSource(kResource, {blocked, fallback}),
                  fallback + QStringLiteral("/Onest_400Regular.ttf"));
    }
    EXPECT_EQ(bytesOf(fallback + QStringLiteral("/Onest_400Regular.ttf")), font);
    EXPECT_EQ(
        LogCapture::lines(),
        QStringList({"font file Onest_400Regular.ttf cannot be kept in " + QDir::toNativeSeparators(blocked),
                     "font file Onest_400Regular.ttf is kept in " + QDir::toNativeSeparators(fallback)}));

    const QString alsoBlocked = home.filePath(QStringLiteral("temp2"));
    write(alsoBlocked, "a file where the folder would be");
    LogCapture::lines().clear();
    {
        const LogCapture log;
        EXPECT_EQ(fontFileSource(kResource, {blocked, alsoBlocked}), kResource);
    }
    EXPECT_EQ(LogCapture::lines().size(), 3);

    // A folder that takes it is used without a word.
    LogCapture::lines().clear();
    {
        const LogCapture log;
        EXPECT_EQ(fontFileSource(kResource, {fallback}), fallback + QStringLiteral("/Onest_400Regular.ttf"));
    }
    EXPECT_TRUE(LogCapture::lines().isEmpty());
}

} // namespace
} // namespace nuv
