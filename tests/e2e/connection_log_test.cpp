// The connection log of the real binary: a line for every way a connection
// ends, with what the peers presented, summaries of repeated failures, and
// nothing of it without the log key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/pki.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"

namespace halvorine::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Runs the binary in the foreground and checks the connection log it writes to standard error. The
// certificates are made once for the suite; the fixture writes some of them to files, builds the
// listen and connect objects, and start launches a daemon on them and waits for its listeners. A
// test then ends a connection in a chosen way and calls lineWith, which polls until a log line
// holds all the given fragments, since the line may come after the client has seen the end. The
// prefix "time=" alone separates log lines from the other reports.
struct Pki {
    // Members are initialised in the order they are declared and each leaf needs its issuer, so an
    // issuer has to stay above whatever it signs.
    Credential serverRoot = MakeRoot("server root");
    Credential server = MakeLeaf(serverRoot, "server");
    Credential serverInter = MakeIntermediate(serverRoot, "server intermediate");
    Credential chainedServer = MakeLeaf(serverInter, "chained server");
    Credential clientRoot = MakeRoot("client root");
    Credential client = MakeLeaf(clientRoot, "alice");
    // Its root is not kept, so no configuration here can list it as trusted.
    Credential stranger = MakeLeaf(MakeRoot("stranger root"), "mallory");
};

// The log lines of a standard error: those that start with time=.
std::vector<std::string> logLines(const std::string& err) {
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("time=")) lines.push_back(line);
    }
    return lines;
}

// Standard error without the log lines.
std::string withoutLogLines(const std::string& err) {
    // Every kept line gets its newline back, so a text whose last line lacked one gains it.
    std::string rest;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("time=")) rest += line + "\n";
    }
    return rest;
}

class ConnectionLog : public ::testing::Test {
protected:
    // Shared by all tests of the suite, which must only read it: a change made in one would reach
    // the next.
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite() { delete pki; }

    void SetUp() override {
        // client-root.pem later serves as the trusted CA and client.pem as the pin.
        const std::pair<const char*, const Credential*> creds[] = {
            {"server", &pki->server}, {"client-root", &pki->clientRoot}, {"client", &pki->client}};
        for (auto [name, c] : creds) {
            dir.write(std::string(name) + ".pem", c->certPem);
            dir.write(std::string(name) + ".key", c->keyPem);
        }
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    json tlsListen(int port, json extra = json::object()) const {
        json listen = {{"address", "127.0.0.1"},
                       {"port", port},
                       {"certs", {{{"cert", path("server.pem")}, {"key", path("server.key")}}}}};
        // Keys in extra are added, or replace those of the same name as a whole.
        listen.update(extra);
        return listen;
    }
    static json plainListen(int port) { return {{"address", "127.0.0.1"}, {"port", port}}; }
    static json plainConnect(int port) { return {{"address", "127.0.0.1"}, {"port", port}, {"timeout", 5}}; }

    std::string writeConfig(const std::vector<std::pair<json, json>>& tunnels, const json& log) {
        json config = {{"tunnels", json::array()}};
        for (const auto& [listen, connect] : tunnels) config["tunnels"].push_back({{"listen", listen}, {"connect", connect}});
        // Null leaves the key out, which turns the log off. An empty string is written as it is,
        // and that value ends the start.
        if (!log.is_null()) config["log"] = log;
        return dir.write("halvorine.json", config.dump(2));
    }

    std::unique_ptr<DaemonProcess> start(const std::vector<std::pair<json, json>>& tunnels,
                                         const json& log = "connections", const RunOptions& options = {}) {
        auto d = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"--foreground", "--mono", "--config", writeConfig(tunnels, log)}, options);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot
        // be used in a function that returns one.
        EXPECT_TRUE(d->waitStarted()) << d->err();
        for (const auto& tunnel : tunnels) EXPECT_TRUE(WaitForListener(tunnel.first["port"].get<int>())) << d->err();
        return d;
    }

    // The one log line that holds every needle, once the daemon wrote it.
    static std::string lineWith(DaemonProcess& daemon, const std::vector<std::string>& needles) {
        // Returns the first matching line, so the needles have to single out the connection meant
        // from all earlier ones of the same daemon. The limit of 20 s is counted in sleeps, so the
        // real wait is a little longer.
        for (auto waited = 0ms; waited < 20s; waited += 20ms) {
            for (const std::string& line : logLines(daemon.err())) {
                bool all = true;
                for (const auto& needle : needles) all = all && line.find(needle) != std::string::npos;
                if (all) return line;
            }
            std::this_thread::sleep_for(20ms);
        }
        // The empty string returned after this makes the caller's own checks fail as well, but the
        // test runs on. The message uses the first needle, so the list must not be empty.
        ADD_FAILURE() << "no line with " << needles.front() << " in\n" << daemon.err();
        return {};
    }

    static CtxPtr clientCtx(const Credential* cred = nullptr) {
        CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        // The client accepts any server certificate, so a failed connection in these tests comes
        // from the daemon's checks and not from the client's.
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        if (cred) SSL_CTX_use_cert_and_key(ctx.get(), cred->cert.get(), cred->key.get(), nullptr, 1);
        return ctx;
    }

    TempDir dir;
    static inline Pki* pki = nullptr;
};

