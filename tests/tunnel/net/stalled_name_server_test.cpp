// Dials to names whose name server never answers, through a resolver
// configuration of the test's own. The checks run in a fresh copy of this
// test program, started in a mount namespace of its own by the test at the
// end: only there does every lookup thread see the test's resolv.conf, and
// only a fresh process has no lookup threads yet.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/private_resolver.h"
#include "support/proc_stats.h"
#include "support/run_binary.h"
#include "tunnel/net/dialer.h"
#include "tunnel/net/lookup.h"
#include "tunnel/run_loop.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* insideVariable = "HALVORINE_TEST_PRIVATE_RESOLVER";
constexpr const char* unavailableMark = "private resolver unavailable: ";

// glibc gives up on a name server after timeout seconds; the dials give up
// well before that, so that every one of them ends at its own deadline.
constexpr const char* resolverOptions = "options timeout:3 attempts:1\n";
constexpr auto dialLimit = 1s;
constexpr int dials = 1000;

class InPrivateResolver : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!std::getenv(insideVariable)) return;
        try {
            server = std::make_unique<test::SilentNameServer>();
        } catch (const std::exception& e) {
            unavailable = e.what();
            return;
        }
        conf = std::make_unique<test::TempDir>();
        std::string path = conf->write("resolv.conf", "nameserver " + server->address() + "\n" + resolverOptions);
        unavailable = test::EnterPrivateResolver(path);
        threadsAtStart = test::Threads(getpid());
    }

    void SetUp() override {
        if (!std::getenv(insideVariable)) GTEST_SKIP() << "runs inside StalledNameServer.*";
        if (!unavailable.empty()) {
            std::cout << unavailableMark << unavailable << "\n";
            GTEST_SKIP() << unavailable;
        }
    }

    // The most threads the process may hold: those before its first lookup,
    // the lookup pool's, and room for a sanitizer's runtime, which starts its
    // own with the first thread of the program.
    static int threadBound() { return threadsAtStart + static_cast<int>(kLookupThreads) + 2; }

    static inline std::unique_ptr<test::SilentNameServer> server;
    static inline std::unique_ptr<test::TempDir> conf;
    static inline std::string unavailable;
    static inline int threadsAtStart = 0;
};

struct Dial {
    std::string outcome;  // empty while it runs
    Clock::time_point ended;
};

std::string outcome(const Result<TcpStream>& stream) { return stream ? "connected" : stream.error().text; }

// Dials every host at once on loop within deadline, and runs the loop until
// all have ended, sampling the process's threads meanwhile; the most seen.
int dialAll(asio::io_context& loop, const std::vector<std::string>& hosts, Deadline deadline,
            std::vector<Dial>& out) {
    out.assign(hosts.size(), {});
    std::size_t left = hosts.size();
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        asio::co_spawn(
            loop,
            [&out, &left, host = hosts[i], deadline, i]() -> asio::awaitable<void> {
                Result<TcpStream> stream = co_await DialTcp(host, 9, deadline);
                out[i] = {outcome(stream), Clock::now()};
                --left;
            },
            test::RethrowErrors{});
    }
    int most = 0;
    auto bound = Clock::now() + 30s;
    while (left > 0 && Clock::now() < bound) {
        loop.run_for(20ms);
        most = std::max(most, test::Threads(getpid()));
    }
    EXPECT_EQ(left, 0u) << "dials still running";
    return most;
}

std::string lookupLocalhost(asio::io_context& loop) {
    auto result = test::RunOn(loop, LookupHost(loop.get_executor(), "localhost", std::nullopt));
    if (!result) return "did not finish";
    if (!*result) return result->error().text;
    for (const auto& address : result->value()) {
        if (!address.is_loopback()) return "not loopback: " + address.to_string();
    }
    return "loopback";
}

