// The end of the program waits for the pool's writes of the operator's
// files, up to a limit, and never for a read that does not end (a FIFO, a
// share that stopped answering).

#include "base/background_work.h"

#include <QSemaphore>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>

namespace nuv {
namespace {

using namespace std::chrono_literals;

// Work that holds its pool thread until the test lets it go.
struct Gate {
    std::shared_ptr<QSemaphore> open = std::make_shared<QSemaphore>();
    auto work() const
    {
        return [open = open] { open->acquire(); };
    }
    void release() const { open->release(); }
};

TEST(BackgroundWorkTest, TheEndWaitsForWritesOnlyAndNoLongerThanItsLimit)
{
    const Gate read;
    auto reading = runInBackground(read.work());
    // A read that never ends holds nothing: a limit long enough to fail the
    // test by itself is not waited out.
    EXPECT_TRUE(waitForBackgroundWrites(1h));

    const Gate write;
    auto writing = runWriteInBackground(write.work());
    EXPECT_FALSE(waitForBackgroundWrites(10ms)); // a write that does not end is left after the limit
    write.release();
    EXPECT_TRUE(waitForBackgroundWrites(1h)); // one that ends is waited for

    read.release();
    waitForBackgroundWork();
}

TEST(BackgroundWorkTest, AWriteThatFailsEndsAsOneThatSucceeds)
{
    auto failing = runWriteInBackground([] { throw std::runtime_error("disk full"); });
    EXPECT_TRUE(waitForBackgroundWrites(1h));
    waitForBackgroundWork();
}

} // namespace
} // namespace nuv
