#include "base/path_rules.h"

#include "support/qt_printers.h"

#include <QDir>

#include <gtest/gtest.h>

using namespace nuv::paths;

namespace {

struct NormalizeCase {
    const char16_t *input;
    const char16_t *windows;
    const char16_t *posix;
};

class NormalizeTest : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeTest, FollowsTheRulesOfEachStyle)
{
    const NormalizeCase &c = GetParam();
    const QString input = QString::fromUtf16(c.input);
    EXPECT_EQ(normalize(input, Style::Windows), QString::fromUtf16(c.windows)) << input.toStdString();
    EXPECT_EQ(normalize(input, Style::Posix), QString::fromUtf16(c.posix)) << input.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeTest,
    testing::Values(NormalizeCase{u"", u".", u"."},
                    NormalizeCase{u"C:/Users//me/./docs/../Файлы/", u"C:\\Users\\me\\Файлы",
                                  u"C:/Users/me/Файлы"},
                    NormalizeCase{u"C:\\..\\a", u"C:\\a", u"C:\\..\\a"},
                    NormalizeCase{u"\\\\server\\share\\x\\..\\y", u"\\\\server\\share\\y",
                                  u"\\\\server\\share\\x\\..\\y"},
                    NormalizeCase{u"\\\\server\\share", u"\\\\server\\share", u"\\\\server\\share"},
                    NormalizeCase{u"../../a/b/..", u"..\\..\\a", u"../../a"},
                    NormalizeCase{u"a/..", u".", u"."},
                    NormalizeCase{u"/home//user/./x", u"\\home\\user\\x", u"/home/user/x"},
                    NormalizeCase{u"/..", u"\\", u"/"}, NormalizeCase{u"a\\b", u"a\\b", u"a\\b"}));

TEST(PathRules, JoinUsesTheStyleSeparatorAndRestartsAtAbsoluteParts)
{
    EXPECT_EQ(join({"C:\\data", "NUV_vudozorad", "app_config.json"}, Style::Windows),
              "C:\\data\\NUV_vudozorad\\app_config.json");
    EXPECT_EQ(join({"/home/u", ".NUV_vudozorad"}, Style::Posix), "/home/u/.NUV_vudozorad");
    EXPECT_EQ(join({"a", "", "b"}, Style::Posix), "a/b");
    EXPECT_EQ(join({"C:\\a", "D:\\b"}, Style::Windows), "D:\\b");
    EXPECT_EQ(join({"C:\\a", "\\b"}, Style::Windows), "C:\\b");
    EXPECT_EQ(join({"C:\\", "b"}, Style::Windows), "C:\\b");
    EXPECT_EQ(join({"\\\\server\\share", "b"}, Style::Windows), "\\\\server\\share\\b");
    EXPECT_EQ(join({"\\\\server\\share\\", "b"}, Style::Windows), "\\\\server\\share\\b");
    EXPECT_EQ(join({"\\\\server\\share\\a", "\\b"}, Style::Windows), "\\\\server\\share\\b");
    EXPECT_EQ(join({"a/", "b"}, Style::Posix), "a/b");
    EXPECT_EQ(join({"/a", "/b"}, Style::Posix), "/b");
}

TEST(PathRules, NameExtensionAndFolder)
{
    EXPECT_EQ(basename("C:\\dir\\Файл.NUV", Style::Windows), "Файл.NUV");
    EXPECT_EQ(basename("C:/dir/x.nuv/", Style::Windows), "x.nuv");
    EXPECT_EQ(basename("/dir/a\\b.nuv", Style::Posix), "a\\b.nuv");
    EXPECT_EQ(basename("a\\b.nuv", Style::Windows), "b.nuv");
    EXPECT_EQ(extension("C:\\dir\\Файл.NUV", Style::Windows), ".NUV");
    EXPECT_EQ(extension("/d/x.nuv.txt", Style::Posix), ".txt");
    EXPECT_EQ(extension("/d/noext", Style::Posix), "");
    EXPECT_EQ(extension("/d/.hidden", Style::Posix), "");
    EXPECT_EQ(extension("/d.x/name", Style::Posix), "");
    EXPECT_EQ(dirname("C:\\dir\\f.txt", Style::Windows), "C:\\dir");
    EXPECT_EQ(dirname("C:\\f.txt", Style::Windows), "C:\\");
    EXPECT_EQ(dirname("f.txt", Style::Posix), ".");
    EXPECT_EQ(dirname("/f.txt", Style::Posix), "/");
}

