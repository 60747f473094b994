// Readiness under a service manager that waits for it (systemd's
// Type=notify): the process that runs the tunnels says when they run, and a
// launcher waits for its daemon process to say so before it exits. Without
// NOTIFY_SOCKET none of this happens.
#pragma once

#include <string>
#include <sys/types.h>

#include "system/procattr.h"

namespace halvorine {

struct Readiness {
    std::string notifySocket;  // empty: nobody waits
    int readyFd = -1;          // the launcher's pipe (daemon process), or -1
};

// Takes NOTIFY_SOCKET, and in the daemon process HALVORINE_READY_FD, out of
// the environment, so that nothing this process starts gets them. Called
// before any thread runs.
Readiness TakeReadiness(bool daemon);

// After "Start successfully.". The daemon process names itself as the main
// process (the launcher, which systemd started, is about to exit) before it
// tells the launcher; a --foreground process is the main process already.
void ReportReady(const Readiness& readiness, bool daemon);

struct ReadyPipe {
    int reader = -1;  // -1: nobody waits
    int writer = -1;  // the daemon process's end, passed to it
};

// Only when NOTIFY_SOCKET is set: a pipe whose writing end is appended to
// attr's passed descriptors, HALVORINE_READY_FD naming it for the daemon
// process. A pipe that cannot be made is an abort.
ReadyPipe PassReadyPipe(ProcAttr& attr);

// Once the daemon process started: returns when it reports its tunnels
// running (at once when nobody waits); if it ends first, ends the launcher
// with the daemon's exit status.
void AwaitReady(const ReadyPipe& pipe, pid_t daemon);

}  // namespace halvorine
