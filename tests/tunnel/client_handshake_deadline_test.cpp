// A TLS listener's clients that stall in their handshake: at the deadline
// from the accept each goes, with the backend connection dialled for it
// when the tunnel does not check its clients, while a client that finished
// in time stays however long it is idle.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a handshake on a loaded machine under a sanitizer.
constexpr auto kLimit = 2s;

// How many of fds the daemon ended (an end of stream or a reset) before the
// time ran out.
int closedByPeerWithin(const std::vector<int>& fds, Clock::duration limit) {
    std::vector<bool> closed(fds.size(), false);
    int count = 0;
    char buffer[4096];
    for (auto end = Clock::now() + limit; count < static_cast<int>(fds.size()) && Clock::now() < end;) {
        std::vector<pollfd> open;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (!closed[i]) open.push_back({fds[i], POLLIN, 0});
        }
        if (::poll(open.data(), open.size(), 100) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (closed[i]) continue;
            ssize_t n = ::recv(fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                closed[i] = true;
                ++count;
            }
        }
    }
    return count;
}

bool waitFor(const std::function<bool()>& condition, Clock::duration limit = 20s) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
        if (condition()) return true;
    }
    return condition();
}

// A TLS client with cred's certificate, or none, trusting root.
SslCtxPtr clientCtx(const test::Credential& root, const test::Credential* cred) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root.cert.get());
    if (cred) SSL_CTX_use_cert_and_key(ctx.get(), cred->cert.get(), cred->key.get(), nullptr, 1);
    return ctx;
}

// A tunnel that checks its clients admits them before the dial: stalled,
// silent, certificate-less and refused clients cost no backend connection.
// One that does not check them dials first, then waits for the handshake.
TEST(ClientHandshakeDeadline, StalledClientsGoAtTheDeadlineAndOnlyUncheckedOnesCostABackend) {
    test::Credential serverRoot = test::MakeRoot("server root");
    test::Credential server = test::MakeLeaf(serverRoot, "server");
    test::Credential clientRoot = test::MakeRoot("client root");
    test::Credential client = test::MakeLeaf(clientRoot, "client");
    test::Credential stranger = test::MakeLeaf(test::MakeRoot("other root"), "stranger");
    SslCtxPtr good = clientCtx(serverRoot, &client), none = clientCtx(serverRoot, nullptr),
              wrong = clientCtx(serverRoot, &stranger);

    for (const char* mode : {"required", ""}) {
        SCOPED_TRACE(std::string("client-auth \"") + mode + "\"");
        const bool checks = *mode != '\0';
        test::ScriptedServer backend(test::EchoScript);
        Tunnel tunnel;
        tunnel.Listen.Addr = "127.0.0.1";
        tunnel.Listen.Port = test::FreePort();
        tunnel.Listen.Certs =
            std::vector<CertKeyPair>{{"server.pem", "server.key", server.certPem, server.keyPem, ""}};
        tunnel.Listen.ClientAuth = mode;
        tunnel.Listen.CADatas = std::vector<CertItem>{{"client-ca.pem", clientRoot.certPem}};
        tunnel.Connect.Addr = "127.0.0.1";
        tunnel.Connect.Port = backend.port();
        tunnel.Connect.Timeout = 5;

        test::CaptureStderr err;
        EventLoops loops(2);
        loops.start();
        StartFailed failed = [](const Tunnel&, StartFailure, const Error& error) { ADD_FAILURE() << error.text; };
        asio::co_spawn(loops.at(0), initTunnel(tunnel, loops, failed, Reports{.mono = true}, kLimit),
                       RethrowUnexpected{});
        ASSERT_TRUE(test::WaitForListener(tunnel.Listen.Port));

        test::TlsClient finished(good.get(), tunnel.Listen.Port);
        ASSERT_TRUE(finished.handshook()) << finished.error();
        ASSERT_EQ(finished.exchange("before", 6), "before");

        // Silent, stopped inside the first record, or gone at once.
        std::vector<int> stalled;
        for (int i = 0; i < 20; ++i) {
            int fd = test::ConnectTo("127.0.0.1", tunnel.Listen.Port);
            if (i % 2 == 1) test::SendAll(fd, std::string("\x16\x03\x01\x02\x00\x01", 6));
            stalled.push_back(fd);
        }
        for (int i = 0; i < 20; ++i) ::close(test::ConnectTo("127.0.0.1", tunnel.Listen.Port));
        if (checks) {
            // Without a certificate, and with one the tunnel does not trust:
            // refused in the handshake, which the client sees end.
            for (SSL_CTX* refused : {none.get(), wrong.get(), none.get(), wrong.get()}) {
                test::TlsClient c(refused, tunnel.Listen.Port, "", false);
                SSL_connect(c.ssl());
                std::vector<int> one{c.fd()};
                EXPECT_EQ(closedByPeerWithin(one, kLimit + 20s), 1);
            }
        } else {
            // Each is dialled for at once, before its handshake.
            EXPECT_TRUE(waitFor([&] { return backend.accepted() >= 21; })) << backend.accepted();
        }
        EXPECT_EQ(closedByPeerWithin(stalled, kLimit + 20s), 20);
        for (int fd : stalled) ::close(fd);
        if (checks) {
            EXPECT_EQ(backend.accepted(), 1);
        } else {
            EXPECT_TRUE(waitFor([&] { return backend.finished() == 40; })) << backend.finished();
            EXPECT_EQ(backend.accepted(), 41);
        }

        // Idle for longer than the limit by now; the relay keeps no idle limit.
        EXPECT_EQ(finished.exchange("after", 5), "after");
        EXPECT_EQ(err.text(), "");
    }
}

}  // namespace
}  // namespace halvorine
