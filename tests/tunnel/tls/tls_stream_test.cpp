/*
 * Drives TlsStream over loopback TCP, with the openssl command-line tools or a raw OpenSSL client
 * on a second thread as the peer. A test spawns a coroutine that accepts or connects a socket,
 * moves it into a TlsStream and reads or writes through it, while io.run_for on the test's own
 * thread runs that coroutine and bounds how long a hang can last. Results land in locals of the
 * test body captured by reference, and the closing expectations look at them once run_for has
 * returned. Reads use readWaiting or the same loop written out, which carries the would_block
 * outcome of one read into the next wait.
 */
#include "tunnel/tls/tls_stream.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>

#include "support/pki.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"
#include "tunnel/run_loop.h"

namespace halvorine {
namespace {

// A read as the relay makes it: wait for data, then take what is there. The
// wait trusts the stream's last read when that found nothing, so that a
// caller that reads again at once waits as the relay does.
asio::awaitable<std::tuple<std::error_code, std::size_t>> readWaiting(TlsStream& s, asio::mutable_buffer buf,
                                                                      bool& emptied) {
    // A readable socket may hold only part of a record, which gives no plaintext. readSome then
    // reports would_block, and the loop waits again instead of passing that on, so a caller sees
    // either data or a real error.
    for (;;) {
        auto [waitError] = co_await s.waitReadable(emptied);
        if (waitError) co_return std::tuple{waitError, std::size_t{0}};
        auto [ec, n] = co_await s.readSome(buf);
        // Set before the return, so a read that found data clears the flag. The next call then
        // starts with a wait that is not told the stream was empty.
        emptied = ec == asio::error::would_block;
        if (ec != asio::error::would_block) co_return std::tuple{ec, n};
    }
}

// Starts with a fresh flag on each call, so nothing learned by one call reaches the next. Loops
// that must wait as the relay does keep their own flag and use the other overload.
asio::awaitable<std::tuple<std::error_code, std::size_t>> readWaiting(TlsStream& s, asio::mutable_buffer buf) {
    bool emptied = false;
    co_return co_await readWaiting(s, buf, emptied);
}

using asio::ip::tcp;
using namespace std::chrono_literals;
using CtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// 4194304 bytes. A TLS record carries at most 16384 bytes of plaintext, so each direction needs at
// least 256 records.
constexpr size_t kBig = 4 * 1024 * 1024;

class TlsStreamTest : public ::testing::Test {
protected:
    // One credential serves the whole suite, so a test must not alter it.
    static void SetUpTestSuite() { cred = new test::Credential(test::MakeSelfSigned("stream peer")); }
    static void TearDownTestSuite() { delete cred; }

    // s_server takes its certificate and key as paths, hence the files. The contexts built in this
    // process use the objects in cred directly.
    void SetUp() override {
        certFile = dir.write("cert.pem", cred->certPem);
        keyFile = dir.write("key.pem", cred->keyPem);
    }

    // The certificate goes in before the key because OpenSSL checks a new key against the
    // certificate already loaded. The context takes its own references, so cred keeps ownership of
    // both.
    static CtxPtr serverCtx() {
        CtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        SSL_CTX_use_certificate(ctx.get(), cred->cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), cred->key.get());
        return ctx;
    }
    // The peer's certificate is self-signed, so a client that verified it would refuse the
    // handshake.
    static CtxPtr clientCtx() {
        CtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
        return ctx;
    }

    // Reads until want bytes arrived or the stream ends and writes out, both
    // at once; then closes.
    static asio::awaitable<void> exchange(std::shared_ptr<TlsStream> s, const std::string& out, size_t want,
                                          std::string& got, bool& writeOk, int& finished) {
        auto ex = co_await asio::this_coro::executor;
        // The writer is a coroutine of its own, and the caller awaits only the reading half. The
        // writer may therefore outlast this frame: it holds the stream by shared_ptr, and the
        // strings and flags it refers to must live in the test body.
        asio::co_spawn(
            ex,
            [s, &out, &writeOk, &finished]() -> asio::awaitable<void> {
                // Uneven pieces, so records and chunks do not line up.
                size_t at = 0;
                // The sizes run 1000, 3001, 9004, 27013, and then 81039 % 40000 + 1 = 1040. The +
                // 1 keeps a piece from being empty, so the loop always advances.
                for (size_t piece = 1000; at < out.size(); piece = piece * 3 % 40000 + 1) {
                    size_t n = std::min(piece, out.size() - at);
                    auto [ec, written] = co_await s->writeAll(asio::buffer(out.data() + at, n));
                    // Returning without counting leaves finished below 2, so a failed write shows
                    // up in the test both there and in writeOk.
                    if (ec) co_return;
                    at += n;
                }
                writeOk = true;
                // Whichever half ends last closes the stream; closing earlier would cut off the
                // other direction. A plain int is enough because both halves run on the one thread
                // inside run_for.
                if (++finished == 2) s->close();
            },
            test::RethrowErrors{});
        std::vector<char> buf(32768);
        bool emptied = false;
        while (got.size() < want) {
            auto [ec, n] = co_await readWaiting(*s, asio::buffer(buf), emptied);
            // A read error still counts as finished below. What exposes it is got being shorter
            // than expected.
            if (ec) break;
            got.append(buf.data(), n);
        }
        if (++finished == 2) s->close();
    }

