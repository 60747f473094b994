// The process's own figures for the metrics, read from /proc and the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tunnel/telemetry/metrics_request.h"
#include "tunnel/telemetry/metrics_text.h"

namespace halvorine {

// What /proc/self/stat tells of the process that the metrics show.
struct ProcStat {
    uint64_t startTicks = 0;    // its start, in clock ticks after the host's boot
    uint64_t virtualBytes = 0;  // its virtual memory size
};

// The text of /proc/<pid>/stat, whose second field, the command name, may
// hold spaces and parentheses of its own; empty when it is not that text.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The boot time of the host ("btime" of /proc/stat), in seconds since the
// epoch.
std::optional<uint64_t> ParseBootTime(std::string_view text);

// The process's figures as the host tells them (each left out when it does
// not), the count of event loops and the scrapes the endpoint refused.
ProcessSample SampleProcess(std::size_t eventLoops, const ScrapeRefusals& refused);

}  // namespace halvorine
