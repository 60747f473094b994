#include "tunnel/takeover.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "tunnel/supervisor.h"
#include "tunnel/tls/ticket_keys.h"
#include "tunnel/tunnel_identity.h"

namespace halvorine {

namespace {

int duplicate(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

// On the accept loop, where the acceptors live.
asio::awaitable<void> handOnAcceptLoop(const RunningTunnels& engine, Handover& out) {
    for (const GenerationTunnel& tunnel : engine.tunnels) {
        ListeningTunnel& on = *tunnel.on;
        if (!on.acceptor || on.stopped) continue;
        int fd = duplicate(on.acceptor->native_handle());
        if (fd >= 0) out.listeners.push_back({on.addr, on.port, fd});
        std::shared_ptr<const RunningTunnel> value = on.slot.current();
        const auto* tls = value ? std::get_if<TlsListen>(&value->side) : nullptr;
        if (tls == nullptr) continue;
        if (std::optional<std::string> keys = TicketKeysOf(*tls->tls)) {
            out.state.ticketKeys.push_back({IdentityOf(*tunnel.record).label, std::move(*keys)});
        }
    }
    const std::shared_ptr<MetricsListener>& metrics = engine.metricsListener;
    if (metrics && metrics->acceptor && !metrics->stopped) {
        int fd = duplicate(metrics->acceptor->native_handle());
        if (fd >= 0) out.metrics = HandedListener{"", 0, fd};
    }
    if (metrics) out.state.scrapesRefused = metrics->refused;
    co_return;
}

// Ends every relay of value on each loop.
void drainValue(EventLoops& loops, const std::weak_ptr<const RunningTunnel>& weak) {
    std::shared_ptr<const RunningTunnel> tunnel = weak.lock();
    if (!tunnel) return;
    for (std::size_t i = 0; i < loops.size(); ++i) {
        asio::post(loops.at(i), [tunnel, i] { tunnel->drains[i].drainAll(); });
    }
}

asio::awaitable<void> retireOnAcceptLoop(RunningTunnels& engine, std::chrono::seconds drainLimit) {
    for (const PendingDrain& drain : engine.drains) {
        if (std::shared_ptr<const RunningTunnel> value = drain.tunnel.lock()) engine.retiredSlots.push_back(value->open);
    }
    for (const GenerationTunnel& tunnel : engine.tunnels) {
        ListeningTunnel& on = *tunnel.on;
        engine.retiredSlots.push_back(on.open);
        on.stopped = true;
        on.listening.store(false, std::memory_order_relaxed);
        // An accept loop that waits for a slot looks again, and ends.
        on.open->relimit(std::nullopt, nullptr);
        std::error_code ignored;
        if (on.acceptor) on.acceptor->close(ignored);
        std::shared_ptr<const RunningTunnel> value = on.slot.current();
        if (!value) continue;
        if (drainLimit.count() == 0) {
            drainValue(engine.loops, value);
            continue;
        }
        auto timer = std::make_unique<LoopTimer>(engine.acceptLoop().get_executor(), drainLimit);
        timer->async_wait([&loops = engine.loops, weak = std::weak_ptr<const RunningTunnel>(value)](std::error_code ec) {
            if (!ec) drainValue(loops, weak);
        });
        engine.drains.push_back({value, std::move(timer)});
    }
    if (engine.metricsListener) StopMetrics(*engine.metricsListener);
    co_return;
}

}  // namespace

asio::awaitable<Handover> HandOver(RunningTunnels& engine) {
    Handover handover;
    co_await asio::co_spawn(engine.acceptLoop(), handOnAcceptLoop(engine, handover), asio::use_awaitable);
    if (engine.metrics) {
        std::vector<TunnelSample> samples = co_await engine.metrics->gather();
        for (TunnelSample& sample : samples) {
            handover.state.counts.push_back({sample.counts, std::move(sample.label), sample.limitWaits});
        }
    }
    handover.state.reloadsSucceeded = engine.reloads.succeeded.load();
    handover.state.reloadsFailed = engine.reloads.failed.load();
    handover.state.generation = engine.reloads.generation.load();
    co_return handover;
}

asio::awaitable<void> Retire(RunningTunnels& engine, std::chrono::seconds drainLimit) {
    co_await asio::co_spawn(engine.acceptLoop(), retireOnAcceptLoop(engine, drainLimit), asio::use_awaitable);
}

void DrainNow(RunningTunnels& engine) {
    std::vector<std::weak_ptr<const RunningTunnel>> values;
    for (const GenerationTunnel& tunnel : engine.tunnels) values.push_back(tunnel.on->slot.current());
    asio::post(engine.acceptLoop(), [&engine, values = std::move(values)] {
        for (PendingDrain& drain : engine.drains) {
            drainValue(engine.loops, drain.tunnel);
            drain.timer->cancel();
        }
        for (const auto& value : values) drainValue(engine.loops, value);
    });
}

uint64_t OpenConnections(const RunningTunnels& engine) {
    uint64_t open = 0;
    for (const std::shared_ptr<ConnectionSlots>& slots : engine.retiredSlots) {
        open += static_cast<uint64_t>(std::max(0, slots->taken()));
    }
    return open;
}

}  // namespace halvorine
