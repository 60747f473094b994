// Reloading the running engine: tunnels kept, changed, added and removed
// while connections stay open across the switch, the queue of a removed
// tunnel served, the drain of superseded connections, refusals that leave
// everything as it was, session tickets across the switch, and the metrics.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <fcntl.h>
#include <malloc.h>

#include "support/capture_stderr.h"
#include "support/find_program.h"
#include "support/run_binary.h"
#include "support/loopback.h"
#include "support/metrics_scrape.h"
#include "support/pki.h"
#include "support/tls_peer.h"
#include "tunnel/net/address.h"
#include "tunnel/reload.h"
#include "tunnel/run_loop.h"
#include "tunnel/engine_fixture.h"
#include "tunnel/supervisor.h"
#include "tunnel/telemetry/metrics_text.h"
#include "tunnel/tls/tls_context.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;

using test::Ends;
using test::PlainTunnel;

Tunnel TlsTunnel(int listenPort, int backendPort, const test::Credential& server) {
    Tunnel tunnel = PlainTunnel(listenPort, backendPort);
    tunnel.Listen.Certs = std::vector<CertKeyPair>{{"server.pem", "server.key", server.certPem, server.keyPem, ""}};
    return tunnel;
}

Config ConfigOf(std::vector<Tunnel> tunnels) {
    Config config;
    config.Tunnels = std::move(tunnels);
    return config;
}

// A socket bound and listening on 127.0.0.1:port, as the root command hands
// one over.
HandedListener BindListener(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd, SOMAXCONN), 0);
    return {"127.0.0.1", port, fd};
}

// The engine and the thread that reloads it.
class Engine {
public:
    explicit Engine(const Config& config) {
        StartFailed failed = [](const Tunnel&, StartFailure, const Error& error) { ADD_FAILURE() << error.text; };
        engine = StartTunnels(config, failed, reports());
        for (const Tunnel& tunnel : Items(config.Tunnels)) EXPECT_TRUE(test::WaitForListener(tunnel.Listen.Port));
    }

    Reports reports() { return Reports{.mono = true, .targets = &targets}; }

    ReloadInput input(Config config, std::vector<HandedListener> listeners = {}, std::chrono::seconds drain = 3600s) {
        return ReloadInput{std::move(config), std::move(listeners), std::nullopt, drain, reports()};
    }

    std::variant<PreparedReloadPtr, ReloadRefused> prepare(ReloadInput in) {
        auto result = test::RunOn(caller, PrepareReload(*engine, std::move(in)));
        if (!result) return ReloadRefused{ReloadRefusal::Settings, MakeError("no answer")};
        return std::move(*result);
    }

    uint64_t commit(PreparedReloadPtr prepared) {
        return test::RunOn(caller, CommitReload(*engine, std::move(prepared))).value_or(0);
    }

    // Prepares and commits, failing the test on a refusal.
    uint64_t reload(ReloadInput in) {
        auto prepared = prepare(std::move(in));
        if (auto* refusal = std::get_if<ReloadRefused>(&prepared)) {
            ADD_FAILURE() << refusal->error.text;
            return 0;
        }
        return commit(std::move(std::get<PreparedReloadPtr>(prepared)));
    }

    EngineStatus status() { return test::RunOn(caller, StatusOf(*engine)).value_or(EngineStatus{}); }

    // The descriptor tunnel i of the configuration in force accepts on, read
    // on the accepting loop, which alone touches it.
    int acceptorFd(std::size_t i) {
        std::promise<int> fd;
        asio::post(engine->acceptLoop(), [&] {
            std::optional<TcpAcceptor>& acceptor = engine->tunnels[i].on->acceptor;
            fd.set_value(acceptor ? acceptor->native_handle() : -1);
        });
        std::future<int> got = fd.get_future();
        EXPECT_EQ(got.wait_for(20s), std::future_status::ready);
        return got.get();
    }

    Ends ends;
    OutputTargets targets{&ends, nullptr};
    asio::io_context caller;
    std::unique_ptr<RunningTunnels> engine;
};

// An echo through the connection: the bytes come back intact both ways.
bool Echoes(int fd, std::size_t size = std::size_t{64} * 1024) {
    std::string data = test::RandomBytes(size);
    return test::Exchange(fd, data, data.size()) == data;
}

