/*
 * Gives tests the far ends of a TLS connection: a child program, a threaded echo server and a
 * blocking client. The child runs in its own process group and is reaped exactly once, after which
 * its pid is forgotten. The server's acceptor thread hands each connection to a worker, which
 * echoes until the stream ends and counts how it ended in atomics the test can read. The client
 * reports failures through its state and return values: its send and receive calls do nothing
 * useful unless the handshake succeeded in the constructor.
 */
#include "support/tls_peer.h"

#include "support/run_binary.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <openssl/err.h>
#include <poll.h>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

namespace halvorine::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& stdinPath,
                           const std::string& stdoutPath, const std::string& stderrPath) {
    // An empty path gives -1, which ChildIo takes as the null device.
    auto output = [](const std::string& path) {
        return path.empty() ? -1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    };
    int pipeFds[2] = {-1, -1};
    int in = -1;
    if (stdinPath == "|") {
        // Close-on-exec keeps the write end out of the child; if the child held a copy, closing
        // ours would never bring it end of input.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        in = pipeFds[0];
        stdin_ = pipeFds[1];
    } else if (!stdinPath.empty()) {
        in = open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    }
    int out = output(stdoutPath), err = output(stderrPath);
    ChildIo io{in, out, err};
    // kill() signals the group whose id is the child's pid, so the child must lead one.
    io.ownGroup = true;
    pid_ = StartProgram(argv[0], {argv.begin() + 1, argv.end()}, {}, io);
    // The child has its own copies by now. The write end of the pipe is not among these; it stays
    // open in stdin_ until closeStdin().
    for (int fd : {in, out, err}) {
        if (fd >= 0) close(fd);
    }
}

ChildProcess::~ChildProcess() {
    kill();
    closeStdin();
}

bool ChildProcess::writeStdin(const std::string& data) {
    return WriteAll(stdin_, data);
}

void ChildProcess::closeStdin() {
    // Closing the write end is what gives the child end of input. Setting -1 makes a second call,
    // such as the destructor's, do nothing.
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
}

void ChildProcess::kill() {
    // A reaped pid may be reused by the system, so each path that reaps the child sets pid_ to -1
    // and nothing is signalled or waited for after that.
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    WaitForChild(pid_);
    pid_ = -1;
}

