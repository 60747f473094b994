// The plain TCP connection: a socket bound to the event loop of its
// connection, adapted to the ByteStream shape with error codes.
#pragma once

#include <chrono>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "tunnel/net/stream.h"

namespace halvorine {

// Bound to a concrete io_context executor: one pointer, where the general
// executor type would cost several words in every socket.
using TcpSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

inline constexpr auto useTuple = asio::experimental::as_tuple(asio::use_awaitable);

// TCP_NODELAY and SO_KEEPALIVE, the only options a tunnelled connection gets.
// A failure leaves the connection usable, so it is not reported.
void SetConnectionOptions(TcpSocket& socket);

// Closes the socket so that what was written to it still arrives. A socket
// closed while the peer is still sending makes the kernel answer with a reset
// and drop the unsent queue, losing the last chunks the relay wrote: a TLS
// backend's session ticket that comes late is enough. So the socket sends its
// end of stream after the queued data and lingers a few seconds, reading and
// dropping what the peer sends (nothing of it is carried any more), until the
// peer closes too; then it is closed. A direction suspended on the socket
// fails at once, as with a plain close.
inline constexpr std::chrono::steady_clock::duration kCloseLinger = std::chrono::seconds(5);
void CloseDelivering(TcpSocket& socket, std::chrono::steady_clock::duration linger = kCloseLinger);

// Whether a connected socket has failed (a reset, an error that keep-alive
// found) or is no longer open, told without reading it: data that stands
// before an error is no reason to wait for the error.
bool SocketFailed(int fd);

// The socket's peer, and its own address (the one the peer connected to);
// the unspecified endpoint when the socket cannot tell (a peer that reset
// already). Each is one system call, so a caller reads only the one it needs.
asio::ip::tcp::endpoint PeerOf(const TcpSocket& socket);
asio::ip::tcp::endpoint OwnAddressOf(const TcpSocket& socket);

// Reads and writes go straight to the non-blocking socket and wait for the
// loop only when the socket has nothing to give or no room to take: most
// chunks then cost one system call and no trip through the loop's queue.
class TcpStream {
public:
    explicit TcpStream(TcpSocket socket);

    asio::awaitable<std::tuple<std::error_code>> waitReadable(bool emptied = false);
    asio::awaitable<std::tuple<std::error_code, std::size_t>> readSome(asio::mutable_buffer in);
    asio::awaitable<std::tuple<std::error_code, std::size_t>> writeAll(asio::const_buffer out,
                                                                       WriteWait* wait = nullptr);
    void close() { CloseDelivering(socket_); }
    bool sourceFailed() { return SocketFailed(socket_.native_handle()); }

    TcpSocket& socket() { return socket_; }

private:
    TcpSocket socket_;
};

static_assert(ByteStream<TcpStream>);

}  // namespace halvorine
