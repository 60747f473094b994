// TLS tunnels run by the real binary in the foreground, against OpenSSL
// peers: the openssl command (s_server, s_client) and OpenSSL in the test,
// with certificates made at run time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/pki.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

using json = nlohmann::json;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Three separate families: server, client and a stranger whose root no peer is told to trust,
// except where a test does so on purpose. Each member is built from one above it, so the order of
// declaration must be kept.
struct Pki {
    Credential serverRoot = MakeRoot("server root");
    Credential server = MakeLeaf(serverRoot, "server");
    Credential dnsOnly = MakeLeaf(serverRoot, "dns only", {"DNS:localhost"});
    Credential serverInter = MakeIntermediate(serverRoot, "server intermediate");
    // Signed by the intermediate, so a peer that trusts only the root can verify it only when the
    // intermediate is sent along.
    Credential chainedServer = MakeLeaf(serverInter, "chained server");
    Credential clientRoot = MakeRoot("client root");
    Credential client = MakeLeaf(clientRoot, "client");
    Credential clientInter = MakeIntermediate(clientRoot, "client intermediate");
    Credential chainedClient = MakeLeaf(clientInter, "chained client");
    Credential strangerRoot = MakeRoot("stranger root");
    Credential stranger = MakeLeaf(strangerRoot, "stranger");
};

// Every test gets its own directory with the certificates as files, while the key pairs themselves
// are made once for the suite.
class TlsTunnel : public ::testing::Test {
protected:
    // TlsBackend inherits this pair of functions and so makes a Pki of its own in the same static
    // pointer. That works because suites run one after another.
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite() { delete pki; }

    void SetUp() override {
        const std::pair<const char*, const Credential*> creds[] = {
            {"server", &pki->server},         {"dns-only", &pki->dnsOnly},   {"client", &pki->client},
            {"stranger", &pki->stranger},     {"server-root", &pki->serverRoot},
            {"client-root", &pki->clientRoot}, {"client-inter", &pki->clientInter},
            {"server-inter", &pki->serverInter},
        };
        // Each credential becomes <name>.pem and <name>.key, the two names that pair() builds.
        for (auto [name, c] : creds) {
            dir.write(std::string(name) + ".pem", c->certPem);
            dir.write(std::string(name) + ".key", c->keyPem);
        }
        // The leaf comes first and its issuer after it, the order in which OpenSSL reads a chain
        // file.
        dir.write("chained-client.pem", pki->chainedClient.certPem + pki->clientInter.certPem);
        dir.write("chained-client.key", pki->chainedClient.keyPem);
        dir.write("chained-server.pem", pki->chainedServer.certPem + pki->serverInter.certPem);
        dir.write("chained-server.key", pki->chainedServer.keyPem);
        dir.write("garbage.pem", "this is no certificate\n");
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    // The name must be one that SetUp wrote.
    json pair(const std::string& name) const { return {{"cert", path(name + ".pem")}, {"key", path(name + ".key")}}; }

    // The update replaces whole top-level keys and does not merge below them: an extra with
    // "certs" drops the server pair instead of adding to it.
    json tlsListen(int port, json extra = json::object()) const {
        json listen = {{"address", "127.0.0.1"}, {"port", port}, {"certs", {pair("server")}}};
        listen.update(extra);
        return listen;
    }
    static json plainConnect(int port) { return {{"address", "127.0.0.1"}, {"port", port}}; }

    // There is one file name per test, so a later call overwrites the earlier configuration.
    // Running daemons are not disturbed, since start() returns only after they have read it and
    // listen.
    std::string writeConfig(const json& listen, const json& connect) {
        json config = {{"tunnels", {{{"listen", listen}, {"connect", connect}}}}};
        return dir.write("halvorine.json", config.dump(2));
    }

    // Starts the tunnel and waits until it listens.
    std::unique_ptr<DaemonProcess> start(const json& listen, const json& connect, const RunOptions& options = {}) {
        auto d = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"--foreground", "--mono", "--config", writeConfig(listen, connect)}, options);
        EXPECT_TRUE(d->waitStarted()) << d->err();
        // The listen record must hold a numeric port, even where the test is about something else.
        EXPECT_TRUE(WaitForListener(listen["port"].get<int>())) << d->err();
        return d;
    }

    // A client that trusts the server root and checks the name 127.0.0.1,
    // presenting cred (and its intermediate) when given.
    static CtxPtr clientCtx(const Credential* cred = nullptr, const Credential* inter = nullptr) {
        CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        // Without this a client would go on with any certificate, and the root and address set
        // below would refuse nothing.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), pki->serverRoot.cert.get());
        X509_VERIFY_PARAM_set1_ip_asc(SSL_CTX_get0_param(ctx.get()), "127.0.0.1");
        if (cred) {
            // The stack only borrows the certificate: pushing takes no reference, and sk_X509_free
            // below frees the stack but not its contents. The context takes references of its own.
            STACK_OF(X509)* chain = sk_X509_new_null();
            if (inter) sk_X509_push(chain, inter->cert.get());
            // The final 1 lets the call replace a certificate already set in the context; the
            // chain is what gets sent after the leaf.
            SSL_CTX_use_cert_and_key(ctx.get(), cred->cert.get(), cred->key.get(), chain, 1);
            sk_X509_free(chain);
        }
        return ctx;
    }

    // Presents cred, with its intermediate when given. A server context does not ask for a client
    // certificate unless requireFrom names a root for it.
    static CtxPtr serverCtx(const Credential& cred, const Credential* inter = nullptr,
                            const Credential* requireFrom = nullptr) {
        CtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        STACK_OF(X509)* chain = sk_X509_new_null();
        if (inter) sk_X509_push(chain, inter->cert.get());
        SSL_CTX_use_cert_and_key(ctx.get(), cred.cert.get(), cred.key.get(), chain, 1);
        sk_X509_free(chain);
        if (requireFrom) {
            X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), requireFrom->cert.get());
            SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        return ctx;
    }

    TempDir dir;
    static inline Pki* pki = nullptr;
};

