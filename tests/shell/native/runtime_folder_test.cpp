// The private runtime folder on POSIX when XDG_RUNTIME_DIR is unset: the
// shared temporary folder (TMPDIR here, a folder of the test) is used only
// while our entry in it is ours and private; else the user's cache folder.

#include "native_test_support.h"
#include "peer_process.h"
#include "shell/native/command_pipe_transport.h"
#include "shell/native/instance_mutex.h"
#include "shell/native/runtime_folder_posix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace nuv::test {
namespace {

using native::privateRuntimeFolder;

constexpr uid_t kOtherUser = 65534;

class RuntimeFolderTest : public NativeShellTest {
protected:
    void SetUp() override
    {
        NativeShellTest::SetUp();
        char pattern[] = "/tmp/nuv-runtime-folder-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        shared = root + "/shared";
        cache = root + "/home/.cache-of-test";
        ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0); // like /tmp
        for (const char *name : {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_CACHE_HOME"}) {
            const char *value = std::getenv(name);
            saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", shared.c_str(), 1);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    }

    void TearDown() override
    {
        for (const auto &[name, value] : saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        NativeShellTest::TearDown();
    }

    std::string sharedEntry() const { return shared + "/nuv_vudozorad-" + std::to_string(geteuid()); }
    std::string ownFolder() const { return cache + "/nuv_vudozorad-run"; }

    static mode_t modeOf(const std::string &path)
    {
        struct stat info {};
        return lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
    }

    // Another user got there first: a folder of theirs, closed to us.
    void squatWithAForeignFolder()
    {
        ASSERT_EQ(mkdir(sharedEntry().c_str(), 0700), 0);
        ASSERT_EQ(chown(sharedEntry().c_str(), kOtherUser, kOtherUser), 0);
    }

    // ... or a link to a folder of ours (it would put our socket wherever
    // the link points).
    void squatWithALink()
    {
        const std::string target = root + "/elsewhere";
        ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
        ASSERT_EQ(symlink(target.c_str(), sharedEntry().c_str()), 0);
    }

    std::string root;
    std::string shared;
    std::string cache;
    std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(RuntimeFolderTest, TheSharedFolderIsCreatedPrivateAndUsedWhileItStaysSo)
{
    EXPECT_EQ(privateRuntimeFolder(), sharedEntry());
    EXPECT_EQ(modeOf(sharedEntry()), S_IFDIR | 0700);
    EXPECT_EQ(privateRuntimeFolder(), sharedEntry()) << "found again by the next start";
    EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(RuntimeFolderTest, AnEntryThatIsNotOursAndPrivateIsPassedOverForTheCacheFolder)
{
    const struct {
        const char *name;
        bool needsRoot;
        std::function<void()> squat;
    } cases[] = {
        {"a folder of another user", true, [this] { squatWithAForeignFolder(); }},
        {"a link to a folder", false, [this] { squatWithALink(); }},
        {"a folder open to all", false,
         [this] {
             ASSERT_EQ(mkdir(sharedEntry().c_str(), 0700), 0);
             ASSERT_EQ(chmod(sharedEntry().c_str(), 0777), 0);
         }},
        {"a file", false, [this] { std::ofstream(sharedEntry()) << "x"; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0)
            continue; // only root can make a folder of another user
        c.squat();
        if (HasFatalFailure())
            return;
        const mode_t squatted = modeOf(sharedEntry());

        EXPECT_EQ(privateRuntimeFolder(), ownFolder());
        EXPECT_EQ(modeOf(ownFolder()), S_IFDIR | 0700);
        EXPECT_EQ(modeOf(sharedEntry()), squatted) << "the entry in the shared folder is left as it was";
        EXPECT_EQ(privateRuntimeFolder(), ownFolder()) << "every start agrees";
        std::filesystem::remove_all(sharedEntry());
        std::filesystem::remove_all(root + "/elsewhere");
        std::filesystem::remove_all(cache);
    }
}

TEST_F(RuntimeFolderTest, TheCacheFolderOfOursIsNarrowedAndAnUnusableOneGivesNone)
{
    squatWithALink();
    std::filesystem::create_directories(ownFolder());
    ASSERT_EQ(chmod(ownFolder().c_str(), 0755), 0);
    EXPECT_EQ(privateRuntimeFolder(), ownFolder());
    EXPECT_EQ(modeOf(ownFolder()), S_IFDIR | 0700);

    const std::string file = root + "/a-file";
    std::ofstream(file) << "x";
    setenv("XDG_CACHE_HOME", (file + "/cache").c_str(), 1);
    EXPECT_EQ(privateRuntimeFolder(), std::nullopt);
}

// What the lock and the pipe see: with the shared entry taken by someone
// else, a start still gets the lock, a second start (another process) finds
// it taken, and commands still reach the running instance.
TEST_F(RuntimeFolderTest, LockAndPipeWorkPastASquattedSharedFolder)
{
    if (geteuid() == 0)
        squatWithAForeignFolder();
    else
        squatWithALink();

    const std::string lockName = uniqueName("Local\\NUV.Test.Lock");
    auto lock = native::InstanceMutex::tryAcquire(lockName);
    ASSERT_TRUE(lock) << "a squatted folder must not look like a running instance";
    EXPECT_EQ(runPeer({"mutex", lockName}), "taken");
    lock->release();
    EXPECT_EQ(runPeer({"mutex", lockName}), "acquired");

    const std::string pipeName = uniqueName("NUV.Test.Commands");
    PeerProcess server(peerProgramPath(), {"serve", pipeName, "2000"});
    ASSERT_EQ(server.readLine(), "ready");
    EXPECT_EQ(native::pipeEndpoint(pipeName), ownFolder() + "/" + pipeName);
    EXPECT_EQ(native::exchangePipeRequest(native::pipeEndpoint(pipeName).value_or(""), "ok",
                                          std::chrono::milliseconds(5000)),
              1);
    EXPECT_EQ(native::exchangePipeRequest(native::pipeEndpoint(pipeName).value_or(""), "shutdown",
                                          std::chrono::milliseconds(5000)),
              1);
    EXPECT_EQ(server.wait(), 0);
}

} // namespace
} // namespace nuv::test
