#include "tunnel/connection_slots.h"

#include <asio/post.hpp>

#include "tunnel/net/tcp_stream.h"

namespace halvorine {

ConnectionSlots::ConnectionSlots(asio::io_context::executor_type acceptLoop, int32_t limit,
                                 std::atomic<uint64_t>* waits)
    : wake_(acceptLoop, LoopTimer::time_point::max()), limit_(limit), waits_(waits) {}

asio::awaitable<void> ConnectionSlots::waitForSlot() {
    if (taken() < limit_) co_return;
    if (waits_) waits_->fetch_add(1, std::memory_order_relaxed);
    while (taken() >= limit_) co_await wake_.async_wait(useTuple);
}

void ConnectionSlots::release() {
    if (taken_.fetch_sub(1, std::memory_order_acq_rel) != limit_) return;
    asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

}  // namespace halvorine
