// The PROXY protocol in the engine: the header a tunnel sends its backend
// (first, before any relayed byte, inside TLS for a TLS backend, with the
// client's TLS details in version 2), and the header it reads from its
// clients (before anything else, never past its end, refused silently and
// without a backend connection when it is not valid in time).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "support/capture_stderr.h"
#include "support/loopback.h"
#include "support/pki.h"
#include "support/proxy_tls.h"
#include "support/tls_peer.h"
#include "tunnel/listener.h"
#include "tunnel/net/event_loops.h"
#include "tunnel/proxy/proxy_header.h"
#include "tunnel/relay/relay.h"
#include "tunnel/telemetry/reports.h"
#include "tunnel/tls/tls_context.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

tcp::endpoint ep(const char* address, uint16_t port) { return tcp::endpoint(make_address(address), port); }

tcp::endpoint localOf(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return tcp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

// What the backend read on one connection: the header (by our reader, which
// reads no further than it allows) and the five payload bytes after it.
struct Seen {
    ProxyVerdict verdict;
    std::string payload;
};

class ProxyProtocol : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        root = new test::Credential(test::MakeRoot("proxy root"));
        server = new test::Credential(test::MakeLeaf(*root, "server"));
        alice = new test::Credential(test::MakeLeaf(*root, "alice"));
    }
    static void TearDownTestSuite() {
        delete alice;
        delete server;
        delete root;
    }

    Tunnel plainTunnel() const {
        Tunnel t;
        t.Listen.Addr = "127.0.0.1";
        t.Listen.Port = test::FreePort();
        t.Connect.Addr = "127.0.0.1";
        t.Connect.Port = backend.port();
        t.Connect.Timeout = 5;
        return t;
    }
    Tunnel tlsTunnel(const std::string& clientAuth) const {
        Tunnel t = plainTunnel();
        t.Listen.Certs = std::vector<CertKeyPair>{{"server.pem", "server.key", server->certPem, server->keyPem, ""}};
        t.Listen.ClientAuth = clientAuth;
        t.Listen.CADatas = std::vector<CertItem>{{"ca.pem", root->certPem}};
        return t;
    }

    void start(const Tunnel& tunnel, Clock::duration handshakeLimit = kClientHandshakeLimit) {
        StartFailed failed = [](const Tunnel&, StartFailure, const Error& error) { ADD_FAILURE() << error.text; };
        asio::co_spawn(loops.at(0), initTunnel(tunnel, loops, failed, Reports{.mono = true}, handshakeLimit),
                       RethrowUnexpected{});
        ASSERT_TRUE(test::WaitForListener(tunnel.Listen.Port));
    }

    Seen lastSeen() {
        std::lock_guard lock(mutex);
        return seen.empty() ? Seen{ProxyInvalid{"nothing reached the backend"}, ""} : seen.back();
    }

    static SslCtxPtr clientCtx(const test::Credential* cred) {
        SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
        if (cred) SSL_CTX_use_cert_and_key(ctx.get(), cred->cert.get(), cred->key.get(), nullptr, 1);
        return ctx;
    }

    static inline test::Credential *root = nullptr, *server = nullptr, *alice = nullptr;
    test::CaptureStderr err;
    std::mutex mutex;
    std::vector<Seen> seen;
    test::ScriptedServer backend{[this](int fd) {
        ProxyHeaderReader reader;
        while (const auto* more = std::get_if<ProxyNeedMore>(&reader.verdict())) {
            std::string piece = test::ReceiveUpTo(fd, more->mayRead);
            if (piece.empty()) break;
            reader.feed(piece);
        }
        Seen s{reader.verdict(), test::ReceiveUpTo(fd, 5)};
        {
            std::lock_guard lock(mutex);
            seen.push_back(s);
        }
        test::SendAll(fd, "seen\n");
    }};
    EventLoops loops{2};

public:
    ProxyProtocol() { loops.start(); }
};

const ProxyHeader& headerOf(const Seen& s) {
    static const ProxyHeader none;
    if (const auto* invalid = std::get_if<ProxyInvalid>(&s.verdict)) ADD_FAILURE() << invalid->reason;
    const auto* h = std::get_if<ProxyHeader>(&s.verdict);
    return h ? *h : none;
}

// The client's address and the one it connected to, then the relayed bytes.
TEST_F(ProxyProtocol, ThePlainBackendReadsTheHeaderOfItsVersionBeforeTheRelayedBytes) {
    for (int version : {1, 2}) {
        SCOPED_TRACE(version);
        Tunnel t = plainTunnel();
        t.Connect.ProxyProtocol = version;
        start(t);
        int fd = test::ConnectTo("127.0.0.1", t.Listen.Port);
        ASSERT_TRUE(test::SendAll(fd, "hello"));
        EXPECT_EQ(test::ReceiveUpTo(fd, 5), "seen\n");
        tcp::endpoint client = localOf(fd);
        close(fd);
        Seen s = lastSeen();
        const ProxyHeader& h = headerOf(s);
        EXPECT_EQ(h.version, version);
        EXPECT_EQ(h.addresses, (ProxyAddresses{client, ep("127.0.0.1", static_cast<uint16_t>(t.Listen.Port))}));
        EXPECT_TRUE(h.tlvs.empty()) << "a plain listening side has no TLS to tell";
        EXPECT_EQ(s.payload, "hello");
    }
    EXPECT_EQ(err.text(), "");
}

