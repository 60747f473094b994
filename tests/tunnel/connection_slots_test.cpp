#include "tunnel/connection_slots.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "tunnel/net/event_loops.h"
#include "tunnel/run_loop.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;

// The completion of a connection task, as the engine gives its slot back:
// however the task ended, and an exception, a bug, is thrown on out of the
// loop.
struct ReleaseSlot {
    void operator()(std::exception_ptr error) {
        slots->release();
        if (error) std::rethrow_exception(error);
    }

    std::shared_ptr<ConnectionSlots> slots;
};

// An accept loop on a loop of its own takes slots as fast as it can for
// connections that end on three other loops, each after a turn of work: it
// never holds more than the limit, waits at it, and is woken by every end it
// needs, so that all connections get through (a lost wake would hold it for
// good).
TEST(ConnectionSlots, TheAcceptLoopNeverHoldsMoreThanTheLimitAndIsWokenByEnds) {
    constexpr int kLimit = 4, kConnections = 20000;
    EventLoops workers(3);
    workers.start();
    asio::io_context accepting(1);
    std::atomic<uint64_t> waits{0};
    auto slots = std::make_shared<ConnectionSlots>(accepting.get_executor(), kLimit, &waits);
    int most = 0;
    auto acceptAll = [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < kConnections; ++i) {
            co_await slots->waitForSlot();
            slots->take();
            most = std::max(most, slots->taken());
            asio::co_spawn(
                workers.at(static_cast<std::size_t>(i) % workers.size()),
                [i]() -> asio::awaitable<void> {
                    if (i % 7 == 0) std::this_thread::sleep_for(10us);
                    co_return;
                },
                ReleaseSlot{slots});
        }
        co_return true;
    };
    std::optional<bool> done = test::RunOn(accepting, acceptAll(), std::chrono::seconds(60));
    ASSERT_TRUE(done);
    EXPECT_LE(most, kLimit);
    EXPECT_EQ(most, kLimit);
    EXPECT_GT(waits.load(), 0u);
    for (int i = 0; i < 500 && slots->taken() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(slots->taken(), 0);
}

// Below the limit the accept loop goes on at once, and no wait is counted.
TEST(ConnectionSlots, BelowTheLimitNothingWaits) {
    asio::io_context accepting(1);
    std::atomic<uint64_t> waits{0};
    auto slots = std::make_shared<ConnectionSlots>(accepting.get_executor(), 2, &waits);
    auto takeTwo = [&]() -> asio::awaitable<bool> {
        for (int i = 0; i < 2; ++i) {
            co_await slots->waitForSlot();
            slots->take();
        }
        slots->release();
        co_await slots->waitForSlot();
        co_return true;
    };
    EXPECT_TRUE(test::RunOn(accepting, takeTwo(), std::chrono::seconds(5)));
    EXPECT_EQ(waits.load(), 0u);
    EXPECT_EQ(slots->taken(), 1);
}

}  // namespace
}  // namespace halvorine
