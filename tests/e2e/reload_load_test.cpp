// Reloads through the real binaries while the tunnels carry traffic: the
// daemon in the foreground with its control socket, halvorinectl rotating
// the TLS tunnel's certificate between two sets of one CA, and clients that
// must never see a connection refused, reset or stopped short.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/metrics_scrape.h"
#include "support/proc_stats.h"
#include "support/reload_command.h"
#include "support/run_binary.h"
#include "support/sanitizers.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// What the daemon's resident memory may settle above its start after the
// thousand reloads: a leak of 16 KB a reload would pass it; under the
// sanitizers, which keep freed memory back, only runaway growth.
constexpr long kSettledKb = kUnderSanitizer ? 512 * 1024 : 16 * 1024;

// What a held stream sends in its n-th exchange: bytes that differ from one
// stream and one exchange to the next, so that a byte from elsewhere shows.
std::string chunk(int stream, int n, size_t size) {
    std::string bytes(size, '\0');
    uint64_t x = (static_cast<uint64_t>(stream) << 32) ^ static_cast<uint64_t>(n) ^ 0x9e3779b97f4a7c15ULL;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = static_cast<char>(x);
    }
    return bytes;
}

// Failures seen by the clients' threads, reported by the test's own.
class Faults {
public:
    void add(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (faults_.size() < 20) faults_.push_back(what);
        ++count_;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        std::string out = std::to_string(count_) + " faults";
        for (const std::string& f : faults_) out += "\n  " + f;
        return out;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> faults_;
    int count_ = 0;
};

// A connection held open through every reload, plain or TLS, that checks
// every byte both ways on each exchange.
class HeldStream {
public:
    HeldStream(int id, int port, SSL_CTX* tls) : id_(id) {
        if (tls) tls_ = std::make_unique<TlsClient>(tls, port);
        else fd_ = ConnectTo("127.0.0.1", port);
    }
    ~HeldStream() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open() const { return tls_ ? tls_->handshook() : fd_ >= 0; }
    // One exchange of size bytes each way; false when anything differed.
    bool exchange(size_t size) {
        std::string sent = chunk(id_, exchanges_++, size);
        std::string back = tls_ ? tls_->exchange(sent, sent.size()) : Exchange(fd_, sent, sent.size());
        bytes_ += back.size();
        return back == sent;
    }
    uint64_t bytes() const { return bytes_; }

private:
    int id_;
    int fd_ = -1;
    std::unique_ptr<TlsClient> tls_;
    int exchanges_ = 0;
    uint64_t bytes_ = 0;
};

// Threads told to stop and joined when the scope ends, a failed assertion's
// included.
struct Workers {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    void join() {
        stop = true;
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }
    ~Workers() { join(); }
};

std::string name(int listen, int connect) {
    return "<127.0.0.1:" + std::to_string(listen) + " -> 127.0.0.1:" + std::to_string(connect) + ">";
}

// One plain and one TLS tunnel to an echo backend, and the metrics; the two
// configuration files differ only in the TLS tunnel's certificate.
class ReloadUnderLoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the control socket answers root alone";
        credentials = std::make_unique<RotatingCredentials>(dir.path());
        for (int set = 0; set < 2; ++set) files[set] = dir.write("halvorine-" + std::to_string(set) + ".json",
                                                                 record(set).dump(2));
        tunnels = {name(plainPort, backend.port()), name(tlsPort, backend.port())};
        daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"--foreground", "--mono", "--config", files[0]});
        ASSERT_TRUE(daemon->waitStarted()) << daemon->err();
        ASSERT_TRUE(WaitForListener(plainPort) && WaitForListener(tlsPort) && WaitForListener(metricsPort));
        client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(client, credentials->caPath().c_str(), nullptr);
        SSL_CTX_set_verify(client, SSL_VERIFY_PEER, nullptr);
    }
    void TearDown() override {
        if (client) SSL_CTX_free(client);
    }

    json record(int set) const {
        auto to = [&] { return json{{"address", "127.0.0.1"}, {"port", backend.port()}, {"timeout", 10}}; };
        json tls{{"address", "127.0.0.1"},
                 {"port", tlsPort},
                 {"certs", {{{"cert", credentials->certPath(set, KeyKind::EcP256)},
                             {"key", credentials->keyPath(set, KeyKind::EcP256)}}}}};
        return {{"tunnels",
                 {{{"listen", {{"address", "127.0.0.1"}, {"port", plainPort}}}, {"connect", to()}},
                  {{"listen", tls}, {"connect", to()}}}},
                {"metrics", "127.0.0.1:" + std::to_string(metricsPort)},
                {"control", dir.path() + "/control/c.sock"}};
    }

    // The next reload, the other set's file; empty when it did as it must.
    std::string reload() {
        RunResult result = RunReload(files[(reloads + 1) % 2]);
        std::string problem = ReloadProblem(result, tunnels, reloads + 2);
        if (problem.empty()) ++reloads;
        return problem;
    }

    // The set whose certificate the TLS tunnel served on c, or -1.
    int setServed(const TlsClient& c) const {
        X509* peer = SSL_get1_peer_certificate(c.ssl());
        int set = -1;
        for (int s = 0; s < 2 && peer; ++s) {
            if (X509_cmp(peer, credentials->leaf(s, KeyKind::EcP256).cert.get()) == 0) set = s;
        }
        X509_free(peer);
        return set;
    }

    // The series once every connection of both tunnels has ended.
    std::map<std::string, std::string> settledSeries() {
        std::map<std::string, std::string> series;
        for (auto give = Clock::now() + 30s; Clock::now() < give; std::this_thread::sleep_for(50ms)) {
            series = ScrapeSeries(metricsPort);
            bool idle = !series.empty();
            for (const std::string& t : tunnels)
                idle = idle && series["halvorine_connections_active{tunnel=\"" + t + "\"}"] == "0";
            if (idle) break;
        }
        return series;
    }

    // Every connection of both tunnels ended as a client's close: none was
    // reset, cut or failed its handshake.
    void expectOnlyClientCloses(std::map<std::string, std::string>& series) {
        for (const std::string& t : tunnels) {
            std::string accepted = series["halvorine_connections_accepted_total{tunnel=\"" + t + "\"}"];
            EXPECT_EQ(series["halvorine_connections_active{tunnel=\"" + t + "\"}"], "0") << t;
            EXPECT_EQ(series["halvorine_connections_ended_total{tunnel=\"" + t + "\",reason=\"client-closed\"}"],
                      accepted)
                << t;
        }
        EXPECT_EQ(series["halvorine_reloads_total{result=\"success\"}"], std::to_string(reloads));
        EXPECT_EQ(series["halvorine_reloads_total{result=\"failure\"}"], "0");
        EXPECT_EQ(series["halvorine_config_generation"], std::to_string(reloads + 1));
    }

    TempDir dir;
    ScriptedServer backend{EchoScript};
    int plainPort = FreePort(), tlsPort = FreePort(), metricsPort = FreePort();
    std::unique_ptr<RotatingCredentials> credentials;
    std::string files[2];
    std::vector<std::string> tunnels;
    std::unique_ptr<DaemonProcess> daemon;
    SSL_CTX* client = nullptr;
    int reloads = 0;
};

