// Load and backend of bench/mixed: many connections, each doing small
// request/response exchanges, one in a hundred of which asks for a large
// response. Every byte that comes back is checked; a wrong one ends the run
// with a message saying where.
//
//   g++ -O2 -std=c++20 -pthread -o mixed_load mixed_load.cpp -lssl -lcrypto
//   mixed_load serve --port P [--threads N] [--tls --cert F --key F]
//                    [--corrupt-after N | --overrun-after N]
//   mixed_load run --port P [--conns 64] [--threads N] [--seconds 5]
//                  [--warmup 0.5] [--max-exchanges N] [--think-us 2000]
//                  [--req 64-512] [--resp 64-1024] [--large 262144-1048576]
//                  [--large-every 100] [--stall-ms 5000] [--relay-pid PID]
//                  [--tls] [--seed S]
//
// A request is a 16-byte header (magic, tag, payload length, response
// length, little-endian 32-bit words) and its payload; the response is as
// many bytes as the header asked for. Payload and response bytes follow a
// pattern shifted by the exchange's tag, so that a byte out of place, from
// another exchange or from another connection shows. `serve --corrupt-after
// N` flips one byte of the Nth response and `--overrun-after N` sends one
// byte too many with it, for the client's self-check.
//
// `run` prints one JSON line: exchanges in the measured window (after the
// warm-up), their rate, the round trips of the small and of the large
// exchanges (p50, p90, p99, p99.9 in microseconds, from the first byte of
// the request written to the last byte of the response read), and the CPU
// seconds of the relay's process tree over the window (RELAY_PID 0: none).
// One thread per load core, each with its own epoll loop and its share of
// the connections; each connection waits 0.5-1.5 times --think-us (at
// random) after a response before its next request. Bounded by --seconds
// and --max-exchanges; a connection that makes no progress for --stall-ms
// ends the run as a failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kMagic = 0x4458494d;  // "MIXD"
constexpr size_t kHeader = 16;
constexpr size_t kMaxResponse = 64u << 20;
constexpr size_t kMaxPayload = 1u << 20;
constexpr size_t kScratch = size_t{256} * 1024;

[[noreturn]] void fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::fputs("mixed_load: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stderr);
    std::_Exit(1);
}

// Byte i of a payload or response of tag t is pattern()[(t & 255) + i]:
// one comparison against a shifted window checks a whole read.
const unsigned char* pattern() {
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(kMaxResponse + 256);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>((i * 7 + (i >> 8)) & 0xff);
        return b;
    }();
    return bytes.data();
}

const unsigned char* expected(uint32_t tag, size_t offset) { return pattern() + (tag & 0xff) + offset; }

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t get32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

void nodelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void epollSet(int ep, int op, int fd, uint32_t events, void* ptr) {
    epoll_event ev{};
    ev.events = events;
    ev.data.ptr = ptr;
    if (epoll_ctl(ep, op, fd, &ev) != 0) fail("epoll_ctl: %s", std::strerror(errno));
}

SSL_CTX* clientContext() {
    // As the shared yardstick's client: TLS 1.3, AES-128-GCM only, an X25519
    // share with P-256 as the fallback, no chain building.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    if (!SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") || !SSL_CTX_set1_groups_list(ctx, "X25519:P-256"))
        fail("TLS client settings refused");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

SSL_CTX* serverContext(const char* cert, const char* key) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) fail("SSL_CTX_new");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 || SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)
        fail("cannot load %s / %s", cert, key);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return ctx;
}

