/*
 * Checks the parsers of process figures on fixed text, then samples the running test process
 * itself. The live figures vary, so they are only held to bounds and to each other.
 */
#include "tunnel/telemetry/metrics_process.h"

#include <gtest/gtest.h>

#include <ctime>

namespace halvorine {
namespace {

// A real line of /proc/<pid>/stat, with the name replaced.
std::string statLine(const std::string& name) {
    return "4242 (" + name +
           ") S 1 4242 4242 0 -1 4194560 1205 0 0 0 13 7 0 0 20 0 5 0 987654 173342720 1969 "
           "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(MetricsProcess, ReadsStartAndSizeFromStatWhateverTheName) {
    // "x) S 1 2 (y" holds a false end of the name, so the fields must be counted from the last
    // closing parenthesis.
    for (std::string name : {"halvorine", "a b", "x) S 1 2 (y", ")", "((", ""}) {
        std::optional<ProcStat> stat = ParseProcStat(statLine(name));
        ASSERT_TRUE(stat) << name;
        EXPECT_EQ(stat->startTicks, 987654u) << name;
        EXPECT_EQ(stat->virtualBytes, 173342720u) << name;
    }
    // In turn: empty, no parentheses, too few fields, and a word where the start ticks belong.
    for (std::string_view bad : {"", "4242 halvorine S 1", "4242 (halvorine) S 1 2 3",
                                 "4242 (h) S 1 4242 4242 0 -1 4194560 1205 0 0 0 13 7 0 0 20 0 5 0 start 1 1"}) {
        EXPECT_FALSE(ParseProcStat(bad)) << bad;
    }
}

TEST(MetricsProcess, ReadsTheBootTime) {
    EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nbtime 1767225600\nprocesses 9\n"), 1767225600u);
    EXPECT_EQ(ParseBootTime("btime 17"), 17u);
    // The key must match as a whole word, so btimex does not count.
    EXPECT_FALSE(ParseBootTime("cpu 1\nbtimex 5\n"));
    EXPECT_FALSE(ParseBootTime("btime soon\n"));
    EXPECT_FALSE(ParseBootTime(""));
}

// What this very process is told, as a scrape would show it.
TEST(MetricsProcess, SamplesThisProcess) {
    ScrapeRefusals refused{};
    refused[1] = 5;
    ProcessSample sample = SampleProcess(3, refused);
    // Each figure is optional and is dereferenced below, so a missing one must stop the test here.
    ASSERT_TRUE(sample.startTimeSeconds && sample.cpuSeconds && sample.maxFds && sample.virtualBytes &&
                sample.openFds && sample.residentBytes);
    double now = static_cast<double>(std::time(nullptr));
    // time() drops the fraction of a second, hence the slack of one.
    EXPECT_LE(*sample.startTimeSeconds, now + 1);
    EXPECT_GT(*sample.startTimeSeconds, now - 3600);
    EXPECT_GE(*sample.maxFds, *sample.openFds);
    EXPECT_GE(*sample.virtualBytes, *sample.residentBytes);
    EXPECT_EQ(sample.eventLoops, 3u);
    EXPECT_EQ(sample.scrapesRefused, refused);
}

}  // namespace
}  // namespace halvorine
