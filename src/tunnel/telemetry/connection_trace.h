// What one tunnelled connection did, filled by its task as it goes and handed
// to the connection observer when it ends: the connection log and the
// metrics read it there.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include "tunnel/telemetry/connection_end.h"

namespace halvorine {

struct Tunnel;
struct TunnelCounters;

// It lives in the frame of the connection task, which every idle connection
// holds, so it is kept small; every direction counts into it on the
// connection's one thread, so its counters are plain: no atomic and no
// allocation per chunk.
struct ConnectionTrace {
    // Durations to some 71 minutes, longer ones as that.
    using Micros = std::chrono::duration<uint32_t, std::micro>;

    // When it was accepted, on the clock durations count by: the time of day
    // is the system clock's now less the time since.
    std::chrono::steady_clock::time_point accepted;
    // The peer of the accepted socket, unless a carried address replaces it.
    asio::ip::tcp::endpoint client;
    // The address the dial connected to; unspecified when it did not.
    asio::ip::tcp::endpoint backend;
    uint64_t bytesToBackend = 0;
    uint64_t bytesToClient = 0;
    // Its tunnel's counts on its loop, when metrics are on: the relay adds
    // each chunk's bytes there as it writes it, and the end is counted there.
    TunnelCounters* counters = nullptr;
    Micros dial{};       // from the dial (after a PROXY header) until the backend was up, or the dial failed
    Micros handshake{};  // the client's TLS handshake
    ConnectionEnd end = ConnectionEnd::Reset;
    // What the metrics count by at the end: whether the dial was tried
    // (backend tells whether it connected), and whether the client's TLS
    // handshake was. They fill the padding after end.
    bool dialTried = false;
    bool handshakeTried = false;

    static ConnectionTrace acceptedNow(const asio::ip::tcp::endpoint& peer, TunnelCounters* counters = nullptr) {
        ConnectionTrace trace;
        trace.accepted = std::chrono::steady_clock::now();
        trace.client = peer;
        trace.counters = counters;
        return trace;
    }

    static Micros microsOf(std::chrono::steady_clock::duration span) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(span).count();
        if (us < 0) return Micros(0);
        return Micros(static_cast<uint32_t>(std::min<decltype(us)>(us, Micros::max().count())));
    }

    // A failure, and why; its text is held only by a connection that failed.
    void fail(ConnectionEnd how, std::string why) {
        end = how;
        reason_ = std::make_unique<std::string>(std::move(why));
    }
    std::string_view reason() const { return reason_ ? std::string_view(*reason_) : std::string_view(); }

private:
    std::unique_ptr<std::string> reason_;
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
