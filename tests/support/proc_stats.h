// What /proc shows of a process: open descriptors, threads, resident memory
// and CPU time, for tests that hold the daemon to bounds on its resources.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace halvorine::test {

// A listening TCP socket of the host, IPv4 or IPv6, as /proc/net shows it.
struct ListeningSocket {
    int port = 0;
    int acceptQueue = 0;  // connections waiting to be accepted
    std::string inode;
};
std::vector<ListeningSocket> ListeningSockets();

// Entries of /proc/PID/fd but the pipes to a sanitizer's symbolizer, or -1
// when the process is gone. The sanitizer's runtime starts llvm-symbolizer
// as a child at the first stack it symbolizes, a suppressed report's too,
// and keeps a pipe each way to it until the process ends: those two are the
// runtime's, not the program's.
int OpenDescriptors(pid_t pid);
// Those pipes: 0 before the runtime starts its symbolizer, 2 after.
int SymbolizerDescriptors(pid_t pid);
// Entries of /proc/PID/task, or -1.
int Threads(pid_t pid);
// VmRSS in kilobytes, or -1.
long ResidentKb(pid_t pid);
// User plus system CPU time in clock ticks (sysconf(_SC_CLK_TCK) a second),
// or -1.
long CpuTicks(pid_t pid);

}  // namespace halvorine::test
