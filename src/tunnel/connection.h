// The connection task of one accepted connection.
#pragma once

#include <chrono>
#include <memory>
#include <system_error>
#include <variant>

#include <asio/awaitable.hpp>

#include "config/record.h"
#include "tunnel/backend_side.h"
#include "tunnel/connection_trace.h"
#include "tunnel/deadline.h"
#include "tunnel/listen_side.h"
#include "tunnel/metrics_counters.h"
#include "tunnel/relay.h"
#include "tunnel/reports.h"
#include "tunnel/stream.h"

namespace halvorine {

// The client's handshake, then the relay, both on connections the caller
// owns. A handshake that fails or is not done by its deadline ends the
// connection as a failed read would end the relay: both closed, backend
// first, and nothing reported; trace tells how it ended.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> relayOnceAccepted(Client& client, Backend& backend, Deadline handshakeBy,
                                        ConnectionTrace& trace) {
    bool accepted = co_await acceptHandshake(client, handshakeBy, &trace);
    if (!accepted) {
        backend.close();
        client.close();
        co_return;
    }
    co_await relayBoth(client, backend, trace);
}

// The client's TLS connection, which the observer reads at the end.
inline const SSL* ClientTls(const TcpStream&) { return nullptr; }
inline const SSL* ClientTls(const TlsStream& client) { return client.native(); }

inline asio::ip::tcp::endpoint PeerOf(TcpSocket& socket) {
    std::error_code ec;
    asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    return ec ? asio::ip::tcp::endpoint() : peer;
}

// Dials the backend and relays between it and the client until either ends.
// The client's handshake comes after the dial, so that a client is told the
// tunnel is up only once its backend is; it must still be done by
// handshakeBy, counted from the accept. The connections of one tunnel share
// its read-only record instead of each holding a copy of every text. This
// frame owns both connections, so that the end is told while the client's
// TLS connection can still be read. With metrics on, the connection counts in
// its tunnel's block on this loop: its accept at once, the rest at its end.
template <ByteStream Client>
asio::awaitable<void> handleConn(Client client, std::shared_ptr<const Tunnel> tunnel, Deadline handshakeBy,
                                 Reports reports, ConnectionTrace trace, TunnelCounters* counters = nullptr) {
    if (counters) ++counters->accepted;
    Deadline deadline = DialDeadline(tunnel->Connect.Timeout, std::chrono::steady_clock::now());
    Result<BackendStream> backend = co_await dialBackend(*tunnel, deadline, reports);
    trace.dial = trace.sinceAccepted();
    if (!backend) {
        reports.warn("Failed to dial to backend server: %s.", {tunnel->Name()}, backend.error());
        client.close();
        const Error& error = backend.error();
        trace.fail(error.is(ErrorKind::PinMismatch) ? ConnectionEnd::PinMismatch : ConnectionEnd::DialFailed,
                   error.text);
        reports.ended(*tunnel, trace, nullptr);
        if (counters) counters->count(trace, false, false);
        co_return;
    }
    co_await std::visit(
        [&](auto& stream) {
            trace.backend = PeerOf(stream.socket());
            return relayOnceAccepted(client, stream, handshakeBy, trace);
        },
        backend.value());
    reports.ended(*tunnel, trace, ClientTls(client));
    if (counters) counters->count(trace, true, ClientTls(client) != nullptr);
    co_return;  // for cppcheck, which sees a coroutine by a co_await statement or a co_return
}

}  // namespace halvorine
