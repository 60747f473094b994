// A TLS peer that sends the first bytes of a record and holds the rest back,
// as any slow network does for a moment and a hostile peer does for ever: the
// daemon waits for the rest without spending CPU, and the other connections
// of the same event loop go on being served meanwhile. The daemon runs on one
// core, so one loop: a loop that spun on the held record would serve no one.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/openssl_credentials.h"
#include "support/pki.h"
#include "support/proc_stats.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

constexpr auto kHold = 2s;
// CPU the daemon may spend while the record is held: a spinning loop spends
// all of the hold.
const long kMostTicks = sysconf(_SC_CLK_TCK) / 4;

// The TLS records that carry data over ssl, made without sending them.
std::string sealed(SSL* ssl, const std::string& data) {
    BIO* socketBio = SSL_get_wbio(ssl);
    BIO_up_ref(socketBio);
    BIO* memory = BIO_new(BIO_s_mem());
    SSL_set0_wbio(ssl, memory);
    EXPECT_EQ(SSL_write(ssl, data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    char* bytes = nullptr;
    long n = BIO_get_mem_data(memory, &bytes);
    std::string records(bytes, static_cast<size_t>(n));
    SSL_set0_wbio(ssl, socketBio);
    return records;
}

// Sends the first bytes of the records for data, holds the rest back for
// kHold while bystander runs, then sends it. The daemon's CPU ticks over the
// hold.
long holdRecordHalfSent(SSL* ssl, int fd, pid_t daemon, const std::string& data,
                        const std::function<void(const std::atomic<bool>&)>& bystander) {
    std::string records = sealed(ssl, data);
    EXPECT_GT(records.size(), 10u);
    EXPECT_TRUE(SendAll(fd, records.substr(0, 10)));
    std::this_thread::sleep_for(100ms);  // the daemon takes the piece in
    long before = CpuTicks(daemon);
    std::atomic<bool> holding{true};
    std::thread other([&] { bystander(holding); });
    std::this_thread::sleep_for(kHold);
    long spent = CpuTicks(daemon) - before;
    holding = false;
    other.join();
    EXPECT_TRUE(SendAll(fd, records.substr(10)));
    return spent;
}

// Round trips on the bystander connection while the record is held: the
// count that came back whole.
int roundTrips(const std::atomic<bool>& holding, const std::function<bool(const std::string&)>& echo) {
    int served = 0;
    for (int i = 0; holding; ++i) {
        std::string message = "bystander " + std::to_string(i) + "\n";
        if (!echo(message)) break;
        ++served;
        std::this_thread::sleep_for(50ms);
    }
    return served;
}

std::unique_ptr<DaemonProcess> startOneLoop(const TempDir& dir, const json& tunnel) {
    std::string config = dir.write("tunnels.json", json{{"tunnels", json::array({tunnel})}}.dump(1));
    return std::make_unique<DaemonProcess>(std::vector<std::string>{"--daemon", "--config", config, "--mono"},
                                           RunOptions{}, std::vector<std::string>{"/usr/bin/taskset", "-c", "0"});
}

std::string receiveTls(SSL* ssl, size_t n) {
    std::string got;
    char buffer[4096];
    while (got.size() < n) {
        int r = SSL_read(ssl, buffer, static_cast<int>(std::min<size_t>(sizeof buffer, n - got.size())));
        if (r <= 0) break;
        got.append(buffer, static_cast<size_t>(r));
    }
    return got;
}

TEST(TlsRecordInPieces, AListenerWaitsForTheRestOfARecordWithoutSpinning) {
    const TestCredentials& c = TestCredentials::Get();
    ScriptedServer backend{EchoScript};
    TempDir dir;
    int port = FreePort();
    json certs = json::array({{{"cert", "ec.pem"}, {"key", "ec.key"}, {"cert_pem", c.Text("ec.pem")},
                               {"key_pem", c.Text("ec.key")}}});
    auto daemon = startOneLoop(dir, {{"listen", {{"address", "127.0.0.1"}, {"port", port}, {"certs", certs}}},
                                     {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}, {"timeout", 5}}}});
    ASSERT_TRUE(daemon->waitStarted()) << daemon->err();
    ASSERT_TRUE(WaitForListener(port));

    Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    TlsClient slow(ctx.get(), port), bystander(ctx.get(), port);
    ASSERT_TRUE(slow.handshook() && bystander.handshook()) << slow.error() << bystander.error();
    ASSERT_EQ(slow.exchange("first\n", 6), "first\n");
    int fd = SSL_get_fd(slow.ssl());
    int served = 0;
    long spent = holdRecordHalfSent(slow.ssl(), fd, daemon->pid(), "held back\n", [&](const std::atomic<bool>& h) {
        served = roundTrips(h, [&](const std::string& m) { return bystander.exchange(m, m.size()) == m; });
    });
    EXPECT_LT(spent, kMostTicks) << "CPU ticks over the " << kHold.count() << " s hold";
    EXPECT_GE(served, 5) << "round trips of the other connection during the hold";
    EXPECT_EQ(receiveTls(slow.ssl(), 10), "held back\n");
    EXPECT_TRUE(daemon->running());
}

