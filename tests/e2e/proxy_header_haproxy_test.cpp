// Our PROXY headers against a real peer: haproxy accepts them on a bind with
// accept-proxy and passes what they say on with send-proxy-v2 (with its
// CRC32c, authority and SSL TLVs) to a backend that reads haproxy's header
// with our reader. Both directions are checked against an implementation
// that is not ours. Skipped where haproxy is not installed.
#include <gtest/gtest.h>

#include <mutex>
#include <unistd.h>

#include <openssl/ssl.h>

#include "support/find_program.h"
#include "support/loopback.h"
#include "support/pki.h"
#include "support/proxy_tls.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"
#include "tunnel/proxy/proxy_header.h"

namespace halvorine {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;
using namespace test;

// The usual search comes first; /usr/sbin is tried on its own because it is often missing from an
// ordinary user's PATH. An empty result means not installed, and the suite then skips.
std::string haproxyPath() {
    std::string path = FindProgram("haproxy");
    if (path.empty() && access("/usr/sbin/haproxy", X_OK) == 0) path = "/usr/sbin/haproxy";
    return path;
}

tcp::endpoint ep(const char* address, uint16_t port) { return tcp::endpoint(make_address(address), port); }

// One backend connection: how the header reader ended, and the bytes taken from the socket after
// it.
struct Seen {
    ProxyVerdict verdict;
    std::string payload;
};

// One haproxy and one backend serve the whole suite. The tests run one connection at a time and
// read its record back through lastSeen().
class HaproxyPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (haproxyPath().empty()) return;
        // The backend's handler reaches the state through this static pointer, still null while
        // State is being constructed. That holds because the backend's port is first handed out in
        // the configuration below.
        state = new State;
        State& s = *state;
        s.root = MakeRoot("proxy test root");
        s.server = MakeLeaf(s.root, "haproxy");
        s.alice = MakeLeaf(s.root, "alice");
        s.plainPort = FreePort();
        s.tlsPort = FreePort();
        // haproxy's crt takes the certificate and its private key from one file, so both are
        // joined here.
        std::string crt = s.dir.write("server.pem", s.server.certPem + s.server.keyPem);
        std::string ca = s.dir.write("ca.pem", s.root.certPem);
        // Each option adds something a test looks for: the SSL TLV with common name and cipher,
        // the authority, and the checksum.
        std::string options = " send-proxy-v2 proxy-v2-options ssl,cert-cn,ssl-cipher,authority,crc32c\n";
        // Both frontends lead to the same backend. The plain one takes its addresses from the
        // PROXY header it is sent; the TLS one ends the handshake itself, and "verify optional"
        // makes it ask for a client certificate without demanding one. TCP mode passes the payload
        // on unchanged.
        std::string config = "global\n  nbthread 1\n"
                             "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 20s\n  timeout server 20s\n"
                             "frontend plain\n  bind 127.0.0.1:" + std::to_string(s.plainPort) + " accept-proxy\n"
                             "  default_backend reader\n"
                             "frontend tls\n  bind 127.0.0.1:" + std::to_string(s.tlsPort) + " ssl crt " + crt +
                             " ca-file " + ca + " verify optional\n  default_backend reader\n"
                             "backend reader\n  server ours 127.0.0.1:" + std::to_string(s.backend.port()) + options;
        std::string cfg = s.dir.write("haproxy.cfg", config);
        s.errPath = s.dir.path() + "/haproxy.err";
        // With -db haproxy stays in the foreground, so the child process held here is haproxy
        // itself and not a parent that has already exited.
        s.haproxy = std::make_unique<ChildProcess>(std::vector<std::string>{haproxyPath(), "-db", "-f", cfg}, "",
                                                   s.dir.path() + "/haproxy.out", s.errPath);
        // Kept instead of asserted, so that SetUp can fail each test with haproxy's own error
        // output.
        s.listening = WaitForListener(s.plainPort) && WaitForListener(s.tlsPort);
    }
    static void TearDownTestSuite() {
        // The pointer is cleared only after the delete, since handler threads may still go through
        // it while the backend is being destroyed. Without haproxy this deletes null, which does
        // nothing.
        delete state;
        state = nullptr;
    }
    void SetUp() override {
        if (!state) GTEST_SKIP() << "haproxy is not installed";
        ASSERT_TRUE(state->listening) << ReadFile(state->errPath);
    }

    // What the backend read on its last connection, once haproxy answered.
    static Seen lastSeen() {
        // The handler appends from the backend's side, so the copy is made under the lock. With
        // nothing recorded, an invalid verdict carries the reason into the test's message.
        std::lock_guard lock(state->mutex);
        return state->seen.empty() ? Seen{ProxyInvalid{"nothing reached the backend"}, ""} : state->seen.back();
    }

    struct State {
        std::mutex mutex;
        std::vector<Seen> seen;
        TempDir dir;
        Credential root, server, alice;
        int plainPort = 0, tlsPort = 0;
        std::string errPath;
        std::unique_ptr<ChildProcess> haproxy;
        bool listening = false;
        // The backend: haproxy's header through our reader, reading no more
        // than it allows, then the five payload bytes that must follow it.
        // Last, so that its threads end before what they use.
        ScriptedServer backend{[](int fd) {
            ProxyHeaderReader reader;
            // The verdict is fetched anew each round, as feeding the reader may replace the one
            // that "more" points into.
            while (const auto* more = std::get_if<ProxyNeedMore>(&reader.verdict())) {
                std::string piece = ReceiveUpTo(fd, more->mayRead);
                if (piece.empty()) break;
                reader.feed(piece);
            }
            // Braces evaluate left to right: the verdict is copied first, then the payload is
            // read. Since the reader never took more than mayRead, "hello" is still waiting in the
            // socket.
            Seen seen{reader.verdict(), ReceiveUpTo(fd, 5)};
            {
                std::lock_guard lock(state->mutex);
                state->seen.push_back(seen);
            }
            // Sent only after the record is stored: a client that has this answer can rely on
            // lastSeen() showing its own connection.
            SendAll(fd, "seen\n");
        }};
    };
    // Null for the whole suite when haproxy is not installed, which is what SetUp tests.
    static inline State* state = nullptr;
};