int OpenFds() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(Reload, KeptChangedAddedAndRemovedTunnelsKeepTheirConnectionsAcrossTheSwitch) {
    test::ScriptedServer first(test::EchoScript);
    test::ScriptedServer second(test::EchoScript);
    int kept = test::FreePort(), changed = test::FreePort(), removed = test::FreePort(), added = test::FreePort();
    Engine engine(ConfigOf({PlainTunnel(kept, first.port()), PlainTunnel(changed, first.port()),
                            PlainTunnel(removed, first.port())}));
    int held[] = {test::ConnectTo("127.0.0.1", kept), test::ConnectTo("127.0.0.1", changed),
                  test::ConnectTo("127.0.0.1", removed)};
    for (int fd : held) ASSERT_TRUE(Echoes(fd));

    Config next = ConfigOf({PlainTunnel(kept, first.port()), PlainTunnel(changed, second.port()),
                            PlainTunnel(added, second.port())});
    auto prepared = engine.prepare(engine.input(next, {BindListener(added)}));
    ASSERT_TRUE(std::holds_alternative<PreparedReloadPtr>(prepared));
    std::vector<TunnelChangeItem> changes = ChangesOf(*std::get<PreparedReloadPtr>(prepared));
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].change, TunnelChange::Kept);
    EXPECT_EQ(changes[1].change, TunnelChange::Changed);
    EXPECT_EQ(changes[1].tunnel, Items(next.Tunnels)[1].Name());
    EXPECT_EQ(changes[2].change, TunnelChange::Added);
    EXPECT_EQ(changes[3].change, TunnelChange::Removed);
    EXPECT_EQ(engine.commit(std::move(std::get<PreparedReloadPtr>(prepared))), 2u);

    for (int fd : held) EXPECT_TRUE(Echoes(fd));
    EXPECT_TRUE(test::WaitForNoListener(removed));
    int secondBefore = second.accepted();
    for (int port : {changed, added}) {
        int fd = test::ConnectTo("127.0.0.1", port);
        EXPECT_TRUE(Echoes(fd)) << port;
        ::close(fd);
    }
    EXPECT_EQ(second.accepted(), secondBefore + 2);

    // The connection just closed on the changed address gives its count
    // back once its loop has seen it end.
    EngineStatus status = engine.status();
    for (auto until = std::chrono::steady_clock::now() + 20s; status.tunnels.size() == 3 &&
                                                              status.tunnels[1].connections != 1 &&
                                                              std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
        status = engine.status();
    }
    EXPECT_EQ(status.generation, 2u);
    ASSERT_EQ(status.tunnels.size(), 3u);
    EXPECT_EQ(status.tunnels[0].address, AddressText("127.0.0.1", kept));
    EXPECT_TRUE(status.tunnels[2].listening);
    EXPECT_EQ(status.tunnels[0].connections, 1u);
    // The held connection of the old value still counts on its address.
    EXPECT_EQ(status.tunnels[1].connections, 1u);
    for (int fd : held) ::close(fd);
}

// The certificate a TLS client was served, in DER.
std::string ServedCertificate(const test::TlsClient& client) {
    X509* cert = SSL_get0_peer_certificate(client.ssl());
    if (cert == nullptr) return "";
    unsigned char* der = nullptr;
    int len = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(len, 0)));
    OPENSSL_free(der);
    return out;
}

SslCtxPtr ClientContext(const test::Credential& root) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root.cert.get());
    return ctx;
}

std::shared_ptr<SSL_SESSION> SessionOf(const test::TlsClient& client) {
    return {SSL_get1_session(client.ssl()), SSL_SESSION_free};
}

bool Closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