// One stream, plain or TLS, non-blocking. read/write return bytes moved, 0
// when the socket would block (wantWrite says which readiness to wait for),
// -1 when the stream ended or failed.
struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;
    bool wantWrite = false;

    ssize_t io(bool writing, void* buf, size_t n) {
        wantWrite = writing;
        if (!ssl) {
            ssize_t r = writing ? ::send(fd, buf, n, MSG_NOSIGNAL) : ::recv(fd, buf, n, 0);
            if (r > 0) return r;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            return -1;
        }
        int r = writing ? SSL_write(ssl, buf, static_cast<int>(n)) : SSL_read(ssl, buf, static_cast<int>(n));
        if (r > 0) return r;
        int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ) {
            wantWrite = false;
            return 0;
        }
        if (e == SSL_ERROR_WANT_WRITE) {
            wantWrite = true;
            return 0;
        }
        return -1;
    }
    ssize_t read(void* buf, size_t n) { return io(false, buf, n); }
    ssize_t write(const void* buf, size_t n) { return io(true, const_cast<void*>(buf), n); }

    void close() {
        if (ssl) SSL_free(ssl);
        if (fd >= 0) ::close(fd);
        ssl = nullptr;
        fd = -1;
    }
};

// ------------------------------------------------------------------ serve

struct ServeOptions {
    int port = 0;
    int threads = 1;
    SSL_CTX* tls = nullptr;
    long corruptAfter = 0;
    long overrunAfter = 0;
};

std::atomic<long> responsesServed{0};

struct Peer {
    bool listener = false;
    Stream s;
    bool handshaken = false;
    unsigned char head[kHeader];
    size_t headGot = 0;
    uint32_t tag = 0, payload = 0, want = 0;
    size_t payloadGot = 0;
    size_t sent = 0;
    bool sending = false;
    bool flip = false, extra = false;
    uint32_t mask = EPOLLIN;
    std::vector<unsigned char> patched;  // the response when it must differ from the pattern
};

class Server {
public:
    explicit Server(const ServeOptions& o) : o_(o) {}

    void run(int lfd) {
        ep_ = epoll_create1(0);
        Peer l;
        l.listener = true;
        l.s.fd = lfd;
        epollSet(ep_, EPOLL_CTL_ADD, lfd, EPOLLIN, &l);
        std::vector<unsigned char> buf(kScratch);
        epoll_event evs[128];
        for (;;) {
            int n = epoll_wait(ep_, evs, 128, -1);
            for (int i = 0; i < n; ++i) {
                auto* p = static_cast<Peer*>(evs[i].data.ptr);
                if (p->listener)
                    accept(lfd);
                else
                    drive(p, buf.data());
            }
        }
    }

private:
    void accept(int lfd) {
        for (;;) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) return;
            nodelay(fd);
            auto* p = new Peer;
            p->s.fd = fd;
            if (o_.tls) {
                p->s.ssl = SSL_new(o_.tls);
                SSL_set_fd(p->s.ssl, fd);
                SSL_set_accept_state(p->s.ssl);
            }
            epollSet(ep_, EPOLL_CTL_ADD, fd, EPOLLIN, p);
        }
    }

    void drop(Peer* p) {
        epoll_ctl(ep_, EPOLL_CTL_DEL, p->s.fd, nullptr);
        p->s.close();
        delete p;
    }

    void await(Peer* p) {
        uint32_t m = p->s.wantWrite ? EPOLLOUT : EPOLLIN;
        if (m == p->mask) return;
        p->mask = m;
        epollSet(ep_, EPOLL_CTL_MOD, p->s.fd, m, p);
    }

    void drive(Peer* p, unsigned char* buf) {
        if (p->s.ssl && !p->handshaken) {
            int r = SSL_do_handshake(p->s.ssl);
            if (r != 1) {
                int e = SSL_get_error(p->s.ssl, r);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) return drop(p);
                p->s.wantWrite = e == SSL_ERROR_WANT_WRITE;
                return await(p);
            }
            p->handshaken = true;
        }
        for (;;) {
            if (p->sending) {
                if (!send(p)) return;
                continue;
            }
            ssize_t r;
            if (p->headGot < kHeader) {
                r = p->s.read(p->head + p->headGot, kHeader - p->headGot);
                if (r > 0) {
                    p->headGot += r;
                    if (p->headGot == kHeader && !parseHead(p)) return drop(p);
                }
            } else {
                r = p->s.read(buf, std::min<size_t>(p->payload - p->payloadGot, kScratch));
                if (r > 0) {
                    if (std::memcmp(buf, expected(p->tag, p->payloadGot), r) != 0) {
                        std::fprintf(stderr, "mixed_load serve: request %" PRIu32 " arrived altered\n", p->tag);
                        return drop(p);
                    }
                    p->payloadGot += r;
                }
            }
            if (r < 0) return drop(p);
            if (r == 0) return await(p);
            if (p->headGot == kHeader && p->payloadGot == p->payload) startResponse(p);
        }
    }

    bool parseHead(Peer* p) {
        if (get32(p->head) != kMagic) {
            std::fprintf(stderr, "mixed_load serve: a request header arrived altered\n");
            return false;
        }
        p->tag = get32(p->head + 4);
        p->payload = get32(p->head + 8);
        p->want = get32(p->head + 12);
        if (p->payload > kMaxPayload || p->want > kMaxResponse) {
            std::fprintf(stderr, "mixed_load serve: a request asks for too much\n");
            return false;
        }
        p->payloadGot = 0;
        return true;
    }

    void startResponse(Peer* p) {
        long n = ++responsesServed;
        p->flip = o_.corruptAfter && n == o_.corruptAfter && p->want > 0;
        p->extra = o_.overrunAfter && n == o_.overrunAfter;
        if (p->flip || p->extra) {
            const unsigned char* src = expected(p->tag, 0);
            p->patched.assign(src, src + p->want);
            if (p->flip) p->patched[p->want / 2] ^= 0x5a;
            if (p->extra) p->patched.push_back('!');
        }
        p->sending = true;
        p->sent = 0;
        p->headGot = 0;
    }

    // Writes what is left of the response; false when the peer is waiting or gone.
    bool send(Peer* p) {
        size_t total = p->patched.empty() ? p->want : p->patched.size();
        while (p->sent < total) {
            const unsigned char* src = p->patched.empty() ? expected(p->tag, p->sent) : p->patched.data() + p->sent;
            ssize_t w = p->s.write(src, std::min<size_t>(total - p->sent, kScratch));
            if (w < 0) {
                drop(p);
                return false;
            }
            if (w == 0) {
                await(p);
                return false;
            }
            p->sent += w;
        }
        p->sending = false;
        p->patched.clear();
        return true;
    }

    ServeOptions o_;
    int ep_ = -1;
};

