#include "native_test_support.h"
#include "peer_process.h"
#include "shell/native/instance_mutex.h"

#include <gtest/gtest.h>

namespace nuv::test {
namespace {

using native::InstanceMutex;

class InstanceMutexTest : public NativeShellTest {
protected:
    std::string name = uniqueName("Local\\NUV.Test.Lock");
};

TEST_F(InstanceMutexTest, OneHolderAtATimeAcrossProcesses)
{
    auto lock = InstanceMutex::tryAcquire(name);
    ASSERT_TRUE(lock);
    EXPECT_FALSE(lock->isReleased());
    EXPECT_FALSE(InstanceMutex::tryAcquire(name)) << "a second start in the same process";
    EXPECT_EQ(runPeer({"mutex", name}), "taken");

    lock->release();
    EXPECT_TRUE(lock->isReleased());
    EXPECT_EQ(runPeer({"mutex", name}), "acquired");
    EXPECT_TRUE(InstanceMutex::tryAcquire(name));
}

TEST_F(InstanceMutexTest, ASecondReleaseLeavesALaterHolderAlone)
{
    auto first = InstanceMutex::tryAcquire(name);
    ASSERT_TRUE(first);
    first->release();
    // The new lock may well get the handle number the first one had.
    auto second = InstanceMutex::tryAcquire(name);
    ASSERT_TRUE(second);
    first->release();
    EXPECT_EQ(runPeer({"mutex", name}), "taken");
}

TEST_F(InstanceMutexTest, MovingKeepsTheLockAndDestructionReleasesIt)
{
    {
        auto lock = InstanceMutex::tryAcquire(name);
        ASSERT_TRUE(lock);
        InstanceMutex moved = std::move(*lock);
        lock.reset();
        EXPECT_EQ(runPeer({"mutex", name}), "taken");
    }
    EXPECT_EQ(runPeer({"mutex", name}), "acquired");
}

TEST_F(InstanceMutexTest, AProgramStartedByTheHolderDoesNotKeepTheLock)
{
    // The holder starts a long-running child and ends without releasing, as
    // the application does when it leaves a started server running.
    PeerProcess holder(peerProgramPath(), {"hold", name});
    ASSERT_EQ(holder.readLine(), "acquired");
    ASSERT_EQ(holder.wait(), 0);
    EXPECT_EQ(runPeer({"mutex", name}), "acquired");
    holder.closeInput(); // ends the child, which reads our pipe
}

} // namespace
} // namespace nuv::test
