// The PROXY header a tunnel sends its backend before any relayed byte.
#pragma once

#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "config/record.h"
#include "tunnel/net/tcp_stream.h"
#include "tunnel/proxy/proxy_header.h"
#include "tunnel/tls/tls_stream.h"

namespace halvorine {

// What the handshake of a TLS listening side's client settled. Its
// certificate counts as verified only where the listening side checks it
// (a validating client-auth mode or a pin) and the check passed: a side that
// merely asks for one takes any.
ProxyTls ClientTlsDetails(SSL* ssl, const TCPListen& listen);

inline std::optional<ProxyTls> ClientTlsOf(TcpStream&, const TCPListen&) { return std::nullopt; }
inline std::optional<ProxyTls> ClientTlsOf(TlsStream& client, const TCPListen& listen) {
    return ClientTlsDetails(client.native(), listen);
}

// The header of version (1 or 2) for a connection from origin; version 2
// carries tls when the listening side has it.
std::string BackendProxyHeader(int version, const ProxyAddresses& origin, const std::optional<ProxyTls>& tls);

}  // namespace halvorine
