#include "app/daemon_process.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <sys/resource.h>

#include "app/control_server.h"
#include "app/readiness.h"
#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "base/report.h"
#include "base/secret.h"
#include "config/read_config.h"
#include "tunnel/connection_log.h"
#include "tunnel/supervisor.h"

namespace halvorine {

namespace {

void showPid() {
    int pid = static_cast<int>(::getpid());
    if (options.Mono) WriteStdout(Format("\nHalvorine PID: %d\n", {pid}));
    else WriteStdout(Format("\n\033[38;5;27;1mHalvorine PID: \033[0m\033[38;5;13m%d\033[0m\n", {pid}));
}

// What a tunnel that did not start means for the process: refused custom
// settings end it, as does the failed listen of the last tunnel expected to
// listen; any other failed listen is a warning. activeTunnels counts the
// tunnels still expected to listen.
void reportStartFailure(const Tunnel& tunnel, StartFailure failure, const Error& error,
                        std::atomic<int32_t>& activeTunnels) {
    switch (failure) {
        case StartFailure::ConnectSettings:
            Abort(ExitStatus::Unusable, options.Mono, "Tunnel %s connect settings is invalid.", {tunnel.Name()},
                  error);
        case StartFailure::ListenSettings:
            Abort(ExitStatus::Unusable, options.Mono, "Tunnel %s listen settings is invalid.", {tunnel.Name()},
                  error);
        case StartFailure::Listen: break;
    }
    Warn(options.Mono, "Failed to start tunnel: %s.", {tunnel.Name()}, error);
    if (activeTunnels.fetch_sub(1) == 1) Abort(ExitStatus::HostFailure, options.Mono, "No tunnels were activated.");
}

// Starts the engine with the signals this process handles blocked, so that
// the threads of its loops (and the lookup threads they start) leave them to
// this thread, which alone waits for them. A hang-up blocked there still
// ends a --foreground process: its default action reaches this thread.
std::unique_ptr<RunningTunnels> startWithSignalsBlocked(const Config& config, const StartFailed& failed,
                                                        Reports reports) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGQUIT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    std::unique_ptr<RunningTunnels> running = StartTunnels(config, failed, reports);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return running;
}

// A stray hang-up (kill -HUP, the reflex that reloads other daemons) must
// not end the daemon process and every connection with it.
void ignoreHangUps(asio::signal_set& hangUps) {
    hangUps.async_wait([&hangUps](std::error_code ec, int) {
        if (ec) return;
        Warn(options.Mono, "Ignored the hang-up signal: to reload the configuration, run halvorinectl reload.");
        ignoreHangUps(hangUps);
    });
}

}  // namespace

void RaiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void runDaemon(UniqueFd control) {
    // Before any thread runs: it changes the environment.
    const Readiness readiness = TakeReadiness(options.Daemon);
    // From here on event loops run, which must never wait on a reader of
    // standard error.
    StandardError().startThread(options.Mono);
    if (options.ShowPid) showPid();

    asio::io_context supervisor{1};
    asio::signal_set signals(supervisor, SIGINT, SIGTERM, SIGQUIT);
    asio::signal_set hangUps(supervisor);
    if (options.Daemon) {
        hangUps.add(SIGHUP);
        ignoreHangUps(hangUps);
    }
    // A peer that goes away must fail a write, not end the process. The
    // sockets' own writes pass MSG_NOSIGNAL (Asio's and the TLS streams'),
    // but splice(2) into a socket takes no such flag, and neither do the
    // reports written to an output whose reader has gone.
    (void)std::signal(SIGPIPE, SIG_IGN);  // cannot fail for SIGPIPE
    RaiseOpenFileLimit();

    // Live as long as the process: this function never returns. The
    // settings were checked before.
    const auto tunnelCount = static_cast<int32_t>(Items(currentConfig.Tunnels).size());
    std::atomic<int32_t> activeTunnels{tunnelCount};
    OutputChoices outputs(StandardError());
    // A service manager that waits is told once every tunnel listens or has
    // failed (the last failure ends the process instead), after the success
    // report: the tunnels start listening on their loop after it.
    std::atomic<int32_t> unsettled{tunnelCount};
    const std::function<void()> settled = [&unsettled, &supervisor, &readiness] {
        if (unsettled.fetch_sub(1) != 1) return;
        asio::post(supervisor, [&readiness] { ReportReady(readiness, options.Daemon); });
    };
    const bool notifies = !readiness.notifySocket.empty();
    if (notifies) outputs.silent.listening = outputs.logging.listening = &settled;
    Result<bool> log = LogsConnections(currentConfig.Log);
    Reports reports{options.Mono, outputs.of(log && log.value())};
    std::unique_ptr<RunningTunnels> running = startWithSignalsBlocked(
        currentConfig,
        [&activeTunnels, &settled, notifies](const Tunnel& tunnel, StartFailure failure, const Error& error) {
            reportStartFailure(tunnel, failure, error, activeTunnels);
            if (notifies) settled();
        },
        reports);
    // The engine holds the ticket keys it parsed; the text need not stay.
    if (currentConfig.TicketKeysData) Wipe(*currentConfig.TicketKeysData);
    OutputError(false, 0, options.Mono, "Start successfully.");
    if (notifies && tunnelCount == 0) ReportReady(readiness, options.Daemon);

    // Root's requests are served beside the wait for the signals.
    std::optional<ControlServer> controlServer;
    if (control) {
        controlServer.emplace(supervisor, std::move(control), *running, outputs, currentConfig, options.Mono);
        controlServer->start();
    }

    // The engine runs until the signal that ends the process.
    signals.async_wait([running = std::move(running), &controlServer](std::error_code, int) {
        // A foreground run made its control socket itself.
        if (controlServer && options.Foreground) controlServer->removeSocketFile();
        WriteStdout("\n");
        ExitNow(ExitStatus::Success);
    });
    supervisor.run();
    ExitNow(ExitStatus::Success);  // not reached: the wait for a signal holds the loop
}

}  // namespace halvorine