int listenOn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0)
        fail("listen on %d: %s", port, std::strerror(errno));
    return fd;
}

int serve(const ServeOptions& o) {
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        int fd = listenOn(o.port);  // one listener per loop; the kernel spreads the connections
        threads.emplace_back([o, fd] { Server(o).run(fd); });
    }
    std::fprintf(stderr, "mixed_load serve: ready on %d\n", o.port);
    for (auto& t : threads) t.join();
    return 0;
}

// ------------------------------------------------------------------ run

struct Range {
    uint32_t lo, hi;
};

struct RunOptions {
    int port = 0;
    int conns = 64;
    int threads = 0;
    double seconds = 5;
    double warmup = 0.5;
    long maxExchanges = 10'000'000;
    long thinkUs = 2000;
    Range req{64, 512}, resp{64, 1024}, large{256 * 1024, 1024 * 1024};
    int largeEvery = 100;
    long stallMs = 5000;
    int relayPid = 0;
    bool tls = false;
    uint64_t seed = 1;
};

double treeCpuSeconds(int pid) {
    if (pid <= 0) return 0;
    // Parent of every process, then the tree below pid.
    std::vector<std::pair<int, int>> procs;
    if (DIR* d = opendir("/proc")) {
        while (dirent* e = readdir(d)) {
            int p = std::atoi(e->d_name);
            if (p <= 0) continue;
            std::ifstream f("/proc/" + std::to_string(p) + "/stat");
            std::string s((std::istreambuf_iterator<char>(f)), {});
            size_t close = s.rfind(')');
            if (close == std::string::npos) continue;
            char st;
            int ppid;
            if (std::sscanf(s.c_str() + close + 2, "%c %d", &st, &ppid) == 2) procs.emplace_back(p, ppid);
        }
        closedir(d);
    }
    std::vector<int> tree{pid};
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto [p, pp] : procs)
            if (pp == tree[i]) tree.push_back(p);
    double ticks = 0;
    for (int p : tree) {
        std::ifstream f("/proc/" + std::to_string(p) + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        size_t close = s.rfind(')');
        if (close == std::string::npos) continue;
        // Fields after the name: state(3) ... utime(14) stime(15) cutime(16) cstime(17).
        const char* q = s.c_str() + close + 2;
        unsigned long long v[15] = {};
        char st;
        if (std::sscanf(q, "%c %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &st, &v[0], &v[1],
                        &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9], &v[10], &v[11], &v[12], &v[13]) == 15)
            ticks += double(v[10] + v[11] + v[12] + v[13]);
    }
    return ticks / double(sysconf(_SC_CLK_TCK));
}

