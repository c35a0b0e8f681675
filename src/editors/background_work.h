#pragma once

// Runs blocking file work (reading, marking and filling Word documents) on a
// thread of its own pool while the event loop goes on, so that dialogs
// stay responsive and their spinners turn. The awaiting coroutine resumes on
// the thread it runs on, with the work's value or its failure rethrown.
//
// The work must own everything it uses (capture by value): the awaiting
// screen may be gone by the time it ends, and nothing cancels it.

#include <QCoreApplication>
#include <QFuture>
#include <QFutureWatcher>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace nuv {

// The pool of the file work, apart from Qt's global pool, which Qt uses for
// its own work (image conversion, for one) and which must never wait behind
// a large document. It belongs to the application object, whose end waits
// for the work under way, and its threads live as long as it does: under
// Windows a program whose pool thread ended while it ran (an idle thread
// expiring, for one) was seen to hang at exit in the C++ runtime's end.
inline QThreadPool &backgroundPool()
{
    static QPointer<QThreadPool> pool;
    if (!pool) {
        pool = new QThreadPool(QCoreApplication::instance());
        pool->setExpiryTimeout(-1);
    }
    return *pool;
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

    bool await_ready() const { return future_.isFinished(); }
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

// Starts the work on the pool at once. The caller names what it gets before
// awaiting it (auto running = runInBackground(...); co_await running;): GCC
// 12 destroys temporaries of a co_await expression twice in some forms.
template <typename Work> BackgroundWork<std::invoke_result_t<std::decay_t<Work> &>> runInBackground(Work &&work)
{
    using Value = std::invoke_result_t<std::decay_t<Work> &>;
    using Outcome = typename BackgroundWork<Value>::Outcome;
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    backgroundPool().start([work = std::decay_t<Work>(std::forward<Work>(work)), outcome, promise]() mutable {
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
    });
    return BackgroundWork<Value>(std::move(future), std::move(outcome));
}

} // namespace nuv
