// What /proc shows of a process: open descriptors, threads, resident memory
// and CPU time, for tests that hold the daemon to bounds on its resources.
#pragma once

#include <sys/types.h>

namespace halvorine::test {

// Entries of /proc/PID/fd, or -1 when the process is gone.
int OpenDescriptors(pid_t pid);
// Entries of /proc/PID/task, or -1.
int Threads(pid_t pid);
// VmRSS in kilobytes, or -1.
long ResidentKb(pid_t pid);
// User plus system CPU time in clock ticks (sysconf(_SC_CLK_TCK) a second),
// or -1.
long CpuTicks(pid_t pid);

}  // namespace halvorine::test