// Three plain connections that each end another way, and a dial that
// fails: the same run with the log off writes exactly what the run with it on
// writes besides its lines.
TEST_F(ConnectionLog, PlainEndsAreToldAndTheReportsStayAsTheyAre) {
    ScriptedServer echo(EchoScript);
    ScriptedServer closing([](int fd) { SendAll(fd, "bye"); });
    // Indexed by the bool of the loop: 0 is the run without the log, 1 the run with it.
    std::string runs[2];
    for (bool logged : {false, true}) {
        // Nothing listens on unused, so the dial from the nowhere tunnel is refused at once.
        int toEcho = FreePort(), toClosing = FreePort(), nowhere = FreePort(), unused = FreePort();
        auto daemon = start({{plainListen(toEcho), plainConnect(echo.port())},
                             {plainListen(toClosing), plainConnect(closing.port())},
                             {plainListen(nowhere), plainConnect(unused)}},
                            logged ? json("connections") : json());
        std::string echoLabel = "tunnel=\"<127.0.0.1:" + std::to_string(toEcho) + " -> 127.0.0.1:" +
                                std::to_string(echo.port()) + ">\"";

        int fd = ConnectTo("127.0.0.1", toEcho);
        EXPECT_EQ(Exchange(fd, "hello", 5), "hello");
        close(fd);
        // Waiting for the line here also keeps the connections in order: each is logged before the
        // next one opens.
        if (logged) {
            std::string line = lineWith(*daemon, {"end=client-closed"});
            EXPECT_TRUE(line.starts_with("time=20")) << line;
            EXPECT_NE(line.find(" " + echoLabel + " client=127.0.0.1:"), std::string::npos) << line;
            EXPECT_NE(line.find(" backend=127.0.0.1:" + std::to_string(echo.port()) +
                                " bytes_to_backend=5 bytes_to_client=5 duration="),
                      std::string::npos)
                << line;
            // The duration ends in "s" and the line stops after the end word: an ordinary close
            // carries no reason.
            EXPECT_TRUE(line.ends_with("s end=client-closed")) << line;
        }

        fd = ConnectTo("127.0.0.1", toClosing);
        EXPECT_EQ(ReceiveAll(fd), "bye");
        close(fd);
        if (logged) {
            std::string line = lineWith(*daemon, {"end=backend-closed"});
            EXPECT_NE(line.find(" bytes_to_backend=0 bytes_to_client=3 "), std::string::npos) << line;
        }

        fd = ConnectTo("127.0.0.1", toEcho);
        EXPECT_EQ(Exchange(fd, "abc", 3), "abc");
        // Linger switched on with a time of zero makes close send a reset in place of an orderly
        // end.
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(fd);
        if (logged) {
            std::string line = lineWith(*daemon, {"end=reset"});
            EXPECT_NE(line.find(" bytes_to_backend=3 bytes_to_client=3 "), std::string::npos) << line;
        }

        fd = ConnectTo("127.0.0.1", nowhere);
        EXPECT_EQ(ReceiveAll(fd), "");
        close(fd);
        // This report comes with the log on or off, so both runs can wait for it.
        EXPECT_TRUE(daemon->waitForErr("Failed to dial to backend server")) << daemon->err();
        if (logged) {
            std::string line = lineWith(*daemon, {"end=dial-failed"});
            EXPECT_NE(line.find(" backend=127.0.0.1:" + std::to_string(unused) +
                                " bytes_to_backend=0 bytes_to_client=0 duration="),
                      std::string::npos)
                << line;
            EXPECT_TRUE(line.ends_with(" end=dial-failed reason=\"dial tcp 127.0.0.1:" + std::to_string(unused) +
                                       ": connect: connection refused\""))
                << line;
        } else {
            // Let anything the connections would still write come out.
            std::this_thread::sleep_for(300ms);
        }
        std::string err = daemon->err();
        // One line for each of the four connections: client-closed, backend-closed, reset and
        // dial-failed.
        if (logged) EXPECT_EQ(logLines(err).size(), 4u) << err;
        else EXPECT_TRUE(logLines(err).empty()) << err;
        // The ports differ from run to run; the reports are otherwise the same.
        std::string rest = withoutLogLines(err);
        std::string port = std::to_string(nowhere), target = std::to_string(unused);
        for (auto [from, to] : {std::pair{port, std::string("L")}, std::pair{target, std::string("B")}}) {
            // Replaces every occurrence; the loop ends because the letters put in contain no
            // digits that could match a port again.
            for (size_t at; (at = rest.find(from)) != std::string::npos;) rest.replace(at, from.size(), to);
        }
        runs[logged] = rest;
    }
    EXPECT_EQ(runs[0], runs[1]);
    // Comparing the runs with each other would also pass if both had lost the warning, so the text
    // itself is pinned down once.
    EXPECT_EQ(runs[0],
              "SUCCESS: Start successfully.\n"
              "WARNING: Failed to dial to backend server: <127.0.0.1:L -> 127.0.0.1:B>.\n"
              "         Error: dial tcp 127.0.0.1:B: connect: connection refused.\n");
}

