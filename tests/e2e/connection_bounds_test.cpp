// The bounds an operator sets on a tunnel's connections, on the real binary:
// idle-timeout reclaims a connection that moves nothing, max-connections
// keeps the clients beyond it waiting in the accept queue until a slot frees,
// and the two together serve real clients while a flood holds every slot.
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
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

// An echoing backend that tells the most connections it had at once. It
// counts at each accept the connections of its own that the kernel still
// holds established: the tunnel closes a backend connection before it gives
// up the slot and dials again, so its end has arrived by then, however late
// the thread serving it reads that end.
class CountingEcho {
public:
    int port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    int most() {
        std::lock_guard lock(mutex_);
        return most_;
    }

private:
    static bool established(int fd) {
        tcp_info info{};
        socklen_t size = sizeof info;
        return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_ESTABLISHED;
    }

    void serve(int fd) {
        {
            std::lock_guard lock(mutex_);
            open_.insert(fd);
            int now = static_cast<int>(std::count_if(open_.begin(), open_.end(), established));
            most_ = std::max(most_, now);
        }
        EchoScript(fd);
        std::lock_guard lock(mutex_);
        open_.erase(fd);
    }

    std::mutex mutex_;
    std::set<int> open_;
    int most_ = 0;
    ScriptedServer server_{[this](int fd) { serve(fd); }};
};

// The connection's end as the client sees it: true once the peer closed (in
// order or with a reset), false when nothing came in 20 s.
bool peerClosed(int fd) {
    char byte;
    for (;;) {
        ssize_t n = recv(fd, &byte, 1, 0);
        if (n == 0) return true;
        if (n < 0) return errno == ECONNRESET || errno == EPIPE;
    }
}

class ConnectionBounds : public ::testing::Test {
protected:
    // A plain tunnel with the connection log, to backend, with the given
    // keys added to its listening side and to the tunnel itself.
    std::string config(int backend, const json& listen, const json& tunnel, int metrics = 0) {
        json l = {{"address", "127.0.0.1"}, {"port", port}};
        l.update(listen);
        json t = {{"listen", l}, {"connect", {{"address", "127.0.0.1"}, {"port", backend}, {"timeout", 5}}}};
        t.update(tunnel);
        json c = {{"log", "connections"}, {"tunnels", json::array({t})}};
        if (metrics) c["metrics"] = "127.0.0.1:" + std::to_string(metrics);
        return dir.write("tunnels.json", c.dump(1));
    }

    void start(int to, const json& listen, const json& tunnel, int metrics = 0) {
        backend = to;
        daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"--foreground", "--mono", "--config", config(to, listen, tunnel, metrics)});
        ASSERT_TRUE(daemon->waitStarted()) << daemon->err();
        ASSERT_TRUE(WaitForListener(port));
        descriptors = OpenDescriptors(daemon->pid());
    }

    // The clients waiting in the tunnel's accept queue.
    int waiting() const {
        for (const ListeningSocket& socket : ListeningSockets()) {
            if (socket.port == port) return socket.acceptQueue;
        }
        return -1;
    }

    // The line of a tunnel's series in a scrape of the metrics on port, from
    // the value on; empty when it is not there.
    std::string series(int metrics, const std::string& name, const std::string& labels = "") const {
        int fd = ConnectTo("127.0.0.1", metrics);
        SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer = ReceiveAll(fd);
        close(fd);
        std::string line = name + "{tunnel=\"<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:" +
                           std::to_string(backend) + ">\"" + labels + "} ";
        size_t at = answer.find("\n" + line);
        if (at == std::string::npos) return "";
        at += 1 + line.size();
        return answer.substr(at, answer.find('\n', at) - at);
    }

    bool waitFor(const std::function<bool()>& condition) const {
        for (int i = 0; i < 400; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    }

    TempDir dir;
    int port = FreePort();
    int backend = 0;
    int descriptors = 0;
    std::unique_ptr<DaemonProcess> daemon;
};

