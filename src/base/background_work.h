#pragma once

// Runs blocking file work (reading transcripts, searching them, reading,
// marking and filling Word documents) on a thread of its own pool while the
// event loop goes on, so that windows and dialogs stay responsive and their
// spinners turn. The awaiting coroutine resumes on the thread it runs on,
// with the work's value or its failure rethrown.
//
// The work must own everything it uses (capture by value): the awaiting
// screen may be gone by the time it ends, and nothing cancels it.
//
// Work that writes the operator's files (the configuration, a saved report,
// a template) is started with runWriteInBackground: the end of the program
// waits for it, up to a limit. Any other work (reading a transcript from a
// share that stopped answering, a search) is abandoned at the end.
//
// Work may block for ever (a FIFO, a share that stopped answering): a caller
// that cannot wait that long awaits it within a limit (endedWithin) and may
// then give it up (abandon).

#include <QDeadlineTimer>
#include <QFuture>
#include <QFutureWatcher>
#include <QMutex>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace nuv {

// The pool of the file work, apart from Qt's global pool, which Qt uses for
// its own work (image conversion, for one) and which must never wait behind
// a large document. Its threads are never ended while the program runs, and
// the pool is never destroyed: under Windows a program one of whose threads
// had ended (an idle pool thread expiring, or a pool ending with the
// application object) was seen to hang at exit in the C++ runtime's end.
// waitForBackgroundWork is the wait for the work under way at the end.
inline QThreadPool &backgroundPool()
{
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setExpiryTimeout(-1);
        return created;
    }();
    return *pool;
}

namespace detail {

// One piece of file work, as long as it runs. Guarded by the mutex of
// PendingWork.
struct WorkRecord {
    QString what; // a write: what it writes, for the log
    bool ended = false;
    bool abandoned = false;
};

// How many pieces of file work have been started and not yet ended, and the
// writes of the operator's files among them that the end waits for.
struct PendingWork {
    QMutex mutex;
    QWaitCondition ended;
    int count = 0;
    std::vector<std::shared_ptr<WorkRecord>> writes;
};

inline PendingWork &pendingWork()
{
    static PendingWork *const pending = new PendingWork; // pool threads may use it up to the end
    return *pending;
}

} // namespace detail

// Waits until every piece of file work started so far has ended, leaving
// the pool's threads as they are. For tests, which wait for the pool to be
// idle; the end of the program waits for writes alone.
inline void waitForBackgroundWork()
{
    detail::PendingWork &pending = detail::pendingWork();
    QMutexLocker locker(&pending.mutex);
    while (pending.count > 0)
        pending.ended.wait(&pending.mutex);
}

// Waits until every write of the operator's files started so far has ended
// (a template being saved is written to its end), but no longer than the
// limit. Whether none is left. For the end of the program, after its event
// loop: reads and searches that still run are not waited for.
inline bool waitForBackgroundWrites(std::chrono::milliseconds limit)
{
    detail::PendingWork &pending = detail::pendingWork();
    QDeadlineTimer deadline(limit);
    QMutexLocker locker(&pending.mutex);
    while (!pending.writes.empty()) {
        if (!pending.ended.wait(&pending.mutex, deadline))
            return pending.writes.empty();
    }
    return true;
}

// What the writes still under way write, in the order they were started
// (an empty text for a write started without saying). For the log of the
// end of the program, when waitForBackgroundWrites gave up on them.
inline QStringList unfinishedBackgroundWrites()
{
    detail::PendingWork &pending = detail::pendingWork();
    QMutexLocker locker(&pending.mutex);
    QStringList what;
    for (const std::shared_ptr<detail::WorkRecord> &write : pending.writes)
        what.append(write->what);
    return what;
}

