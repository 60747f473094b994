// What one tunnelled connection did, filled by its task as it goes and handed
// to the connection observer when it ends: the connection log and the
// metrics read it there.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "tunnel/connection_end.h"

namespace halvorine {

struct Tunnel;

// It lives in the frame of the connection task and every direction counts
// into it on the connection's one thread, so its counters are plain: no
// atomic and no allocation per chunk.
struct ConnectionTrace {
    std::chrono::system_clock::time_point accepted;       // when, for people
    std::chrono::steady_clock::time_point acceptedSteady;  // what durations count from
    // The peer of the accepted socket, unless a carried address replaces it.
    asio::ip::tcp::endpoint client;
    // The address the dial connected to; unspecified when it did not.
    asio::ip::tcp::endpoint backend;
    uint64_t bytesToBackend = 0;
    uint64_t bytesToClient = 0;
    std::chrono::steady_clock::duration dial{};
    std::chrono::steady_clock::duration handshake{};  // the client's TLS handshake
    ConnectionEnd end = ConnectionEnd::Reset;
    std::string reason;  // why a failure failed; empty otherwise

    static ConnectionTrace acceptedNow(const asio::ip::tcp::endpoint& peer) {
        ConnectionTrace trace;
        trace.accepted = std::chrono::system_clock::now();
        trace.acceptedSteady = std::chrono::steady_clock::now();
        trace.client = peer;
        return trace;
    }
};

// Told of every connection as it ends. Called on the connection's loop, so
// on several threads at once. clientTls is the client's TLS connection, or
// null for a plain client; it is read there rather than copied while the
// connection lives, and is valid only during the call.
class ConnectionObserver {
public:
    virtual void ended(const Tunnel& tunnel, const ConnectionTrace& trace, const SSL* clientTls) = 0;

protected:
    ~ConnectionObserver() = default;
};

}  // namespace halvorine
