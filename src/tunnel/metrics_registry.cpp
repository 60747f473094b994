#include "tunnel/metrics_registry.h"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace halvorine {
namespace {

// Being a coroutine, the body runs on the executor it is spawned on, so the copy is made there and
// not by the caller.
asio::awaitable<std::vector<TunnelCounters>> copyOf(const std::vector<TunnelCounters>& block) { co_return block; }

}  // namespace

MetricsRegistry::MetricsRegistry(EventLoops& loops, std::vector<TunnelIdentity> tunnels)
    : loops_(loops), tunnels_(std::move(tunnels)), blocks_(loops.size(), std::vector<TunnelCounters>(tunnels_.size())) {}

TunnelCounters& MetricsRegistry::on(asio::io_context& loop, std::size_t tunnel) {
    std::size_t index = 0;
    while (index + 1 < loops_.size() && &loops_.at(index) != &loop) ++index;
    return blocks_[index][tunnel];
}

asio::awaitable<std::vector<TunnelSample>> MetricsRegistry::gather() {
    std::vector<TunnelSample> samples;
    samples.reserve(tunnels_.size());
    for (const TunnelIdentity& tunnel : tunnels_) samples.push_back(TunnelSample{tunnel.label, tunnel.tls, {}});
    for (std::size_t loop = 0; loop < blocks_.size(); ++loop) {
        std::vector<TunnelCounters> block =
            co_await asio::co_spawn(loops_.at(loop), copyOf(blocks_[loop]), asio::use_awaitable);
        for (std::size_t i = 0; i < block.size(); ++i) samples[i].counts.add(block[i]);
    }
    co_return samples;
}

}  // namespace halvorine
