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
    : acceptLoop_(acceptLoop), limit_(limitOf(limit)), waits_(waits) {}

asio::awaitable<void> ConnectionSlots::waitForSlot() {
    if (taken() < limit_.load()) co_return;
    if (waits_) waits_->fetch_add(1, std::memory_order_relaxed);
    // Never expires: cancelled to wake this loop. Forgotten however the
    // wait ends, its frame destroyed unresumed at the engine's end included.
    LoopTimer wake(acceptLoop_, LoopTimer::time_point::max());
    struct Forget {
        LoopTimer*& waiting;
        ~Forget() { waiting = nullptr; }
    } forget{waiting_};
    waiting_ = &wake;
    while (taken() >= limit_.load()) co_await wake.async_wait(useTuple);
}

void ConnectionSlots::release() {
    if (taken_.fetch_sub(1) != limit_.load()) return;
    asio::post(acceptLoop_, [self = shared_from_this()] { self->wake(); });
}

void ConnectionSlots::wake() {
    if (waiting_ != nullptr) waiting_->cancel();
}

void ConnectionSlots::relimit(std::optional<int32_t> limit, std::atomic<uint64_t>* waits) {
    limit_.store(limitOf(limit));
    waits_ = waits;
    wake();
}

}  // namespace halvorine
