#include "tunnel/supervisor.h"

#include <atomic>
#include <csignal>
#include <optional>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <sys/resource.h>

#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "base/report.h"
#include "config/read_config.h"
#include "tunnel/event_loops.h"
#include "tunnel/handshake_limit.h"
#include "tunnel/listener.h"
#include "tunnel/relay.h"

namespace halvorine {

namespace {

void showPid() {
    int pid = static_cast<int>(::getpid());
    if (options.Mono) WriteStdout(Format("\nHalvorine PID: %d\n", {pid}));
    else WriteStdout(Format("\n\033[38;5;27;1mHalvorine PID: \033[0m\033[38;5;13m%d\033[0m\n", {pid}));
}

// Starts the loops with the three signals blocked, so that the threads of the
// loops (and the lookup threads they start) leave them to the supervisor's
// thread, which alone waits for them.
void startLoops(EventLoops& loops) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    loops.start();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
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
    // A peer that goes away must fail a write, not end the process; TLS writes
    // reach the socket without MSG_NOSIGNAL.
    (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
    RaiseOpenFileLimit();

    const auto& tunnels = Items(currentConfig.Tunnels);
    // Lives as long as the listeners: this function never returns.
    std::atomic<int32_t> activeTunnels{static_cast<int32_t>(tunnels.size())};
    EventLoops loops(UsableCores());
    startLoops(loops);
    // With several loops the listeners accept on a loop of their own, which
    // hands each connection to the loops in turn: an accept then never waits
    // behind the handshakes and relays of a busy loop, and every loop gets its
    // share. With one, that would only add a thread hand-off per connection.
    std::optional<EventLoops> accepting;
    if (loops.size() > 1) {
        accepting.emplace(1);
        startLoops(*accepting);
    }
    asio::io_context& listeners = accepting ? accepting->at(0) : loops.at(0);
    for (const Tunnel& tunnel : tunnels) {
        // A limit that is an error ended the process before it came here.
        asio::co_spawn(listeners, initTunnel(tunnel, loops, activeTunnels, HandshakeLimitOf(tunnel.Listen).value()),
                       RethrowUnexpected{});
    }
    OutputError(false, 0, options.Mono, "Start successfully.");

    signals.async_wait([](std::error_code, int) {
        WriteStdout("\n");
        ExitNow(ExitStatus::Success);
    });
    supervisor.run();
    ExitNow(ExitStatus::Success);  // not reached: the wait for a signal holds the loop
}

}  // namespace halvorine