// What runInBackground gives to co_await: the awaiting coroutine is resumed
// from the event loop once the work has ended, and gets its value or its
// failure rethrown. Awaited once.
template <typename Value> class BackgroundWork {
public:
    struct Outcome {
        std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>> value{};
        std::exception_ptr error;
    };

    BackgroundWork(QFuture<void> future, std::shared_ptr<Outcome> outcome,
                   std::shared_ptr<detail::WorkRecord> record)
        : future_(std::move(future))
        , outcome_(std::move(outcome))
        , record_(std::move(record))
    {
    }

    // What endedWithin gives to co_await: true once the work has ended (its
    // value or failure is then had by awaiting the work itself), false when
    // the limit passed first. Resumed from the event loop, never at once.
    class LimitedWait {
    public:
        LimitedWait(QFuture<void> future, std::chrono::milliseconds limit)
            : future_(std::move(future))
            , limit_(limit)
        {
        }
        bool await_ready() const { return false; }
        void await_suspend(std::coroutine_handle<> awaiting)
        {
            auto *watcher = new QFutureWatcher<void>();
            auto *timer = new QTimer(watcher);
            timer->setSingleShot(true);
            // Whichever comes first resumes; the other is never heard of.
            const auto resume = [this, watcher, timer, awaiting](bool ended) {
                QObject::disconnect(watcher, nullptr, nullptr, nullptr);
                QObject::disconnect(timer, nullptr, nullptr, nullptr);
                timer->stop();
                watcher->deleteLater();
                ended_ = ended;
                awaiting.resume();
            };
            QObject::connect(watcher, &QFutureWatcherBase::finished, [resume] { resume(true); });
            QObject::connect(timer, &QTimer::timeout, [resume] { resume(false); });
            watcher->setFuture(future_);
            timer->start(limit_);
        }
        bool await_resume() const { return ended_; }

    private:
        QFuture<void> future_;
        std::chrono::milliseconds limit_;
        bool ended_ = false;
    };

    // Waits for the end of the work, but no longer than the limit. Named
    // before it is awaited, as the work itself.
    LimitedWait endedWithin(std::chrono::milliseconds limit) const { return LimitedWait(future_, limit); }

    // Gives up work that has not ended (one that waits on a file system that
    // no longer answers): the end of the program no longer waits for it, and
    // the pool gets a thread in place of the one it holds until it ends. Its
    // value or failure is still had by awaiting it. Whether it was given up
    // now: not when it has ended meanwhile (its outcome is at hand), nor when
    // it was given up before.
    bool abandon()
    {
        detail::PendingWork &pending = detail::pendingWork();
        {
            QMutexLocker locker(&pending.mutex);
            if (record_->ended || record_->abandoned)
                return false;
            record_->abandoned = true;
            std::erase(pending.writes, record_);
            pending.ended.wakeAll();
        }
        // Given back by the work's thread once it ends.
        backgroundPool().releaseThread();
        return true;
    }

    // Never at once, not even for work that has ended already: the caller
    // of the awaiting coroutine always gets control back first.
    bool await_ready() const { return false; }
    void await_suspend(std::coroutine_handle<> awaiting)
    {
        auto *watcher = new QFutureWatcher<void>();
        QObject::connect(watcher, &QFutureWatcherBase::finished, [watcher, awaiting] {
            watcher->deleteLater();
            awaiting.resume();
        });
        watcher->setFuture(future_);
    }
    Value await_resume()
    {
        if (outcome_->error)
            std::rethrow_exception(outcome_->error);
        if constexpr (!std::is_void_v<Value>)
            return std::move(*outcome_->value);
    }

private:
    QFuture<void> future_;
    std::shared_ptr<Outcome> outcome_;
    std::shared_ptr<detail::WorkRecord> record_;
};

namespace detail {

template <typename Work>
BackgroundWork<std::invoke_result_t<std::decay_t<Work> &>> startInBackground(Work &&work, bool writes,
                                                                             QString what)
{
    using Value = std::invoke_result_t<std::decay_t<Work> &>;
    using Outcome = typename BackgroundWork<Value>::Outcome;
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    auto record = std::make_shared<WorkRecord>();
    record->what = std::move(what);
    PendingWork &pending = pendingWork();
    {
        QMutexLocker locker(&pending.mutex);
        ++pending.count;
        if (writes)
            pending.writes.push_back(record);
    }
    backgroundPool().start(
        [work = std::decay_t<Work>(std::forward<Work>(work)), outcome, promise, &pending, record]() mutable {
            try {
                if constexpr (std::is_void_v<Value>) {
                    work();
                    outcome->value = true;
                } else {
                    outcome->value.emplace(work());
                }
            } catch (...) {
                outcome->error = std::current_exception();
            }
            promise->finish();
            bool abandoned = false;
            {
                QMutexLocker locker(&pending.mutex);
                --pending.count;
                record->ended = true;
                abandoned = record->abandoned;
                if (!abandoned)
                    std::erase(pending.writes, record);
                pending.ended.wakeAll();
            }
            // The thread given to the pool in place of this one is taken back.
            if (abandoned)
                backgroundPool().reserveThread();
        });
    return BackgroundWork<Value>(std::move(future), std::move(outcome), std::move(record));
}

} // namespace detail

// Starts the work on the pool at once. The caller names what it gets before
// awaiting it (auto running = runInBackground(...); co_await running;): GCC
// 12 destroys temporaries of a co_await expression twice in some forms.
// The end of the program does not wait for such work.
template <typename Work>
BackgroundWork<std::invoke_result_t<std::decay_t<Work> &>> runInBackground(Work &&work)
{
    return detail::startInBackground(std::forward<Work>(work), false, QString());
}

// The same for work that writes one of the operator's files: the end of the
// program waits for it (waitForBackgroundWrites). What it writes names it in
// the log when the end gives up on it.
template <typename Work>
BackgroundWork<std::invoke_result_t<std::decay_t<Work> &>> runWriteInBackground(Work &&work,
                                                                                QString what = QString())
{
    return detail::startInBackground(std::forward<Work>(work), true, std::move(what));
}

} // namespace nuv