TEST_F(ConnectionLog, TlsConnectionsTellWhatTheClientPresentedAndWhyTheyFailed) {
    ScriptedServer echo(EchoScript);
    // Three listeners for three kinds of failure: mutual checks against a CA, pinned compares with
    // the one certificate in client.pem, and quick gives a handshake one second.
    int mutual = FreePort(), pinned = FreePort(), quick = FreePort();
    json required = tlsListen(mutual, {{"client-auth", "required"}, {"ca", {path("client-root.pem")}}});
    json pins = tlsListen(pinned, {{"client-auth", "any"}, {"client-verify", "cert"}, {"ca", {path("client.pem")}}});
    auto daemon = start({{required, plainConnect(echo.port())},
                         {pins, plainConnect(echo.port())},
                         {tlsListen(quick, {{"handshake-timeout", 1}}), plainConnect(echo.port())}});
    // The space after the port belongs to the match: without it, port 4000 would also match 40001.
    std::string mutualPort = "tunnel=\"<127.0.0.1:" + std::to_string(mutual) + " ";
    std::string pinnedPort = "tunnel=\"<127.0.0.1:" + std::to_string(pinned) + " ";

    auto alice = clientCtx(&pki->client), mallory = clientCtx(&pki->stranger);
    {
        // The client lives only in this block. Its end closes the connection, which the wait for
        // end=client-closed below depends on.
        TlsClient client(alice.get(), mutual, "app.example.test");
        ASSERT_TRUE(client.handshook()) << client.error();
        EXPECT_TRUE(client.echoes("ping\n"));
    }
    std::string line = lineWith(*daemon, {mutualPort, "end=client-closed"});
    EXPECT_NE(line.find(" tls=TLSv1.3 cipher=TLS_"), std::string::npos) << line;
    EXPECT_NE(line.find(" sni=app.example.test client_subject=\"CN=alice,O=halvorine tests\" client_serial="),
              std::string::npos)
        << line;
    // "ping\n" is 5 bytes each way: the counters hold the payload, without what TLS adds to it.
    EXPECT_NE(line.find(" bytes_to_backend=5 bytes_to_client=5 "), std::string::npos) << line;

    // Many clients end with their TCP stream alone, no close_notify: an
    // end all the same.
    {
        TlsClient client(alice.get(), mutual, "truncating.test");
        ASSERT_TRUE(client.echoes("ping\n"));
        shutdown(client.fd(), SHUT_WR);
        // The earlier connection to this tunnel also ended with client-closed, so the server name
        // is what singles out this line.
        line = lineWith(*daemon, {"sni=truncating.test"});
        EXPECT_NE(line.find(" tls=TLSv1.3 "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" end=client-closed")) << line;
    }
    {
        TlsClient client(alice.get(), mutual, "resetting.test");
        ASSERT_TRUE(client.echoes("ping\n"));
        client.reset();
        line = lineWith(*daemon, {"sni=resetting.test"});
        EXPECT_NE(line.find(" tls=TLSv1.3 "), std::string::npos) << line;
        EXPECT_TRUE(line.ends_with(" end=reset")) << line;
    }

    EXPECT_FALSE(TlsRoundTrip(mallory.get(), mutual));
    line = lineWith(*daemon, {mutualPort, "end=client-cert-refused"});
    EXPECT_NE(line.find(" client_subject=\"CN=mallory,O=halvorine tests\" client_serial="), std::string::npos) << line;
    // The reason is OpenSSL's own text for a certificate whose issuer is not among the trusted
    // ones.
    EXPECT_TRUE(line.ends_with(" reason=\"unable to get local issuer certificate\"")) << line;

    // The same client as before, now at the tunnel with client-auth "any": it gets as far as the
    // comparison with client.pem, and so ends with another word.
    EXPECT_FALSE(TlsRoundTrip(mallory.get(), pinned));
    line = lineWith(*daemon, {pinnedPort, "end=pin-mismatch"});
    EXPECT_NE(line.find(" client_subject=\"CN=mallory,O=halvorine tests\" client_serial="), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" reason=\"the client certificate matches no pin\"")) << line;

    int fd = ConnectTo("127.0.0.1", mutual);
    // A TLS record header, handshake type and a length of 5, followed by five bytes that are no
    // handshake message. The explicit length 10 is needed because the fourth byte is zero, where a
    // plain C string would stop after three.
    SendAll(fd, std::string("\x16\x03\x01\x00\x05hello", 10));
    ReceiveAll(fd);
    close(fd);
    line = lineWith(*daemon, {mutualPort, "end=handshake-failed"});
    EXPECT_NE(line.find(" reason="), std::string::npos) << line;
    // The handshake broke before a version was agreed, so the field is left out.
    EXPECT_EQ(line.find(" tls="), std::string::npos) << line;

    // Sends nothing at all; ReceiveAll returns when the daemon gives up on the handshake.
    fd = ConnectTo("127.0.0.1", quick);
    EXPECT_EQ(ReceiveAll(fd), "");
    close(fd);
    line = lineWith(*daemon, {"end=handshake-timeout"});
    EXPECT_NE(line.find(" backend=127.0.0.1:" + std::to_string(echo.port()) + " bytes_to_backend=0"),
              std::string::npos)
        << line;

    // A server name is the client's to choose, control bytes and all.
    const std::string hostile = "evil\n\x1b[2J\x1b]0;owned\x07time=1 end=client-closed";
    // The client's certificate is good, so this connection passes and its name is logged on an
    // ordinary line.
    EXPECT_TRUE(TlsRoundTrip(alice.get(), mutual, "ping\n", hostile));
    line = lineWith(*daemon, {"sni=\"evil"});
    EXPECT_NE(line.find(" sni=\"evil\\n\\u001b[2J\\u001b]0;owned\\u0007time=1 end=client-closed\" client_subject="),
              std::string::npos)
        << line;
    std::string err = daemon->err();
    EXPECT_EQ(err.find('\x1b'), std::string::npos);
    // The name holds a newline followed by "time=1"; written raw, it would look like a log line of
    // its own.
    EXPECT_EQ(err.find("\ntime=1 "), std::string::npos);
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
}

