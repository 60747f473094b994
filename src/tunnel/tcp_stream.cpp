/*
 * Moves bytes over a tunnelled TCP socket without blocking its loop thread, and closes it so that
 * bytes already sent can still reach the peer. A read is one attempt that may return would_block;
 * a write tries once directly and awaits only what is left. Closing with delivery shuts the
 * sending side, then hands the socket to a coroutine that drains it until the peer ends, an error
 * comes or the linger time runs out.
 */
#include "tunnel/tcp_stream.h"

#include <chrono>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include "tunnel/relay.h"

namespace halvorine {

void SetConnectionOptions(TcpSocket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

namespace {

constexpr auto kLinger = std::chrono::seconds(5);

asio::awaitable<void> lingerThenClose(TcpSocket socket) {
    asio::steady_timer limit(socket.get_executor(), kLinger);
    // Runs on the socket's own loop thread: after the cancel below it only
    // learns that it was cancelled and touches nothing.
    limit.async_wait([&socket](std::error_code ec) {
        if (!ec) socket.cancel(ec);
    });
    // Input is read only to be thrown away: closing a TCP socket with unread input can send a
    // reset, which may cost the peer data it has not read yet.
    char scratch[4096];
    for (;;) {
        auto [waitError] = co_await socket.async_wait(TcpSocket::wait_read, useTuple);
        if (waitError) break;
        std::error_code readError;
        socket.read_some(asio::buffer(scratch), readError);
        if (readError && readError != asio::error::would_block) break;
    }
    limit.cancel();
    std::error_code ignored;
    socket.close(ignored);
}

}  // namespace

void CloseDelivering(TcpSocket& socket) {
    if (!socket.is_open()) return;
    std::error_code ec;
    socket.cancel(ec);
    socket.shutdown(TcpSocket::shutdown_send, ec);
    if (ec) {
        socket.close(ec);
        return;
    }
    // Taken before the move, since the arguments of one call are evaluated in no fixed order.
    // Afterwards the caller's socket is no longer open, so a second call returns at once.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, lingerThenClose(std::move(socket)), RethrowUnexpected{});
}

TcpStream::TcpStream(TcpSocket socket) : socket_(std::move(socket)) {
    // Cannot fail on an open socket.
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TcpStream::readSome(asio::mutable_buffer in) {
    std::error_code ec;
    std::size_t n = socket_.read_some(in, ec);
    co_return std::tuple{ec, n};
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TcpStream::writeAll(asio::const_buffer out,
                                                                               WriteWait* wait) {
    std::error_code ec;
    std::size_t done = socket_.write_some(out, ec);
    if (ec && ec != asio::error::would_block) co_return std::tuple{ec, done};
    if (done == out.size()) co_return std::tuple{std::error_code{}, done};
    WriteWaitScope waiting(wait);
    waiting.begin();
    // Of 10000 bytes with 4000 taken at once, this sends the last 6000 and the result is 10000.
    // After would_block done is 0 and everything is sent here.
    auto [rest, more] = co_await asio::async_write(socket_, out + done, useTuple);
    co_return std::tuple{rest, done + more};
}

bool SocketFailed(int fd) {
    // No events are requested, as poll reports these three conditions regardless; the zero timeout
    // makes it return at once.
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace halvorine
