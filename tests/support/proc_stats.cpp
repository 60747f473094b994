#include "support/proc_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace halvorine::test {

std::vector<ListeningSocket> ListeningSockets() {
    std::vector<ListeningSocket> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = local.rfind(':');
            // 0A is the kernel's code for the listening state.
            if (state != "0A" || colon == std::string::npos) continue;
            // Both numbers are hexadecimal. A local address of 0100007F:1F90 gives port 8080, and
            // a queue pair of 00000000:00000003 gives 3, since for a listening socket the second
            // half counts connections awaiting accept.
            sockets.push_back({std::stoi(local.substr(colon + 1), nullptr, 16),
                               std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16), inode});
        }
    }
    return sockets;
}

namespace {

// Leaves out . and .. by their first character. Asked about the calling process's own descriptors,
// the count includes the one opendir holds.
int entries(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// What a descriptor leads to ("pipe:[4711]", a path...), or nothing.
std::string targetOf(const std::string& link) {
    char target[256];
    ssize_t size = readlink(link.c_str(), target, sizeof target);
    return std::string(target, size > 0 ? static_cast<std::size_t>(size) : 0);
}

// What every descriptor of a process leads to, or nothing when it is gone.
std::optional<std::vector<std::string>> descriptorTargets(const std::string& process) {
    const std::string dir = process + "/fd";
    DIR* fds = opendir(dir.c_str());
    if (!fds) return std::nullopt;
    std::vector<std::string> targets;
    while (dirent* entry = readdir(fds)) {
        if (entry->d_name[0] != '.') targets.push_back(targetOf(dir + "/" + entry->d_name));
    }
    closedir(fds);
    return targets;
}

pid_t parentOf(const std::string& process) {
    // One line, read through the stream, which takes the read error of a
    // process that ended meanwhile as a failure (an iterator over its buffer
    // would throw).
    std::ifstream stat(process + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return -1;
    // After the command name in parentheses: the state, then the parent.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

// The pipes that are the standard input and output of the children of pid
// named llvm-symbolizer (the kernel keeps 15 characters of the name, which
// cuts llvm-symbolizer-14 to it too); their standard error is pid's own.
std::set<std::string> symbolizerPipes(pid_t pid) {
    std::set<std::string> pipes;
    DIR* proc = opendir("/proc");
    if (!proc) return pipes;
    while (dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
        const std::string process = std::string("/proc/") + entry->d_name;
        if (parentOf(process) != pid) continue;
        std::ifstream comm(process + "/comm");
        std::string name;
        if (!std::getline(comm, name) || name != "llvm-symbolizer") continue;
        for (const char* fd : {"/fd/0", "/fd/1"}) {
            std::string target = targetOf(process + fd);
            if (target.starts_with("pipe:")) pipes.insert(std::move(target));
        }
    }
    closedir(proc);
    return pipes;
}

// The descriptors of pid that lead to its symbolizer and the others, or
// nothing when it is gone.
std::optional<std::pair<int, int>> descriptorsBySide(pid_t pid) {
    std::optional<std::vector<std::string>> targets = descriptorTargets("/proc/" + std::to_string(pid));
    if (!targets) return std::nullopt;
    const std::set<std::string> symbolizer = symbolizerPipes(pid);
    int toSymbolizer = 0;
    for (const std::string& target : *targets) toSymbolizer += symbolizer.count(target) ? 1 : 0;
    return std::pair<int, int>{static_cast<int>(targets->size()) - toSymbolizer, toSymbolizer};
}

}  // namespace

int OpenDescriptors(pid_t pid) {
    std::optional<std::pair<int, int>> sides = descriptorsBySide(pid);
    return sides ? sides->first : -1;
}

int SymbolizerDescriptors(pid_t pid) {
    std::optional<std::pair<int, int>> sides = descriptorsBySide(pid);
    return sides ? sides->second : -1;
}

int Threads(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/task"); }

long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // stol skips the blanks before the number and stops at the unit after it.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold blanks; the fields after it
    // are fixed: utime and stime are the 12th and 13th.
    auto close = text.rfind(')');
    if (close == std::string::npos) return -1;
    // Skipping the parenthesis and the blank after it makes the process state field number 1.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12) utime = std::stol(field);
        if (i == 13) stime = std::stol(field);
    }
    return utime + stime;
}

}  // namespace halvorine::test
