#pragma once

// Runs a task to completion in a nested event loop and hands back its result or
// rethrows its exception. QCoro::waitFor loses exceptions, and tests need them.

#include <QCoroTask>
#include <QEventLoop>
#include <exception>
#include <optional>
#include <type_traits>

namespace dovrel::test {

namespace detail {

template <typename T>
struct Outcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, Outcome<T> *outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
    outcome->loop.quit();
}

} // namespace detail

template <typename T>
T await(QCoro::Task<T> task) {
    detail::Outcome<T> outcome;
    auto driver = detail::drive<T>(std::move(task), &outcome);
    if (!outcome.done) {
        outcome.loop.exec();
    }
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome.value);
    }
}

} // namespace dovrel::test
