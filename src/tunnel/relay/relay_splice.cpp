#include <fcntl.h>

#include <cerrno>

#include "tunnel/relay/relay.h"
#include "tunnel/relay/relay_pipe.h"

namespace halvorine {
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Everything the pipe holds out to the socket, waiting for room as long as
// the peer needs, counted into trace as it goes out. False when the write
// failed or the stream was closed.
template <Towards Target>
asio::awaitable<bool> drainPipe(RelayPipe& pipe, long n, TcpStream& to, WriteWait& wait, ConnectionTrace& trace) {
    WriteWaitScope waiting(&wait);
    while (n > 0) {
        ssize_t out = ::splice(pipe.readEnd(), nullptr, to.socket().native_handle(), nullptr,
                               static_cast<size_t>(n), kSpliceFlags);
        if (out > 0) {
            n -= out;
            CountWritten<Target>(trace, static_cast<uint64_t>(out));
            continue;
        }
        if (out < 0 && errno == EINTR) continue;
        if (out == 0 || errno != EAGAIN) co_return false;
        waiting.begin();
        auto [ec] = co_await to.socket().async_wait(TcpSocket::wait_write, useTuple);
        if (ec) co_return false;
    }
    co_return true;
}

// One turn through the pipe, as copyTurn through a buffer.
template <Towards Target>
asio::awaitable<Turn> spliceTurn(RelayPipe& pipe, TcpStream& from, TcpStream& to, WriteWait& outerWait,
                                 ConnectionTrace& trace) {
    Turn turn;
    TurnWait wait(outerWait, turn);
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        ssize_t in = ::splice(from.socket().native_handle(), nullptr, pipe.writeEnd(), nullptr, kRelayBufferSize,
                              kSpliceFlags);
        if (in < 0) {
            if (errno == EINTR) continue;
            turn.more = turn.drained = turn.foundEmpty = errno == EAGAIN;
            co_return turn;
        }
        if (in == 0) {
            turn.sourceEnded = true;
            co_return turn;
        }
        if (!co_await drainPipe<Target>(pipe, in, to, wait, trace)) co_return turn;
        // A short read has most likely emptied the socket (the pipe's slots
        // may run out first), and a streaming source is soon readable again:
        // the next wait asks the socket, rather than a read that finds it
        // empty.
        if (in < static_cast<ssize_t>(kRelayBufferSize)) {
            turn.drained = true;
            break;
        }
        turn.full = true;
    }
    turn.more = true;
    co_return turn;
}

}  // namespace

template <Towards Target>
asio::awaitable<bool> copyStream(TcpStream& from, TcpStream& to, WriteWait& wait, ConnectionTrace& trace) {
    // A direction that filled a chunk in its last turn is streaming and
    // takes a pipe. Small messages, and the end of a connection, go through a
    // buffer: splicing saves them nothing, and they then cost no pipe, so a
    // process short of descriptors keeps them for connections.
    // The pipe is kept from one turn to the next only while the source still
    // holds data, and closed once a turn has emptied it.
    bool streaming = false;
    bool emptied = false;
    RelayPipe pipe;
    for (;;) {
        auto [waitError] = co_await from.waitReadable(emptied);
        if (waitError) co_return false;
        if (streaming && !pipe) pipe = RelayPipe::open();
        // Two statements, not a conditional expression: g++ 12 miscompiles a
        // co_await inside one.
        Turn turn;
        if (pipe) turn = co_await spliceTurn<Target>(pipe, from, to, wait, trace);
        else turn = co_await copyTurn<Target>(from, to, wait, trace);
        if (!turn.more) co_return turn.sourceEnded;
        streaming = turn.full;
        emptied = turn.emptied();
        if (turn.drained) pipe.close();
    }
}

template asio::awaitable<bool> copyStream<Towards::Backend>(TcpStream&, TcpStream&, WriteWait&, ConnectionTrace&);
template asio::awaitable<bool> copyStream<Towards::Client>(TcpStream&, TcpStream&, WriteWait&, ConnectionTrace&);

}  // namespace halvorine
