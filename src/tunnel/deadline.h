// The one deadline of a dial, and the race of an operation against it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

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

// An operation racing a deadline on one loop. The operation's handler calls
// finish(); whichever of it and the deadline comes first decides, and the other
// finds the decision made. Shared with the operation's handler, so that an
// abandoned operation (a lookup the deadline gave up on) still completes into
// live state.
struct Race {
    explicit Race(asio::io_context::executor_type loop) : wake(loop) {}

    void finish() {
        done = true;
        wake.cancel();
    }

    LoopTimer wake;
    bool done = false;
};

// True when the operation finished before the deadline.
inline asio::awaitable<bool> FinishedBefore(Race& race, const Deadline& deadline) {
    if (race.done) co_return true;
    race.wake.expires_at(deadline ? *deadline : std::chrono::steady_clock::time_point::max());
    co_await race.wake.async_wait(useTuple);
    co_return race.done;
}

}  // namespace halvorine
