// The daemon's end of the control channel: on the supervisor's loop, beside
// the wait for the signals that end the process, it answers root's requests
// for the status and reloads the engine. A client never holds up the
// engine's loops, nor this loop for longer than one step of a request: each
// frame must come within its time, or the connection is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>

#include <asio/io_context.hpp>

#include "config/record.h"
#include "system/unique_fd.h"
#include "tunnel/connection_log.h"
#include "tunnel/supervisor.h"
#include "tunnel/telemetry/reports.h"

namespace halvorine {

// The engine's outputs for each log setting, made once for the process: a
// connection keeps the Reports it started with across reloads.
struct OutputChoices {
    explicit OutputChoices(StderrWriter& output)
        : connectionLog(output), silent{nullptr, &output}, logging{&connectionLog, &output} {}
    OutputChoices(const OutputChoices&) = delete;
    OutputChoices& operator=(const OutputChoices&) = delete;

    const OutputTargets* of(bool logsConnections) const { return logsConnections ? &logging : &silent; }

    ConnectionLog connectionLog;
    OutputTargets silent;
    OutputTargets logging;
};

struct ControlLimits {
    // For a whole frame from its first byte, for the first byte of the next
    // request (a commit included), and for a reply to be taken.
    std::chrono::milliseconds frame{std::chrono::seconds(10)};
    // Connections served at once; more are closed at once.
    int clients = 4;
};

// What the process around the server does in a takeover.
struct TakeoverHooks {
    // Called once the daemon retired (it accepts nothing more and drains).
    std::function<void()> retired;
    // The daemon this one took over from, while it still drains; a daemon
    // that took over counts its start as a reload, as its generation does.
    std::function<std::optional<int64_t>()> draining;
    bool tookOver = false;
};

class ControlServer {
public:
    // running is the record in force, whose key texts are not kept. Both the
    // engine and outputs outlive the server.
    ControlServer(asio::io_context& supervisor, UniqueFd listener, RunningTunnels& engine,
                  const OutputChoices& outputs, const Config& running, bool mono, ControlLimits limits = {},
                  TakeoverHooks hooks = {});
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Starts accepting; returns at once.
    void start();

    // Removes the socket's file: for the process that made it.
    void removeSocketFile() const;

    class State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace halvorine
