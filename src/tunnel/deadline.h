// Deadlines, and an operation within one.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "tunnel/loop_executor.h"
#include "tunnel/tcp_stream.h"

namespace halvorine {

// Absent: no limit of ours.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A connect timeout in seconds as a deadline from now: 0 sets none, any other
// value now plus that span, so a negative one has passed already.
inline Deadline DialDeadline(int32_t timeoutSeconds, std::chrono::steady_clock::time_point now) {
    if (timeoutSeconds == 0) return std::nullopt;
    return now + std::chrono::nanoseconds(int64_t{timeoutSeconds} * 1'000'000'000);
}

inline bool Passed(const Deadline& deadline) {
    return deadline && *deadline <= std::chrono::steady_clock::now();
}

using LoopTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

// Where an operation and its time limit meet: each of them, on ending, writes
// here and wakes the coroutine that waits for the first. Both handlers hold
// it, so whichever comes second, even in the same pass of the loop (a timer
// that has expired still completes with success after a cancel), lands in
// live memory and finds the decision made.
template <class T>
struct LimitState {
    explicit LimitState(asio::io_context::executor_type loop) : limit(loop), wake(loop) {}

    LoopTimer limit;
    LoopTimer wake;  // never expires: cancelled to wake the waiter
    std::optional<T> result;
    bool limitPassed = false;
};

// This operation or the deadline, whichever comes first. The operation runs
// as a task of its own on the calling coroutine's loop (which one thread
// runs); when the deadline passes before it ends, giveUp() is called, which
// must make it end soon (closing what it waits on), and the result is empty.
// Either way this returns only once the operation has ended, so the
// operation and giveUp may borrow from the caller's frame; nothing else
// refers to that frame. No deadline: the operation alone decides.
template <class T, std::invocable GiveUp>
asio::awaitable<std::optional<T>> WithinDeadline(asio::awaitable<T> operation, Deadline deadline, GiveUp giveUp) {
    asio::io_context::executor_type loop = co_await LoopExecutor();
    auto state = std::make_shared<LimitState<T>>(loop);
    asio::co_spawn(loop, std::move(operation), [state](std::exception_ptr error, T result) {
        // The engine's operations fail by value; an exception is a bug and
        // leaves the loop, as from every task.
        if (error) std::rethrow_exception(error);
        state->result = std::move(result);
        state->wake.cancel();
    });
    state->limit.expires_at(deadline ? *deadline : std::chrono::steady_clock::time_point::max());
    state->limit.async_wait([state](std::error_code ec) {
        if (ec) return;
        state->limitPassed = true;
        state->wake.cancel();
    });
    for (bool gaveUp = false;;) {
        if (state->result) {
            state->limit.cancel();
            if (gaveUp) co_return std::nullopt;
            co_return std::move(state->result);
        }
        if (state->limitPassed && !gaveUp) {
            gaveUp = true;
            giveUp();
            continue;
        }
        state->wake.expires_at(std::chrono::steady_clock::time_point::max());
        co_await state->wake.async_wait(useTuple);
    }
}

}  // namespace halvorine
