/*
 * Keeps the list of tunnels the metrics show and sums their per-loop counts for a scrape. Blocks
 * are found or made by label first, and the same list, in the same order, is then passed on to be
 * shown. Because a label already shown keeps its blocks, its counts go on across a change of
 * tunnels. The mutex guards the shown list, while the plain counters are read only on the loop
 * that writes them.
 */
#include "tunnel/telemetry/metrics_registry.h"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace halvorine {
namespace {

struct Copied {
    std::vector<TunnelCounters> counts;
};

// The blocks of loop, read on its thread.
asio::awaitable<Copied> copyOf(const std::vector<std::shared_ptr<TunnelBlocks>>& blocks, std::size_t loop) {
    Copied out;
    out.counts.reserve(blocks.size());
    for (const auto& block : blocks) out.counts.push_back(block->counts[loop]);
    co_return out;
}

// An absent time never wins over a present one; the result is empty only when both are.
std::optional<int64_t> earliest(std::optional<int64_t> a, std::optional<int64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

MetricsRegistry::MetricsRegistry(EventLoops& loops, const std::vector<TunnelIdentity>& tunnels,
                                 const ReloadFigures* reloads)
    : loops_(loops), reloads_(reloads) {
    std::vector<TunnelMetrics> metrics = blocksFor(tunnels);
    // One entry per tunnel in the order given, so tunnels sharing a label repeat the same blocks.
    for (const TunnelMetrics& one : metrics) started_.push_back(one.blocks);
    shown_ = merged(tunnels, metrics);
}

std::vector<TunnelMetrics> MetricsRegistry::blocksFor(const std::vector<TunnelIdentity>& tunnels) const {
    std::vector<TunnelMetrics> out;
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        const std::string& label = tunnels[i].label;
        std::shared_ptr<TunnelBlocks> blocks;
        // Tunnels of one list that share a label share blocks. For labels A, B, A the third takes
        // those of the first, even when A was not shown before.
        for (std::size_t j = 0; j < i && !blocks; ++j) {
            if (tunnels[j].label == label) blocks = out[j].blocks;
        }
        for (const Shown& shown : shown_) {
            if (!blocks && shown.identity.label == label) blocks = shown.blocks;
        }
        if (!blocks) blocks = std::make_shared<TunnelBlocks>(loops_.size());
        out.push_back({std::move(blocks)});
    }
    return out;
}

// Joins tunnels with the same label into one entry, since they share one set of counts. blocks
// must run parallel to tunnels. TLS and the idle limit hold if any of them has it, the connection
// limit is the first one set, and each expiry is the earliest.
std::vector<MetricsRegistry::Shown> MetricsRegistry::merged(const std::vector<TunnelIdentity>& tunnels,
                                                            const std::vector<TunnelMetrics>& blocks) {
    std::vector<Shown> out;
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        const TunnelIdentity& tunnel = tunnels[i];
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const Shown& other) { return other.identity.label == tunnel.label; });
        if (same == out.end()) {
            out.push_back({tunnel, blocks[i].blocks});
            continue;
        }
        TunnelIdentity& shown = same->identity;
        shown.tls = shown.tls || tunnel.tls;
        if (!shown.maxConnections) shown.maxConnections = tunnel.maxConnections;
        shown.idleLimit = shown.idleLimit || tunnel.idleLimit;
        for (std::size_t side = 0; side < shown.expiry.size(); ++side) {
            shown.expiry[side] = earliest(shown.expiry[side], tunnel.expiry[side]);
        }
    }
    return out;
}

void MetricsRegistry::show(const std::vector<TunnelIdentity>& tunnels, const std::vector<TunnelMetrics>& blocks) {
    std::vector<Shown> next = merged(tunnels, blocks);
    std::lock_guard lock(mutex_);
    // The swap leaves the old list in next, which is destroyed after the lock is released, as it
    // was declared before it.
    shown_.swap(next);
}

asio::awaitable<std::vector<TunnelSample>> MetricsRegistry::gather() {
    std::vector<Shown> shown;
    {
        // The lock covers only the copy: it must not be held across the awaits below. The copied
        // shared pointers keep the blocks alive even if another list is shown meanwhile.
        std::lock_guard lock(mutex_);
        shown = shown_;
    }
    std::vector<std::shared_ptr<TunnelBlocks>> blocks;
    std::vector<TunnelSample> samples;
    samples.reserve(shown.size());
    for (const Shown& one : shown) {
        const TunnelIdentity& identity = one.identity;
        blocks.push_back(one.blocks);
        samples.push_back(TunnelSample{.label = identity.label,
                                       .tls = identity.tls,
                                       .up = one.blocks->listening.load(std::memory_order_relaxed),
                                       .idleLimit = identity.idleLimit,
                                       .maxConnections = identity.maxConnections,
                                       .limitWaits = one.blocks->limitWaits.load(std::memory_order_relaxed),
                                       .expiry = identity.expiry});
    }
    for (std::size_t loop = 0; loop < loops_.size(); ++loop) {
        // Each loop is visited in turn and copies its own blocks, so nothing races with its
        // counting. The sums are therefore not of one single instant, as the other loops go on
        // counting meanwhile.
        Copied block = co_await asio::co_spawn(loops_.at(loop), copyOf(blocks, loop), asio::use_awaitable);
        for (std::size_t i = 0; i < block.counts.size(); ++i) samples[i].counts.add(block.counts[i]);
    }
    co_return samples;
}

}  // namespace halvorine
