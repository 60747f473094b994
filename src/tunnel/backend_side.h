// The backend connection of one tunnelled connection: plain TCP, or (added
// with TLS) a TLS client stream. The dial yields a variant that the connection
// task visits once, so each pairing of client and backend stream gets its own
// relay.
#pragma once

#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "config/record.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/tcp_stream.h"
#include "tunnel/telemetry/reports.h"
#include "tunnel/tls/tls_stream.h"

namespace halvorine {

using BackendStream = std::variant<TcpStream, TlsStream>;

// The TLS client configuration of a tunnel's dials (tls_backend_side.h).
class ClientTls;

// What every dial of a tunnel shares, made once when it starts: for a TLS
// backend its client configuration (null only when OpenSSL cannot make a
// context, which fails every dial); nothing for a plain one.
using BackendTls = std::shared_ptr<const ClientTls>;

// The backend configuration of tunnel, for its dials to share; it reports
// nothing (the dials do).
BackendTls prepareBackendTls(const Tunnel& tunnel);

// Opens the tunnel's backend connection within the deadline, which covers
// resolution, connection and, for TLS, the handshake; tls is what
// prepareBackendTls made of the same tunnel.
asio::awaitable<Result<BackendStream>> dialBackend(const Tunnel& tunnel, const BackendTls& tls, Deadline deadline,
                                                   Reports reports);

}  // namespace halvorine
