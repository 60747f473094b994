// The connections open on a tunnel's address, and its connection limit
// (max-connections), if it has one: the accept loop takes a slot for every
// connection it accepts and stops accepting while every slot is taken, so that further clients wait in the kernel's accept queue,
// costing no descriptor, instead of being refused; a connection gives its
// slot back as its task ends, on whichever loop it ran.
//
// The count is one atomic. Only the accept loop takes, and it waits only when
// the count is at the limit, so the one release that brings the count down
// from the limit posts the wake to the accept loop, and no other release
// costs more than the decrement: no polling, no lock. The wake is posted
// after the decrement, and the accept loop looks at the count and starts its
// wait in one go on its own thread, so a wake is never lost; one that comes
// when no wait needs it only makes the loop look again.
//
// A reload may change the limit, on the accept loop: the limit and the count
// are read and written in one total order (sequentially consistent), so that
// a release either sees the new limit or the accept loop's look sees the
// release, and a wake is never lost then either.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "tunnel/net/deadline.h"

namespace halvorine {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    // acceptLoop: the loop of the accept loop, run by one thread. limit:
    // none for a count without a limit. waits, when given, counts the times
    // the accept loop waited for a slot; it is read by the metrics from
    // another thread.
    ConnectionSlots(asio::io_context::executor_type acceptLoop, std::optional<int32_t> limit,
                    std::atomic<uint64_t>* waits = nullptr);

    // On the accept loop, before each accept: whether every slot is taken,
    // and then the wait until one is free.
    bool full() const { return taken() >= limit_.load(); }
    asio::awaitable<void> waitForSlot();
    // On the accept loop, for a connection it accepted.
    void take() { taken_.fetch_add(1); }
    // On any thread, once for every take, as the connection ends.
    void release();
    // On the accept loop: the limit from now on (none: no limit), and where
    // its waits count; a wait under way looks again.
    void relimit(std::optional<int32_t> limit, std::atomic<uint64_t>* waits);

    int32_t taken() const { return taken_.load(); }

private:
    void wake();

    // The accept loop's, where a release posts its wake. The timer a wait
    // uses lives in the waiting frame on that loop, not here: a connection
    // that ends after the accept loop is gone (a removed tunnel's, or any at
    // the engine's end) then holds nothing of that loop's.
    asio::io_context::executor_type acceptLoop_;
    LoopTimer* waiting_ = nullptr;  // on the accept loop only
    std::atomic<int32_t> limit_;
    std::atomic<int32_t> taken_{0};
    std::atomic<uint64_t>* waits_;
};

}  // namespace halvorine
