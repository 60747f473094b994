// One engine handing its listening sockets and state to another, as two
// daemon processes do in a takeover: the queue of the sockets is served by
// the new engine, the old one's connections keep every byte until its drain
// limit and then end as drained, the counts go on and an old ticket resumes.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/loopback.h"
#include "support/metrics_scrape.h"
#include "support/pki.h"
#include "support/tls_peer.h"
#include "tunnel/reload.h"
#include "tunnel/run_loop.h"
#include "tunnel/engine_fixture.h"
#include "tunnel/supervisor.h"
#include "tunnel/takeover.h"
#include "tunnel/telemetry/metrics_text.h"
#include "tunnel/tls/tls_context.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;

using test::Ends;
using test::PlainTunnel;

// An engine of its own, as each daemon process runs one.
class Daemon {
public:
    explicit Daemon(const Config& config, TakeoverStart* takeover = nullptr) {
        StartFailed failed = [](const Tunnel&, StartFailure, const Error& error) { ADD_FAILURE() << error.text; };
        engine = StartTunnels(config, failed, Reports{.mono = true, .targets = &targets}, takeover);
    }

    Handover handOver() { return test::RunOn(caller, HandOver(*engine)).value_or(Handover{}); }
    void retire(std::chrono::seconds drainLimit) { EXPECT_TRUE(test::RunOn(caller, retired(drainLimit))); }

    Ends ends;
    OutputTargets targets{&ends, nullptr};
    asio::io_context caller;

private:
    asio::awaitable<bool> retired(std::chrono::seconds drainLimit) {
        co_await Retire(*engine, drainLimit);
        co_return true;
    }

public:
    std::unique_ptr<RunningTunnels> engine;
};

std::string Series(const std::map<std::string, std::string>& series, const std::string& name) {
    auto found = series.find(name);
    return found == series.end() ? "" : found->second;
}

bool Echoes(int fd, std::size_t size = std::size_t{64} * 1024) {
    std::string data = test::RandomBytes(size);
    return test::Exchange(fd, data, data.size()) == data;
}

