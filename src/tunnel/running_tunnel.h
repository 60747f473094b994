// A running tunnel as one value: all its connections run with, built once when
// it starts and only read afterwards, and the one place its accept loop takes
// it from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "config/record.h"
#include "tunnel/backend_side.h"
#include "tunnel/connection_slots.h"
#include "tunnel/listen_side.h"
#include "tunnel/relay/drain_list.h"
#include "tunnel/relay/idle_limit.h"
#include "tunnel/telemetry/metrics_registry.h"
#include "tunnel/telemetry/reports.h"

namespace halvorine {

// Every connection accepted under the tunnel holds it for its life, by one
// reference: the record (shared with the server contexts' pinning check, not
// copied), the listening side with its contexts per loop, the backend
// configuration its dials share, the handshake and idle limits, the
// counters, the reports, the count of the connections open on its address
// and the lists a reload's drain ends its relays by. A reload that keeps the
// address stores another value in the slot; this one is freed with the last
// connection that holds it.
struct RunningTunnel {
    std::shared_ptr<const Tunnel> record;
    ListenSide side;
    BackendTls backend;
    std::chrono::steady_clock::duration handshakeLimit;
    std::optional<IdleLimit> idle;  // none: a relay may stay silent for ever
    TunnelMetrics metrics;
    Reports reports;
    // Shared by every value of the address, across reloads: taken at each
    // accept, given back as the connection ends.
    std::shared_ptr<ConnectionSlots> open;
    std::unique_ptr<DrainList[]> drains;  // by loop, each used on its own

    DrainList* drainsOn(std::size_t loop) const { return drains ? &drains[loop] : nullptr; }
};

// Where a tunnel's accept loop takes the value it hands each new connection:
// read afresh at every accept, so that a value stored here in its place
// reaches the next connection, from any thread, while those accepted before
// keep theirs.
class TunnelSlot {
public:
    explicit TunnelSlot(std::shared_ptr<const RunningTunnel> first) : current_(std::move(first)) {}

    std::shared_ptr<const RunningTunnel> current() const { return current_.load(std::memory_order_acquire); }
    void store(std::shared_ptr<const RunningTunnel> next) { current_.store(std::move(next), std::memory_order_release); }

private:
    std::atomic<std::shared_ptr<const RunningTunnel>> current_;
};

}  // namespace halvorine
