// The counter blocks of every tunnel on every event loop, and their sum.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "tunnel/net/event_loops.h"
#include "tunnel/telemetry/metrics_counters.h"
#include "tunnel/telemetry/metrics_text.h"

namespace halvorine {

// What the registry knows of a tunnel besides its counts.
struct TunnelIdentity {
    std::string label;
    bool tls = false;
    std::optional<int32_t> maxConnections{};
    bool idleLimit = false;
};

// Made before the loops relay anything, with a block per tunnel on each of
// them; a block is written only by its loop's thread. Tunnels of the same
// label (of which at most one listens) share one block, so that no series is
// shown twice. Lives as long as the engine.
class MetricsRegistry {
public:
    MetricsRegistry(EventLoops& loops, const std::vector<TunnelIdentity>& tunnels);

    // The block of tunnel (its index in the list the registry was made with)
    // on the loop of that number among loops.
    TunnelCounters& on(std::size_t loop, std::size_t tunnel) { return blocks_[loop][shownAs_[tunnel]]; }
    // The times the accept loop of tunnel waited at its connection limit,
    // counted there and read by a scrape.
    std::atomic<uint64_t>& limitWaits(std::size_t tunnel) { return limitWaits_[shownAs_[tunnel]]; }

    // Told by the listening task of tunnel once it listens, on whichever loop.
    void listening(std::size_t tunnel) { listening_[shownAs_[tunnel]].store(true, std::memory_order_relaxed); }

    // Every tunnel's counts summed over the loops, each block read by a task
    // on its own loop, so that the reads need no synchronisation beyond the
    // loops' own queues. A loop busy with a long turn delays the scrape by
    // that turn.
    asio::awaitable<std::vector<TunnelSample>> gather();

    std::size_t loopCount() const { return blocks_.size(); }

private:
    EventLoops& loops_;
    std::vector<TunnelIdentity> shown_;   // one per label
    std::vector<std::size_t> shownAs_;    // by tunnel: its index in shown_
    std::vector<std::vector<TunnelCounters>> blocks_;  // by loop, then as shown_
    std::unique_ptr<std::atomic<uint64_t>[]> limitWaits_;  // as shown_
    std::unique_ptr<std::atomic<bool>[]> listening_;   // as shown_
};

// Where a tunnel's connections count: its block on each loop, or nowhere
// when metrics are off.
struct TunnelMetrics {
    MetricsRegistry* registry = nullptr;
    std::size_t tunnel = 0;

    TunnelCounters* on(std::size_t loop) const { return registry ? &registry->on(loop, tunnel) : nullptr; }
    std::atomic<uint64_t>* limitWaits() const { return registry ? &registry->limitWaits(tunnel) : nullptr; }
    void listening() const {
        if (registry) registry->listening(tunnel);
    }
};

}  // namespace halvorine
