// New TLS 1.3 handshakes per second against halvorine's server contexts, in
// memory (no sockets), with 1..N threads, to see how OpenSSL scales across
// threads with what the listening side builds. Each thread runs its own
// client and server SSL objects, and serves with the context of the event
// loop of its number, as the connections of a tunnel do on their loop.
// Each thread's client context has an OpenSSL library context of its own,
// so that the clients' look-ups (decoding the server's certificate takes
// OpenSSL's shared locks many times) do not contend with each other or with
// the servers': what scales or not is the server side. Beside the rate it
// prints the server side's CPU per handshake (the thread CPU clock around
// SSL_new, the server's handshake steps and SSL_free), the part a relay
// pays.
//
//   g++ -O2 -std=c++20 -Isrc -Itests bench/tls_handshake_scaling.cpp \
//       tests/support/pki.cpp build/libhalvorine_core.a -lssl -lcrypto -lpthread \
//       -o build/tls_handshake_scaling
//   taskset -c 0-7 build/tls_handshake_scaling [seconds] [threads...]   # 1 2 4 8 when none given
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/pki.h"
#include "tunnel/tls/tls_listen_side.h"

using namespace halvorine;

namespace {

double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Whether both sides completed; serverCpu gains the server side's CPU time.
bool handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx, double& serverCpu) {
    double t0 = ThreadCpuSeconds();
    SSL* server = SSL_new(serverCtx);
    serverCpu += ThreadCpuSeconds() - t0;
    SSL* client = SSL_new(clientCtx);
    BIO *sbio, *cbio;
    BIO_new_bio_pair(&sbio, 0, &cbio, 0);
    SSL_set_bio(server, sbio, sbio);
    SSL_set_bio(client, cbio, cbio);
    SSL_set_accept_state(server);
    SSL_set_connect_state(client);
    bool sdone = false, cdone = false;
    for (int i = 0; i < 20 && !(sdone && cdone); ++i) {
        if (!cdone) cdone = SSL_do_handshake(client) == 1;
        if (!sdone) {
            t0 = ThreadCpuSeconds();
            sdone = SSL_do_handshake(server) == 1;
            serverCpu += ThreadCpuSeconds() - t0;
        }
    }
    t0 = ThreadCpuSeconds();
    SSL_free(server);
    serverCpu += ThreadCpuSeconds() - t0;
    SSL_free(client);
    return sdone && cdone;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1, 2, 4, 8};
    std::size_t loops = static_cast<std::size_t>(*std::max_element(counts.begin(), counts.end()));

    for (auto kind : {test::KeyKind::EcP256, test::KeyKind::Rsa2048}) {
        auto cred = test::MakeSelfSigned("bench", test::LocalNames(), kind);
        auto tunnel = std::make_shared<Tunnel>();
        tunnel->Listen.Certs = std::vector<CertKeyPair>{{"bench.pem", "", cred.certPem, cred.keyPem, ""}};
        auto tls = BuildServerTls(tunnel, {}, nullptr, loops);
        if (!tls) return 1;
        for (int threads : counts) {
            std::atomic<bool> stop{false};
            std::atomic<long> done{0};
            std::atomic<long> serverMicros{0};
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&, t] {
                    long n = 0;
                    double cpu = 0;
                    SSL_CTX* server = tls.value()->context(static_cast<std::size_t>(t));
                    OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
                    SSL_CTX* client = SSL_CTX_new_ex(lib, nullptr, TLS_client_method());
                    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
                    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
                    while (!stop) n += handshake(server, client, cpu);
                    SSL_CTX_free(client);
                    OSSL_LIB_CTX_free(lib);
                    done += n;
                    serverMicros += static_cast<long>(cpu * 1e6);
                });
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            stop = true;
            for (auto& t : pool) t.join();
            double rate = static_cast<double>(done) / seconds;
            double msPer = done > 0 ? static_cast<double>(serverMicros) / 1e3 / static_cast<double>(done) : 0;
            std::printf("%-6s threads %2d: %8.0f handshakes/s (%6.0f per thread), server CPU %.3f ms/handshake\n",
                        kind == test::KeyKind::EcP256 ? "ecdsa" : "rsa", threads, rate, rate / threads, msPer);
        }
    }
}
