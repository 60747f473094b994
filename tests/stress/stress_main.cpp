// Soak test of the real binary: churns many tunnelled connections through
// plain and TLS tunnels at once, with random sizes and ways of ending, checks
// every byte that had to arrive, and then holds the daemon to its resources:
// the same open descriptors as before the run, resident memory within bounds,
// nothing on its standard error but the start report and its connection log,
// whose lines and metrics must count what the tool did.
//
//   stress [--connections N] [--concurrency C] [--seconds S] [--max-size BYTES]
//          [--rounds R] [--tls] [--only T] [--seed N] [--binary PATH] [--wrap "command words"]
//          [--rss-peak-mb M] [--rss-settle-mb M] [--rss-growth-mb M] [--no-log-metrics]
//          [--reload-every-ms N]
//
// Loopback only. It ends after N connections, or fails when S seconds pass
// first. --wrap runs the daemon under another program (valgrind).
// --no-log-metrics runs the daemon without its connection log and metrics,
// to compare what they cost. --reload-every-ms runs the daemon in the
// foreground with a control socket, and while the rounds run reloads it with
// the halvorinectl beside the daemon's binary N ms after each reload
// ended, swapping the TLS tunnels' certificates between two sets.
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <nlohmann/json.hpp>

#include "stress/accounting.h"
#include "stress/log_lines.h"
#include "stress/reloader.h"
#include "stress/traffic.h"
#include "support/loopback.h"
#include "support/openssl_credentials.h"
#include "support/proc_stats.h"
#include "support/reload_command.h"
#include "support/run_binary.h"

namespace halvorine::stress {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TestCredentials;

struct Settings {
    uint64_t connections = 400;
    int concurrency = 100;
    int seconds = 120;
    uint64_t maxSize = 1 << 20;
    int rounds = 1;
    bool tls = false;
    uint64_t seed = 1;
    std::vector<std::string> wrap;
    std::string binary = test::BinaryPath();
    int only = -1;  // one tunnel of the four instead of all
    // The peak and settle limits are growth over the memory measured after the warm-up, the growth
    // limit is from the end of the first round to the end of the last. None of them is an absolute
    // size.
    long rssPeakMb = 512;
    long rssSettleMb = 128;
    long rssGrowthMb = 24;
    bool observed = true;  // the connection log and the metrics on
    int reloadEveryMs = 0;  // 0: no reloads
};

// Status 2 keeps a run that could not be set up apart from a failed soak, which ends with 1.
// Backend uses it too when it cannot listen.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "stress: %s\n", why);
    std::exit(2);
}

Settings parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the current option and advances i, so the loop does not read
        // that argument as an option. It must be called once at most per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value of " + a).c_str());
            return argv[++i];
        };
        if (a == "--connections") s.connections = std::stoull(value());
        else if (a == "--concurrency") s.concurrency = std::stoi(value());
        else if (a == "--seconds") s.seconds = std::stoi(value());
        else if (a == "--max-size") s.maxSize = std::stoull(value());
        else if (a == "--rounds") s.rounds = std::stoi(value());
        else if (a == "--tls") s.tls = true;
        else if (a == "--seed") s.seed = std::stoull(value());
        else if (a == "--binary") s.binary = value();
        else if (a == "--only") s.only = std::stoi(value());
        else if (a == "--wrap") {
            // The words are split at white space alone; quotes inside the argument do not group
            // anything.
            std::istringstream words(value());
            for (std::string w; words >> w;) s.wrap.push_back(w);
        } else if (a == "--rss-peak-mb") s.rssPeakMb = std::stol(value());
        else if (a == "--rss-settle-mb") s.rssSettleMb = std::stol(value());
        else if (a == "--rss-growth-mb") s.rssGrowthMb = std::stol(value());
        else if (a == "--no-log-metrics") s.observed = false;
        else if (a == "--reload-every-ms") s.reloadEveryMs = std::stoi(value());
        else usage(("unknown option " + a).c_str());
    }
    // At least one connection per round is needed, because the rounds divide the total between
    // them and one without connections would measure nothing.
    if (s.concurrency < 1 || s.rounds < 1 || s.connections < static_cast<uint64_t>(s.rounds) || s.reloadEveryMs < 0)
        usage("bad counts");
    return s;
}

// The exit status of a run that cannot be made here (CTest's SKIP_RETURN_CODE).
constexpr int kSkipped = 77;

// The tunnels of the run, by what the client and the backend see.
struct Ports {
    int plain = 0;       // plain -> plain
    int tlsIn = 0;       // TLS -> plain
    int tlsBoth = 0;     // TLS -> TLS (through the inner tunnel)
    int tlsOut = 0;      // plain -> TLS (through the inner tunnel)
    int inner = 0;       // TLS with required client certificates -> plain
    int metrics = 0;
};

// The tunnels by the index makePlan draws, the inner one last.
constexpr int kTunnels = 5;
// Position of the inner tunnel in tunnelWork's table and in the vectors built from it. No client
// is sent to it directly; it gets the daemon's own connections from tunnels 2 and 3.
constexpr int kInner = 4;

// Where the TLS tunnels' credentials come from: the test set inline, as a
// hand-off record holds them, or one set of the rotating ones as files that
// a configuration names.
struct Credentials {
    // When null, the certificates are written into the record as text; otherwise the record names
    // files, and set picks which of the rotating sets.
    const test::RotatingCredentials* files = nullptr;
    int set = 0;

