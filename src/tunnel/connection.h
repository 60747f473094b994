// The connection task of one accepted connection.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "config/record.h"
#include "tunnel/backend_side.h"
#include "tunnel/deadline.h"
#include "tunnel/listen_side.h"
#include "tunnel/proxy_from_client.h"
#include "tunnel/proxy_to_backend.h"
#include "tunnel/relay.h"
#include "tunnel/reports.h"
#include "tunnel/stream.h"

namespace halvorine {

// The PROXY header of the tunnel's connect side, if it has one, as the
// backend's first bytes: from is who the connection is from.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<bool> sendProxyHeader(Client& client, Backend& backend, const ProxyAddresses& from,
                                      const Tunnel& tunnel) {
    // A version other than 0, 1 and 2 ended the process before the tunnel
    // listened.
    int version = tunnel.Connect.ProxyProtocol.value_or(0);
    if (version == 0) co_return true;
    std::string header = BackendProxyHeader(version, from, ClientTlsOf(client, tunnel.Listen));
    auto [ec, written] = co_await backend.writeAll(asio::buffer(header));
    co_return !ec;
}

// The client's handshake, then the PROXY header for the backend (which a
// version 2 header fills with what the handshake settled), then the relay.
// A handshake that fails or is not done by its deadline, and a header that
// cannot be written, end the connection as a failed read or write would end
// the relay: both closed, backend first, and nothing reported.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> relayOnceAccepted(Client client, Backend backend, Deadline handshakeBy,
                                        const ProxyAddresses& from, const Tunnel& tunnel) {
    bool accepted = co_await acceptHandshake(client, handshakeBy);
    if (!accepted || !co_await sendProxyHeader(client, backend, from, tunnel)) {
        backend.close();
        client.close();
        co_return;
    }
    co_await pipeAndClose(std::move(client), std::move(backend));
}

// Who the client is: the addresses its PROXY header carries when the
// listening side expects one, else the socket's own. The header is read
// before the dial, so that a connection it refuses costs no backend
// connection, under the handshake's deadline.
template <ByteStream Client>
asio::awaitable<ClientOrigin> clientOrigin(Client& client, const Tunnel& tunnel, Deadline handshakeBy) {
    if (!tunnel.Listen.ProxyProtocol.value_or(false)) co_return SocketAddresses(client.socket());
    co_return co_await ReadClientProxyHeader(client.socket(), handshakeBy);
}

// Dials the backend and relays between it and the client until either ends.
// The client's handshake comes after the dial, so that a client is told the
// tunnel is up only once its backend is; it must still be done by
// handshakeBy, counted from the accept. The connections of one tunnel share
// its read-only record instead of each holding a copy of every text.
template <ByteStream Client>
asio::awaitable<void> handleConn(Client client, std::shared_ptr<const Tunnel> tunnel, Deadline handshakeBy,
                                 Reports reports) {
    ClientOrigin origin = co_await clientOrigin(client, *tunnel, handshakeBy);
    if (std::holds_alternative<ConnectionEnd>(origin)) {
        // ConnectionEnd::ProxyHeaderRefused: closed without a word.
        client.close();
        co_return;
    }
    const ProxyAddresses& from = std::get<ProxyAddresses>(origin);
    Deadline deadline = DialDeadline(tunnel->Connect.Timeout, std::chrono::steady_clock::now());
    Result<BackendStream> backend = co_await dialBackend(*tunnel, deadline, reports);
    if (!backend) {
        reports.warn("Failed to dial to backend server: %s.", {tunnel->Name()}, backend.error());
        client.close();
        co_return;
    }
    co_await std::visit(
        [&](auto& stream) {
            return relayOnceAccepted(std::move(client), std::move(stream), handshakeBy, from, *tunnel);
        },
        backend.value());
}

}  // namespace halvorine
