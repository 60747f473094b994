// The end of a relay that has gone quiet: neither direction moved a byte for
// the tunnel's idle-timeout. A peer that stops reading and one that sends
// nothing any more hold a connection for as long as they like otherwise (a
// client that closed in order behind a backend that never reads among them).
//
// Nothing is done per chunk: one timer per connection looks, a quarter of the
// limit apart, at the byte counts the directions keep for the connection's
// trace anyway, and the fourth look in a row that finds them unchanged ends
// the relay, by the relay's one rule, as its end "idle". A connection so
// ends between the limit and a quarter more after its last byte moved (a
// chunk counts once it is written whole). A relay without the limit has no
// timer and nothing more in its frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>

#include <asio/io_context.hpp>

#include "tunnel/net/deadline.h"
#include "tunnel/telemetry/connection_end.h"

namespace halvorine {

// How long a relay may stay silent.
struct IdleLimit {
    std::chrono::steady_clock::duration limit;
};

inline constexpr int kIdleLooksPerLimit = 4;

// What the timer's handler holds. It outlives the relay, so that a look
// that comes after the relay ended (a cancelled wait completes later) finds
// ended set and leaves alone what the relay lent it.
struct IdleState {
    IdleState(asio::io_context::executor_type loop, std::chrono::steady_clock::duration period)
        : timer(loop), period(period) {}

    LoopTimer timer;
    std::chrono::steady_clock::duration period;
    uint64_t seen = 0;  // bytes moved both ways at the last look
    int quiet = 0;      // looks in a row that found no byte moved
    bool ended = false;
};

template <class Ends>
void lookForIdle(std::shared_ptr<IdleState> state, Ends& ends) {
    LoopTimer& timer = state->timer;
    timer.expires_after(state->period);
    timer.async_wait([state = std::move(state), &ends](std::error_code ec) mutable {
        if (ec || state->ended || ends.closed) return;
        uint64_t moved = ends.trace.bytesToBackend + ends.trace.bytesToClient;
        if (moved != state->seen) {
            state->seen = moved;
            state->quiet = 0;
        } else if (++state->quiet == kIdleLooksPerLimit) {
            ends.closeBoth(ConnectionEnd::Idle);
            return;
        }
        lookForIdle(std::move(state), ends);
    });
}

// Watches a relay's ends for as long as it lives in the relay's frame.
class IdleWatch {
public:
    template <class Ends>
    IdleWatch(asio::io_context::executor_type loop, IdleLimit idle, Ends& ends)
        : state_(std::make_shared<IdleState>(loop, idle.limit / kIdleLooksPerLimit)) {
        state_->seen = ends.trace.bytesToBackend + ends.trace.bytesToClient;
        lookForIdle(state_, ends);
    }
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;
    // A timer's cancel does not fail.
    ~IdleWatch() {  // NOLINT(bugprone-exception-escape)
        state_->ended = true;
        state_->timer.cancel();
    }

private:
    std::shared_ptr<IdleState> state_;
};

struct NoIdleWatch {};

// The watch of a relay with no limit, or with one.
template <class Ends>
NoIdleWatch WatchIdle(asio::io_context::executor_type, Ends&) {
    return {};
}
template <class Ends>
IdleWatch WatchIdle(asio::io_context::executor_type loop, Ends& ends, IdleLimit idle) {
    return IdleWatch(loop, idle, ends);
}

}  // namespace halvorine
