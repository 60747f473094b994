#include <fcntl.h>

#include <cerrno>

#include "tunnel/relay.h"
#include "tunnel/relay_pipe.h"

namespace halvorine {
namespace {

constexpr unsigned kSpliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// Everything the pipe holds out to the socket, waiting for room as long as
// the peer needs. False when the write failed or the stream was closed.
asio::awaitable<bool> drainPipe(RelayPipe& pipe, long n, TcpStream& to) {
    while (n > 0) {
        ssize_t out = ::splice(pipe.readEnd(), nullptr, to.socket().native_handle(), nullptr,
                               static_cast<size_t>(n), kSpliceFlags);
        if (out > 0) {
            pipe.drained(out);
            n -= out;
            continue;
        }
        if (out < 0 && errno == EINTR) continue;
        if (out == 0 || errno != EAGAIN) co_return false;
        auto [ec] = co_await to.socket().async_wait(TcpSocket::wait_write, useTuple);
        if (ec) co_return false;
    }
    co_return true;
}

// One turn through the pipe; false when the direction has ended.
asio::awaitable<bool> spliceTurn(RelayPipe& pipe, TcpStream& from, TcpStream& to) {
    for (int chunk = 0; chunk < kChunksPerTurn; ++chunk) {
        ssize_t in = ::splice(from.socket().native_handle(), nullptr, pipe.writeEnd(), nullptr, kRelayBufferSize,
                              kSpliceFlags);
        if (in < 0) {
            if (errno == EINTR) continue;
            co_return errno == EAGAIN;
        }
        if (in == 0) co_return false;  // end of stream
        pipe.filled(in);
        if (!co_await drainPipe(pipe, in, to)) co_return false;
        // As with a buffer: a short read has emptied the socket.
        if (in < static_cast<ssize_t>(kRelayBufferSize)) break;
    }
    co_return true;
}

}  // namespace

asio::awaitable<void> copyStream(TcpStream& from, TcpStream& to) {
    for (;;) {
        auto [waitError] = co_await from.waitReadable();
        if (waitError) co_return;
        RelayPipe pipe = RelayPipe::take();
        bool more = pipe ? co_await spliceTurn(pipe, from, to) : co_await copyTurn(from, to);
        if (!more) co_return;
    }
}

}  // namespace halvorine
