#include "tunnel/relay/relay.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "tunnel/net/acceptor.h"
#include "tunnel/net/tcp_stream.h"

namespace {

// The bytes the relay has taken from a socket into a pipe, counted by this
// program's own splice, which stands in for the C library's: which way a
// direction copies shows without any timing.
std::atomic<uint64_t> splicedIn{0};

}  // namespace

extern "C" ssize_t splice(int in, loff_t* inOffset, int out, loff_t* outOffset, size_t len, unsigned flags) {
    ssize_t n = ::syscall(SYS_splice, in, inOffset, out, outOffset, len, flags);
    struct stat inStat;
    if (n > 0 && ::fstat(in, &inStat) == 0 && S_ISSOCK(inStat.st_mode)) splicedIn += static_cast<uint64_t>(n);
    return n;
}

namespace halvorine {
namespace {

using namespace std::chrono_literals;

// A relay on a loop of its own between two loopback connections whose far
// ends the test holds as plain blocking sockets: client <-> relay <-> backend.
class RelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        TcpAcceptor acceptor(loop_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0});
        client_ = test::ConnectTo("127.0.0.1", acceptor.local_endpoint().port());
        backend_ = test::ConnectTo("127.0.0.1", acceptor.local_endpoint().port());
        TcpSocket clientSide(loop_.get_executor()), backendSide(loop_.get_executor());
        acceptor.accept(clientSide);
        acceptor.accept(backendSide);
        asio::co_spawn(loop_, pipeAndClose(TcpStream(std::move(clientSide)), TcpStream(std::move(backendSide))),
                       [this](std::exception_ptr error) {
                           if (error) std::rethrow_exception(error);
                           returned_ = true;
                       });
        thread_ = std::thread([this] { loop_.run_for(60s); });
    }

    void TearDown() override {
        close(client_);
        close(backend_);
        thread_.join();
        EXPECT_TRUE(returned_);
    }

    // The other side reads nothing, so sender fills everything on the way and
    // its direction waits in a write; then sender resets. The watch on that
    // direction's source ends the relay, and the loop does not spin on the
    // data held meanwhile.
    void resetWhileTheWriteWaits(int& sender) {
        timeval limit{1, 0};
        setsockopt(sender, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::string chunk = test::RandomBytes(64 * 1024);
        while (send(sender, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        std::clock_t before = std::clock();
        std::this_thread::sleep_for(1s);
        EXPECT_LT(std::clock() - before, CLOCKS_PER_SEC / 4) << "CPU while the write waits";
        EXPECT_FALSE(returned_);
        linger abort{1, 0};
        setsockopt(sender, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close(sender);
        sender = -1;
        for (int i = 0; i < 500 && !returned_; ++i) std::this_thread::sleep_for(20ms);
        EXPECT_TRUE(returned_);
    }

    asio::io_context loop_;
    std::thread thread_;
    std::atomic<bool> returned_{false};
    int client_ = -1;
    int backend_ = -1;
};

TEST_F(RelayTest, CarriesMegabytesBothWaysAtOnceByteForByte) {
    std::string up = test::RandomBytes(4 << 20), down = test::RandomBytes((3 << 20) + 7);
    std::string atBackend;
    std::thread backend([&] { atBackend = test::Exchange(backend_, down, up.size()); });
    std::string atClient = test::Exchange(client_, up, down.size());
    backend.join();
    EXPECT_TRUE(atClient == down) << atClient.size();
    EXPECT_TRUE(atBackend == up) << atBackend.size();
}

// Request and answer of a talking connection, each sent in two pieces.
void talk(int client, int backend, int rounds, const std::string& tag) {
    for (int i = 0; i < rounds; ++i) {
        std::string ask = tag + " ask " + std::to_string(i), answer = tag + " answer " + std::to_string(i) + "!";
        ASSERT_TRUE(test::SendAll(client, ask.substr(0, 3)));
        ASSERT_TRUE(test::SendAll(client, ask.substr(3)));
        ASSERT_EQ(test::ReceiveUpTo(backend, ask.size()), ask);
        ASSERT_TRUE(test::SendAll(backend, answer.substr(0, 5)));
        ASSERT_TRUE(test::SendAll(backend, answer.substr(5)));
        ASSERT_EQ(test::ReceiveUpTo(client, answer.size()), answer);
    }
}

// A direction copies small messages through its buffer and splices only
// while its source streams, and goes back to the buffer when the stream
// turns back into talk; the bytes arrive as sent across every switch.
TEST_F(RelayTest, TalkThenStreamsThenTalkAgainArriveByteForByteAndOnlyTheStreamsAreSpliced) {
    uint64_t before = splicedIn;
    talk(client_, backend_, 20, "first");
    EXPECT_EQ(splicedIn - before, 0u) << "small messages went through a pipe";

    std::string up = test::RandomBytes((8 << 20) + 11), down = test::RandomBytes((6 << 20) + 5);
    std::string atBackend;
    std::thread backend([&] { atBackend = test::Exchange(backend_, down, up.size()); });
    std::string atClient = test::Exchange(client_, up, down.size());
    backend.join();
    ASSERT_TRUE(atClient == down) << atClient.size();
    ASSERT_TRUE(atBackend == up) << atBackend.size();
    uint64_t streamed = splicedIn - before;
    EXPECT_GT(streamed, uint64_t{up.size() + down.size()} / 2) << "the streams were not spliced";

    // The first message after a stream may still take the pipe; then none.
    talk(client_, backend_, 2, "switch");
    uint64_t settled = splicedIn;
    talk(client_, backend_, 20, "again");
    EXPECT_EQ(splicedIn - settled, 0u) << "talk after the streams kept the pipe";
}

// The source stops being read in the middle of a stream that followed
// talk: its writes wait with data in the pipe, and everything arrives in
// order once the reader comes back.
TEST_F(RelayTest, AReaderThatStallsInTheMiddleOfTheSwitchGetsEveryByteInOrder) {
    talk(client_, backend_, 5, "before");
    std::string up = test::RandomBytes((12 << 20) + 3);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        EXPECT_TRUE(test::SendAll(client_, up));
        sent = true;
    });
    // Until the whole way is full: the relay's queue towards the backend
    // stops growing while the backend reads nothing.
    int queued = -1, now = 0;
    for (int look = 0; look < 200 && (now == 0 || now != queued) && !sent; ++look) {
        queued = now;
        std::this_thread::sleep_for(20ms);
        ioctl(backend_, FIONREAD, &now);
    }
    std::string got = test::ReceiveUpTo(backend_, up.size());
    sender.join();
    EXPECT_TRUE(got == up) << got.size();
    talk(client_, backend_, 5, "after");
}

// How a direction ends, after talk or after a stream: everything read before
// the end is delivered whole, then both connections end.
struct EndCase {
    std::size_t size;
    bool clientEnds;  // by a half-close, else the backend answers and closes
};

class RelayEndTest : public RelayTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(RelayEndTest, DeliversEverythingReadBeforeTheEnd) {
    talk(client_, backend_, 3, "talk");
    const EndCase& c = GetParam();
    std::string data = test::RandomBytes(c.size);
    int& sender = c.clientEnds ? client_ : backend_;
    const int receiver = c.clientEnds ? backend_ : client_;
    std::thread send([&data, fd = sender, halfClose = c.clientEnds] {
        EXPECT_TRUE(test::SendAll(fd, data));
        if (halfClose) shutdown(fd, SHUT_WR);
        else close(fd);
    });
    bool eof = false;
    std::string got = test::ReceiveAll(receiver, &eof);
    send.join();
    if (!c.clientEnds) sender = -1;
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_TRUE(eof);
    if (c.clientEnds) {
        bool clientEof = false;
        EXPECT_EQ(test::ReceiveAll(client_, &clientEof), "");
        EXPECT_TRUE(clientEof);
    }
}

INSTANTIATE_TEST_SUITE_P(TalkOrStream, RelayEndTest,
                         ::testing::Values(EndCase{40, true}, EndCase{5 << 20, true}, EndCase{40, false},
                                           EndCase{5 << 20, false}),
                         [](const auto& info) {
                             return std::string(info.param.size < 1024 ? "AfterTalk" : "AfterAStream") +
                                    (info.param.clientEnds ? "TheClientHalfCloses" : "TheBackendCloses");
                         });

TEST_F(RelayTest, InterleavedTrafficFlowsEachWayIndependently) {
    for (int i = 0; i < 50; ++i) {
        std::string ping = "ping " + std::to_string(i), pong = "pong " + std::to_string(i);
        ASSERT_TRUE(test::SendAll(client_, ping));
        ASSERT_TRUE(test::SendAll(backend_, pong));
        EXPECT_EQ(test::ReceiveUpTo(backend_, ping.size()), ping);
        EXPECT_EQ(test::ReceiveUpTo(client_, pong.size()), pong);
    }
}

TEST_F(RelayTest, AClientHalfCloseEndsBothConnectionsAndDropsTheLateAnswer) {
    ASSERT_TRUE(test::SendAll(client_, "request"));
    shutdown(client_, SHUT_WR);
    bool backendEof = false, clientEof = false;
    EXPECT_EQ(test::ReceiveAll(backend_, &backendEof), "request");
    EXPECT_TRUE(backendEof);
    test::SendAll(backend_, "late answer");
    EXPECT_EQ(test::ReceiveAll(client_, &clientEof), "");
    EXPECT_TRUE(clientEof);
}

TEST_F(RelayTest, ABackendThatAnswersAndClosesIsHeardOutToTheEnd) {
    std::string answer = test::RandomBytes(2 << 20);
    ASSERT_TRUE(test::SendAll(backend_, answer));
    close(backend_);
    backend_ = -1;
    bool eof = false;
    EXPECT_TRUE(test::ReceiveAll(client_, &eof) == answer);
    EXPECT_TRUE(eof);
}

TEST_F(RelayTest, AResetBackendEndsTheClientConnection) {
    linger abort{1, 0};
    setsockopt(backend_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(backend_);
    backend_ = -1;
    test::ReceiveAll(client_);
    char byte;
    EXPECT_LE(recv(client_, &byte, 1, 0), 0);
}

TEST_F(RelayTest, AClientThatResetsWhileItsWriteWaitsEndsTheRelay) {
    resetWhileTheWriteWaits(client_);
}

TEST_F(RelayTest, ABackendThatResetsWhileItsWriteWaitsEndsTheRelay) {
    resetWhileTheWriteWaits(backend_);
}

}  // namespace
}  // namespace halvorine
