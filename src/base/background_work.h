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

#include <QDeadlineTimer>
#include <QFuture>
#include <QFutureWatcher>
#include <QMutex>
#include <QPromise>
#include <QThreadPool>
#include <QWaitCondition>

#include <chrono>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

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

// How many pieces of file work have been started and not yet ended, all of
// them and those that write the operator's files.
struct PendingWork {
    QMutex mutex;
    QWaitCondition ended;
    int count = 0;
    int writes = 0;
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
    while (pending.writes > 0) {
        if (!pending.ended.wait(&pending.mutex, deadline))
            return pending.writes == 0;
    }
    return true;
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

    BackgroundWork(QFuture<void> future, std::shared_ptr<Outcome> outcome)
        : future_(std::move(future))
        , outcome_(std::move(outcome))
    {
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
};

namespace detail {

template <typename Work>
BackgroundWork<std::invoke_result_t<std::decay_t<Work> &>> startInBackground(Work &&work, bool writes)
{
    using Value = std::invoke_result_t<std::decay_t<Work> &>;
    using Outcome = typename BackgroundWork<Value>::Outcome;
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    PendingWork &pending = pendingWork();
    {
        QMutexLocker locker(&pending.mutex);
        ++pending.count;
        if (writes)
            ++pending.writes;
    }
    backgroundPool().start(
        [work = std::decay_t<Work>(std::forward<Work>(work)), outcome, promise, &pending, writes]() mutable {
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
            QMutexLocker locker(&pending.mutex);
            --pending.count;
            if (writes)
                --pending.writes;
            pending.ended.wakeAll();
        });
    return BackgroundWork<Value>(std::move(future), std::move(outcome));
}

} // namespace detail

// Starts the work on the pool at once. The caller names what it gets before
// awaiting it (auto running = runInBackground(...); co_await running;): GCC
// 12 destroys temporaries of a co_await expression twice in some forms.
// The end of the program does not wait for such work.
template <typename Work>
BackgroundWork<std::invoke_result_t<std::decay_t<Work> &>> runInBackground(Work &&work)
{
    return detail::startInBackground(std::forward<Work>(work), false);
}

// The same for work that writes one of the operator's files: the end of the
// program waits for it (waitForBackgroundWrites).
template <typename Work>
BackgroundWork<std::invoke_result_t<std::decay_t<Work> &>> runWriteInBackground(Work &&work)
{
    return detail::startInBackground(std::forward<Work>(work), true);
}

} // namespace nuv
