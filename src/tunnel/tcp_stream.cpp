#include "tunnel/tcp_stream.h"

#include <asio/write.hpp>

namespace halvorine {

void SetConnectionOptions(TcpSocket& socket) {
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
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

asio::awaitable<std::tuple<std::error_code, std::size_t>> TcpStream::writeAll(asio::const_buffer out) {
    std::error_code ec;
    std::size_t done = socket_.write_some(out, ec);
    if (ec && ec != asio::error::would_block) co_return std::tuple{ec, done};
    if (done == out.size()) co_return std::tuple{std::error_code{}, done};
    auto [rest, more] = co_await asio::async_write(socket_, out + done, useTuple);
    co_return std::tuple{rest, done + more};
}

}  // namespace halvorine
