// The TLS client side toward a tunnel's backend. The configuration,
// certificates, CA pool and pins included, is built once when the tunnel
// starts; each dial makes the warnings of its client certificates and CA
// texts anew, then connects and performs the handshake under one deadline.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <openssl/ssl.h>

#include "base/error.h"
#include "config/record.h"
#include "credentials/tls_certificate.h"
#include "tunnel/net/deadline.h"
#include "tunnel/telemetry/reports.h"
#include "tunnel/tls/tls_context.h"
#include "tunnel/tls/tls_stream.h"

namespace halvorine {

// What loading the client pairs and CA texts of a record yields; private to
// the backend side.
struct ClientMaterial;

// The TLS client configuration of a tunnel's dials: one context for all its
// dials, on every loop, only read once it is built.
class ClientTls {
public:
    SSL_CTX* context() const { return ctx_.get(); }
    const std::string& serverName() const { return serverName_; }
    bool verifies() const { return verify_; }

    // Sets what belongs to the connection rather than the context: the server
    // name sent and, when validating, the name the certificate must carry.
    // Fails when validation is on and there is no name to check.
    Err prepare(SSL* ssl) const;

    // The text for a failed handshake of a stream prepared by this.
    std::string handshakeError(SSL* ssl, const std::error_code& ec) const;

    // What loading the client pairs and the CA texts found wrong, as a dial
    // of tunnel reports it: every dial does, as if it loaded them itself.
    void warn(const Tunnel& tunnel, Reports reports) const;

private:
    friend std::shared_ptr<const ClientTls> BuildClientTls(const TCPConnect& connect);
    friend struct ClientCallbacks;  // OpenSSL's callbacks, beside the builder

    SslCtxPtr ctx_;
    std::string serverName_;
    std::shared_ptr<const ClientMaterial> material_;  // holds what certs_ point at
    std::vector<const TlsCertificate*> certs_;
    bool verify_ = false;
    bool pinned_ = false;
};

// The configuration of the dials of a tunnel connecting with connect; it
// reports nothing itself (see ClientTls::warn). Null only when OpenSSL cannot
// make a context.
std::shared_ptr<const ClientTls> BuildClientTls(const TCPConnect& connect);

// The TLS point of the backend side: opens the TCP connection with DialTcp
// and performs the handshake before the same deadline, with what
// BuildClientTls made of the tunnel's connect side.
asio::awaitable<Result<TlsStream>> dialTlsBackend(const Tunnel& tunnel, const std::shared_ptr<const ClientTls>& config,
                                                  Deadline deadline, Reports reports);

// The system's trust store, read by the first tunnel that needs it and
// shared by every later one: reading it costs some 35 ms, many times a handshake,
// and what it holds does not depend on the tunnel.
X509_STORE* SystemTrustStore();

}  // namespace halvorine
