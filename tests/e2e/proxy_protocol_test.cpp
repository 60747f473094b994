// The PROXY protocol keys of the real binary: refused versions end the start,
// and real peers read what halvorine sends (haproxy with accept-proxy, nginx
// stream with proxy_protocol) and send what halvorine reads (haproxy with
// send-proxy and send-proxy-v2). A peer that is not installed skips its
// tests.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "support/daemon_process.h"
#include "support/find_program.h"
#include "support/loopback.h"
#include "support/pki.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"
#include "tunnel/proxy/proxy_header.h"

namespace halvorine::test {
namespace {

using json = nlohmann::json;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

std::string programPath(const std::string& name) {
    std::string path = FindProgram(name);
    if (path.empty() && access(("/usr/sbin/" + name).c_str(), X_OK) == 0) path = "/usr/sbin/" + name;
    return path;
}

int localPort(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

json plainListen(int port) { return {{"address", "127.0.0.1"}, {"port", port}}; }
json plainConnect(int port) { return {{"address", "127.0.0.1"}, {"port", port}}; }

// Before any tunnel listens: in the foreground, in the launcher (which then
// starts no daemon process) and in a daemon process handed such a record.
TEST(ProxyProtocolSetting, AVersionOtherThanZeroOneAndTwoEndsTheStartBeforeAnythingListens) {
    TempDir dir;
    int port = FreePort();
    std::string label = "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:9>";
    const std::vector<std::string> modes[] = {{"--foreground"}, {}, {"--daemon"}};
    for (int version : {3, -1}) {
        json connect = plainConnect(9);
        connect["proxy-protocol"] = version;
        json config = {{"tunnels", {{{"listen", plainListen(port)}, {"connect", connect}}}}};
        for (const auto& mode : modes) {
            // The daemon process removes the file it was handed.
            std::string file = dir.write("halvorine.json", config.dump(2));
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"--mono", "--config", file});
            RunResult r = RunHalvorine(args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("ABORTED: Tunnel " + label + " connect settings is invalid.\n"
                                 "         Error: Invalid proxy-protocol: " + std::to_string(version) + ".\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(r.err.find("Start successfully"), std::string::npos) << r.err;
        }
    }
}

struct Pki {
    Credential root = MakeRoot("proxy peers root");
    Credential server = MakeLeaf(root, "server");
};

// The tunnels of one halvorine, in front of and behind the peers.
class ProxyPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki = new Pki; }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }

    std::string serverPem() const { return dir.write("server.pem", pki->server.certPem + pki->server.keyPem); }
    json tlsListen(int port) const {
        json listen = plainListen(port);
        listen["certs"] = {{{"cert", dir.write("cert.pem", pki->server.certPem)},
                            {"key", dir.write("key.pem", pki->server.keyPem)}}};
        return listen;
    }

    std::unique_ptr<DaemonProcess> startHalvorine(const json& tunnels) {
        json config = {{"tunnels", tunnels}};
        auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{
            "--foreground", "--mono", "--config", dir.write("halvorine.json", config.dump(2))});
        EXPECT_TRUE(d->waitStarted()) << d->err();
        for (const json& t : tunnels) EXPECT_TRUE(WaitForListener(t["listen"]["port"].get<int>())) << d->err();
        return d;
    }

    std::unique_ptr<ChildProcess> startPeer(const std::vector<std::string>& argv, const std::vector<int>& ports) {
        errPath = dir.path() + "/peer.err";
        auto peer = std::make_unique<ChildProcess>(argv, "", dir.path() + "/peer.out", errPath);
        for (int p : ports) EXPECT_TRUE(WaitForListener(p)) << ReadFile(errPath);
        return peer;
    }

    // The last line of what a request through the tunnel got back.
    static std::string answerTo(int fd, const std::string& request) {
        SendAll(fd, request);
        std::string all = ReceiveAll(fd);
        close(fd);
        size_t end = all.find_last_not_of('\n');
        size_t start = all.find_last_of('\n', end);
        return end == std::string::npos ? all : all.substr(start == std::string::npos ? 0 : start + 1, end - start);
    }

    static inline Pki* pki = nullptr;
    TempDir dir;
    std::string errPath;
};

constexpr const char* kRequest = "GET / HTTP/1.0\r\nHost: x\r\n\r\n";

