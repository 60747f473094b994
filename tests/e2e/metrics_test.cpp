// The metrics endpoint of the real binary: what it counts of known traffic,
// what it refuses to start with, and that without the key nothing more
// listens.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/find_program.h"
#include "support/loopback.h"
#include "support/metrics_scrape.h"
#include "support/pki.h"
#include "support/proc_stats.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

using json = nlohmann::json;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Sends the request text unchanged on a new connection and reads until ReceiveAll is done, so
// malformed requests can be sent as well. A failed connect returns the same empty string as a peer
// that says nothing.
std::string GET(int port, const std::string& request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n") {
    int fd = ConnectTo("127.0.0.1", port);
    if (fd < 0) return "";
    SendAll(fd, request);
    std::string answer = ReceiveAll(fd);
    close(fd);
    return answer;
}

// The TCP ports that sockets of pid listen on, from /proc.
std::set<int> listeningPorts(pid_t pid) {
    // Joins two views by socket inode: the descriptors of the process give the inodes it holds,
    // the listening sockets give a port for each inode. If the fd directory cannot be opened, the
    // set stays empty and so does the result.
    std::set<std::string> inodes;
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = opendir(fds.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            char target[256];
            // readlink writes no terminating zero, so the string is built from the returned
            // length. Entries that are no links, such as "." and "..", return -1 and become an
            // empty string, which fails the prefix test below.
            ssize_t n = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
            std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
            // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, 8 before
            // the number and 1 after it, so substr(8, 5) leaves "12345".
            if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
        }
        closedir(dir);
    }
    std::set<int> ports;
    // Sockets that the process does not hold are dropped here. Two sockets on one port, for
    // example one for each event loop, give one entry in the set.
    for (const ListeningSocket& socket : ListeningSockets()) {
        if (inodes.count(socket.inode)) ports.insert(socket.port);
    }
    return ports;
}

// Fixture for the tests of the daemon's metrics. The certificates are made once for the suite,
// while each test has its own directory with copies on disk. A test describes its tunnels with
// tunnel(), and start() has config() write them to a file before it launches the daemon on that
// file.
class Metrics : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The root comes first because the server's leaf is issued from it. Both are owned by the
        // raw static pointers until TearDownTestSuite deletes them.
        root = new Credential(MakeRoot("metrics root"));
        server = new Credential(MakeLeaf(*root, "server"));
    }
    static void TearDownTestSuite() {
        delete server;
        delete root;
    }

    // The directory is new for each test, so the files are written each time. Their names must
    // agree with the paths that tunnel() puts into the configuration.
    void SetUp() override {
        dir.write("server.pem", server->certPem);
        dir.write("server.key", server->keyPem);
    }

    // Builds the configuration entry of one tunnel, with both ends on loopback. With tls set, the
    // listening side gets a certificate; the connection to the backend is described the same way
    // in both cases.
    json tunnel(int listen, int connect, bool tls = false) const {
        json l = {{"address", "127.0.0.1"}, {"port", listen}};
        // The braces nest three deep because certs is an array: the outer pair is the array, the
        // next one its single object, the inner ones the key and value pairs.
        if (tls) l["certs"] = {{{"cert", dir.path() + "/server.pem"}, {"key", dir.path() + "/server.key"}}};
        return {{"listen", l}, {"connect", {{"address", "127.0.0.1"}, {"port", connect}, {"timeout", 10}}}};
    }

    std::string config(const std::vector<json>& tunnels, const json& metrics) const {
        json c = {{"tunnels", json(tunnels)}};
        // A null value leaves the key out of the file altogether. An empty string is not null, so
        // it is written as an address and reaches the program's own check.
        if (!metrics.is_null()) c["metrics"] = metrics;
        // Shared by all calls in the process, so a test that writes several configurations never
        // overwrites one that an earlier daemon was given.
        static int serial = 0;
        return dir.write("halvorine-" + std::to_string(++serial) + ".json", c.dump(2));
    }

    // Launches the daemon in the foreground and returns it once its tunnel ports accept
    // connections. Failures are recorded with EXPECT because ASSERT cannot be used in a function
    // that returns a value, so the caller gets the object even then. The metrics port is not
    // waited for; tests that scrape do that themselves.
    std::unique_ptr<DaemonProcess> start(const std::vector<json>& tunnels, const json& metrics) {
        auto d = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"--foreground", "--mono", "--config", config(tunnels, metrics)});
        EXPECT_TRUE(d->waitStarted()) << d->err();
        // This only asks whether somebody listens on the port. A tunnel whose port another server
        // already holds therefore passes too, which the tests with a taken port rely on.
        for (const json& t : tunnels) EXPECT_TRUE(WaitForListener(t["listen"]["port"].get<int>())) << d->err();
        return d;
    }

    // Makes a client context that trusts the test root alone, so a handshake succeeds only if the
    // tunnel presents a certificate issued under it. The store takes its own reference to the
    // certificate, and root keeps its own.
    static CtxPtr clientCtx() {
        CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root->cert.get());
        return ctx;
    }

    TempDir dir;
    static inline Credential* root = nullptr;
    static inline Credential* server = nullptr;
};