TEST(PathRules, AbsoluteRoots)
{
    EXPECT_TRUE(isAbsolute("C:\\x", Style::Windows));
    EXPECT_TRUE(isAbsolute("c:/x", Style::Windows));
    EXPECT_TRUE(isAbsolute("\\x", Style::Windows));
    EXPECT_FALSE(isAbsolute("C:x", Style::Windows));
    EXPECT_FALSE(isAbsolute("C:\\x", Style::Posix));
    EXPECT_TRUE(isAbsolute("/x", Style::Posix));
}

struct SamePathCase {
    const char16_t *a;
    const char16_t *b;
    bool windows; // the same path under Windows rules
    bool posix;   // the same file under POSIX rules, from the folder /work/cur
};

TEST(PathRules, SamePathUnderEachStyle)
{
    const QString current = QStringLiteral("/work/cur");
    const SamePathCase cases[] = {
        {u"C:\\Data\\Base_Template.docx", u"c:/data/base_template.DOCX", true, false},
        {u"C:\\data\\x\\..\\f.docx", u"C:/data//./f.docx", true, false},
        {u"/home/u/Отчёт.docx", u"/home/u/Отчёт.docx", true, true},
        // Only ASCII letters are folded under Windows rules.
        {u"/home/u/Отчёт.docx", u"/home/u/ОТЧЁТ.docx", false, false},
        {u"/home/u/Report.docx", u"/home/u/report.docx", true, false},
        {u"/home/u/a/../b/", u"/home/u/b", true, true},
        {u"/home/u/a\\b", u"/home/u/a/b", true, false},
        {u"/work/cur/t/f.docx", u"t/f.docx", false, true},
        {u"/work/f.docx", u"../f.docx", false, true},
        {u"f.docx", u"./f.docx", true, true},
        {u"/a/f.docx", u"/b/f.docx", false, false},
    };
    for (const auto &c : cases) {
        const QString a = QString::fromUtf16(c.a);
        const QString b = QString::fromUtf16(c.b);
        const std::string label = a.toStdString() + " | " + b.toStdString();
        EXPECT_EQ(isSameWindowsPath(a, b), c.windows) << label;
        EXPECT_EQ(windowsPathKey(a) == windowsPathKey(b), c.windows) << label;
        EXPECT_EQ(posixPathKey(a, current) == posixPathKey(b, current), c.posix) << label;
    }
    EXPECT_EQ(windowsPathKey(QString::fromUtf16(u"C:/Users//Me/./Файл.DOCX")),
              QString::fromUtf16(u"c:\\users\\me\\Файл.docx"));
    EXPECT_EQ(posixPathKey(QString::fromUtf16(u"x/../Y/"), current), QString::fromUtf16(u"/work/cur/Y"));
}

TEST(PathRules, SamePlatformPathFollowsTheRunningPlatform)
{
    const QString here = QDir::currentPath();
#ifdef Q_OS_WIN
    EXPECT_TRUE(
        isSamePlatformPath(QString::fromUtf16(u"C:\\Data\\A.docx"), QString::fromUtf16(u"c:/data/a.docx")));
    EXPECT_EQ(platformPathKey(QString::fromUtf16(u"C:/Data/A.docx")),
              windowsPathKey(QString::fromUtf16(u"C:/Data/A.docx")));
#else
    EXPECT_FALSE(isSamePlatformPath(QString::fromUtf16(u"/data/A.docx"), QString::fromUtf16(u"/data/a.docx")))
        << "two files on Linux";
    EXPECT_FALSE(isSamePlatformPath(QString::fromUtf16(u"/data/a\\b"), QString::fromUtf16(u"/data/a/b")))
        << "a backslash is a name character";
    EXPECT_TRUE(isSamePlatformPath(QString::fromUtf16(u"a.docx"), here + QString::fromUtf16(u"/x/../a.docx")))
        << "relative to the current folder";
    EXPECT_EQ(platformPathKey(QString::fromUtf16(u"./a//b/")),
              posixPathKey(QString::fromUtf16(u"a/b"), here));
#endif
}

} // namespace
