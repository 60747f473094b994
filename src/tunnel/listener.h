// The listening task of one tunnel: listen, then accept without end.
#pragma once

#include <functional>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "config/record.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/event_loops.h"
#include "tunnel/telemetry/metrics_registry.h"
#include "tunnel/telemetry/reports.h"
#include "tunnel/tls/tls_listen_side.h"

namespace halvorine {

// How long a TLS client has from its accept to finish its handshake.
inline constexpr std::chrono::steady_clock::duration kClientHandshakeLimit = std::chrono::seconds(60);

// Told of a tunnel that did not start, on the loop of its listening task, at
// the point it failed; it decides what that means for the process.
using StartFailed = std::function<void(const Tunnel& tunnel, StartFailure failure, const Error& error)>;

// Listens for the tunnel; accepted connections are spread over loops, one
// connection task each, at most the listening side's max-connections at
// once; reports of the tunnel and its connections go to reports, and their
// counts to metrics. What the connections run with is built once, when the
// tunnel listens, as one RunningTunnel that each of them holds. Returns only
// when the tunnel did not start, after telling failed.
asio::awaitable<void> initTunnel(Tunnel tunnel, EventLoops& loops, StartFailed failed, Reports reports,
                                 std::chrono::steady_clock::duration handshakeLimit = kClientHandshakeLimit,
                                 TunnelMetrics metrics = {});

}  // namespace halvorine
