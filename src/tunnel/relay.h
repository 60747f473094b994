// The relay of one tunnelled connection: two copy directions that end
// together. A template over the two stream types, so that each pairing of
// plain and TLS streams gets a relay of its own with no indirection per chunk.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <new>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "tunnel/stream.h"

namespace halvorine {

inline constexpr std::size_t kRelayBufferSize = 32 * 1024;

// Completion of every task the engine spawns. The tasks report their failures
// as values, so an exception reaching here is a bug: it is thrown on out of the
// loop and ends the process loudly instead of vanishing.
struct RethrowUnexpected {
    void operator()(std::exception_ptr error) const {
        if (error) std::rethrow_exception(error);
    }
};

// Copies from one stream to the other until the source ends or either side
// fails; how it ended makes no difference to the relay. The buffer belongs to
// this direction for the connection's life, but comes into being only once the
// source has data, so that an idle connection holds none.
template <ByteStream From, ByteStream To>
asio::awaitable<void> copyStream(From& from, To& to) {
    auto [waitError] = co_await from.waitReadable();
    if (waitError) co_return;
    std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[kRelayBufferSize]);
    if (!buffer) co_return;
    for (;;) {
        auto [readError, n] = co_await from.readSome(asio::buffer(buffer.get(), kRelayBufferSize));
        if (n > 0) {
            auto [writeError, written] = co_await to.writeAll(asio::buffer(buffer.get(), n));
            if (writeError) co_return;
        }
        if (readError) co_return;
    }
}

// Both connections of one relay, and the one decision of its end: the first
// direction to end closes the backend, then the client. The other direction
// is then suspended on a closed stream, fails at once and finds them closed.
template <ByteStream Client, ByteStream Backend>
struct RelayEnds {
    RelayEnds(Client c, Backend b) : client(std::move(c)), backend(std::move(b)) {}

    void closeBoth() {
        if (closed) return;
        closed = true;
        backend.close();
        client.close();
    }

    Client client;
    Backend backend;
    bool closed = false;
};

template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> copyToClient(std::shared_ptr<RelayEnds<Client, Backend>> ends) {
    co_await copyStream(ends->backend, ends->client);
    ends->closeBoth();
}

// Copies both ways until either direction ends, then closes both connections.
// The direction towards the client is a task of its own on the same loop; the
// one towards the backend runs here. The two share the connections, which live
// until the later of them is done. An end of stream is never passed on as a
// half-close: a peer that stops sending ends the whole connection, which keeps
// the relay to one simple rule that both plain TCP and TLS can honour.
template <ByteStream Client, ByteStream Backend>
asio::awaitable<void> pipeAndClose(Client client, Backend backend) {
    auto ends = std::make_shared<RelayEnds<Client, Backend>>(std::move(client), std::move(backend));
    asio::co_spawn(co_await asio::this_coro::executor, copyToClient(ends), RethrowUnexpected{});
    co_await copyStream(ends->client, ends->backend);
    ends->closeBoth();
}

}  // namespace halvorine