    test::TempDir dir;
    std::string certFile, keyFile;
    static inline test::Credential* cred = nullptr;
};

// The TLS record that carries payload, kept from the wire so that a test can
// send it in pieces: the client writes into memory from then on.
std::string sealedRecord(test::TlsClient& c, const std::string& payload) {
    // SSL_set0_wbio takes over the reference to mem, so it is not freed here. Only the write side
    // changes: the client can still read from its socket, and the test can send on the raw
    // descriptor.
    BIO* mem = BIO_new(BIO_s_mem());
    SSL_set0_wbio(c.ssl(), mem);
    SSL_write(c.ssl(), payload.data(), static_cast<int>(payload.size()));
    char* data = nullptr;
    long len = BIO_get_mem_data(mem, &data);
    // data points into the buffer of the BIO, which the SSL still owns, so the bytes are copied
    // out. The explicit length matters because ciphertext may contain zero bytes.
    return std::string(data, static_cast<size_t>(len));
}

TEST_F(TlsStreamTest, ServerSideCarriesMegabytesBothWaysAtOnceWithSClient) {
    std::string toServer = test::RandomBytes(kBig), toClient = test::RandomBytes(kBig);
    std::string inFile = dir.write("in", toServer);
    asio::io_context io;
    // Port 0 lets the kernel choose a free port. The socket is listening once this constructor
    // returns, so a peer that connects before async_accept runs simply waits in the backlog.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = acceptor.local_endpoint().port();
    auto ctx = serverCtx();
    std::string got;
    bool writeOk = false;
    int finished = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            TcpSocket sock(io.get_executor());
            co_await acceptor.async_accept(sock, asio::use_awaitable);
            // No handshake() call follows: on the server side the first read or write has to carry
            // the handshake along.
            auto s = std::make_shared<TlsStream>(std::move(sock), ctx.get(), TlsStream::Role::Server);
            co_await asio::co_spawn(s->socket().get_executor(),
                                    exchange(s, toClient, toServer.size(), got, writeOk, finished),
                                    asio::use_awaitable);
        },
        test::RethrowErrors{});
    // -quiet keeps session details out of the output, so the out file holds only payload. It also
    // stops s_client from quitting at the end of its input, which would lose data still on its way
    // to it.
    test::ChildProcess client({"openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)},
                              inFile, dir.path() + "/out", dir.path() + "/err");
    // Returns as soon as no work is left; the 60 seconds are only the limit for a stalled
    // transfer.
    io.run_for(60s);
    EXPECT_EQ(finished, 2);
    EXPECT_TRUE(writeOk);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received rather than
    // megabytes of random bytes.
    EXPECT_TRUE(got == toServer) << got.size();
    client.wait(30s);
    EXPECT_TRUE(test::ReadFile(dir.path() + "/out") == toClient) << test::ReadFile(dir.path() + "/err");
}