TEST_F(InPrivateResolver, DialsToAStalledNameEndAtTheirDeadlineWhileAHostsFileNameResolves) {
    asio::io_context loop;
    auto deadline = Clock::now() + dialLimit;
    std::vector<Dial> stalled;
    // While they wait, localhost (from /etc/hosts, no name server) resolves:
    // the stalled name holds one thread, not the pool.
    std::string localhost;
    std::size_t endedBeforeLocalhost = 0;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer pause(loop, 100ms);
            co_await pause.async_wait(asio::use_awaitable);
            Result<Addresses> result = co_await LookupHost(loop.get_executor(), "localhost", std::nullopt);
            localhost = result ? "resolved" : result.error().text;
            endedBeforeLocalhost = static_cast<std::size_t>(std::count_if(
                stalled.begin(), stalled.end(), [](const Dial& dial) { return !dial.outcome.empty(); }));
        },
        test::RethrowErrors{});
    int most = dialAll(loop, std::vector<std::string>(dials, "same.stalled.test."), deadline, stalled);

    for (const Dial& dial : stalled) {
        ASSERT_EQ(dial.outcome, "dial tcp same.stalled.test.:9: i/o timeout");
        ASSERT_GE(dial.ended, deadline);
    }
    EXPECT_EQ(localhost, "resolved");
    EXPECT_EQ(endedBeforeLocalhost, 0u);
    EXPECT_LE(most, threadBound());
    auto queries = server->queries();
    EXPECT_NE(std::find(queries.begin(), queries.end(), "same.stalled.test"), queries.end())
        << "the resolver did not ask the test's name server";
    EXPECT_EQ(lookupLocalhost(loop), "loopback");
}

TEST_F(InPrivateResolver, DialsQueuedBehindStalledNamesEndAtTheirDeadlineWithoutAQuery) {
    asio::io_context loop;
    std::vector<std::string> hosts;
    for (int i = 0; i < dials; ++i) hosts.push_back("n" + std::to_string(i) + ".stalled.test.");
    std::vector<Dial> stalled;
    int most = dialAll(loop, hosts, Clock::now() + dialLimit, stalled);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        ASSERT_EQ(stalled[i].outcome, "dial tcp " + hosts[i] + ":9: i/o timeout");
    }
    EXPECT_LE(most, threadBound());

    // After the stall a hosts-file name resolves once a thread comes free,
    // within the resolver's own time-out.
    EXPECT_EQ(lookupLocalhost(loop), "loopback");
    EXPECT_LE(test::Threads(getpid()), threadBound());

    // Only the names that had a thread were ever asked for.
    std::set<std::string> asked;
    for (const std::string& name : server->queries()) {
        if (name.starts_with("n") && name.ends_with(".stalled.test")) asked.insert(name);
    }
    EXPECT_GE(asked.size(), 1u);
    EXPECT_LE(asked.size(), kLookupThreads);
}

TEST_F(InPrivateResolver, ALookupOutlivesTheLoopThatWaitedForIt) {
    {
        asio::io_context gone;
        asio::co_spawn(
            gone, []() -> asio::awaitable<void> { (void)co_await DialTcp("late.stalled.test.", 9, std::nullopt); },
            test::RethrowErrors{});
        gone.poll();
        auto bound = Clock::now() + 20s;
        auto asked = [] {
            auto queries = server->queries();
            return std::find(queries.begin(), queries.end(), "late.stalled.test") != queries.end();
        };
        while (!asked() && Clock::now() < bound) std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(asked());
    }
    // Ends with the stalled call the destroyed loop waited for, or after it.
    asio::io_context loop;
    auto late = test::RunOn(loop, DialTcp("late.stalled.test.", 9, std::nullopt));
    ASSERT_TRUE(late);
    EXPECT_EQ(outcome(*late).rfind("dial tcp: lookup late.stalled.test.: ", 0), 0u) << outcome(*late);
}

TEST(StalledNameServer, DialsEndAtTheirDeadlineOnBoundedThreadsAndOtherNamesStillResolve) {
    if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
    test::RunOptions options;
    options.env[insideVariable] = "1";
    options.timeout = 180s;
    auto run = test::Run("/proc/self/exe", {"--gtest_filter=InPrivateResolver.*"}, options);
    auto mark = run.out.find(unavailableMark);
    if (mark != std::string::npos) GTEST_SKIP() << run.out.substr(mark, run.out.find('\n', mark) - mark);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 3 tests."), std::string::npos) << run.out << run.err;
}

}  // namespace
}  // namespace halvorine
