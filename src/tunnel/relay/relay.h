// The relay of one tunnelled connection: two copy directions that end
// together. A template over the two stream types, so that each pairing of
// plain and TLS streams gets a relay of its own with no indirection per chunk.
#pragma once

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "tunnel/net/rethrow_unexpected.h"
#include "tunnel/net/stream.h"
#include "tunnel/net/tcp_stream.h"
#include "tunnel/relay/drain_list.h"
#include "tunnel/relay/idle_limit.h"
#include "tunnel/relay/relay_buffer.h"
#include "tunnel/relay/source_watch.h"
#include "tunnel/telemetry/connection_trace.h"
#include "tunnel/telemetry/metrics_counters.h"

namespace halvorine {

// The join of a relay's two directions. Bound to the loop's own executor
// type: the general one would cost every connection's relay frame five
// words more.
using JoinTimer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                             asio::io_context::executor_type>;

// The side a relay direction writes to.
enum class Towards : uint8_t { Backend, Client };

// What a direction wrote towards Target, counted as each chunk goes out: into
// the connection's own count in its trace and, with metrics on, at once into
// its tunnel's running total on this loop, so that a scrape sees a long stream
// grow as it flows, not when it ends. Both are plain counters of the loop's
// one thread, on which a scrape reads the loop's block too. The directions
// hand the trace down by reference, and the side as a template argument: a
// count object held across their waits would cost every idle connection's
// frames.
template <Towards Target>
void CountWritten(ConnectionTrace& trace, uint64_t n) {
    if constexpr (Target == Towards::Backend) {
        trace.bytesToBackend += n;
        if (trace.counters) trace.counters->bytesFromClient += n;
    } else {
        trace.bytesToClient += n;
        if (trace.counters) trace.counters->bytesFromBackend += n;
    }
}

// Chunks a direction moves before it lets the other connections of its loop
// have a turn.
inline constexpr int kChunksPerTurn = 16;

// How a turn of a direction ended: whether the direction goes on, whether a
// read filled a whole chunk (the source is streaming rather than talking),
// whether the source was left empty rather than the turn running out, and
// whether a read found it so (rather than coming back short), whether a write
// of the turn waited (and so let the loop run after that read), and, for a
// direction that ends, whether its source ended its stream in order rather
// than either side failing.
struct Turn {
    bool more = false;
    bool full = false;
    bool drained = false;
    bool foundEmpty = false;
    bool waited = false;
    bool sourceEnded = false;

    // Whether the source's next wait may trust the turn's last read: it found
    // nothing there, and nothing else has run since. A read that came back
    // short says less: the end of the stream or a reset that arrived with its
    // data is told only to the next read.
    bool emptied() const { return foundEmpty && !waited; }
};

// Passes a direction's write waits on, noting in its turn that one began.
class TurnWait final : public WriteWait {
public:
    TurnWait(WriteWait& inner, Turn& turn) : inner_(inner), turn_(turn) {}
    void begin() override {
        turn_.waited = true;
        inner_.begin();
    }
    void end() override { inner_.end(); }

private:
    WriteWait& inner_;
    Turn& turn_;
};

// One turn of a direction whose source is readable: up to kChunksPerTurn
// chunks of up to 32 KiB, each written out whole before the next read, through
// a buffer held for the turn only. The direction ends when the source ended or
// either side failed. A write that waits tells wait; what was written is
// counted into trace as each chunk is written.
template <Towards Target, ByteStream From, ByteStream To>
asio::awaitable<Turn> copyTurn(From& from, To& to, WriteWait& outerWait, ConnectionTrace& trace) {
    Turn turn;
    TurnWait wait(outerWait, turn);
    RelayBuffer buffer = RelayBuffer::take();
    if (!buffer) co_return turn;
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        auto [readError, n] = co_await from.readSome(asio::buffer(buffer.data(), kRelayBufferSize));
        if (readError == asio::error::would_block) {
            turn.drained = turn.foundEmpty = true;
            break;
        }
        if (n > 0) {
            auto [writeError, written] = co_await to.writeAll(asio::buffer(buffer.data(), n), &wait);
            CountWritten<Target>(trace, written);
            if (writeError) co_return turn;
        }
        if (readError) {
            turn.sourceEnded = EndOfStream(readError);
            co_return turn;
        }
        if (n == kRelayBufferSize) turn.full = true;
    }
    turn.more = true;
    co_return turn;
}

struct NothingAtEnd {
    void operator()(bool) const {}
};

// Copies from one stream to the other, which is towards Target, until the
// source ends or either side fails, counting into trace what it wrote; true
// when the source ended its stream, which atEnd is told first. The direction
// holds its buffer only while its source has data, and waits without one.
template <Towards Target, ByteStream From, ByteStream To, std::invocable<bool> AtEnd = NothingAtEnd>
asio::awaitable<bool> copyStream(From& from, To& to, WriteWait& wait, ConnectionTrace& trace, AtEnd atEnd = {}) {
    bool emptied = false;
    for (;;) {
        auto [waitError] = co_await from.waitReadable(emptied);
        if (waitError) {
            atEnd(false);
            co_return false;
        }
        Turn turn = co_await copyTurn<Target>(from, to, wait, trace);
        if (!turn.more) {
            atEnd(turn.sourceEnded);
            co_return turn.sourceEnded;
        }
        emptied = turn.emptied();
    }
}

