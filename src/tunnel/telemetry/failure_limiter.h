// How a flood of identical failures is kept from filling the log: the first
// line of a kind is written, the ones after it within a second are counted,
// and a summary of the count comes out once the second is over. A kind whose
// failures go on is summarised once a second; a second without one ends it,
// and its next failure is written in full again. Pure: the time is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tunnel/telemetry/connection_end.h"

namespace halvorine {

// What makes failure lines identical.
struct FailureKind {
    std::string tunnel;
    ConnectionEnd end = ConnectionEnd::DialFailed;
    std::string reason;

    bool operator<(const FailureKind& other) const {
        return std::tie(tunnel, end, reason) < std::tie(other.tunnel, other.end, other.reason);
    }
    bool operator==(const FailureKind&) const = default;
};

// The failures of a kind that were counted instead of written.
struct FailureSummary {
    FailureKind kind;
    uint64_t repeated = 0;
};

class FailureLimiter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kWindow = std::chrono::seconds(1);

    // Whether a failure of kind at now is written; otherwise it is counted.
    bool admit(const FailureKind& kind, Clock::time_point now);
    // The summaries whose second is over at now; each kind summarised starts
    // a second of its own, and a kind whose second passed with nothing
    // counted is forgotten.
    std::vector<FailureSummary> due(Clock::time_point now);
    // When due next has something to do: the end of the first open second;
    // none when no kind has one, so that what is kept stays as small as the
    // kinds of the last second.
    std::optional<Clock::time_point> nextDue() const;

private:
    struct Window {
        Clock::time_point ends;
        uint64_t counted = 0;
    };
    std::map<FailureKind, Window> windows_;
};

}  // namespace halvorine
