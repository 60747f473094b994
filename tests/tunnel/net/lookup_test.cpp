/*
 * Tests LookupPool with a resolver whose calls block until the test opens it, so the test decides
 * when a lookup can succeed. The lookups are coroutines on the test's io_context, while the
 * resolver's calls run on the pool's threads; a mutex and one condition variable join the two
 * sides. The resolver is declared before the pool in each test, so it is destroyed after it.
 */
#include "tunnel/net/lookup.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "support/proc_stats.h"
#include "tunnel/run_loop.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using test::RunOn;

// From a range reserved for documentation, so no real lookup should return it.
const asio::ip::address answer = asio::ip::make_address("192.0.2.7");

// A resolver that holds every call until it is opened, as a name server that
// does not answer, and lists the names it was asked for.
class HeldResolver {
public:
    // The returned function holds a bare pointer to this object, which must outlive the calls made
    // through it.
    LookupPool::Resolve function() {
        return [this](const std::string& host) { return call(host); };
    }

    // Opening is final: later calls return without blocking. It wakes all waiters, because held
    // calls and waitForCalls share one condition variable.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // Counts calls that have begun, whether or not they have returned; false after 20 seconds.
    bool waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return calls_.size() >= count; });
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Result<Addresses> call(const std::string& host) {
        std::unique_lock lock(mutex_);
        // Recorded before blocking, so that waitForCalls sees calls that are still held. The wait
        // below releases the mutex, which lets other calls come in and open() take effect.
        calls_.push_back(host);
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
        if (host == "bad.test") return MakeError("lookup bad.test: no such host");
        return Addresses{answer};
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    bool open_ = false;
};

Deadline in(std::chrono::milliseconds span) { return std::chrono::steady_clock::now() + span; }

std::string outcome(const Result<Addresses>& result) {
    if (!result) return result.error().text;
    std::string text;
    for (const auto& address : result.value()) text += address.to_string() + " ";
    return text;
}

// Starts many lookups on loop; each lands in its slot of outcomes, which must
// outlive the loop.
void spawnLookups(asio::io_context& loop, LookupPool& pool, const std::vector<std::string>& hosts, Deadline deadline,
                  std::vector<std::string>& outcomes) {
    // Sized once before any coroutine starts. The coroutines write by index through a reference,
    // so the vector must not shrink while they run.
    outcomes.assign(hosts.size(), "");
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        // co_spawn keeps the lambda, and with it the copied host, alive until the coroutine ends;
        // the loop, pool and outcomes are only borrowed.
        asio::co_spawn(
            loop,
            [&loop, &pool, &outcomes, host = hosts[i], deadline, i]() -> asio::awaitable<void> {
                Result<Addresses> result = co_await pool.lookup(loop.get_executor(), host, deadline);
                outcomes[i] = outcome(result);
            },
            test::RethrowErrors{});
    }
}

bool allFilled(const std::vector<std::string>& outcomes) {
    return std::none_of(outcomes.begin(), outcomes.end(), [](const std::string& o) { return o.empty(); });
}

// Runs the loop in short slices to look at the outcomes between them. A failed ASSERT here leaves
// only this helper, and the calling test goes on.
void runUntilFilled(asio::io_context& loop, const std::vector<std::string>& outcomes) {
    auto bound = std::chrono::steady_clock::now() + 20s;
    while (!allFilled(outcomes) && std::chrono::steady_clock::now() < bound) loop.run_for(10ms);
    ASSERT_TRUE(allFilled(outcomes)) << "lookups did not finish in time";
}

TEST(LookupPool, LookupsOfOneNameShareOneCallAndEachGetsItsResult) {
    HeldResolver resolver;
    LookupPool pool(resolver.function(), 4);
    asio::io_context loop;
    std::vector<std::string> hosts(200, "one.test");
    hosts.push_back("bad.test");
    std::vector<std::string> outcomes;
    spawnLookups(loop, pool, hosts, std::nullopt, outcomes);
    // Starts all 201 lookups before the resolver opens. One started after the first call had ended
    // could need a second call for the same name.
    loop.poll();
    ASSERT_TRUE(resolver.waitForCalls(2));
    resolver.open();
    runUntilFilled(loop, outcomes);
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "192.0.2.7 "), 200);
    EXPECT_EQ(outcomes.back(), "lookup bad.test: no such host");
    auto calls = resolver.calls();
    // The two calls run on the pool's threads, so the order in which they are recorded is not
    // fixed.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"bad.test", "one.test"}));
}