// haproxy answers every request with the addresses the PROXY header it read
// gave it, and the authority (the server name asked for) of a v2 header: it
// took the TLVs around it, the SSL one included, as well formed. (Version
// 2.6 has no fetch that reads the SSL TLV's fields back; the engine's tests
// check those with our reader.) A header inside TLS reaches it through a TLS
// frontend of its own that hands the decrypted stream on.
TEST_F(ProxyPeers, HaproxyReadsTheHeadersHalvorineSends) {
    std::string haproxy = programPath("haproxy");
    if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed";
    int reads = FreePort(), unwraps = FreePort();
    std::string config =
        "global\n  nbthread 1\n"
        "defaults\n  timeout connect 5s\n  timeout client 20s\n  timeout server 20s\n"
        "frontend reads\n  mode http\n  bind 127.0.0.1:" + std::to_string(reads) + " accept-proxy\n"
        "  http-request return status 200 content-type text/plain lf-string "
        "\"%[src]:%[src_port] %[dst]:%[dst_port] %[fc_pp_authority]\\n\"\n"
        "frontend unwraps\n  mode tcp\n  bind 127.0.0.1:" + std::to_string(unwraps) + " ssl crt " + serverPem() +
        "\n  default_backend toReads\n"
        "backend toReads\n  mode tcp\n  server r 127.0.0.1:" + std::to_string(reads) + "\n";
    auto peer = startPeer({haproxy, "-db", "-f", dir.write("haproxy.cfg", config)}, {reads, unwraps});

    int v1 = FreePort(), v2 = FreePort(), tlsV2 = FreePort(), insideTls = FreePort();
    auto connect = [](int port, int version) {
        json c = plainConnect(port);
        c["proxy-protocol"] = version;
        return c;
    };
    json tlsConnect = connect(unwraps, 1);
    tlsConnect.update({{"tls", true}, {"server-verify", "skip"}});
    auto daemon = startHalvorine({
        {{"listen", plainListen(v1)}, {"connect", connect(reads, 1)}},
        {{"listen", plainListen(v2)}, {"connect", connect(reads, 2)}},
        {{"listen", tlsListen(tlsV2)}, {"connect", connect(reads, 2)}},
        {{"listen", plainListen(insideTls)}, {"connect", tlsConnect}},
    });

    for (int port : {v1, v2, insideTls}) {
        SCOPED_TRACE(port);
        int fd = ConnectTo("127.0.0.1", port);
        std::string expected = "127.0.0.1:" + std::to_string(localPort(fd)) + " 127.0.0.1:" + std::to_string(port);
        // No authority: an empty field.
        EXPECT_EQ(answerTo(fd, kRequest), expected + " ") << ReadFile(errPath);
    }
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    TlsClient client(ctx.get(), tlsV2, "a.example");
    ASSERT_TRUE(client.handshook()) << client.error();
    ASSERT_TRUE(client.send(kRequest));
    std::string answer = client.receive(4096);
    std::string expected = "127.0.0.1:" + std::to_string(localPort(client.fd())) + " 127.0.0.1:" +
                           std::to_string(tlsV2) + " a.example\n";
    EXPECT_TRUE(answer.ends_with(expected)) << answer << ReadFile(errPath);
    EXPECT_EQ(daemon->err().find("WARNING"), std::string::npos) << daemon->err();
}

