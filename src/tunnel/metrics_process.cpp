/*
 * Samples the process's descriptors and memory from /proc/self; a figure that cannot be read
 * becomes nullopt and leaves the others standing.
 */
#include "tunnel/metrics_process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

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
    // A failed increment turns the iterator into the end one, which leaves the loop before the
    // check inside it runs, so the error is caught here.
    if (ec) return std::nullopt;
    return count > 0 ? count - 1 : 0;
}

std::optional<uint64_t> residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    // statm counts in pages, total size first, then resident: 2500 resident pages of 4096 bytes
    // give 10240000.
    if (!(statm >> size >> resident)) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
}

}  // namespace

ProcessSample SampleProcess(std::size_t eventLoops) {
    return ProcessSample{openDescriptors(), residentBytes(), eventLoops};
}

}  // namespace halvorine
