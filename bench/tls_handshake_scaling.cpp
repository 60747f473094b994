// New TLS 1.3 handshakes per second against halvorine's server context, in
// memory (no sockets), with 1..N threads, to see how OpenSSL scales across
// threads with the context the listening side builds. Each thread runs its
// own client and server SSL objects; all share the one server context, as
// the connections of a tunnel do.
//
//   g++ -O2 -std=c++20 -Isrc -Itests bench/tls_handshake_scaling.cpp \
//       tests/support/pki.cpp build/libhalvorine_core.a -lssl -lcrypto -lpthread \
//       -o build/tls_handshake_scaling
//   build/tls_handshake_scaling [seconds] [threads...]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/pki.h"
#include "tunnel/tls_listen_side.h"

using namespace halvorine;

namespace {

bool handshake(SSL_CTX* serverCtx, SSL_CTX* clientCtx) {
    SSL* server = SSL_new(serverCtx);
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
        if (!sdone) sdone = SSL_do_handshake(server) == 1;
    }
    SSL_free(server);
    SSL_free(client);
    return sdone && cdone;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3;
    std::vector<int> counts;
    for (int i = 2; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {1, 4, static_cast<int>(std::thread::hardware_concurrency())};

    for (auto kind : {test::KeyKind::EcP256, test::KeyKind::Rsa2048}) {
        auto cred = test::MakeSelfSigned("bench", test::LocalNames(), kind);
        auto tunnel = std::make_shared<Tunnel>();
        tunnel->Listen.Certs = std::vector<CertKeyPair>{{"bench.pem", "", cred.certPem, cred.keyPem, ""}};
        auto tls = BuildServerTls(tunnel);
        if (!tls) return 1;
        SSL_CTX* client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
        for (int threads : counts) {
            std::atomic<bool> stop{false};
            std::atomic<long> done{0};
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t) {
                pool.emplace_back([&] {
                    long n = 0;
                    while (!stop) n += handshake(tls.value()->context(), client);
                    done += n;
                });
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            stop = true;
            for (auto& t : pool) t.join();
            double rate = done / seconds;
            std::printf("%-6s threads %2d: %8.0f handshakes/s (%6.0f per thread)\n",
                        kind == test::KeyKind::EcP256 ? "ecdsa" : "rsa", threads, rate, rate / threads);
        }
        SSL_CTX_free(client);
    }
}