TEST_F(TlsStreamTest, ClientSideCarriesMegabytesBothWaysAtOnceWithSServer) {
    std::string toServer = test::RandomBytes(kBig), toClient = test::RandomBytes(kBig);
    int port = test::FreePort();
    // s_server ends the session at the end of its input: the pipe stays open.
    test::ChildProcess server({"openssl", "s_server", "-quiet", "-naccept", "1", "-accept",
                               "127.0.0.1:" + std::to_string(port), "-cert", certFile, "-key", keyFile},
                              "|", dir.path() + "/out", dir.path() + "/err");
    // Must come before the feeder thread exists: an ASSERT that returned past a joinable
    // std::thread would terminate the process.
    ASSERT_TRUE(test::WaitForListener(port));
    // A pipe holds far less than 4 MiB, so this write blocks until s_server has drained it, and
    // that depends on the loop below reading. On the test's own thread it would deadlock.
    std::thread feeder([&] { server.writeStdin(toClient); });
    asio::io_context io;
    auto ctx = clientCtx();
    std::string got;
    bool writeOk = false, handshook = false;
    int finished = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            TcpSocket sock(io.get_executor());
            co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                                        asio::use_awaitable);
            auto s = std::make_shared<TlsStream>(std::move(sock), ctx.get(), TlsStream::Role::Client);
            // handshake() yields an error code, so the negation records success.
            handshook = !co_await s->handshake();
            co_await asio::co_spawn(s->socket().get_executor(),
                                    exchange(s, toServer, toClient.size(), got, writeOk, finished),
                                    asio::use_awaitable);
        },
        test::RethrowErrors{});
    io.run_for(60s);
    feeder.join();
    EXPECT_TRUE(handshook);
    EXPECT_EQ(finished, 2);
    EXPECT_TRUE(writeOk);
    EXPECT_TRUE(got == toClient) << got.size();
    // With -naccept 1 the server exits by itself after this connection, so the wait also shows
    // that the session came to an end.
    EXPECT_EQ(server.wait(30s), 0);
    EXPECT_TRUE(test::ReadFile(dir.path() + "/out") == toServer) << test::ReadFile(dir.path() + "/err");
}

TEST_F(TlsStreamTest, PeerClosingMidRecordEndsTheReadWithAnError) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = acceptor.local_endpoint().port();
    auto ctx = serverCtx();
    std::error_code readError;
    std::string got;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            TcpSocket sock(io.get_executor());
            co_await acceptor.async_accept(sock, asio::use_awaitable);
            TlsStream s(std::move(sock), ctx.get(), TlsStream::Role::Server);
            std::vector<char> buf(32768);
            for (;;) {
                auto [ec, n] = co_await readWaiting(s, asio::buffer(buf));
                got.append(buf.data(), n);
                if (ec) {
                    readError = ec;
                    break;
                }
            }
            s.close();
            done = true;
        },
        test::RethrowErrors{});
    std::thread peer([&] {
        // The context is a temporary that dies with this statement; an SSL made from it holds its
        // own reference. A failing ASSERT in this lambda leaves only the lambda, and the test body
        // still joins the thread.
        test::TlsClient c(clientCtx().get(), port);
        ASSERT_TRUE(c.handshook()) << c.error();
        ASSERT_EQ(SSL_write(c.ssl(), "whole", 5), 5);
        // Half of the next record goes on the wire.
        const std::string record = sealedRecord(c, std::string(1000, 'x'));
        std::this_thread::sleep_for(50ms);
        // The record header promises more bytes than will come. The shutdown that follows ends the
        // sending side without close_notify, so the server is left with a record it can never
        // complete.
        send(c.fd(), record.data(), record.size() / 2, MSG_NOSIGNAL);
        shutdown(c.fd(), SHUT_WR);
        char byte;
        // Reading until the server closes keeps the descriptor open. Closing it with unread data
        // could reset the connection and change the error under test.
        while (recv(c.fd(), &byte, 1, 0) > 0) {
        }
    });
    io.run_for(30s);
    peer.join();
    EXPECT_TRUE(done);
    EXPECT_EQ(got, "whole");
    EXPECT_TRUE(readError);
}

