// Hostile clients of a TLS listener: whatever a client sends instead of a
// proper handshake, only its own connection ends, without a word from the
// daemon, while a connection already open through the same tunnel goes on
// and new ones are served.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/openssl_credentials.h"
#include "support/proc_stats.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A certificate from a CA that no tunnel trusts.
struct Stranger {
    TempDir dir;
    std::string cert, key;
    Stranger() {
        OpenSsl({"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", "root.key"}, dir.path());
        OpenSsl({"req", "-x509", "-new", "-key", "root.key", "-subj", "/CN=stranger root", "-days", "2", "-out",
                 "root.pem"},
                dir.path());
        OpenSsl({"ecparam", "-genkey", "-name", "prime256v1", "-noout", "-out", "leaf.key"}, dir.path());
        OpenSsl({"req", "-new", "-key", "leaf.key", "-subj", "/CN=stranger", "-out", "leaf.csr"}, dir.path());
        OpenSsl({"x509", "-req", "-in", "leaf.csr", "-CA", "root.pem", "-CAkey", "root.key", "-set_serial", "7",
                 "-days", "2", "-out", "leaf.pem"},
                dir.path());
        cert = dir.path() + "/leaf.pem";
        key = dir.path() + "/leaf.key";
    }
};

json pair(const std::string& name) {
    const TestCredentials& c = TestCredentials::Get();
    return {{"cert", name + ".pem"}, {"key", name + ".key"}, {"cert_pem", c.Text(name + ".pem")},
            {"key_pem", c.Text(name + ".key")}};
}
json items(const std::string& file) {
    return json::array({{{"cert", file}, {"cert_pem", TestCredentials::Get().Text(file)}}});
}

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

Ctx clientContext(const std::string& cert = "", const std::string& key = "", int maxVersion = 0) {
    Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!cert.empty()) {
        SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM);
    }
    if (maxVersion) SSL_CTX_set_max_proto_version(ctx.get(), maxVersion);
    return ctx;
}

// The first bytes of a TLS handshake: a ClientHello, made in memory.
std::string clientHello() {
    Ctx ctx = clientContext();
    SSL* ssl = SSL_new(ctx.get());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_connect(ssl);
    char* data = nullptr;
    long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<size_t>(n));
    SSL_free(ssl);
    return hello;
}

// True once the daemon has closed fd: an end of stream or a reset, after
// whatever alert it sent first.
bool closedByPeer(int fd, std::chrono::seconds limit = 20s) {
    char buffer[4096];
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

class HostileTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { stranger = new Stranger; }
    static void TearDownTestSuite() { delete stranger; }

    void SetUp() override {
        open = FreePort();
        verified = FreePort();
        pinned = FreePort();
        json connect = {{"address", "127.0.0.1"}, {"port", backend.port()}, {"timeout", 5}};
        json tunnels = json::array();
        tunnels.push_back({{"listen", {{"address", "127.0.0.1"}, {"port", open}, {"certs", {pair("ec")}}}},
                           {"connect", connect}});
        tunnels.push_back({{"listen",
                            {{"address", "127.0.0.1"}, {"port", verified}, {"certs", {pair("ec")}},
                             {"client-auth", "required"}, {"ca", {"ca.pem"}}, {"ca_pem", items("ca.pem")}}},
                           {"connect", connect}});
        tunnels.push_back({{"listen",
                            {{"address", "127.0.0.1"}, {"port", pinned}, {"certs", {pair("ec")}},
                             {"client-auth", "any"}, {"client-verify", "cert"}, {"ca", {"ec.pem"}},
                             {"ca_pem", items("ec.pem")}}},
                           {"connect", connect}});
        std::string config = dir.write("tunnels.json", json{{"tunnels", tunnels}}.dump(1));
        daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{"--daemon", "--config", config, "--mono"});
        ASSERT_TRUE(daemon->waitStarted()) << daemon->err();
        for (int port : {open, verified, pinned}) ASSERT_TRUE(WaitForListener(port)) << daemon->err();
    }

    // A client that the tunnel on port admits.
    Ctx goodContext(int port) const {
        const TestCredentials& c = TestCredentials::Get();
        if (port == verified) return clientContext(c.Path("rsa.pem"), c.Path("rsa.key"));
        if (port == pinned) return clientContext(c.Path("ec.pem"), c.Path("ec.key"));
        return clientContext();
    }

    // Runs hostile against the tunnel on port with a bystander connection
    // open beside it, and checks that only the hostile connection suffered.
    void expectOnlyItsOwnConnectionEnds(int port, const std::function<void()>& hostile) {
        Ctx good = goodContext(port);
        TlsClient bystander(good.get(), port);
        ASSERT_TRUE(bystander.handshook());
        ASSERT_TRUE(bystander.echoes("before"));
        hostile();
        EXPECT_TRUE(bystander.echoes("after")) << daemon->err();
        TlsClient fresh(good.get(), port);
        EXPECT_TRUE(fresh.handshook() && fresh.echoes("new")) << daemon->err();
        EXPECT_TRUE(daemon->running());
        EXPECT_EQ(daemon->err(), "SUCCESS: Start successfully.\n");
    }

    static Stranger* stranger;
    ScriptedServer backend{EchoScript};
    TempDir dir;
    int open = 0, verified = 0, pinned = 0;
    std::unique_ptr<DaemonProcess> daemon;
};
Stranger* HostileTls::stranger = nullptr;

