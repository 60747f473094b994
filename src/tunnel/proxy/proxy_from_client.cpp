/*
 * Reads a client's header from the socket in a loop that the parser steers: each verdict says how
 * many more bytes may be read, until one is final. A deadline surrounds the loop, and its verdict
 * becomes either the client's addresses or a refused connection.
 */
#include "tunnel/proxy/proxy_from_client.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace halvorine {
namespace {

// Headers are read in pieces of at most this, as the reader allows: a v1
// line fits in one, a large v2 one takes a few.
constexpr size_t kPiece = 256;

asio::awaitable<ProxyVerdict> readHeader(TcpSocket& socket) {
    ProxyHeaderReader reader;
    std::array<char, kPiece> piece{};
    std::error_code ec;
    // The read below must report would_block instead of holding up the loop thread.
    socket.non_blocking(true, ec);
    while (const auto* more = std::get_if<ProxyNeedMore>(&reader.verdict())) {
        // The first pass asks for 15 bytes, the shortest whole header; later ones ask for what the
        // verdict still misses.
        size_t n = socket.read_some(asio::buffer(piece.data(), std::min(more->mayRead, piece.size())), ec);
        if (ec == asio::error::would_block) {
            auto [waitError] = co_await socket.async_wait(TcpSocket::wait_read, useTuple);
            if (waitError) co_return ProxyInvalid{"PROXY header: " + waitError.message()};
            continue;
        }
        if (ec == asio::error::eof) co_return ProxyInvalid{"PROXY header: cut off by the end of the stream"};
        if (ec) co_return ProxyInvalid{"PROXY header: " + ec.message()};
        reader.feed(std::string_view(piece.data(), n));
    }
    co_return reader.verdict();
}

}  // namespace

asio::awaitable<ClientOrigin> ReadClientProxyHeader(TcpSocket& socket, Deadline deadline) {
    std::optional<ProxyVerdict> verdict = co_await WithinDeadline(readHeader(socket), deadline, [&socket] {
        std::error_code ignored;
        socket.close(ignored);
    });
    const auto* header = verdict ? std::get_if<ProxyHeader>(&*verdict) : nullptr;
    // A missing verdict and ProxyInvalid end alike; the reason text goes no further.
    if (header == nullptr) co_return ConnectionEnd::ProxyHeaderRefused;
    if (header->addresses) co_return *header->addresses;
    co_return ProxyAddresses{PeerOf(socket), OwnAddressOf(socket)};
}

}  // namespace halvorine
