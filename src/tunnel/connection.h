// The connection task of one accepted connection.
#pragma once

#include <chrono>
#include <memory>
#include <variant>

#include <asio/awaitable.hpp>

#include "base/options.h"
#include "base/report.h"
#include "config/record.h"
#include "tunnel/backend_side.h"
#include "tunnel/deadline.h"
#include "tunnel/relay.h"
#include "tunnel/stream.h"

namespace halvorine {

// Dials the backend and relays between it and the client until either ends.
// The connections of one tunnel share its read-only record instead of each
// holding a copy of every text.
template <ByteStream Client>
asio::awaitable<void> handleConn(Client client, std::shared_ptr<const Tunnel> tunnel) {
    Deadline deadline = DialDeadline(tunnel->Connect.Timeout, std::chrono::steady_clock::now());
    Result<BackendStream> backend = co_await dialBackend(*tunnel, deadline);
    if (!backend) {
        Warn(options.Mono, "Failed to dial to backend server: %s.", {tunnel->Name()}, backend.error());
        client.close();
        co_return;
    }
    co_await std::visit([&](auto& stream) { return pipeAndClose(std::move(client), std::move(stream)); },
                        backend.value());
}

}  // namespace halvorine