// A certificate rotated: the held TLS and plain connections keep every byte
// both ways, every connection after the switch is served the new
// certificate, and a ticket issued before resumes after (the keys carried
// over), on whichever loop.
TEST(Reload, ARotatedCertificateIsServedToNewConnectionsAndOldTicketsResume) {
    test::Credential root = test::MakeRoot("root");
    test::Credential before = test::MakeLeaf(root, "before");
    test::Credential after = test::MakeLeaf(root, "after");
    test::ScriptedServer backend(test::EchoScript);
    int tls = test::FreePort(), plain = test::FreePort();
    Engine engine(ConfigOf({TlsTunnel(tls, backend.port(), before), PlainTunnel(plain, backend.port())}));
    SslCtxPtr ctx = ClientContext(root);
    test::TlsClient heldTls(ctx.get(), tls);
    ASSERT_TRUE(heldTls.handshook()) << heldTls.error();
    ASSERT_TRUE(heldTls.echoes("ticket"));
    std::shared_ptr<SSL_SESSION> session = SessionOf(heldTls);
    EXPECT_EQ(ServedCertificate(heldTls), before.der);
    int heldPlain = test::ConnectTo("127.0.0.1", plain);
    ASSERT_TRUE(Echoes(heldPlain));

    Config next = ConfigOf({TlsTunnel(tls, backend.port(), after), PlainTunnel(plain, backend.port())});
    auto prepared = engine.prepare(engine.input(next));
    ASSERT_TRUE(std::holds_alternative<PreparedReloadPtr>(prepared));
    for (const TunnelChangeItem& item : ChangesOf(*std::get<PreparedReloadPtr>(prepared))) {
        EXPECT_EQ(item.change, TunnelChange::Kept) << item.tunnel;
    }
    engine.commit(std::move(std::get<PreparedReloadPtr>(prepared)));
    // The contexts hold the key; the record no longer does.
    EXPECT_EQ((*engine.engine->tunnels[0].record->Listen.Certs)[0].KeyPem, "");

    std::string data = test::RandomBytes(std::size_t{256} * 1024);
    EXPECT_EQ(heldTls.exchange(data, data.size()), data);
    EXPECT_TRUE(Echoes(heldPlain));
    for (std::size_t i = 0; i < 2 * engine.engine->loops.size(); ++i) {
        test::TlsClient fresh(ctx.get(), tls);
        ASSERT_TRUE(fresh.handshook()) << fresh.error();
        EXPECT_EQ(ServedCertificate(fresh), after.der);
        test::TlsClient resumed(ctx.get(), tls, "", true, session.get());
        ASSERT_TRUE(resumed.handshook()) << resumed.error();
        EXPECT_TRUE(resumed.echoes("again"));
        EXPECT_EQ(SSL_session_reused(resumed.ssl()), 1) << i;
    }
    ::close(heldPlain);
}

// The key file's ring, turned on by a reload, issues and opens the tickets of
// every loop and every tunnel from the switch; a ring that does not parse is
// refused with the engine unchanged; turned off again, the tunnel's own keys
// of before are back.
TEST(Reload, TicketKeysComeAndGoWithTheContexts) {
    test::Credential root = test::MakeRoot("root");
    test::Credential server = test::MakeLeaf(root, "server");
    test::ScriptedServer backend(test::EchoScript);
    int one = test::FreePort(), two = test::FreePort();
    Config own = ConfigOf({TlsTunnel(one, backend.port(), server), TlsTunnel(two, backend.port(), server)});
    Engine engine(own);
    SslCtxPtr ctx = ClientContext(root);
    // A connection to port offering session: whether it resumed, and its
    // session for the next.
    auto visit = [&](int port, SSL_SESSION* session) {
        test::TlsClient client(ctx.get(), port, "", true, session);
        EXPECT_TRUE(client.handshook()) << client.error();
        EXPECT_TRUE(client.echoes("ticket"));
        return std::pair{SSL_session_reused(client.ssl()) == 1, SessionOf(client)};
    };
    auto [_, before] = visit(one, nullptr);
    EXPECT_TRUE(visit(one, before.get()).first);

    const std::string name(16, 'n');
    Config shared = own;
    shared.TicketKeys = "/k";
    shared.TicketKeysData = "# one key\n" + test::Base64(name + std::string(64, 's')) + "\n";
    ASSERT_EQ(engine.reload(engine.input(shared)), 2u);
    auto [resumedOld, issued] = visit(one, before.get());
    EXPECT_FALSE(resumedOld);
    const unsigned char* ticket = nullptr;
    size_t size = 0;
    SSL_SESSION_get0_ticket(issued.get(), &ticket, &size);
    ASSERT_GE(size, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ticket), 16), name);
    for (std::size_t i = 0; i < engine.engine->loops.size(); ++i) {
        EXPECT_TRUE(visit(two, issued.get()).first) << i;
    }

    Config broken = shared;
    broken.TicketKeysData = "# no key\n";
    auto refused = engine.prepare(engine.input(broken));
    ASSERT_TRUE(std::holds_alternative<ReloadRefused>(refused));
    EXPECT_EQ(std::get<ReloadRefused>(refused).kind, ReloadRefusal::Settings);
    EXPECT_EQ(std::get<ReloadRefused>(refused).error.text, "ticket keys: file /k: no key");
    EXPECT_TRUE(visit(one, issued.get()).first);

    ASSERT_EQ(engine.reload(engine.input(own)), 3u);
    EXPECT_FALSE(visit(one, issued.get()).first);
    EXPECT_TRUE(visit(one, before.get()).first);
}