    // Any name but "rsa" selects the elliptic curve key when files are used. With the inline set
    // the name also forms the file name, so it must be one that TestCredentials has.
    nlohmann::json pair(const std::string& name) const {
        if (files) {
            test::KeyKind kind = name == "rsa" ? test::KeyKind::Rsa2048 : test::KeyKind::EcP256;
            return {{"cert", files->certPath(set, kind)}, {"key", files->keyPath(set, kind)}};
        }
        const TestCredentials& c = TestCredentials::Get();
        return {{"cert", name + ".pem"}, {"key", name + ".key"}, {"cert_pem", c.Text(name + ".pem")},
                {"key_pem", c.Text(name + ".key")}};
    }

    void trust(nlohmann::json& side) const {
        if (files) {
            side["ca"] = {files->caPath()};
            return;
        }
        side["ca"] = {"ca.pem"};
        side["ca_pem"] =
            nlohmann::json::array({{{"cert", "ca.pem"}, {"cert_pem", TestCredentials::Get().Text("ca.pem")}}});
    }

    // The path does not depend on set: one CA file serves both sets, so a client context loaded
    // once goes on verifying the daemon after its certificates are swapped.
    std::string caPath() const { return files ? files->caPath() : TestCredentials::Get().Path("ca.pem"); }
};

// control: the control socket's path, empty for none.
std::string record(const Ports& p, int backend, bool tls, bool observed, const Credentials& credentials,
                   const std::string& control) {
    auto plainListen = [](int port) { return nlohmann::json{{"address", "127.0.0.1"}, {"port", port}}; };
    auto tlsListen = [&](int port, const std::string& cert) {
        return nlohmann::json{{"address", "127.0.0.1"}, {"port", port}, {"certs", {credentials.pair(cert)}}};
    };
    auto plainConnect = [&] { return nlohmann::json{{"address", "127.0.0.1"}, {"port", backend}, {"timeout", 10}}; };
    auto tlsConnect = [&] {
        // The TLS side leads to the inner tunnel of the same daemon instead of the backend. It
        // presents a certificate because the inner tunnel requires one, and trusts the CA to
        // verify the inner tunnel's own.
        nlohmann::json connect{{"address", "127.0.0.1"}, {"port", p.inner}, {"timeout", 10}, {"tls", true},
                               {"certs", {credentials.pair("rsa")}}};
        credentials.trust(connect);
        return connect;
    };
    // The order here differs from makePlan's index, with the inner tunnel second instead of last.
    // That does no harm because the log and the metrics are matched by label, not by position.
    nlohmann::json tunnels = nlohmann::json::array();
    tunnels.push_back({{"listen", plainListen(p.plain)}, {"connect", plainConnect()}});
    if (tls) {
        nlohmann::json inner = tlsListen(p.inner, "ec");
        inner["client-auth"] = "required";
        credentials.trust(inner);
        tunnels.push_back({{"listen", inner}, {"connect", plainConnect()}});
        tunnels.push_back({{"listen", tlsListen(p.tlsIn, "rsa")}, {"connect", plainConnect()}});
        tunnels.push_back({{"listen", tlsListen(p.tlsBoth, "ec")}, {"connect", tlsConnect()}});
        tunnels.push_back({{"listen", plainListen(p.tlsOut)}, {"connect", tlsConnect()}});
    }
    nlohmann::json config{{"tunnels", tunnels}};
    if (observed) {
        config["log"] = "connections";
        config["metrics"] = "127.0.0.1:" + std::to_string(p.metrics);
    }
    if (!control.empty()) config["control"] = control;
    return config.dump(1);
}

