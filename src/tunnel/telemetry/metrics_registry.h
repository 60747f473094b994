// The counter blocks of every tunnel on every event loop, and their sum.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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
    CertificateExpiry expiry{};
};

// The counts of one label: its block on each loop, each written only by
// that loop's thread, and what its accept loop and listening task tell.
// Held by every running tunnel that counts in it, so that it outlives the
// connections of a tunnel a reload removed.
struct TunnelBlocks {
    explicit TunnelBlocks(std::size_t loops) : counts(std::make_unique<TunnelCounters[]>(loops)) {}

    std::unique_ptr<TunnelCounters[]> counts;  // by loop
    std::atomic<uint64_t> limitWaits{0};
    std::atomic<bool> listening{false};
};

// The reloads the engine made and refused, for the metrics; written by the
// engine's supervising thread, read by a scrape.
struct ReloadFigures {
    std::atomic<uint64_t> succeeded{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> generation{1};
    std::atomic<double> lastReload{0};  // seconds since the epoch: the start's until a reload

    ReloadSample sample() const {
        return {succeeded.load(std::memory_order_relaxed), failed.load(std::memory_order_relaxed),
                generation.load(std::memory_order_relaxed), lastReload.load(std::memory_order_relaxed)};
    }
};

// Where a tunnel's connections count: its block on each loop, or nowhere
// when metrics are off.
struct TunnelMetrics {
    std::shared_ptr<TunnelBlocks> blocks;

    TunnelCounters* on(std::size_t loop) const { return blocks ? &blocks->counts[loop] : nullptr; }
    std::atomic<uint64_t>* limitWaits() const { return blocks ? &blocks->limitWaits : nullptr; }
    void listening() const {
        if (blocks) blocks->listening.store(true, std::memory_order_relaxed);
    }
};

// Made before the loops relay anything, with the blocks of every tunnel of
// the record the engine starts with. Tunnels of the same label (of which at
// most one listens) share one block, so that no series is shown twice. A
// reload replaces the tunnels shown: a label that stays keeps its blocks,
// and with them its counts. Lives as long as the engine.
class MetricsRegistry {
public:
    MetricsRegistry(EventLoops& loops, const std::vector<TunnelIdentity>& tunnels,
                    const ReloadFigures* reloads = nullptr);

    // Where tunnel (its index in the list the registry was made with)
    // counts.
    TunnelMetrics metricsOf(std::size_t tunnel) const { return {started_[tunnel]}; }
    // The block of tunnel on the loop of that number among loops.
    TunnelCounters& on(std::size_t loop, std::size_t tunnel) { return started_[tunnel]->counts[loop]; }

    // For the tunnels of another record: the blocks each would count in,
    // those of a label shown now, else new ones; nothing is shown of them
    // before show.
    std::vector<TunnelMetrics> blocksFor(const std::vector<TunnelIdentity>& tunnels) const;
    // Shows the tunnels (with the blocks blocksFor gave) in place of those
    // shown now.
    void show(const std::vector<TunnelIdentity>& tunnels, const std::vector<TunnelMetrics>& blocks);

    // Every tunnel's counts summed over the loops, each block read by a task
    // on its own loop, so that the reads need no synchronisation beyond the
    // loops' own queues. A loop busy with a long turn delays the scrape by
    // that turn.
    asio::awaitable<std::vector<TunnelSample>> gather();
    ReloadSample reloads() const { return reloads_ != nullptr ? reloads_->sample() : ReloadSample{}; }

    std::size_t loopCount() const { return loops_.size(); }

private:
    struct Shown {
        TunnelIdentity identity;
        std::shared_ptr<TunnelBlocks> blocks;
    };
    static std::vector<Shown> merged(const std::vector<TunnelIdentity>& tunnels,
                                     const std::vector<TunnelMetrics>& blocks);

    EventLoops& loops_;
    const ReloadFigures* reloads_;
    std::vector<std::shared_ptr<TunnelBlocks>> started_;  // by tunnel of the first record
    mutable std::mutex mutex_;                            // over shown_: a reload against a scrape
    std::vector<Shown> shown_;                            // one per label
};

}  // namespace halvorine
