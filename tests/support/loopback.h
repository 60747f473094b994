// Plain blocking sockets on loopback for tests of the tunnels: free ports,
// clients, scripted backends and a listener that never answers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "system/unique_fd.h"

namespace halvorine::test {

// A port on 127.0.0.1 that no other test takes: reserved for the rest of
// the process, and free for a listener that sets SO_REUSEADDR.
int FreePort();

// A socket of type (SOCK_STREAM, SOCK_DGRAM) bound on 127.0.0.1 at port (0:
// one the kernel picks), listening when asked; empty when it cannot be made.
UniqueFd LoopbackSocket(int type, int port, bool listening);

// A connected blocking socket, or -1. Reads time out after ioTimeout.
int ConnectTo(const std::string& host, int port, std::chrono::milliseconds ioTimeout = std::chrono::seconds(20));
// The same from the local address source (such as 127.0.0.2, which every
// loopback address is).
int ConnectFrom(const std::string& source, const std::string& host, int port,
                std::chrono::milliseconds ioTimeout = std::chrono::seconds(20));

// True once some socket of the host listens on port (IPv4 or IPv6), as
// /proc/net shows it; false after timeout.
bool WaitForListener(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// True once nothing listens on port any more; false after timeout.
bool WaitForNoListener(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));

bool SendAll(int fd, const std::string& data);
// Up to n bytes, fewer at the end of the stream, an error or the read time-out.
std::string ReceiveUpTo(int fd, size_t n);
// Everything until the end of the stream (or an error or the read time-out);
// *eof tells whether the stream ended cleanly.
std::string ReceiveAll(int fd, bool* eof = nullptr);
// Sends data while reading back expect bytes at the same time, as a relay's
// two directions run: what came back.
std::string Exchange(int fd, const std::string& data, size_t expect);

std::string RandomBytes(size_t n);

// Whether ::1 can be bound here (containers often lack IPv6).
bool HasIPv6Loopback();

// A backend on 127.0.0.1 that runs script on every connection it accepts,
// each in a thread of its own, and closes the connection after it.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(int fd)> script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return port_; }
    int accepted() const { return accepted_; }
    // Connections whose script has returned.
    int finished() const { return finished_; }

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::atomic<bool> stop_{false};
    std::function<void(int)> script_;
    std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// Echoes every byte until the client ends its stream.
void EchoScript(int fd);

// A listener on 127.0.0.1 whose backlog is full and never accepted from: a
// further connection attempt gets no answer, as from an unreachable host.
class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;
    int port() const { return port_; }

private:
    int listenFd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace halvorine::test
