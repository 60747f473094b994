#include "tunnel/connection_slots.h"

#include <limits>

#include <asio/post.hpp>

#include "tunnel/net/tcp_stream.h"

namespace halvorine {

namespace {

int32_t limitOf(std::optional<int32_t> limit) { return limit.value_or(std::numeric_limits<int32_t>::max()); }

}  // namespace

ConnectionSlots::ConnectionSlots(asio::io_context::executor_type acceptLoop, std::optional<int32_t> limit,
                                 std::atomic<uint64_t>* waits)
    : wake_(acceptLoop, LoopTimer::time_point::max()), limit_(limitOf(limit)), waits_(waits) {}

asio::awaitable<void> ConnectionSlots::waitForSlot() {
    if (taken() < limit_.load()) co_return;
    if (waits_) waits_->fetch_add(1, std::memory_order_relaxed);
    while (taken() >= limit_.load()) co_await wake_.async_wait(useTuple);
}

void ConnectionSlots::release() {
    if (taken_.fetch_sub(1) != limit_.load()) return;
    asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

void ConnectionSlots::relimit(std::optional<int32_t> limit, std::atomic<uint64_t>* waits) {
    limit_.store(limitOf(limit));
    waits_ = waits;
    wake_.cancel();
}

}  // namespace halvorine
