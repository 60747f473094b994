#include "tunnel/telemetry/metrics_registry.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace halvorine {
namespace {

asio::awaitable<std::vector<TunnelCounters>> copyOf(const std::vector<TunnelCounters>& block) { co_return block; }

}  // namespace

MetricsRegistry::MetricsRegistry(EventLoops& loops, const std::vector<TunnelIdentity>& tunnels) : loops_(loops) {
    for (const TunnelIdentity& tunnel : tunnels) {
        auto same = std::find_if(shown_.begin(), shown_.end(),
                                 [&](const TunnelIdentity& other) { return other.label == tunnel.label; });
        shownAs_.push_back(static_cast<std::size_t>(same - shown_.begin()));
        if (same == shown_.end()) {
            shown_.push_back(tunnel);
        } else {
            same->tls = same->tls || tunnel.tls;
            if (!same->maxConnections) same->maxConnections = tunnel.maxConnections;
            same->idleLimit = same->idleLimit || tunnel.idleLimit;
        }
    }
    blocks_.assign(loops.size(), std::vector<TunnelCounters>(shown_.size()));
    limitWaits_ = std::make_unique<std::atomic<uint64_t>[]>(shown_.size());
    listening_ = std::make_unique<std::atomic<bool>[]>(shown_.size());
}

asio::awaitable<std::vector<TunnelSample>> MetricsRegistry::gather() {
    std::vector<TunnelSample> samples;
    samples.reserve(shown_.size());
    for (std::size_t i = 0; i < shown_.size(); ++i) {
        const TunnelIdentity& shown = shown_[i];
        samples.push_back(TunnelSample{.label = shown.label,
                                       .tls = shown.tls,
                                       .up = listening_[i].load(std::memory_order_relaxed),
                                       .idleLimit = shown.idleLimit,
                                       .maxConnections = shown.maxConnections,
                                       .limitWaits = limitWaits_[i].load(std::memory_order_relaxed)});
    }
    for (std::size_t loop = 0; loop < blocks_.size(); ++loop) {
        std::vector<TunnelCounters> block =
            co_await asio::co_spawn(loops_.at(loop), copyOf(blocks_[loop]), asio::use_awaitable);
        for (std::size_t i = 0; i < block.size(); ++i) samples[i].counts.add(block[i]);
    }
    co_return samples;
}

}  // namespace halvorine
