// The TLS client side toward a tunnel's backend. Each dial builds its own
// configuration from the tunnel record (the custom text applied anew, the
// warnings of its client certificates and CA texts made every time), then
// connects and performs the handshake under one deadline. The certificates,
// the CA pool and the pins themselves are parsed once and shared (see
// ClientMaterial).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "base/error.h"
#include "config/record.h"
#include "credentials/tls_certificate.h"
#include "tunnel/tls_context.h"
#include "tunnel/tls_stream.h"

namespace halvorine {

// What loading the client pairs and CA texts of a record yields; private to
// the backend side.
struct ClientMaterial;

// The configuration of one dial.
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

    // After the handshake the connection no longer needs this object (which
    // the dial then drops): the callbacks that point at it are taken off.
    static void detach(SSL* ssl);

private:
    friend std::unique_ptr<ClientTls> BuildClientTls(const Tunnel& tunnel);
    friend struct ClientCallbacks;  // OpenSSL's callbacks, beside the builder

    SslCtxPtr ctx_;
    std::string serverName_;
    std::shared_ptr<const ClientMaterial> material_;  // holds what certs_ point at
    std::vector<const TlsCertificate*> certs_;
    bool verify_ = false;
    bool pinned_ = false;
};

// Null only when OpenSSL cannot make a context.
std::unique_ptr<ClientTls> BuildClientTls(const Tunnel& tunnel);

// The system's trust store, read at the first dial that needs it and shared
// by every later one: reading it costs some 35 ms, many times a handshake,
// and what it holds does not depend on the tunnel.
X509_STORE* SystemTrustStore();

}  // namespace halvorine