TEST_F(ReloadUnderLoad, EveryConnectionBegunAfterARotationSeesTheNewCertificate) {
    // Even while no reload runs, odd while one does: the set in force at
    // an even phase p is (p / 2) % 2.
    std::atomic<int> phase{0};
    std::atomic<int> settledChecks{0};
    std::atomic<int> opened{0};
    Faults faults;

    // Clients opening connections at a steady pace, the TLS ones' certificate
    // held to the reloads that had returned when each began.
    Workers openers, held;
    std::atomic<uint64_t> heldBytes{0};
    for (int o = 0; o < 3; ++o) {
        openers.threads.emplace_back([&, o] {
            for (int n = 0; !openers.stop; ++n, std::this_thread::sleep_for(5ms)) {
                int before = phase;
                bool tls = o < 2;
                if (tls) {
                    TlsClient c(client, tlsPort);
                    if (!c.handshook()) {
                        faults.add("a TLS connection failed its handshake: " + c.error());
                        continue;
                    }
                    ++opened;
                    int served = setServed(c);
                    if (!c.echoes("rotation " + std::to_string(n))) faults.add("a TLS connection lost its echo");
                    int after = phase;
                    int inForce = (before / 2) % 2;
                    if (before % 2 == 0 && after == before) {
                        if (served != inForce)
                            faults.add("phase " + std::to_string(before) + ": set " + std::to_string(served) +
                                       " served, set " + std::to_string(inForce) + " in force");
                        ++settledChecks;
                    } else if (before % 2 == 0 && after == before + 1 && served != inForce && served != 1 - inForce) {
                        faults.add("a certificate of no set served");
                    }
                } else {
                    int fd = ConnectTo("127.0.0.1", plainPort);
                    if (fd < 0) {
                        faults.add("a plain connection was refused");
                        continue;
                    }
                    ++opened;
                    if (Exchange(fd, "plain", 5) != "plain") faults.add("a plain connection lost its echo");
                    ::close(fd);
                }
            }
        });
    }
    // Streams held through every reload, exchanging all the while.
    for (int h = 0; h < 6; ++h) {
        held.threads.emplace_back([&, h] {
            HeldStream stream(h, h % 2 ? tlsPort : plainPort, h % 2 ? client : nullptr);
            if (!stream.open()) {
                faults.add("held stream " + std::to_string(h) + " did not open");
                return;
            }
            // One more exchange once the reloads are over.
            for (bool last = false; !last;) {
                last = held.stop;
                if (!stream.exchange(16384 + 4096 * static_cast<size_t>(h))) {
                    faults.add("held stream " + std::to_string(h) + " lost or changed bytes");
                    return;
                }
            }
            heldBytes += stream.bytes();
        });
    }

    constexpr int kReloads = 30;
    for (int r = 0; r < kReloads && faults.count() == 0; ++r) {
        ++phase;
        std::string problem = reload();
        ++phase;
        ASSERT_EQ(problem, "") << "reload " << r + 1;
        // Some connections begun and ended under the new certificate,
        // before the next rotation.
        int want = settledChecks + 3;
        for (auto give = Clock::now() + 20s; settledChecks < want && Clock::now() < give;)
            std::this_thread::sleep_for(5ms);
        ASSERT_GE(settledChecks, want) << "no TLS connection completed after reload " << r + 1;
    }
    openers.join();
    held.join();
    EXPECT_EQ(faults.count(), 0) << faults.text();
    EXPECT_GE(settledChecks, 3 * kReloads);
    EXPECT_GT(heldBytes, 0u);
    std::map<std::string, std::string> series = settledSeries();
    expectOnlyClientCloses(series);
    std::printf("%d connections opened and %llu bytes echoed on held streams across %d reloads\n", opened.load(),
                static_cast<unsigned long long>(heldBytes.load()), reloads);
}

