// One end of a tunnelled connection in the stress tool: a non-blocking socket,
// plain or with an OpenSSL client or server on it, read and written without
// ever blocking so that one thread can drive both directions at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/ssl.h>

namespace halvorine::stress {

enum class Io { Ok, WantRead, WantWrite, End, Failed };

struct IoResult {
    Io status;
    std::size_t n = 0;
};

class Endpoint {
public:
    // Takes the connected socket (made non-blocking here) and, for TLS, an
    // SSL object already set to its role; owns both.
    explicit Endpoint(int fd, SSL* ssl = nullptr);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    IoResult read(void* buffer, std::size_t size);
    IoResult write(const void* buffer, std::size_t size);
    // Polls for what the last operations wanted; false after timeoutMs.
    bool wait(bool forRead, bool forWrite, int timeoutMs) const;

    // Ends the sending side: FIN, or a TLS close_notify with the socket left
    // open for reading.
    void shutdownWrite();
    // Orderly close (close_notify first for TLS).
    void close();
    // Abortive close: SO_LINGER 0, so the peer gets a reset.
    void reset();

    int fd() const { return fd_; }

private:
    IoResult tlsResult(int ret, std::size_t n);
    void sendCloseNotify();
    void drainUnread();

    int fd_;
    SSL* ssl_;
};

// Connects a blocking socket to 127.0.0.1:port and returns it, or -1.
int ConnectLoopback(int port);

}  // namespace halvorine::stress
