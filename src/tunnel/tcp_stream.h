// The plain TCP connection: a socket bound to the event loop of its
// connection, adapted to the ByteStream shape with error codes.
#pragma once

#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "tunnel/stream.h"

namespace halvorine {

// Bound to a concrete io_context executor: one pointer, where the general
// executor type would cost several words in every socket.
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// TCP_NODELAY and SO_KEEPALIVE, the only options a tunnelled connection gets.
// A failure leaves the connection usable, so it is not reported.
void SetConnectionOptions(TcpSocket& socket);

class TcpStream {
public:
    explicit TcpStream(TcpSocket socket) : socket_(std::move(socket)) {}

    // The operations are started when awaited, so they are returned rather
    // than wrapped in a coroutine of their own.
    auto waitReadable() { return socket_.async_wait(TcpSocket::wait_read, useTuple); }
    auto readSome(asio::mutable_buffer in) { return socket_.async_read_some(in, useTuple); }
    auto writeAll(asio::const_buffer out) { return asio::async_write(socket_, out, useTuple); }
    void close() {
        std::error_code ignored;
        socket_.close(ignored);
    }

    TcpSocket& socket() { return socket_; }

private:
    TcpSocket socket_;
};

static_assert(ByteStream<TcpStream>);

}  // namespace halvorine
