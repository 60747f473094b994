// An operation against its deadline, above all when both end in the same
// pass of the loop.
#include "tunnel/net/deadline.h"

#include <chrono>
#include <optional>
#include <system_error>

#include <asio/post.hpp>
#include <gtest/gtest.h>

#include "tunnel/net/tcp_stream.h"
#include "tunnel/run_loop.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Outcome {
    std::optional<std::error_code> result;
    int gaveUp = 0;
    bool endedBeforeTheReturn = false;
};

// The operation: a timer that expires at `at`, set at once or after one turn
// of the loop (so that the deadline's timer is set before it).
asio::awaitable<std::error_code> timerUntil(LoopTimer& timer, Clock::time_point at, bool afterATurn, bool& ended) {
    if (afterATurn) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    timer.expires_at(at);
    auto [ec] = co_await timer.async_wait(useTuple);
    ended = true;
    co_return ec;
}

// The operation and giveUp borrow from this frame, as callers' do.
asio::awaitable<Outcome> race(Clock::duration operationAfterDeadline, bool afterATurn, bool withDeadline = true) {
    LoopTimer timer(co_await LoopExecutor());
    bool ended = false;
    Outcome out;
    Clock::time_point deadline = Clock::now() + 100ms;
    out.result = co_await WithinDeadline(timerUntil(timer, deadline + operationAfterDeadline, afterATurn, ended),
                                         withDeadline ? Deadline(deadline) : std::nullopt, [&] {
                                             ++out.gaveUp;
                                             timer.cancel();
                                         });
    out.endedBeforeTheReturn = ended;
    co_return out;
}

TEST(WithinDeadline, TheFirstToEndDecidesAndTheOperationHasEndedWhenItReturns) {
    struct Case {
        const char* name;
        Clock::duration operationAfterDeadline;
        bool afterATurn;
        bool withDeadline;
        bool givenUp;
    };
    // With equal times both timers complete in one pass; the deadline's is
    // taken first when it was set first. An operation that ends in the same
    // pass as its deadline still counts: giving up waits behind it.
    const Case cases[] = {
        {"the operation first", -80ms, false, true, false},
        {"one pass, the operation's completion first", 0ms, false, true, false},
        {"one pass, the deadline's completion first", 0ms, true, true, false},
        {"the deadline first", 1h, false, true, true},
        {"no deadline", 50ms, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context loop;
        std::optional<Outcome> out =
            test::RunOn(loop, race(c.operationAfterDeadline, c.afterATurn, c.withDeadline), 10s);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->endedBeforeTheReturn);
        EXPECT_EQ(out->gaveUp, c.givenUp ? 1 : 0);
        EXPECT_EQ(out->result.has_value(), !c.givenUp);
        if (out->result) {
            EXPECT_FALSE(*out->result);
        }
        // Neither timer is left behind: the loop has run out of work.
        EXPECT_TRUE(loop.stopped());
    }
}

}  // namespace
}  // namespace halvorine
