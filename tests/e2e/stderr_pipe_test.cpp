// Standard error as a pipe, the way a service manager or a logger reads it:
// a reader that stops costs log lines, counted and told, but never a
// tunnel's traffic or the metrics; and however long what a client sends, no
// line is longer than the pipe takes whole, so none is torn.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "support/logfmt_decoder.h"
#include "support/loopback.h"
#include "support/metrics_scrape.h"
#include "support/pki.h"
#include "support/proc_stats.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the daemon's resident memory may grow by in a stall: the queue's
// mebibyte and the connections' buffers, far below; under the sanitizers,
// which keep freed memory back, only runaway growth.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kGrowthKb = 512 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long kGrowthKb = 512 * 1024;
#else
constexpr long kGrowthKb = 32 * 1024;
#endif
#else
constexpr long kGrowthKb = 32 * 1024;
#endif

// The tunnels in the foreground, standard error a pipe that the test reads
// only when it says so.
class PipedDaemon {
public:
    explicit PipedDaemon(const std::string& config) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        ChildIo io;
        io.err = fds[1];
        pid_ = StartProgram(BinaryPath(), {"--foreground", "--mono", "--config", config}, {}, io);
        close(fds[1]);
        fd_ = fds[0];
    }
    ~PipedDaemon() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    PipedDaemon(const PipedDaemon&) = delete;
    PipedDaemon& operator=(const PipedDaemon&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& err() const { return err_; }

    // Reads until err holds text; false when the time ran out or the pipe
    // ended first.
    bool readUntil(const std::string& text, std::chrono::milliseconds timeout = 30s) {
        for (auto end = Clock::now() + timeout; err_.find(text) == std::string::npos;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left <= 0ms || !readSome(left)) return false;
        }
        return true;
    }
    // Reads what comes within wait.
    void readFor(std::chrono::milliseconds wait) {
        for (auto end = Clock::now() + wait; Clock::now() < end;) {
            if (!readSome(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) return;
        }
    }

private:
    bool readSome(std::chrono::milliseconds wait) {
        pollfd ready{fd_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(std::max<long long>(wait.count(), 1))) <= 0) return true;
        char buf[65536];
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n <= 0) return false;
        err_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string err_;
};

// An echo backend on one thread for many short connections (a thread for
// each would run into the host's limit): what a connection sends is written
// back at once, blocking, which its client reads as it sends.
class EchoLoop {
public:
    EchoLoop() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof addr;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listen_, 512) != 0) return;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &size);
        port_ = ntohs(addr.sin_port);
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        watch(listen_);
        thread_ = std::thread([this] { run(); });
    }
    ~EchoLoop() {
        stop_ = true;
        thread_.join();
        for (auto [fd, unused] : open_) close(fd);
        close(epoll_);
        close(listen_);
    }
    int port() const { return port_; }

private:
    void watch(int fd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
    void run() {
        std::vector<char> buf(1 << 16);
        epoll_event events[64];
        while (!stop_) {
            int n = epoll_wait(epoll_, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == listen_) {
                    int conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (conn >= 0) {
                        open_[conn] = true;
                        watch(conn);
                    }
                    continue;
                }
                ssize_t got = read(fd, buf.data(), buf.size());
                if (got <= 0 || !SendAll(fd, std::string(buf.data(), static_cast<size_t>(got)))) {
                    open_.erase(fd);
                    close(fd);
                }
            }
        }
    }

    int listen_ = -1, epoll_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::map<int, bool> open_;
    std::thread thread_;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

uint64_t droppedOf(const std::map<std::string, std::string>& series, const std::string& kind) {
    auto found = series.find("halvorine_log_dropped_total{kind=\"" + kind + "\"}");
    return found == series.end() ? 0 : std::stoull(found->second);
}

// The counts of the warnings that told of dropped lines.
uint64_t toldDropped(const std::string& err) {
    static const std::regex warning("WARNING: Dropped ([0-9]+) lines of output: standard error was not read in time\\.");
    uint64_t told = 0;
    for (const std::string& line : linesOf(err)) {
        std::smatch m;
        if (std::regex_match(line, m, warning)) told += std::stoull(m[1]);
    }
    return told;
}