// A tunnel that now checks its clients takes no ticket of the one that did
// not, though it has its keys: the client does a full handshake, and must
// show its certificate.
TEST(Reload, ATicketDoesNotResumeWhereTheClientsAreCheckedOtherwise) {
    test::Credential root = test::MakeRoot("root");
    test::Credential server = test::MakeLeaf(root, "server");
    test::Credential clientRoot = test::MakeRoot("client root");
    test::Credential client = test::MakeLeaf(clientRoot, "client");
    test::ScriptedServer backend(test::EchoScript);
    int port = test::FreePort();
    Engine engine(ConfigOf({TlsTunnel(port, backend.port(), server)}));
    SslCtxPtr ctx = ClientContext(root);
    SSL_CTX_use_cert_and_key(ctx.get(), client.cert.get(), client.key.get(), nullptr, 1);
    std::shared_ptr<SSL_SESSION> session;
    {
        test::TlsClient first(ctx.get(), port);
        ASSERT_TRUE(first.echoes("ticket"));
        session = SessionOf(first);
    }
    Tunnel checking = TlsTunnel(port, backend.port(), server);
    checking.Listen.ClientAuth = "required";
    checking.Listen.CADatas = std::vector<CertItem>{{"client-ca.pem", clientRoot.certPem}};
    engine.reload(engine.input(ConfigOf({checking})));
    test::TlsClient again(ctx.get(), port, "", true, session.get());
    ASSERT_TRUE(again.handshook()) << again.error();
    EXPECT_TRUE(again.echoes("full"));
    EXPECT_EQ(SSL_session_reused(again.ssl()), 0);
}

// Clients waiting in the queue of a removed tunnel (its limit reached, so
// the accept loop does not take them) are accepted at the switch and served
// under the old settings, by the old backend.
TEST(Reload, TheQueueOfARemovedTunnelIsServedBeforeItsSocketCloses) {
    test::ScriptedServer backend(test::EchoScript);
    int port = test::FreePort(), other = test::FreePort();
    Tunnel limited = PlainTunnel(port, backend.port());
    limited.Listen.MaxConnections = 1;
    Engine engine(ConfigOf({limited}));
    int held = test::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(Echoes(held));
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) {
        queued.push_back(test::ConnectTo("127.0.0.1", port));
        ASSERT_GE(queued.back(), 0);
        ASSERT_TRUE(test::SendAll(queued.back(), "queued " + std::to_string(i)));
    }
    std::this_thread::sleep_for(50ms);  // not required: the queue holds them either way
    EXPECT_EQ(backend.accepted(), 1);
    engine.reload(engine.input(ConfigOf({PlainTunnel(other, backend.port())}), {BindListener(other)}));
    EXPECT_TRUE(test::WaitForNoListener(port));
    for (int i = 0; i < 3; ++i) {
        std::string expect = "queued " + std::to_string(i);
        EXPECT_EQ(test::ReceiveUpTo(queued[static_cast<std::size_t>(i)], expect.size()), expect);
        EXPECT_TRUE(Echoes(queued[static_cast<std::size_t>(i)]));
        ::close(queued[static_cast<std::size_t>(i)]);
    }
    EXPECT_TRUE(Echoes(held));
    ::close(held);
}

// The connections accepted after the switch report where the reload says;
// those accepted before, where the start said.
TEST(Reload, ConnectionsAfterTheSwitchReportThroughTheReloadsReports) {
    test::ScriptedServer backend(test::EchoScript);
    int port = test::FreePort();
    Tunnel tunnel = PlainTunnel(port, backend.port());
    Engine engine(ConfigOf({tunnel}));
    int before = test::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(Echoes(before));
    Ends later;
    OutputTargets targets{&later, nullptr};
    ReloadInput input = engine.input(ConfigOf({tunnel}));
    input.reports.targets = &targets;
    engine.reload(std::move(input));
    int after = test::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(Echoes(after));
    ::close(after);
    ::close(before);
    EXPECT_TRUE(later.waitFor(tunnel.Name(), 1));
    EXPECT_TRUE(engine.ends.waitFor(tunnel.Name(), 1));
    EXPECT_EQ(later.of(tunnel.Name()).size(), 1u);
    EXPECT_EQ(engine.ends.of(tunnel.Name()).size(), 1u);
}

// A limit raised by a reload wakes the accept loop that waits at the old
// one: the client queued behind it is served at once, while the
// connections of the old value still count on the address.
TEST(Reload, ARaisedLimitLetsTheWaitingAcceptLoopGoOn) {
    test::ScriptedServer backend(test::EchoScript);
    int port = test::FreePort();
    Tunnel limited = PlainTunnel(port, backend.port());
    limited.Listen.MaxConnections = 1;
    Engine engine(ConfigOf({limited}));
    int held = test::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(Echoes(held));
    int queued = test::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(test::SendAll(queued, "waiting"));
    limited.Listen.MaxConnections = 2;
    engine.reload(engine.input(ConfigOf({limited})));
    EXPECT_EQ(test::ReceiveUpTo(queued, 7), "waiting");
    EXPECT_EQ(engine.status().tunnels[0].connections, 2u);
    // At the new limit the next one is served once one ends.
    int third = test::ConnectTo("127.0.0.1", port);
    ASSERT_TRUE(test::SendAll(third, "third"));
    ::close(held);
    EXPECT_EQ(test::ReceiveUpTo(third, 5), "third");
    ::close(queued);
    ::close(third);
}

