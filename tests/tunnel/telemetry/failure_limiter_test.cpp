/*
 * Drives a FailureLimiter through scripted times, checking which failures admit lets through at
 * once and which are left for due to report as a count. Short names stand for failure kinds:
 * kindOf makes the kind handed to admit, and nameOf turns the kind in a summary back. Steps run in
 * order against one limiter per case, since each result depends on the calls before it.
 */
#include "tunnel/telemetry/failure_limiter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace halvorine {
namespace {

using namespace std::chrono_literals;

// A script of failures and looks at the summaries, at times from a start,
// with what each step must give: whether the failure is written, or the
// summaries due then ("kind:count" each).
struct Step {
    // Counted from the start of the case, not from the step before.
    std::chrono::milliseconds at;
    const char* failure;  // null: a look at the summaries due
    // Compared only when failure is set.
    bool written = false;
    // Compared only for a look; left empty, it expects that nothing is due.
    std::vector<std::string> summaries = {};
};

// Any name but "b" and "h" gives the kind of "a". "h" shares the tunnel of "a" but not its end, so
// a limiter keyed by tunnel alone would fail the last case.
FailureKind kindOf(const std::string& name) {
    if (name == "b") return {"<tunnel b>", ConnectionEnd::DialFailed, "refused"};
    if (name == "h") return {"<tunnel a>", ConnectionEnd::HandshakeFailed, "wrong version number"};
    return {"<tunnel a>", ConnectionEnd::DialFailed, "refused"};
}

std::string nameOf(const FailureKind& kind) {
    return kind.tunnel == "<tunnel b>" ? "b" : kind.end == ConnectionEnd::HandshakeFailed ? "h" : "a";
}

TEST(FailureLimiter, WritesTheFirstOfAKindAndSummarisesTheRestOnceASecond) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a lone failure is written and forgotten after its second",
         {{0ms, "a", true}, {1000ms, nullptr}, {1001ms, "a", true}}},
        {"repeats within the second are counted and summarised when it is over",
         {{0ms, "a", true}, {10ms, "a"}, {999ms, "a"}, {998ms, nullptr}, {1000ms, nullptr, false, {"a:2"}}}},
        {"a flood goes on being summarised, once a second, never written",
         {{0ms, "a", true},
          {500ms, "a"},
          {1000ms, nullptr, false, {"a:1"}},
          {1200ms, "a"},
          {1900ms, "a"},
          {2000ms, nullptr, false, {"a:2"}},
          {3000ms, nullptr},
          {3001ms, "a", true}}},
        {"a count left past its second by a late look is still summarised",
         {{0ms, "a", true}, {100ms, "a"}, {5000ms, "a"}, {5001ms, nullptr, false, {"a:2"}}}},
        {"tunnels and kinds are counted apart",
         {{0ms, "a", true},
          {1ms, "b", true},
          {2ms, "h", true},
          {3ms, "a"},
          {4ms, "b"},
          {5ms, "b"},
          {1003ms, nullptr, false, {"b:2", "a:1"}}}},
    };
    // Time reaches the limiter as an argument, so the clock's epoch serves as zero and nothing
    // sleeps.
    const FailureLimiter::Clock::time_point start{};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailureLimiter limiter;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.at.count());
            if (step.failure != nullptr) {
                EXPECT_EQ(limiter.admit(kindOf(step.failure), start + step.at), step.written);
                continue;
            }
            std::vector<std::string> got;
            for (const FailureSummary& s : limiter.due(start + step.at)) {
                got.push_back(nameOf(s.kind) + ":" + std::to_string(s.repeated));
            }
            // Sorting both sides leaves the order of the summaries open.
            std::sort(got.begin(), got.end());
            std::vector<std::string> want = step.summaries;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
        }
    }
}

TEST(FailureLimiter, NextDueIsTheEndOfTheFirstOpenSecond) {
    const FailureLimiter::Clock::time_point start{};
    FailureLimiter limiter;
    EXPECT_FALSE(limiter.nextDue());
    limiter.admit(kindOf("a"), start + 300ms);
    limiter.admit(kindOf("b"), start + 100ms);
    // The second of b ends at 1100ms, before that of a at 1300ms, though a was admitted first.
    EXPECT_EQ(limiter.nextDue(), start + 1100ms);
    limiter.admit(kindOf("b"), start + 200ms);
    EXPECT_TRUE(limiter.due(start + 1100ms).size() == 1);
    EXPECT_EQ(limiter.nextDue(), start + 1300ms);
    // Neither kind has a repeat left to report: a had none, and b none since its summary at
    // 1100ms. Both are dropped, so nextDue is empty again.
    EXPECT_TRUE(limiter.due(start + 2100ms).empty());
    EXPECT_FALSE(limiter.nextDue());
}

}  // namespace
}  // namespace halvorine