// The echo sends back what arrived inside TLS: the header, then the bytes.
TEST_F(ProxyProtocol, ATlsBackendGetsTheHeaderInsideTls) {
    SslCtxPtr serverCtx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_cert_and_key(serverCtx.get(), server->cert.get(), server->key.get(), nullptr, 1);
    test::TlsEchoServer tlsBackend(serverCtx.get());
    Tunnel t = plainTunnel();
    t.Connect.Port = tlsBackend.port();
    t.Connect.ConnectTLS = true;
    t.Connect.ServerVerify = "skip";
    t.Connect.ProxyProtocol = 1;
    start(t);
    int fd = test::ConnectTo("127.0.0.1", t.Listen.Port);
    std::string expected =
        ProxyHeaderV1(ProxyAddresses{localOf(fd), ep("127.0.0.1", static_cast<uint16_t>(t.Listen.Port))}) + "hello";
    EXPECT_EQ(test::Exchange(fd, "hello", expected.size()), expected);
    close(fd);
    EXPECT_EQ(tlsBackend.handshakes(), 1);
}

// Version 2 over a TLS listening side: what the client's handshake settled.
// A certificate counts as verified only where the side checks it.
TEST_F(ProxyProtocol, VersionTwoCarriesTheClientsTlsDetails) {
    const struct {
        const char* clientAuth;
        bool sendsCert;
        bool verified;
    } cases[] = {{"required", true, true}, {"request", true, false}, {"optional", false, false}, {"", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clientAuth);
        Tunnel t = tlsTunnel(c.clientAuth);
        t.Connect.ProxyProtocol = 2;
        start(t);
        SslCtxPtr ctx = clientCtx(c.sendsCert ? alice : nullptr);
        test::TlsClient client(ctx.get(), t.Listen.Port, "a.example");
        ASSERT_TRUE(client.handshook()) << client.error();
        ASSERT_TRUE(client.send("hello"));
        EXPECT_EQ(client.receive(5), "seen\n");
        Seen s = lastSeen();
        EXPECT_EQ(s.payload, "hello");
        std::optional<ProxyTls> tls = test::DecodeProxyTls(headerOf(s).tlvs);
        ASSERT_TRUE(tls);
        EXPECT_EQ(tls->version, SSL_get_version(client.ssl()));
        EXPECT_EQ(tls->cipher, SSL_get_cipher_name(client.ssl()));
        EXPECT_EQ(tls->serverName, "a.example");
        EXPECT_EQ(tls->commonName, c.sendsCert ? "alice" : "");
        EXPECT_EQ(tls->certOnConnection, c.sendsCert);
        EXPECT_EQ(tls->certInSession, c.sendsCert);
        EXPECT_EQ(tls->certVerified, c.verified);
    }
}

// The carried addresses go on in the outgoing header; LOCAL and UNKNOWN
// leave the connection's own. Bytes that came with the header, in the same
// write, are relayed, and a header sent a byte at a time is as good.
TEST_F(ProxyProtocol, AListeningSideTakesTheClientsHeaderAndPassesItsAddressesOn) {
    const ProxyAddresses v4{ep("192.0.2.1", 51000), ep("198.51.100.7", 443)};
    const ProxyAddresses v6{ep("2001:db8::1", 40000), ep("2001:db8::2", 8443)};
    const struct {
        const char* what;
        std::string header;
        std::optional<ProxyAddresses> carried;  // none: the socket's own
        bool bytewise;
    } cases[] = {
        {"v1 TCP4", ProxyHeaderV1(v4), v4, false},
        {"v1 TCP6 a byte at a time", ProxyHeaderV1(v6), v6, true},
        {"v1 UNKNOWN", ProxyHeaderV1(std::nullopt), std::nullopt, false},
        {"v2 TCP4 with TLVs", ProxyHeaderV2(v4, ProxyTls{"TLSv1.3", "X", "a.example", "bob", true, true, true}), v4,
         false},
        {"v2 TCP6 a byte at a time", ProxyHeaderV2(v6, std::nullopt), v6, true},
        {"v2 LOCAL", ProxyHeaderV2(std::nullopt, std::nullopt), std::nullopt, false},
    };
    Tunnel t = plainTunnel();
    t.Listen.ProxyProtocol = true;
    t.Connect.ProxyProtocol = 2;
    start(t);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = test::ConnectTo("127.0.0.1", t.Listen.Port);
        if (c.bytewise) {
            for (char byte : c.header) {
                ASSERT_TRUE(test::SendAll(fd, std::string(1, byte)));
                std::this_thread::sleep_for(1ms);
            }
            ASSERT_TRUE(test::SendAll(fd, "hello"));
        } else {
            ASSERT_TRUE(test::SendAll(fd, c.header + "hello"));
        }
        EXPECT_EQ(test::ReceiveUpTo(fd, 5), "seen\n");
        ProxyAddresses own{localOf(fd), ep("127.0.0.1", static_cast<uint16_t>(t.Listen.Port))};
        close(fd);
        Seen s = lastSeen();
        EXPECT_EQ(headerOf(s).addresses, c.carried.value_or(own));
        EXPECT_TRUE(headerOf(s).tlvs.empty()) << "what the client's header carried besides is not passed on";
        EXPECT_EQ(s.payload, "hello");
    }
    EXPECT_EQ(err.text(), "");
}

