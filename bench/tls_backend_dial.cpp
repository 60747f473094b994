// CPU of the event loop per TLS backend dial (the configuration's warnings,
// TCP connect and client handshake, as a connection task does it, with the
// configuration built once beforehand, as a tunnel's start builds it), with
// one CA certificate as `ca` against the system's bundle, to see whether a
// dial's cost grows with the CA material. The backend is an OpenSSL server on a thread of its
// own; only the loop thread's CPU time is counted, so a busy machine does not
// skew the figures.
//
//   g++ -O2 -std=c++20 -DASIO_HAS_CO_AWAIT=1 -Isrc -Itests bench/tls_backend_dial.cpp \
//       tests/support/pki.cpp build/libhalvorine_core.a -lssl -lcrypto -lpthread \
//       -o build/tls_backend_dial
//   build/tls_backend_dial [dials per loop and round] [rounds] [loops] [bundle]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <openssl/ssl.h>

#include "support/pki.h"
#include "tunnel/backend_side.h"
#include "tunnel/telemetry/reports.h"

using namespace halvorine;

namespace {

// User and system time of the calling thread.
double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Accepts until stop, completing each handshake on a thread of its own.
void Serve(int listener, SSL_CTX* ctx, const std::atomic<bool>& stop) {
    while (!stop) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) continue;
        std::thread([ctx, fd] {
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) {
                char byte;
                SSL_read(ssl, &byte, 1);  // until the client closes
            }
            SSL_free(ssl);
            close(fd);
        }).detach();
    }
}

asio::awaitable<void> Dials(const Tunnel& tunnel, const BackendTls& side, int count, int& failed) {
    for (int i = 0; i < count; ++i) {
        Result<BackendStream> backend = co_await dialBackend(tunnel, side, std::nullopt, Reports{.mono = true});
        if (!backend) {
            ++failed;
            std::fprintf(stderr, "%s\n", backend.error().text.c_str());
            continue;
        }
        std::visit([](auto& s) { s.close(); }, backend.value());
    }
}

// The loop CPU per dial of count dials on each of loops loops at once,
// every loop on a thread of its own, as the daemon's loops dial.
double MsPerDial(const Tunnel& tunnel, const BackendTls& side, int count, int loops) {
    std::atomic<int> failed{0};
    std::atomic<double> spent{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < loops; ++i) {
        threads.emplace_back([&] {
            asio::io_context loop;
            int lost = 0;
            // One dial first, so that what is read once per process is not
            // counted.
            asio::co_spawn(loop, Dials(tunnel, side, 1, lost), asio::detached);
            loop.run();
            loop.restart();
            double start = ThreadCpuMs();
            asio::co_spawn(loop, Dials(tunnel, side, count, lost), asio::detached);
            loop.run();
            spent = spent + (ThreadCpuMs() - start);
            failed += lost;
        });
    }
    for (auto& t : threads) t.join();
    if (failed > 0) std::fprintf(stderr, "%d dials failed\n", failed.load());
    return spent / (count * loops);
}

}  // namespace

int main(int argc, char** argv) {
    int dials = argc > 1 ? std::atoi(argv[1]) : 200;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    int loops = argc > 3 ? std::atoi(argv[3]) : 1;
    std::string bundlePath = argc > 4 ? argv[4] : "/etc/ssl/certs/ca-certificates.crt";
    std::ifstream in(bundlePath);
    std::stringstream text;
    text << in.rdbuf();
    std::string bundle = text.str();

    auto root = test::MakeRoot("bench root");
    auto leaf = test::MakeLeaf(root, "bench backend");
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(server, leaf.cert.get());
    SSL_CTX_use_PrivateKey(server, leaf.key.get());
    SSL_CTX_set_num_tickets(server, 0);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 64) != 0) return 1;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::atomic<bool> stop{false};
    std::thread backend(Serve, listener, server, std::cref(stop));

    std::string bundled = bundle + root.certPem;
    int certificates = 0;
    for (size_t at = 0; (at = bundled.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at) ++certificates;
    std::printf("%d dials a round on each of %d loops; bundle %s plus the backend's root: %d certificates\n", dials,
                loops, bundlePath.c_str(), certificates);
    for (const char* verify : {"", "cert"}) {
        Tunnel t[2];
        BackendTls side[2];
        for (int big = 0; big < 2; ++big) {
            t[big].Listen.Addr = "127.0.0.1";
            t[big].Connect.Addr = "127.0.0.1";
            t[big].Connect.Port = ntohs(addr.sin_port);
            t[big].Connect.ConnectTLS = true;
            t[big].Connect.ServerVerify = verify;
            t[big].Connect.CACerts = std::vector<std::string>{"ca.pem"};
            t[big].Connect.CADatas = std::vector<CertItem>{{"ca.pem", big ? bundled : root.certPem}};
            side[big] = prepareBackendTls(t[big]);
        }
        // Rounds interleaved, medians: the other load of the machine moves
        // both alike.
        std::vector<double> perDial[2];
        for (int round = 0; round < rounds; ++round) {
            for (int big = 0; big < 2; ++big) perDial[big].push_back(MsPerDial(t[big], side[big], dials, loops));
        }
        double one = Median(perDial[0]), many = Median(perDial[1]);
        std::printf("server-verify %-6s loop CPU ms per dial (median of %d): one CA %.3f, bundle %.3f, ratio %.2f\n",
                    *verify ? verify : "\"\"", rounds, one, many, many / one);
    }
    stop = true;
    shutdown(listener, SHUT_RDWR);
    close(listener);
    // The server may sit in accept on some systems even after shutdown.
    backend.detach();
    return 0;
}
