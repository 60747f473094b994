// The listening task of one tunnel: listen, then accept until a reload
// removes the tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.h"
#include "config/record.h"
#include "tunnel/connection_slots.h"
#include "tunnel/net/acceptor.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/event_loops.h"
#include "tunnel/running_tunnel.h"
#include "tunnel/telemetry/metrics_registry.h"
#include "tunnel/telemetry/reports.h"
#include "tunnel/tls/tls_listen_side.h"

namespace halvorine {

// How long a TLS client has from its accept to finish its handshake.
inline constexpr std::chrono::steady_clock::duration kClientHandshakeLimit = std::chrono::seconds(60);

// Told of a tunnel that did not start, on the loop of its listening task, at
// the point it failed; it decides what that means for the process.
using StartFailed = std::function<void(const Tunnel& tunnel, StartFailure failure, const Error& error)>;

// A tunnel's listening address and what its accept loop reads, for as long
// as a tunnel listens there: a reload that keeps the address keeps this, its
// socket and its queue, and stores the next value in its slot.
struct ListeningTunnel {
    ListeningTunnel(asio::io_context::executor_type acceptLoop, const TCPListen& listen);
    ListeningTunnel(const ListeningTunnel&) = delete;
    ListeningTunnel& operator=(const ListeningTunnel&) = delete;

    const std::string addr;     // as the record writes it
    const int32_t port;
    const std::string address;  // both, as the connection log writes them
    TunnelSlot slot{nullptr};   // empty until it listens
    const std::shared_ptr<ConnectionSlots> open;
    std::atomic<bool> listening{false};
    // On the accept loop only.
    std::optional<TcpAcceptor> acceptor;
    bool stopped = false;
};

// What a tunnel's connections run with, built from its record for that many
// loops: the listening side (failure tells which step refused it), the
// backend configuration, the limits, the counters and the count of its
// address; its session ticket keys come from tickets.
Result<std::shared_ptr<const RunningTunnel>> BuildRunningTunnel(
    std::shared_ptr<const Tunnel> record, StartFailure& failure, Reports reports, std::size_t loops,
    std::chrono::steady_clock::duration handshakeLimit, TunnelMetrics metrics, std::shared_ptr<ConnectionSlots> open,
    const SessionTickets& tickets = {});

// The accept loop of a tunnel that listens (its socket and first value in
// place): accepted connections are spread over loops, one connection task
// each, at most the value's max-connections at once, each with the value
// the slot holds at its accept. Returns once StopListening closed it.
asio::awaitable<void> acceptLoop(std::shared_ptr<ListeningTunnel> on, EventLoops& loops);

// On the accept loop: accepts what is queued on the tunnel's socket now,
// under the value it holds, then closes the socket.
void StopListening(ListeningTunnel& on, EventLoops& loops);

// A handed socket as an acceptor of accepting: it must be a TCP socket that
// listens. fd is the acceptor's once taken (-1 then), else still the
// caller's.
Result<TcpAcceptor> AdoptListener(asio::io_context& accepting, int& fd, const std::string& address);

// Listens for the tunnel on on's address (on handed, when given, a socket of
// the accept loop); reports of the tunnel and its
// connections go to reports, and their counts to metrics. What the
// connections run with is built once, when the tunnel listens. Returns when
// the tunnel did not start, after telling failed, or once a reload removed
// it. ring, when given, holds the session ticket keys of its contexts;
// ticketKeys, when given, are the session ticket keys of the process taken
// over from, which its contexts take (wiped once taken).
asio::awaitable<void> runTunnel(std::shared_ptr<ListeningTunnel> on, Tunnel tunnel, EventLoops& loops,
                                StartFailed failed, Reports reports, std::chrono::steady_clock::duration handshakeLimit,
                                TunnelMetrics metrics, std::shared_ptr<const TicketKeyRing> ring = nullptr,
                                std::optional<TcpAcceptor> handed = std::nullopt, std::string ticketKeys = {});

// runTunnel on an address of its own.
asio::awaitable<void> initTunnel(Tunnel tunnel, EventLoops& loops, StartFailed failed, Reports reports,
                                 std::chrono::steady_clock::duration handshakeLimit = kClientHandshakeLimit,
                                 TunnelMetrics metrics = {});

}  // namespace halvorine
