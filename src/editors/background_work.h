#pragma once

// Runs blocking file work (reading, marking and filling Word documents) on a
// thread of its own pool while the event loop goes on, so that dialogs
// stay responsive and their spinners turn. The awaiting coroutine resumes on
// the thread it runs on, with the work's value or its failure rethrown.
//
// The work must own everything it uses (capture by value): the awaiting
// screen may be gone by the time it ends, and nothing cancels it.

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace nuv {

// The pool of the file work, apart from Qt's global pool, which Qt uses for
// its own work (image conversion, for one) and which must never wait behind
// a large document.
inline QThreadPool &backgroundPool()
{
    static QThreadPool pool;
    return pool;
}

template <typename Work> QCoro::Task<std::invoke_result_t<Work &>> runInBackground(Work work)
{
    using Value = std::invoke_result_t<Work &>;
    struct Outcome {
        std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>> value{};
        std::exception_ptr error;
    };
    auto outcome = std::make_shared<Outcome>();
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    backgroundPool().start([work = std::move(work), outcome, promise]() mutable {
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
    co_await future;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<Value>)
        co_return std::move(*outcome->value);
}

} // namespace nuv