// The whole takeover on one TLS and one plain tunnel with metrics: a client
// that queues while neither engine accepts is served by the new one, the
// held connections of the old one keep every byte until its drain limit
// (then end as drained), the counts go on, and a ticket of the old engine
// resumes on the new.
TEST(Takeover, TheNewEngineServesTheHandedQueueWhileTheOldOneDrains) {
    test::Credential root = test::MakeRoot("root");
    test::Credential server = test::MakeLeaf(root, "server");
    test::ScriptedServer backend(test::EchoScript);
    int tls = test::FreePort(), plain = test::FreePort(), metrics = test::FreePort();
    Config config;
    Tunnel tlsTunnel = PlainTunnel(tls, backend.port());
    tlsTunnel.Listen.Certs = std::vector<CertKeyPair>{{"server.pem", "server.key", server.certPem, server.keyPem, ""}};
    config.Tunnels = std::vector<Tunnel>{tlsTunnel, PlainTunnel(plain, backend.port())};
    config.Metrics = "127.0.0.1:" + std::to_string(metrics);
    const std::string tlsName = tlsTunnel.Name(), plainName = Items(config.Tunnels)[1].Name();

    auto old = std::make_unique<Daemon>(config);
    for (int port : {tls, plain, metrics}) ASSERT_TRUE(test::WaitForListener(port));
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root.cert.get());
    test::TlsClient heldTls(ctx.get(), tls);
    ASSERT_TRUE(heldTls.handshook()) << heldTls.error();
    ASSERT_TRUE(heldTls.echoes("ticket"));
    std::shared_ptr<SSL_SESSION> session(SSL_get1_session(heldTls.ssl()), SSL_SESSION_free);
    int heldPlain = test::ConnectTo("127.0.0.1", plain);
    ASSERT_TRUE(Echoes(heldPlain));
    {
        int once = test::ConnectTo("127.0.0.1", plain);
        ASSERT_TRUE(Echoes(once, 16));
        ::close(once);
    }
    ASSERT_TRUE(old->ends.waitFor(plainName, 1));
    {
        // A scrape refused, whose count goes on too.
        int scraper = test::ConnectTo("127.0.0.1", metrics);
        std::string request = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
        ASSERT_EQ(::send(scraper, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        EXPECT_NE(test::ReceiveAll(scraper).find(" 404 "), std::string::npos);
        ::close(scraper);
    }
    std::map<std::string, std::string> before = test::ScrapeSeries(metrics);
    auto accepted = [](const std::string& name) {
        return "halvorine_connections_accepted_total{tunnel=\"" + EscapeLabelValue(name) + "\"}";
    };
    ASSERT_EQ(Series(before, accepted(plainName)), "2");

    Handover handed = old->handOver();
    ASSERT_EQ(handed.listeners.size(), 2u);
    EXPECT_EQ(handed.listeners[0].port, tls);
    EXPECT_EQ(handed.listeners[1].port, plain);
    ASSERT_TRUE(handed.metrics);
    ASSERT_EQ(handed.state.ticketKeys.size(), 1u);
    EXPECT_EQ(handed.state.ticketKeys[0].keys.size(), 80u);
    old->retire(3600s);
    // Queued on the sockets that only the handed copies hold open now.
    int queued = test::ConnectTo("127.0.0.1", plain);
    ASSERT_GE(queued, 0);
    std::string first = test::RandomBytes(4096);
    ASSERT_EQ(::send(queued, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));

    TakeoverStart start{std::move(handed.listeners), handed.metrics, std::move(handed.state)};
    Daemon next(config, &start);
    std::string back(first.size(), '\0');
    std::size_t got = 0;
    while (got < back.size()) {
        ssize_t n = ::recv(queued, back.data() + got, back.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(back, first);
    EXPECT_TRUE(Echoes(queued));
    ::close(queued);

    // The old engine's connections go on, every byte, until told to end
    // (as at its drain limit, or when a second takeover comes).
    std::string data = test::RandomBytes(std::size_t{256} * 1024);
    EXPECT_EQ(heldTls.exchange(data, data.size()), data);
    EXPECT_TRUE(Echoes(heldPlain));
    DrainNow(*old->engine);
    ASSERT_TRUE(old->ends.waitFor(plainName, 2));
    EXPECT_EQ(old->ends.of(plainName).back(), "drain");
    ASSERT_TRUE(old->ends.waitFor(tlsName, 1));
    EXPECT_EQ(old->ends.of(tlsName), std::vector<std::string>{"drain"});
    bool eof = false;
    EXPECT_EQ(test::ReceiveAll(heldPlain, &eof), "");
    EXPECT_TRUE(eof);
    ::close(heldPlain);
    // A connection gives its count back after its end is told.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         OpenConnections(*old->engine) != 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(OpenConnections(*old->engine), 0u);

    // A ticket of the old engine resumes on the new one, on every loop.
    for (std::size_t i = 0; i < 2 * next.engine->loops.size(); ++i) {
        test::TlsClient resumed(ctx.get(), tls, "", true, session.get());
        ASSERT_TRUE(resumed.handshook()) << resumed.error();
        EXPECT_EQ(SSL_session_reused(resumed.ssl()), 1) << i;
    }
    // The counts go on from the old engine's; its connections still open at
    // the handover count as drained, so none shows open for ever (the queued
    // one, closed by this test, once the new engine has seen it go).
    const std::string active = "halvorine_connections_active{tunnel=\"" + EscapeLabelValue(plainName) + "\"}";
    std::map<std::string, std::string> after = test::ScrapeSeries(metrics);
    for (auto until = std::chrono::steady_clock::now() + 20s;
         Series(after, active) != "0" && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
        after = test::ScrapeSeries(metrics);
    }
    EXPECT_EQ(Series(after, accepted(plainName)), "3");
    EXPECT_EQ(Series(after, active), "0");
    EXPECT_EQ(Series(after, "halvorine_config_generation"), "2");
    EXPECT_EQ(Series(after, "halvorine_reloads_total{result=\"success\"}"), "1");
    EXPECT_EQ(Series(after, "halvorine_scrapes_refused_total{reason=\"not-found\"}"), "1");
    old.reset();
    EXPECT_TRUE(test::WaitForListener(plain));
}

// A retired engine stops accepting at once and ends its connections at its
// drain limit, as drained.
TEST(Takeover, ARetiredEngineEndsItsConnectionsAtItsDrainLimit) {
    test::ScriptedServer backend(test::EchoScript);
    int plain = test::FreePort();
    Config config;
    config.Tunnels = std::vector<Tunnel>{PlainTunnel(plain, backend.port())};
    Daemon old(config);
    ASSERT_TRUE(test::WaitForListener(plain));
    int held = test::ConnectTo("127.0.0.1", plain);
    ASSERT_TRUE(Echoes(held));
    Handover handed = old.handOver();
    for (HandedListener& l : handed.listeners) ::close(l.fd);
    old.retire(1s);
    EXPECT_TRUE(test::WaitForNoListener(plain));
    const std::string name = Items(config.Tunnels)[0].Name();
    ASSERT_TRUE(old.ends.waitFor(name, 1));
    EXPECT_EQ(old.ends.of(name), std::vector<std::string>{"drain"});
    bool eof = false;
    EXPECT_EQ(test::ReceiveAll(held, &eof), "");
    EXPECT_TRUE(eof);
    ::close(held);
}

// The connections of a tunnel an earlier reload removed still count for a
// retired engine, which must not end before they do, and are drained with
// the others.
TEST(Takeover, ARetiredEngineCountsTheConnectionsOfRemovedTunnels) {
    test::ScriptedServer backend(test::EchoScript);
    int kept = test::FreePort(), removed = test::FreePort();
    Config config;
    config.Tunnels = std::vector<Tunnel>{PlainTunnel(kept, backend.port()), PlainTunnel(removed, backend.port())};
    Daemon old(config);
    ASSERT_TRUE(test::WaitForListener(removed));
    int held = test::ConnectTo("127.0.0.1", removed);
    ASSERT_TRUE(Echoes(held));
    Config next;
    next.Tunnels = std::vector<Tunnel>{PlainTunnel(kept, backend.port())};
    auto prepared = test::RunOn(old.caller, PrepareReload(*old.engine, ReloadInput{next, {}, std::nullopt, 3600s,
                                                                               Reports{true, &old.targets}}));
    ASSERT_TRUE(prepared && std::holds_alternative<PreparedReloadPtr>(*prepared));
    ASSERT_TRUE(test::RunOn(old.caller, CommitReload(*old.engine, std::move(std::get<PreparedReloadPtr>(*prepared)))));
    Handover handed = old.handOver();
    for (HandedListener& l : handed.listeners) ::close(l.fd);
    old.retire(3600s);
    EXPECT_EQ(OpenConnections(*old.engine), 1u);
    EXPECT_TRUE(Echoes(held));
    DrainNow(*old.engine);
    const std::string name = Items(config.Tunnels)[1].Name();
    ASSERT_TRUE(old.ends.waitFor(name, 1));
    EXPECT_EQ(old.ends.of(name), std::vector<std::string>{"drain"});
    for (auto until = std::chrono::steady_clock::now() + 20s;
         OpenConnections(*old.engine) != 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(OpenConnections(*old.engine), 0u);
    ::close(held);
}

}  // namespace
}  // namespace halvorine
