// A backend that stops reading while its client keeps sending: the relay
// holds only its own buffers, so the daemon's memory stays flat and the
// client is slowed down by TCP instead; once the backend reads again, every
// byte arrives.
#include <atomic>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/tunnel_fixture.h"
#include "support/loopback.h"
#include "support/proc_stats.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;

unsigned char patternByte(uint64_t position, int stream) {
    return static_cast<unsigned char>((position * 131 + position / 251 + static_cast<uint64_t>(stream) * 17) & 0xff);
}

// Sends the stream's bytes until a send makes no progress for `stall`;
// the count sent, or -1 when `most` went through without a stall.
long long sendUntilStalled(int fd, int stream, long long most, std::chrono::milliseconds stall) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::vector<unsigned char> chunk(256 * 1024);
    long long sent = 0;
    while (sent < most) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternByte(static_cast<uint64_t>(sent) + i, stream);
        size_t at = 0;
        while (at < chunk.size()) {
            ssize_t n = send(fd, chunk.data() + at, chunk.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -2;
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, static_cast<int>(stall.count())) == 0) return sent + static_cast<long long>(at);
        }
        sent += static_cast<long long>(chunk.size());
    }
    return -1;
}

TEST(Backpressure, ABackendThatStopsReadingHoldsTheClientBackWithoutGrowingTheDaemon) {
    constexpr int kClients = 24;
    constexpr long long kMost = 256LL << 20;  // far more than every buffer on the way
    std::atomic<bool> reading{false};
    std::mutex mutex;
    std::map<int, long long> received;  // stream -> bytes, or -1 for a wrong byte
    ScriptedServer backend([&](int fd) {
        while (!reading) std::this_thread::sleep_for(10ms);
        unsigned char stream = 0;
        if (recv(fd, &stream, 1, MSG_WAITALL) != 1) return;
        std::vector<unsigned char> buffer(64 * 1024);
        long long got = 0;
        for (;;) {
            ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            for (ssize_t i = 0; i < n && got >= 0; ++i)
                if (buffer[i] != patternByte(static_cast<uint64_t>(got + i), stream)) got = -1 - (got + i);
            if (got < 0) break;
            got += n;
        }
        std::lock_guard<std::mutex> lock(mutex);
        received[stream] = got;
    });

    TempDir dir;
    TunnelSpec spec;
    spec.listenPort = FreePort();
    spec.connectPort = backend.port();
    auto daemon = StartTunnels(dir, {spec});
    ASSERT_TRUE(daemon->waitStarted()) << daemon->err();
    ASSERT_TRUE(WaitForListener(spec.listenPort));
    long before = ResidentKb(daemon->pid());

    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        int fd = ConnectTo("127.0.0.1", spec.listenPort);
        ASSERT_GE(fd, 0);
        unsigned char stream = static_cast<unsigned char>(i);
        ASSERT_EQ(send(fd, &stream, 1, MSG_NOSIGNAL), 1);
        fds.push_back(fd);
    }
    std::vector<long long> sent(kClients);
    {
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&, i] { sent[i] = sendUntilStalled(fds[i], i, kMost, 3s); });
        for (auto& c : clients) c.join();
    }
    long stalled = ResidentKb(daemon->pid());
    for (int i = 0; i < kClients; ++i) {
        EXPECT_GT(sent[i], 0) << "client " << i << " never stalled, or failed";
    }
    // Per connection: its relay buffers and bookkeeping, well under 256 KB;
    // the rest is allowance for the allocator's own pages.
    EXPECT_LT(stalled - before, 16 * 1024 + kClients * 256) << "kB before " << before << ", while stalled " << stalled;

    reading = true;
    for (int fd : fds) shutdown(fd, SHUT_WR);
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (received.size() == static_cast<size_t>(kClients)) break;
        }
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(received.size(), static_cast<size_t>(kClients));
    for (int i = 0; i < kClients; ++i) {
        EXPECT_EQ(received[i], sent[i]) << "stream " << i;
        close(fds[i]);
    }
    EXPECT_EQ(daemon->countInErr("WARNING"), 0) << daemon->err();
}

}  // namespace
}  // namespace halvorine::test
