// A TLS handshake between two OpenSSL contexts in memory, without sockets,
// to see what a configuration agrees on or refuses.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <openssl/ssl.h>

namespace halvorine::test {

struct PairOutcome {
    bool ok = false;          // both sides completed the handshake
    int version = 0;          // negotiated protocol version
    int cipherId = 0;         // the suite's 16-bit identifier
    std::string alpn;         // selected protocol, empty when none
    std::string serverError;  // OpenSSL's error text on each side
    std::string clientError;
    long clientVerifyResult = 0;  // X509_V_OK when the client accepted the server
    std::string peerSubjectAtServer;  // the client certificate's CN, if any
    std::string servedSubject;        // the server certificate's CN the client saw
    bool resumed = false;             // the handshake resumed the session the client offered
    // The client's session after the exchange, with the ticket the server
    // issued, to offer in another handshake (SSL_set_session).
    std::shared_ptr<SSL_SESSION> session;
};

// sni: the server name the client sends, empty for none. prepareClient, if
// given, is called on the client's SSL object before the handshake.
PairOutcome HandshakeInMemory(SSL_CTX* server, SSL_CTX* client, const std::string& sni = "",
                              const std::function<void(SSL*)>& prepareClient = {});

}  // namespace halvorine::test
