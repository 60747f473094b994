// The counts behind the metrics: one block per tunnel per event loop, written
// only by the thread of that loop and read on it, so that counting needs no
// atomic and no lock; a scrape sums the blocks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tunnel/telemetry/connection_end.h"
#include "tunnel/telemetry/connection_trace.h"

namespace halvorine {

// Upper bounds of the duration buckets, in seconds: from a dial on the same
// host to a handshake over a slow link.
inline constexpr std::array kDurationBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                               0.1,    0.25,  0.5,    1.0,   2.5,   5.0,   10.0};

struct DurationHistogram {
    // Per bucket, not cumulative; the last one counts what is above every
    // bound.
    std::array<uint64_t, kDurationBounds.size() + 1> counts{};
    double sumSeconds = 0;

    void observe(std::chrono::steady_clock::duration duration);
    void add(const DurationHistogram& other);
    uint64_t count() const;
    bool operator==(const DurationHistogram&) const = default;
};

// How the client's TLS handshake ended: done, or the end it gave the
// connection.
enum class HandshakeResult : uint8_t { Done, Failed, TimedOut, ClientCertRefused, PinMismatch };

inline constexpr std::array kHandshakeResults = {HandshakeResult::Done, HandshakeResult::Failed,
                                                 HandshakeResult::TimedOut, HandshakeResult::ClientCertRefused,
                                                 HandshakeResult::PinMismatch};

// The result label: "ok", else the name of the end it made.
constexpr std::string_view HandshakeResultName(HandshakeResult result) {
    switch (result) {
        case HandshakeResult::Done:
            return "ok";
        case HandshakeResult::Failed:
            return EndName(ConnectionEnd::HandshakeFailed);
        case HandshakeResult::TimedOut:
            return EndName(ConnectionEnd::HandshakeTimedOut);
        case HandshakeResult::ClientCertRefused:
            return EndName(ConnectionEnd::ClientCertRefused);
        case HandshakeResult::PinMismatch:
            return EndName(ConnectionEnd::PinMismatch);
    }
    return "ok";
}

// The counts of one tunnel on one loop. Aligned to a cache line so that two
// loops never write the same line.
struct alignas(64) TunnelCounters {
    uint64_t accepted = 0;
    std::array<uint64_t, kConnectionEnds.size()> ended{};  // by ConnectionEnd
    // Added by the relay as it writes each chunk, not at the end.
    uint64_t bytesFromClient = 0;
    uint64_t bytesFromBackend = 0;
    std::array<uint64_t, kHandshakeResults.size()> handshakes{};  // by HandshakeResult
    uint64_t dialFailures = 0;
    DurationHistogram dialSeconds;       // of the dials that connected
    DurationHistogram handshakeSeconds;  // of the client handshakes that were done

    // A connection that ended as trace tells (its bytes counted already).
    void count(const ConnectionTrace& trace);
    void add(const TunnelCounters& other);
    // Accepted and not ended yet.
    uint64_t active() const;
    bool operator==(const TunnelCounters&) const = default;
};

}  // namespace halvorine
