// A takeover of the engine by another process of the program: the old
// engine hands duplicates of its listening sockets and what must carry on
// (session ticket keys, counts), then retires (stops accepting and drains);
// the new one starts on those sockets with that state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tunnel/reload.h"
#include "base/stderr_writer.h"
#include "tunnel/telemetry/metrics_counters.h"
#include "tunnel/telemetry/metrics_request.h"

namespace halvorine {

class RunningTunnels;

// A tunnel's session ticket key material, by its metrics label. Secret.
struct CarriedTicketKeys {
    std::string label;
    std::string keys;
};

struct CarriedCounts {
    TunnelCounters counts;  // first: it is aligned to a cache line
    std::string label;
    uint64_t limitWaits = 0;
};

// What a new engine carries on with, counts and generation included.
struct CarriedState {
    std::vector<CarriedTicketKeys> ticketKeys;
    std::vector<CarriedCounts> counts;
    uint64_t reloadsSucceeded = 0;
    uint64_t reloadsFailed = 0;
    uint64_t generation = 1;
    ScrapeRefusals scrapesRefused{};
    DroppedLines logDropped{};  // the process's, which the engine does not hold
};

// The old engine's part. Every descriptor is a close-on-exec duplicate the
// caller owns.
struct Handover {
    std::vector<HandedListener> listeners;  // of every tunnel that listens, in record order
    std::optional<HandedListener> metrics;  // of the metrics endpoint, when it listens
    CarriedState state;
};

// Completes on the caller's executor.
asio::awaitable<Handover> HandOver(RunningTunnels& engine);

// What StartTunnels takes over: sockets (owned by the engine from then on,
// those no tunnel takes closed) and the state.
struct TakeoverStart {
    std::vector<HandedListener> listeners;
    std::optional<HandedListener> metrics;
    CarriedState state;
};

// Closes every listening socket the engine holds (its metrics endpoint's
// too), accepting nothing more: the process that took over serves their
// queues. The connections open go on until drainLimit, then end as drained.
// Completes on the caller's executor.
asio::awaitable<void> Retire(RunningTunnels& engine, std::chrono::seconds drainLimit);

// Ends the drained connections of a retired engine now, as its drain limit
// would.
void DrainNow(RunningTunnels& engine);

// The client connections a retired engine still holds, on every address it
// served (those of tunnels an earlier reload removed included); read after
// Retire completed.
uint64_t OpenConnections(const RunningTunnels& engine);

}  // namespace halvorine
