#include "peer_process.h"
#include "shell/native/transcript_association.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "shell/native/win_text.h"

#include <windows.h>
#endif

namespace nuv::test {
namespace {

using native::transcriptAssociationEntries;

const std::string kExecutable = "C:\\Program Files\\NUV\\nuv_vudozorad.exe";

TEST(TranscriptAssociationEntries, FourDefaultValuesInWritingOrder)
{
    const auto entries = transcriptAssociationEntries(kExecutable);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].key, "HKCU\\Software\\Classes\\.nuv");
    EXPECT_EQ(entries[0].value, "NUV.Transcript");
    EXPECT_EQ(entries[1].key, "HKCU\\Software\\Classes\\NUV.Transcript");
    EXPECT_EQ(entries[1].value, "Стенограмма NUV");
    EXPECT_EQ(entries[2].key, "HKCU\\Software\\Classes\\NUV.Transcript\\DefaultIcon");
    EXPECT_EQ(entries[2].value, "C:\\Program Files\\NUV\\nuv_vudozorad.exe,0");
    EXPECT_EQ(entries[3].key, "HKCU\\Software\\Classes\\NUV.Transcript\\shell\\open\\command");
    EXPECT_EQ(entries[3].value, "\"C:\\Program Files\\NUV\\nuv_vudozorad.exe\" --open \"%1\"");
    EXPECT_EQ(native::regAddArguments(entries[3]),
              (std::vector<std::string>{"add", entries[3].key, "/ve", "/d", entries[3].value, "/f"}));
}

TEST(WindowsCommandLine, QuotesWhatTheRuntimeWouldSplit)
{
    EXPECT_EQ(windowsCommandLine({"reg", "add", "/ve"}), "reg add /ve");
    EXPECT_EQ(windowsCommandLine({"a b", ""}), "\"a b\" \"\"");
    EXPECT_EQ(windowsCommandLine({"\"C:\\x y\\a.exe\" --open \"%1\""}),
              "\"\\\"C:\\x y\\a.exe\\\" --open \\\"%1\\\"\"");
    EXPECT_EQ(windowsCommandLine({"C:\\dir with space\\"}), "\"C:\\dir with space\\\\\"");
}

#ifdef _WIN32

std::wstring readDefaultValue(const std::string &key)
{
    const std::wstring subKey = native::widen(key.substr(std::string("HKCU\\").size()));
    wchar_t buffer[1024];
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_CURRENT_USER, subKey.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buffer, &size)
        != ERROR_SUCCESS)
        return L"<missing>";
    return buffer;
}

TEST(TranscriptAssociationUnderWine, RegExeWritesValuesThatReadBackIntact)
{
    wchar_t systemFolder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(systemFolder, MAX_PATH);
    const std::wstring regWide = std::wstring(systemFolder, length) + L"\\reg.exe";
    const std::string reg(regWide.begin(), regWide.end());

    for (const auto &entry : transcriptAssociationEntries(kExecutable)) {
        PeerProcess process(reg, native::regAddArguments(entry));
        ASSERT_TRUE(process.started());
        while (!process.readLine().empty()) {
        }
        EXPECT_EQ(process.wait(), 0) << entry.key;
    }
    for (const auto &entry : transcriptAssociationEntries(kExecutable))
        EXPECT_TRUE(readDefaultValue(entry.key) == native::widen(entry.value)) << entry.key;
}

#endif

} // namespace
} // namespace nuv::test
