// The end of a relay, walked with scripted streams: what each side received
// and in which order the two were closed.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tunnel/net/deadline.h"
#include "tunnel/relay/relay.h"

namespace halvorine {
namespace {

struct Record {
    std::vector<std::string> closes;
    std::string written[2];  // to the client, to the backend
};

// Gives its chunks, then either the end of the stream or silence until it
// is closed; a write fails when told to.
class ScriptedStream {
public:
    enum Side { Client, Backend };
    ScriptedStream(asio::io_context& loop, std::shared_ptr<Record> record, Side side, std::deque<std::string> chunks,
                   bool endAfter, bool failWrites = false)
        : record_(std::move(record)), side_(side), chunks_(std::move(chunks)), endAfter_(endAfter),
          failWrites_(failWrites), silence_(loop.get_executor()) {}

    asio::awaitable<std::tuple<std::error_code>> waitReadable(bool = false) {
        if (closed_) co_return std::tuple{std::error_code(asio::error::bad_descriptor)};
        if (!chunks_.empty() || endAfter_) co_return std::tuple{std::error_code{}};
        silence_.expires_at(std::chrono::steady_clock::time_point::max());
        auto [ec] = co_await silence_.async_wait(useTuple);
        co_return std::tuple{ec};
    }
    asio::awaitable<std::tuple<std::error_code, std::size_t>> readSome(asio::mutable_buffer in) {
        if (chunks_.empty()) {
            std::error_code ec = endAfter_ ? std::error_code(asio::error::eof) : asio::error::would_block;
            co_return std::tuple{ec, std::size_t{0}};
        }
        std::string chunk = std::move(chunks_.front());
        chunks_.pop_front();
        co_return std::tuple{std::error_code{}, asio::buffer_copy(in, asio::buffer(chunk))};
    }
    asio::awaitable<std::tuple<std::error_code, std::size_t>> writeAll(asio::const_buffer out, WriteWait* = nullptr) {
        if (failWrites_ || closed_) co_return std::tuple{std::error_code(asio::error::broken_pipe), std::size_t{0}};
        record_->written[side_].append(static_cast<const char*>(out.data()), out.size());
        co_return std::tuple{std::error_code{}, out.size()};
    }
    void close() {
        closed_ = true;
        record_->closes.push_back(side_ == Client ? "client" : "backend");
        silence_.cancel();
    }

private:
    std::shared_ptr<Record> record_;
    Side side_;
    std::deque<std::string> chunks_;
    bool endAfter_, failWrites_, closed_ = false;
    LoopTimer silence_;
};

static_assert(ByteStream<ScriptedStream>);

// Runs the relay to its end on a loop of its own, within an idle limit when
// one is given (end is then told how it ended); the loop must then have
// nothing left to run, the limit's timer included.
std::shared_ptr<Record> relay(auto makeClient, auto makeBackend,
                              std::optional<std::chrono::steady_clock::duration> idle = {},
                              ConnectionEnd* end = nullptr) {
    asio::io_context loop;
    auto record = std::make_shared<Record>();
    bool returned = false;
    auto run = [&](auto client, auto backend) -> asio::awaitable<void> {
        if (!idle) {
            co_await pipeAndClose(std::move(client), std::move(backend));
            co_return;
        }
        ConnectionTrace trace;
        co_await relayBoth(client, backend, trace, loop.get_executor(), nullptr, IdleLimit{*idle});
        *end = trace.end;
    };
    asio::co_spawn(loop, run(makeClient(loop, record), makeBackend(loop, record)), [&](std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        returned = true;
    });
    loop.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(returned);
    EXPECT_TRUE(loop.stopped()) << "a direction or the idle timer is still running";
    return record;
}

using S = ScriptedStream;

TEST(RelayEnd, TheClientsEndClosesTheBackendThenTheClient) {
    auto record = relay(
        [](auto& loop, auto r) { return S(loop, r, S::Client, {"hel", "lo"}, true); },
        [](auto& loop, auto r) { return S(loop, r, S::Backend, {}, false); });
    EXPECT_EQ(record->written[S::Backend], "hello");
    EXPECT_EQ(record->closes, (std::vector<std::string>{"backend", "client"}));
}

TEST(RelayEnd, TheBackendsEndDeliversItsAnswerAndClosesInTheSameOrder) {
    auto record = relay(
        [](auto& loop, auto r) { return S(loop, r, S::Client, {}, false); },
        [](auto& loop, auto r) { return S(loop, r, S::Backend, {"ans", "wer"}, true); });
    EXPECT_EQ(record->written[S::Client], "answer");
    EXPECT_EQ(record->closes, (std::vector<std::string>{"backend", "client"}));
}

TEST(RelayEnd, AFailedWriteEndsTheRelayLikeAnEndOfStream) {
    auto record = relay(
        [](auto& loop, auto r) { return S(loop, r, S::Client, {}, false, true); },
        [](auto& loop, auto r) { return S(loop, r, S::Backend, {"lost"}, false); });
    EXPECT_EQ(record->written[S::Client], "");
    EXPECT_EQ(record->closes, (std::vector<std::string>{"backend", "client"}));
}

TEST(RelayEnd, AQuietRelayEndsAsIdleByTheSameRule) {
    ConnectionEnd end = ConnectionEnd::Reset;
    auto record = relay([](auto& loop, auto r) { return S(loop, r, S::Client, {"request"}, false); },
                        [](auto& loop, auto r) { return S(loop, r, S::Backend, {}, false); },
                        std::chrono::milliseconds(40), &end);
    EXPECT_EQ(end, ConnectionEnd::Idle);
    EXPECT_EQ(record->written[S::Backend], "request");
    EXPECT_EQ(record->closes, (std::vector<std::string>{"backend", "client"}));
}

// An end of its own comes first, and the limit's timer does not keep the
// loop (or the relay) for an hour.
TEST(RelayEnd, ARelayThatEndsWithinItsIdleLimitLeavesNoTimerBehind) {
    ConnectionEnd end = ConnectionEnd::Reset;
    auto record = relay([](auto& loop, auto r) { return S(loop, r, S::Client, {"bye"}, true); },
                        [](auto& loop, auto r) { return S(loop, r, S::Backend, {}, false); }, std::chrono::hours(1),
                        &end);
    EXPECT_EQ(end, ConnectionEnd::ClientClosed);
    EXPECT_EQ(record->closes, (std::vector<std::string>{"backend", "client"}));
}

}  // namespace
}  // namespace halvorine
