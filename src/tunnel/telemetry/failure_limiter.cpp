/*
 * Decides which failures are logged in full and turns the rest into counts, with one map entry per
 * kind that has an open window. Admission opens a window or counts into it, and collecting the due
 * summaries either renews a window or drops it. The caller must collect regularly, at the time
 * nextDue gives, or a kind with a count stays silent.
 */
#include "tunnel/telemetry/failure_limiter.h"

namespace halvorine {

bool FailureLimiter::admit(const FailureKind& kind, Clock::time_point now) {
    auto [at, fresh] = windows_.try_emplace(kind, Window{now + kWindow, 0});
    if (fresh) return true;
    Window& window = at->second;
    // A count stays counted until its summary is out, however late that is.
    if (now < window.ends || window.counted > 0) {
        ++window.counted;
        return false;
    }
    window = Window{now + kWindow, 0};
    return true;
}

std::vector<FailureSummary> FailureLimiter::due(Clock::time_point now) {
    std::vector<FailureSummary> summaries;
    for (auto at = windows_.begin(); at != windows_.end();) {
        Window& window = at->second;
        if (now < window.ends) {
            ++at;
        } else if (window.counted > 0) {
            summaries.push_back(FailureSummary{at->first, window.counted});
            window = Window{now + kWindow, 0};
            ++at;
        } else {
            // Erasing returns the next entry, so the loop must not advance again here.
            at = windows_.erase(at);
        }
    }
    return summaries;
}

std::optional<FailureLimiter::Clock::time_point> FailureLimiter::nextDue() const {
    std::optional<Clock::time_point> next;
    for (const auto& [kind, window] : windows_) {
        if (!next || window.ends < *next) next = window.ends;
    }
    return next;
}

}  // namespace halvorine
