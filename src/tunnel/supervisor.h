// The tunnel engine's entry: the event loops, and on them the listening task
// of every tunnel of the resolved record it is handed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "config/record.h"
#include "tunnel/listener.h"
#include "tunnel/net/event_loops.h"
#include "tunnel/telemetry/metrics_registry.h"
#include "tunnel/telemetry/reports.h"

namespace halvorine {

// The running engine. Its loops' threads run the listeners and every
// connection; they live as long as this does, and stop when it is destroyed.
class RunningTunnels {
public:
    explicit RunningTunnels(std::size_t loopCount) : loops(loopCount) {}
    RunningTunnels(const RunningTunnels&) = delete;
    RunningTunnels& operator=(const RunningTunnels&) = delete;

    // With metrics on; first, so that it outlives the loops that count in it.
    std::unique_ptr<MetricsRegistry> metrics;
    EventLoops loops;
    // With several loops, the one the listeners accept on.
    std::optional<EventLoops> accepting;
};

// Starts the loops and listens for every tunnel of config, each with a copy
// of its record, and serves the metrics when config asks for them; returns
// once the listening tasks are spawned, and tells failed of each tunnel that
// does not start; the engine reports through reports. The loops' threads take the caller's signal mask.
std::unique_ptr<RunningTunnels> StartTunnels(const Config& config, const StartFailed& failed, Reports reports);

}  // namespace halvorine
