// A backend that stops reading holds its direction in a write; a client that
// resets its connection meanwhile is noticed all the same: the daemon closes
// the backend connection and lets go of every descriptor of the pair, while
// the backend still holds its end. (The backend cannot see that close: the
// end of stream waits behind the data it does not read.) For a plain tunnel,
// whose streaming direction splices, and a TLS listener.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

// Reads nothing, and keeps each connection until the test ends (30 s at
// most).
class DeafBackend {
public:
    ~DeafBackend() { done_ = true; }
    int port() const { return server_.port(); }

private:
    std::atomic<bool> done_{false};
    ScriptedServer server_{[this](int) {
        for (int i = 0; i < 300 && !done_; ++i) std::this_thread::sleep_for(100ms);
    }};
};

// Sends through a blocking socket whose sends time out after 1 s, until one
// does: the tunnel and the backend hold all they can.
void fillPlain(int fd) {
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string chunk = RandomBytes(64 * 1024);
    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
}

void fillTls(int fd, SSL* ssl) {
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string chunk = RandomBytes(16 * 1024);
    while (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) > 0) {
    }
    ERR_clear_error();
}

// Closes with a reset instead of an orderly end.
void resetAndClose(int fd) {
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

class BackpressureClientReset : public ::testing::Test {
protected:
    void start(const json& listen, int backendPort = 0) {
        json connect = {{"address", "127.0.0.1"}, {"port", backendPort ? backendPort : backend.port()}, {"timeout", 5}};
        json tunnel = {{"listen", listen}, {"connect", connect}};
        std::string config = dir.write("tunnels.json", json{{"tunnels", json::array({tunnel})}}.dump(1));
        daemon = std::make_unique<DaemonProcess>(std::vector<std::string>{"--daemon", "--config", config, "--mono"});
        ASSERT_TRUE(daemon->waitStarted()) << daemon->err();
        ASSERT_TRUE(WaitForListener(port));
        descriptors = OpenDescriptors(daemon->pid());
    }

    // The client's and the backend's connection go, the backend's after the
    // closing linger of 5 s.
    void expectReclaimed() {
        int now = -1;
        for (int i = 0; i < 400 && (now = OpenDescriptors(daemon->pid())) > descriptors; ++i)
            std::this_thread::sleep_for(50ms);
        EXPECT_LE(now, descriptors) << "the connections were kept";
        EXPECT_TRUE(daemon->running());
        EXPECT_EQ(daemon->countInErr("WARNING"), 0) << daemon->err();
    }

    static json tlsListen(int port) {
        const TestCredentials& c = TestCredentials::Get();
        json certs = json::array({{{"cert", "ec.pem"}, {"key", "ec.key"}, {"cert_pem", c.Text("ec.pem")},
                                   {"key_pem", c.Text("ec.key")}}});
        return {{"address", "127.0.0.1"}, {"port", port}, {"certs", certs}};
    }

    DeafBackend backend;
    TempDir dir;
    int port = FreePort();
    int descriptors = 0;
    std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(BackpressureClientReset, APlainClientThatResetsWhileItsWriteWaitsIsReclaimed) {
    start({{"address", "127.0.0.1"}, {"port", port}});
    int fd = ConnectTo("127.0.0.1", port);
    fillPlain(fd);
    EXPECT_GE(OpenDescriptors(daemon->pid()), descriptors + 2);
    resetAndClose(fd);
    expectReclaimed();
}

TEST_F(BackpressureClientReset, ATlsClientThatResetsWhileItsWriteWaitsIsReclaimed) {
    start(tlsListen(port));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    TlsClient client(ctx.get(), port);
    ASSERT_TRUE(client.handshook()) << client.error();
    fillTls(client.fd(), client.ssl());
    EXPECT_GE(OpenDescriptors(daemon->pid()), descriptors + 2);
    client.reset();
    expectReclaimed();
}

// The other way round: a TLS client that reads nothing after its handshake,
// and a backend that sends until it stalls, then resets.
TEST_F(BackpressureClientReset, ABackendThatResetsWhileTheWriteToATlsClientWaitsIsReclaimed) {
    std::atomic<bool> reset{false};
    ScriptedServer flooding([&](int fd) {
        fillPlain(fd);
        for (int i = 0; i < 300 && !reset; ++i) std::this_thread::sleep_for(100ms);
        linger abort{1, 0};  // the server's close then resets
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    });
    start(tlsListen(port), flooding.port());
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    TlsClient client(ctx.get(), port);
    ASSERT_TRUE(client.handshook()) << client.error();
    std::this_thread::sleep_for(3s);  // the backend fills everything on the way
    EXPECT_GE(OpenDescriptors(daemon->pid()), descriptors + 2);
    reset = true;
    expectReclaimed();
}

}  // namespace
}  // namespace halvorine::test