TEST_F(HaproxyPeer, AcceptsOurHeadersAndPassesTheirAddressesOn) {
    // Of these values only the server name is compared below, as the authority haproxy passes on.
    ProxyTls tls;
    tls.version = "TLSv1.3";
    tls.cipher = "TLS_AES_128_GCM_SHA256";
    tls.serverName = "a.example";
    tls.commonName = "alice";
    tls.certOnConnection = tls.certVerified = true;
    // Addresses from the documentation ranges: the loopback connection cannot have them, so they
    // can reach the backend only by way of our header.
    const ProxyAddresses v4{ep("192.0.2.1", 51000), ep("198.51.100.7", 443)};
    const ProxyAddresses v6{ep("2001:db8::1", 40000), ep("2001:db8::2", 8443)};
    const uint16_t fe = static_cast<uint16_t>(state->plainPort);
    // Without addresses haproxy keeps the connection's own: ours to it.
    const struct {
        const char* what;
        std::string header;
        std::optional<ProxyAddresses> passed;  // source port 0: any
        // Empty for version 1, which has no TLVs, and for LOCAL, where none is expected although
        // tls was given.
        std::string authority;
    } cases[] = {
        {"v1 TCP4", ProxyHeaderV1(v4), v4, ""},
        {"v1 TCP6", ProxyHeaderV1(v6), v6, ""},
        {"v1 UNKNOWN", ProxyHeaderV1(std::nullopt), ProxyAddresses{ep("127.0.0.1", 0), ep("127.0.0.1", fe)}, ""},
        {"v2 TCP4", ProxyHeaderV2(v4, std::nullopt), v4, ""},
        {"v2 TCP4 with TLS", ProxyHeaderV2(v4, tls), v4, "a.example"},
        {"v2 TCP6 with TLS", ProxyHeaderV2(v6, tls), v6, "a.example"},
        {"v2 LOCAL", ProxyHeaderV2(std::nullopt, tls), ProxyAddresses{ep("127.0.0.1", 0), ep("127.0.0.1", fe)}, ""},
    };
    for (const auto& c : cases) {
        int fd = ConnectTo("127.0.0.1", state->plainPort);
        ASSERT_GE(fd, 0);
        // Header and payload go out together, so haproxy must find the header's exact end for the
        // backend to read "hello" and nothing else.
        ASSERT_TRUE(SendAll(fd, c.header + "hello"));
        std::string answer = ReceiveAll(fd);
        close(fd);
        ASSERT_EQ(answer, "seen\n") << c.what << ": " << ReadFile(state->errPath);
        Seen seen = lastSeen();
        ASSERT_TRUE(std::holds_alternative<ProxyHeader>(seen.verdict))
            << c.what << ": " << std::get<ProxyInvalid>(seen.verdict).reason;
        const ProxyHeader& h = std::get<ProxyHeader>(seen.verdict);
        EXPECT_EQ(seen.payload, "hello") << c.what;
        ASSERT_TRUE(h.addresses) << c.what;
        ProxyAddresses got = *h.addresses;
        if (c.passed->source.port() == 0) got.source.port(0);
        EXPECT_EQ(got, *c.passed) << c.what;
        std::string authority;
        bool crc = false;
        for (const ProxyTlv& tlv : h.tlvs) {
            if (tlv.type == kPp2TypeAuthority) authority = tlv.value;
            crc = crc || tlv.type == kPp2TypeCrc32c;
        }
        EXPECT_EQ(authority, c.authority) << c.what;
        EXPECT_TRUE(crc) << c.what << ": haproxy's checksum, checked by our reader";
    }
}

TEST_F(HaproxyPeer, ItsSslTlvReadsBackAsTheHandshakeSettled) {
    std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // The certificate comes from the same root that haproxy was given as ca-file, so it should
    // count as verified.
    ASSERT_EQ(SSL_CTX_use_certificate(ctx.get(), state->alice.cert.get()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), state->alice.key.get()), 1);
    TlsClient client(ctx.get(), state->tlsPort, "a.example");
    ASSERT_TRUE(client.handshook()) << client.error();
    ASSERT_TRUE(client.send("hello"));
    ASSERT_EQ(client.receive(5), "seen\n") << ReadFile(state->errPath);

    Seen seen = lastSeen();
    ASSERT_TRUE(std::holds_alternative<ProxyHeader>(seen.verdict)) << std::get<ProxyInvalid>(seen.verdict).reason;
    EXPECT_EQ(seen.payload, "hello");
    auto tls = DecodeProxyTls(std::get<ProxyHeader>(seen.verdict).tlvs);
    ASSERT_TRUE(tls);
    // Version and cipher are taken from the client's end of the same handshake, so the test holds
    // whatever the two sides agree on.
    EXPECT_EQ(tls->version, SSL_get_version(client.ssl()));
    EXPECT_EQ(tls->cipher, SSL_get_cipher_name(client.ssl()));
    EXPECT_EQ(tls->serverName, "a.example");
    EXPECT_EQ(tls->commonName, "alice");
    // A full handshake that presents the certificate sets both flags, on this connection and in
    // its session.
    EXPECT_TRUE(tls->certOnConnection);
    EXPECT_TRUE(tls->certInSession);
    EXPECT_TRUE(tls->certVerified);
}

}  // namespace
}  // namespace halvorine
