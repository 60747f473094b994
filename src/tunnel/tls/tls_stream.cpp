#include "tunnel/tls/tls_stream.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <asio/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>

#include "tunnel/net/emptied_wait.h"

namespace halvorine {
namespace {

class TlsErrorCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int code) const override {
        const char* reason = ERR_reason_error_string(static_cast<unsigned long>(static_cast<unsigned>(code)));
        return reason ? reason : "tls failure";
    }
};

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has reset. This one sends with MSG_NOSIGNAL, so no
// process-wide signal disposition is needed.
int bioWrite(BIO* b, const char* data, size_t len, size_t* written) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n >= 0) {
        *written = static_cast<size_t>(n);
        return 1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
    return 0;
}

int bioRead(BIO* b, char* data, size_t len, size_t* got) {
    BIO_clear_retry_flags(b);
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    ssize_t n = ::recv(fd, data, len, 0);
    if (n > 0) {
        *got = static_cast<size_t>(n);
        return 1;
    }
    if (n == 0) {
        // Lets OpenSSL tell a peer that vanished without close_notify.
        BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        BIO_set_retry_read(b);
    }
    return 0;
}

long bioCtrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;
        case BIO_CTRL_EOF: return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
        default: return 0;
    }
}

const BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "halvorine socket");
        BIO_meth_set_write_ex(m, bioWrite);
        BIO_meth_set_read_ex(m, bioRead);
        BIO_meth_set_ctrl(m, bioCtrl);
        return m;
    }();
    return method;
}

BIO* socketBio(int fd) {
    BIO* bio = BIO_new(socketMethod());
    if (bio == nullptr) return nullptr;
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    BIO_set_init(bio, 1);
    return bio;
}

asio::awaitable<std::tuple<std::error_code>> completedWith(std::error_code ec) {
    co_return std::tuple{ec};
}

std::error_code tlsError() {
    unsigned long e = ERR_get_error();
    if (e == 0) e = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR);
    ERR_clear_error();
    return {static_cast<int>(static_cast<unsigned>(e)), TlsCategory()};
}

}  // namespace

const std::error_category& TlsCategory() {
    static const TlsErrorCategory category;
    return category;
}

