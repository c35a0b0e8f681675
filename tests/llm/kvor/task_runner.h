#pragma once

// Runs QCoro tasks to completion from a test, passing their failures on.

#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace nuv::test {

namespace detail {

template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> *result, std::exception_ptr *error)
{
    try {
        result->emplace(co_await std::move(task));
    } catch (...) {
        *error = std::current_exception();
    }
}

inline QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr *error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
}

} // namespace detail

// Runs the task in a nested event loop and gives its result or rethrows its
// failure.
template <typename T> T runTask(QCoro::Task<T> task)
{
    std::optional<T> result;
    std::exception_ptr error;
    QCoro::waitFor(detail::capture(std::move(task), &result, &error));
    if (error)
        std::rethrow_exception(error);
    return std::move(*result);
}

inline void runTask(QCoro::Task<> task)
{
    std::exception_ptr error;
    QCoro::waitFor(detail::capture(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
}

} // namespace nuv::test
