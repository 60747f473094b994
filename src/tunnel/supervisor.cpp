#include "tunnel/supervisor.h"

#include <unistd.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <utility>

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
    // The accepts waiting on the accept loop hold sockets of the other loops,
    // and a connection destroyed with its loop gives its slot back, which may
    // post to the accept loop: its handlers go first, the loop itself last.
    if (accepting) accepting->abandon();
}

namespace {

// The handed socket for addr and port, taken out of takeover.
std::optional<TcpAcceptor> handedFor(TakeoverStart* takeover, asio::io_context& accepting, const std::string& addr,
                                     int32_t port) {
    if (takeover == nullptr) return std::nullopt;
    for (HandedListener& handed : takeover->listeners) {
        if (handed.fd < 0 || handed.address != addr || handed.port != port) continue;
        Result<TcpAcceptor> acceptor = AdoptListener(accepting, handed.fd, addr);
        if (acceptor) return std::move(acceptor).value();
    }
    return std::nullopt;
}

std::string ticketKeysFor(TakeoverStart* takeover, const std::string& label) {
    if (takeover == nullptr) return {};
    for (CarriedTicketKeys& carried : takeover->state.ticketKeys) {
        if (carried.label == label) return std::exchange(carried.keys, {});
    }
    return {};
}

// Before the loops relay anything: the counts go on from those handed over.
// The connections the old process still holds are counted as drained here,
// since they end there, so that none shows as open for ever.
void carryCounts(RunningTunnels& running, const std::vector<Tunnel>& tunnels, const CarriedState& state) {
    running.reloads.succeeded.store(state.reloadsSucceeded + 1);
    running.reloads.failed.store(state.reloadsFailed);
    running.reloads.generation.store(state.generation + 1);
    if (!running.metrics) return;
    std::set<std::string> carried;
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        std::string label = IdentityOf(tunnels[i]).label;
        if (!carried.insert(label).second) continue;
        for (const CarriedCounts& counts : state.counts) {
            if (counts.label != label) continue;
            TunnelCounters& block = running.metrics->on(0, i);
            block.add(counts.counts);
            block.ended[static_cast<std::size_t>(ConnectionEnd::Drain)] += counts.counts.active();
            if (std::atomic<uint64_t>* waits = running.metrics->metricsOf(i).limitWaits()) {
                waits->fetch_add(counts.limitWaits);
            }
            break;
        }
    }
}

void closeHanded(TakeoverStart& takeover) {
    for (HandedListener& handed : takeover.listeners) {
        if (handed.fd >= 0) ::close(handed.fd);
        handed.fd = -1;
    }
    if (takeover.metrics && takeover.metrics->fd >= 0) ::close(takeover.metrics->fd);
    takeover.metrics.reset();
}

}  // namespace

std::unique_ptr<RunningTunnels> StartTunnels(const Config& config, const StartFailed& failed, Reports reports,
                                             TakeoverStart* takeover) {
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
            MetricsListener{ParseMetricsAddress(*config.Metrics).value(), std::nullopt, false, {}});
        if (takeover != nullptr) running->metricsListener->refused = takeover->state.scrapesRefused;
        if (takeover != nullptr && takeover->metrics && takeover->metrics->fd >= 0) {
            Result<TcpAcceptor> acceptor = AdoptListener(listeners, takeover->metrics->fd, *config.Metrics);
            if (acceptor) running->metricsListener->acceptor.emplace(std::move(acceptor).value());
        }
        asio::co_spawn(listeners, serveMetrics(running->metricsListener, *running->metrics, reports),
                       RethrowUnexpected{});
    }
    if (takeover != nullptr) carryCounts(*running, tunnels, takeover->state);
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
                                 HandshakeLimitOf(tunnel.Listen).value(), std::move(metrics), running->ticketKeys,
                                 handedFor(takeover, listeners, tunnel.Listen.Addr, tunnel.Listen.Port),
                                 ticketKeysFor(takeover, IdentityOf(tunnel).label)),
                       RethrowUnexpected{});
    }
    if (takeover != nullptr) closeHanded(*takeover);
    return running;
}

}  // namespace halvorine
