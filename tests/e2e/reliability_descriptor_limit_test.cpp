// A daemon out of descriptors: it refuses what it cannot hold, warns at a
// modest pace instead of spinning on a listener that stays readable, and
// serves again as soon as descriptors are free.
#include <dirent.h>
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

bool echoes(int fd, const std::string& text) { return SendAll(fd, text) && ReceiveUpTo(fd, text.size()) == text; }

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif

TEST(DescriptorLimit, RefusesWhatItCannotHoldWithoutSpinningAndRecovers) {
#ifdef SANITIZED_BUILD
    // AddressSanitizer's checks open descriptors of their own, which fail
    // in a process that has none left.
    GTEST_SKIP() << "not meaningful under AddressSanitizer";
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
    // after that the count of an idle daemon stays put.
    for (int i = 0; i < 64; ++i) {
        int fd = ConnectTo("127.0.0.1", spec.listenPort);
        ASSERT_TRUE(echoes(fd, "warm")) << i;
        close(fd);
    }
    std::this_thread::sleep_for(500ms);

    // Room for a few connections and no more. The daemon raised its soft
    // limit to the hard one when it started, so both are lowered here.
    rlimit low{};
    low.rlim_cur = low.rlim_max = limitLeaving(pid, 8);
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0);

    // More connections than it can hold; the ones it cannot wait in the
    // listen queue, or are closed when the backend dial finds no descriptor.
    std::vector<int> held;
    for (int i = 0; i < 40; ++i) {
        int fd = ConnectTo("127.0.0.1", spec.listenPort);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "hold"));
        held.push_back(fd);
    }
    std::this_thread::sleep_for(2s);
    // Which of them get through depends on who takes a freed descriptor
    // first, the accept or a dial, so a burst may be refused whole; what
    // must hold is that the daemon does not take on more than it can hold.
    int served = 0;
    for (int fd : held) {
        char answer[4];
        if (recv(fd, answer, sizeof answer, MSG_DONTWAIT) == 4) ++served;
    }
    EXPECT_LT(served, 40);

    // Out of descriptors with connections waiting: the listener stays
    // readable, and only the pause between failed accepts keeps the daemon
    // from burning a core.
    long ticks = CpuTicks(pid);
    std::this_thread::sleep_for(3s);
    long spent = CpuTicks(pid) - ticks;
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) * 3 / 2) << "CPU ticks in 3 s: " << spent;
    EXPECT_TRUE(daemon->running());
    std::string err = daemon->err();
    EXPECT_NE(err.find("too many open files"), std::string::npos) << err;
    EXPECT_LT(daemon->countInErr("WARNING"), 200) << err;

    for (int fd : held) close(fd);
    bool again = false;
    for (int attempt = 0; attempt < 100 && !again; ++attempt) {
        int fd = ConnectTo("127.0.0.1", spec.listenPort, 5s);
        again = fd >= 0 && echoes(fd, "served again");
        if (fd >= 0) close(fd);
        if (!again) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(again) << daemon->err();
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->countInErr("ABORTED"), 0) << daemon->err();
}

}  // namespace
}  // namespace halvorine::test