TEST_F(TlsTunnel, EachClientAuthModeAdmitsWhatItShouldAndRefusesSilently) {
    ScriptedServer backend(EchoScript);
    // The three flags say whether a round trip must succeed for a client with no certificate, one
    // signed by the client root and one signed by the stranger's root.
    struct Case {
        const char* mode;
        bool none, trusted, stranger;
    };
    // For example, "any" demands a certificate but not its origin, so it turns away only the
    // client without one; "optional" is the reverse, admitting that client but not the stranger.
    const Case cases[] = {
        {"", true, true, true},           {"request", true, true, true},   {"any", false, true, true},
        {"optional", true, true, false},  {"required", false, true, false},
    };
    auto none = clientCtx(), trusted = clientCtx(&pki->client), stranger = clientCtx(&pki->stranger);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        int port = FreePort();
        // The CA file is given in every mode, so the differing outcomes come from the mode alone.
        json listen = tlsListen(port, {{"client-auth", c.mode}, {"ca", {path("client-root.pem")}}});
        auto daemon = start(listen, plainConnect(backend.port()));
        // A full round trip, not just a handshake: under TLS 1.3 the client finishes its side
        // before the server has judged its certificate, so a refusal may show only on the first
        // read.
        EXPECT_EQ(TlsRoundTrip(none.get(), port), c.none);
        EXPECT_EQ(TlsRoundTrip(trusted.get(), port), c.trusted);
        EXPECT_EQ(TlsRoundTrip(stranger.get(), port), c.stranger);
        // Turning clients away is ordinary work for the daemon and must leave no warning behind.
        EXPECT_EQ(daemon->err().find("WARNING"), std::string::npos) << daemon->err();
    }
}

