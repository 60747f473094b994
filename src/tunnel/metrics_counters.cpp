#include "tunnel/metrics_counters.h"

#include <algorithm>
#include <numeric>

namespace halvorine {

void DurationHistogram::observe(std::chrono::steady_clock::duration duration) {
    double seconds = std::chrono::duration<double>(duration).count();
    // lower_bound finds the first bound not less than seconds, so a bound belongs to its own
    // bucket: 0.005 s and 0.003 s both land in index 3, and 12 s gets index 14, the extra last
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
    // The subtraction is unsigned: without the guard, 3 accepted and 4 ended would wrap to a huge
    // number.
    return accepted >= done ? accepted - done : 0;
}

}  // namespace halvorine
