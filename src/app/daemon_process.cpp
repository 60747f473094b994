#include "app/daemon_process.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <sys/resource.h>

#include "app/control_server.h"
#include "app/control_settings.h"
#include "app/readiness.h"
#include "app/takeover_channel.h"
#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "base/report.h"
#include "base/secret.h"
#include "config/read_config.h"
#include "tunnel/connection_log.h"
#include "tunnel/net/rethrow_unexpected.h"
#include "tunnel/supervisor.h"
#include "tunnel/takeover.h"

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
                                                        Reports reports, TakeoverStart* takeover) {
    sigset_t stop, previous;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGQUIT);
    sigaddset(&stop, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop, &previous);
    std::unique_ptr<RunningTunnels> running = StartTunnels(config, failed, reports, takeover);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return running;
}

// The drain of a retired daemon: it ends once its last connection did, or
// soon after its drain limit ended them all (a connection that is still
// handshaking has nothing to lose).
asio::awaitable<void> exitWhenDrained(const RunningTunnels& engine, std::chrono::steady_clock::time_point by) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (OpenConnections(engine) == 0 || std::chrono::steady_clock::now() >= by) ExitNow(ExitStatus::Success);
        timer.expires_after(std::chrono::milliseconds(50));
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
}

// Until halvorinectl confirms the takeover, the new daemon lives only as
// long as the channel: a command killed half way leaves no daemon behind.
asio::awaitable<void> watchTakeover(asio::posix::stream_descriptor& channel, const bool& readySent,
                                    std::function<void()> confirmed) {
    FrameReader reader(kMaxMessageFrame, 0);
    for (;;) {
        Result<bool> whole = reader.readAvailable(channel.native_handle());
        if (whole && whole.value()) {
            Frame frame = reader.take();
            Result<TakeoverMessage> message = DecodeTakeover(frame.bytes);
            if (message && readySent && std::holds_alternative<ConfirmedMessage>(message.value())) {
                confirmed();
                co_return;
            }
            break;
        }
        if (!whole) break;
        std::error_code ec;
        co_await channel.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    Warn(options.Mono, "The takeover was not confirmed: the daemon ends.");
    ExitNow(ExitStatus::HostFailure);
}

// Whether the process of pid lives (another account's included).
bool alive(int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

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
    UniqueFd channel = TakeTakeoverChannel();
    std::optional<TakenOver> takenOver;
    if (channel) {
        Result<TakenOver> taken =
            ReceiveTakeover(channel.get(), std::chrono::steady_clock::now() + kTakeoverReceiveLimit);
        if (!taken) {
            const TakeoverMessage failed = FailedMessage{"the takeover's sockets and state: " + taken.error().text};
            (void)SendTakeover(channel.get(), failed);
            Abort(ExitStatus::HostFailure, options.Mono, "Failed to take over.", {}, taken.error());
        }
        takenOver = std::move(taken).value();
        StandardError().carryDropped(takenOver->start.state.logDropped);
    }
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
    // A takeover's daemon names itself the service manager's main process
    // as soon as it listens, before the old one may retire and end (which
    // without a main process would stop the service), and says so on the
    // channel.
    bool readySent = false;
    const int takeoverChannel = channel.get();
    const std::function<void()> ready = [&readiness, takeoverChannel, &readySent] {
        ReportReady(readiness, options.Daemon);
        if (takeoverChannel < 0) return;
        const TakeoverMessage message = ReadyMessage{};
        if (Err err = SendTakeover(takeoverChannel, message)) {
            Warn(options.Mono, "The takeover was not confirmed: the daemon ends.", {}, err);
            ExitNow(ExitStatus::HostFailure);
        }
        readySent = true;
    };
    const std::function<void()> settled = [&unsettled, &supervisor, &ready] {
        if (unsettled.fetch_sub(1) != 1) return;
        asio::post(supervisor, ready);
    };
    const bool notifies = !readiness.notifySocket.empty() || channel;
    if (notifies) outputs.silent.listening = outputs.logging.listening = &settled;
    Result<bool> log = LogsConnections(currentConfig.Log);
    Reports reports{options.Mono, outputs.of(log && log.value())};
    std::unique_ptr<RunningTunnels> running = startWithSignalsBlocked(
        currentConfig,
        [&activeTunnels, &settled, notifies, takeoverChannel](const Tunnel& tunnel, StartFailure failure,
                                                              const Error& error) {
            // A takeover starts every tunnel, or none: the old daemon goes on.
            if (takeoverChannel >= 0) {
                const TakeoverMessage failed = FailedMessage{"tunnel " + tunnel.Name() + ": " + error.text};
                (void)SendTakeover(takeoverChannel, failed);
                Abort(ExitStatus::HostFailure, options.Mono, "Failed to start tunnel: %s.", {tunnel.Name()}, error);
            }
            reportStartFailure(tunnel, failure, error, activeTunnels);
            if (notifies) settled();
        },
        reports, takenOver ? &takenOver->start : nullptr);
    // The engine holds the ticket keys it parsed; the text need not stay.
    if (currentConfig.TicketKeysData) Wipe(*currentConfig.TicketKeysData);
    OutputError(false, 0, options.Mono, "Start successfully.");
    if (notifies && tunnelCount == 0) asio::post(supervisor, ready);

    std::optional<asio::posix::stream_descriptor> watched;
    TakeoverHooks hooks;
    bool retired = false;
    const std::chrono::seconds drainLimit = DrainLimitOf(currentConfig).value();
    hooks.retired = [&supervisor, &running, &retired, drainLimit] {
        retired = true;
        asio::co_spawn(supervisor,
                       exitWhenDrained(*running, std::chrono::steady_clock::now() + drainLimit +
                                                     std::chrono::milliseconds(500)),
                       RethrowUnexpected{});
    };
    if (takenOver) {
        hooks.tookOver = true;
        hooks.draining = [pid = takenOver->pid]() -> std::optional<int64_t> {
            if (alive(pid)) return pid;
            return std::nullopt;
        };
        watched.emplace(supervisor, channel.release());
        std::function<void()> confirmed = [&watched] {
            std::error_code ignored;
            watched->close(ignored);
        };
        asio::co_spawn(supervisor, watchTakeover(*watched, readySent, std::move(confirmed)), RethrowUnexpected{});
    }

    // Root's requests are served beside the wait for the signals.
    std::optional<ControlServer> controlServer;
    if (control) {
        controlServer.emplace(supervisor, std::move(control), *running, outputs, currentConfig, options.Mono,
                              ControlLimits{}, hooks);
        controlServer->start();
    }

    // The engine runs until the signal that ends the process.
    // A retired daemon ends its connections first, as its drain limit would.
    signals.async_wait([&running, &controlServer, &retired, &supervisor](std::error_code, int) {
        if (retired) {
            DrainNow(*running);
            asio::co_spawn(supervisor,
                           exitWhenDrained(*running, std::chrono::steady_clock::now() + std::chrono::milliseconds(500)),
                           RethrowUnexpected{});
            return;
        }
        // A foreground run made its control socket itself.
        if (controlServer && options.Foreground) controlServer->removeSocketFile();
        WriteStdout("\n");
        ExitNow(ExitStatus::Success);
    });
    supervisor.run();
    ExitNow(ExitStatus::Success);  // not reached: the wait for a signal holds the loop
}

}  // namespace halvorine
