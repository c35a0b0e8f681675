#pragma once

// Runs a QCoro task to its end from a test: processes events until it
// finishes, returns its value or rethrows its failure. A task that does not
// finish within the limit ends the test program with a message instead of
// hanging the suite.

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>

namespace nuv::test {

inline constexpr std::chrono::milliseconds kTaskLimit{10000};

namespace detail {

template <typename T> struct TaskOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
};

template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, TaskOutcome<T> &outcome)
{
    try {
        if constexpr (std::is_void_v<T>)
            co_await std::move(task);
        else
            outcome.value = co_await std::move(task);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    outcome.done = true;
}

} // namespace detail

template <typename T> T awaitTask(QCoro::Task<T> task, std::chrono::milliseconds limit = kTaskLimit)
{
    detail::TaskOutcome<T> outcome;
    auto runner = detail::capture(std::move(task), outcome);
    const QDeadlineTimer deadline(limit);
    while (!outcome.done) {
        if (deadline.hasExpired()) {
            std::fprintf(stderr, "awaitTask: the task did not finish in time\n");
            std::abort();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

} // namespace nuv::test