// nginx's stream module answers with the client address and port and the
// server address and port of the header it read, of either version.
TEST_F(ProxyPeers, NginxStreamReadsTheHeadersHalvorineSends) {
    const std::string module = "/usr/lib/nginx/modules/ngx_stream_module.so";
    std::string nginx = programPath("nginx");
    if (nginx.empty() || access(module.c_str(), R_OK) != 0) GTEST_SKIP() << "nginx or its stream module is missing";
    int reads = FreePort();
    std::string config =
        "load_module " + module + ";\n"
        "pid " + dir.path() + "/nginx.pid;\nerror_log " + dir.path() + "/nginx.err;\n"
        "worker_processes 1;\nevents {}\n"
        "stream {\n  server {\n    listen 127.0.0.1:" + std::to_string(reads) + " proxy_protocol;\n"
        "    return \"$proxy_protocol_addr:$proxy_protocol_port "
        "$proxy_protocol_server_addr:$proxy_protocol_server_port\\n\";\n  }\n}\n";
    auto peer = startPeer({nginx, "-e", dir.path() + "/nginx.err", "-p", dir.path(), "-c",
                           dir.write("nginx.conf", config), "-g", "daemon off;"},
                          {reads});

    int v1 = FreePort(), v2 = FreePort();
    json c1 = plainConnect(reads), c2 = plainConnect(reads);
    c1["proxy-protocol"] = 1;
    c2["proxy-protocol"] = 2;
    auto daemon = startHalvorine({{{"listen", plainListen(v1)}, {"connect", c1}},
                                  {{"listen", plainListen(v2)}, {"connect", c2}}});
    for (int port : {v1, v2}) {
        SCOPED_TRACE(port);
        int fd = ConnectTo("127.0.0.1", port);
        std::string expected = "127.0.0.1:" + std::to_string(localPort(fd)) + " 127.0.0.1:" + std::to_string(port);
        EXPECT_EQ(answerTo(fd, ""), expected) << ReadFile(dir.path() + "/nginx.err");
    }
    // The peer ends with what it started: a worker left behind would go on
    // serving the port after the test. A killed worker lets go of it as it
    // exits, a moment after the kill.
    peer.reset();
    EXPECT_TRUE(WaitForNoListener(reads));
}

// Behind haproxy's send-proxy (v1, to a plain listening side) and
// send-proxy-v2 (to a TLS one, whose handshake comes after the header):
// halvorine's own header to its backend carries the client haproxy saw.
TEST_F(ProxyPeers, HalvorineBehindHaproxyTakesTheClientItNames) {
    std::string haproxy = programPath("haproxy");
    if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed";
    int plainFront = FreePort(), tlsFront = FreePort(), plainBehind = FreePort(), tlsBehind = FreePort();
    std::string config =
        "global\n  nbthread 1\n"
        "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 20s\n  timeout server 20s\n"
        "listen v1\n  bind 127.0.0.1:" + std::to_string(plainFront) + "\n  server h 127.0.0.1:" +
        std::to_string(plainBehind) + " send-proxy\n"
        "listen v2\n  bind 127.0.0.1:" + std::to_string(tlsFront) + "\n  server h 127.0.0.1:" +
        std::to_string(tlsBehind) + " send-proxy-v2\n";
    // Answers with the addresses of halvorine's header, in version 1's words.
    ScriptedServer backend([](int fd) {
        ProxyHeaderReader reader;
        while (const auto* more = std::get_if<ProxyNeedMore>(&reader.verdict())) {
            std::string piece = ReceiveUpTo(fd, more->mayRead);
            if (piece.empty()) return;
            reader.feed(piece);
        }
        if (const auto* h = std::get_if<ProxyHeader>(&reader.verdict())) SendAll(fd, ProxyHeaderV1(h->addresses));
    });
    json listenPlain = plainListen(plainBehind), listenTls = tlsListen(tlsBehind);
    listenPlain["proxy-protocol"] = listenTls["proxy-protocol"] = true;
    json connect = plainConnect(backend.port());
    connect["proxy-protocol"] = 1;
    auto daemon = startHalvorine({{{"listen", listenPlain}, {"connect", connect}},
                                  {{"listen", listenTls}, {"connect", connect}}});
    auto peer = startPeer({haproxy, "-db", "-f", dir.write("haproxy.cfg", config)}, {plainFront, tlsFront});

    int fd = ConnectTo("127.0.0.1", plainFront);
    std::string expected = "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(localPort(fd)) + " " +
                           std::to_string(plainFront);
    EXPECT_EQ(answerTo(fd, "x"), expected + "\r") << ReadFile(errPath);

    CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    TlsClient client(ctx.get(), tlsFront);
    ASSERT_TRUE(client.handshook()) << client.error() << ReadFile(errPath);
    ASSERT_TRUE(client.send("x"));
    expected = "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(localPort(client.fd())) + " " +
               std::to_string(tlsFront) + "\r\n";
    EXPECT_EQ(client.receive(expected.size()), expected);
    EXPECT_EQ(daemon->err().find("WARNING"), std::string::npos) << daemon->err();
}

}  // namespace
}  // namespace halvorine::test
