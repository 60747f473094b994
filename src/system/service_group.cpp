#include "system/service_group.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvorine {

std::string UnifiedGroupOf(std::string_view procCgroup) {
    std::istringstream lines{std::string(procCgroup)};
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("0::")) return line.substr(3);
    }
    return "";
}

bool IsServiceGroup(const std::string& group) {
    return group.size() > 9 && group.ends_with(".service") && group[group.size() - 9] != '/' &&
           group.find("/..") == std::string::npos;
}

std::string ControlGroupOf(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
    std::stringstream text;
    text << file.rdbuf();
    return UnifiedGroupOf(text.str());
}

Err JoinControlGroup(pid_t pid, const std::string& group) {
    std::string path = "/sys/fs/cgroup" + group + "/cgroup.procs";
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return SystemError("open", path, errno);
    std::string text = std::to_string(pid);
    ssize_t written = ::write(fd, text.data(), text.size());
    int code = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size())) return SystemError("write", path, written < 0 ? code : EIO);
    return {};
}

Result<UniqueFd> DescriptorOf(pid_t pid, int fd) {
    // By number: the C library's header of these two lacks C linkage.
    auto process = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (process < 0) return SystemError("pidfd_open", "", errno);
    auto copy = static_cast<int>(::syscall(SYS_pidfd_getfd, process, fd, 0));
    int code = errno;
    ::close(process);
    if (copy < 0) return SystemError("pidfd_getfd", "", code);
    return UniqueFd(copy);
}

}  // namespace halvorine
