#include "tunnel/metrics_process.h"

#include <dirent.h>
#include <fstream>
#include <unistd.h>

namespace halvorine {
namespace {

// The directory's own descriptor, open while it is read, is not counted.
std::optional<uint64_t> openDescriptors() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return std::nullopt;
    uint64_t count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
    return count > 0 ? count - 1 : 0;
}

std::optional<uint64_t> residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    long page = ::sysconf(_SC_PAGESIZE);
    return resident * static_cast<uint64_t>(page > 0 ? page : 4096);
}

}  // namespace

ProcessSample SampleProcess(std::size_t eventLoops) {
    return ProcessSample{openDescriptors(), residentBytes(), eventLoops};
}

}  // namespace halvorine