// The daemon under test, its output in files of dir: started on a hand-off
// record as the launcher would (mode "--daemon"), or on a configuration in
// the foreground, which holds the control socket itself.
class Daemon {
public:
    Daemon(const Settings& s, const char* mode, const std::string& config, const std::string& dir)
        : err_(dir + "/daemon.err") {
        std::vector<std::string> words = s.wrap;
        words.push_back(s.binary);
        for (const char* a : {mode, "--config", config.c_str(), "--mono"}) words.push_back(a);
        std::vector<char*> argv;
        // The pointers go into the strings of words, so they are collected only when the vector is
        // complete; a later push_back could move the strings. Doing it before the fork also leaves
        // the child nothing to allocate, which matters because the backend's acceptor thread is
        // already running by then.
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::string out = dir + "/daemon.out";
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (o < 0 || e < 0) throw std::runtime_error("cannot open the daemon's output files in " + dir);
        pid_ = test::ForkChild({-1, o, e}, "", [&] {
            // Only the three standard descriptors go with it, or the count
            // of its descriptors would hold the tool's.
            for (int fd = 3; fd < 1024; ++fd) ::close(fd);
            // execvp returns only when it fails, and the child then ends with 127, as a shell
            // would for a command it cannot run.
            execvp(argv[0], argv.data());
            return 127;
        });
        ::close(o);
        ::close(e);
    }
    // Covers the early returns of run() and a stop() that timed out: the daemon is killed and
    // reaped, so that none outlives the tool.
    ~Daemon() {
        if (!reaped_) {
            kill(pid_, SIGKILL);
            test::WaitForChild(pid_);
        }
    }
    pid_t pid() const { return pid_; }
    std::string err() const { return test::ReadFile(err_); }
    bool alive() const { return !reaped_ && kill(pid_, 0) == 0 && !test::WaitForChild(pid_, Clock::now()); }
    // Reads the whole file again on each pass, so text written before the call is found too.
    bool waitForErr(const std::string& text, std::chrono::seconds limit) const {
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
            if (err().find(text) != std::string::npos) return true;
        }
        return false;
    }
    // SIGTERM, then the exit status (-1 when it did not end cleanly).
    int stop() {
        kill(pid_, SIGTERM);
        // If the daemon is still running after 120 seconds, reaped_ stays false and the destructor
        // kills it. An end by a signal is reported as -1 as well, the same as a timeout.
        std::optional<int> status = test::WaitForChild(pid_, Clock::now() + 120s, [] { std::this_thread::sleep_for(20ms); });
        if (!status) return -1;
        reaped_ = true;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

private:
    std::string err_;
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The backend every tunnel leads to: one thread per accepted connection.
class Backend {
public:
    Backend(Tally& tally, std::atomic<BackendVerdict>* verdicts, Carried* carried, uint64_t ids)
        : tally_(tally), verdicts_(verdicts), carried_(carried), ids_(ids) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // The port in addr is still 0, so bind lets the kernel choose a free one and getsockname
        // reads back which it was.
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4096) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            usage("cannot listen for the backend");
        port_ = ntohs(addr.sin_port);
        // Started last, since the loop uses the listening descriptor at once.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Backend() {
        // The order matters: once the acceptor is joined no new connection threads can start, so
        // the count can only fall. The wait for zero is needed because those threads are detached
        // and still use this object and the tally behind it.
        stop_ = true;
        acceptor_.join();
        ::close(fd_);
        while (threads_ > 0) std::this_thread::sleep_for(10ms);
    }
    int port() const { return port_; }
    // Waits until every accepted connection is served and none came for a
    // moment; false after limit.
    bool quiet(std::chrono::seconds limit) {
        // Two conditions, because a count of zero may just be the gap between two connections. The
        // time of the last accept starts at the clock's epoch, so a backend that never had a
        // connection does not count as recently busy.
        for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(50ms)) {
            if (threads_ == 0 && Clock::now() - lastAccept_.load() > 500ms) return true;
        }
        return false;
    }

private:
    void acceptLoop() {
        pollfd p{fd_, POLLIN, 0};
        while (!stop_) {
            // The timeout of 100 ms bounds how long the destructor waits for the loop to notice
            // stop_.
            if (poll(&p, 1, 100) <= 0) continue;
            int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            lastAccept_ = Clock::now();
            // Counted here and not in the new thread, or quiet() and the destructor could see zero
            // while a thread is about to start. The decrement is the thread's last use of this
            // object.
            ++threads_;
            std::thread([this, conn] {
                RunBackend(conn, tally_, verdicts_, carried_, ids_);
                --threads_;
            }).detach();
        }
    }

    Tally& tally_;
    std::atomic<BackendVerdict>* verdicts_;
    Carried* carried_;
    uint64_t ids_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> threads_{0};
    std::atomic<Clock::time_point> lastAccept_{Clock::time_point{}};
    std::thread acceptor_;
};

struct Plan {
    Header header;
    int tunnel;  // of the four the clients use
    int port;
    bool tls;
    uint64_t abandonCut;
    bool abandonWithReset;
};

// Warm-up connections come first: each event loop of the daemon sets up its
// poller, wake-up and timer descriptors on its first connection, so the
// descriptor count of the idle daemon is taken once every loop has served one.
constexpr uint64_t kWarmUp = 64;

// A plan depends on nothing but the settings, the ports and the id. run() and tunnelWork() call
// this again after the traffic to learn what each connection was meant to do, so the same
// arguments must give the same plan: adding state or randomness from elsewhere would break those
// checks.
Plan makePlan(const Settings& s, const Ports& ports, uint64_t id) {
    std::mt19937_64 rng(s.seed * 0x9e3779b97f4a7c15ULL + id);
    auto size = [&] {
        // Log-uniform up to the maximum: mostly small, now and then large.
        double top = std::log(static_cast<double>(s.maxSize) + 1);
        // The exponent lies between 0 and ln(maxSize + 1), so the result runs from 0 to maxSize.
        // With the default of 1048576 the upper end is about 13.86; a draw of 6.93, its middle,
        // gives exp = 1022.49, cut to 1022, less one 1021. About half the sizes are thus under a
        // kilobyte.
        return static_cast<uint64_t>(std::exp(std::uniform_real_distribution<double>(0, top)(rng))) - 1;
    };
    Plan plan{};
    Header& h = plan.header;
    h.id = id;
    // The weights add up to 100, so they read as per cent, in the order of the Pattern values.
    static const int weights[kPatterns] = {30, 25, 15, 10, 10, 10};
    std::discrete_distribution<int> pattern(std::begin(weights), std::end(weights));
    h.pattern = static_cast<Pattern>(pattern(rng));
    h.up = size();
    // A half-closing connection has nothing to send down. Its downCut is then drawn from 0 to 0.
    h.down = h.pattern == Pattern::HalfClose ? 0 : size();
    h.upCut = std::uniform_int_distribution<uint64_t>(0, h.up)(rng);
    h.downCut = std::uniform_int_distribution<uint64_t>(0, h.down)(rng);
    plan.abandonCut = rng();
    plan.abandonWithReset = rng() & 1;
    const int tunnels = s.tls ? 4 : 1;
    // Drawn after the header's values, so --tls and --only change where a connection goes but not
    // its sizes or pattern for a given seed.
    int tunnel = std::uniform_int_distribution<int>(0, tunnels - 1)(rng);
    if (s.only >= 0) tunnel = s.only;
    // The warm-up overrides what was drawn, --only included, and spreads evenly: with --tls the 64
    // connections give each of the four client tunnels 16, without it all go to the plain one.
    if (id < kWarmUp) {
        h.pattern = Pattern::ClientCloses;
        h.up = h.down = 1000;
        h.upCut = h.downCut = 0;
        tunnel = static_cast<int>(id % tunnels);
    }
    plan.tunnel = tunnel;
    switch (tunnel) {
        case 0: plan.port = ports.plain; break;
        case 1: plan.port = ports.tlsIn; plan.tls = true; break;
        case 2: plan.port = ports.tlsBoth; plan.tls = true; break;
        default: plan.port = ports.tlsOut; break;
    }
    return plan;
}

