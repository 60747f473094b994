/*
 * Collects the process's own figures from /proc and system calls into one sample for a scrape.
 * Each reader returns an empty optional when its source fails or is malformed, so one failure
 * leaves out its own figure and the others still appear. The start time is the exception that
 * needs two sources: the process's start in ticks and the host's boot time.
 */
#include "tunnel/telemetry/metrics_process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/files.h"

namespace halvorine {
namespace {

// The directory's own descriptor, open while it is read, is not counted.
std::optional<uint64_t> openDescriptors() {
    std::error_code ec;
    std::filesystem::directory_iterator entries("/proc/self/fd", ec);
    if (ec) return std::nullopt;
    uint64_t count = 0;
    for (auto end = std::filesystem::directory_iterator(); entries != end; entries.increment(ec)) {
        if (ec) return std::nullopt;
        ++count;
    }
    // An iterator that reports an error becomes equal to the end iterator, which stops the loop
    // before its own check runs. Without this check a partial count would pass as complete.
    if (ec) return std::nullopt;
    return count > 0 ? count - 1 : 0;
}

uint64_t pageSize() {
    long page = ::sysconf(_SC_PAGESIZE);
    return static_cast<uint64_t>(page > 0 ? page : 4096);
}

std::optional<uint64_t> residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    // statm counts in pages, so 2500 resident pages of 4096 bytes make 10240000 bytes.
    return resident * pageSize();
}

std::optional<uint64_t> number(std::string_view text) {
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "12x", "-1", an empty text and a value beyond 64 bits all
    // give nothing.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// User and system time of every thread of the process.
std::optional<double> cpuSeconds() {
    rusage usage{};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::optional<uint64_t> maxDescriptors() {
    rlimit limit{};
    // The soft limit is the one in force; an unlimited one has no number to show and is left out.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
    // "pid (comm) state ppid ...": the fields after the name's last ")",
    // starting with the third, state.
    size_t close = text.rfind(')');
    // The name may hold parentheses: in "7 (a) b) S 1" the fields resume after the last one, with
    // "S". A missing "(" is caught as well, since npos is greater than any position.
    if (close == std::string_view::npos || text.find('(') > close) return std::nullopt;
    std::string_view rest = text.substr(close + 1);
    constexpr size_t kStartTime = 22, kVirtualSize = 23;  // field numbers of proc(5)
    ProcStat stat;
    // The pid and the name are the two fields already passed, so the first value read below
    // becomes field 3.
    size_t field = 2;
    while (field < kVirtualSize) {
        size_t begin = rest.find_first_not_of(" \n");
        if (begin == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(begin);
        size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        std::string_view value = rest.substr(0, end);
        rest.remove_prefix(end);
        ++field;
        // Only these two are parsed, because others may be letters or negative numbers that
        // number() refuses.
        if (field == kStartTime || field == kVirtualSize) {
            std::optional<uint64_t> n = number(value);
            if (!n) return std::nullopt;
            (field == kStartTime ? stat.startTicks : stat.virtualBytes) = *n;
        }
    }
    return stat;
}

std::optional<uint64_t> ParseBootTime(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        size_t end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        if (line.starts_with("btime ")) return number(line.substr(6));
        // Steps over the newline; after a last line without one, this passes the end of the text
        // and the loop stops.
        at = end + 1;
    }
    return std::nullopt;
}

ProcessSample SampleProcess(std::size_t eventLoops, const ScrapeRefusals& refused) {
    ProcessSample sample;
    sample.openFds = openDescriptors();
    sample.residentBytes = residentBytes();
    sample.eventLoops = eventLoops;
    sample.cpuSeconds = cpuSeconds();
    sample.maxFds = maxDescriptors();
    Result<std::string> self = files::ReadAll("/proc/self/stat");
    if (std::optional<ProcStat> stat = self ? ParseProcStat(self.value()) : std::nullopt) {
        sample.virtualBytes = stat->virtualBytes;
        Result<std::string> host = files::ReadAll("/proc/stat");
        std::optional<uint64_t> boot = host ? ParseBootTime(host.value()) : std::nullopt;
        long ticks = ::sysconf(_SC_CLK_TCK);
        if (boot && ticks > 0) {
            // Ticks are divided as doubles to keep the fraction: boot at 1000 s and 250 ticks at
            // 100 a second give 1002.5.
            sample.startTimeSeconds =
                static_cast<double>(*boot) + static_cast<double>(stat->startTicks) / static_cast<double>(ticks);
        }
    }
    sample.scrapesRefused = refused;
    return sample;
}

}  // namespace halvorine