// A record whose first bytes came and whose rest is held back: the wait
// suspends until the rest arrives instead of returning over and over.
TEST_F(TlsStreamTest, AHalfArrivedRecordKeepsTheWaitSuspended) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = acceptor.local_endpoint().port();
    auto ctx = serverCtx();
    int waits = 0;
    std::string got;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            TcpSocket sock(io.get_executor());
            co_await acceptor.async_accept(sock, asio::use_awaitable);
            TlsStream s(std::move(sock), ctx.get(), TlsStream::Role::Server);
            std::vector<char> buf(32768);
            bool emptied = false;
            // 5 bytes of "whole" plus the 1000 of the held-back record.
            while (got.size() < 1005) {
                ++waits;
                auto [waitError] = co_await s.waitReadable(emptied);
                if (waitError) break;
                auto [ec, n] = co_await s.readSome(asio::buffer(buf));
                // would_block is the expected outcome while the record is incomplete. It goes into
                // the next wait, which is what lets that wait suspend, and does not end the loop.
                emptied = ec == asio::error::would_block;
                got.append(buf.data(), n);
                if (ec && ec != asio::error::would_block) break;
            }
            s.close();
            done = true;
        },
        test::RethrowErrors{});
    std::thread peer([&] {
        test::TlsClient c(clientCtx().get(), port);
        ASSERT_TRUE(c.handshook()) << c.error();
        ASSERT_EQ(SSL_write(c.ssl(), "whole", 5), 5);
        const std::string record = sealedRecord(c, std::string(1000, 'x'));
        // The 5-byte record header and 5 bytes of the body: enough to show that a record has
        // begun, not enough to decrypt it.
        send(c.fd(), record.data(), 10, MSG_NOSIGNAL);
        // A wait that kept returning during this pause would push the count far beyond the limit
        // of 20.
        std::this_thread::sleep_for(300ms);
        send(c.fd(), record.data() + 10, record.size() - 10, MSG_NOSIGNAL);
        char byte;
        while (recv(c.fd(), &byte, 1, 0) > 0) {
        }
    });
    io.run_for(30s);
    peer.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(got, "whole" + std::string(1000, 'x'));
    // The handshake, each piece and the end: a handful, not thousands.
    EXPECT_LT(waits, 20);
}

// A record and the end of the connection that arrive together, without
// close_notify: the read after the record, which waits as the relay's does,
// finds the end rather than waiting on a socket that will never raise another
// edge.
TEST_F(TlsStreamTest, ARecordAndTheEndArrivingTogetherEndTheReadsAfterTheRecord) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = acceptor.local_endpoint().port();
    auto ctx = serverCtx();
    // With read-ahead OpenSSL asks the socket for more than the record at hand, so a single read
    // can empty the socket and leave only the end of the connection still to be noticed.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    std::string got;
    std::error_code readError;
    std::atomic<bool> talked{false};
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            TcpSocket sock(io.get_executor());
            co_await acceptor.async_accept(sock, asio::use_awaitable);
            TlsStream s(std::move(sock), ctx.get(), TlsStream::Role::Server);
            std::vector<char> buf(32768);
            bool emptied = false;
            for (;;) {
                auto [ec, n] = co_await readWaiting(s, asio::buffer(buf), emptied);
                got.append(buf.data(), n);
                // Tells the peer that the first record was consumed, so the last one reaches a
                // server that has caught up. It is atomic because the peer's thread polls it.
                if (got == "hello") talked = true;
                if (ec) {
                    readError = ec;
                    break;
                }
            }
            s.close();
            done = true;
        },
        test::RethrowErrors{});
    std::thread peer([&] {
        test::TlsClient c(clientCtx().get(), port);
        ASSERT_TRUE(c.handshook()) << c.error();
        ASSERT_EQ(SSL_write(c.ssl(), "hello", 5), 5);
        // Gives up after 2000 looks of at least 1 ms and sends anyway, so a server that never got
        // "hello" fails the expectations instead of hanging the join.
        for (int look = 0; look < 2000 && !talked; ++look) std::this_thread::sleep_for(1ms);
        // The last record and the end in one go.
        const std::string record = sealedRecord(c, "last words");
        send(c.fd(), record.data(), record.size(), MSG_NOSIGNAL);
        shutdown(c.fd(), SHUT_WR);
        char byte;
        while (recv(c.fd(), &byte, 1, 0) > 0) {
        }
    });
    io.run_for(30s);
    peer.join();
    ASSERT_TRUE(done) << "the reads did not see the end";
    EXPECT_EQ(got, "hellolast words");
    // The connection ended without close_notify, and the error must still count as an end of
    // stream.
    EXPECT_TRUE(EndOfStream(readError)) << readError.message();
}