// The control channel, each reload's new contexts and its handed-over
// values must all be let go of: after a thousand reloads with connections
// open the daemon holds the descriptors it held before, and its resident
// memory is back within a small bound.
TEST_F(ReloadUnderLoad, AThousandReloadsWithConnectionsOpenLeaveDescriptorsAndMemoryAsTheyWere) {
    std::vector<std::unique_ptr<HeldStream>> held;
    for (int h = 0; h < 16; ++h) {
        held.push_back(std::make_unique<HeldStream>(h, h % 2 ? tlsPort : plainPort, h % 2 ? client : nullptr));
        ASSERT_TRUE(held.back()->open()) << h;
    }
    auto exchangeOnAll = [&](const std::string& when) {
        for (size_t h = 0; h < held.size(); ++h) ASSERT_TRUE(held[h]->exchange(4096)) << "stream " << h << " " << when;
    };
    // Whatever a first reload and a first scrape set up for good belongs in
    // the count before.
    for (int r = 0; r < 2; ++r) ASSERT_EQ(reload(), "");
    ASSERT_FALSE(ScrapeText(metricsPort).empty());
    exchangeOnAll("before");
    const pid_t pid = daemon->pid();
    auto settledDescriptors = [&] {
        int now = OpenDescriptors(pid);
        for (int still = 0; still < 10; ++still) {
            std::this_thread::sleep_for(50ms);
            int later = OpenDescriptors(pid);
            if (later != now) still = 0;
            now = later;
        }
        return now;
    };
    const int fdsBefore = settledDescriptors();
    const long rssBefore = ResidentKb(pid);

    constexpr int kReloads = 1000;
    auto lastExchange = Clock::now();
    for (int r = 0; r < kReloads; ++r) {
        ASSERT_EQ(reload(), "") << "reload " << r + 1;
        // The echo backend gives up on a connection idle for 20 s.
        if (r % 100 == 99 || Clock::now() - lastExchange > 2s) {
            exchangeOnAll("after reload " + std::to_string(r + 1));
            TlsClient fresh(client, tlsPort);
            ASSERT_TRUE(fresh.handshook()) << fresh.error();
            EXPECT_EQ(setServed(fresh), reloads % 2) << "after reload " << r + 1;
            lastExchange = Clock::now();
        }
    }
    exchangeOnAll("after the reloads");
    int fdsAfter = OpenDescriptors(pid);
    for (auto give = Clock::now() + 10s; fdsAfter != fdsBefore && Clock::now() < give;
         std::this_thread::sleep_for(50ms))
        fdsAfter = OpenDescriptors(pid);
    const long rssAfter = ResidentKb(pid);
    EXPECT_EQ(fdsAfter, fdsBefore);
    EXPECT_LE(rssAfter - rssBefore, kSettledKb) << rssBefore << " kB before, " << rssAfter << " kB after";
    std::printf("%d reloads: %d descriptors before, %d after; %ld kB resident before, %ld kB after\n", reloads,
                fdsBefore, fdsAfter, rssBefore, rssAfter);

    held.clear();
    std::map<std::string, std::string> series = settledSeries();
    expectOnlyClientCloses(series);
}

}  // namespace
}  // namespace halvorine::test
