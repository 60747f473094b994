// Watching the source of a direction while its chunk waits to be written: a
// backend that stopped reading holds the direction in its write for as long
// as it likes, and the source is not read again until the write is done, so
// a client that failed meanwhile (reset, or found gone by keep-alive) would
// never be noticed and its connection never reclaimed. The watch ends the
// relay when the source's socket reports an error.
//
// An orderly end of the source does not end the write: what was read before
// it is the peer's request or answer and is delivered when the destination
// takes it, as the relay delivers it everywhere else.
#pragma once

#include <concepts>
#include <memory>
#include <utility>

#include "tunnel/net/stream.h"
#include "tunnel/net/tcp_stream.h"

namespace halvorine {

// A stream whose source can be watched: its socket, and whether that has
// failed.
template <class S>
concept WatchableStream = requires(S& s) {
    { s.socket() } -> std::same_as<TcpSocket&>;
    { s.sourceFailed() } -> std::same_as<bool>;
};

template <WatchableStream From, std::invocable Failed>
class SourceWatch final : public WriteWait {
public:
    // failed: ends the relay; called at most once, from a handler of the loop.
    SourceWatch(From& from, Failed failed) : from_(&from), failed_(std::move(failed)) {}
    SourceWatch(const SourceWatch&) = delete;
    SourceWatch& operator=(const SourceWatch&) = delete;
    ~SourceWatch() {
        if (state_) state_->armed = false;
    }

    void begin() override {
        // Made at the first write that waits: an idle direction never writes,
        // and holds no state for a wait.
        if (!state_) state_ = std::make_shared<State>(State{from_, failed_});
        state_->armed = true;
        // One wait serves every write: a wait left from an earlier one is
        // still pending and is armed again. A new one completes at once on a
        // source that failed already.
        if (!state_->waiting) {
            state_->waiting = true;
            // An error wait: Asio's reactor completes it on EPOLLERR, EPOLLHUP
            // and urgent data only, so data arriving meanwhile does not wake it.
            state_->from->socket().async_wait(TcpSocket::wait_error, [self = state_](std::error_code ec) {
                self->waiting = false;
                if (ec || !self->armed || !self->from->sourceFailed()) return;
                self->armed = false;
                self->failed();
            });
        }
    }
    void end() override {
        if (state_) state_->armed = false;
    }

private:
    // Shared with the pending wait, which may complete after the direction
    // has moved on, and then finds the watch disarmed. What it points to
    // lives as long as failed holds the relay, and the relay's close cancels
    // the wait.
    struct State {
        From* from;
        Failed failed;
        bool armed = false;
        bool waiting = false;
    };
    From* from_;
    Failed failed_;
    std::shared_ptr<State> state_;
};

// For streams that have no socket to watch.
struct NoSourceWatch final : WriteWait {
    void begin() override {}
    void end() override {}
};

}  // namespace halvorine