TEST_F(TlsTunnel, ListenPinningAdmitsThePinnedLeafOrIntermediateOnly) {
    ScriptedServer backend(EchoScript);
    int port = FreePort();
    // "any" does not check who signed the certificate, so the pins alone decide: one leaf and one
    // intermediate.
    json listen = tlsListen(port, {{"client-auth", "any"},
                                   {"client-verify", "cert"},
                                   {"ca", {path("client.pem"), path("client-inter.pem")}}});
    auto daemon = start(listen, plainConnect(backend.port()));
    // The first client matches by its own leaf, the second by the intermediate it sends.
    auto pinned = clientCtx(&pki->client), chained = clientCtx(&pki->chainedClient, &pki->clientInter);
    // The same chained leaf without its intermediate: nothing it sends is pinned, and the daemon
    // does not fill in the issuer from its own file.
    auto unchained = clientCtx(&pki->chainedClient), stranger = clientCtx(&pki->stranger), none = clientCtx();
    EXPECT_TRUE(TlsRoundTrip(pinned.get(), port));
    EXPECT_TRUE(TlsRoundTrip(chained.get(), port));
    EXPECT_FALSE(TlsRoundTrip(unchained.get(), port));
    EXPECT_FALSE(TlsRoundTrip(stranger.get(), port));
    EXPECT_FALSE(TlsRoundTrip(none.get(), port));
    // Sent beside a chain they did not sign, pinned certificates are bytes.
    auto appendedLeaf = clientCtx(&pki->stranger, &pki->client);
    auto appendedInter = clientCtx(&pki->stranger, &pki->clientInter);
    EXPECT_FALSE(TlsRoundTrip(appendedLeaf.get(), port));
    EXPECT_FALSE(TlsRoundTrip(appendedInter.get(), port));
    EXPECT_EQ(daemon->err().find("WARNING"), std::string::npos) << daemon->err();
}

TEST_F(TlsTunnel, VersionBoundsAndAlpnOfTheListenSideHold) {
    ScriptedServer backend(EchoScript);
    int port = FreePort();
    // The names here are in lower case, while the second daemon below gets "MaxVersion: TLS1.2";
    // both spellings must work.
    json listen = tlsListen(port, {{"custom", "minversion: tls1.3; nextprotos: h2, http/1.1"}});
    auto daemon = start(listen, plainConnect(backend.port()));
    struct Outcome {
        bool ok;
        int version;
        std::string alpn, error;
    };
    // A maxVersion of 0 sets no bound and an empty alpnWire offers no protocol. The port is
    // captured by reference, so after it is reassigned below the same lambda reaches the second
    // daemon.
    auto connect = [&](int maxVersion, const std::string& alpnWire) {
        auto ctx = clientCtx();
        if (maxVersion) SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
        if (!alpnWire.empty()) {
            // OpenSSL wants the wire form: each name preceded by one byte with its length.
            SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(alpnWire.data()),
                                    static_cast<unsigned>(alpnWire.size()));
        }
        TlsClient c(ctx.get(), port);
        // The version is read only after a completed handshake; otherwise it stays 0 and equals no
        // TLS version.
        Outcome o{c.handshook(), c.handshook() ? SSL_version(c.ssl()) : 0, "", c.error()};
        if (c.handshook()) {
            const unsigned char* p = nullptr;
            unsigned n = 0;
            // With nothing agreed the length is 0 and alpn stays empty.
            SSL_get0_alpn_selected(c.ssl(), &p, &n);
            o.alpn.assign(reinterpret_cast<const char*>(p), n);
        }
        return o;
    };
    // This client offers no protocol at all, and the configured list does not keep it out.
    EXPECT_EQ(connect(0, "").version, TLS1_3_VERSION);
    Outcome old = connect(TLS1_2_VERSION, "");
    EXPECT_FALSE(old.ok);
    EXPECT_NE(old.error.find("protocol version"), std::string::npos) << old.error;
    // The length is 12: 1 + 8 for http/1.1 and 1 + 2 for h2. The client lists http/1.1 first but
    // gets h2, so the order of the daemon's list decides.
    EXPECT_EQ(connect(0, std::string("\x08http/1.1\x02h2", 12)).alpn, "h2");
    // One length byte and four letters make 5. With no protocol in common the handshake must fail
    // rather than go on without one.
    Outcome refused = connect(0, std::string("\x04imap", 5));
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("no application protocol"), std::string::npos) << refused.error;

    daemon.reset();
    port = FreePort();
    daemon = start(tlsListen(port, {{"custom", "MaxVersion: TLS1.2"}}), plainConnect(backend.port()));
    // The client sets no bound, so TLS 1.2 can only come from the daemon's maximum.
    EXPECT_EQ(connect(0, "").version, TLS1_2_VERSION);
}

