/*
 * Checks how KvorHwid finds a hardware serial and turns it into the hash used for registration.
 * The parsing of raw "board|BIOS|machine id" output is tested directly; the two readers, files and
 * PowerShell, are tested through hwidHash(). Both are fed the serial PF2ABCDE, so one known
 * SHA-256 value shows that they clean and hash it alike. The PowerShell tests run a fake tool
 * steered by environment variables, which must be set before the query starts.
 */
#include "llm/kvor/kvor_hwid.h"
#include "llm/kvor/kvor_types.h"

#include "support/await_task.h"
#include "support/qt_printers.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace nuv {
namespace {

using test::awaitTask;

// SHA-256 of "PF2ABCDE".
const QString kHashOfBiosSerial =
    QStringLiteral("6e785cd19f6a7c1c34a942600d128f603756e905dac25f6e5ad643da663a01e9");

TEST(KvorHwidTest, SerialFromCapturedOutput)
{
    // Fields are tried from left to right, and the first usable one wins after its blanks are
    // removed and its letters upper-cased. Placeholders are refused whatever their case or
    // spacing, and so are the three characters left of "abc" and "ab c". Only the first line
    // counts: REALSERIAL1 on the second is ignored. The last row shows that upper-casing also
    // works for Cyrillic.
    const std::pair<const char *, std::optional<QString>> cases[] = {
        // Board placeholder in mixed case with blanks; BIOS serial with blanks inside.
        {"To Be Filled By O.E.M.|PF2 ABC DE|4c4c4544-0042-3510-8052-b4c04f4e4d32\r\n",
         QStringLiteral("PF2ABCDE")},
        {"  MB-1234-XYZ |PF2ABCDE|guid\r\n", QStringLiteral("MB-1234-XYZ")},
        {"Default string|System Serial Number|4c4c4544-0042\r\n", QStringLiteral("4C4C4544-0042")},
        {"None|N/A|abc\r\n", std::nullopt},
        {"SN|0123456789|123456789|Not Specified", std::nullopt},
        {"ab c|x|", std::nullopt},
        {"|||\r\nREALSERIAL1\r\n", std::nullopt},
        {"", std::nullopt},
        {"Serial Number|TOBEFILLEDBYOEM|\xd1\x81\xd0\xb5\xd1\x80\xd0\xb8\xd1\x8f\n", QStringLiteral("СЕРИЯ")},
    };
    for (const auto &[output, expected] : cases)
        EXPECT_EQ(KvorHwid::serialFromOutput(QString::fromUtf8(output)), expected) << output;
}

class KvorHwidFilesTest : public testing::Test {
protected:
    // Writes a file into the temporary directory and returns its path. The QFile is closed when
    // the function returns, so the content is on disk before a reader opens it.
    QString file(const QString &name, const QByteArray &content)
    {
        const QString path = dir_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // The reader tries the files in the order given. The program path stays empty because this
    // reader starts none.
    KvorHwid hwidOf(const QStringList &files)
    {
        return KvorHwid({KvorHwidSources::Reader::files, QString(), kHwidQueryTimeout, files});
    }

    QTemporaryDir dir_;
};

TEST_F(KvorHwidFilesTest, FirstUsableFileGivesTheHash)
{
    // The board file holds a placeholder, so the product file must be chosen. The machine id is
    // usable too, and a wrong order would show as another hash.
    const QString board = file(QStringLiteral("board_serial"), "Default string\n");
    const QString product = file(QStringLiteral("product_serial"), "PF2ABCDE\n");
    const QString machineId = file(QStringLiteral("machine-id"), "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(awaitTask(hwidOf({board, product, machineId}).hwidHash()), kHashOfBiosSerial);

    // Unreadable serial files (missing, or readable by root only) fall back to
    // the machine id.
    const QString missing = dir_.filePath(QStringLiteral("missing"));
    const QString machineIdHash = awaitTask(hwidOf({missing, missing, machineId}).hwidHash());
    // SHA-256 written in hex takes 64 digits.
    EXPECT_EQ(machineIdHash.size(), 64);
    EXPECT_NE(machineIdHash, kHashOfBiosSerial);
    // The files that were passed over leave no trace in the hash: the machine id gives the same
    // value alone as after two missing files.
    EXPECT_EQ(awaitTask(hwidOf({machineId}).hwidHash()), machineIdHash);
}

TEST_F(KvorHwidFilesTest, NoUsableSerialFailsWithHwidException)
{
    const QString placeholder = file(QStringLiteral("board_serial"), "To be filled by O.E.M.\n");
    try {
        // One file has only a placeholder and the other does not exist, so both ways of having no
        // serial end in the same exception.
        awaitTask(hwidOf({placeholder, dir_.filePath(QStringLiteral("missing"))}).hwidHash());
        FAIL() << "no failure";
    } catch (const KvorHwidException &error) {
        EXPECT_EQ(error.text(),
                  QStringLiteral("Не удалось прочитать идентификатор оборудования для регистрации."));
    }
}

// "powershell" is the fake tool of the shell tests: it records its arguments
// and answers as the FAKE_TOOL_* variables say.
class KvorHwidPowerShellTest : public KvorHwidFilesTest {
protected:
    // The fake tool inherits the environment of the test process. The variables that steer it are
    // cleared first, so that values set outside cannot change its answer.
    void SetUp() override
    {
        env_.set("FAKE_TOOL_LOG", dir_.filePath(QStringLiteral("calls.log")).toUtf8());
        for (const char *name : {"FAKE_TOOL_STDOUT", "FAKE_TOOL_STDERR", "FAKE_TOOL_EXIT",
                                 "FAKE_TOOL_FAIL_RUN", "FAKE_TOOL_HANG"})
            env_.unset(name);
    }

    static KvorHwid fakePowerShell(std::chrono::milliseconds timeout = kHwidQueryTimeout)
    {
        return KvorHwid(
            {KvorHwidSources::Reader::powerShell, QStringLiteral(NUV_FAKE_TOOL_PATH), timeout, {}});
    }

    // Reads the arguments of the first call from the log, where each call is one JSON line. A
    // missing log or a line that does not parse gives an empty list, which the size check in the
    // test then reports.
    QStringList recordedArguments()
    {
        QFile f(dir_.filePath(QStringLiteral("calls.log")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // The last argument turns off exceptions: bad input gives a discarded value, for which
        // is_object() is false.
        const auto call = nlohmann::json::parse(f.readLine().toStdString(), nullptr, false);
        QStringList arguments;
        if (call.is_object())
            for (const auto &argument : call["arguments"])
                arguments << QString::fromStdString(argument.get<std::string>());
        return arguments;
    }

    test::ScopedEnv env_;
};

TEST_F(KvorHwidPowerShellTest, QueryOutputGivesTheHash)
{
    env_.set("FAKE_TOOL_STDOUT", "To be filled by O.E.M.|PF2ABCDE|guid-0001\r\n");
    EXPECT_EQ(awaitTask(fakePowerShell().hwidHash()), kHashOfBiosSerial);
    const QStringList arguments = recordedArguments();
    // An ASSERT, because at(4) below needs the fifth argument to exist.
    ASSERT_EQ(arguments.size(), 5);
    EXPECT_EQ(arguments.mid(0, 4), (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-WindowStyle"),
                                                QStringLiteral("Hidden"), QStringLiteral("-Command")}));
    // The whole script travels as one argument. It has to ask for the board, the BIOS and the
    // registry key with the machine id, and to keep quiet when one of them cannot be read.
    const QString query = arguments.at(4);
    EXPECT_TRUE(query.contains(QStringLiteral("Win32_BaseBoard")));
    EXPECT_TRUE(query.contains(QStringLiteral("Win32_BIOS")));
    EXPECT_TRUE(query.contains(QStringLiteral("HKLM:\\SOFTWARE\\Microsoft\\Cryptography")));
    EXPECT_TRUE(query.contains(QStringLiteral("-ErrorAction SilentlyContinue")));
    EXPECT_FALSE(query.contains(QLatin1Char('"')))
        << "double quotes would be mangled by the argument quoting";
}

TEST_F(KvorHwidPowerShellTest, FailedQueryGivesNoIdentity)
{
    using namespace std::chrono_literals;
    // The output holds a good serial in all three cases, so a failure can only come from the way
    // the program ran.
    env_.set("FAKE_TOOL_STDOUT", "PF2ABCDE|x|y\r\n");
    {
        SCOPED_TRACE("a serial, but a failing exit code");
        // Set for this block only, so the next case starts without the failing exit code.
        test::ScopedEnv exit("FAKE_TOOL_EXIT", QStringLiteral("1"));
        EXPECT_THROW(awaitTask(fakePowerShell().hwidHash()), KvorHwidException);
    }
    {
        SCOPED_TRACE("no answer in time");
        // The tool hangs, and the 200 ms limit replaces the usual one to keep the test short.
        test::ScopedEnv hang("FAKE_TOOL_HANG", dir_.filePath(QStringLiteral("hanging")));
        EXPECT_THROW(awaitTask(fakePowerShell(200ms).hwidHash()), KvorHwidException);
    }
    {
        SCOPED_TRACE("no such program");
        // A program that cannot be started must also end in KvorHwidException, so callers have one
        // failure to handle.
        const KvorHwid missing({KvorHwidSources::Reader::powerShell,
                                dir_.filePath(QStringLiteral("no-such-program")),
                                kHwidQueryTimeout,
                                {}});
        EXPECT_THROW(awaitTask(missing.hwidHash()), KvorHwidException);
    }
}

} // namespace
} // namespace nuv
