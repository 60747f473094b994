// The load of bench/ticket-resumption: a client that goes from one relay
// instance to the other, offering each time the session of its last
// connection, with an echoing backend of its own behind both. Prints the
// share of handshakes resumed and the relays' CPU per handshake (the time
// on a CPU of every thread of the given processes over the load).
//
//   g++ -O2 -std=c++20 -o resume_load resume_load.cpp -lssl -lcrypto -lpthread
//   resume_load BACKEND_PORT PORT_A PORT_B ROUNDS PID...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads 32 bytes, writes them back, closes; one connection at a time is all
// the client makes.
void echo(int port) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(port);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 128) != 0) std::exit(2);
    for (;;) {
        int c = ::accept(l, nullptr, nullptr);
        if (c < 0) continue;
        char buf[64];
        ssize_t got = 0;
        while (got < 32) {
            ssize_t n = ::read(c, buf + got, sizeof buf - static_cast<size_t>(got));
            if (n <= 0) break;
            got += n;
        }
        if (got > 0) (void)!::write(c, buf, static_cast<size_t>(got));
        ::close(c);
    }
}

// Nanoseconds on a CPU of every thread of the processes, from the
// scheduler's own count (/proc/PID/task/TID/schedstat), which the 100 Hz
// ticks of /proc/PID/stat only sample.
long long cpuNanos(const std::vector<int>& pids) {
    long long total = 0;
    for (int pid : pids) {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream f(task.path() / "schedstat");
            long long ns = 0;
            if (f >> ns) total += ns;
        }
    }
    return total;
}

// One connection: handshake offering session, the 32-byte echo, the close.
// Returns the session to offer next (null when the connection failed).
SSL_SESSION* visit(SSL_CTX* ctx, int port, SSL_SESSION* session, bool& resumed) {
    resumed = false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return nullptr;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (session != nullptr) SSL_set_session(ssl, session);
    SSL_SESSION* next = nullptr;
    char buf[32] = {};
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, buf, sizeof buf) == sizeof buf) {
        int got = 0;
        while (got < 32) {
            int n = SSL_read(ssl, buf + got, 32 - got);
            if (n <= 0) break;
            got += n;
        }
        if (got == 32) {
            resumed = SSL_session_reused(ssl) == 1;
            next = SSL_get1_session(ssl);
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    return next;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: resume_load BACKEND_PORT PORT_A PORT_B ROUNDS PID...\n");
        return 2;
    }
    int backend = std::atoi(argv[1]);
    int ports[2] = {std::atoi(argv[2]), std::atoi(argv[3])};
    int rounds = std::atoi(argv[4]);
    std::vector<int> pids;
    for (int i = 5; i < argc; ++i) pids.push_back(std::atoi(argv[i]));
    std::thread(echo, backend).detach();
    ::usleep(100000);

    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_SESSION* session = nullptr;
    bool resumed = false;
    // A warm-up on both before the count.
    for (int i = 0; i < 50; ++i) {
        SSL_SESSION* next = visit(ctx, ports[i % 2], session, resumed);
        if (session != nullptr) SSL_SESSION_free(session);
        session = next;
    }
    long long before = cpuNanos(pids);
    int done = 0, reused = 0, failed = 0;
    for (int i = 0; i < rounds; ++i) {
        SSL_SESSION* next = visit(ctx, ports[i % 2], session, resumed);
        if (next == nullptr) {
            ++failed;
        } else {
            ++done;
            reused += resumed ? 1 : 0;
        }
        if (session != nullptr) SSL_SESSION_free(session);
        session = next;
    }
    double ms = static_cast<double>(cpuNanos(pids) - before) / 1e6;
    std::printf("handshakes %d failed %d resumed %.1f%% relay-cpu-ms/handshake %.3f\n", done, failed,
                done ? 100.0 * reused / done : 0.0, done ? ms / done : 0.0);
    return failed == 0 ? 0 : 1;
}