// The ClientHello sent in the same segment as the header is the start of the
// handshake: the reader leaves it in the socket.
TEST_F(ProxyProtocol, ATlsListenerReadsTheHeaderBeforeTheHandshakeThatFollowsItAtOnce) {
    Tunnel t = tlsTunnel("");
    t.Listen.ProxyProtocol = true;
    t.Connect.ProxyProtocol = 1;
    start(t);
    const ProxyAddresses carried{ep("203.0.113.9", 1234), ep("203.0.113.10", 443)};
    SslCtxPtr ctx = clientCtx(nullptr);
    test::TlsClient client(ctx.get(), t.Listen.Port, "", false);
    // The ClientHello, made into memory first, goes with the header in one
    // write; the handshake then goes on over the socket.
    SSL* ssl = client.ssl();
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    ASSERT_EQ(SSL_connect(ssl), -1);
    char* hello = nullptr;
    long helloLength = BIO_get_mem_data(out, &hello);
    ASSERT_GT(helloLength, 0);
    ASSERT_TRUE(test::SendAll(client.fd(), ProxyHeaderV1(carried) + std::string(hello, static_cast<size_t>(helloLength))));
    BIO* socket = BIO_new_socket(client.fd(), BIO_NOCLOSE);
    SSL_set_bio(ssl, socket, socket);
    ASSERT_EQ(SSL_connect(ssl), 1) << test::OpenSslErrors();
    ASSERT_EQ(SSL_write(ssl, "hello", 5), 5);
    char answer[5] = {};
    EXPECT_EQ(SSL_read(ssl, answer, 5), 5);
    EXPECT_EQ(std::string(answer, 5), "seen\n");
    Seen s = lastSeen();
    EXPECT_EQ(headerOf(s).addresses, carried);
    EXPECT_EQ(s.payload, "hello");
}

// Not a valid header in time: the connection is closed without a word and
// without a backend connection, a stalled one at the handshake's deadline.
TEST_F(ProxyProtocol, AConnectionWithoutAValidHeaderInTimeIsClosedBeforeAnyDial) {
    constexpr auto kLimit = 3s;
    std::string v2Long = std::string(kProxyV2Signature) + "\x21\x11" + "\x13\x88";  // 5000 bytes to come
    const struct {
        const char* what;
        std::string sent;
        bool endsStream;  // else it stays open
        bool atDeadline;  // else refused at once
    } cases[] = {
        {"garbage", "GET / HTTP/1.1\r\n\r\n", false, false},
        {"TLS instead", std::string("\x16\x03\x01\x02\x00\x01", 6), false, false},
        {"v1 with no CRLF in 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x'), false, false},
        {"v2 too long", v2Long, false, false},
        {"v1 cut off", "PROXY TCP4 192.0.2.1 198.51", true, false},
        {"v2 cut off", std::string(kProxyV2Signature).substr(0, 7), true, false},
        {"stalled in the header", "PROXY TCP4 192.0.2.1 ", false, true},
        {"silent", "", false, true},
    };
    Tunnel t = plainTunnel();
    t.Listen.ProxyProtocol = true;
    start(t, kLimit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit counts from the accept, which the daemon may make before
        // this thread sees its connect return, but never before it calls it.
        Clock::time_point connecting = Clock::now();
        int fd = test::ConnectTo("127.0.0.1", t.Listen.Port, 30s);
        Clock::time_point connected = Clock::now();
        ASSERT_TRUE(c.sent.empty() || test::SendAll(fd, c.sent));
        if (c.endsStream) shutdown(fd, SHUT_WR);
        bool eof = false;
        EXPECT_EQ(test::ReceiveAll(fd, &eof), "");
        EXPECT_TRUE(eof);
        close(fd);
        if (c.atDeadline) EXPECT_GE(Clock::now() - connecting, kLimit);
        else EXPECT_LT(Clock::now() - connected, kLimit);
    }
    EXPECT_EQ(backend.accepted(), 0);
    EXPECT_EQ(err.text(), "");
}

}  // namespace
}  // namespace halvorine
