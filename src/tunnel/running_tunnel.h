// A running tunnel as one value: all its connections run with, built once when
// it starts and only read afterwards, and the one place its accept loop takes
// it from.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "config/record.h"
#include "tunnel/backend_side.h"
#include "tunnel/listen_side.h"
#include "tunnel/relay/idle_limit.h"
#include "tunnel/telemetry/metrics_registry.h"

namespace halvorine {

// Every connection accepted under the tunnel holds it for its life, by one
// reference: the record (shared with the server contexts' pinning check, not
// copied), the listening side with its contexts per loop, the backend
// configuration its dials share, the handshake and idle limits and the
// counters.
struct RunningTunnel {
    std::shared_ptr<const Tunnel> record;
    ListenSide side;
    BackendTls backend;
    std::chrono::steady_clock::duration handshakeLimit;
    std::optional<IdleLimit> idle;  // none: a relay may stay silent for ever
    TunnelMetrics metrics;
};

// Where a tunnel's accept loop takes the value it hands each new connection:
// read afresh at every accept, so that a value stored here in its place
// reaches the next connection, from any thread, while those accepted before
// keep theirs.
class TunnelSlot {
public:
    explicit TunnelSlot(std::shared_ptr<const RunningTunnel> first) : current_(std::move(first)) {}

    std::shared_ptr<const RunningTunnel> current() const { return current_.load(std::memory_order_acquire); }

private:
    std::atomic<std::shared_ptr<const RunningTunnel>> current_;
};

}  // namespace halvorine
