#include "shell/instance_command_pipe.h"

#include "support/native_path.h"
#include "support/qt_printers.h"

#include <gtest/gtest.h>

namespace nuv {
namespace {

struct ArgumentsCase {
    QStringList arguments;
    std::optional<QString> expected;
};

void PrintTo(const ArgumentsCase &c, std::ostream *os)
{
    *os << c.arguments.join(u'|').toStdString();
}

class TranscriptPathFromArgumentsTest : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(TranscriptPathFromArgumentsTest, FindsTheFirstTranscriptArgument)
{
    std::optional<QString> expected = GetParam().expected;
    if (expected)
        expected = test::nativePath(*expected);
    EXPECT_EQ(transcriptPathFromArguments(GetParam().arguments), expected)
        << GetParam().arguments.join(u'|').toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscriptPathFromArgumentsTest,
    testing::Values(ArgumentsCase{{"--open", "/work//x/./a.NUV"}, "/work/x/a.NUV"},
                    // The first "--open" decides even when its value is no transcript.
                    ArgumentsCase{{"--open", "notes.txt", "b.nuv"}, std::nullopt},
                    ArgumentsCase{{"b.nuv", "--open"}, "b.nuv"}, ArgumentsCase{{"--open"}, std::nullopt},
                    ArgumentsCase{{"x", "--open"}, std::nullopt}, ArgumentsCase{{"--open=/x.nuv"}, "/x.nuv"},
                    ArgumentsCase{{"--open="}, std::nullopt}, ArgumentsCase{{"a.txt", " b.nuv "}, "b.nuv"},
                    ArgumentsCase{{" --open ", " /t/Допрос.Nuv\u00A0"}, "/t/Допрос.Nuv"},
                    ArgumentsCase{{"--OPEN", "c.nuv"}, "c.nuv"},
                    ArgumentsCase{{"--open", "   "}, std::nullopt}, ArgumentsCase{{".nuv"}, ".nuv"},
                    ArgumentsCase{{}, std::nullopt},
                    ArgumentsCase{{"--verbose", "--open=./d/../e.nuv", "f.nuv"}, "e.nuv"}));

TEST(CommandPipeBaseName, ReplacesEveryOtherCharacterOfTheUserName)
{
    const QString prefix = QStringLiteral("NUV.Postprocessor.Commands.v1.");
    EXPECT_EQ(commandPipeBaseName(QStringLiteral("Ivan.Petrov-2_x")), prefix + "Ivan.Petrov-2_x");
    EXPECT_EQ(commandPipeBaseName(QStringLiteral("Иван")), prefix + "____");
    EXPECT_EQ(commandPipeBaseName(QStringLiteral("a b\\c/d:e")), prefix + "a_b_c_d_e");
    EXPECT_EQ(commandPipeBaseName(QStringLiteral("x\U0001F600")), prefix + "x__") << "per UTF-16 code unit";
    EXPECT_EQ(commandPipeBaseName(QString()), prefix);
    EXPECT_EQ(commandPipeBaseName(std::nullopt), prefix + "default");
}

} // namespace
} // namespace nuv
