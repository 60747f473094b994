#include "tunnel/supervisor.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tunnel/handshake_limit.h"
#include "tunnel/listener.h"
#include "tunnel/net/event_loops.h"
#include "tunnel/net/rethrow_unexpected.h"
#include "tunnel/telemetry/metrics_address.h"
#include "tunnel/telemetry/metrics_server.h"

namespace halvorine {

std::unique_ptr<RunningTunnels> StartTunnels(const Config& config, const StartFailed& failed, Reports reports) {
    auto running = std::make_unique<RunningTunnels>(UsableCores());
    running->loops.start();
    // With several loops the listeners accept on a loop of their own, which
    // hands each connection to the loops in turn: an accept then never waits
    // behind the handshakes and relays of a busy loop, and every loop gets its
    // share. With one, that would only add a thread hand-off per connection.
    if (running->loops.size() > 1) {
        running->accepting.emplace(1);
        running->accepting->start();
    }
    asio::io_context& listeners = running->accepting ? running->accepting->at(0) : running->loops.at(0);
    const std::vector<Tunnel>& tunnels = Items(config.Tunnels);
    if (config.Metrics) {
        std::vector<TunnelIdentity> identities;
        for (const Tunnel& tunnel : tunnels) {
            identities.push_back({tunnel.Name(), !Items(tunnel.Listen.Certs).empty(), tunnel.Listen.MaxConnections,
                                  tunnel.IdleTimeout.has_value()});
        }
        running->metrics = std::make_unique<MetricsRegistry>(running->loops, identities);
        // An address that is an error ended the process before it came here.
        asio::co_spawn(listeners,
                       serveMetrics(ParseMetricsAddress(*config.Metrics).value(), *running->metrics, reports),
                       RethrowUnexpected{});
    }
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        const Tunnel& tunnel = tunnels[i];
        // A limit that is an error ended the process before it came here.
        asio::co_spawn(listeners,
                       initTunnel(tunnel, running->loops, failed, reports, HandshakeLimitOf(tunnel.Listen).value(),
                                  TunnelMetrics{running->metrics.get(), i}),
                       RethrowUnexpected{});
    }
    return running;
}

}  // namespace halvorine
