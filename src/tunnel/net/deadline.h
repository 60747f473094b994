// Deadlines, and an operation within one.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "tunnel/net/loop_executor.h"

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

// The time limit of one operation, held by its timer's handler: a handler
// that runs after the operation has ended (a timer that had expired before
// the cancel still completes with success) finds ended set and leaves alone
// what the operation borrowed.
struct OperationLimit {
    explicit OperationLimit(asio::io_context::executor_type loop) : timer(loop) {}

    LoopTimer timer;
    bool ended = false;
    bool passed = false;
};

// This operation or the deadline, whichever comes first. The operation runs
// in the calling coroutine; when the deadline passes before it ends, giveUp()
// is called, which must make it end soon (closing what it waits on), and the
// result is empty. giveUp is posted behind what the loop has already queued,
// so an operation that ends in the same pass as its deadline still counts.
// Either way this returns only once the operation has ended, so the
// operation and giveUp may borrow from the caller's frame. No deadline: the
// operation alone decides, with no timer set.
template <class T, std::invocable GiveUp>
asio::awaitable<std::optional<T>> WithinDeadline(asio::awaitable<T> operation, Deadline deadline, GiveUp giveUp) {
    std::optional<T> result;
    if (!deadline) {
        result.emplace(co_await std::move(operation));
    } else {
        auto limit = std::make_shared<OperationLimit>(co_await LoopExecutor());
        limit->timer.expires_at(*deadline);
        limit->timer.async_wait([limit, &giveUp](std::error_code ec) {
            if (ec || limit->ended) return;
            asio::post(limit->timer.get_executor(), [limit, &giveUp] {
                if (limit->ended) return;
                limit->passed = true;
                giveUp();
            });
        });
        result.emplace(co_await std::move(operation));
        limit->ended = true;
        limit->timer.cancel();
        if (limit->passed) result.reset();
    }
    co_return result;
}

}  // namespace halvorine
