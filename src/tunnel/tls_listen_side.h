// The TLS set-up of a tunnel's listening side: the check of the connect
// side's custom text at start, and the one server context that every
// connection of the tunnel shares.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <openssl/ssl.h>

#include "base/error.h"
#include "config/record.h"
#include "credentials/tls_certificate.h"
#include "tunnel/connection_trace.h"
#include "tunnel/deadline.h"
#include "tunnel/reports.h"
#include "tunnel/tcp_stream.h"
#include "tunnel/tls_context.h"
#include "tunnel/tls_stream.h"

namespace halvorine {

enum class ClientAuthMode { None, Request, RequireAny, VerifyIfGiven, RequireAndVerify };

// By the lower-cased text; surrounding blanks are not removed, so " required"
// is no mode at all.
ClientAuthMode ClientAuthModeOf(std::string_view clientAuth);

// The SSL_VERIFY flags of a mode; with pinning a requesting mode also needs
// a certificate, since the pin cannot pass without one.
int VerifyFlags(ClientAuthMode mode, bool pinned);

// Whether the mode validates the client's chain against the pool.
bool ValidatesChain(ClientAuthMode mode);

// Why a tunnel did not start: the custom text of its connect side or of its
// listen side was refused, or it could not listen (no usable server
// certificate, a failed lookup or bind).
enum class StartFailure { ConnectSettings, ListenSettings, Listen };

// The error of the connect side's custom text when the connect side uses TLS
// and refuses it.
Err validateConnectSettings(const Tunnel& tunnel);

class ServerTls {
public:
    SSL_CTX* context() const { return ctx_.get(); }

private:
    friend Result<std::shared_ptr<ServerTls>> BuildServerTls(std::shared_ptr<const Tunnel> tunnel, Reports reports,
                                                             StartFailure* failure);
    friend struct ServerCallbacks;  // OpenSSL's callbacks, beside the builder

    std::shared_ptr<const Tunnel> tunnel_;  // read by the pinning check
    SslCtxPtr ctx_;
    std::vector<TlsCertificate> certs_;  // in the order of Listen.Certs
    bool validate_ = false;
    bool pinned_ = false;
};

// Builds the tunnel's server context: warns of certificate pairs and CA items
// that do not load, and fails when the listen side's custom text is refused
// (failure, when given, then tells ListenSettings from Listen) or when no
// certificate is left.
Result<std::shared_ptr<ServerTls>> BuildServerTls(std::shared_ptr<const Tunnel> tunnel, Reports reports,
                                                  StartFailure* failure = nullptr);

// The listen side of a TLS tunnel: its one server configuration.
struct TlsListen {
    std::shared_ptr<ServerTls> tls;
};

inline TlsStream clientStream(const TlsListen& side, TcpSocket socket) {
    return TlsStream(std::move(socket), side.tls->context(), TlsStream::Role::Server);
}

// The server handshake with a client: true once it is done, false when it
// failed or the deadline came first, which closes the client. trace, when
// given, is told how long it took and how it failed.
asio::awaitable<bool> acceptHandshake(TlsStream& client, Deadline deadline, ConnectionTrace* trace = nullptr);

// The certificate a client's handshake was refused for, which OpenSSL does not
// keep as the peer's; null when none was.
const X509* RefusedClientCertificate(const SSL* ssl);

// How a client's handshake that failed with ec ended, and why: the
// verification's refusal of its certificate (a pin that none matched apart),
// else OpenSSL's reason.
void TellHandshakeFailure(const SSL* ssl, const std::error_code& ec, ConnectionTrace& trace);

}  // namespace halvorine