// Between two plain TCP connections a streaming direction moves its chunks
// through a kernel pipe with splice(2) instead, in the same
// read-then-write-everything rhythm: the bytes never enter user space. Chosen
// over the general template by overload resolution, as the more specialised;
// defined for both sides.
template <Towards Target>
asio::awaitable<bool> copyStream(TcpStream& from, TcpStream& to, WriteWait& wait, ConnectionTrace& trace);

// The one decision of a relay's end: the first direction to end closes the
// backend, then the client, and its way of ending is the connection's. The
// other direction is then suspended on a closed stream, fails at once and
// finds them closed.
template <ByteStream Client, ByteStream Backend>
struct RelayEnds {
    void closeBoth(ConnectionEnd how) {
        if (closed) return;
        closed = true;
        trace.end = how;
        backend.close();
        client.close();
    }

    Client& client;
    Backend& backend;
    ConnectionTrace& trace;
    bool closed = false;
};

// The watch of a direction's source while its writes wait: a source that
// fails meanwhile ends the relay by the same rule as any end.
template <ByteStream From, class Ends>
auto watchWhileWriting(From& from, Ends& ends) {
    if constexpr (WatchableStream<From>) {
        auto failed = [&ends] { ends.closeBoth(ConnectionEnd::Reset); };
        return SourceWatch<From, decltype(failed)>(from, failed);
    } else {
        return NoSourceWatch{};
    }
}

// The end of the direction towards the client, which runs as a task of its
// own: it ends the relay as the backend's close when the backend ended its
// stream, else as a reset, and wakes the frame of relayBoth that waits for
// it, so what it borrows from that frame outlives it.
template <class Ends>
struct TowardsClientEnd {
    void operator()(bool sourceEnded) const {
        ends.closeBoth(sourceEnded ? ConnectionEnd::BackendClosed : ConnectionEnd::Reset);
        ended = true;
        joined.cancel();
    }

    Ends& ends;
    JoinTimer& joined;
    bool& ended;
};

// The direction towards the client where its copy is the splice, which tells
// no end of its own.
template <class Ends>
asio::awaitable<void> relayTowardsClient(Ends& ends, TowardsClientEnd<Ends> atEnd) {
    auto watch = watchWhileWriting(ends.backend, ends);
    atEnd(co_await copyStream<Towards::Client>(ends.backend, ends.client, watch, ends.trace));
}

// Copies both ways until either direction ends, then closes both connections;
// the bytes each way and how it ended go into trace. The two directions
// borrow the connections, the one towards the backend here and the one
// towards the client as a task on the same loop, and this returns only after
// both are done, so the connections outlive the relay. An end of stream is never
// passed on as a half-close: a peer that stops sending ends the whole
// connection, which keeps the relay to one simple rule that both plain TCP and
// TLS can honour.
//
// The end is the close made by the direction that ended first, or by the
// idle watch (backend, then client), which makes every operation of the
// directions fail at once; nothing is cancelled. The second direction is
// joined through a timer that never expires, woken when it ends: Asio's
// awaitable operators would join the two as well, but their parallel group,
// a frame of its own and a second spawned task cost an idle connection about
// 1.8 KiB more. loop is the one this runs on, handed in rather than asked
// for, which would keep a general executor in the frame. idle is nothing, or
// the IdleLimit that ends a quiet relay: a pack, so that a relay without one
// keeps the frame it had. drains, when given, is the list of the tunnel's
// relays on this loop that a reload's drain ends.
template <ByteStream Client, ByteStream Backend, class... Idle>
asio::awaitable<void> relayBoth(Client& client, Backend& backend, ConnectionTrace& trace,
                                asio::io_context::executor_type loop, DrainList* drains, Idle... idle) {
    RelayEnds<Client, Backend> ends{client, backend, trace};
    DrainHook<decltype(ends)> drainHook(drains, ends);
    JoinTimer joined(loop, JoinTimer::time_point::max());
    bool towardsClientEnded = false;
    using AtEnd = TowardsClientEnd<decltype(ends)>;
    constexpr bool spliced = std::same_as<Client, TcpStream> && std::same_as<Backend, TcpStream>;
    // Any copy but the splice runs as the task itself and ends it through
    // atEnd: a frame fewer that every idle connection holds. Its watch lives
    // here; the splice's task holds its own.
    auto towardsClientWatch = [&] {
        if constexpr (spliced) return NoSourceWatch{};
        else return watchWhileWriting(backend, ends);
    }();
    if constexpr (spliced) {
        asio::co_spawn(joined.get_executor(), relayTowardsClient(ends, AtEnd{ends, joined, towardsClientEnded}),
                       RethrowUnexpected{});
    } else {
        asio::co_spawn(joined.get_executor(),
                       copyStream<Towards::Client>(backend, client, towardsClientWatch, trace,
                                                   AtEnd{ends, joined, towardsClientEnded}),
                       RethrowUnexpected{});
    }
    [[maybe_unused]] auto idleWatch = WatchIdle(loop, ends, idle...);
    {
        auto watch = watchWhileWriting(client, ends);
        bool sourceEnded = co_await copyStream<Towards::Backend>(client, backend, watch, trace);
        ends.closeBoth(sourceEnded ? ConnectionEnd::ClientClosed : ConnectionEnd::Reset);
    }
    if (towardsClientEnded) co_return;
    // Only the cancel at that direction's end completes the wait: the timer
    // never expires.
    co_await joined.async_wait(useTuple);
}

// The relay of two connections this frame owns, for whoever needs no trace
// of it.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend) {
    ConnectionTrace trace;
    // Every task of the engine runs on an io_context.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    co_await relayBoth(client, backend, trace, *executor.target<asio::io_context::executor_type>(), nullptr);
}

}  // namespace halvorine
