// The TLS set-up of a tunnel's listening side: the check of the connect
// side's custom text at start, and the tunnel's server contexts, one per
// event loop, all built from the same record.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <openssl/ssl.h>

#include "base/error.h"
#include "config/record.h"
#include "credentials/tls_certificate.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/tcp_stream.h"
#include "tunnel/telemetry/connection_trace.h"
#include "tunnel/telemetry/reports.h"
#include "tunnel/tls/ticket_key_ring.h"
#include "tunnel/tls/tls_context.h"
#include "tunnel/tls/tls_stream.h"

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

// Whether a TLS listening side checks its clients: a client-auth mode other
// than none, or client-verify "cert". Its clients handshake before the dial.
bool ChecksClients(const TCPListen& listen);

// Why a tunnel did not start: the custom text of its connect side or of its
// listen side was refused, or it could not listen (no usable server
// certificate, a failed lookup or bind).
enum class StartFailure { ConnectSettings, ListenSettings, Listen };

// The error of the connect side's custom text when the connect side uses TLS
// and refuses it.
Err validateConnectSettings(const Tunnel& tunnel);

class ServerTls;

// Where a tunnel's contexts take their session ticket keys from: the
// configured file's ring when there is one, else the keys of the server
// configuration they replace (a reload's), else keys OpenSSL draws.
struct SessionTickets {
    std::shared_ptr<const TicketKeyRing> ring;
    const ServerTls* previous = nullptr;
};

// A tunnel's server configuration: one context per event loop, so that the
// handshakes of different loops share no context, key or certificate pool,
// and with them none of the locks OpenSSL takes on those. The contexts are
// alike in all but their objects, and share one set of session ticket keys,
// so a ticket issued on one loop resumes on any other.
class ServerTls {
public:
    // The context of the event loop of that number, counted modulo the
    // contexts built.
    SSL_CTX* context(std::size_t loop = 0) const { return loops_[loop % loops_.size()]->ctx.get(); }
    std::size_t contexts() const { return loops_.size(); }

private:
    friend Result<std::shared_ptr<ServerTls>> BuildServerTls(std::shared_ptr<const Tunnel> tunnel, Reports reports,
                                                             StartFailure* failure, std::size_t loops,
                                                             const SessionTickets& tickets);
    friend struct ServerCallbacks;  // OpenSSL's callbacks, beside the builder

    struct Loop {
        SslCtxPtr ctx;
        std::vector<TlsCertificate> certs;  // the pairs that load, in the order of Listen.Certs
    };

    std::shared_ptr<const Tunnel> tunnel_;  // read by the pinning check
    std::vector<std::unique_ptr<Loop>> loops_;  // the callbacks point at each
    bool validate_ = false;
    bool pinned_ = false;
};

// Builds the tunnel's server contexts, one for each of loops (at least one):
// warns once of certificate pairs and CA items that do not load, and fails
// when the listen side's custom text is refused (failure, when given, then
// tells ListenSettings from Listen) or when no certificate is left. The
// contexts take their session ticket keys from tickets (a reload's contexts
// without a ring, those of the tunnel they replace), so that tickets issued
// before resume after; a ticket resumes only on contexts that check clients
// alike (their session id context is made of those checks).
Result<std::shared_ptr<ServerTls>> BuildServerTls(std::shared_ptr<const Tunnel> tunnel, Reports reports,
                                                  StartFailure* failure = nullptr, std::size_t loops = 1,
                                                  const SessionTickets& tickets = {});

// The listen side of a TLS tunnel: its server configuration.
struct TlsListen {
    std::shared_ptr<ServerTls> tls;
};

// A TLS client is admitted before the dial when the side checks its clients.
inline bool HandshakesFirst(const TlsStream&, const TCPListen& listen) { return ChecksClients(listen); }

// loop: the number of the event loop the connection lives on.
inline TlsStream clientStream(const TlsListen& side, TcpSocket socket, std::size_t loop) {
    return TlsStream(std::move(socket), side.tls->context(loop), TlsStream::Role::Server);
}

// The server handshake with a client: true once it is done, false when it
// failed or the deadline came first, which closes the client. trace, when
// given, is told how long it took and how it failed.
asio::awaitable<bool> acceptHandshake(TlsStream& client, const Deadline& deadline, ConnectionTrace* trace = nullptr);

// The certificate a client's handshake was refused for, which OpenSSL does not
// keep as the peer's; null when none was.
const X509* RefusedClientCertificate(const SSL* ssl);

// How a client's handshake that failed with ec ended, and why: the
// verification's refusal of its certificate (a pin that none matched apart)
// or of its sending none where one is needed, else OpenSSL's reason.
void TellHandshakeFailure(const SSL* ssl, const std::error_code& ec, ConnectionTrace& trace);

}  // namespace halvorine
