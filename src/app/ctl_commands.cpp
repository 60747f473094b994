#include "app/ctl_commands.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <unistd.h>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/control_message.h"
#include "app/control_settings.h"
#include "app/launch.h"
#include "app/reload_plan.h"
#include "app/start_checks.h"
#include "base/console.h"
#include "base/options.h"
#include "base/report.h"
#include "base/secret.h"
#include "config/read_config.h"
#include "system/unix_socket.h"
#include "tunnel/net/acceptor.h"
#include "tunnel/net/address.h"
#include "tunnel/telemetry/metrics_address.h"

namespace halvorine {

namespace {

// The daemon reads a frame within 10 s; its reply may take as long as the
// new tunnels take to build, well inside the 90 s systemd gives a reload.
constexpr std::chrono::seconds kConnectLimit{10};
constexpr std::chrono::seconds kReplyLimit{60};

SteadyTime replyDeadline() { return std::chrono::steady_clock::now() + kReplyLimit; }

// A connection to the daemon's control socket whose peer was checked.
struct Channel {
    std::string path;
    UniqueFd fd;
    uint32_t daemonUid = 0;
};

Channel connectDaemon(const std::string& configFile, uint32_t daemonUid) {
    Result<ControlPlace> place = ControlPlaceOf(currentConfig, configFile);
    if (!place) {
        Abort(ExitStatus::NoDaemon, options.Mono, "No daemon answers for configuration file %s.", {configFile},
              place.err());
    }
    const std::string& path = place.value().path;
    Result<UniqueFd> fd = ConnectUnix(path, std::chrono::steady_clock::now() + kConnectLimit);
    if (!fd) Abort(ExitStatus::NoDaemon, options.Mono, "No daemon answers on control socket %s.", {path}, fd.err());
    Result<PeerCredentials> peer = PeerCredentialsOf(fd.value().get());
    if (!peer) {
        Abort(ExitStatus::Refused, options.Mono, "Failed to check the peer on control socket %s.", {path},
              peer.err());
    }
    // The kernel names the account that made the listening socket: root for
    // one the launcher made or a --foreground run by root holds, the
    // configured user for a daemon's own.
    if (peer.value().uid != daemonUid && peer.value().uid != 0) {
        Abort(ExitStatus::Refused, options.Mono,
              "The control socket %s was made by user ID %d, neither root nor user %s: it is no daemon of this "
              "configuration.",
              {path, peer.value().uid, currentConfig.User});
    }
    // What the peer's credentials cannot tell: which account the process
    // that answers runs as.
    if (Err err = AskSenderOf(fd.value().get())) {
        Abort(ExitStatus::Refused, options.Mono, "Failed to check the peer on control socket %s.", {path}, err);
    }
    return Channel{path, std::move(fd).value(), daemonUid};
}

[[noreturn]] void talkFailed(const Channel& channel, const Err& err) {
    Abort(ExitStatus::Refused, options.Mono, "Failed to talk to the daemon on control socket %s.", {channel.path},
          err);
}

void send(const Channel& channel, const ControlRequest& request, std::span<const int> fds = {}) {
    if (Err err = SendFrame(channel.fd.get(), EncodeRequest(request), fds, replyDeadline())) talkFailed(channel, err);
}

ControlReply receive(const Channel& channel, std::string_view asked) {
    Result<Frame> frame = ReceiveFrame(channel.fd.get(), kMaxMessageFrame, 0, replyDeadline());
    if (!frame) talkFailed(channel, frame.err());
    // Root's own process is a --foreground run by root; a daemon process runs
    // as the configured user. No other may be handed keys.
    const std::optional<PeerCredentials>& sender = frame.value().sender;
    if (!sender || (sender->uid != channel.daemonUid && sender->uid != 0)) {
        Abort(ExitStatus::Refused, options.Mono,
              "The process answering on control socket %s runs as user ID %d, neither root nor user %s: it is no "
              "daemon of this configuration.",
              {channel.path, sender ? static_cast<int>(sender->uid) : -1, currentConfig.User});
    }
    Result<ControlReply> reply = DecodeReply(frame.value().bytes);
    if (!reply) {
        Abort(ExitStatus::Refused, options.Mono, "The daemon's reply to the %s request is malformed.", {asked},
              reply.err());
    }
    return std::move(reply).value();
}

[[noreturn]] void unexpectedReply(std::string_view asked) {
    Abort(ExitStatus::Refused, options.Mono, "The daemon gave an unexpected reply to the %s request.", {asked});
}

StatusReply askStatus(const Channel& channel) {
    send(channel, StatusRequest{});
    ControlReply reply = receive(channel, "status");
    if (!std::holds_alternative<StatusReply>(reply)) unexpectedReply("status");
    return std::get<StatusReply>(std::move(reply));
}

// Listens as the engine does, then keeps only the descriptor for the daemon.
Result<UniqueFd> bindAsEngine(const std::string& host, int32_t port) {
    asio::io_context io{1};
    std::optional<Result<TcpAcceptor>> listening;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { listening = co_await ListenTcp(io.get_executor(), host, port); },
        asio::detached);
    io.run();
    if (!listening->ok()) return listening->error();
    return UniqueFd(listening->value().release());
}

// Binds every address the daemon does not listen on, before anything was
// asked of it: a failure leaves it as it was.
std::vector<UniqueFd> bindNewAddresses(const BindPlan& plan, const StatusReply& status) {
    std::vector<UniqueFd> fds;
    for (size_t i = 0; i < plan.listeners.size(); ++i) {
        const ListenerItem& item = plan.listeners[i];
        std::string address = AddressText(item.address, item.port);
        Result<UniqueFd> fd = bindAsEngine(item.address, item.port);
        if (fd) {
            fds.push_back(std::move(fd).value());
            continue;
        }
        if (fd.err()->code == EADDRINUSE && ListensOnPortElsewhere(status, item.address, item.port)) {
            Abort(ExitStatus::Refused, options.Mono,
                  "Tunnel %s cannot listen on %s while the daemon listens on that port at another address; this "
                  "change needs systemctl restart.",
                  {plan.tunnels[i], address}, fd.err());
        }
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to listen on %s for tunnel %s.",
              {address, plan.tunnels[i]}, fd.err());
    }
    if (plan.metrics) {
        Result<MetricsAddress> metrics = ParseMetricsAddress(*currentConfig.Metrics);  // checked before
        Result<UniqueFd> fd = bindAsEngine(metrics.value().host, metrics.value().port);
        if (!fd) {
            Abort(ExitStatus::HostFailure, options.Mono, "Failed to listen on %s for the metrics.",
                  {*currentConfig.Metrics}, fd.err());
        }
        fds.push_back(std::move(fd).value());
    }
    return fds;
}