// The connections of a changed and of a removed tunnel end at the drain
// limit (at the switch with 0) as a relay's end does, told as "drain"; those
// of a kept tunnel go on.
TEST(Reload, SupersededConnectionsEndAtTheDrainLimitAsDrained) {
    for (std::chrono::seconds limit : {0s, 1s}) {
        SCOPED_TRACE(limit.count());
        test::ScriptedServer first(test::EchoScript);
        test::ScriptedServer second(test::EchoScript);
        int kept = test::FreePort(), changed = test::FreePort(), removed = test::FreePort();
        Config start = ConfigOf({PlainTunnel(kept, first.port()), PlainTunnel(changed, first.port()),
                                 PlainTunnel(removed, first.port())});
        Engine engine(start);
        int held[] = {test::ConnectTo("127.0.0.1", kept), test::ConnectTo("127.0.0.1", changed),
                      test::ConnectTo("127.0.0.1", removed)};
        for (int fd : held) ASSERT_TRUE(Echoes(fd));
        engine.reload(engine.input(ConfigOf({PlainTunnel(kept, first.port()), PlainTunnel(changed, second.port())}),
                                   {}, limit));
        for (std::size_t i : {1, 2}) {
            std::string name = Items(start.Tunnels)[i].Name();
            ASSERT_TRUE(engine.ends.waitFor(name, 1)) << name;
            EXPECT_EQ(engine.ends.of(name), std::vector<std::string>{"drain"});
            bool eof = false;
            EXPECT_EQ(test::ReceiveAll(held[i], &eof), "");
            EXPECT_TRUE(eof);
        }
        EXPECT_TRUE(Echoes(held[0]));
        EXPECT_TRUE(engine.ends.of(Items(start.Tunnels)[0].Name()).empty());
        // The first backend saw its two drained connections end.
        for (auto until = std::chrono::steady_clock::now() + 20s;
             first.finished() < 2 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(first.finished(), 2);
        EXPECT_EQ(engine.status().tunnels[1].connections, 0u);
        for (int fd : held) ::close(fd);
    }
}

// A client still in its handshake when its tunnel is drained costs no
// backend connection: once the handshake is done it ends, as drained.
TEST(Reload, AClientDrainedInItsHandshakeIsNotDialledFor) {
    test::Credential root = test::MakeRoot("root");
    test::Credential server = test::MakeLeaf(root, "server");
    test::ScriptedServer backend(test::EchoScript);
    int port = test::FreePort();
    Tunnel checking = TlsTunnel(port, backend.port(), server);
    checking.Listen.ClientAuth = "request";
    Engine engine(ConfigOf({checking}));
    SslCtxPtr ctx = ClientContext(root);
    test::TlsClient late(ctx.get(), port, "", false);
    // Accepted (it counts on its address) before the switch.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         engine.status().tunnels[0].connections == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(5ms);
    }
    Tunnel changed = checking;
    changed.Listen.ClientAuth = "optional";
    engine.reload(engine.input(ConfigOf({changed}), {}, 0s));
    EXPECT_EQ(SSL_connect(late.ssl()), 1);
    EXPECT_TRUE(engine.ends.waitFor(checking.Name(), 1));
    EXPECT_EQ(engine.ends.of(checking.Name()), std::vector<std::string>{"drain"});
    EXPECT_EQ(backend.accepted(), 0);
}