// Clients verify the daemon's certificate against this CA, so a tunnel that presents a wrong one
// fails its connections. The caller frees the context once its client threads are joined.
SSL_CTX* clientContext(const std::string& ca) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// Waits for the daemon's descriptors to come back to want; the last count.
int descriptorsBack(pid_t pid, int want, std::chrono::seconds limit) {
    // Returns as soon as the count equals want, so a later change goes unseen. A count below want
    // keeps it waiting too, up to the limit.
    int now = test::OpenDescriptors(pid);
    for (auto end = Clock::now() + limit; now != want && Clock::now() < end; std::this_thread::sleep_for(50ms))
        now = test::OpenDescriptors(pid);
    return now;
}

// The count once the warm-up's connections are all closed in the daemon.
int descriptorsSettled(pid_t pid, int now) {
    // Twenty equal readings 100 ms apart, about two seconds, count as settled. A change sets the
    // counter to 0 and the loop makes it 1, so the changed reading is the first of the next
    // twenty. There is no limit on the whole wait.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        int later = test::OpenDescriptors(pid);
        if (later == now) continue;
        now = later;
        i = 0;
    }
    return now;
}

// Rounds to the nearest megabyte: 1535 KB gives 1 and 1536 KB gives 2. The checks compare
// kilobytes; this is for printing.
long mb(long kb) { return (kb + 512) / 1024; }

// This text is the key for finding a tunnel in the metrics, in the log's tally and in the reload
// report, so it must equal the daemon's own spelling, blanks and angle brackets included.
std::string label(int listen, int connect) {
    return "<127.0.0.1:" + std::to_string(listen) + " -> 127.0.0.1:" + std::to_string(connect) + ">";
}

// What the tool did through each tunnel of the run, by makePlan's index,
// from the plans of ids [0, ids) and what their ends saw.
std::vector<TunnelWork> tunnelWork(const Settings& s, const Ports& p, int backend, uint64_t ids,
                                   const Carried* carried) {
    struct Shape {
        int listen, connect;
        Role role;
        bool tlsClients;
    };
    // The rows must stay in the order of makePlan's tunnel numbers, with the inner tunnel at
    // kInner.
    const Shape shapes[kTunnels] = {{p.plain, backend, Role::Direct, false},
                                    {p.tlsIn, backend, Role::Direct, true},
                                    {p.tlsBoth, p.inner, Role::ThroughInner, true},
                                    {p.tlsOut, p.inner, Role::ThroughInner, false},
                                    {p.inner, backend, Role::Inner, true}};
    std::vector<TunnelWork> work(s.tls ? kTunnels : 1);
    for (std::size_t t = 0; t < work.size(); ++t) {
        work[t].label = label(shapes[t].listen, shapes[t].connect);
        work[t].role = shapes[t].role;
        work[t].tlsClients = shapes[t].tlsClients;
        work[t].backend = "127.0.0.1:" + std::to_string(shapes[t].connect);
    }
    // Repeats makePlan for each id instead of having stored the plans. With ids 0 the loop does
    // nothing, and run() uses that to get just the labels for the reloader.
    for (uint64_t id = 0; id < ids; ++id) {
        Plan plan = makePlan(s, p, id);
        const Carried& c = carried[id];
        auto add = [&](TunnelWork& w) {
            ++w.kinds[static_cast<int>(KindOf(plan.header.pattern, plan.abandonWithReset))];
            ++w.connections;
            // When a connection is cut, bytes that one end sent may never reach the other. What
            // the receiver got is therefore the lower bound for the tunnel's count and what the
            // sender sent the upper one.
            w.toBackendAtLeast += c.backendGot;
            w.toBackendAtMost += c.clientSent;
            w.toClientAtLeast += c.clientGot;
            w.toClientAtMost += c.backendSent;
        };
        TunnelWork& outer = work[static_cast<std::size_t>(plan.tunnel)];
        add(outer);
        // Counted, not merely noted, because the system may give the same client port to several
        // connections in a run. The inner tunnel gets no ports here, since its clients are the
        // daemon's own sockets.
        ++outer.clientPorts[c.clientPort];
        // One client connection through tunnel 2 or 3 is two connections for the daemon: it adds
        // one to the tunnel it came in by and one to the inner tunnel.
        if (outer.role == Role::ThroughInner) add(work[kInner]);
    }
    return work;
}

