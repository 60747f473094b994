// The connection limit of a tunnel (max-connections): the accept loop takes
// a slot for every connection it accepts and stops accepting while every
// slot is taken, so that further clients wait in the kernel's accept queue,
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
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "tunnel/net/deadline.h"

namespace halvorine {

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    // acceptLoop: the loop of the accept loop, run by one thread. waits, when
    // given, counts the times the accept loop waited for a slot; it is read
    // by the metrics from another thread.
    ConnectionSlots(asio::io_context::executor_type acceptLoop, int32_t limit,
                    std::atomic<uint64_t>* waits = nullptr);

    // On the accept loop, before each accept: at once while a slot is free,
    // else once one is.
    asio::awaitable<void> waitForSlot();
    // On the accept loop, for a connection it accepted.
    void take() { taken_.fetch_add(1, std::memory_order_acq_rel); }
    // On any thread, once for every take, as the connection ends.
    void release();

    int32_t taken() const { return taken_.load(std::memory_order_acquire); }

private:
    LoopTimer wake_;  // never expires: cancelled to wake the accept loop
    const int32_t limit_;
    std::atomic<int32_t> taken_{0};
    std::atomic<uint64_t>* waits_;
};

// The completion of a connection task on a tunnel with a limit: the slot
// goes back however the task ended, and an exception, a bug, is thrown on
// out of the loop as everywhere else.
struct ReleaseSlot {
    void operator()(std::exception_ptr error) {
        slots->release();
        if (error) std::rethrow_exception(error);
    }

    std::shared_ptr<ConnectionSlots> slots;
};

}  // namespace halvorine