bool EndOfStream(const std::error_code& ec) {
    if (ec == asio::error::eof) return true;
    return ec.category() == TlsCategory() &&
           ERR_GET_REASON(static_cast<unsigned long>(static_cast<unsigned>(ec.value()))) ==
               SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

TlsStream::TlsStream(TcpSocket socket, SSL_CTX* ctx, Role role)
    : socket_(std::move(socket)), ssl_(SSL_new(ctx)) {
    std::error_code ec;
    if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
    BIO* bio = ssl_ && !ec ? socketBio(socket_.native_handle()) : nullptr;
    if (bio == nullptr) {
        ssl_.reset();
        return;
    }
    SSL_set_bio(ssl_.get(), bio, bio);
    SSL_set_mode(ssl_.get(), SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (role == Role::Server) SSL_set_accept_state(ssl_.get());
    else SSL_set_connect_state(ssl_.get());
}

asio::awaitable<std::error_code> TlsStream::drive(Op op, void* data, std::size_t size, std::size_t* done,
                                                  WriteWait* wait) {
    WriteWaitScope waiting(wait);
    for (;;) {
        if (closed_ || !ssl_) co_return asio::error::operation_aborted;
        ERR_clear_error();
        int r = 0;
        switch (op) {
            case Op::Handshake: r = SSL_do_handshake(ssl_.get()); break;
            case Op::Read:
            case Op::ReadNow: r = SSL_read_ex(ssl_.get(), data, size, done); break;
            case Op::Write: r = SSL_write_ex(ssl_.get(), data, size, done); break;
        }
        if (r == 1) {
            if (op != Op::Write) starved_ = false;
            co_return std::error_code{};
        }
        TcpSocket::wait_type on;
        switch (SSL_get_error(ssl_.get(), r)) {
            case SSL_ERROR_WANT_READ:
                if (op == Op::ReadNow) {
                    starved_ = true;
                    co_return asio::error::would_block;
                }
                on = TcpSocket::wait_read;
                break;
            case SSL_ERROR_WANT_WRITE: on = TcpSocket::wait_write; break;
            case SSL_ERROR_ZERO_RETURN: co_return asio::error::eof;
            case SSL_ERROR_SYSCALL: {
                int code = errno;
                ERR_clear_error();
                if (code == 0) co_return asio::error::eof;
                co_return std::error_code(code, std::system_category());
            }
            default: co_return tlsError();
        }
        waiting.begin();
        auto [ec] = co_await socket_.async_wait(on, useTuple);
        if (closed_) co_return asio::error::operation_aborted;
        if (ec) co_return ec;
    }
}

asio::awaitable<std::error_code> TlsStream::handshake() {
    return drive(Op::Handshake, nullptr, 0, nullptr);
}

// Not a coroutine: an idle direction waits in the socket's wait alone, with
// no frame of this function beside it. A wait that completes after close()
// is harmless, since every read fails on a closed stream.
asio::awaitable<std::tuple<std::error_code>> TlsStream::waitReadable(bool emptied) {
    if (closed_ || !ssl_) return completedWith(asio::error::operation_aborted);
    // Decrypted bytes are ready. Records that read-ahead took in and no read
    // has looked at yet may be too; but once a read found OpenSSL short of
    // bytes, what it holds is the start of a record, which only the socket
    // can complete: returning then would have the direction spin on it.
    if (SSL_pending(ssl_.get()) > 0 || (!starved_ && SSL_has_pending(ssl_.get()))) return completedWith({});
    if (emptied) return WaitReadableOnceEmptied(socket_);
    return socket_.async_wait(TcpSocket::wait_read, useTuple);
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsStream::readSome(asio::mutable_buffer buffer) {
    std::size_t got = 0;
    if (buffer.size() == 0) co_return std::tuple{std::error_code{}, std::size_t{0}};
    std::error_code ec = co_await drive(Op::ReadNow, buffer.data(), buffer.size(), &got);
    if (ec) co_return std::tuple{ec, std::size_t{0}};
    // SSL_read gives one record at a time; records OpenSSL already holds go
    // into the same buffer, so that the other side gets one write for them.
    // Whatever stops this (no more data held, an error) shows at the next
    // read.
    auto* at = static_cast<unsigned char*>(buffer.data());
    while (got < buffer.size() && (SSL_pending(ssl_.get()) > 0 || SSL_has_pending(ssl_.get()))) {
        std::size_t more = 0;
        if (SSL_read_ex(ssl_.get(), at + got, buffer.size() - got, &more) != 1) {
            ERR_clear_error();
            break;
        }
        got += more;
    }
    co_return std::tuple{ec, got};
}

asio::awaitable<std::tuple<std::error_code, std::size_t>> TlsStream::writeAll(asio::const_buffer buffer,
                                                                               WriteWait* wait) {
    // Without SSL_MODE_ENABLE_PARTIAL_WRITE one successful SSL_write_ex has
    // written all of it.
    std::size_t written = 0;
    if (buffer.size() == 0) co_return std::tuple{std::error_code{}, std::size_t{0}};
    std::error_code ec = co_await drive(Op::Write, const_cast<void*>(buffer.data()), buffer.size(), &written, wait);
    co_return std::tuple{ec, ec ? 0 : written};
}

void TlsStream::close() {
    if (closed_) return;
    closed_ = true;
    if (ssl_ && SSL_is_init_finished(ssl_.get())) {
        // One attempt: the alert goes out if the socket takes it now. The
        // peer's close_notify is not awaited.
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }
    CloseDelivering(socket_);
}

}  // namespace halvorine
