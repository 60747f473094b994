// Load for the relay benchmark: each workload runs its own backend on one
// port and its clients against another, either the backend itself (direct)
// or a relay in front of it, and prints one line of figures.
//
//   relay_load bulk    BACKEND_PORT TARGET_PORT STREAMS SECONDS RELAY_PID
//   relay_load latency BACKEND_PORT TARGET_PORT ROUND_TRIPS
//   relay_load hold    BACKEND_PORT TARGET_PORT CONNECTIONS RELAY_PID
//
// bulk: Gbit/s delivered to a discarding backend by STREAMS senders, counted
// at the backend, and the relay's CPU seconds per GB (its whole process tree;
// RELAY_PID 0 for none). latency: 64-byte round trips on one connection through an
// echoing backend, p50 and p99 in microseconds. hold: CONNECTIONS idle
// connections, each having exchanged one byte; the growth of the relay's
// proportional memory (its whole process tree) per connection in KiB, and
// whether every connection still answers afterwards.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "relay_load: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

int listenOn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) die("listen");
    return fd;
}

int connectTo(int port) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback(port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        close(fd);
        if (errno != ECONNREFUSED && errno != EAGAIN) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    die("connect");
}

bool writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool readExactly(int fd, char* data, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, data, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        data += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A backend that accepts without end, one thread per connection.
template <class Serve>
void serveInBackground(int port, Serve serve) {
    int listener = listenOn(port);
    std::thread([listener, serve] {
        for (;;) {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread([fd, serve] {
                serve(fd);
                close(fd);
            }).detach();
        }
    }).detach();
}

void echo(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0 || !writeAll(fd, buf, static_cast<size_t>(r))) return;
    }
}

double treeCpuSeconds(int pid);

int bulk(int backendPort, int targetPort, int streams, double seconds, int relayPid) {
    static std::atomic<uint64_t> received{0};
    serveInBackground(backendPort, [](int fd) {
        std::vector<char> buf(256 * 1024);
        for (ssize_t r; (r = recv(fd, buf.data(), buf.size(), 0)) > 0;) received += static_cast<uint64_t>(r);
    });
    std::atomic<bool> stop{false};
    std::vector<int> fds;
    for (int i = 0; i < streams; ++i) fds.push_back(connectTo(targetPort));
    std::vector<std::thread> senders;
    for (int fd : fds) {
        senders.emplace_back([fd, &stop] {
            std::vector<char> chunk(1 << 20, 'x');
            while (!stop && writeAll(fd, chunk.data(), chunk.size())) {
            }
        });
    }
    // Warm up, then count what arrives within the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t startBytes = received;
    double startCpu = relayPid ? treeCpuSeconds(relayPid) : 0;
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    uint64_t bytes = received - startBytes;
    double cpu = relayPid ? treeCpuSeconds(relayPid) - startCpu : 0;
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    for (int fd : fds) shutdown(fd, SHUT_RDWR);
    for (auto& s : senders) s.join();
    std::printf("gbps=%.2f cpu_s_per_gb=%.3f\n", static_cast<double>(bytes) * 8 / elapsed / 1e9,
                cpu / (static_cast<double>(bytes) / 1e9));
    return 0;
}

int latency(int backendPort, int targetPort, int roundTrips) {
    serveInBackground(backendPort, echo);
    int fd = connectTo(targetPort);
    char out[64], in[64];
    std::memset(out, 'p', sizeof out);
    std::vector<double> micros;
    for (int i = -500; i < roundTrips; ++i) {
        auto start = Clock::now();
        if (!writeAll(fd, out, sizeof out) || !readExactly(fd, in, sizeof in)) die("round trip");
        if (i >= 0) micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    std::printf("p50=%.1f p99=%.1f\n", micros[micros.size() / 2], micros[micros.size() * 99 / 100]);
    return 0;
}

std::vector<int> childrenOf(int pid) {
    std::vector<int> out;
    DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!tasks) return out;
    while (dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.') continue;
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + task->d_name + "/children");
        for (int child; children >> child;) out.push_back(child);
    }
    closedir(tasks);
    return out;
}

// User and system time of pid and all its descendants.
double treeCpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    double total = 0;
    size_t close = line.rfind(')');
    if (close != std::string::npos) {
        std::vector<std::string> fields;
        std::string rest = line.substr(close + 2), field;
        for (size_t at = 0; at < rest.size();) {
            size_t space = rest.find(' ', at);
            fields.push_back(rest.substr(at, space - at));
            if (space == std::string::npos) break;
            at = space + 1;
        }
        // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
        if (fields.size() > 12) total = (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
    }
    for (int child : childrenOf(pid)) total += treeCpuSeconds(child);
    return total;
}

// Proportional set size of pid and all its descendants, in KiB.
long treePss(int pid) {
    long total = 0;
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string key; rollup >> key;) {
        long value = 0;
        if (key == "Pss:" && rollup >> value) {
            total += value;
            break;
        }
    }
    for (int child : childrenOf(pid)) total += treePss(child);
    return total;
}

// An echoing backend on one epoll loop: thousands of idle connections cost
// it no threads.
void echoLoopInBackground(int port) {
    int listener = listenOn(port);
    std::thread([listener] {
        int ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listener;
        epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
        std::vector<epoll_event> events(256);
        char buf[4096];
        for (;;) {
            int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == listener) {
                    int peer = accept(listener, nullptr, nullptr);
                    if (peer < 0) continue;
                    epoll_event pe{};
                    pe.events = EPOLLIN;
                    pe.data.fd = peer;
                    epoll_ctl(ep, EPOLL_CTL_ADD, peer, &pe);
                    continue;
                }
                ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r <= 0 || !writeAll(fd, buf, static_cast<size_t>(r))) {
                    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                }
            }
        }
    }).detach();
}

int hold(int backendPort, int targetPort, int connections, int relayPid) {
    echoLoopInBackground(backendPort);
    auto oneByte = [](int fd) {
        char c = 'h';
        return writeAll(fd, &c, 1) && readExactly(fd, &c, 1);
    };
    // The relay's own start-up memory is settled by a first connection.
    int first = connectTo(targetPort);
    oneByte(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = treePss(relayPid);
    std::vector<int> fds;
    int answered = 0;
    for (int i = 0; i < connections; ++i) {
        int fd = connectTo(targetPort);
        fds.push_back(fd);
        answered += oneByte(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = treePss(relayPid);
    int again = 0;
    for (int fd : fds) again += oneByte(fd);
    std::printf("kib_per_conn=%.2f served=%d/%d again=%d/%d\n", static_cast<double>(after - before) / connections,
                answered, connections, again, connections);
    for (int fd : fds) close(fd);
    close(first);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](int i) { return i < argc ? std::atof(argv[i]) : 0.0; };
    if (mode == "bulk" && argc == 7) return bulk(int(arg(2)), int(arg(3)), int(arg(4)), arg(5), int(arg(6)));
    if (mode == "latency" && argc == 5) return latency(int(arg(2)), int(arg(3)), int(arg(4)));
    if (mode == "hold" && argc == 6) return hold(int(arg(2)), int(arg(3)), int(arg(4)), int(arg(5)));
    std::fprintf(stderr, "usage: relay_load bulk|latency|hold BACKEND_PORT TARGET_PORT ...\n");
    return 2;
}
