// The tunnel engine's entry: the event loops, and on them the listening task
// of every tunnel of the resolved record it is handed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "config/record.h"
#include "tunnel/listener.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/event_loops.h"
#include "tunnel/running_tunnel.h"
#include "tunnel/takeover.h"
#include "tunnel/telemetry/metrics_registry.h"
#include "tunnel/telemetry/metrics_server.h"
#include "tunnel/telemetry/reports.h"

namespace halvorine {

// A tunnel of the configuration in force: its record and where it listens.
struct GenerationTunnel {
    std::shared_ptr<const Tunnel> record;
    std::shared_ptr<ListeningTunnel> on;
};

// The end, at the drain limit, of the connections of a value a reload
// superseded: the timer holds the value only weakly, so that it is freed
// with its last connection, before the limit.
struct PendingDrain {
    std::weak_ptr<const RunningTunnel> tunnel;
    std::unique_ptr<LoopTimer> timer;
};

// The running engine. Its loops' threads run the listeners and every
// connection; they live as long as this does, and stop when it is destroyed.
class RunningTunnels {
public:
    explicit RunningTunnels(std::size_t loopCount) : loops(loopCount) {}
    // Cancels the pending drains on the accept loop, whose timers they are,
    // then stops every loop before anything they run with is destroyed, and
    // destroys what the accept loop holds before what the others do.
    ~RunningTunnels();
    RunningTunnels(const RunningTunnels&) = delete;
    RunningTunnels& operator=(const RunningTunnels&) = delete;

    // The loop the listeners and the metrics endpoint accept on.
    asio::io_context& acceptLoop() { return accepting ? accepting->at(0) : loops.at(0); }

    // Read by the metrics; first, as the registry is.
    ReloadFigures reloads;
    // With metrics on (from the start, or from the reload that turned them
    // on); first, so that it outlives the loops that count in it.
    std::unique_ptr<MetricsRegistry> metrics;
    // With several loops, the one the listeners accept on; it outlives them.
    std::optional<EventLoops> accepting;
    EventLoops loops;

    // What a reload works from, used by the thread that starts and reloads
    // the engine only: the tunnels in force in record order, the metrics
    // endpoint's socket, whether a reload is prepared, and the ticket keys.
    std::vector<GenerationTunnel> tunnels;
    std::shared_ptr<MetricsListener> metricsListener;
    bool preparing = false;
    // The configured session ticket keys in force; none: each tunnel's own.
    std::shared_ptr<const TicketKeyRing> ticketKeys;
    // On the accept loop only.
    std::vector<PendingDrain> drains;
    // Once retired: the counts of every address that still has connections,
    // those of tunnels an earlier reload removed included.
    std::vector<std::shared_ptr<ConnectionSlots>> retiredSlots;
};

// Starts the loops and listens for every tunnel of config, each with a copy
// of its record, and serves the metrics when config asks for them; returns
// once the listening tasks are spawned, and tells failed of each tunnel that
// does not start; the engine reports through reports. The loops' threads take the caller's signal mask.
// With takeover, a tunnel (and the metrics endpoint) whose address was
// handed listens on that socket instead of binding it, takes the ticket keys
// of its label, and the counts carry on from those handed over.
std::unique_ptr<RunningTunnels> StartTunnels(const Config& config, const StartFailed& failed, Reports reports,
                                             TakeoverStart* takeover = nullptr);

}  // namespace halvorine