std::string writeConfig(const TempDir& dir, const json& tunnels, int metricsPort) {
    json config = {{"tunnels", tunnels}, {"log", "connections"}};
    if (metricsPort) config["metrics"] = "127.0.0.1:" + std::to_string(metricsPort);
    return dir.write("halvorine.json", config.dump(2));
}

// The reader stops for 30 s (longer, until a line has been dropped) while
// clients keep connecting through the tunnel and one stream keeps flowing:
// every exchange goes through, every scrape is answered, the memory stays
// bounded; afterwards every connection is either on a whole line or counted
// as dropped, and the warning tells the count.
TEST(StderrPipe, AStalledReaderStopsNoTunnelAndCostsOnlyCountedLines) {
    TempDir dir;
    EchoLoop echo;
    int port = FreePort(), metrics = FreePort();
    json tunnels = json::array({{{"listen", {{"address", "127.0.0.1"}, {"port", port}}},
                                 {"connect", {{"address", "127.0.0.1"}, {"port", echo.port()}, {"timeout", 5}}}}});
    PipedDaemon daemon(writeConfig(dir, tunnels, metrics));
    ASSERT_TRUE(daemon.readUntil("SUCCESS: Start successfully.\n")) << daemon.err();
    ASSERT_TRUE(WaitForListener(port)) << daemon.err();
    ASSERT_TRUE(WaitForListener(metrics)) << daemon.err();
    const long startKb = ResidentKb(daemon.pid());

    // From here on nobody reads standard error until the stall is over.
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<uint64_t> connections{0}, streamed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t) {
        clients.emplace_back([&] {
            while (!stop && !failed) {
                int fd = ConnectTo("127.0.0.1", port, 10s);
                bool echoed = fd >= 0 && Exchange(fd, "x", 1) == "x";
                if (fd >= 0) close(fd);
                if (!echoed) failed = true;
                else ++connections;
                // Some thousands a second: many times what fills the queue
                // in the stall, without taking every core of the host.
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    clients.emplace_back([&] {
        int fd = ConnectTo("127.0.0.1", port, 10s);
        const std::string chunk(64 << 10, 's');
        while (!stop && !failed) {
            if (fd < 0 || Exchange(fd, chunk, chunk.size()) != chunk) failed = true;
            else streamed += chunk.size();
        }
        if (fd >= 0) close(fd);
    });

    const auto stallStart = Clock::now();
    int scrapes = 0, answered = 0;
    std::vector<double> latencies;
    long peakKb = startKb;
    uint64_t droppedSeen = 0;
    while (!failed) {
        auto asked = Clock::now();
        std::map<std::string, std::string> series = ScrapeSeries(metrics, 10s);
        ++scrapes;
        if (!series.empty()) {
            ++answered;
            latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
            droppedSeen = droppedOf(series, "connection");
        }
        peakKb = std::max(peakKb, ResidentKb(daemon.pid()));
        auto stalled = Clock::now() - stallStart;
        if ((stalled >= 30s && droppedSeen > 0) || stalled >= 150s) break;
        std::this_thread::sleep_for(250ms);
    }
    const double stallSeconds = std::chrono::duration<double>(Clock::now() - stallStart).count();
    const uint64_t streamedInStall = streamed, connectionsInStall = connections;
    stop = true;
    for (std::thread& client : clients) client.join();

    std::sort(latencies.begin(), latencies.end());
    std::ostringstream figures;
    figures << "stall " << stallSeconds << " s: " << connectionsInStall << " connections ("
            << connectionsInStall / stallSeconds << "/s), " << streamedInStall / stallSeconds / (1 << 20)
            << " MiB/s streamed; scrapes answered " << answered << " of " << scrapes;
    if (!latencies.empty()) {
        figures << ", latency median " << latencies[latencies.size() / 2] << " ms, max " << latencies.back()
                << " ms";
    }
    figures << "; resident " << startKb << " kB at the start, peak " << peakKb << " kB";
    std::cout << figures.str() << std::endl;
    RecordProperty("stall", figures.str());

    EXPECT_FALSE(failed) << "a tunnel stopped relaying while standard error was not read";
    EXPECT_EQ(answered, scrapes);
    // A queue that drops is bounded; the memory follows.
    EXPECT_GT(droppedSeen, 0u) << "the stall ended before the queue was full";
    EXPECT_LT(peakKb - startKb, kGrowthKb) << "resident memory grew while standard error was not read";

    // The reader is back: what was kept comes out, then the warning.
    const uint64_t total = connections + 1;  // and the stream's
    std::map<std::string, std::string> series;
    size_t logged = 0;
    for (auto end = Clock::now() + 30s; Clock::now() < end;) {
        daemon.readFor(200ms);
        series = ScrapeSeries(metrics, 10s);
        logged = 0;
        for (const std::string& line : linesOf(daemon.err())) logged += line.starts_with("time=");
        if (logged + droppedOf(series, "connection") >= total && toldDropped(daemon.err()) > 0) break;
    }
    uint64_t dropped = droppedOf(series, "connection") + droppedOf(series, "report") + droppedOf(series, "summary");
    EXPECT_EQ(logged + droppedOf(series, "connection"), total);
    EXPECT_EQ(toldDropped(daemon.err()), dropped);

    static const std::regex connectionLine(
        "time=[0-9T:.-]+Z tunnel=\"<127\\.0\\.0\\.1:[0-9]+ -> 127\\.0\\.0\\.1:[0-9]+>\" client=127\\.0\\.0\\.1:[0-9]+ "
        "backend=127\\.0\\.0\\.1:[0-9]+ bytes_to_backend=[0-9]+ bytes_to_client=[0-9]+ duration=[0-9]+\\.[0-9]{3}s "
        "end=client-closed");
    ASSERT_TRUE(daemon.err().ends_with("\n"));
    for (const std::string& line : linesOf(daemon.err())) {
        if (line.starts_with("WARNING: Dropped ") || line == "SUCCESS: Start successfully.") continue;
        ASSERT_TRUE(std::regex_match(line, connectionLine)) << "not a whole line: " << line;
    }
}

// Without the log, the warnings of failed dials fill the queue as well:
// the other tunnel relays and the scrapes are answered all the same, and
// every failed dial has its warning or is counted as a dropped report.
TEST(StderrPipe, WithoutTheLogDialWarningsStallNothingEither) {
    TempDir dir;
    EchoLoop echo;
    int failing = FreePort(), unused = FreePort(), relaying = FreePort(), metrics = FreePort();
    auto tunnel = [](int listen, int connect) {
        return json{{"listen", {{"address", "127.0.0.1"}, {"port", listen}}},
                    {"connect", {{"address", "127.0.0.1"}, {"port", connect}, {"timeout", 5}}}};
    };
    json config = {{"tunnels", {tunnel(failing, unused), tunnel(relaying, echo.port())}},
                   {"metrics", "127.0.0.1:" + std::to_string(metrics)}};
    PipedDaemon daemon(dir.write("halvorine.json", config.dump(2)));
    ASSERT_TRUE(daemon.readUntil("SUCCESS: Start successfully.\n")) << daemon.err();
    ASSERT_TRUE(WaitForListener(failing) && WaitForListener(relaying) && WaitForListener(metrics)) << daemon.err();

    std::atomic<bool> stop{false}, failed{false};
    std::atomic<uint64_t> refused{0}, relayed{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
        clients.emplace_back([&] {
            while (!stop && !failed) {
                int fd = ConnectTo("127.0.0.1", failing, 10s);
                bool eof = false;
                if (fd >= 0) ReceiveAll(fd, &eof);
                if (fd >= 0) close(fd);
                if (eof) ++refused;
                else failed = true;
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    clients.emplace_back([&] {
        while (!stop && !failed) {
            int fd = ConnectTo("127.0.0.1", relaying, 10s);
            bool echoed = fd >= 0 && Exchange(fd, "x", 1) == "x";
            if (fd >= 0) close(fd);
            if (echoed) ++relayed;
            else failed = true;
            std::this_thread::sleep_for(1ms);
        }
    });
    int scrapes = 0, answered = 0;
    uint64_t droppedSeen = 0;
    for (auto end = Clock::now() + 150s; !failed && droppedSeen == 0 && Clock::now() < end;) {
        std::map<std::string, std::string> series = ScrapeSeries(metrics, 10s);
        ++scrapes;
        if (!series.empty()) ++answered;
        droppedSeen = droppedOf(series, "report");
        std::this_thread::sleep_for(250ms);
    }
    // A while longer with the queue full.
    for (int i = 0; i < 8 && !failed; ++i) {
        ++scrapes;
        if (!ScrapeSeries(metrics, 10s).empty()) ++answered;
        std::this_thread::sleep_for(250ms);
    }
    stop = true;
    for (std::thread& client : clients) client.join();
    std::cout << "reader stopped: " << refused << " failed dials, " << relayed << " relayed connections, " << answered
              << " of " << scrapes << " scrapes answered" << std::endl;
    EXPECT_FALSE(failed) << "a tunnel stopped while standard error was not read";
    EXPECT_EQ(answered, scrapes);
    EXPECT_GT(droppedSeen, 0u);

    std::map<std::string, std::string> series;
    for (auto end = Clock::now() + 30s; Clock::now() < end;) {
        daemon.readFor(200ms);
        series = ScrapeSeries(metrics, 10s);
        int warned = 0;
        for (const std::string& line : linesOf(daemon.err())) warned += line.starts_with("WARNING: Failed to dial");
        if (warned + droppedOf(series, "report") >= refused && toldDropped(daemon.err()) > 0) break;
    }
    int warned = 0;
    for (const std::string& line : linesOf(daemon.err())) {
        if (line.starts_with("WARNING: Failed to dial to backend server: <127.0.0.1:" + std::to_string(failing))) {
            ++warned;
            continue;
        }
        if (line.starts_with("         Error: dial tcp 127.0.0.1:" + std::to_string(unused))) continue;
        if (line.starts_with("WARNING: Dropped ") || line == "SUCCESS: Start successfully.") continue;
        ADD_FAILURE() << "not a whole report: " << line;
    }
    EXPECT_EQ(warned + droppedOf(series, "report"), refused);
    EXPECT_EQ(toldDropped(daemon.err()), droppedOf(series, "report"));
    EXPECT_EQ(droppedOf(series, "connection") + droppedOf(series, "summary"), 0u);
}

// A certificate whose subject has units of 60 bytes full of what RFC 2253
// escapes.
Credential withLongSubject(const Credential& issuer, const std::string& name, int units) {
    Credential c = MakeLeaf(issuer, name);
    X509_NAME* subject = X509_get_subject_name(c.cert.get());
    for (int i = 0; i < units; ++i) {
        std::string unit = "unit " + std::to_string(i) + " \"q\"=\\,+;<> caf\xc3\xa9 ";
        unit.resize(60, 'u');
        X509_NAME_add_entry_by_txt(subject, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(unit.c_str()),
                                   -1, -1, 0);
    }
    X509_sign(c.cert.get(), issuer.key.get(), EVP_sha256());
    return c;
}

// Many clients at once present such certificates on a tunnel that requires
// one: those of its CA are relayed, the others refused; either way the
// subject reaches the log, cut, and every line is whole, parses, and is
// there: no connection's line is lost inside another's.
TEST(StderrPipe, AHugeClientSubjectTearsNoLine) {
    TempDir dir;
    Credential serverRoot = MakeRoot("server root"), clientRoot = MakeRoot("client root");
    Credential server = MakeLeaf(serverRoot, "server");
    dir.write("server.pem", server.certPem);
    dir.write("server.key", server.keyPem);
    dir.write("client-root.pem", clientRoot.certPem);
    // 61 KB refused; admitted, 36 KB, which leaves room in the 64 KiB of a
    // session ticket for the certificate it holds.
    Credential admitted = withLongSubject(clientRoot, "admitted", 600);
    Credential refused = withLongSubject(MakeRoot("stranger root"), "refused", 1000);

    ScriptedServer echo(EchoScript);
    int port = FreePort();
    json tunnels = json::array(
        {{{"listen",
           {{"address", "127.0.0.1"},
            {"port", port},
            {"certs", {{{"cert", dir.path() + "/server.pem"}, {"key", dir.path() + "/server.key"}}}},
            {"client-auth", "required"},
            {"ca", {dir.path() + "/client-root.pem"}}}},
          {"connect", {{"address", "127.0.0.1"}, {"port", echo.port()}, {"timeout", 5}}}}});
    PipedDaemon daemon(writeConfig(dir, tunnels, 0));
    ASSERT_TRUE(daemon.readUntil("SUCCESS: Start successfully.\n")) << daemon.err();
    ASSERT_TRUE(WaitForListener(port)) << daemon.err();

    auto contextOf = [](const Credential& c) {
        std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        SSL_CTX_use_certificate(ctx.get(), c.cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), c.key.get());
        return ctx;
    };
    std::shared_ptr<SSL_CTX> good = contextOf(admitted), bad = contextOf(refused);
    std::atomic<int> relayed{0}, turnedAway{0}, done{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                bool admit = (i + t) % 2 == 0;
                TlsClient client(admit ? good.get() : bad.get(), port, "sni.test");
                if (admit && client.echoes("ping\n")) ++relayed;
                else if (!admit) ++turnedAway;
            }
            ++done;
        });
    }
    // Read as a logger does, all along.
    while (done < 8) daemon.readFor(50ms);
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(relayed, 100);

    // Every relayed connection has its line; every refused one its line or
    // its place in a summary's count.
    auto tally = [&] {
        int closed = 0, refusals = 0;
        for (const std::string& line : linesOf(daemon.err())) {
            if (line.find(" end=client-closed") != std::string::npos) ++closed;
            if (line.find(" end=client-cert-refused") == std::string::npos) continue;
            size_t repeated = line.find(" repeated=");
            refusals += repeated == std::string::npos ? 1 : std::stoi(line.substr(repeated + 10));
        }
        return std::pair{closed, refusals};
    };
    for (auto end = Clock::now() + 20s; Clock::now() < end && tally() != std::pair{100, turnedAway.load()};) {
        daemon.readFor(200ms);
    }
    EXPECT_EQ(tally(), (std::pair{100, turnedAway.load()})) << daemon.err().substr(0, 8192);

    std::vector<std::string> logLines;
    for (const std::string& line : linesOf(daemon.err())) {
        ASSERT_LE(line.size() + 1, 4096u) << line.substr(0, 200);
        if (line == "SUCCESS: Start successfully.") continue;
        ASSERT_TRUE(line.starts_with("time=")) << "a line that is not whole: " << line.substr(0, 200);
        logLines.push_back(line);
    }
    int withSubject = 0;
    for (const std::string& line : logLines) {
        if (line.find(" client_subject=\"") == std::string::npos) continue;
        ++withSubject;
        EXPECT_NE(line.find(" bytes cut]\" client_serial="), std::string::npos) << line;
    }
    EXPECT_GE(withSubject, 100);
    if (LogfmtDecoderPath().empty()) return;
    std::optional<std::vector<DecodedLine>> decoded = DecodeLogfmt(logLines);
    ASSERT_TRUE(decoded);
    for (size_t i = 0; i < logLines.size(); ++i) {
        EXPECT_EQ((*decoded)[i].error, "") << logLines[i];
        ASSERT_FALSE((*decoded)[i].fields.empty());
        EXPECT_EQ((*decoded)[i].fields.front().first, "time");
        EXPECT_TRUE((*decoded)[i].fields.back().first == "end" || (*decoded)[i].fields.back().first == "reason" ||
                    (*decoded)[i].fields.back().first == "repeated")
            << logLines[i];
    }
}

}  // namespace
}  // namespace halvorine::test
