// Replacing the running tunnels by those of another resolved record without
// closing a listening socket that stays: the new generation is built aside,
// then installed in one step on the loop that accepts.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.h"
#include "config/record.h"
#include "tunnel/telemetry/reports.h"

namespace halvorine {

class RunningTunnels;

// A listening socket that the root command bound for a tunnel address the
// engine does not listen on yet (or for a metrics address it does not serve).
// The engine owns fd from the moment it is handed in: it closes it when the
// reload does not use it.
struct HandedListener {
    std::string address;  // as the record's listen address
    int32_t port = 0;
    int fd = -1;
};

// How a tunnel of the new record relates to the running ones, matched by
// listening address and port. Kept: the same in all but its certificates,
// keys and CA material, whose connections go on for as long as they last.
// Changed: another setting differs; its listening socket stays, its old
// connections drain. Added: not listening now. Removed: listening now and
// not in the new record; its queue is served under its old settings, then
// its socket closes and its connections drain.
enum class TunnelChange { Kept, Changed, Added, Removed };

struct TunnelChangeItem {
    std::string tunnel;  // Tunnel::Name() of the new record, of the old one when removed
    TunnelChange change = TunnelChange::Kept;
};

// Why a reload was refused; the running engine is unchanged in every case.
enum class ReloadRefusal {
    Busy,          // another reload is being prepared
    NeedsRestart,  // a change that cannot be made without a gap
    Settings,      // the new record cannot run (as a start would refuse it)
    HostFailure,   // a socket the reload needed could not be used
};

struct ReloadRefused {
    ReloadRefusal kind = ReloadRefusal::Settings;
    Error error;
};

struct ReloadInput {
    Config config;  // resolved, keys inside; the engine wipes its key texts once built
    std::vector<HandedListener> listeners;
    std::optional<HandedListener> metrics;  // when the metrics address is not served now
    std::chrono::seconds drainLimit{3600};  // 0: drained connections end at the switch
    Reports reports;                        // for the connections accepted after the switch
};

// The new generation, built and not yet installed. Destroying it without
// installing it frees what it built and closes the handed sockets it holds;
// the running engine never saw it.
class PreparedReload;

struct PreparedDeleter {
    void operator()(PreparedReload* prepared) const;
};
using PreparedReloadPtr = std::unique_ptr<PreparedReload, PreparedDeleter>;

// Builds every tunnel of input aside (contexts, backend settings, limits),
// matching them with the running ones; completes on the caller's executor.
// At most one reload is prepared at a time: a second one is refused as Busy
// until the first is installed or destroyed.
asio::awaitable<std::variant<PreparedReloadPtr, ReloadRefused>> PrepareReload(RunningTunnels& engine,
                                                                             ReloadInput input);

// What installing prepared would change, every tunnel of the old and new
// record once.
std::vector<TunnelChangeItem> ChangesOf(const PreparedReload& prepared);

// Installs prepared in one step for every loop and returns the new
// generation number (the start's is 1) once each loop has taken it.
asio::awaitable<uint64_t> CommitReload(RunningTunnels& engine, PreparedReloadPtr prepared);

// Counts a reload refused before it reached the engine (not a dry run) in
// the metrics' failures; the engine counts its own successes at each commit.
void CountRefusedReload(RunningTunnels& engine);

struct TunnelStatus {
    std::string tunnel;   // Tunnel::Name()
    std::string address;  // listening address and port, as the connection log writes them
    bool listening = false;
    uint64_t connections = 0;  // open now, drained ones of older generations included
};

struct EngineStatus {
    uint64_t generation = 1;
    std::vector<TunnelStatus> tunnels;  // of the current generation, in record order
};

// Completes on the caller's executor.
asio::awaitable<EngineStatus> StatusOf(RunningTunnels& engine);

}  // namespace halvorine
