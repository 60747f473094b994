#include "tunnel/relay/relay.h"

#include <sys/socket.h>

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "tunnel/net/acceptor.h"
#include "tunnel/net/tcp_stream.h"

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
