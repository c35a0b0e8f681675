#pragma once

// Runs a QCoro task to its end from a test: runs a nested event loop until
// the task finishes, then returns its value or rethrows its failure. A task
// that does not finish within the limit ends the test program with a message
// instead of hanging the suite. Creates the application object on first use
// when the test program has none, since tasks that wait on Qt need one; a
// task starts before it is handed over, so programs whose tasks start a
// child process or a request at once link support/test_application.cpp.

#include <QCoreApplication>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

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

inline void ensureCoreApplication()
{
    if (QCoreApplication::instance() != nullptr)
        return;
    static int argc = 1;
    static char name[] = "nuv_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
}

template <typename T> struct TaskOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
};

template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, TaskOutcome<T> &outcome, QEventLoop &loop)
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
    loop.quit();
}

} // namespace detail

template <typename T> T awaitTask(QCoro::Task<T> task, std::chrono::milliseconds limit = kTaskLimit)
{
    detail::ensureCoreApplication();
    detail::TaskOutcome<T> outcome;
    QEventLoop loop;
    auto runner = detail::capture(std::move(task), outcome, loop);
    if (!outcome.done) {
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, [] {
            std::fprintf(stderr, "awaitTask: the task did not finish in time\n");
            std::abort();
        });
        deadline.start(limit);
        loop.exec();
    }
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

} // namespace nuv::test