// The daemon's standard error: the start report and, when logging, the
// connection log, whose lines must all be well formed and fit their tunnels;
// anything else is unexpected.
struct ErrorOutput {
    LogTally log;
    std::vector<std::string> problems;
};

ErrorOutput readErrorOutput(const std::string& err, const std::vector<TunnelWork>& work, bool logging) {
    ErrorOutput out;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line == "SUCCESS: Start successfully.") continue;
        // Without logging no line is a log line, so even one that starts with "time=" is reported.
        if (!logging || !line.starts_with("time=")) {
            out.problems.push_back("daemon said: " + line);
            continue;
        }
        LineRead read = ReadLogLine(line);
        if (!read.line) out.problems.push_back("a malformed log line (" + read.problem + "): " + line);
        else AddLine(out.log, *read.line, work, out.problems);
    }
    return out;
}

std::string endsText(const TunnelCounts& counts) {
    std::string text;
    for (ConnectionEnd end : kConnectionEnds) {
        // The counts are indexed by the enum's value; ends that never happened are left out of the
        // text.
        uint64_t n = counts.ended[static_cast<std::size_t>(end)];
        if (n) text += (text.empty() ? "" : ", ") + std::string(EndName(end)) + " " + std::to_string(n);
    }
    return text;
}

// Scrapes the metrics once the log has told of every connection they count
// (failure summaries come a second late), and checks both against the work.
struct Observed {
    std::vector<std::string> problems;
    std::string report;
};

// reloader: the reloads the metrics must have counted, if any.
Observed checkObserved(const Daemon& daemon, int metricsPort, const std::vector<TunnelWork>& work,
                       const Reloader* reloader) {
    std::vector<std::string> problems;
    std::string report;
    std::map<std::string, std::string> series;
    ErrorOutput out;
    uint64_t accepted = 0;
    // The metrics are scraped before the log is read, so the log is the later of the two and may
    // catch up with the count. After 30 seconds the loop goes on with what it has, and the
    // comparison below judges the shortfall.
    for (auto end = Clock::now() + 30s;;) {
        std::string problem;
        series = Scrape(metricsPort, &problem);
        if (series.empty()) return {{"metrics: " + problem}, ""};
        accepted = 0;
        for (const TunnelWork& w : work) {
            // A tunnel without this series adds nothing to the sum.
            auto found = series.find("halvorine_connections_accepted_total{tunnel=\"" + w.label + "\"}");
            if (found != series.end()) accepted += std::stoull(found->second);
        }
        // Parsed afresh on each pass and assigned, so problems of an earlier pass are not listed
        // twice.
        out = readErrorOutput(daemon.err(), work, true);
        if (out.log.connections() >= accepted || Clock::now() > end) break;
        std::this_thread::sleep_for(500ms);
    }
    problems = out.problems;
    std::vector<TunnelCounts> metrics(work.size());
    for (std::size_t t = 0; t < work.size(); ++t) {
        std::string problem;
        if (!CountsOf(series, work[t].label, work[t].tlsClients, &metrics[t], &problem)) {
            problems.push_back("metrics: " + problem);
            continue;
        }
        // The lookups create an empty entry for a tunnel that no log line named, so its silence is
        // still compared with the work done.
        std::vector<std::string> found =
            CheckTunnel(work[t], metrics[t], out.log.tunnels[work[t].label], out.log.clientPorts[work[t].label]);
        problems.insert(problems.end(), found.begin(), found.end());
        report += "  " + work[t].label + ": accepted " + std::to_string(metrics[t].accepted) + "; " +
                  endsText(metrics[t]) + "; bytes " + std::to_string(metrics[t].bytesFromClient) +
                  " from the client, " + std::to_string(metrics[t].bytesFromBackend) + " from the backend\n";
    }
    // The inner tunnel exists only with --tls. Tunnels 2 and 3 are the two that connect to it, so
    // their counts are checked against its own.
    if (work.size() == kTunnels) {
        std::vector<std::string> found = CheckHop(metrics[kInner], {metrics[2], metrics[3]});
        problems.insert(problems.end(), found.begin(), found.end());
    }
    if (reloader) {
        // The two reloads of the warm-up are included. With five more during the rounds the daemon
        // must report 7 successes, 0 failures and generation 8.
        const std::string reloads = std::to_string(reloader->reloads());
        const std::string generation = std::to_string(reloader->generation());
        const std::pair<std::string, std::string> wanted[] = {
            {"halvorine_reloads_total{result=\"success\"}", reloads},
            {"halvorine_reloads_total{result=\"failure\"}", "0"},
            {"halvorine_config_generation", generation}};
        for (const auto& [name, want] : wanted) {
            auto found = series.find(name);
            std::string got = found == series.end() ? "nothing" : found->second;
            if (got != want) problems.push_back("metrics: " + name + " " + got + ", want " + want);
        }
        report += "  reloads " + reloads + ", generation " + generation + " in force\n";
    }
    report = "metrics after the run, by tunnel:\n" + report + "connection log: " + std::to_string(out.log.lines) +
             " lines and " + std::to_string(out.log.summaries) + " summaries for " +
             std::to_string(out.log.connections()) + " connections, metrics for " + std::to_string(accepted) + "\n";
    return {problems, report};
}

