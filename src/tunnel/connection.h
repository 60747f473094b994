// The connection task of one accepted connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>

#include "config/record.h"
#include "tunnel/backend_side.h"
#include "tunnel/listen_side.h"
#include "tunnel/net/deadline.h"
#include "tunnel/net/stream.h"
#include "tunnel/proxy/proxy_from_client.h"
#include "tunnel/proxy/proxy_to_backend.h"
#include "tunnel/relay/relay.h"
#include "tunnel/running_tunnel.h"
#include "tunnel/telemetry/connection_trace.h"
#include "tunnel/telemetry/metrics_counters.h"
#include "tunnel/telemetry/reports.h"

namespace halvorine {

// The PROXY header of the tunnel's connect side, if it has one, as the
// backend's first bytes: the connection is from client to destination (the
// accepted socket's own address when unspecified).
template <ByteStream Client, ByteStream Backend>
asio::awaitable<bool> sendProxyHeader(Client& client, Backend& backend, const Tunnel& tunnel,
                                      const asio::ip::tcp::endpoint& from, asio::ip::tcp::endpoint destination) {
    // A version other than 0, 1 and 2 ended the process before the tunnel
    // listened.
    int version = tunnel.Connect.ProxyProtocol.value_or(0);
    if (version == 0) co_return true;
    if (destination == asio::ip::tcp::endpoint()) destination = OwnAddressOf(client.socket());
    std::string header = BackendProxyHeader(version, {from, destination}, ClientTlsOf(client, tunnel.Listen));
    auto [ec, written] = co_await backend.writeAll(asio::buffer(header));
    co_return !ec;
}

// Who the client is when the listening side expects a PROXY header: the
// addresses it carries replace the accepted socket's in trace (the address
// the client connected to in destination), or the connection is refused. The
// header is read before the dial, so that a connection it refuses costs no
// backend connection, under the handshake's deadline.
template <ByteStream Client>
asio::awaitable<bool> takeClientOrigin(Client& client, Deadline handshakeBy, ConnectionTrace& trace,
                                       asio::ip::tcp::endpoint& destination) {
    ClientOrigin origin = co_await ReadClientProxyHeader(client.socket(), handshakeBy);
    if (const auto* end = std::get_if<ConnectionEnd>(&origin)) {
        trace.end = *end;
        co_return false;
    }
    const auto& carried = std::get<ProxyAddresses>(origin);
    trace.client = carried.source;
    destination = carried.destination;
    co_return true;
}

// The client's TLS connection, which the observer reads at the end.
inline const SSL* ClientTls(const TcpStream&) { return nullptr; }
inline const SSL* ClientTls(const TlsStream& client) { return client.native(); }

// The end of a connection, told to the log (clientTls once the client's
// handshake was tried) and counted in the metrics.
inline void TellEnd(const Reports& reports, const Tunnel& tunnel, const ConnectionTrace& trace, const SSL* clientTls) {
    reports.ended(tunnel, trace, clientTls);
    if (trace.counters) trace.counters->count(trace);
}

// Dials the backend and relays between it and the client until either ends.
// A listening side that checks its clients (a certificate, a pin) admits
// each before the dial, so that a refused client never costs a backend
// connection. The others dial first, so that a client is told the tunnel is
// up only once its backend is. Either way the client's handshake must be
// done by handshakeBy, counted from the accept. The connections of one
// tunnel share the value it runs with (its record, its sides' configurations)
// instead of each holding a copy of every text. This frame
// owns both connections, so that the end is told while the client's TLS
// connection can still be read. With metrics on, the connection counts in
// its tunnel's block on this loop (trace.counters): its accept at once, its
// bytes as the relay writes them, the rest at its end.
//
// The connection holds a slot of the count of its address (taken at its
// accept) until its end, and its relay is in the drain list of its tunnel's
// value on its loop (drains).
template <ByteStream Client>
asio::awaitable<void> handleConn(Client client, std::shared_ptr<const RunningTunnel> running, Deadline handshakeBy,
                                 Reports reports, ConnectionTrace trace, DrainList* drains = nullptr) {
    // Given back before the value goes, which holds the count.
    struct GiveBack {
        ConnectionSlots* open;
        ~GiveBack() {
            if (open != nullptr) open->release();
        }
    } giveBack{running->open.get()};
    if (trace.counters) ++trace.counters->accepted;
    asio::ip::tcp::endpoint destination;
    if (running->record->Listen.ProxyProtocol.value_or(false) &&
        !co_await takeClientOrigin(client, handshakeBy, trace, destination)) {
        // Closed without a word but the log's.
        client.close();
        TellEnd(reports, *running->record, trace, nullptr);
        co_return;
    }
    // Asked again below rather than kept, and compiled only for clients that
    // have a handshake: this frame is held by every idle connection.
    if constexpr (kHandshakes<Client>) {
        if (HandshakesFirst(client, running->record->Listen) &&
            !co_await acceptHandshake(client, handshakeBy, &trace)) {
            client.close();
            TellEnd(reports, *running->record, trace, ClientTls(client));
            co_return;
        }
    }
    // Drained while its client handshook: no backend is dialled for it.
    if (drains != nullptr && drains->drained()) {
        trace.end = ConnectionEnd::Drain;
        client.close();
        TellEnd(reports, *running->record, trace,
                HandshakesFirst(client, running->record->Listen) ? ClientTls(client) : nullptr);
        co_return;
    }
    auto dialling = std::chrono::steady_clock::now();
    Deadline deadline = DialDeadline(running->record->Connect.Timeout, dialling);
    trace.dialTried = true;
    Result<BackendStream> backend = co_await dialBackend(*running->record, running->backend, deadline, reports);
    trace.dial = ConnectionTrace::microsOf(std::chrono::steady_clock::now() - dialling);
    if (!backend) {
        reports.warn("Failed to dial to backend server: %s.", {running->record->Name()}, backend.error());
        client.close();
        const Error& error = backend.error();
        trace.fail(error.is(ErrorKind::PinMismatch) ? ConnectionEnd::PinMismatch : ConnectionEnd::DialFailed,
                   error.text);
        TellEnd(reports, *running->record, trace,
                HandshakesFirst(client, running->record->Listen) ? ClientTls(client) : nullptr);
        co_return;
    }
    BackendStream& connected = backend.value();
    trace.backend = std::visit([](auto& stream) { return PeerOf(stream.socket()); }, connected);
    // The client's handshake unless it came first, then the PROXY header for
    // the backend (which a version 2 header fills with what the handshake
    // settled), then the relay. A handshake that fails or is not done by its
    // deadline, and a header that cannot be written, end the connection as a
    // failed read or write would end the relay: both closed, backend first,
    // and nothing reported; trace tells how it ended. Done here rather than
    // in a coroutine over the backend's type, whose frame every idle
    // connection would hold.
    bool accepted =
        HandshakesFirst(client, running->record->Listen) || co_await acceptHandshake(client, handshakeBy, &trace);
    if (accepted && !co_await std::visit(
                        [&](auto& stream) {
                            return sendProxyHeader(client, stream, *running->record, trace.client, destination);
                        },
                        connected)) {
        trace.end = ConnectionEnd::Reset;
        accepted = false;
    }
    if (accepted) {
        co_await std::visit(
            [&](auto& stream) {
                asio::io_context::executor_type loop = client.socket().get_executor();
                if (running->idle) return relayBoth(client, stream, trace, loop, drains, *running->idle);
                return relayBoth(client, stream, trace, loop, drains);
            },
            connected);
    } else {
        std::visit([](auto& stream) { stream.close(); }, connected);
        client.close();
    }
    TellEnd(reports, *running->record, trace, ClientTls(client));
    co_return;  // for cppcheck, which sees a coroutine by a co_await statement or a co_return
}

}  // namespace halvorine
