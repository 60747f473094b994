/*
 * Turns the trace of an ended connection into counts, and sums such counts across blocks. Counting
 * adds to the end's counter, then to the dial figures, then to the handshake figures, each only if
 * that step was tried. Adding works field by field, so a new field must be added there too or it
 * is lost from the sums.
 */
#include "tunnel/telemetry/metrics_counters.h"

#include <algorithm>
#include <numeric>

namespace halvorine {

void DurationHistogram::observe(std::chrono::steady_clock::duration duration) {
    double seconds = std::chrono::duration<double>(duration).count();
    // Finds the first bound not below the duration, so a value equal to a bound belongs to that
    // bound's bucket. 0.003 s lands at index 3 (up to 0.005), and 12 s at index 14, the extra last
    // bucket.
    auto bucket = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), seconds) - kDurationBounds.begin();
    ++counts[static_cast<size_t>(bucket)];
    sumSeconds += seconds;
}

void DurationHistogram::add(const DurationHistogram& other) {
    for (size_t i = 0; i < counts.size(); ++i) counts[i] += other.counts[i];
    sumSeconds += other.sumSeconds;
}

uint64_t DurationHistogram::count() const { return std::accumulate(counts.begin(), counts.end(), uint64_t{0}); }

namespace {

// How the client's handshake went, for a connection whose dial connected.
HandshakeResult handshakeResult(ConnectionEnd end) {
    switch (end) {
        case ConnectionEnd::HandshakeFailed:
            return HandshakeResult::Failed;
        case ConnectionEnd::HandshakeTimedOut:
            return HandshakeResult::TimedOut;
        case ConnectionEnd::ClientCertRefused:
            return HandshakeResult::ClientCertRefused;
        case ConnectionEnd::PinMismatch:
            return HandshakeResult::PinMismatch;
        default:
            // Any other end, such as an idle or reset connection, came after the handshake was
            // done.
            return HandshakeResult::Done;
    }
}

}  // namespace

void TunnelCounters::count(const ConnectionTrace& trace) {
    // The enum value is the index, so the enumerators must stay consecutive from 0 and
    // kConnectionEnds must list them all.
    ++ended[static_cast<size_t>(trace.end)];
    // A refused PROXY header or client ends a connection before any dial.
    bool connected = trace.backend != asio::ip::tcp::endpoint();
    if (trace.dialTried && !connected) ++dialFailures;
    if (connected) dialSeconds.observe(trace.dial);
    if (!trace.handshakeTried) return;
    // A client admitted before a dial that failed was done with its
    // handshake; otherwise the end tells how the handshake went.
    HandshakeResult result = trace.dialTried && !connected ? HandshakeResult::Done : handshakeResult(trace.end);
    ++handshakes[static_cast<size_t>(result)];
    if (result == HandshakeResult::Done) handshakeSeconds.observe(trace.handshake);
}

void TunnelCounters::add(const TunnelCounters& other) {
    accepted += other.accepted;
    for (size_t i = 0; i < ended.size(); ++i) ended[i] += other.ended[i];
    bytesFromClient += other.bytesFromClient;
    bytesFromBackend += other.bytesFromBackend;
    for (size_t i = 0; i < handshakes.size(); ++i) handshakes[i] += other.handshakes[i];
    dialFailures += other.dialFailures;
    dialSeconds.add(other.dialSeconds);
    handshakeSeconds.add(other.handshakeSeconds);
}

uint64_t TunnelCounters::active() const {
    uint64_t done = std::accumulate(ended.begin(), ended.end(), uint64_t{0});
    // The difference is unsigned: 3 accepted and 4 ended would wrap to a huge number, so it is
    // held at 0.
    return accepted >= done ? accepted - done : 0;
}

}  // namespace halvorine
