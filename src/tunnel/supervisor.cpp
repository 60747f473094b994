#include "tunnel/supervisor.h"

#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "tunnel/handshake_limit.h"
#include "tunnel/listener.h"
#include "tunnel/net/event_loops.h"
#include "tunnel/net/rethrow_unexpected.h"
#include "tunnel/tunnel_identity.h"
#include "tunnel/telemetry/metrics_address.h"
#include "tunnel/telemetry/metrics_server.h"

namespace halvorine {

RunningTunnels::~RunningTunnels() {
    if (!drains.empty()) {
        auto cleared = std::make_shared<std::promise<void>>();
        std::future<void> done = cleared->get_future();
        asio::post(acceptLoop(), [this, cleared] {
            drains.clear();
            cleared->set_value();
        });
        done.wait_for(std::chrono::seconds(10));
    }
    if (accepting) accepting->stop();
    loops.stop();
}

std::unique_ptr<RunningTunnels> StartTunnels(const Config& config, const StartFailed& failed, Reports reports) {
    auto running = std::make_unique<RunningTunnels>(UsableCores());
    running->reloads.lastReload.store(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    running->loops.start();
    // With several loops the listeners accept on a loop of their own, which
    // hands each connection to the loops in turn: an accept then never waits
    // behind the handshakes and relays of a busy loop, and every loop gets its
    // share. With one, that would only add a thread hand-off per connection.
    if (running->loops.size() > 1) {
        running->accepting.emplace(1);
        running->accepting->start();
    }
    asio::io_context& listeners = running->acceptLoop();
    const std::vector<Tunnel>& tunnels = Items(config.Tunnels);
    if (config.Metrics) {
        std::vector<TunnelIdentity> identities;
        for (const Tunnel& tunnel : tunnels) identities.push_back(IdentityOf(tunnel));
        running->metrics = std::make_unique<MetricsRegistry>(running->loops, identities, &running->reloads);
        // An address that is an error ended the process before it came here.
        running->metricsListener = std::make_shared<MetricsListener>(
            MetricsListener{ParseMetricsAddress(*config.Metrics).value(), std::nullopt, false});
        asio::co_spawn(listeners, serveMetrics(running->metricsListener, *running->metrics, reports),
                       RethrowUnexpected{});
    }
    // Keys that are an error ended the process before they came here.
    if (config.TicketKeysData) {
        running->ticketKeys = TicketKeyRingOf(*config.TicketKeysData, config.TicketKeys.value_or("")).value();
    }
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        const Tunnel& tunnel = tunnels[i];
        auto on = std::make_shared<ListeningTunnel>(listeners.get_executor(), tunnel.Listen);
        running->tunnels.push_back({std::make_shared<const Tunnel>(tunnel), on});
        TunnelMetrics metrics = running->metrics ? running->metrics->metricsOf(i) : TunnelMetrics{};
        // A limit that is an error ended the process before it came here.
        asio::co_spawn(listeners,
                       runTunnel(std::move(on), tunnel, running->loops, failed, reports,
                                 HandshakeLimitOf(tunnel.Listen).value(), std::move(metrics), running->ticketKeys),
                       RethrowUnexpected{});
    }
    return running;
}

}  // namespace halvorine
