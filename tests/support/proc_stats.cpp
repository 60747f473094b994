/*
 * Reads the kernel's text tables under /proc and returns plain numbers from them. Each call opens
 * its files anew, so results are snapshots that may differ from one call to the next. The
 * functions that take a pid report -1 when the process's directory or file cannot be read.
 */
#include "support/proc_stats.h"

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>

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

}  // namespace

int OpenDescriptors(pid_t pid) { return entries("/proc/" + std::to_string(pid) + "/fd"); }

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
