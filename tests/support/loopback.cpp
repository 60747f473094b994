/*
 * Gives tests blocking TCP helpers on loopback, and two servers that run for the lifetime of an
 * object. Clients come from ConnectTo or ConnectFrom, which return a raw descriptor the caller
 * closes, and move data with SendAll, the Receive functions or Exchange. ScriptedServer accepts on
 * one thread and runs the script on a further thread per connection, sharing atomic counters with
 * the test. FullBacklogListener never accepts, and holds its own client sockets open to keep the
 * queue full. The listener waits poll the socket list from ListeningSockets rather than connect,
 * so they leave no trace on the server under test.
 */
#include "support/loopback.h"

#include "support/proc_stats.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace halvorine::test {
namespace {

// Binds port 0 so that the kernel picks a free port, then reads the choice back with getsockname.
// On failure it returns -1 and leaves *port as it was.
int boundListener(int backlog, int* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// True when a non-blocking connect to port completes within wait.
bool connectsWithin(int fd, int port, std::chrono::milliseconds wait) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    fcntl(fd, F_SETFL, O_NONBLOCK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    // The socket turns writable once the handshake is over; a result of 0 means the attempt is
    // still pending after wait.
    return poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

}  // namespace

int FreePort() {
    // The port stays bound, without listening, until the test process ends:
    // the system then hands it to no other bind of port 0 or outgoing
    // connection, while a listener with SO_REUSEADDR can still take it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // Linux shares a port between two bound sockets only if both set SO_REUSEADDR and neither is
    // listening yet, so the option is needed here as well as on the later listener.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // 0 is never a usable port, so it marks failure.
        return 0;
    }
    return ntohs(addr.sin_port);
}

UniqueFd LoopbackSocket(int type, int port, bool listening) {
    UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call needs no check of its own: bind then fails on the invalid descriptor
    // and the result is empty.
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    if (listening && ::listen(fd.get(), 16) != 0) return {};
    return fd;
}

int ConnectTo(const std::string& host, int port, std::chrono::milliseconds ioTimeout) {
    return ConnectFrom("", host, port, ioTimeout);
}

int ConnectFrom(const std::string& source, const std::string& host, int port, std::chrono::milliseconds ioTimeout) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric addresses are accepted, so no name lookup can delay a test; "localhost" gives
    // -1.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
    int fd = socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !source.empty()) {
        addrinfo* from = nullptr;
        // The source must resolve in the family of the target, since the socket already has that
        // family. Service "0" leaves the local port to the kernel.
        hints.ai_family = list->ai_family;
        bool bound = getaddrinfo(source.c_str(), "0", &hints, &from) == 0 &&
                     bind(fd, from->ai_addr, from->ai_addrlen) == 0;
        if (from) freeaddrinfo(from);
        if (!bound) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0 && connect(fd, list->ai_addr, list->ai_addrlen) != 0) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd >= 0) {
        // Split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero would
        // mean no limit.
        timeval tv{static_cast<time_t>(ioTimeout.count() / 1000),
                   static_cast<suseconds_t>(ioTimeout.count() % 1000 * 1000)};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    return fd;
}

namespace {

bool listening(int port) {
    for (const ListeningSocket& socket : ListeningSockets()) {
        if (socket.port == port) return true;
    }
    return false;
}

// Looks before it checks the clock, so even a zero timeout gets one look at the current state.
bool waitForListening(int port, bool wanted, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (listening(port) == wanted) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

bool WaitForListener(int port, std::chrono::milliseconds timeout) {
    return waitForListening(port, true, timeout);
}

bool WaitForNoListener(int port, std::chrono::milliseconds timeout) {
    return waitForListening(port, false, timeout);
}

// Loops because send may take just part of the data. MSG_NOSIGNAL turns a peer that has closed
// into a false result instead of a SIGPIPE. Empty data succeeds without a call.
bool SendAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string ReceiveUpTo(int fd, size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
        // Asks for no more than is missing, so bytes past n stay in the socket for the next read.
        ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

std::string ReceiveAll(int fd, bool* eof) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        // Rewritten after each read; the last one decides, and it is true just for an orderly end
        // (0), not for an error or time-out.
        if (eof) *eof = got == 0;
        if (got <= 0) return out;
        out.append(buf, static_cast<size_t>(got));
    }
}

// The sender needs its own thread: with data larger than the socket buffers, a peer that echoes
// would stop reading while its answers go unread, and both sides would block. The join comes
// before the return because the thread borrows data by reference.
std::string Exchange(int fd, const std::string& data, size_t expect) {
    std::thread sender([&] { SendAll(fd, data); });
    std::string back = ReceiveUpTo(fd, expect);
    sender.join();
    return back;
}

// The seed depends on n alone, so a failure can be repeated: n = 1 seeds with 7936. Two calls with
// the same n return the same bytes.
std::string RandomBytes(size_t n) {
    std::mt19937_64 random(n * 7919 + 17);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

bool HasIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

void EchoScript(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !SendAll(fd, std::string(buf, static_cast<size_t>(got)))) return;
    }
}

ScriptedServer::ScriptedServer(std::function<void(int fd)> script) : script_(std::move(script)) {
    listenFd_ = boundListener(SOMAXCONN, &port_);
    acceptor_ = std::thread([this] {
        for (;;) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The destructor wakes accept by shutting the socket down. A connection that slips in
            // at that moment is closed without running the script or being counted.
            if (stop_) {
                if (fd >= 0) close(fd);
                return;
            }
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            ++accepted_;
            // Limits how long a silent client can hold up a script's read, and with it the
            // destructor, which joins the workers.
            timeval tv{20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] {
                // The script must leave fd open, since it is closed here. finished_ rises after
                // the close, so a test that sees the count knows the descriptor is gone.
                script_(fd);
                close(fd);
                ++finished_;
            });
        }
    });
}

// The order matters: stop_ is set before the shutdown wakes the acceptor, the descriptor is closed
// after the acceptor has ended so its number cannot be reused under it, and the workers are joined
// once no more can be added. Workers never take the mutex, so holding it here cannot deadlock.
ScriptedServer::~ScriptedServer() {
    stop_ = true;
    shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    close(listenFd_);
    std::lock_guard lock(mutex_);
    for (auto& worker : workers_) worker.join();
}

FullBacklogListener::FullBacklogListener() {
    listenFd_ = boundListener(0, &port_);
    // Fill the queue until an attempt hangs; that attempt stays pending too.
    for (int i = 0; i < 64; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Kept open until the destructor, as closing a filler could free its place in the queue.
        fillers_.push_back(fd);
        if (!connectsWithin(fd, port_, std::chrono::milliseconds(200))) break;
    }
}

FullBacklogListener::~FullBacklogListener() {
    for (int fd : fillers_) close(fd);
    close(listenFd_);
}

}  // namespace halvorine::test
