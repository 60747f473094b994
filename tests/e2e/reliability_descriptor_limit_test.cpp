// A daemon out of descriptors: it refuses what it cannot hold, warns at a
// modest pace instead of spinning on a listener that stays readable, and
// serves again as soon as descriptors are free.
#include <dirent.h>
#include <chrono>
#include <set>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/tunnel_fixture.h"
#include "support/loopback.h"
#include "support/proc_stats.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;

// The lowest open-files limit that leaves `room` descriptor numbers free
// for the process: new descriptors take the lowest free numbers, and any the
// process holds above the limit (inherited ones) do not count.
rlim_t limitLeaving(pid_t pid, int room) {
    std::set<int> open;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        if (entry->d_name[0] != '.') open.insert(std::atoi(entry->d_name));
    }
    if (dir) closedir(dir);
    int limit = 0;
    for (int free = 0; free < room; ++limit) {
        if (open.count(limit) == 0) ++free;
    }
    return static_cast<rlim_t>(limit);
}

// The sockets among the descriptors of pid.
int socketsOf(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    int sockets = 0;
    DIR* dir = opendir(path.c_str());
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
        char target[64];
        ssize_t n = readlink((path + "/" + entry->d_name).c_str(), target, sizeof target);
        sockets += n > 7 && std::string(target, 7) == "socket:";
    }
    if (dir) closedir(dir);
    return sockets;
}

bool echoes(int fd, const std::string& text) { return SendAll(fd, text) && ReceiveUpTo(fd, text.size()) == text; }

// Connections waiting in the accept queue of the listener on port: the
// receive queue /proc/net shows for a listening socket; -1 when none listens.
int acceptQueue(int port) {
    for (const ListeningSocket& socket : ListeningSockets()) {
        if (socket.port == port) return socket.acceptQueue;
    }
    return -1;
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif

TEST(DescriptorLimit, RefusesWhatItCannotHoldPacesTheWarningsAndRecovers) {
#ifdef SANITIZED_BUILD
    // The sanitizers check memory through a pipe of their own, which a
    // process without descriptors cannot open: every check then fails.
    GTEST_SKIP() << "not meaningful under the sanitizers";
#endif
    ScriptedServer backend(EchoScript);
    TempDir dir;
    TunnelSpec spec;
    spec.listenPort = FreePort();
    spec.connectPort = backend.port();
    auto daemon = StartTunnels(dir, {spec});
    ASSERT_TRUE(daemon->waitStarted()) << daemon->err();
    ASSERT_TRUE(WaitForListener(spec.listenPort));
    const pid_t pid = daemon->pid();

    // Every event loop sets up its own descriptors on its first connection;
    // after that the count of an idle daemon stays put. The warm-up's
    // connections are gone once the daemon holds only the sockets it held
    // before them: it closes its backend side after the backend's end.
    const int listening = socketsOf(pid);
    for (int i = 0; i < 64; ++i) {
        int fd = ConnectTo("127.0.0.1", spec.listenPort);
        ASSERT_TRUE(echoes(fd, "warm")) << i;
        close(fd);
    }
    for (auto until = std::chrono::steady_clock::now() + 20s;
         socketsOf(pid) > listening && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(socketsOf(pid), listening) << "the warm-up's connections were kept";
    const int idle = OpenDescriptors(pid);

    // Room for a few connections and no more. The daemon raised its soft
    // limit to the hard one when it started, so both are lowered here.
    constexpr int kRoom = 8;
    rlimit low{};
    low.rlim_cur = low.rlim_max = limitLeaving(pid, kRoom);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

    // More connections than it can hold; the ones it cannot wait in the
    // listen queue, or are closed when the backend dial finds no descriptor.
    constexpr int kClients = 40;
    std::vector<int> held;
    for (int i = 0; i < kClients; ++i) {
        int fd = ConnectTo("127.0.0.1", spec.listenPort);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "hold"));
        held.push_back(fd);
    }
    ASSERT_TRUE(daemon->waitForErr("accept4: too many open files.")) << daemon->err();
    std::this_thread::sleep_for(2s);
    // Which of them get through depends on who takes a freed descriptor
    // first, the accept or a dial, so a burst may be refused whole; what
    // must hold is that the daemon takes on no more than its room holds, at
    // two descriptors (client and backend) a connection.
    int served = 0;
    for (int fd : held) {
        char answer[4];
        if (recv(fd, answer, sizeof answer, MSG_DONTWAIT) == 4) ++served;
    }
    EXPECT_LE(served, kRoom / 2);

    // Out of descriptors with connections waiting: the listener stays
    // readable, and only the pause between failed accepts keeps the daemon
    // from burning a core.
    long ticks = CpuTicks(pid);
    std::this_thread::sleep_for(3s);
    long spent = CpuTicks(pid) - ticks;
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) * 3 / 2) << "CPU ticks in 3 s: " << spent;
    EXPECT_TRUE(daemon->running());
    // Connections that end give descriptors back and start the pauses over,
    // but never more than a few dozen times here; unpaced, there would be
    // hundreds of thousands.
    EXPECT_GE(daemon->countInErr("WARNING: Failed to build connect from client: " + spec.label() + "."), 1)
        << daemon->err();
    EXPECT_LT(daemon->countInErr("WARNING"), 200) << "accept failures were not paced: " << daemon->err();

    // The daemon closes with a linger and accepts what still waits in the
    // queue, so its descriptors come back over a few seconds: the new client
    // comes once they are all back and nothing waits before it.
    for (int fd : held) close(fd);
    bool settled = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !settled && std::chrono::steady_clock::now() < until;) {
        settled = acceptQueue(spec.listenPort) == 0 && OpenDescriptors(pid) <= idle;
        if (!settled) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(settled) << "descriptors " << OpenDescriptors(pid) << " of " << idle << " idle, "
                         << acceptQueue(spec.listenPort) << " waiting";
    int fd = ConnectTo("127.0.0.1", spec.listenPort);
    EXPECT_TRUE(echoes(fd, "served again")) << daemon->err();
    close(fd);
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->countInErr("ABORTED"), 0) << daemon->err();
}

}  // namespace
}  // namespace halvorine::test