TEST(TlsRecordInPieces, ATlsBackendThatHoldsARecordHalfSentCostsNothing) {
    Credential server = MakeSelfSigned("backend");
    Ctx serverCtx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(serverCtx.get(), server.cert.get());
    SSL_CTX_use_PrivateKey(serverCtx.get(), server.key.get());
    std::atomic<pid_t> daemonPid{0};
    std::atomic<int> connections{0};
    // The greeting's second half reaches the client before the script
    // returns from the hold, so the client waits for the figure itself.
    std::promise<long> spentOverHold;
    std::future<long> spent = spentOverHold.get_future();
    std::atomic<int> served{0};
    TempDir dir;
    int port = FreePort();
    auto bystander = [&](const std::atomic<bool>& holding) {
        int fd = ConnectTo("127.0.0.1", port);
        served = roundTrips(holding, [&](const std::string& m) { return Exchange(fd, m, m.size()) == m; });
        close(fd);
    };
    // The first connection gets a greeting whose record arrives in two
    // pieces 2 s apart; every connection is echoed.
    ScriptedServer backend([&](int fd) {
        SSL* ssl = SSL_new(serverCtx.get());
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (connections++ == 0)
                spentOverHold.set_value(holdRecordHalfSent(ssl, fd, daemonPid, "greeting\n", bystander));
            char buffer[4096];
            for (int n; (n = SSL_read(ssl, buffer, sizeof buffer)) > 0;) SSL_write(ssl, buffer, n);
        }
        ERR_clear_error();
        SSL_free(ssl);
    });
    auto daemon = startOneLoop(dir, {{"listen", {{"address", "127.0.0.1"}, {"port", port}}},
                                     {"connect",
                                      {{"address", "127.0.0.1"}, {"port", backend.port()}, {"timeout", 5},
                                       {"tls", true}, {"server-verify", "skip"}}}});
    ASSERT_TRUE(daemon->waitStarted()) << daemon->err();
    ASSERT_TRUE(WaitForListener(port));
    daemonPid = daemon->pid();

    int client = ConnectTo("127.0.0.1", port);
    EXPECT_EQ(ReceiveUpTo(client, 9), "greeting\n");
    ASSERT_EQ(spent.wait_for(10s), std::future_status::ready);
    EXPECT_LT(spent.get(), kMostTicks) << "CPU ticks over the " << kHold.count() << " s hold";
    EXPECT_GE(served, 5) << "round trips of the other connection during the hold";
    EXPECT_EQ(Exchange(client, "after\n", 6), "after\n");
    close(client);
    EXPECT_TRUE(daemon->running());
}

}  // namespace
}  // namespace halvorine::test
