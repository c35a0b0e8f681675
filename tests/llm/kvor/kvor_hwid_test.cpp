#include "llm/kvor/kvor_hwid.h"
#include "llm/kvor/kvor_types.h"

#include "support/await_task.h"
#include "support/qt_printers.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace nuv {
namespace {

using test::awaitTask;

// SHA-256 of "PF2ABCDE".
const QString kHashOfBiosSerial =
    QStringLiteral("6e785cd19f6a7c1c34a942600d128f603756e905dac25f6e5ad643da663a01e9");

TEST(KvorHwidTest, SerialFromCapturedOutput)
{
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
    QString file(const QString &name, const QByteArray &content)
    {
        const QString path = dir_.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    KvorHwid hwidOf(const QStringList &files)
    {
        return KvorHwid({KvorHwidSources::Reader::files, QString(), kHwidQueryTimeout, files});
    }

    QTemporaryDir dir_;
};

TEST_F(KvorHwidFilesTest, FirstUsableFileGivesTheHash)
{
    const QString board = file(QStringLiteral("board_serial"), "Default string\n");
    const QString product = file(QStringLiteral("product_serial"), "PF2ABCDE\n");
    const QString machineId = file(QStringLiteral("machine-id"), "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(awaitTask(hwidOf({board, product, machineId}).hwidHash()), kHashOfBiosSerial);

    // Unreadable serial files (missing, or readable by root only) fall back to
    // the machine id.
    const QString missing = dir_.filePath(QStringLiteral("missing"));
    const QString machineIdHash = awaitTask(hwidOf({missing, missing, machineId}).hwidHash());
    EXPECT_EQ(machineIdHash.size(), 64);
    EXPECT_NE(machineIdHash, kHashOfBiosSerial);
    EXPECT_EQ(awaitTask(hwidOf({machineId}).hwidHash()), machineIdHash);
}

TEST_F(KvorHwidFilesTest, NoUsableSerialFailsWithHwidException)
{
    const QString placeholder = file(QStringLiteral("board_serial"), "To be filled by O.E.M.\n");
    try {
        awaitTask(hwidOf({placeholder, dir_.filePath(QStringLiteral("missing"))}).hwidHash());
        FAIL() << "no failure";
    } catch (const KvorHwidException &error) {
        EXPECT_EQ(error.text(),
                  QStringLiteral("Не удалось прочитать идентификатор оборудования для регистрации."));
    }
}

// A fake "powershell" that records its arguments and answers as the test says.
class KvorHwidPowerShellTest : public KvorHwidFilesTest {
protected:
    void SetUp() override
    {
#ifdef Q_OS_WIN
        GTEST_SKIP() << "the fake PowerShell of these tests is a POSIX shell script";
#endif
    }

    KvorHwid fakePowerShell(const QByteArray &body, std::chrono::milliseconds timeout = kHwidQueryTimeout)
    {
        const QString script = file(QStringLiteral("powershell-%1").arg(++scripts_),
                                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                                        + dir_.filePath(QStringLiteral("args")).toUtf8() + "\"\n" + body);
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return KvorHwid({KvorHwidSources::Reader::powerShell, script, timeout, {}});
    }

    QStringList recordedArguments()
    {
        QFile f(dir_.filePath(QStringLiteral("args")));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
        lines.removeLast();
        return lines;
    }

    int scripts_ = 0;
};

TEST_F(KvorHwidPowerShellTest, QueryOutputGivesTheHash)
{
    const KvorHwid hwid = fakePowerShell("printf 'To be filled by O.E.M.|PF2ABCDE|guid-0001\\r\\n'\n");
    EXPECT_EQ(awaitTask(hwid.hwidHash()), kHashOfBiosSerial);
    const QStringList arguments = recordedArguments();
    ASSERT_EQ(arguments.size(), 5);
    EXPECT_EQ(arguments.mid(0, 4), (QStringList{QStringLiteral("-NoProfile"), QStringLiteral("-WindowStyle"),
                                                QStringLiteral("Hidden"), QStringLiteral("-Command")}));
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
    const KvorHwid failing[] = {
        fakePowerShell("echo 'PF2ABCDE|x|y'\nexit 1\n"),
        fakePowerShell("exec sleep 30\n", 200ms),
        KvorHwid({KvorHwidSources::Reader::powerShell,
                  dir_.filePath(QStringLiteral("no-such-program")),
                  kHwidQueryTimeout,
                  {}}),
    };
    for (const KvorHwid &hwid : failing)
        EXPECT_THROW(awaitTask(hwid.hwidHash()), KvorHwidException);
}

} // namespace
} // namespace nuv
