#include "tunnel/net/tcp_stream.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/write.hpp>

#include "tunnel/net/deadline.h"
#include "tunnel/net/emptied_wait.h"
#include "tunnel/net/rethrow_unexpected.h"

namespace halvorine {

void SetConnectionOptions(TcpSocket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
}

namespace {

// Reads and drops what the peer has sent so far, at most a few reads' worth,
// into one scratch buffer per loop thread: true once the peer has closed or
// the connection failed, so that nothing is left to linger for.
bool peerEnded(int fd) {
    thread_local char scratch[4096];
    for (int read = 0; read < 16; ++read) {
        ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n == 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }
    return false;
}

// What the peer still sends is dropped until it closes.
asio::awaitable<std::error_code> drainUntilClosed(TcpSocket& socket) {
    for (;;) {
        auto [waitError] = co_await socket.async_wait(TcpSocket::wait_read, useTuple);
        if (waitError || peerEnded(socket.native_handle())) co_return waitError;
    }
}

// A close rather than a cancel ends the drain at its span: a cancel would miss
// a wait that has completed but not yet resumed the drain.
asio::awaitable<void> lingerThenClose(TcpSocket socket, std::chrono::steady_clock::duration linger) {
    std::error_code ignored;
    co_await WithinDeadline(drainUntilClosed(socket), std::chrono::steady_clock::now() + linger,
                            [&socket, &ignored] { socket.close(ignored); });
    socket.close(ignored);
}

}  // namespace

void CloseDelivering(TcpSocket& socket, std::chrono::steady_clock::duration linger) {
    if (!socket.is_open()) return;
    std::error_code ec;
    socket.cancel(ec);
    // A peer that has closed already, as the one whose end of stream ended
    // the relay has, needs no linger: with nothing left unread, the close
    // itself sends the end of stream after the queued data.
    if (peerEnded(socket.native_handle())) {
        socket.close(ec);
        return;
    }
    socket.shutdown(TcpSocket::shutdown_send, ec);
    if (ec) {
        socket.close(ec);
        return;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, lingerThenClose(std::move(socket), linger), RethrowUnexpected{});
}

TcpStream::TcpStream(TcpSocket socket) : socket_(std::move(socket)) {
    // Cannot fail on an open socket. A dialled one is set already, which
    // saves the system call.
    std::error_code ignored;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ignored);
}

asio::awaitable<std::tuple<std::error_code>> TcpStream::waitReadable(bool emptied) {
    if (emptied) return WaitReadableOnceEmptied(socket_);
    return socket_.async_wait(TcpSocket::wait_read, useTuple);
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
    auto [rest, more] = co_await asio::async_write(socket_, out + done, useTuple);
    co_return std::tuple{rest, done + more};
}

asio::ip::tcp::endpoint PeerOf(const TcpSocket& socket) {
    std::error_code ec;
    asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    return ec ? asio::ip::tcp::endpoint() : peer;
}

asio::ip::tcp::endpoint OwnAddressOf(const TcpSocket& socket) {
    std::error_code ec;
    asio::ip::tcp::endpoint own = socket.local_endpoint(ec);
    return ec ? asio::ip::tcp::endpoint() : own;
}

bool SocketFailed(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace halvorine
