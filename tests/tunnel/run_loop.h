// Runs one coroutine of the engine on a loop of the test's own, bounded in
// time, and hands back its result.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

namespace halvorine::test {

// The completion of a task a test spawns: an exception that escapes the task
// leaves the loop's run with it, where the test sees it, instead of vanishing.
struct RethrowErrors {
    void operator()(const std::exception_ptr& error) const {
        if (error) std::rethrow_exception(error);
    }
};

template <class T>
asio::awaitable<void> storeInto(std::optional<T>& out, asio::awaitable<T> task) {
    out.emplace(co_await std::move(task));
}

template <class T>
std::optional<T> RunOn(asio::io_context& loop, asio::awaitable<T> task,
                       std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::optional<T> out;
    asio::co_spawn(loop, storeInto(out, std::move(task)), RethrowErrors{});
    loop.restart();
    loop.run_for(bound);
    EXPECT_TRUE(out.has_value()) << "the task did not finish in time";
    return out;
}

}  // namespace halvorine::test
