// The connection task of one accepted connection.
#pragma once

#include <chrono>
#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "config/record.h"
#include "tunnel/backend_side.h"
#include "tunnel/deadline.h"
#include "tunnel/listen_side.h"
#include "tunnel/metrics_counters.h"
#include "tunnel/relay.h"
#include "tunnel/reports.h"
#include "tunnel/stream.h"

namespace halvorine {

// The client's handshake, then the relay. A handshake that fails or is not
// done by its deadline ends the connection as a failed read would end the
// relay: both closed, backend first, and nothing reported.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> relayOnceAccepted(Client client, Backend backend, Deadline handshakeBy) {
    bool accepted = co_await acceptHandshake(client, handshakeBy);
    if (!accepted) {
        backend.close();
        client.close();
        co_return;
    }
    co_await pipeAndClose(std::move(client), std::move(backend));
}

// Dials the backend and relays between it and the client until either ends.
// The client's handshake comes after the dial, so that a client is told the
// tunnel is up only once its backend is; it must still be done by
// handshakeBy, counted from the accept. The connections of one tunnel share
// its read-only record instead of each holding a copy of every text. The
// connection counts in its tunnel's block on this loop, when metrics are on.
template <ByteStream Client>
asio::awaitable<void> handleConn(Client client, std::shared_ptr<const Tunnel> tunnel, Deadline handshakeBy,
                                 Reports reports, TunnelCounters* counters = nullptr) {
    if (counters) ++counters->accepted;
    Deadline deadline = DialDeadline(tunnel->Connect.Timeout, std::chrono::steady_clock::now());
    Result<BackendStream> backend = co_await dialBackend(*tunnel, deadline, reports);
    if (!backend) {
        reports.warn("Failed to dial to backend server: %s.", {tunnel->Name()}, backend.error());
        client.close();
        co_return;
    }
    co_await std::visit(
        [&](auto& stream) { return relayOnceAccepted(std::move(client), std::move(stream), handshakeBy); },
        backend.value());
}

}  // namespace halvorine