// Valid by the host's roots (here a trust file of the test's own), the
// backend's certificate is pinned by no CA file.
TEST_F(ConnectionLog, ABackendWhosePinFailsIsAPinMismatch) {
    dir.write("server-root.pem", pki->serverRoot.certPem);
    CtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    // The trust file holds only the root, so the backend has to send the intermediate. Without it
    // the chain would not verify, and the test would no longer be about the pin.
    STACK_OF(X509)* chain = sk_X509_new_null();
    sk_X509_push(chain, pki->serverInter.cert.get());
    SSL_CTX_use_cert_and_key(ctx.get(), pki->chainedServer.cert.get(), pki->chainedServer.key.get(), chain, 1);
    // Frees the list alone. The certificate in it still belongs to pki, and the context holds its
    // own reference.
    sk_X509_free(chain);
    TlsEchoServer backend(ctx.get());
    int port = FreePort();
    json connect = plainConnect(backend.port());
    // server-verify asks for a pinned certificate while no ca is given, so there is nothing that
    // could match.
    connect.update({{"tls", true}, {"server-verify", "cert"}});
    RunOptions hostRoots;
    // OpenSSL reads its default trust file from this variable, which makes the test's root one of
    // the host's for this daemon.
    hostRoots.env["SSL_CERT_FILE"] = path("server-root.pem");
    auto daemon = start({{plainListen(port), connect}}, "connections", hostRoots);
    int fd = ConnectTo("127.0.0.1", port);
    EXPECT_EQ(ReceiveAll(fd), "");
    close(fd);
    std::string line = lineWith(*daemon, {"end=pin-mismatch"});
    EXPECT_TRUE(line.ends_with(" reason=\"Failed to verify server certificate\"")) << line;
}

