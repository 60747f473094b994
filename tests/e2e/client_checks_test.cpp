// A tunnel that checks its clients admits each before it dials the backend:
// whatever is refused, bare TCP connections, clients without a certificate
// and clients with a wrong one, costs no backend connection; the log and the
// metrics tell a missing certificate as a refused one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/metrics_scrape.h"
#include "support/pki.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

using json = nlohmann::json;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using namespace std::chrono_literals;

// Sets up one TLS tunnel that requires a client certificate and checks what refused clients cost.
// clientCtx builds the client side, with a certificate or without; the test then opens ten bare
// TCP connections, six TLS connections that must be refused and one that must pass. It polls the
// metrics until all 17 are accepted and none is active, and only then compares the counters, the
// backend's own accept count and the log. The expected numbers follow from the two loops, so a
// change to either has to be carried into them.
CtxPtr clientCtx(const Credential& serverRoot, const Credential* cred) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // The client checks the server too, against the one root added below, so a round trip succeeds
    // only with the right server certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), serverRoot.cert.get());
    // No chain is passed along, and the final 1 allows an already set certificate to be replaced.
    // OpenSSL takes its own references, so the credential keeps its certificate and key.
    if (cred) SSL_CTX_use_cert_and_key(ctx.get(), cred->cert.get(), cred->key.get(), nullptr, 1);
    return ctx;
}

TEST(ClientChecks, RefusedClientsOfARequiredTunnelCostNoBackendConnection) {
    Credential serverRoot = MakeRoot("server root");
    Credential server = MakeLeaf(serverRoot, "server");
    Credential clientRoot = MakeRoot("client root");
    Credential alice = MakeLeaf(clientRoot, "alice");
    // Signed by a root that the tunnel's ca list does not hold, so this certificate is well formed
    // but not accepted.
    Credential mallory = MakeLeaf(MakeRoot("mallory's root"), "mallory");
    TempDir dir;
    json listen{{"address", "127.0.0.1"},
                {"port", FreePort()},
                {"certs", {{{"cert", dir.write("server.pem", server.certPem)},
                            {"key", dir.write("server.key", server.keyPem)}}}},
                {"client-auth", "required"},
                {"ca", {dir.write("clients.pem", clientRoot.certPem)}}};
    // Has to exist before the configuration is built, which needs its port.
    ScriptedServer backend(EchoScript);
    int metrics = FreePort(), port = listen["port"].get<int>();
    json config{{"log", "connections"},
                {"metrics", "127.0.0.1:" + std::to_string(metrics)},
                {"tunnels", {{{"listen", listen}, {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}}}}}}};
    DaemonProcess daemon({"--foreground", "--mono", "--config", dir.write("halvorine.json", config.dump())});
    ASSERT_TRUE(daemon.waitStarted()) << daemon.err();
    ASSERT_TRUE(WaitForListener(port)) << daemon.err();
    ASSERT_TRUE(WaitForListener(metrics)) << daemon.err();

    // These close without sending a byte, so they count as failed handshakes and not as refused
    // certificates.
    for (int i = 0; i < 10; ++i) {
        int fd = ConnectTo("127.0.0.1", port);
        close(fd);
    }
    CtxPtr none = clientCtx(serverRoot, nullptr), wrong = clientCtx(serverRoot, &mallory);
    for (int i = 0; i < 3; ++i) {
        // In TLS 1.3 a client can finish its handshake before the server has judged its
        // certificate. Only a full round trip shows the refusal reliably.
        EXPECT_FALSE(TlsRoundTrip(none.get(), port));
        EXPECT_FALSE(TlsRoundTrip(wrong.get(), port));
    }
    CtxPtr good = clientCtx(serverRoot, &alice);
    EXPECT_TRUE(TlsRoundTrip(good.get(), port));

    const std::string t = "tunnel=\"<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:" +
                          std::to_string(backend.port()) + ">\"";
    std::map<std::string, std::string> after;
    // The counters may trail what the clients saw, hence the polling. If 30 s pass, the checks
    // below run on the last scrape and show which series is off.
    for (auto give = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give;
         std::this_thread::sleep_for(50ms)) {
        after = ScrapeSeries(metrics);
        if (after["halvorine_connections_accepted_total{" + t + "}"] == "17" &&
            after["halvorine_connections_active{" + t + "}"] == "0") {
            break;
        }
    }
    // A series missing from the scrape reads as an empty string, so it fails even where "0" is
    // expected: the zero has to be exported.
    auto is = [&](const std::string& series, const std::string& value) {
        EXPECT_EQ(after[series], value) << series;
    };
    is("halvorine_connections_accepted_total{" + t + "}", "17");
    // Three clients without a certificate and three with the wrong one make 6; with the 10 bare
    // connections and the 1 good client that gives the 17 accepted.
    is("halvorine_connections_ended_total{" + t + ",reason=\"client-cert-refused\"}", "6");
    is("halvorine_connections_ended_total{" + t + ",reason=\"handshake-failed\"}", "10");
    is("halvorine_connections_ended_total{" + t + ",reason=\"client-closed\"}", "1");
    is("halvorine_tls_handshakes_total{" + t + ",result=\"client-cert-refused\"}", "6");
    is("halvorine_tls_handshakes_total{" + t + ",result=\"handshake-failed\"}", "10");
    is("halvorine_tls_handshakes_total{" + t + ",result=\"ok\"}", "1");
    is("halvorine_dial_duration_seconds_count{" + t + "}", "1");
    is("halvorine_dial_failures_total{" + t + "}", "0");
    // Only the client that passed was dialled for.
    EXPECT_EQ(backend.accepted(), 1);

    std::string err = daemon.err();
    // A client that sent no certificate ends with the same word as one whose certificate was
    // refused; the reason tells them apart.
    EXPECT_NE(err.find(" end=client-cert-refused reason=\"peer did not return a certificate\"\n"), std::string::npos)
        << err;
    // The subject is logged although the certificate was refused, so an operator can see who
    // tried.
    EXPECT_NE(err.find(" client_subject=\"CN=mallory,O=halvorine tests\" client_serial="), std::string::npos) << err;
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
}

}  // namespace
}  // namespace halvorine::test