TEST_F(TlsTunnel, InvalidCustomTextsEndTheProcessBeforeItListens) {
    int port = FreePort();
    // The daemon names a tunnel by its two ends. Port 9 is never dialled, because the process ends
    // before it listens.
    std::string label = "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:9>";
    struct Case {
        json listen, connect;
        std::string report;
    };
    // In the first case the trailing comma leaves an empty suite name, and the report shows the
    // setting with nothing after the colon. The second puts the fault on the connect side, which
    // the report must name instead.
    const Case cases[] = {
        {tlsListen(port, {{"custom", "maxversion: tls1.2; ciphersuites: rsa-aes_128_cbc_sha,"}}), plainConnect(9),
         "ABORTED: Tunnel " + label + " listen settings is invalid.\n"
         "         Error: Invalid custom setting: \"cipherSuites: \".\n"},
        {{{"address", "127.0.0.1"}, {"port", port}},
         {{"address", "127.0.0.1"}, {"port", 9}, {"tls", true}, {"custom", "CurvePreferences: P224"}},
         "ABORTED: Tunnel " + label + " connect settings is invalid.\n"
         "         Error: Invalid custom setting: \"CurvePreferences: P224\".\n"},
    };
    for (const auto& c : cases) {
        // Returns only once the process has ended, so a daemon that accepted the text and kept
        // running would not pass.
        RunResult r = RunHalvorine({"--foreground", "--mono", "--config", writeConfig(c.listen, c.connect)});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.report), std::string::npos) << r.err;
        // The refusal must come from checking the settings, not from a tunnel that failed while
        // starting.
        EXPECT_EQ(r.err.find("Failed to start tunnel"), std::string::npos) << r.err;
    }
    // Never applied while the backend is plain.
    ScriptedServer backend(EchoScript);
    // No "tls" here, so the text that would be refused on a TLS connection is not even read for
    // errors and the tunnel carries data.
    json connect = plainConnect(backend.port());
    connect["custom"] = "bogus: 1";
    auto daemon = start({{"address", "127.0.0.1"}, {"port", port}}, connect);
    int fd = ConnectTo("127.0.0.1", port);
    EXPECT_EQ(Exchange(fd, "plain", 5), "plain");
    close(fd);
}

// Whether the daemon ended the connection (an end of stream or a reset)
// before the time ran out.
bool endedWithin(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    // Both a timeout (0) and a failed poll (-1) count as not ended.
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
    // A readable socket may hold data instead of an end: then n is 1, the byte is consumed and the
    // answer is false. Any error other than "nothing to read yet" counts as a reset.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

TEST_F(TlsTunnel, HandshakeTimeoutEndsASilentClientAtItsOwnLimitOnly) {
    ScriptedServer backend(EchoScript);
    int limited = FreePort(), standard = FreePort();
    // Two seconds for this tunnel. The other one in the same process sets no limit and keeps the
    // default, which shows that the value belongs to its own tunnel.
    json limitedListen = tlsListen(limited, {{"handshake-timeout", 2}});
    json config = {{"tunnels",
                    {{{"listen", limitedListen}, {"connect", plainConnect(backend.port())}},
                     {{"listen", tlsListen(standard)}, {"connect", plainConnect(backend.port())}}}}};
    DaemonProcess daemon({"--foreground", "--mono", "--config", dir.write("halvorine.json", config.dump(2))});
    ASSERT_TRUE(daemon.waitStarted()) << daemon.err();
    ASSERT_TRUE(WaitForListener(limited) && WaitForListener(standard)) << daemon.err();

    // Read before either connect, so the time measured covers the whole limit. The lower bound of
    // 1900 ms below sits just under the 2 seconds configured.
    auto connected = std::chrono::steady_clock::now();
    int quiet = ConnectTo("127.0.0.1", limited);
    int waiting = ConnectTo("127.0.0.1", standard);
    ASSERT_TRUE(quiet >= 0 && waiting >= 0);
    // Thirty seconds is only a ceiling for a slow machine; the lower bound that follows tells an
    // early end from a timely one.
    EXPECT_TRUE(endedWithin(quiet, std::chrono::seconds(30)));
    // The limit counts from the accept, which comes after the connect.
    EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(1900));
    // Older than the other tunnel's limit by now, and far from the default.
    EXPECT_FALSE(endedWithin(waiting, std::chrono::seconds(1)));
    close(quiet);
    close(waiting);

    // A client that finished its handshake in time stays past the limit.
    CtxPtr ctx = clientCtx();
    TlsClient client(ctx.get(), limited);
    ASSERT_TRUE(client.handshook()) << client.error();
    // Three seconds exceed the limit of two, so a timer still armed after the handshake would have
    // cut the connection by now.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(client.exchange("late", 4), "late");
    EXPECT_EQ(daemon.err().find("WARNING"), std::string::npos) << daemon.err();
}