// The load's own CPU over the window: near 100 % of its threads, the load
// and not the relay would set the round trips.
double selfCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rng {
    uint64_t s;
    uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    uint32_t in(Range r) { return r.lo + static_cast<uint32_t>(next() % (uint64_t(r.hi) - r.lo + 1)); }
};

enum class State { Writing, Reading, Idle };

struct Conn {
    int index = 0;
    Stream s;
    Rng rng{1};
    State state = State::Idle;
    uint32_t tag = 0;
    unsigned char req[kHeader + 4096];
    size_t reqLen = 0, reqSent = 0;
    size_t want = 0, got = 0;
    bool large = false;
    Clock::time_point start, progress;
    uint32_t events = 0;
};

// Shared by the load threads. The window's edges are written before `go`
// is released and only read after it is seen.
struct Phase {
    Clock::time_point measureFrom, measureTo;
    std::atomic<int> opened{0};
    std::atomic<bool> go{false};
    std::atomic<long> exchanges{0};
    std::atomic<bool> capped{false};
};

struct Result {
    std::vector<uint32_t> smallNs, largeNs;  // round trips in the window, ns (capped at 4 s)
    long exchanges = 0;
    uint64_t bytes = 0;
};

class Loader {
public:
    Loader(const RunOptions& o, SSL_CTX* tls, Phase& ph, int first, int count)
        : o_(o), tls_(tls), ph_(ph), first_(first), count_(count), buf_(kScratch) {}

    Result run() {
        ep_ = epoll_create1(0);
        conns_.resize(count_);
        for (int i = 0; i < count_; ++i) open(conns_[i], first_ + i);
        ph_.opened.fetch_add(1);
        while (!ph_.go.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::microseconds(200));
        // Each connection starts at a random point of one think time and
        // thinks a random 0.5-1.5 of it after each response: connections in
        // step would queue behind each other on every side.
        auto now = Clock::now();
        for (auto& c : conns_) rest(c, now, c.rng.next() % uint64_t(o_.thinkUs + 1));
        epoll_event evs[256];
        for (;;) {
            now = Clock::now();
            if (now >= ph_.measureTo || ph_.capped.load(std::memory_order_relaxed)) break;
            while (!thinking_.empty() && thinking_.top().first <= now) {
                int i = thinking_.top().second;
                thinking_.pop();
                begin(conns_[i], now);
            }
            auto until = std::min(ph_.measureTo, now + std::chrono::milliseconds(100));
            if (!thinking_.empty()) until = std::min(until, thinking_.top().first);
            auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count());
            timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            int n = epoll_pwait2(ep_, evs, 256, &wait, nullptr);
            now = Clock::now();
            for (int i = 0; i < n; ++i) step(*static_cast<Conn*>(evs[i].data.ptr), now);
            if (now - lastStallCheck_ > std::chrono::milliseconds(100)) {
                lastStallCheck_ = now;
                for (auto& c : conns_)
                    if (c.state != State::Idle && now - c.progress > std::chrono::milliseconds(o_.stallMs))
                        fail("connection %d, exchange %" PRIu32 ": no progress for %ld ms (%zu of %zu response bytes)",
                             c.index, c.tag, o_.stallMs, c.got, c.want);
            }
        }
        for (auto& c : conns_) c.s.close();
        return std::move(res_);
    }

