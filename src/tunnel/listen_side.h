// What a tunnel's listening task listens with: plain TCP, or (added with TLS)
// a TLS server configuration. Each kind of listen side names the stream type of
// its client connections through clientStream, and the accept loop is
// instantiated once per kind, so each pairing gets its own relay.
#pragma once

#include <concepts>
#include <cstddef>
#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "config/record.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/tcp_stream.h"
#include "tunnel/telemetry/connection_trace.h"
#include "tunnel/telemetry/reports.h"
#include "tunnel/tls/tls_listen_side.h"

namespace halvorine {

// The tunnel listens in plain TCP: client connections are the TCP streams.
struct PlainListen {};

inline TcpStream clientStream(const PlainListen&, TcpSocket socket, std::size_t /*loop*/) {
    return TcpStream(std::move(socket));
}

// Whether clients of that stream type have a handshake.
template <class Client>
inline constexpr bool kHandshakes = !std::same_as<Client, TcpStream>;

// A plain client has no handshake, and nothing to check before the dial.
inline bool HandshakesFirst(const TcpStream&, const TCPListen&) { return false; }

// A plain client has no handshake to wait for.
inline asio::awaitable<bool> acceptHandshake(TcpStream&, const Deadline&, ConnectionTrace* = nullptr) {
    co_return true;
}

// The tunnel terminates TLS (TlsListen, with its clientStream,
// HandshakesFirst and acceptHandshake overloads).
using ListenSide = std::variant<PlainListen, TlsListen>;

// The TLS point of the listening side, before the tunnel listens: validates
// the connect side's custom settings when it dials with TLS, then, when the
// tunnel has server certificates, builds its TLS server configuration for
// that many event loops, which share the record (and take their session
// ticket keys from tickets). On an error, failure tells which step refused the
// tunnel.
Result<ListenSide> prepareListenSide(const std::shared_ptr<const Tunnel>& tunnel, StartFailure& failure,
                                     Reports reports, std::size_t loops, const SessionTickets& tickets = {});

}  // namespace halvorine