std::string label(int listen, int connect) {
    return "<127.0.0.1:" + std::to_string(listen) + " -> 127.0.0.1:" + std::to_string(connect) + ">";
}

// Every connection counts once it has ended; the active gauges then read 0.
std::map<std::string, std::string> scrapeWhenSettled(int port, const std::vector<std::string>& tunnels) {
    std::map<std::string, std::string> series;
    // After 30 seconds the last scrape is returned as it is, and the caller's comparisons then
    // show which values were off.
    for (auto give = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < give;) {
        series = ScrapeSeries(port);
        bool settled = !series.empty();
        for (const std::string& t : tunnels) {
            // Looking up a missing series inserts an empty string, which is not "0", so a tunnel
            // absent from the scrape counts as not settled.
            settled = settled && series["halvorine_connections_active{tunnel=\"" + t + "\"}"] == "0";
        }
        if (settled) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return series;
}

// Sends a known amount of traffic through a plain tunnel, a TLS tunnel and one whose backend port
// has no listener, then compares the counters with exact numbers. A change to the traffic needs
// the matching change in the expected values.
TEST_F(Metrics, CountersAgreeExactlyWithTheTrafficMade) {
    ScriptedServer backend(EchoScript);
    int plain = FreePort(), tls = FreePort(), dead = FreePort(), nowhere = FreePort(), port = FreePort();
    auto daemon = start({tunnel(plain, backend.port()), tunnel(tls, backend.port(), true), tunnel(dead, nowhere)},
                        "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(WaitForListener(port)) << daemon->err();
    const std::string p = label(plain, backend.port()), t = label(tls, backend.port()), d = label(dead, nowhere);

    // The series must be there with the value 0 before any traffic. A missing one would read as an
    // empty string and fail the comparison.
    auto before = ScrapeSeries(port);
    for (const std::string& name : {p, t, d}) {
        EXPECT_EQ(before["halvorine_connections_accepted_total{tunnel=\"" + name + "\"}"], "0");
        EXPECT_EQ(before["halvorine_connections_ended_total{tunnel=\"" + name + "\",reason=\"client-closed\"}"], "0");
        EXPECT_EQ(before["halvorine_dial_duration_seconds_count{tunnel=\"" + name + "\"}"], "0");
    }
    EXPECT_EQ(before["halvorine_tls_handshakes_total{tunnel=\"" + t + "\",result=\"ok\"}"], "0");
    // Uses count because the lookup operator would insert the series. A plain tunnel must have no
    // handshake series at all, not one that stays at 0.
    EXPECT_EQ(before.count("halvorine_tls_handshakes_total{tunnel=\"" + p + "\",result=\"ok\"}"), 0u);

    // One connection for each size, and the echo returns as much as it gets: 1 + 1000 + 300000 =
    // 301001 bytes each way over 3 connections.
    const size_t sizes[] = {1, 1000, 300000};
    for (size_t size : sizes) {
        int fd = ConnectTo("127.0.0.1", plain);
        std::string data = RandomBytes(size);
        EXPECT_EQ(Exchange(fd, data, size), data);
        close(fd);
    }
    CtxPtr ctx = clientCtx();
    // Two TLS connections carrying 10 + 70000 = 70010 bytes of application data each way. The
    // counter is expected to match that sum, without the overhead of TLS records.
    for (size_t size : {10, 70000}) {
        TlsClient client(ctx.get(), tls);
        ASSERT_TRUE(client.handshook()) << client.error();
        std::string data = RandomBytes(size);
        EXPECT_EQ(client.exchange(data, size), data);
    }
    // Plain HTTP sent to the TLS port cannot be a valid handshake, so this connection must end as
    // handshake-failed.
    int garbage = ConnectTo("127.0.0.1", tls);
    SendAll(garbage, "GET / HTTP/1.1\r\n\r\n");
    bool eof = false;
    ReceiveAll(garbage, &eof);
    close(garbage);
    // The daemon accepts this client, but its dial to the backend is refused because nothing
    // listens on that port.
    int refused = ConnectTo("127.0.0.1", dead);
    ReceiveAll(refused, &eof);
    close(refused);

    auto after = scrapeWhenSettled(port, {p, t, d});
    auto is = [&](const std::string& series, const std::string& value) {
        EXPECT_EQ(after[series], value) << series;
    };
    is("halvorine_connections_accepted_total{tunnel=\"" + p + "\"}", "3");
    is("halvorine_connections_ended_total{tunnel=\"" + p + "\",reason=\"client-closed\"}", "3");
    is("halvorine_relayed_bytes_total{tunnel=\"" + p + "\",from=\"client\"}", "301001");
    is("halvorine_relayed_bytes_total{tunnel=\"" + p + "\",from=\"backend\"}", "301001");
    is("halvorine_dial_duration_seconds_count{tunnel=\"" + p + "\"}", "3");
    // The +Inf bucket of a histogram holds every observation, so it must equal the count.
    is("halvorine_dial_duration_seconds_bucket{tunnel=\"" + p + "\",le=\"+Inf\"}", "3");
    is("halvorine_dial_failures_total{tunnel=\"" + p + "\"}", "0");

    // The 2 good handshakes and the garbage connection make 3 accepted; the reasons below split
    // them into 2 and 1.
    is("halvorine_connections_accepted_total{tunnel=\"" + t + "\"}", "3");
    is("halvorine_connections_ended_total{tunnel=\"" + t + "\",reason=\"client-closed\"}", "2");
    is("halvorine_connections_ended_total{tunnel=\"" + t + "\",reason=\"handshake-failed\"}", "1");
    is("halvorine_tls_handshakes_total{tunnel=\"" + t + "\",result=\"ok\"}", "2");
    is("halvorine_tls_handshakes_total{tunnel=\"" + t + "\",result=\"handshake-failed\"}", "1");
    // Only completed handshakes are timed: 3 were attempted, 2 are in the histogram.
    is("halvorine_tls_handshake_duration_seconds_count{tunnel=\"" + t + "\"}", "2");
    is("halvorine_relayed_bytes_total{tunnel=\"" + t + "\",from=\"client\"}", "70010");
    is("halvorine_relayed_bytes_total{tunnel=\"" + t + "\",from=\"backend\"}", "70010");
    // The dial comes before the client's handshake.
    is("halvorine_dial_duration_seconds_count{tunnel=\"" + t + "\"}", "3");

    is("halvorine_connections_accepted_total{tunnel=\"" + d + "\"}", "1");
    is("halvorine_connections_ended_total{tunnel=\"" + d + "\",reason=\"dial-failed\"}", "1");
    is("halvorine_dial_failures_total{tunnel=\"" + d + "\"}", "1");
    // A failed dial adds to the failures but not to the durations, so this count stays at 0.
    is("halvorine_dial_duration_seconds_count{tunnel=\"" + d + "\"}", "0");

    // std::stoll and std::stod throw on an empty string, so a process series missing from the
    // scrape also fails the test.
    EXPECT_GT(std::stoll(after["process_open_fds"]), 3);
    EXPECT_GE(std::stoll(after["process_max_fds"]), std::stoll(after["process_open_fds"]));
    EXPECT_GT(std::stoll(after["process_resident_memory_bytes"]), 1 << 20);
    EXPECT_GE(std::stoll(after["process_virtual_memory_bytes"]), std::stoll(after["process_resident_memory_bytes"]));
    EXPECT_GT(std::stod(after["process_cpu_seconds_total"]), 0);
    // The start time may lie at most 1 second after this moment, to allow for rounding, and less
    // than 120 seconds before it. The whole test up to here must fit in that span.
    double now = static_cast<double>(std::time(nullptr));
    EXPECT_LE(std::stod(after["process_start_time_seconds"]), now + 1);
    EXPECT_GT(std::stod(after["process_start_time_seconds"]), now - 120);
    EXPECT_GE(std::stoll(after["halvorine_event_loops"]), 1);
    // The version is part of the series name, so this line has to change together with the version
    // that the program reports.
    EXPECT_EQ(after["halvorine_build_info{version=\"1.1\"}"], "1");
    for (const std::string& name : {p, t, d}) EXPECT_EQ(after["halvorine_tunnel_up{tunnel=\"" + name + "\"}"], "1");
    EXPECT_EQ(daemon->err().find("Failed to start"), std::string::npos) << daemon->err();
}

// The value of series once a scrape shows want, or the last one seen
// within a bound.
std::string waitForSeries(int port, const std::string& series, const std::string& want) {
    std::string seen;
    for (auto give = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < give;) {
        // Scrapes anew each time, since the client can have its echo back before a scrape shows
        // the bytes. A missing series reads as an empty string and the polling goes on.
        seen = ScrapeSeries(port)[series];
        if (seen == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
}

// A long stream shows its bytes at every scrape while it flows, each way,
// plain (spliced once it streams) and over TLS; its end counts them no more.
TEST_F(Metrics, RelayedBytesShowAsTheyFlow) {
    // One plain and one TLS connection stay open through all the pieces, so the totals seen in the
    // loop belong to connections that have not ended.
    ScriptedServer backend(EchoScript);
    int plain = FreePort(), tls = FreePort(), port = FreePort();
    auto daemon = start({tunnel(plain, backend.port()), tunnel(tls, backend.port(), true)},
                        "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(WaitForListener(port)) << daemon->err();
    const std::string p = label(plain, backend.port()), t = label(tls, backend.port());
    auto bytes = [](const std::string& tunnel, const char* from) {
        return "halvorine_relayed_bytes_total{tunnel=\"" + tunnel + "\",from=\"" + from + "\"}";
    };
    constexpr size_t kPiece = 1 << 20;
    constexpr size_t kPieces = 5;
    int fd = ConnectTo("127.0.0.1", plain);
    CtxPtr ctx = clientCtx();
    auto client = std::make_unique<TlsClient>(ctx.get(), tls);
    ASSERT_TRUE(client->handshook()) << client->error();
    // Counts from 1 so that i * kPiece is the running total: after the third piece it is 3 *
    // 1048576 = 3145728. Each piece must be echoed in full before the next is sent, which makes
    // the total exact at every scrape.
    for (size_t i = 1; i <= kPieces; ++i) {
        std::string data = RandomBytes(kPiece);
        ASSERT_EQ(Exchange(fd, data, kPiece), data);
        ASSERT_EQ(client->exchange(data, kPiece), data);
        // Each piece has gone through both ways: the scrape shows it.
        const std::string total = std::to_string(i * kPiece);
        for (const std::string& tunnel : {p, t}) {
            EXPECT_EQ(waitForSeries(port, bytes(tunnel, "client"), total), total) << tunnel << " piece " << i;
            EXPECT_EQ(waitForSeries(port, bytes(tunnel, "backend"), total), total) << tunnel << " piece " << i;
        }
        // Shows that the bytes above were counted while the connection was still open, not when it
        // closed.
        EXPECT_EQ(ScrapeSeries(port)["halvorine_connections_active{tunnel=\"" + p + "\"}"], "1");
    }
    // Both clients must be closed before the wait below, which needs the active gauges at 0.
    close(fd);
    client.reset();
    auto after = scrapeWhenSettled(port, {p, t});
    // The same 5242880 as after the last piece: a connection's end must not add its bytes a second
    // time.
    const std::string total = std::to_string(kPieces * kPiece);
    for (const std::string& tunnel : {p, t}) {
        EXPECT_EQ(after[bytes(tunnel, "client")], total) << tunnel;
        EXPECT_EQ(after[bytes(tunnel, "backend")], total) << tunnel;
    }
}

// A tunnel that cannot listen shows down beside the one that does; the
// daemon goes on with the other.
TEST_F(Metrics, ATunnelThatFailedToListenIsDown) {
    ScriptedServer backend(EchoScript);
    ScriptedServer taken(EchoScript);
    int plain = FreePort(), port = FreePort();
    // The second tunnel is told to listen on a port that a running server holds, so its bind
    // fails.
    auto daemon = start({tunnel(plain, backend.port()), tunnel(taken.port(), backend.port())},
                        "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(WaitForListener(port)) << daemon->err();
    ASSERT_TRUE(daemon->waitForErr("WARNING: Failed to start tunnel: " + label(taken.port(), backend.port())))
        << daemon->err();
    auto series = ScrapeSeries(port);
    EXPECT_EQ(series["halvorine_tunnel_up{tunnel=\"" + label(plain, backend.port()) + "\"}"], "1");
    EXPECT_EQ(series["halvorine_tunnel_up{tunnel=\"" + label(taken.port(), backend.port()) + "\"}"], "0");
    // The other tunnel must still relay, not merely be reported as up.
    int fd = ConnectTo("127.0.0.1", plain);
    EXPECT_EQ(Exchange(fd, "on", 2), "on");
    close(fd);
}

// What Prometheus's own linter says of a scrape taken under traffic of
// every kind: plain and TLS tunnels relaying, failed dials, a failed
// handshake, a tunnel that could not listen, refused scrapes.
TEST_F(Metrics, PromtoolFindsNothingToSayOfAScrapeUnderMixedTraffic) {
    std::string promtool = FindProgram("promtool");
    if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian's prometheus package)";
    ScriptedServer backend(EchoScript);
    ScriptedServer taken(EchoScript);
    int plain = FreePort(), tls = FreePort(), dead = FreePort(), nowhere = FreePort(), port = FreePort();
    auto daemon = start({tunnel(plain, backend.port()), tunnel(tls, backend.port(), true), tunnel(dead, nowhere),
                         tunnel(taken.port(), backend.port())},
                        "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(WaitForListener(port)) << daemon->err();
    CtxPtr ctx = clientCtx();
    std::vector<std::thread> traffic;
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because it changes while the threads run. The rest is
        // captured by reference, which holds since all threads are joined before those objects go
        // away.
        traffic.emplace_back([&, i] {
            int fd = ConnectTo("127.0.0.1", plain);
            Exchange(fd, RandomBytes(200000), 200000);
            close(fd);
            TlsClient client(ctx.get(), tls);
            client.exchange(RandomBytes(70000), 70000);
            // Odd threads send garbage to the TLS tunnel and fail the handshake; even ones reach
            // the tunnel without a backend and fail the dial. Four threads give two of each.
            int garbage = ConnectTo("127.0.0.1", i % 2 ? tls : dead);
            SendAll(garbage, "GET / HTTP/1.1\r\n\r\n");
            ReceiveAll(garbage);
            close(garbage);
        });
    }
    for (std::thread& t : traffic) t.join();
    // A wrong path and a line that is no HTTP request, to have refused scrapes on the counters.
    // The answers do not matter here.
    GET(port, "GET /other HTTP/1.1\r\n\r\n");
    GET(port, "hello\r\n");
    int held = ConnectTo("127.0.0.1", plain);  // a connection still open
    // The echo proves that the connection is being relayed before the scrape is taken.
    ASSERT_EQ(Exchange(held, "open", 4), "open");
    std::string text = ScrapeText(port);
    ASSERT_FALSE(text.empty());
    for (std::string_view family : {"halvorine_tunnel_up", "process_start_time_seconds", "process_cpu_seconds_total",
                                    "process_max_fds", "process_virtual_memory_bytes", "halvorine_build_info",
                                    "halvorine_scrapes_refused_total"}) {
        // The newline before and the blank after the name make it match a whole family name at the
        // start of a line, not a part of a longer one.
        EXPECT_NE(text.find("\n# TYPE " + std::string(family) + " "), std::string::npos) << family;
    }
    RunOptions input;
    input.input = text;
    RunResult lint = test::Run(promtool, {"check", "metrics"}, input);
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    // promtool can print remarks as well as fail, so both its status and its silence are checked.
    EXPECT_EQ(lint.out + lint.err, "");
    close(held);
}

// Scrapers that stall hold no more than their bounded places, which the
// deadline frees; real scrapes are then served again.
TEST_F(Metrics, StalledScrapersAreBoundedAndClosedAtTheirDeadline) {
    ScriptedServer backend(EchoScript);
    int plain = FreePort(), port = FreePort();
    auto daemon = start({tunnel(plain, backend.port())}, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(WaitForListener(port)) << daemon->err();
    ASSERT_FALSE(ScrapeSeries(port).empty());
    // Taken after a served scrape, as the baseline for the descriptors that the stalled
    // connections add.
    int descriptors = OpenDescriptors(daemon->pid());
    std::vector<int> stalled;
    for (int i = 0; i < 40; ++i) {
        stalled.push_back(ConnectTo("127.0.0.1", port));
        // The blank line that ends the headers is left out, so the request stays incomplete and
        // the daemon has nothing to answer.
        SendAll(stalled.back(), "GET /metrics HTTP/1.1\r\n");
    }
    // Gives the daemon time to take the connections and close those beyond its places before the
    // descriptors are counted; 40 are opened and at most 8 may remain.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LE(OpenDescriptors(daemon->pid()), descriptors + 8);
    // Those beyond the places are closed at once on unread bytes, which
    // resets them; the others end at their deadline. None is answered.
    for (int fd : stalled) {
        bool eof = false;
        EXPECT_EQ(ReceiveAll(fd, &eof), "");
        EXPECT_TRUE(eof || errno == ECONNRESET) << strerror(errno);
        close(fd);
    }
    // An exact "0" shows two things: a scrape is answered again, and connections to the metrics
    // port are not counted as a tunnel's.
    EXPECT_EQ(ScrapeSeries(port)["halvorine_connections_accepted_total{tunnel=\"" + label(plain, backend.port()) + "\"}"],
              "0");
}

// Compares the whole set of listening ports with and without the metrics key, so an additional
// listener fails the test as surely as a missing one.
TEST_F(Metrics, WithoutTheKeyOnlyTheTunnelsListen) {
    ScriptedServer backend(EchoScript);
    int a = FreePort(), b = FreePort(), port = FreePort();
    std::vector<json> tunnels = {tunnel(a, backend.port()), tunnel(b, backend.port())};
    {
        // The null leaves the key out of the configuration. The inner scope destroys this daemon
        // object before the next one is started on the same tunnel ports.
        auto daemon = start(tunnels, nullptr);
        EXPECT_EQ(listeningPorts(daemon->pid()), (std::set<int>{a, b}));
    }
    auto daemon = start(tunnels, "127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(WaitForListener(port)) << daemon->err();
    EXPECT_EQ(listeningPorts(daemon->pid()), (std::set<int>{a, b, port}));
}

// Before any tunnel listens: in the foreground, in the launcher (which then
// starts no daemon process) and in a daemon process handed such a record.
TEST_F(Metrics, AWrongAddressEndsTheStartBeforeAnythingListens) {
    ScriptedServer backend(EchoScript);
    int plain = FreePort();
    const struct {
        const char* metrics;
        const char* error;
    } cases[] = {
        {"127.0.0.1", "Invalid metrics address \"127.0.0.1\": missing port"},
        {"::1:9100", "Invalid metrics address \"::1:9100\": an IPv6 address is written in brackets"},
        {"127.0.0.1:0", "Invalid metrics address \"127.0.0.1:0\": invalid port"},
        {"", "Invalid metrics address \"\": missing port"},
    };
    const std::vector<std::string> modes[] = {{"--foreground"}, {}, {"--daemon"}};
    // Each of the 4 addresses is tried in all 3 modes, and the 12 runs must give the same status
    // and the same message.
    for (const auto& c : cases) {
        for (const auto& mode : modes) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"--mono", "--config", config({tunnel(plain, backend.port())}, c.metrics)});
            RunResult r = RunHalvorine(args);
            EXPECT_EQ(r.status, 2) << c.metrics << r.err;
            EXPECT_NE(r.err.find(std::string("ABORTED: Metrics settings is invalid.\n         Error: ") + c.error +
                                 ".\n"),
                      std::string::npos)
                << r.err;
            // The launcher must not report success either, so the check has to happen before it
            // hands over to a daemon.
            EXPECT_EQ(r.err.find("Start successfully"), std::string::npos) << r.err;
        }
    }
}

// A port in use is a warning; the tunnels run on.
TEST_F(Metrics, APortInUseIsWarnedAndTheTunnelsRunOn) {
    ScriptedServer backend(EchoScript);
    ScriptedServer taken(EchoScript);
    int plain = FreePort();
    std::string address = "127.0.0.1:" + std::to_string(taken.port());
    // start() waits only for the tunnel, so it returns normally although the metrics address is
    // held by another server.
    auto daemon = start({tunnel(plain, backend.port())}, address);
    EXPECT_TRUE(daemon->waitForErr("WARNING: Failed to start metrics: " + address + ".\n         Error: listen tcp " +
                                   address + ": bind: address already in use.\n"))
        << daemon->err();
    int fd = ConnectTo("127.0.0.1", plain);
    EXPECT_EQ(Exchange(fd, "still", 5), "still");
    close(fd);
}

}  // namespace
}  // namespace halvorine::test