// The client sends until everything on the way is full, then ends its
// stream in order: neither direction can move a byte again, and nothing of
// the relay's own would ever end it. The idle limit does, as a relay end:
// both connections close, the backend's after its linger.
TEST_F(ConnectionBounds, IdleTimeoutReclaimsAClientThatClosedBehindABackendThatNeverReads) {
    std::atomic<bool> done{false};
    ScriptedServer deaf([&](int) {
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(50ms);
    });
    start(deaf.port(), json::object(), {{"idle-timeout", 1}});
    int fd = ConnectTo("127.0.0.1", port);
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::string chunk = RandomBytes(64 * 1024);
    while (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
    shutdown(fd, SHUT_WR);
    EXPECT_TRUE(daemon->waitForErr(" end=idle")) << daemon->err();
    EXPECT_TRUE(peerClosed(fd));
    close(fd);
    EXPECT_TRUE(waitFor([&] { return OpenDescriptors(daemon->pid()) <= descriptors; })) << "the connections were kept";
    EXPECT_EQ(daemon->countInErr(" end=idle"), 1) << daemon->err();
    EXPECT_EQ(daemon->countInErr("WARNING"), 0) << daemon->err();
    done = true;
}

// On a TLS listening side the same end closes the client's connection with
// its close_notify, as every relay end does.
TEST_F(ConnectionBounds, IdleTimeoutEndsASilentTlsClientWithACloseNotify) {
    ScriptedServer echo(EchoScript);
    const TestCredentials& c = TestCredentials::Get();
    json certs = json::array({{{"cert", c.Path("ec.pem")}, {"key", c.Path("ec.key")}}});
    start(echo.port(), {{"certs", certs}}, {{"idle-timeout", 1}});
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    TlsClient client(ctx.get(), port);
    ASSERT_TRUE(client.handshook()) << client.error();
    ASSERT_TRUE(client.echoes("hello"));
    EXPECT_TRUE(client.endsWithCloseNotify());
    EXPECT_TRUE(daemon->waitForErr(" end=idle")) << daemon->err();
}

// A connection that keeps talking, if slowly, is not idle: only silence
// counts.
TEST_F(ConnectionBounds, IdleTimeoutLeavesATalkingConnectionAlone) {
    ScriptedServer echo(EchoScript);
    start(echo.port(), json::object(), {{"idle-timeout", 1}});
    int fd = ConnectTo("127.0.0.1", port);
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(Exchange(fd, "tick", 4), "tick") << i;
        std::this_thread::sleep_for(400ms);
    }
    EXPECT_EQ(daemon->countInErr(" end="), 0) << daemon->err();
    close(fd);
    EXPECT_TRUE(daemon->waitForErr(" end=client-closed")) << daemon->err();
}

// With two slots taken, a third client waits in the accept queue, neither
// refused nor reset and with no backend connection, and is served as soon
// as one of the two leaves.
TEST_F(ConnectionBounds, AClientBeyondTheLimitWaitsInTheAcceptQueueUntilASlotFrees) {
    ScriptedServer echo(EchoScript);
    start(echo.port(), {{"max-connections", 2}}, json::object());
    int first = ConnectTo("127.0.0.1", port), second = ConnectTo("127.0.0.1", port);
    ASSERT_EQ(Exchange(first, "one", 3), "one");
    ASSERT_EQ(Exchange(second, "two", 3), "two");
    int third = ConnectTo("127.0.0.1", port);
    ASSERT_GE(third, 0);
    ASSERT_TRUE(SendAll(third, "three"));
    EXPECT_TRUE(waitFor([&] { return waiting() == 1; })) << waiting();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(echo.accepted(), 2);
    EXPECT_EQ(daemon->countInErr(" end="), 0) << daemon->err();

    close(first);
    EXPECT_EQ(ReceiveUpTo(third, 5), "three");
    EXPECT_EQ(echo.accepted(), 3);
    EXPECT_EQ(waiting(), 0);
    close(second);
    close(third);
}