[[noreturn]] void refused(const RefusedReply& reply) {
    if (reply.kind == ReloadRefusal::NeedsRestart) {
        Abort(ExitStatus::Refused, options.Mono, "The daemon refused the reload, which needs systemctl restart: %s.",
              {OneLine(reply.reason)});
    }
    Abort(ExitStatus::Refused, options.Mono, "The daemon refused the reload (%s): %s.",
          {RefusalWord(reply.kind), OneLine(reply.reason)});
}

}  // namespace

void RunReload(const CtlCommand& command, const std::string& configFile) {
    // Run by systemd, nobody is there to type a pass phrase.
    LaunchPlan plan = PrepareLaunch(configFile, ::isatty(STDIN_FILENO) == 1);
    WipeOnExit wipeRecord(plan.json);
    CheckEngineSettings();

    Channel channel = connectDaemon(configFile, plan.uid);
    StatusReply status = askStatus(channel);
    BindPlan binds = AddressesToBind(currentConfig, status);
    std::vector<UniqueFd> owned = bindNewAddresses(binds, status);
    std::vector<int> fds;
    for (const UniqueFd& fd : owned) fds.push_back(fd.get());

    send(channel, PrepareRequest{binds.listeners, binds.metrics, command.dryRun}, fds);
    if (Err err = SendFrame(channel.fd.get(), plan.json, {}, replyDeadline())) talkFailed(channel, err);
    Wipe(plan.json);
    ControlReply prepared = receive(channel, "prepare");
    if (const auto* no = std::get_if<RefusedReply>(&prepared)) refused(*no);
    if (!std::holds_alternative<PreparedReply>(prepared)) unexpectedReply("prepare");
    WriteStdout(ChangesText(std::get<PreparedReply>(prepared).changes));
    if (command.dryRun) {
        OutputError(false, 0, options.Mono, "Dry run: the daemon would take the configuration; nothing changed.");
        WriteStdout("\n");
        ExitNow(ExitStatus::Success);
    }

    send(channel, CommitRequest{});
    ControlReply committed = receive(channel, "commit");
    if (const auto* no = std::get_if<RefusedReply>(&committed)) refused(*no);
    if (!std::holds_alternative<CommittedReply>(committed)) unexpectedReply("commit");
    OutputError(false, 0, options.Mono, "Reloaded successfully: configuration generation %d is in force.",
                {std::get<CommittedReply>(committed).generation});
    WriteStdout("\n");
    ExitNow(ExitStatus::Success);
}

void RunStatus(const CtlCommand&, const std::string& configFile) {
    UserIds ids = DaemonUserIds();
    Channel channel = connectDaemon(configFile, ids.uid);
    WriteStdout(StatusText(askStatus(channel)));
    WriteStdout("\n");
    ExitNow(ExitStatus::Success);
}

}  // namespace halvorine
