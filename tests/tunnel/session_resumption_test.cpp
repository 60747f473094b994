// A listener on several event loops: the session ticket a client got from
// one loop resumes on every other, which the accepts reach in turn, with or
// without client certificates.
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/capture_stderr.h"
#include "support/loopback.h"
#include "support/pki.h"
#include "support/tls_peer.h"
#include "tunnel/listener.h"
#include "tunnel/net/event_loops.h"
#include "tunnel/relay/relay.h"
#include "tunnel/telemetry/reports.h"
#include "tunnel/tls/tls_context.h"

namespace halvorine {
namespace {

// Puts a TLS listener in front of an echo backend and checks that a session from one full
// handshake is accepted again on later connections. The same loops serve two rounds, which differ
// in the listener's client certificate mode. In each round the first connection supplies the
// session and the following ones offer it, so a loop unable to open another loop's ticket shows up
// as a connection that echoes without resuming.
constexpr std::size_t kLoops = 4;

struct Connection {
    bool echoed = false;
    bool resumed = false;
    std::shared_ptr<SSL_SESSION> session;
};

// A connection offering session when given; the echo makes the client read
// the ticket that follows the handshake.
Connection Connect(SSL_CTX* ctx, int port, SSL_SESSION* session) {
    test::TlsClient client(ctx, port, "", true, session);
    EXPECT_TRUE(client.handshook()) << client.error();
    Connection out;
    out.echoed = client.echoes("ticket");
    // A declined ticket falls back to a full handshake and the echo still works, so resumption
    // needs a flag of its own.
    out.resumed = SSL_session_reused(client.ssl()) == 1;
    // SSL_get1_session takes a reference that the deleter gives back, so the session outlives the
    // client destroyed on return. Taken before the echo, it could lack a TLS 1.3 ticket.
    out.session.reset(SSL_get1_session(client.ssl()), SSL_SESSION_free);
    return out;
}

TEST(SessionResumption, ATicketFromOneLoopResumesOnEveryLoop) {
    test::Credential serverRoot = test::MakeRoot("server root");
    test::Credential server = test::MakeLeaf(serverRoot, "server");
    test::Credential clientRoot = test::MakeRoot("client root");
    test::Credential client = test::MakeLeaf(clientRoot, "client");
    test::ScriptedServer backend(test::EchoScript);

    test::CaptureStderr err;
    EventLoops loops(kLoops);
    loops.start();
    for (const char* mode : {"", "required"}) {
        SCOPED_TRACE(mode);
        Tunnel tunnel;
        tunnel.Listen.Addr = "127.0.0.1";
        tunnel.Listen.Port = test::FreePort();
        tunnel.Listen.Certs = std::vector<CertKeyPair>{{"server.pem", "server.key", server.certPem, server.keyPem, ""}};
        tunnel.Listen.ClientAuth = mode;
        tunnel.Listen.CADatas = std::vector<CertItem>{{"client-ca.pem", clientRoot.certPem}};
        tunnel.Connect.Addr = "127.0.0.1";
        tunnel.Connect.Port = backend.port();
        tunnel.Connect.Timeout = 5;
        StartFailed failed = [](const Tunnel&, StartFailure, const Error& error) { ADD_FAILURE() << error.text; };
        asio::co_spawn(loops.at(0), initTunnel(tunnel, loops, failed, Reports{.mono = true}), RethrowUnexpected{});
        // co_spawn returns without waiting for the listener, so a connection made straight away
        // could be refused.
        ASSERT_TRUE(test::WaitForListener(tunnel.Listen.Port));

        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), serverRoot.cert.get());
        SSL_CTX_use_cert_and_key(ctx.get(), client.cert.get(), client.key.get(), nullptr, 1);
        Connection first = Connect(ctx.get(), tunnel.Listen.Port, nullptr);
        // Fatal, because without the echo the session may hold no ticket and the loop below would
        // prove nothing.
        ASSERT_TRUE(first.echoed);
        EXPECT_FALSE(first.resumed);
        // Twice round the loops, each resuming the first connection's ticket.
        for (std::size_t i = 0; i < 2 * kLoops; ++i) {
            // With kLoops at 4 this makes 8 connections, so accepts taken in turn reach each loop
            // twice.
            Connection again = Connect(ctx.get(), tunnel.Listen.Port, first.session.get());
            EXPECT_TRUE(again.echoed) << i;
            EXPECT_TRUE(again.resumed) << i;
        }
    }
    EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace halvorine
