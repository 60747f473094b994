// Independent TLS peers for tests: the openssl command run as a child
// process (s_server, s_client), with its standard input from a file and its
// output captured in files.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "support/loopback.h"  // FreePort, RandomBytes

namespace halvorine::test {

class ChildProcess {
public:
    // stdinPath empty: /dev/null; "|": a pipe, written with writeStdin.
    ChildProcess(const std::vector<std::string>& argv, const std::string& stdinPath, const std::string& stdoutPath,
                 const std::string& stderrPath);
    ~ChildProcess();  // kills the child and what it started, if they still run
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Exit status, or -1 when the time ran out (the child is then killed) or
    // it died of a signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool running();
    void kill();
    // Writes all of data to the pipe on standard input; blocks meanwhile.
    bool writeStdin(const std::string& data);
    void closeStdin();

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// A TLS server on 127.0.0.1 (OpenSSL in the test, blocking, a thread per
// connection) that echoes what it reads until the client ends, then closes
// with close_notify. It records whether each client ended with close_notify.
class TlsEchoServer {
public:
    explicit TlsEchoServer(SSL_CTX* ctx);  // takes a reference to ctx
    ~TlsEchoServer();
    TlsEchoServer(const TlsEchoServer&) = delete;
    TlsEchoServer& operator=(const TlsEchoServer&) = delete;

    int port() const { return port_; }
    int handshakes() const { return handshakes_; }
    // Connections whose peer sent close_notify before the end.
    int cleanCloses() const { return cleanCloses_; }
    int finished() const { return finished_; }
    // The common name of the last client certificate seen, if any.
    std::string lastPeer();

private:
    void serve(int fd);
    SSL_CTX* ctx_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> handshakes_{0}, cleanCloses_{0}, finished_{0};
    std::mutex mutex_;
    std::string lastPeer_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// The blocking TLS client of the tests: a connection to 127.0.0.1 whose
// reads and writes time out after 20 s.
class TlsClient {
public:
    // sni empty: none sent. Without handshake the connection is left as it
    // is after the connect, for a test that drives ssl() or fd() itself.
    // session, when given, is offered for resumption.
    TlsClient(SSL_CTX* ctx, int port, const std::string& sni = "", bool handshake = true,
              SSL_SESSION* session = nullptr);
    ~TlsClient();  // close_notify after a handshake, then the close
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool handshook() const { return handshook_; }
    const std::string& error() const { return error_; }
    SSL* ssl() const { return ssl_; }
    int fd() const { return fd_; }

    bool send(const std::string& data);
    // Up to n bytes; fewer at the end of the stream or on an error.
    std::string receive(size_t n);
    // Sends text and reads as many bytes back: true when they are the same
    // (an echo behind the tunnel).
    bool echoes(const std::string& text);
    // Sends data while receiving expect bytes: what came back.
    std::string exchange(const std::string& data, size_t expect);
    // Reads on until the end: true when it was a close_notify.
    bool endsWithCloseNotify();
    // Ends the connection at once with a reset, without close_notify.
    void reset();

private:
    int fd_ = -1;
    SSL* ssl_ = nullptr;
    bool handshook_ = false;
    std::string error_;
};

// Sends message through a TLS connection and reads as many bytes back: true
// when they came back (an echo behind the tunnel).
bool TlsRoundTrip(SSL_CTX* ctx, int port, const std::string& message = "ping\n", const std::string& sni = "");

// OpenSSL's queued errors as text, emptying the queue.
std::string OpenSslErrors();

}  // namespace halvorine::test
