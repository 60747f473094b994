#include "stress/endpoint.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace halvorine::stress {

Endpoint::Endpoint(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (ssl_) {
        SSL_set_fd(ssl_, fd_);
        SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
}

Endpoint::~Endpoint() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
}

IoResult Endpoint::tlsResult(int ret, std::size_t n) {
    if (ret > 0) return {Io::Ok, n};
    int error = SSL_get_error(ssl_, ret);
    ERR_clear_error();
    switch (error) {
        case SSL_ERROR_WANT_READ: return {Io::WantRead};
        case SSL_ERROR_WANT_WRITE: return {Io::WantWrite};
        case SSL_ERROR_ZERO_RETURN: return {Io::End};
        default: return {Io::Failed};
    }
}

IoResult Endpoint::read(void* buffer, std::size_t size) {
    if (ssl_) {
        std::size_t n = 0;
        int ret = SSL_read_ex(ssl_, buffer, size, &n);
        return tlsResult(ret, n);
    }
    ssize_t n = ::recv(fd_, buffer, size, 0);
    if (n > 0) return {Io::Ok, static_cast<std::size_t>(n)};
    if (n == 0) return {Io::End};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::WantRead};
    return {Io::Failed};
}

IoResult Endpoint::write(const void* buffer, std::size_t size) {
    if (ssl_) {
        std::size_t n = 0;
        int ret = SSL_write_ex(ssl_, buffer, size, &n);
        return tlsResult(ret, n);
    }
    ssize_t n = ::send(fd_, buffer, size, MSG_NOSIGNAL);
    if (n >= 0) return {Io::Ok, static_cast<std::size_t>(n)};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {Io::WantWrite};
    return {Io::Failed};
}

bool Endpoint::wait(bool forRead, bool forWrite, int timeoutMs) const {
    pollfd p{fd_, 0, 0};
    if (forRead) p.events |= POLLIN;
    if (forWrite) p.events |= POLLOUT;
    // Nothing wanted means the last call made progress that we could not
    // see; a short pause is harmless.
    if (p.events == 0) p.events = POLLIN | POLLOUT;
    int r;
    do r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// Sends close_notify, waiting while the socket is full: a close_notify that
// never left would turn the end of the stream into an unexpected EOF.
void Endpoint::sendCloseNotify() {
    for (int tries = 0; tries < 1000; ++tries) {
        int r = SSL_shutdown(ssl_);
        if (r >= 0) return;
        int error = SSL_get_error(ssl_, r);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return;
        if (!wait(error == SSL_ERROR_WANT_READ, error == SSL_ERROR_WANT_WRITE, 20)) continue;
    }
}

// Takes in what the peer sent and we did not read (a TLS 1.3 server's session
// tickets, typically): a socket closed with unread data sends a reset, and
// the kernel then drops what we had sent but it had not yet delivered.
void Endpoint::drainUnread() {
    char scratch[16384];
    for (;;) {
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, scratch, sizeof scratch, &n) != 1) break;
    }
    ERR_clear_error();
}

void Endpoint::shutdownWrite() {
    if (ssl_) sendCloseNotify();
    else ::shutdown(fd_, SHUT_WR);
}

void Endpoint::close() {
    if (ssl_) {
        drainUnread();
        sendCloseNotify();
        SSL_free(ssl_);
        ssl_ = nullptr;
        // The server may still send (a session ticket that comes after the
        // handshake): wait for its end before closing, as an orderly client
        // does, so that no reset drops what we sent.
        ::shutdown(fd_, SHUT_WR);
        char scratch[16384];
        for (int waits = 0; waits < 100; ++waits) {
            ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
            if (n < 0) wait(true, false, 20);
        }
    }
    ::close(fd_);
    fd_ = -1;
}

void Endpoint::reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ::close(fd_);
    fd_ = -1;
}

int ConnectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int r;
    do r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (r < 0 && errno == EINTR);
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

}  // namespace halvorine::stress
