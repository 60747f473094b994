// The PROXY header that a client behind an L4 balancer sends before anything
// else, read from the accepted socket.
#pragma once

#include <variant>

#include <asio/awaitable.hpp>

#include "tunnel/net/deadline.h"
#include "tunnel/net/tcp_stream.h"
#include "tunnel/proxy/proxy_header.h"
#include "tunnel/telemetry/connection_end.h"

namespace halvorine {

// Who the client is, from its header (the socket's own addresses for a v1
// UNKNOWN or a v2 LOCAL header), or the end of a connection that sent no
// valid header by the deadline.
using ClientOrigin = std::variant<ProxyAddresses, ConnectionEnd>;

// Reads the header, never past its end: what the client sent after it (the
// first relayed bytes, or its TLS ClientHello) stays in the socket. A
// header that is invalid, cut off by the end of the stream or not complete
// by the deadline refuses the connection; at the deadline the socket is
// closed.
asio::awaitable<ClientOrigin> ReadClientProxyHeader(TcpSocket& socket, Deadline deadline);

}  // namespace halvorine