// close() from one task while the other is suspended in a read: the read
// fails at once, and the peer receives close_notify.
TEST_F(TlsStreamTest, CloseFailsTheSuspendedReadAndSendsCloseNotify) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = acceptor.local_endpoint().port();
    auto ctx = serverCtx();
    std::error_code readError;
    bool readEnded = false, closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            TcpSocket sock(io.get_executor());
            co_await acceptor.async_accept(sock, asio::use_awaitable);
            // Shared because two coroutines use the stream: the nested one keeps it alive until
            // its read has failed, even if this one has already returned.
            auto s = std::make_shared<TlsStream>(std::move(sock), ctx.get(), TlsStream::Role::Server);
            char first[5];
            // Receiving "hello" proves that the handshake is complete, so the later close() has a
            // session to end.
            auto [ec, n] = co_await readWaiting(*s, asio::buffer(first));
            EXPECT_FALSE(ec);
            asio::co_spawn(
                s->socket().get_executor(),
                [s, &readError, &readEnded]() -> asio::awaitable<void> {
                    char buf[100];
                    auto [ec, n] = co_await readWaiting(*s, asio::buffer(buf));
                    readError = ec;
                    readEnded = true;
                },
                test::RethrowErrors{});
            // Gives the spawned read time to reach its wait. The check after the timer confirms
            // that it is still pending, so it is close() that ends it.
            asio::steady_timer t(s->socket().get_executor(), 100ms);
            co_await t.async_wait(asio::use_awaitable);
            EXPECT_FALSE(readEnded);
            s->close();
            closed = true;
        },
        test::RethrowErrors{});
    int peerError = 0;
    std::thread peer([&] {
        test::TlsClient c(clientCtx().get(), port);
        ASSERT_TRUE(c.handshook()) << c.error();
        SSL_write(c.ssl(), "hello", 5);
        char buf[10];
        int r = SSL_read(c.ssl(), buf, sizeof buf);
        peerError = SSL_get_error(c.ssl(), r);
    });
    io.run_for(30s);
    peer.join();
    ASSERT_TRUE(closed);
    EXPECT_TRUE(readEnded);
    EXPECT_EQ(readError, asio::error::operation_aborted);
    // OpenSSL reports SSL_ERROR_ZERO_RETURN only after receiving close_notify; a bare end of the
    // connection gives a different error.
    EXPECT_EQ(peerError, SSL_ERROR_ZERO_RETURN);
}

// Before the handshake has completed there is no session to close.
TEST_F(TlsStreamTest, CloseBeforeTheHandshakeSendsNoAlert) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = acceptor.local_endpoint().port();
    auto ctx = serverCtx();
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            TcpSocket sock(io.get_executor());
            co_await acceptor.async_accept(sock, asio::use_awaitable);
            TlsStream s(std::move(sock), ctx.get(), TlsStream::Role::Server);
            // Nothing has been read or written yet, so the handshake has not even begun.
            s.close();
            closed = true;
        },
        test::RethrowErrors{});
    std::string received;
    std::thread peer([&] {
        test::TlsClient c(clientCtx().get(), port, "", false);
        ASSERT_GE(c.fd(), 0);
        char buf[100];
        ssize_t n;
        while ((n = recv(c.fd(), buf, sizeof buf, 0)) > 0) received.append(buf, static_cast<size_t>(n));
    });
    io.run_for(30s);
    peer.join();
    ASSERT_TRUE(closed);
    // The peer reads the raw socket, so even an unencrypted alert would show up here as bytes.
    EXPECT_EQ(received, "");
}

TEST_F(TlsStreamTest, AFailedHandshakeIsAnErrorOfTheFirstRead) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    int port = acceptor.local_endpoint().port();
    auto ctx = serverCtx();
    std::error_code readError;
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            TcpSocket sock(io.get_executor());
            co_await acceptor.async_accept(sock, asio::use_awaitable);
            TlsStream s(std::move(sock), ctx.get(), TlsStream::Role::Server);
            char buf[100];
            // This read has to run the handshake first, so it is where the handshake's failure
            // comes out.
            auto [ec, n] = co_await readWaiting(s, asio::buffer(buf));
            readError = ec;
            s.close();
            done = true;
        },
        test::RethrowErrors{});
    std::thread peer([&] {
        test::TlsClient c(clientCtx().get(), port, "", false);
        ASSERT_GE(c.fd(), 0);
        // Plain HTTP where a ClientHello belongs. OpenSSL itself rejects it, so the error must
        // carry the TLS category and not that of a socket error.
        std::string garbage = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        send(c.fd(), garbage.data(), garbage.size(), MSG_NOSIGNAL);
        char buf[100];
        while (recv(c.fd(), buf, sizeof buf, 0) > 0) {
        }
    });
    io.run_for(30s);
    peer.join();
    ASSERT_TRUE(done);
    EXPECT_TRUE(readError);
    EXPECT_EQ(readError.category(), TlsCategory());
}

}  // namespace
}  // namespace halvorine
