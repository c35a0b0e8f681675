// The end of the program waits for the pool's writes of the operator's
// files, up to a limit, and never for a read that does not end (a FIFO, a
// share that stopped answering).

#include "base/background_work.h"
#include "support/await_task.h"
#include "support/qt_printers.h"

#include <QSemaphore>
#include <QtCore/qtestsupport_core.h>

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

// A caller that cannot wait for ever waits within a limit: it learns whether
// the work ended, and gets its value or failure once it has.
TEST(BackgroundWorkTest, AWaitWithinALimitTellsWhetherTheWorkEnded)
{
    const Gate gate;
    auto held = runInBackground([open = gate.open] {
        open->acquire();
        return 7;
    });
    auto waiting = held.endedWithin(20ms);
    EXPECT_FALSE(test::awaitTask([](auto &wait) -> QCoro::Task<bool> { co_return co_await wait; }(waiting)));
    gate.release();
    auto again = held.endedWithin(1h); // an end that comes is not waited out
    EXPECT_TRUE(test::awaitTask([](auto &wait) -> QCoro::Task<bool> { co_return co_await wait; }(again)));
    EXPECT_EQ(test::awaitTask([](auto &work) -> QCoro::Task<int> { co_return co_await work; }(held)), 7);

    auto failing = runInBackground([]() -> int { throw std::runtime_error("unreadable"); });
    auto ending = failing.endedWithin(1h);
    EXPECT_TRUE(test::awaitTask([](auto &wait) -> QCoro::Task<bool> { co_return co_await wait; }(ending)));
    EXPECT_THROW(test::awaitTask([](auto &work) -> QCoro::Task<int> { co_return co_await work; }(failing)),
                 std::runtime_error);
    waitForBackgroundWork();
}

// A write given up (one that waits on a file system that no longer answers)
// holds neither the end of the program nor the pool: other work goes on
// while it still runs, even where the pool has a single thread. The end
// names the writes it gives up on.
TEST(BackgroundWorkTest, AnAbandonedWriteHoldsNeitherTheEndNorThePool)
{
    const int threads = backgroundPool().maxThreadCount();
    backgroundPool().setMaxThreadCount(1);

    const Gate stalled;
    auto writing = runWriteInBackground(stalled.work(), QStringLiteral("/share/отчет.docx"));
    auto configuration = runWriteInBackground([] {}); // waits for the pool's one thread
    EXPECT_FALSE(waitForBackgroundWrites(10ms));
    EXPECT_EQ(unfinishedBackgroundWrites(), QStringList({QStringLiteral("/share/отчет.docx"), QString()}));

    EXPECT_TRUE(writing.abandon());
    EXPECT_FALSE(writing.abandon()); // once is enough
    // The waiting write runs on the thread the pool got in place of the
    // stalled one; the end waits for it alone.
    EXPECT_TRUE(waitForBackgroundWrites(10s));
    EXPECT_EQ(unfinishedBackgroundWrites(), QStringList());

    // Once the stalled write ends, the pool has its own count again.
    stalled.release();
    waitForBackgroundWork();
    EXPECT_TRUE(QTest::qWaitFor([] { return backgroundPool().activeThreadCount() == 0; }));
    backgroundPool().setMaxThreadCount(threads);
}

TEST(BackgroundWorkTest, AWriteThatFailsEndsAsOneThatSucceeds)
{
    auto failing = runWriteInBackground([] { throw std::runtime_error("disk full"); });
    EXPECT_TRUE(waitForBackgroundWrites(1h));
    waitForBackgroundWork();
}

} // namespace
} // namespace nuv