bool ChildProcess::running() {
    if (pid_ <= 0) return false;
    // A deadline of now makes this a single look without sleeping. If the child has ended, this
    // reaps it and drops its status, so a later wait() returns -1; call wait() directly when the
    // status matters.
    if (!WaitForChild(pid_, std::chrono::steady_clock::now())) return true;
    pid_ = -1;
    return false;
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return -1;
    std::optional<int> status = WaitForChild(pid_, std::chrono::steady_clock::now() + timeout,
                                             [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); });
    if (!status) {
        // Reaps the child too, so a timed-out wait() leaves nothing to wait for.
        kill();
        return -1;
    }
    pid_ = -1;
    // An exit with 3 gives 3; death by a signal gives -1, the same as a timeout.
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::string OpenSslErrors() {
    std::string out;
    // The queue belongs to the calling thread and comes out oldest first, so call this on the
    // thread whose OpenSSL call failed, before anything clears the queue.
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

TlsEchoServer::TlsEchoServer(SSL_CTX* ctx) : ctx_(ctx) {
    // The caller may free its own reference while the server still runs; the destructor drops this
    // one.
    SSL_CTX_up_ref(ctx_);
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one, and getsockname below tells which.
    bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listenFd_, 64);
    socklen_t len = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
        pollfd p{listenFd_, POLLIN, 0};
        while (!stop_) {
            // The 50 ms limit lets the loop notice stop_ even when nobody connects.
            if (poll(&p, 1, 50) <= 0) continue;
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

TlsEchoServer::~TlsEchoServer() {
    stop_ = true;
    // The acceptor goes first: once it has ended, nothing adds to workers_ and the vector can be
    // walked without the lock. A worker ends only when its client does or a read times out, so
    // close the clients before the server to avoid that wait.
    acceptor_.join();
    for (auto& w : workers_) w.join();
    close(listenFd_);
    SSL_CTX_free(ctx_);
}

std::string TlsEchoServer::lastPeer() {
    std::lock_guard lock(mutex_);
    return lastPeer_;
}

void TlsEchoServer::serve(int fd) {
    // A client that falls silent ends its worker after 20 seconds instead of holding up the
    // destructor for good.
    timeval timeout{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        if (X509* peer = SSL_get0_peer_certificate(ssl)) {
            char cn[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
            std::lock_guard lock(mutex_);
            lastPeer_ = cn;
        }
        std::vector<char> buf(65536);
        for (;;) {
            int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
            if (n <= 0) {
                // Only a close_notify gives ZERO_RETURN; a bare close of the socket, a reset or a
                // timeout ends the loop uncounted.
                if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) ++cleanCloses_;
                break;
            }
            if (SSL_write(ssl, buf.data(), n) != n) break;
        }
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
    // Counted last, and for failed handshakes too, so a test that has seen finished() rise finds
    // the other counters settled for that connection.
    ++finished_;
}

TlsClient::TlsClient(SSL_CTX* ctx, int port, const std::string& sni, bool handshake, SSL_SESSION* session) {
    // A peer that went away makes a write fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    fd_ = ConnectTo("127.0.0.1", port);
    if (fd_ < 0) {
        error_ = "connect failed";
        return;
    }
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (!sni.empty()) SSL_set_tlsext_host_name(ssl_, sni.c_str());
    // The session must be set before SSL_connect, since it is offered in the first message.
    if (session != nullptr) SSL_set_session(ssl_, session);
    if (!handshake) return;
    ERR_clear_error();
    handshook_ = SSL_connect(ssl_) == 1;
    if (!handshook_) error_ = OpenSslErrors();
}

TlsClient::~TlsClient() {
    if (ssl_) {
        // After reset() the descriptor is gone, so no close_notify is tried.
        if (handshook_ && fd_ >= 0) SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    // SSL_set_fd leaves the descriptor with its caller, so SSL_free has not closed it.
    if (fd_ >= 0) close(fd_);
    ERR_clear_error();
}

void TlsClient::reset() {
    if (fd_ < 0) return;
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset
    // instead of the normal ending.
    linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd_);
    fd_ = -1;
}

// All of text is sent before any is read, so keep it small; exchange() is for amounts that could
// fill the socket buffers both ways.
bool TlsClient::echoes(const std::string& text) { return send(text) && receive(text.size()) == text; }

bool TlsClient::send(const std::string& data) {
    return handshook_ && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
}

std::string TlsClient::receive(size_t n) {
    std::string out;
    std::vector<char> buf(65536);
    while (handshook_ && out.size() < n) {
        // Asking for no more than is still missing leaves later bytes for the next call: with n at
        // 20000 and full records of 16384, the second read asks for 3616.
        int got = SSL_read(ssl_, buf.data(), static_cast<int>(std::min(buf.size(), n - out.size())));
        if (got <= 0) {
            if (error_.empty()) error_ = OpenSslErrors();
            break;
        }
        out.append(buf.data(), static_cast<size_t>(got));
    }
    return out;
}

std::string TlsClient::exchange(const std::string& data, size_t expect) {
    // One SSL object may be read and written from two threads only with
    // care; here the writer takes pieces small enough to interleave with
    // reads on one thread.
    std::string out;
    std::vector<char> buf(65536);
    size_t sent = 0;
    int flags = fcntl(fd_, F_GETFL);
    // With a blocking socket, a write could wait for a peer that is itself waiting for us to read
    // its echo.
    fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (handshook_ && (out.size() < expect || sent < data.size()) &&
           std::chrono::steady_clock::now() < deadline) {
        bool progress = false;
        if (sent < data.size()) {
            // After WANT_READ or WANT_WRITE OpenSSL wants the same write repeated; sent has not
            // moved, so pointer and length come out the same. 100000 bytes go as six pieces of
            // 16384 and one of 1696.
            int n = SSL_write(ssl_, data.data() + sent, static_cast<int>(std::min<size_t>(16384, data.size() - sent)));
            if (n > 0) {
                sent += static_cast<size_t>(n);
                progress = true;
            } else if (int e = SSL_get_error(ssl_, n); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                break;
            }
        }
        if (out.size() < expect) {
            // Not capped at what is missing, so the result can be longer than expect.
            int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
            if (n > 0) {
                out.append(buf.data(), static_cast<size_t>(n));
                progress = true;
            } else if (int e = SSL_get_error(ssl_, n); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                break;
            }
        }
        if (!progress) {
            // POLLOUT is asked for only while data remains: an idle socket is nearly always
            // writable, and the poll would return at once and spin.
            pollfd p{fd_, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)), 0};
            poll(&p, 1, 50);
        }
    }
    fcntl(fd_, F_SETFL, flags);
    ERR_clear_error();
    return out;
}

bool TlsClient::endsWithCloseNotify() {
    std::vector<char> buf(65536);
    for (;;) {
        int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
        if (n > 0) continue;
        // Judged before the queue is cleared, because SSL_get_error reads it.
        bool clean = SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
        ERR_clear_error();
        return clean;
    }
}

bool TlsRoundTrip(SSL_CTX* ctx, int port, const std::string& message, const std::string& sni) {
    // A failed connect or handshake comes out as false, since send() checks handshook_ first. The
    // temporary client closes the connection as the statement ends.
    return TlsClient(ctx, port, sni).echoes(message);
}

}  // namespace halvorine::test
