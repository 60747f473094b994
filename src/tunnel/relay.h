// The relay of one tunnelled connection: two copy directions that end
// together. A template over the two stream types, so that each pairing of
// plain and TLS streams gets a relay of its own with no indirection per chunk.
#pragma once

#include <cstddef>
#include <exception>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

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

// The direction towards the client, run as a task of its own, and the news of
// its end: the frame of pipeAndClose waits for it, so what it borrows from that
// frame outlives it.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> relayTowardsClient(RelayEnds<Client, Backend>& ends, asio::steady_timer& joined,
                                         bool& ended) {
    co_await relayDirection(ends.backend, ends.client, ends);
    ended = true;
    joined.cancel();
}

// Copies both ways until either direction ends, then closes both connections.
// This frame owns both connections; the two directions borrow them, the one
// towards the backend here and the one towards the client as a task on the
// same loop, and the frame returns only after both are done, so the
// connections live exactly as long as the relay. An end of stream is never
// passed on as a half-close: a peer that stops sending ends the whole
// connection, which keeps the relay to one simple rule that both plain TCP and
// TLS can honour.
//
// The end is the close made by the direction that ended first (backend, then
// client), which makes every operation of the other fail at once; nothing is
// cancelled. The second direction is joined through a timer that never
// expires, woken when it ends: Asio's awaitable operators would join the two
// as well, but their parallel group, a frame of its own and a second spawned
// task cost an idle connection about 1.8 KiB more.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend) {
    RelayEnds<Client, Backend> ends{client, backend};
    asio::steady_timer joined(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    bool towardsClientEnded = false;
    asio::co_spawn(joined.get_executor(), relayTowardsClient(ends, joined, towardsClientEnded), RethrowUnexpected{});
    co_await relayDirection(client, backend, ends);
    if (towardsClientEnded) co_return;
    // Only the cancel at that direction's end completes the wait: the timer
    // never expires.
    co_await joined.async_wait(useTuple);
}

}  // namespace halvorine
