#include "app/daemon_process.h"

#include <csignal>
#include <memory>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <sys/resource.h>

#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "base/report.h"
#include "tunnel/supervisor.h"

namespace halvorine {

namespace {

void showPid() {
    int pid = static_cast<int>(::getpid());
    if (options.Mono) WriteStdout(Format("\nHalvorine PID: %d\n", {pid}));
    else WriteStdout(Format("\n\033[38;5;27;1mHalvorine PID: \033[0m\033[38;5;13m%d\033[0m\n", {pid}));
}

// Starts the engine with the three signals blocked, so that the threads of
// its loops (and the lookup threads they start) leave them to this thread,
// which alone waits for them.
std::unique_ptr<RunningTunnels> startWithSignalsBlocked() {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    std::unique_ptr<RunningTunnels> running = StartTunnels();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return running;
}

}  // namespace

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void runDaemon() {
    if (options.ShowPid) showPid();

    asio::io_context supervisor{1};
    asio::signal_set signals(supervisor, SIGINT, SIGTERM, SIGQUIT);
    // A peer that goes away must fail a write, not end the process. The
    // sockets' own writes pass MSG_NOSIGNAL (Asio's and the TLS streams'),
    // but splice(2) into a socket takes no such flag, and neither do the
    // reports written to an output whose reader has gone.
    (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
    RaiseOpenFileLimit();

    // Lives as long as the process: this function never returns.
    std::unique_ptr<RunningTunnels> running = startWithSignalsBlocked();
    OutputError(false, 0, options.Mono, "Start successfully.");

    signals.async_wait([](std::error_code, int) {
        WriteStdout("\n");
        ExitNow(ExitStatus::Success);
    });
    supervisor.run();
    ExitNow(ExitStatus::Success);  // not reached: the wait for a signal holds the loop
}

}  // namespace halvorine