TEST(LookupPool, AWaiterGivesUpAtItsDeadlineWhileTheCallStillBlocks) {
    HeldResolver resolver;
    LookupPool pool(resolver.function(), 4);
    asio::io_context loop;
    auto start = std::chrono::steady_clock::now();
    // The resolver is still closed, so only the deadline can end this lookup.
    auto gaveUp = RunOn(loop, pool.lookup(loop.get_executor(), "slow.test", in(200ms)));
    ASSERT_TRUE(gaveUp);
    EXPECT_EQ(outcome(*gaveUp), "lookup slow.test: i/o timeout");
    EXPECT_EQ(gaveUp->error().code, ETIMEDOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(resolver.calls().size(), 1u);
    // A passed deadline never asks.
    auto passed = RunOn(loop, pool.lookup(loop.get_executor(), "other.test", in(-1ms)));
    ASSERT_TRUE(passed);
    EXPECT_EQ(outcome(*passed), "lookup other.test: i/o timeout");
    resolver.open();
    auto later = RunOn(loop, pool.lookup(loop.get_executor(), "slow.test", in(20s)));
    ASSERT_TRUE(later);
    EXPECT_EQ(outcome(*later), "192.0.2.7 ");
    auto calls = resolver.calls();
    // Only other.test is counted: the later slow.test lookup may have joined the held call or made
    // a second one, so the total is not fixed.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "other.test"), 0);
}

TEST(LookupPool, RunsOnBoundedThreadsAndNeverMakesACallWhoseWaitersGaveUp) {
    HeldResolver resolver;
    LookupPool pool(resolver.function(), 4);
    asio::io_context loop;
    // Read before the first lookup, so the difference below shows the threads the lookups added.
    int before = test::Threads(getpid());
    std::vector<std::string> hosts;
    for (int i = 0; i < 1000; ++i) hosts.push_back("n" + std::to_string(i) + ".test");
    std::vector<std::string> outcomes;
    spawnLookups(loop, pool, hosts, in(300ms), outcomes);
    runUntilFilled(loop, outcomes);
    // Four names hold the four threads and the other 996 wait in the queue, yet each lookup ends
    // with its own name's time-out.
    for (std::size_t i = 0; i < hosts.size(); ++i) EXPECT_EQ(outcomes[i], "lookup " + hosts[i] + ": i/o timeout");
    EXPECT_LE(test::Threads(getpid()) - before, 4);
    EXPECT_EQ(resolver.calls().size(), 4u);

    // The calls queued behind the four held ones are dropped in their turn,
    // before the next name's.
    resolver.open();
    auto next = RunOn(loop, pool.lookup(loop.get_executor(), "next.test", std::nullopt));
    ASSERT_TRUE(next);
    EXPECT_EQ(outcome(*next), "192.0.2.7 ");
    auto calls = resolver.calls();
    // The four held calls and next.test make five; the 996 abandoned names added none.
    EXPECT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls.back(), "next.test");
}

TEST(LookupPool, AResultThatComesAfterItsLoopWasDestroyedGoesNowhere) {
    HeldResolver resolver;
    LookupPool pool(resolver.function(), 2);
    std::vector<std::string> outcomes;
    {
        asio::io_context gone;
        spawnLookups(gone, pool, {"late.test", "late.test"}, std::nullopt, outcomes);
        // Brings both lookups to their wait. The end of the block then destroys the loop with the
        // coroutines still suspended, while the call goes on in a pool thread.
        gone.poll();
        ASSERT_TRUE(resolver.waitForCalls(1));
    }
    // Opened only once the loop is gone, so the held call's result is sure to come too late for
    // it.
    resolver.open();
    // Joins the held call or makes a new one; either way it finishes after
    // the call that the destroyed loop waited for.
    asio::io_context loop;
    // This lookup gives the late result time to arrive while the test still runs, and shows that
    // the pool still works afterwards.
    auto after = RunOn(loop, pool.lookup(loop.get_executor(), "late.test", std::nullopt));
    ASSERT_TRUE(after);
    EXPECT_EQ(outcome(*after), "192.0.2.7 ");
}

}  // namespace
}  // namespace halvorine
