#include "base/path_rules.h"

#include "support/qt_printers.h"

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
                    NormalizeCase{u"/..", u"\\", u"/"},
                    NormalizeCase{u"a\\b", u"a\\b", u"a\\b"}));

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

} // namespace