// Every refusal leaves the engine as it was: the same listening socket,
// the same certificate served, the same generation, and the handed sockets
// closed.
TEST(Reload, ARefusedReloadLeavesEverythingAsItWas) {
    test::Credential root = test::MakeRoot("root");
    test::Credential server = test::MakeLeaf(root, "server");
    test::Credential other = test::MakeLeaf(root, "other");
    test::ScriptedServer backend(test::EchoScript);
    int port = test::FreePort(), added = test::FreePort();
    test::CaptureStderr err;
    Engine engine(ConfigOf({TlsTunnel(port, backend.port(), server)}));
    int acceptorFd = engine.acceptorFd(0);
    auto with = [&](auto change) {
        Tunnel tunnel = TlsTunnel(port, backend.port(), other);
        change(tunnel);
        return tunnel;
    };
    int notListening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const struct {
        const char* name;
        std::vector<Tunnel> tunnels;
        bool handAdded;
        int handed;  // a socket handed for the added address instead of a listener
        ReloadRefusal kind;
    } cases[] = {
        {"bad custom setting", {with([](Tunnel& t) { t.Listen.Custom = "MinVersion: none"; })}, false, -1,
         ReloadRefusal::Settings},
        {"no usable certificate", {with([](Tunnel& t) { (*t.Listen.Certs)[0].KeyPem = "garbage"; })}, false, -1,
         ReloadRefusal::Settings},
        {"key of another certificate", {with([&](Tunnel& t) { (*t.Listen.Certs)[0].KeyPem = server.keyPem; })},
         false, -1, ReloadRefusal::Settings},
        {"bad connect setting", {with([](Tunnel& t) {
             t.Connect.ConnectTLS = true;
             t.Connect.Custom = "CipherSuites: NONE_SUCH";
         })},
         false, -1, ReloadRefusal::Settings},
        {"bad max-connections", {with([](Tunnel& t) { t.Listen.MaxConnections = 0; })}, false, -1,
         ReloadRefusal::Settings},
        {"two tunnels on one address", {with([](Tunnel&) {}), with([](Tunnel&) {})}, false, -1,
         ReloadRefusal::Settings},
        {"added address without a socket", {with([](Tunnel&) {}), PlainTunnel(added, backend.port())}, false, -1,
         ReloadRefusal::HostFailure},
        {"added address with a socket that does not listen",
         {with([](Tunnel&) {}), PlainTunnel(added, backend.port())}, false, notListening, ReloadRefusal::HostFailure},
        {"every address of the port where one of them listens", {with([](Tunnel& t) { t.Listen.Addr = ""; })}, false,
         -1, ReloadRefusal::NeedsRestart},
        {"a bad tunnel beside an added one",
         {with([](Tunnel& t) { t.Listen.Custom = "MinVersion: none"; }), PlainTunnel(added, backend.port())}, true,
         -1, ReloadRefusal::Settings},
    };
    SslCtxPtr ctx = ClientContext(root);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HandedListener> handed;
        if (c.handAdded) handed.push_back(BindListener(added));
        if (c.handed >= 0) handed.push_back({"127.0.0.1", added, ::dup(c.handed)});
        std::vector<int> fds;
        for (const HandedListener& h : handed) fds.push_back(h.fd);
        auto result = engine.prepare(engine.input(ConfigOf(c.tunnels), std::move(handed)));
        auto* refusal = std::get_if<ReloadRefused>(&result);
        ASSERT_NE(refusal, nullptr);
        EXPECT_EQ(refusal->kind, c.kind) << refusal->error.text;
        EXPECT_FALSE(refusal->error.text.empty());
        for (int fd : fds) EXPECT_TRUE(Closed(fd)) << fd;
        EXPECT_EQ(engine.acceptorFd(0), acceptorFd);
        test::TlsClient client(ctx.get(), port);
        ASSERT_TRUE(client.handshook()) << client.error();
        EXPECT_EQ(ServedCertificate(client), server.der);
        EXPECT_TRUE(client.echoes("same"));
        EXPECT_EQ(engine.status().generation, 1u);
    }
    EXPECT_FALSE(test::WaitForListener(added, 0ms));
    ::close(notListening);
}

// One reload is prepared at a time; once it is dropped uninstalled, the
// next may be.
TEST(Reload, ASecondPrepareIsRefusedAsBusyUntilTheFirstIsGone) {
    test::ScriptedServer backend(test::EchoScript);
    int port = test::FreePort(), added = test::FreePort();
    Engine engine(ConfigOf({PlainTunnel(port, backend.port())}));
    auto first = engine.prepare(engine.input(ConfigOf({PlainTunnel(port, backend.port())})));
    ASSERT_TRUE(std::holds_alternative<PreparedReloadPtr>(first));
    HandedListener handed = BindListener(added);
    auto second = engine.prepare(
        engine.input(ConfigOf({PlainTunnel(port, backend.port()), PlainTunnel(added, backend.port())}), {handed}));
    ASSERT_TRUE(std::holds_alternative<ReloadRefused>(second));
    EXPECT_EQ(std::get<ReloadRefused>(second).kind, ReloadRefusal::Busy);
    EXPECT_TRUE(Closed(handed.fd));
    std::get<PreparedReloadPtr>(first).reset();
    auto third = engine.prepare(engine.input(ConfigOf({PlainTunnel(port, backend.port())})));
    EXPECT_TRUE(std::holds_alternative<PreparedReloadPtr>(third));
}