private:
    void open(Conn& c, int index) {
        c.index = index;
        c.rng.s = o_.seed * 0x9e3779b97f4a7c15ull + uint64_t(index) * 0xbf58476d1ce4e5b9ull + 1;
        c.tag = static_cast<uint32_t>(index) << 20;
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(o_.port);
        // Bounded: a relay that accepts but never answers the handshake ends the run.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            fail("connection %d: connect to %d: %s", index, o_.port, std::strerror(errno));
        nodelay(fd);
        c.s.fd = fd;
        if (tls_) {
            c.s.ssl = SSL_new(tls_);
            SSL_set_fd(c.s.ssl, fd);
            if (SSL_connect(c.s.ssl) != 1) {
                ERR_print_errors_fp(stderr);
                fail("connection %d: TLS handshake failed", index);
            }
        }
        int fl = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
        c.events = EPOLLIN;
        epollSet(ep_, EPOLL_CTL_ADD, fd, EPOLLIN, &c);
    }

    void want(Conn& c, uint32_t ev) {
        if (c.events == ev) return;
        c.events = ev;
        epollSet(ep_, EPOLL_CTL_MOD, c.s.fd, ev, &c);
    }

    void begin(Conn& c, Clock::time_point now) {
        ++c.tag;
        c.large = o_.largeEvery > 0 && c.rng.next() % uint64_t(o_.largeEvery) == 0;
        c.want = c.rng.in(c.large ? o_.large : o_.resp);
        uint32_t payload = c.rng.in(o_.req) - static_cast<uint32_t>(kHeader);
        put32(c.req, kMagic);
        put32(c.req + 4, c.tag);
        put32(c.req + 8, payload);
        put32(c.req + 12, static_cast<uint32_t>(c.want));
        std::memcpy(c.req + kHeader, expected(c.tag, 0), payload);
        c.reqLen = kHeader + payload;
        c.reqSent = c.got = 0;
        c.state = State::Writing;
        c.start = c.progress = now;
        step(c, now);
    }

    // Moves the exchange on as far as the socket lets it. A connection
    // between exchanges still reads: a byte that comes then is one too many.
    void step(Conn& c, Clock::time_point now) {
        for (;;) {
            ssize_t r;
            if (c.state == State::Writing) {
                r = c.s.write(c.req + c.reqSent, c.reqLen - c.reqSent);
                if (r > 0 && (c.reqSent += r) == c.reqLen) c.state = State::Reading;
            } else {
                r = c.s.read(buf_.data(), kScratch);
                if (r > 0) check(c, buf_.data(), static_cast<size_t>(r));
            }
            if (r < 0)
                fail("connection %d, exchange %" PRIu32 ": the stream ended after %zu of %zu response bytes", c.index,
                     c.tag, c.got, c.want);
            if (r == 0) {
                want(c, c.s.wantWrite ? EPOLLOUT : EPOLLIN);
                return;
            }
            c.progress = now;
            if (c.state == State::Reading && c.got == c.want) {
                // A surplus already decrypted would wait unseen in the TLS buffer.
                if (c.s.ssl && SSL_pending(c.s.ssl) > 0) {
                    c.state = State::Idle;
                    continue;
                }
                // Read the clock again: the events before this one in the batch took their time.
                return finish(c, Clock::now());
            }
        }
    }

    void check(Conn& c, const unsigned char* p, size_t n) {
        if (c.state == State::Idle || c.got + n > c.want)
            fail("connection %d, exchange %" PRIu32 ": %zu bytes came back where %zu were asked for", c.index, c.tag,
                 c.got + n, c.want);
        const unsigned char* e = expected(c.tag, c.got);
        if (std::memcmp(p, e, n) != 0) {
            size_t k = 0;
            while (p[k] == e[k]) ++k;
            fail("connection %d, exchange %" PRIu32 ": response byte %zu of %zu is 0x%02x, expected 0x%02x", c.index,
                 c.tag, c.got + k, c.want, p[k], e[k]);
        }
        c.got += n;
    }

    void finish(Conn& c, Clock::time_point now) {
        c.state = State::Idle;
        if (c.start >= ph_.measureFrom && now <= ph_.measureTo) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.start).count();
            (c.large ? res_.largeNs : res_.smallNs).push_back(static_cast<uint32_t>(std::min<int64_t>(ns, 4'000'000'000)));
            ++res_.exchanges;
            res_.bytes += c.reqLen + c.want;
            if (ph_.exchanges.fetch_add(1, std::memory_order_relaxed) + 1 >= o_.maxExchanges) ph_.capped = true;
        }
        if (o_.thinkUs <= 0) return begin(c, now);
        rest(c, now, uint64_t(o_.thinkUs) / 2 + c.rng.next() % uint64_t(o_.thinkUs + 1));
    }

    void rest(Conn& c, Clock::time_point now, uint64_t us) {
        thinking_.emplace(now + std::chrono::microseconds(us), c.index - first_);
    }

    RunOptions o_;
    SSL_CTX* tls_;
    Phase& ph_;
    int first_, count_;
    int ep_ = -1;
    std::vector<unsigned char> buf_;
    std::vector<Conn> conns_;
    using Due = std::pair<Clock::time_point, int>;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> thinking_;
    Result res_;
    Clock::time_point lastStallCheck_ = Clock::now();
};