// Bytes that are not a whole ClientHello, each on a connection of its own.
TEST_F(HostileTls, WhatIsNotAClientHelloEndsOnlyItsConnection) {
    std::string hello = clientHello();
    ASSERT_GT(hello.size(), 40u);
    // A ClientHello that claims 16 MB, followed by records that never end it.
    std::string endless = std::string("\x16\x03\x01\x40\x00", 5) + "\x01\xff\xff\xff" + std::string(0x4000 - 4, 'B');
    for (int i = 1; i < 64; ++i) endless += std::string("\x16\x03\x01\x40\x00", 5) + std::string(0x4000, 'C');
    const struct {
        const char* name;
        std::string bytes;
        bool thenEnd;  // the client ends its stream after them
    } cases[] = {
        {"garbage", "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + RandomBytes(4096), false},
        {"a record longer than any TLS record may be", std::string("\x16\x03\x01\xff\xff", 5) + std::string(4096, 'A'),
         false},
        {"a ClientHello of 16 MB", endless, false},
        {"half a ClientHello", hello.substr(0, hello.size() / 2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectOnlyItsOwnConnectionEnds(open, [&] {
            int fd = ConnectTo("127.0.0.1", open);
            SendAll(fd, c.bytes);
            if (c.thenEnd) shutdown(fd, SHUT_WR);
            EXPECT_TRUE(closedByPeer(fd));
            close(fd);
        });
    }
}

TEST_F(HostileTls, ClientsThatStopMidHandshakeHoldUpNoOtherConnection) {
    std::string hello = clientHello();
    const int before = OpenDescriptors(daemon->pid());
    std::vector<int> stalled;
    expectOnlyItsOwnConnectionEnds(open, [&] {
        // More than there are event loops, so that every loop has one.
        for (int i = 0; i < 40; ++i) {
            int fd = ConnectTo("127.0.0.1", open);
            SendAll(fd, hello.substr(0, static_cast<size_t>(i) % hello.size()));
            stalled.push_back(fd);
        }
    });
    for (int fd : stalled) close(fd);
    // When they finally go, the daemon lets go of them and their backends.
    int now = -1;
    for (int i = 0; i < 400 && (now = OpenDescriptors(daemon->pid())) > before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_LE(now, before);
}

TEST_F(HostileTls, RenegotiationIsRefused) {
    expectOnlyItsOwnConnectionEnds(open, [&] {
        Ctx tls12 = clientContext("", "", TLS1_2_VERSION);
        TlsClient client(tls12.get(), open);
        ASSERT_TRUE(client.handshook());
        ASSERT_TRUE(client.echoes("hello"));
        ASSERT_EQ(SSL_renegotiate(client.ssl()), 1);
        // The new ClientHello goes out; the answer is a refusal, which ends
        // the connection, never a second handshake.
        EXPECT_NE(SSL_do_handshake(client.ssl()), 1);
        ERR_clear_error();
        EXPECT_FALSE(client.echoes("again"));
    });
}

// A certificate from a CA the tunnel does not trust, and one signed by the
// trusted CA that is not the pinned certificate.
TEST_F(HostileTls, AClientCertificateTheTunnelRefusesEndsOnlyThatConnection) {
    const TestCredentials& c = TestCredentials::Get();
    const struct {
        const char* name;
        int port;
        std::string cert, key;
    } cases[] = {
        {"unknown CA", verified, stranger->cert, stranger->key},
        {"trusted CA, not pinned", pinned, c.Path("rsa.pem"), c.Path("rsa.key")},
        {"unknown CA, not pinned", pinned, stranger->cert, stranger->key},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        expectOnlyItsOwnConnectionEnds(k.port, [&] {
            Ctx refused = clientContext(k.cert, k.key);
            TlsClient client(refused.get(), k.port);
            EXPECT_FALSE(client.handshook() && client.echoes("let me in"));
        });
    }
}

}  // namespace
}  // namespace halvorine::test
