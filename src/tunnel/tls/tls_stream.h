// A TLS connection driven by OpenSSL directly on the non-blocking socket:
// SSL_read, SSL_write, SSL_do_handshake and SSL_shutdown are retried when the
// socket is ready as OpenSSL asks (WANT_READ, WANT_WRITE). No buffers of our
// own sit between OpenSSL and the socket, and with SSL_MODE_RELEASE_BUFFERS
// an idle connection gives OpenSSL's back.
//
// Like every byte stream, all operations of one connection run on the one
// thread of its event loop, so the SSL object is never used from two threads
// at once; the two directions interleave at their waits, which OpenSSL
// allows.
#pragma once

#include <cstddef>
#include <memory>
#include <system_error>
#include <tuple>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <openssl/ssl.h>

#include "tunnel/net/stream.h"
#include "tunnel/net/tcp_stream.h"
#include "tunnel/tls/openssl_ptr.h"

namespace halvorine {

// Errors that OpenSSL reports, by their packed OpenSSL error code.
const std::error_category& TlsCategory();

class TlsStream {
public:
    enum class Role { Server, Client };

    // socket: connected. The SSL object takes its own reference to ctx.
    // Either role completes handshake() before the first read or write.
    TlsStream(TcpSocket socket, SSL_CTX* ctx, Role role);
    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&&) noexcept = default;
    ~TlsStream() = default;

    // Whether the SSL object could be made; a stream that failed fails every
    // operation.
    bool valid() const { return ssl_ != nullptr; }

    asio::awaitable<std::error_code> handshake();
    // Returns at once when OpenSSL holds data a read can take without the
    // socket, otherwise when the socket is readable.
    asio::awaitable<std::tuple<std::error_code>> waitReadable(bool emptied = false);
    asio::awaitable<std::tuple<std::error_code, std::size_t>> readSome(asio::mutable_buffer buffer);
    asio::awaitable<std::tuple<std::error_code, std::size_t>> writeAll(asio::const_buffer buffer,
                                                                       WriteWait* wait = nullptr);
    // Whether the connection has failed below TLS, or was closed.
    bool sourceFailed() { return closed_ || SocketFailed(socket_.native_handle()); }

    // Sends close_notify when the handshake has completed, without waiting
    // for the peer's, then closes the socket. An operation suspended in the
    // other direction fails at once with operation_aborted.
    void close();

    SSL* native() const { return ssl_.get(); }
    TcpSocket& socket() { return socket_; }

private:
    // ReadNow is a read that returns would_block instead of waiting for the
    // socket, so that a relay direction waits without its buffer.
    enum class Op { Handshake, Read, ReadNow, Write };
    asio::awaitable<std::error_code> drive(Op op, void* data, std::size_t size, std::size_t* done,
                                           WriteWait* wait = nullptr);

    TcpSocket socket_;
    SslPtr ssl_;
    // Once set, OpenSSL is not called again for I/O: the descriptor may
    // already belong to another connection.
    bool closed_ = false;
    // Set when a read found that OpenSSL needs more from the socket, cleared
    // by the next read that succeeds.
    bool starved_ = false;
};

static_assert(ByteStream<TlsStream>);

}  // namespace halvorine