// A flood of failures leaves one line and then a count, which comes out
// when the second is over even though the tunnel has gone quiet.
TEST_F(ConnectionLog, RepeatedFailuresAreSummarised) {
    int port = FreePort(), unused = FreePort();
    auto daemon = start({{plainListen(port), plainConnect(unused)}});
    constexpr int kFailures = 40;
    for (int i = 0; i < kFailures; ++i) {
        // One connection after the other: ReceiveAll returns only once the daemon has closed, so
        // the failures come in sequence.
        int fd = ConnectTo("127.0.0.1", port);
        ReceiveAll(fd);
        close(fd);
    }
    // A summary goes straight from the tunnel to the end, with no client between them, as it
    // stands for many. The full line of a single failure has client= there and does not match.
    std::string summary = " tunnel=\"<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:" + std::to_string(unused) +
                          ">\" end=dial-failed reason=\"dial tcp 127.0.0.1:" + std::to_string(unused) +
                          ": connect: connection refused\" repeated=";
    // The failures a log told, written or counted in a summary.
    auto toldIn = [&](const std::vector<std::string>& lines) {
        // A line without the summary text counts as one failure, a summary as the number after
        // repeated=. A full line followed by a summary with repeated=39 would thus make 40.
        int told = 0;
        for (const std::string& line : lines) {
            size_t at = line.find(summary);
            told += at == std::string::npos ? 1 : std::stoi(line.substr(at + summary.size()));
        }
        return told;
    };
    // The last summary comes a second after the last failure was counted,
    // which is after its client saw the close.
    std::vector<std::string> lines;
    for (auto give = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < give;
         std::this_thread::sleep_for(20ms)) {
        lines = logLines(daemon->err());
        // Leaves the loop on too many as well as on enough; the exact comparison further down
        // catches a failure told twice.
        if (toldIn(lines) >= kFailures) break;
    }
    // ASSERT, because the next check reads the first line.
    ASSERT_GE(lines.size(), 2u) << daemon->err();
    EXPECT_NE(lines[0].find(" client=127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(summary) != std::string::npos; }))
        << daemon->err();
    EXPECT_EQ(toldIn(lines), kFailures) << daemon->err();
    // Far fewer lines than failures: one a second at most after the first.
    EXPECT_LE(lines.size(), 6u) << daemon->err();
    // Only the log is summarised: the warning still comes once for every failure.
    EXPECT_EQ(daemon->countInErr("Failed to dial to backend server"), kFailures);
}

// Before anything listens, in the foreground, in the launcher and in a daemon
// process handed such a record.
TEST_F(ConnectionLog, AnyOtherLogValueEndsTheStart) {
    ScriptedServer echo(EchoScript);
    int port = FreePort();
    const std::vector<std::string> modes[] = {{"--foreground"}, {}, {"--daemon"}};
    // An unknown word, the empty string and the right word without its final s: the value has to
    // match exactly.
    for (const json& value : {json("all"), json(""), json("connection")}) {
        for (const auto& mode : modes) {
            std::vector<std::string> args = mode;
            // Written anew for every run, so no mode depends on the file having survived the run
            // before.
            args.insert(args.end(), {"--mono", "--config", writeConfig({{plainListen(port), plainConnect(echo.port())}}, value)});
            RunResult r = RunHalvorine(args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("ABORTED: Log settings is invalid.\n"
                                 "         Error: Invalid log: \"" +
                                 value.get<std::string>() + "\", the only log is \"connections\".\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("Start successfully"), std::string::npos) << r.err;
        }
    }
}

// Behind a balancer the log names the client its PROXY header carries, and
// tells of a connection that sent none.
TEST_F(ConnectionLog, TheClientIsTheOneItsProxyHeaderCarries) {
    ScriptedServer echo(EchoScript);
    int port = FreePort();
    json listen = plainListen(port);
    listen["proxy-protocol"] = true;
    auto daemon = start({{listen, plainConnect(echo.port())}});
    int fd = ConnectTo("127.0.0.1", port);
    EXPECT_EQ(Exchange(fd, "PROXY TCP4 203.0.113.7 192.0.2.1 40001 443\r\nhello", 5), "hello");
    close(fd);
    std::string line = lineWith(*daemon, {"end=client-closed"});
    EXPECT_NE(line.find(" client=203.0.113.7:40001 "), std::string::npos) << line;
    // The 5 bytes are those of "hello"; the header is not counted.
    EXPECT_NE(line.find(" bytes_to_backend=5 bytes_to_client=5 "), std::string::npos) << line;

    fd = ConnectTo("127.0.0.1", port);
    // An HTTP request where the PROXY header should be: the connection is closed without an
    // answer.
    SendAll(fd, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(ReceiveAll(fd), "");
    close(fd);
    line = lineWith(*daemon, {"end=proxy-header-refused"});
    // With no header to name a client, the line falls back to the address of the TCP peer.
    EXPECT_NE(line.find(" client=127.0.0.1:"), std::string::npos) << line;
}

}  // namespace
}  // namespace halvorine::test
