// The backend connection of one tunnelled connection: plain TCP, or (added
// with TLS) a TLS client stream. The dial yields a variant that the connection
// task visits once, so each pairing of client and backend stream gets its own
// relay.
#pragma once

#include <variant>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "config/record.h"
#include "tunnel/deadline.h"
#include "tunnel/reports.h"
#include "tunnel/tcp_stream.h"
#include "tunnel/tls_stream.h"

namespace halvorine {

using BackendStream = std::variant<TcpStream, TlsStream>;

// Opens the tunnel's backend connection within the deadline, which covers
// resolution, connection and, for TLS, the handshake.
asio::awaitable<Result<BackendStream>> dialBackend(const Tunnel& tunnel, Deadline deadline, Reports reports);

// The TLS point of the backend side: filled by the TLS backend side, which
// opens the TCP connection with DialTcp and performs the handshake before the
// same deadline.
asio::awaitable<Result<BackendStream>> dialTlsBackend(const Tunnel& tunnel, Deadline deadline, Reports reports);

}  // namespace halvorine