// Before any tunnel listens: in the foreground, in the launcher (which then
// starts no daemon process) and in a daemon process handed such a record. A
// plain listening side has no handshake; its value is neither used nor
// checked.
TEST_F(TlsTunnel, NegativeHandshakeTimeoutEndsTheStartBeforeAnythingListens) {
    ScriptedServer backend(EchoScript);
    int port = FreePort();
    // The backend really listens here, so nothing but the negative value can stop the start.
    std::string label = "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    // The empty list is the launcher, which runs when neither flag is given.
    const std::vector<std::string> modes[] = {{"--foreground"}, {}, {"--daemon"}};
    for (const auto& mode : modes) {
        // The daemon process removes the file it was handed.
        std::string file = writeConfig(tlsListen(port, {{"handshake-timeout", -1}}), plainConnect(backend.port()));
        std::vector<std::string> args = mode;
        args.insert(args.end(), {"--mono", "--config", file});
        RunResult r = RunHalvorine(args);
        // All three ways in must give the same status and the same report, so the check cannot sit
        // in one of them alone.
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("ABORTED: Tunnel " + label + " listen settings is invalid.\n"
                             "         Error: Invalid handshake-timeout: -1.\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("Start successfully"), std::string::npos) << r.err;
    }

    // The same port as in the refused starts, and the same value, but without certificates: the
    // tunnel must start and carry data.
    auto daemon = start({{"address", "127.0.0.1"}, {"port", port}, {"handshake-timeout", -1}},
                        plainConnect(backend.port()));
    int fd = ConnectTo("127.0.0.1", port);
    EXPECT_EQ(Exchange(fd, "plain", 5), "plain");
    close(fd);
}

// The listening side is plain in most of these tests, so a failure points at the TLS connection
// towards the backend.
class TlsBackend : public TlsTunnel {
protected:
    // The timeout of 10 seconds is a default that extra may replace, as the test with the silent
    // backend does.
    json tlsConnect(int port, json extra = json::object()) const {
        json connect = {{"address", "127.0.0.1"}, {"port", port}, {"tls", true}, {"timeout", 10}};
        connect.update(extra);
        return connect;
    }

    // One plain client through a tunnel to the backend: whether the echo
    // came back; the daemon's standard error in err.
    bool through(const json& connect, std::string* err = nullptr, const RunOptions& options = {}) {
        // Each call has a port and a daemon of its own, so the err it returns holds the messages
        // of this one attempt.
        int port = FreePort();
        auto daemon = start({{"address", "127.0.0.1"}, {"port", port}}, connect, options);
        int fd = ConnectTo("127.0.0.1", port);
        // When the dial fails the daemon ends the client's connection, the exchange comes back
        // short and the comparison is false.
        bool ok = Exchange(fd, "hello", 5) == "hello";
        close(fd);
        if (err) {
            // The client may see its connection end before the report is written, so a failed
            // exchange waits for that line. After a success it would never come, and waiting would
            // only cost ten seconds.
            if (!ok) daemon->waitForErr("Failed to dial", std::chrono::seconds(10));
            *err = daemon->err();
        }
        return ok;
    }
};

TEST_F(TlsBackend, VerificationUsesTheCaFileOrTheSystemStoreAndChecksTheName) {
    auto ctx = serverCtx(pki->server);
    TlsEchoServer backend(ctx.get());
    std::string err;
    // Without a CA file the host's roots are used, and they do not know the root made by this
    // test.
    EXPECT_FALSE(through(tlsConnect(backend.port()), &err));
    EXPECT_NE(err.find("Failed to dial to backend server: <127.0.0.1:"), std::string::npos) << err;
    EXPECT_NE(err.find("certificate verify failed: unable to get local issuer certificate"), std::string::npos) << err;

    // With no server-name the address itself is checked, and this certificate carries it.
    EXPECT_TRUE(through(tlsConnect(backend.port(), {{"ca", {path("server-root.pem")}}})));
    EXPECT_TRUE(through(tlsConnect(backend.port(), {{"ca", {path("server-root.pem")}}, {"server-name", "localhost"}})));
    // The chain is valid as before; the name alone makes the dial fail.
    EXPECT_FALSE(through(tlsConnect(backend.port(), {{"ca", {path("server-root.pem")}}, {"server-name", "other.test"}}),
                         &err));
    EXPECT_NE(err.find("hostname mismatch"), std::string::npos) << err;
}

TEST_F(TlsBackend, AnIpAddressIsCheckedAgainstTheIpNames) {
    auto dnsOnly = serverCtx(pki->dnsOnly);
    TlsEchoServer backend(dnsOnly.get());
    std::string err;
    // The root is trusted, so the missing address in the certificate is the only fault. A DNS name
    // does not stand in for it.
    EXPECT_FALSE(through(tlsConnect(backend.port(), {{"ca", {path("server-root.pem")}}}), &err));
    EXPECT_NE(err.find("IP address mismatch"), std::string::npos) << err;
    // The same certificate passes once the name to check is one it has.
    EXPECT_TRUE(through(tlsConnect(backend.port(), {{"ca", {path("server-root.pem")}}, {"server-name", "localhost"}})));
}

TEST_F(TlsBackend, SkipAcceptsAnyCertificate) {
    auto ctx = serverCtx(pki->stranger);
    TlsEchoServer backend(ctx.get());
    // The CA file given did not sign this certificate, so passing shows that "skip" leaves it out
    // of the decision.
    EXPECT_TRUE(through(tlsConnect(backend.port(), {{"server-verify", "skip"}, {"ca", {path("client-root.pem")}}})));
    // The counterpart: the same backend and CA file fail as soon as verification is on.
    EXPECT_FALSE(through(tlsConnect(backend.port(), {{"ca", {path("client-root.pem")}}})));
}

TEST_F(TlsBackend, PinningPassesOnTheBackendsLeafOrIntermediateAndFailsOtherwise) {
    auto self = MakeSelfSigned("self-signed backend");
    dir.write("self.pem", self.certPem);
    auto selfCtx = serverCtx(self);
    TlsEchoServer selfBackend(selfCtx.get());
    // One certificate plays both parts here: as its own root it validates the backend, and as the
    // leaf that is sent it matches the pin.
    EXPECT_TRUE(through(tlsConnect(selfBackend.port(), {{"server-verify", "cert"}, {"ca", {path("self.pem")}}})));
    // Same subject and key, other bytes.
    auto twin = Reissue(self);
    dir.write("twin.pem", twin.certPem);
    std::string err;
    EXPECT_FALSE(through(tlsConnect(selfBackend.port(), {{"server-verify", "cert"}, {"ca", {path("twin.pem")}}}),
                         &err));

    // This backend sends its leaf and the intermediate but not the root.
    auto chainedCtx = serverCtx(pki->chainedServer, &pki->serverInter);
    TlsEchoServer chained(chainedCtx.get());
    // Each entry does one job: the root validates the chain, and the intermediate, being among the
    // certificates sent, satisfies the pin.
    EXPECT_TRUE(through(tlsConnect(chained.port(), {{"server-verify", "cert"},
                                                    {"ca", {path("server-root.pem"), path("server-inter.pem")}}})));
    // The root of the CA file validates the backend, which does not send it:
    // it pins nothing, and a pin the backend does not send fails the dial.
    EXPECT_FALSE(through(tlsConnect(chained.port(), {{"server-verify", "cert"},
                                                     {"ca", {path("server-root.pem"), path("client.pem")}}}),
                         &err));
    EXPECT_NE(err.find("         Error: Failed to verify server certificate.\n"), std::string::npos) << err;
    // Without a CA file the host's roots validate (here a trust file of the
    // test's own) and nothing is pinned: every valid backend fails the pin.
    RunOptions hostRoots;
    // OpenSSL reads this variable to find its default trust file, so the test controls the
    // "host's" roots for this one process.
    hostRoots.env["SSL_CERT_FILE"] = path("server-root.pem");
    EXPECT_FALSE(through(tlsConnect(chained.port(), {{"server-verify", "cert"}}), &err, hostRoots));
    EXPECT_NE(err.find("         Error: Failed to verify server certificate.\n"), std::string::npos) << err;
    // The same roots and backend without pinning succeed, so the failure just above came from the
    // pin and not from the chain.
    EXPECT_TRUE(through(tlsConnect(chained.port()), nullptr, hostRoots));
}

TEST_F(TlsBackend, ClientCertificatesReachABackendThatRequiresThem) {
    // s_server as the backend: -Verify fails a client without a certificate.
    int port = FreePort();
    // With -rev the server sends each line back reversed, so "abc" returns as "cba" and the reply
    // cannot be an echo from somewhere else. The CA file makes it accept only certificates of the
    // client root.
    ChildProcess server({"openssl", "s_server", "-quiet", "-rev", "-accept", "127.0.0.1:" + std::to_string(port),
                         "-cert", path("server.pem"), "-key", path("server.key"), "-Verify", "1", "-CAfile",
                         path("client-root.pem")},
                        "", path("s_server.out"), path("s_server.err"));
    ASSERT_TRUE(WaitForListener(port));
    for (bool withCert : {true, false}) {
        SCOPED_TRACE(withCert);
        json connect = tlsConnect(port, {{"ca", {path("server-root.pem")}}});
        // The stranger's pair stands first and would be refused. To pass, the daemon must choose
        // the pair whose issuer the backend accepts, not simply the first.
        if (withCert) connect["certs"] = {pair("stranger"), pair("client")};
        int listenPort = FreePort();
        auto daemon = start({{"address", "127.0.0.1"}, {"port", listenPort}}, connect);
        int fd = ConnectTo("127.0.0.1", listenPort);
        std::string back = Exchange(fd, "abc\n", 4);
        close(fd);
        // Without a certificate the backend ends the handshake and nothing comes back, so the
        // comparison must be false exactly then.
        EXPECT_EQ(back == "cba\n", withCert) << back << daemon->err();
    }
}

TEST_F(TlsBackend, OneDeadlineCoversTheHandshakeOfASilentBackend) {
    // Accepts, then says nothing until the tunnel gives up.
    ScriptedServer silent([](int fd) { ReceiveAll(fd); });
    std::string err;
    auto begin = std::chrono::steady_clock::now();
    // One second replaces the default of ten. "skip" rules out a certificate error as the cause.
    EXPECT_FALSE(through(tlsConnect(silent.port(), {{"timeout", 1}, {"server-verify", "skip"}}), &err));
    // A loose ceiling, since the time also covers starting the daemon and waiting for its report.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(20));
    // The handshake's timeout is reported in the words of a failed dial, because one limit covers
    // both.
    EXPECT_NE(err.find("Error: dial tcp 127.0.0.1:" + std::to_string(silent.port()) + ": i/o timeout."),
              std::string::npos)
        << err;
}

TEST_F(TlsBackend, TlsToTlsCarriesMegabytesBothWaysAndClosesWithCloseNotify) {
    auto ctx = serverCtx(pki->server);
    TlsEchoServer backend(ctx.get());
    int port = FreePort();
    auto daemon = start(tlsListen(port), tlsConnect(backend.port(), {{"ca", {path("server-root.pem")}}}));
    auto client = clientCtx();
    // Three MiB far exceed a single TLS record, which holds at most 16 KiB, so the relay has to
    // split the data and cope with partial reads and writes in both directions.
    std::string data = RandomBytes(3 * 1024 * 1024);
    {
        TlsClient c(client.get(), port);
        ASSERT_TRUE(c.handshook()) << c.error();
        // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of random bytes.
        EXPECT_TRUE(c.exchange(data, data.size()) == data);
    }
    // The client's close_notify ends the relay, which sends its own towards
    // the backend.
    for (int i = 0; i < 500 && backend.finished() < 1; ++i) usleep(10000);
    // The wait above gives up after 5 seconds (500 times 10 ms), so a close that never arrives
    // fails here instead of hanging the test.
    EXPECT_EQ(backend.cleanCloses(), 1);

    // And towards the client when the backend ends first.
    ScriptedServer bye([](int fd) { SendAll(fd, "bye"); });
    // This backend is plain, so it ends with a bare end of stream, which the daemon must turn into
    // a close_notify for its TLS client.
    int port2 = FreePort();
    auto daemon2 = start(tlsListen(port2), plainConnect(bye.port()));
    TlsClient c(client.get(), port2);
    ASSERT_TRUE(c.handshook()) << c.error();
    // The data is read first, because the end of the stream can only be judged once nothing is
    // left in front of it.
    EXPECT_EQ(c.receive(3), "bye");
    EXPECT_TRUE(c.endsWithCloseNotify());
    EXPECT_EQ(daemon->err().find("WARNING"), std::string::npos) << daemon->err();
}

}  // namespace
}  // namespace halvorine::test