// A thousand reloads, with connections open across each, leave the
// descriptors and the memory where they were: every superseded value is
// freed with its last connection, every pending drain with its value.
TEST(Reload, AThousandReloadsLeaveDescriptorsAndMemoryWhereTheyWere) {
    test::Credential root = test::MakeRoot("root");
    test::Credential one = test::MakeLeaf(root, "one");
    test::Credential two = test::MakeLeaf(root, "two");
    test::ScriptedServer first(test::EchoScript);
    test::ScriptedServer second(test::EchoScript);
    int tls = test::FreePort(), plain = test::FreePort(), sometimes = test::FreePort();
    Engine engine(ConfigOf({TlsTunnel(tls, first.port(), one), PlainTunnel(plain, first.port())}));
    SslCtxPtr ctx = ClientContext(root);
    // Rounds alternate: the certificate rotated, the plain tunnel's backend
    // changed, a third tunnel added and removed again.
    auto round = [&](int i) {
        bool odd = i % 2 == 1;
        std::vector<Tunnel> tunnels = {TlsTunnel(tls, first.port(), odd ? two : one),
                                       PlainTunnel(plain, odd ? second.port() : first.port())};
        std::vector<HandedListener> handed;
        if (odd) {
            tunnels.push_back(PlainTunnel(sometimes, first.port()));
            handed.push_back(BindListener(sometimes));
        }
        engine.reload(engine.input(ConfigOf(std::move(tunnels)), std::move(handed)));
    };
    auto settle = [&](int i) {
        // A round's last connections end on their loops: wait for the
        // count of the address, which they give back as they end, and for
        // the backends to close their sides.
        for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            EngineStatus status = engine.status();
            if (status.tunnels[0].connections == 0 && status.tunnels[1].connections == 0 &&
                first.finished() == first.accepted() && second.finished() == second.accepted()) {
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        round(i);  // a last reload prunes the drains whose values are gone
    };
    auto cycle = [&](int rounds, int from) {
        int heldPlain = test::ConnectTo("127.0.0.1", plain);
        EXPECT_TRUE(Echoes(heldPlain, 1024));
        auto heldTls = std::make_unique<test::TlsClient>(ctx.get(), tls);
        EXPECT_TRUE(heldTls->echoes("held"));
        for (int i = from; i < from + rounds; ++i) {
            round(i);
            if (i % 100 == 0) {
                EXPECT_TRUE(Echoes(heldPlain, 1024)) << i;
                EXPECT_TRUE(heldTls->echoes("still")) << i;
            }
        }
        EXPECT_TRUE(Echoes(heldPlain, 1024));
        EXPECT_TRUE(heldTls->echoes("end"));
        ::close(heldPlain);
        heldTls.reset();
        settle(from + rounds);
    };
    cycle(50, 0);
    malloc_trim(0);
    int fds = OpenFds();
    std::size_t used = mallinfo2().uordblks;
    cycle(1000, 52);
    malloc_trim(0);
    EXPECT_EQ(OpenFds(), fds);
    std::size_t now = mallinfo2().uordblks;
    // A value left behind each round would hold its contexts, some tens of
    // KiB each: 1,000 of them, tens of MiB.
    EXPECT_LT(now, used + std::size_t{2} * 1024 * 1024) << used << " -> " << now;
    EXPECT_EQ(engine.status().generation, 1u + 50 + 1 + 1000 + 1);
}

std::string Series(const std::map<std::string, std::string>& series, const std::string& name) {
    auto found = series.find(name);
    return found == series.end() ? "" : found->second;
}

// Across a reload the counters of a tunnel that stays go on from where they
// were, an added tunnel is shown from the switch and a removed one no
// more; the reload's own figures and the certificates' ends are shown; and
// the endpoint follows its address: the same socket while it stays, a
// handed one where it moves.
TEST(Reload, TheMetricsCountOnAcrossAReloadAndFollowTheTunnels) {
    std::string promtool = test::FindProgram("promtool");
    test::Credential root = test::MakeRoot("root");
    test::Credential server = test::MakeLeaf(root, "server");
    test::ScriptedServer backend(test::EchoScript);
    int tls = test::FreePort(), removed = test::FreePort(), added = test::FreePort();
    int metrics = test::FreePort(), moved = test::FreePort();
    Config start = ConfigOf({TlsTunnel(tls, backend.port(), server), PlainTunnel(removed, backend.port())});
    start.Metrics = "127.0.0.1:" + std::to_string(metrics);
    Engine engine(start);
    ASSERT_TRUE(test::WaitForListener(metrics));
    SslCtxPtr ctx = ClientContext(root);
    {
        test::TlsClient client(ctx.get(), tls);
        ASSERT_TRUE(client.echoes("one"));
    }
    std::string tlsName = Items(start.Tunnels)[0].Name(), removedName = Items(start.Tunnels)[1].Name();
    auto accepted = [](const std::string& name) {
        return "halvorine_connections_accepted_total{tunnel=\"" + EscapeLabelValue(name) + "\"}";
    };
    std::map<std::string, std::string> before = test::ScrapeSeries(metrics);
    EXPECT_EQ(Series(before, accepted(tlsName)), "1");
    EXPECT_EQ(Series(before, "halvorine_config_generation"), "1");
    EXPECT_EQ(Series(before, "halvorine_reloads_total{result=\"success\"}"), "0");
    std::string expiry = "halvorine_certificate_expiry_timestamp_seconds{tunnel=\"" + EscapeLabelValue(tlsName) +
                         "\",side=\"listen\"}";
    EXPECT_FALSE(Series(before, expiry).empty());

    // The certificate rotated, the plain tunnel removed, another added; the
    // endpoint stays.
    test::Credential renewed = test::MakeLeaf(root, "renewed");
    Config next = ConfigOf({TlsTunnel(tls, backend.port(), renewed), PlainTunnel(added, backend.port())});
    next.Metrics = start.Metrics;
    engine.reload(engine.input(next, {BindListener(added)}));
    CountRefusedReload(*engine.engine);
    {
        test::TlsClient client(ctx.get(), tls);
        ASSERT_TRUE(client.echoes("two"));
    }
    std::map<std::string, std::string> after = test::ScrapeSeries(metrics);
    EXPECT_EQ(Series(after, accepted(tlsName)), "2");
    EXPECT_EQ(Series(after, accepted(Items(next.Tunnels)[1].Name())), "0");
    EXPECT_EQ(Series(after, accepted(removedName)), "");
    EXPECT_EQ(Series(after, "halvorine_config_generation"), "2");
    EXPECT_EQ(Series(after, "halvorine_reloads_total{result=\"success\"}"), "1");
    EXPECT_EQ(Series(after, "halvorine_reloads_total{result=\"failure\"}"), "1");
    EXPECT_GE(std::stod(Series(after, "halvorine_last_reload_timestamp_seconds")),
              std::stod(Series(before, "halvorine_last_reload_timestamp_seconds")));
    EXPECT_FALSE(Series(after, expiry).empty());
    if (!promtool.empty()) {
        test::RunOptions input;
        input.input = test::ScrapeText(metrics);
        test::RunResult lint = test::Run(promtool, {"check", "metrics"}, input);
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
        EXPECT_EQ(lint.out + lint.err, "");
    }

    // The endpoint moves to a handed socket; the old address closes.
    next.Metrics = "127.0.0.1:" + std::to_string(moved);
    ReloadInput input = engine.input(next);
    input.metrics = BindListener(moved);
    engine.reload(std::move(input));
    EXPECT_TRUE(test::WaitForNoListener(metrics));
    EXPECT_EQ(Series(test::ScrapeSeries(moved), accepted(tlsName)), "2");
}

// Metrics turned on by a reload count from then, on the handed socket.
TEST(Reload, MetricsTurnedOnByAReloadCountFromThen) {
    test::ScriptedServer backend(test::EchoScript);
    int port = test::FreePort(), metrics = test::FreePort();
    Config start = ConfigOf({PlainTunnel(port, backend.port())});
    Engine engine(start);
    Config next = start;
    next.Metrics = "127.0.0.1:" + std::to_string(metrics);
    ReloadInput without = engine.input(next);
    auto refused = engine.prepare(std::move(without));
    ASSERT_TRUE(std::holds_alternative<ReloadRefused>(refused));
    EXPECT_EQ(std::get<ReloadRefused>(refused).kind, ReloadRefusal::HostFailure);
    ReloadInput input = engine.input(next);
    input.metrics = BindListener(metrics);
    engine.reload(std::move(input));
    int fd = test::ConnectTo("127.0.0.1", port);
    EXPECT_TRUE(Echoes(fd));
    ::close(fd);
    std::string name = Items(start.Tunnels)[0].Name();
    std::map<std::string, std::string> series = test::ScrapeSeries(metrics);
    EXPECT_EQ(Series(series, "halvorine_connections_accepted_total{tunnel=\"" + EscapeLabelValue(name) + "\"}"),
              "1");
    EXPECT_EQ(Series(series, "halvorine_tunnel_up{tunnel=\"" + EscapeLabelValue(name) + "\"}"), "1");
}

}  // namespace
}  // namespace halvorine
