// The relay of one tunnelled connection: two copy directions that end
// together. A template over the two stream types, so that each pairing of
// plain and TLS streams gets a relay of its own with no indirection per chunk.
#pragma once

#include <cstddef>
#include <exception>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "tunnel/relay_buffer.h"
#include "tunnel/source_watch.h"
#include "tunnel/stream.h"
#include "tunnel/tcp_stream.h"

namespace halvorine {

// Completion of every task the engine spawns. The tasks report their failures
// as values, so an exception reaching here is a bug: it is thrown on out of the
// loop and ends the process loudly instead of vanishing.
struct RethrowUnexpected {
    void operator()(std::exception_ptr error) const {
        if (error) std::rethrow_exception(error);
    }
};

// Chunks a direction moves before it lets the other connections of its loop
// have a turn.
inline constexpr int kChunksPerTurn = 16;

// How a turn of a direction ended: whether the direction goes on, whether a
// read filled a whole chunk (the source is streaming rather than talking), and
// whether the source was left empty rather than the turn running out.
struct Turn {
    bool more = false;
    bool full = false;
    bool drained = false;
};

// One turn of a direction whose source is readable: up to kChunksPerTurn
// chunks of up to 32 KiB, each written out whole before the next read, through
// a buffer held for the turn only. The direction ends when the source ended or
// either side failed; how makes no difference to the relay. A write that
// waits tells wait.
template <ByteStream From, ByteStream To>
asio::awaitable<Turn> copyTurn(From& from, To& to, WriteWait& wait) {
    Turn turn;
    RelayBuffer buffer = RelayBuffer::take();
    if (!buffer) co_return turn;
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        auto [readError, n] = co_await from.readSome(asio::buffer(buffer.data(), kRelayBufferSize));
        if (readError == asio::error::would_block) {
            turn.drained = true;
            break;
        }
        if (n > 0) {
            auto [writeError, written] = co_await to.writeAll(asio::buffer(buffer.data(), n), &wait);
            if (writeError) co_return turn;
        }
        if (readError) co_return turn;
        if (n == kRelayBufferSize) turn.full = true;
        // A short read has emptied a TCP socket; asking again would only
        // learn that at the cost of a system call.
        if constexpr (From::kShortReadDrains) {
            if (n < kRelayBufferSize) {
                turn.drained = true;
                break;
            }
        }
    }
    turn.more = true;
    co_return turn;
}

// Copies from one stream to the other until the source ends or either side
// fails. The direction holds its buffer only while its source has data, and
// waits without one.
template <ByteStream From, ByteStream To>
asio::awaitable<void> copyStream(From& from, To& to, WriteWait& wait) {
    for (;;) {
        auto [waitError] = co_await from.waitReadable();
        if (waitError) co_return;
        Turn turn = co_await copyTurn(from, to, wait);
        if (!turn.more) co_return;
    }
}

// Between two plain TCP connections a streaming direction moves its chunks
// through a kernel pipe with splice(2) instead, in the same
// read-then-write-everything rhythm: the bytes never enter user space. Chosen
// over the template by overload resolution.
asio::awaitable<void> copyStream(TcpStream& from, TcpStream& to, WriteWait& wait);

// The one decision of a relay's end, on the frame that owns both
// connections: the first direction to end closes the backend, then the
// client. The other direction is then suspended on a closed stream, fails at
// once and finds them closed.
template <ByteStream Client, ByteStream Backend>
struct RelayEnds {
    void closeBoth() {
        if (closed) return;
        closed = true;
        backend.close();
        client.close();
    }

    Client& client;
    Backend& backend;
    bool closed = false;
};

// The watch of a direction's source while its writes wait: a source that
// fails meanwhile ends the relay by the same rule as any end.
template <ByteStream From, class Ends>
auto watchWhileWriting(From& from, Ends& ends) {
    if constexpr (WatchableStream<From>) {
        return SourceWatch<From>(from, [&ends] { ends.closeBoth(); });
    } else {
        return NoSourceWatch{};
    }
}

// One direction of the relay, ending it when it ends.
template <ByteStream From, ByteStream To, class Ends>
asio::awaitable<void> relayDirection(From& from, To& to, Ends& ends) {
    auto watch = watchWhileWriting(from, ends);
    co_await copyStream(from, to, watch);
    ends.closeBoth();
}

// Copies both ways until either direction ends, then closes both connections.
// This frame owns both connections; the two directions borrow them and run
// joined on it, so the connections live until the later direction is done.
// An end of stream is never passed on as a half-close: a peer that stops
// sending ends the whole connection, which keeps the relay to one simple rule
// that both plain TCP and TLS can honour.
//
// Joined with &&, not ||: a direction returns normally on every end, so &&
// waits for both and cancels nothing, and the end is the close made by the
// direction that ended first, which makes every operation of the other fail
// at once. || would end the join by cancelling the other direction's pending
// operation as well: a second way to end it beside the close, and one that
// every wait of every stream would have to honour. && cancels only on an
// exception, a bug, which then leaves the loop as from every task.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend) {
    using asio::experimental::awaitable_operators::operator&&;
    RelayEnds<Client, Backend> ends{client, backend};
    co_await (relayDirection(client, backend, ends) && relayDirection(backend, client, ends));
}

}  // namespace halvorine