double percentileUs(std::vector<uint32_t>& v, double q) {
    if (v.empty()) return -1;
    size_t k = std::min(v.size() - 1, static_cast<size_t>(q * double(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k] / 1000.0;
}

std::string percentiles(const char* name, std::vector<uint32_t>& v) {
    char out[256];
    std::snprintf(out, sizeof out, "\"%s_n\": %zu, \"%s_p50\": %.2f, \"%s_p90\": %.2f, \"%s_p99\": %.2f, \"%s_p999\": %.2f",
                  name, v.size(), name, percentileUs(v, 0.50), name, percentileUs(v, 0.90), name, percentileUs(v, 0.99),
                  name, percentileUs(v, 0.999));
    return out;
}

int run(RunOptions o) {
    if (o.threads <= 0) {
        cpu_set_t set;
        o.threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    o.threads = std::max(1, std::min(o.threads, o.conns));
    SSL_CTX* tls = o.tls ? clientContext() : nullptr;
    Phase ph;
    std::vector<Result> results(o.threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) {
        int first = o.conns * t / o.threads, last = o.conns * (t + 1) / o.threads;
        threads.emplace_back([&, t, first, last] { results[t] = Loader(o, tls, ph, first, last - first).run(); });
    }
    // The connections open before the clock starts: the handshakes are no part of the window.
    auto openBy = Clock::now() + std::chrono::seconds(30);
    while (ph.opened.load() < o.threads) {
        if (Clock::now() > openBy) fail("the connections did not open within 30 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto start = Clock::now();
    ph.measureFrom = start + std::chrono::microseconds(static_cast<long>(o.warmup * 1e6));
    ph.measureTo = ph.measureFrom + std::chrono::microseconds(static_cast<long>(o.seconds * 1e6));
    ph.go.store(true, std::memory_order_release);
    std::this_thread::sleep_until(ph.measureFrom);
    double cpu0 = treeCpuSeconds(o.relayPid), self0 = selfCpuSeconds();
    auto from = Clock::now();
    while (Clock::now() < ph.measureTo && !ph.capped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    double cpu1 = treeCpuSeconds(o.relayPid), self1 = selfCpuSeconds();
    auto to = Clock::now();
    for (auto& t : threads) t.join();
    Result all;
    for (auto& r : results) {
        all.smallNs.insert(all.smallNs.end(), r.smallNs.begin(), r.smallNs.end());
        all.largeNs.insert(all.largeNs.end(), r.largeNs.begin(), r.largeNs.end());
        all.exchanges += r.exchanges;
        all.bytes += r.bytes;
    }
    double secs = std::chrono::duration<double>(to - from).count();
    if (all.exchanges == 0) fail("no exchange completed in the window");
    std::printf("{\"exchanges\": %ld, \"seconds\": %.3f, \"rate\": %.1f, \"mbytes\": %.1f, %s, %s, \"relay_cpu_s\": %.4f, "
                "\"load_busy\": %.1f, \"conns\": %d, \"threads\": %d}\n",
                all.exchanges, secs, double(all.exchanges) / secs, double(all.bytes) / 1e6, percentiles("small", all.smallNs).c_str(),
                percentiles("large", all.largeNs).c_str(), cpu1 - cpu0, 100 * (self1 - self0) / (secs * o.threads), o.conns,
                o.threads);
    std::fflush(stdout);
    return 0;
}

Range parseRange(const char* s) {
    unsigned long lo = 0, hi = 0;
    int n = std::sscanf(s, "%lu-%lu", &lo, &hi);
    if (n == 1) hi = lo;
    if (n < 1 || lo > hi || hi > kMaxResponse) fail("bad range %s", s);
    return {static_cast<uint32_t>(lo), static_cast<uint32_t>(hi)};
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) fail("usage: mixed_load serve|run [options] (see the opening comment of mixed_load.cpp)");
    std::string mode = argv[1];
    ServeOptions so;
    RunOptions ro;
    const char *cert = nullptr, *key = nullptr;
    bool tls = false;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto val = [&]() -> const char* {
            if (i + 1 >= argc) fail("%s needs a value", a.c_str());
            return argv[++i];
        };
        if (a == "--port") so.port = ro.port = std::atoi(val());
        else if (a == "--threads") so.threads = ro.threads = std::atoi(val());
        else if (a == "--tls") tls = true;
        else if (a == "--cert") cert = val();
        else if (a == "--key") key = val();
        else if (a == "--corrupt-after") so.corruptAfter = std::atol(val());
        else if (a == "--overrun-after") so.overrunAfter = std::atol(val());
        else if (a == "--conns") ro.conns = std::atoi(val());
        else if (a == "--seconds") ro.seconds = std::atof(val());
        else if (a == "--warmup") ro.warmup = std::atof(val());
        else if (a == "--max-exchanges") ro.maxExchanges = std::atol(val());
        else if (a == "--think-us") ro.thinkUs = std::atol(val());
        else if (a == "--req") ro.req = parseRange(val());
        else if (a == "--resp") ro.resp = parseRange(val());
        else if (a == "--large") ro.large = parseRange(val());
        else if (a == "--large-every") ro.largeEvery = std::atoi(val());
        else if (a == "--stall-ms") ro.stallMs = std::atol(val());
        else if (a == "--relay-pid") ro.relayPid = std::atoi(val());
        else if (a == "--seed") ro.seed = std::strtoull(val(), nullptr, 10);
        else fail("unknown option %s", a.c_str());
    }
    if (so.port <= 0 || so.port > 65535) fail("--port is needed");
    if (mode == "serve") {
        if (tls) {
            if (!cert || !key) fail("--tls needs --cert and --key");
            so.tls = serverContext(cert, key);
        }
        so.threads = std::max(1, so.threads);
        return serve(so);
    }
    if (mode == "run") {
        ro.tls = tls;
        if (ro.conns < 1 || ro.seconds <= 0 || ro.seconds > 600 || ro.warmup < 0 || ro.maxExchanges < 1)
            fail("--conns >= 1, 0 < --seconds <= 600, --warmup >= 0, --max-exchanges >= 1");
        if (ro.req.lo < kHeader || ro.req.hi > kHeader + 4096) fail("--req must lie within %zu-%zu", kHeader, kHeader + 4096);
        return run(ro);
    }
    fail("unknown mode %s", mode.c_str());
}
