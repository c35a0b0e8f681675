#pragma once

#include <QCoreApplication>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

// Runs a QCoro task to its end in a nested event loop and returns its result;
// an exception of the task is thrown again here. Creates the application
// object on first use, since tasks that wait on Qt need an event loop.

namespace test_detail {

inline void ensureCoreApplication()
{
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "model_tests";
        static char *argv[] = {name, nullptr};
        static QCoreApplication app(argc, argv);
    }
}

template <typename T> QCoro::Task<std::optional<T>> catching(QCoro::Task<T> task, std::exception_ptr *error)
{
    try {
        co_return co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return std::nullopt;
}

inline QCoro::Task<bool> catching(QCoro::Task<> task, std::exception_ptr *error)
{
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    co_return true;
}

} // namespace test_detail

template <typename T> T awaitTask(QCoro::Task<T> task)
{
    test_detail::ensureCoreApplication();
    std::exception_ptr error;
    auto result = QCoro::waitFor(test_detail::catching(std::move(task), &error));
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}