// A flood of idle connections takes every slot; the clients behind it wait
// and are served once the idle limit has reclaimed the flood (and then each
// other, as they stay silent after their answer), and the backend never has
// more connections from the tunnel than the limit.
TEST_F(ConnectionBounds, ClientsAreServedWhileAFloodOfIdleConnectionsHoldsTheSlots) {
    constexpr int kSlots = 3, kFlood = 3, kClients = 6;
    CountingEcho echo;
    int metrics = FreePort();
    start(echo.port(), {{"max-connections", kSlots}}, {{"idle-timeout", 1}}, metrics);
    std::vector<int> flood;
    for (int i = 0; i < kFlood; ++i) flood.push_back(ConnectTo("127.0.0.1", port));
    ASSERT_TRUE(waitFor([&] { return echo.accepted() == kFlood; })) << echo.accepted();

    std::vector<std::thread> clients;
    std::atomic<int> served{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            int fd = ConnectTo("127.0.0.1", port);
            std::string ping = "ping " + std::to_string(i);
            if (SendAll(fd, ping) && ReceiveUpTo(fd, ping.size()) == ping) ++served;
            // Silent from here on: reclaimed in turn, which frees the slot.
            peerClosed(fd);
            close(fd);
        });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(served, kClients);
    EXPECT_EQ(echo.most(), kSlots);
    EXPECT_EQ(echo.accepted(), kFlood + kClients);
    for (int fd : flood) {
        EXPECT_TRUE(peerClosed(fd));
        close(fd);
    }
    EXPECT_TRUE(waitFor([&] { return series(metrics, "halvorine_connections_active") == "0"; }));
    EXPECT_EQ(series(metrics, "halvorine_connections_ended_total", ",reason=\"idle\""),
              std::to_string(kFlood + kClients));
    EXPECT_EQ(series(metrics, "halvorine_connections_limit"), std::to_string(kSlots));
    EXPECT_GE(std::stoi("0" + series(metrics, "halvorine_connections_limit_waits_total")), 1);
    EXPECT_TRUE(daemon->waitForErr(" end=idle")) << daemon->err();
}

// Before any tunnel listens, in the foreground, in the launcher and in a
// daemon process handed such a record; a value that is no integer is the
// reader's error as for every number.
TEST_F(ConnectionBounds, ABoundBelowOneEndsTheStartBeforeAnythingListens) {
    ScriptedServer echo(EchoScript);
    std::string label = "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:" + std::to_string(echo.port()) + ">";
    struct Case {
        json listen, tunnel;
        const char* error;
    } cases[] = {
        {{{"max-connections", 0}}, json::object(), "Invalid max-connections: 0"},
        {{{"max-connections", -5}}, json::object(), "Invalid max-connections: -5"},
        {json::object(), {{"idle-timeout", 0}}, "Invalid idle-timeout: 0"},
        {json::object(), {{"idle-timeout", -2147483648}}, "Invalid idle-timeout: -2147483648"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> modes[] = {{"--foreground"}, {}, {"--daemon"}};
        for (const std::vector<std::string>& mode : modes) {
            std::vector<std::string> args = mode;
            // The daemon process removes the file it was handed.
            args.insert(args.end(), {"--mono", "--config", config(echo.port(), c.listen, c.tunnel)});
            RunResult r = RunHalvorine(args);
            EXPECT_EQ(r.status, 2) << c.error << r.err;
            EXPECT_NE(r.err.find("ABORTED: Tunnel " + label + " listen settings is invalid.\n         Error: " +
                                 c.error + ".\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("Start successfully"), std::string::npos) << r.err;
        }
    }
    RunResult fraction = RunHalvorine({"--foreground", "--mono", "--config",
                                       config(echo.port(), json::object(), {{"idle-timeout", 1.5}})});
    EXPECT_EQ(fraction.status, 3) << fraction.err;
    EXPECT_NE(fraction.err.find("cannot unmarshal number 1.5 into field tunnels[0].idle-timeout of type integer"),
              std::string::npos)
        << fraction.err;
}

}  // namespace
}  // namespace halvorine::test