int run(const Settings& s) {
    if (s.reloadEveryMs > 0 && geteuid() != 0) {
        std::fprintf(stderr, "stress: reloads need root, whom alone the control socket answers\n");
        return kSkipped;
    }
    // Writing to a connection whose peer has gone then fails with an error instead of ending the
    // tool.
    signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Thousands of sockets may be open at once. The soft limit is raised to the hard one before
    // the daemon is forked, and since a child inherits its limits the daemon is started with the
    // raised one.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    Tally tally;
    // Ids run from 0 through the warm-up and on through the rounds, and index verdicts and carried
    // directly, so both arrays need room for the two together.
    const uint64_t ids = kWarmUp + s.connections;
    std::unique_ptr<std::atomic<BackendVerdict>[]> verdicts(new std::atomic<BackendVerdict>[ids]);
    for (uint64_t i = 0; i < ids; ++i) verdicts[i] = BackendVerdict::None;
    std::unique_ptr<Carried[]> carried(new Carried[ids]);
    // The tally and both arrays are declared before the backend, whose threads write to them, so
    // they outlive it. The daemon is declared after it and is destroyed first, which ends its
    // connections and lets the backend's threads finish.
    Backend backend(tally, verdicts.get(), carried.get(), ids);

    test::TempDir dir;
    Ports ports{test::FreePort(), test::FreePort(), test::FreePort(), test::FreePort(), test::FreePort(),
                test::FreePort()};
    // Reloads swap the two sets of the rotating credentials, beginning with
    // the other one, and keep every tunnel of the run.
    std::optional<test::RotatingCredentials> rotating;
    std::unique_ptr<Reloader> reloader;
    Credentials credentials;
    std::string config;
    if (s.reloadEveryMs > 0) {
        rotating.emplace(dir.path());
        // Points into the optional above, which must therefore stay filled for as long as
        // credentials is used.
        credentials.files = &*rotating;
        const std::string control = dir.path() + "/control/c.sock";
        config = dir.write("tunnels.json", record(ports, backend.port(), s.tls, s.observed, credentials, control));
        const std::string rotated = dir.write(
            "tunnels-rotated.json", record(ports, backend.port(), s.tls, s.observed, {&*rotating, 1}, control));
        std::vector<std::string> names;
        for (const TunnelWork& w : tunnelWork(s, ports, backend.port(), 0, carried.get())) names.push_back(w.label);
        // Keeps the binary's directory with its slash: "build/x" gives "build/halvorinectl".
        // Without a slash rfind returns npos, adding one wraps it to 0, and the bare name remains.
        const std::string ctl = s.binary.substr(0, s.binary.rfind('/') + 1) + "halvorinectl";
        // The daemon starts on set 0, so the rotated file goes first; otherwise the first reload
        // would change no certificate.
        reloader = std::make_unique<Reloader>(ctl, std::vector<std::string>{rotated, config}, names,
                                              std::chrono::milliseconds(s.reloadEveryMs));
    } else {
        config = dir.write("tunnels.json", record(ports, backend.port(), s.tls, s.observed, credentials, ""));
    }
    Daemon daemon(s, reloader ? "--foreground" : "--daemon", config, dir.path());
    if (!daemon.waitForErr("Start successfully.", 120s)) {
        std::fprintf(stderr, "stress: the daemon did not start:\n%s", daemon.err().c_str());
        return 1;
    }
    for (int port : {ports.plain, ports.tlsIn, ports.tlsBoth, ports.tlsOut, ports.inner, ports.metrics}) {
        // Waits only for the ports that this run configures: the plain one always, the metrics
        // port when observed, the others with --tls.
        bool used = port == ports.plain || (port == ports.metrics ? s.observed : s.tls);
        if (used && !test::WaitForListener(port, 120s)) {
            std::fprintf(stderr, "stress: nothing listens on %d\n", port);
            return 1;
        }
    }
    const pid_t pid = daemon.pid();
    SSL_CTX* tls = clientContext(credentials.caPath());
    {
        std::vector<std::thread> warm;
        for (uint64_t w = 0; w < 16; ++w) {
            warm.emplace_back([&, w] {
                // Sixteen threads take every sixteenth id, four each: thread 3 runs 3, 19, 35 and
                // 51.
                for (uint64_t id = w; id < kWarmUp; id += 16) {
                    Plan plan = makePlan(s, ports, id);
                    RunClient(plan.header, plan.port, plan.tls ? tls : nullptr, 0, false, tally, carried[id]);
                }
            });
        }
        for (auto& w : warm) w.join();
        if (!backend.quiet(60s)) Fail(tally, "warm-up connections still open");
        // Whatever the control channel and a reload keep for good is theirs
        // before the count.
        if (reloader) {
            // Two reloads take both files once, so if they succeed the daemon is back on the
            // certificates it started with.
            reloader->reloadOnce();
            reloader->reloadOnce();
        }
    }
    const int idleFds = test::OpenDescriptors(pid);
    // The baseline for the rounds. It is taken after the warm-up and the first reloads, and later
    // counts must return to exactly this number, so anything the daemon opens once and keeps has
    // to be open by now.
    const int fdsBefore = descriptorsSettled(pid, idleFds);
    const long rssBefore = test::ResidentKb(pid);

    std::atomic<long> rssPeak{rssBefore};
    std::atomic<int> fdsPeak{fdsBefore};
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling) {
            long now = test::ResidentKb(pid);
            // This thread alone writes the peaks, so comparing and then storing loses no update.
            // Peaks that come and go between two samples, 100 ms apart, are missed.
            if (now > rssPeak) rssPeak = now;
            int fds = test::OpenDescriptors(pid);
            if (fds > fdsPeak) fdsPeak = fds;
            std::this_thread::sleep_for(100ms);
        }
    });

    // The time allowed starts here, so the start of the daemon and the warm-up do not use any of
    // it.
    const auto deadline = Clock::now() + std::chrono::seconds(s.seconds);
    const auto started = Clock::now();
    std::atomic<uint64_t> next{kWarmUp};
    std::vector<long> settled;
    std::vector<int> fdsAfter;
    std::vector<uint64_t> patternCounts(kPatterns);
    std::mutex countMutex;
    bool outOfTime = false;
    for (int round = 0; round < s.rounds; ++round) {
        // The bound is computed from the total, so rounding loses no connection: 400 over three
        // rounds gives 133, 266 and 400, which with the warm-up's 64 are the ids 197, 330 and 464.
        const uint64_t end =
            kWarmUp + s.connections * static_cast<uint64_t>(round + 1) / static_cast<uint64_t>(s.rounds);
        std::vector<std::thread> workers;
        for (int w = 0; w < s.concurrency; ++w) {
            workers.emplace_back([&] {
                std::vector<uint64_t> counts(kPatterns);
                // Each worker takes the next free id until the round's end. The deadline is looked
                // at only between connections, so one under way is finished first.
                for (uint64_t id; (id = next.fetch_add(1)) < end;) {
                    if (Clock::now() > deadline) break;
                    Plan plan = makePlan(s, ports, id);
                    ++counts[static_cast<int>(plan.header.pattern)];
                    RunClient(plan.header, plan.port, plan.tls ? tls : nullptr, plan.abandonCut,
                              plan.abandonWithReset, tally, carried[id]);
                }
                // Each worker counts for itself and adds its numbers once at the end, so the lock
                // is not taken for each connection.
                std::lock_guard<std::mutex> lock(countMutex);
                for (int p = 0; p < kPatterns; ++p) patternCounts[p] += counts[p];
            });
        }
        if (reloader) reloader->start();
        for (auto& w : workers) w.join();
        // Stopped before anything is measured: a reload under way would disturb the descriptor
        // count, and the reloader's results may be read only once its thread has ended.
        if (reloader) reloader->stop();
        // Each worker that ran out of ids has taken one past the end. Without setting the counter
        // back the next round would skip those ids.
        next = end;
        if (Clock::now() > deadline) outOfTime = true;
        // Up to a minute for the daemon to close what the round opened. The count is only recorded
        // here and judged at the end, so later rounds still run.
        fdsAfter.push_back(descriptorsBack(pid, fdsBefore, 60s));
        if (!backend.quiet(120s)) Fail(tally, "backend connections still open after the clients left");
        std::this_thread::sleep_for(1s);
        settled.push_back(test::ResidentKb(pid));
        std::printf("round %d: %llu connections, %d descriptors, %ld MB resident\n", round + 1,
                     static_cast<unsigned long long>(end - kWarmUp), fdsAfter.back(), mb(settled.back()));
        std::fflush(stdout);
        if (outOfTime) break;
    }
    // Includes the waits between rounds, so it is longer than the time spent on traffic.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    sampling = false;
    sampler.join();
    SSL_CTX_free(tls);

    uint64_t churned = 0;
    for (uint64_t c : patternCounts) churned += c;
    // Plans each id again and compares its pattern with what the backend noted. Data that had to
    // arrive must have left a verdict, and an abandoned connection must have left none, since its
    // header should never be complete.
    for (uint64_t id = kWarmUp; id < kWarmUp + churned; ++id) {
        Header h = makePlan(s, ports, id).header;
        BackendVerdict v = verdicts[id];
        if (MustArrive(h.pattern) && v != BackendVerdict::Passed) {
            if (v == BackendVerdict::None) Fail(tally, "connection " + std::to_string(id) + " never reached the backend whole");
        }
        if (h.pattern == Pattern::Abandon && v != BackendVerdict::None)
            Fail(tally, "an abandoned connection " + std::to_string(id) + " delivered a header");
    }

    // Asked before stop(), which would make the answer meaningless. The symbolizer's descriptors
    // and the metrics below also need the process to be still running.
    bool alive = daemon.alive();
    const int toSymbolizer = test::SymbolizerDescriptors(pid);
    // The warm-up's ids are included, as the daemon's metrics and log count from its start.
    const std::vector<TunnelWork> work = tunnelWork(s, ports, backend.port(), kWarmUp + churned, carried.get());
    Observed observed;
    if (s.observed) observed = checkObserved(daemon, ports.metrics, work, reloader.get());
    else observed.problems = readErrorOutput(daemon.err(), work, false).problems;
    if (reloader) {
        // Put in front so that failed reloads are among the first twenty problems, which are the
        // ones printed in full.
        observed.problems.insert(observed.problems.begin(), reloader->problems().begin(), reloader->problems().end());
    }
    int status = alive ? daemon.stop() : -1;

    // settled has at least one entry: parse() demands a round, and each round adds its value
    // before the loop can be left.
    const long peak = rssPeak, after = settled.back();
    std::printf("connections churned: %llu in %.1f s (", static_cast<unsigned long long>(churned), elapsed);
    for (int p = 0; p < kPatterns; ++p)
        std::printf("%s%s %llu", p ? ", " : "", PatternName(static_cast<Pattern>(p)),
                    static_cast<unsigned long long>(patternCounts[p]));
    std::printf(")\n");
    static const char* names[] = {"plain->plain", "TLS->plain", "TLS->TLS", "plain->TLS"};
    std::printf("tunnels: %s\n", !s.tls ? "plain->plain"
                                 : s.only >= 0 && s.only < 4 ? names[s.only]
                                                             : "plain->plain, TLS->plain, TLS->TLS, plain->TLS");
    std::printf("open at once: %d clients, %d backend connections; %d descriptors in the daemon at the peak\n",
                tally.clientsPeak.load(), tally.backendsPeak.load(), fdsPeak.load());
    std::printf("bytes checked: %llu (%.1f MB)\n", static_cast<unsigned long long>(tally.bytesChecked.load()),
                tally.bytesChecked.load() / 1048576.0);
    std::printf("backend connections: %llu, of which %llu ended before a header\n",
                static_cast<unsigned long long>(tally.backendConnections.load()),
                static_cast<unsigned long long>(tally.backendsWithoutHeader.load()));
    if (reloader) {
        std::printf("reloads: %llu, %d ms apart while the rounds ran (2 before them), %zu failed; "
                    "each took %.0f ms (median), %.0f ms at most\n",
                    static_cast<unsigned long long>(reloader->reloads()), s.reloadEveryMs, reloader->problems().size(),
                    reloader->medianMs(), reloader->longestMs());
    }
    std::printf("daemon descriptors: %d before, %d after", fdsBefore, fdsAfter.back());
    if (toSymbolizer > 0) std::printf(" (and %d to the sanitizer's symbolizer, not counted)", toSymbolizer);
    std::printf("\n");
    std::printf("daemon resident memory: %ld MB before, %ld MB peak, %ld MB after", mb(rssBefore), mb(peak),
                mb(after));
    if (settled.size() > 1) std::printf(" (%ld MB after the first round)", mb(settled.front()));
    std::printf("\n");
    std::printf("%s", observed.report.c_str());
    std::printf("daemon standard error and metrics: %zu problems; exit status after SIGTERM: %d\n",
                observed.problems.size(), status);

    bool ok = tally.failures == 0;
    // Prints a failure and carries on, so that one run shows all that is wrong instead of the
    // first fault alone.
    auto check = [&](bool good, const std::string& what) {
        if (!good) {
            std::printf("FAILED: %s\n", what.c_str());
            ok = false;
        }
    };
    check(tally.failures == 0, std::to_string(tally.failures.load()) + " connections failed their checks");
    check(!outOfTime && churned == s.connections, "the time ran out before every connection was made");
    check(alive, "the daemon ended during the run");
    check(status == 0, "the daemon did not end with status 0 on SIGTERM");
    // The first of them: a fault tends to repeat on every line.
    for (std::size_t i = 0; i < observed.problems.size() && i < 20; ++i) check(false, observed.problems[i]);
    if (observed.problems.size() > 20) check(false, std::to_string(observed.problems.size() - 20) + " more problems");
    // Equality is demanded in both directions: a count below the one before the rounds fails just
    // as a leak does.
    for (std::size_t r = 0; r < fdsAfter.size(); ++r)
        check(fdsAfter[r] == fdsBefore, "descriptors after round " + std::to_string(r + 1) + ": " +
                                            std::to_string(fdsAfter[r]) + ", before: " + std::to_string(fdsBefore));
    // The limits are in megabytes and the readings in kilobytes: 512 MB allows a growth of 524288
    // KB.
    check(peak - rssBefore <= s.rssPeakMb * 1024, "resident memory grew by more than " +
                                                      std::to_string(s.rssPeakMb) + " MB at its peak");
    check(after - rssBefore <= s.rssSettleMb * 1024,
          "resident memory settled more than " + std::to_string(s.rssSettleMb) + " MB above its start");
    // With one round the first and last values are the same reading, so there is no growth to
    // judge. With more, a steady rise from round to round shows here even when the settle limit
    // still holds.
    if (settled.size() > 1)
        check(settled.back() - settled.front() <= s.rssGrowthMb * 1024,
              "resident memory grew by more than " + std::to_string(s.rssGrowthMb) +
                  " MB from the first round to the last");
    std::printf("%s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace halvorine::stress

// The exit status is 0 when passed, 1 when failed, 2 for bad arguments or setup and 77 when
// skipped.
int main(int argc, char** argv) { return halvorine::stress::run(halvorine::stress::parse(argc, argv)); }
