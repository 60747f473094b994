#include "app/ctl_channel.h"

#include <cerrno>
#include <optional>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "app/control_settings.h"
#include "base/options.h"
#include "base/report.h"
#include "config/read_config.h"
#include "tunnel/net/acceptor.h"
#include "tunnel/net/address.h"
#include "tunnel/telemetry/metrics_address.h"

namespace halvorine {

namespace {

// The daemon takes a connection at once, or its backlog is full.
constexpr std::chrono::seconds kConnectLimit{10};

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

}  // namespace

Channel ConnectDaemon(const std::string& configFile, uint32_t daemonUid) {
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
    return Channel{path, std::move(fd).value(), daemonUid, std::nullopt};
}

bool AnswersAsDaemon(const Channel& channel) {
    return channel.sender && (channel.sender->uid == channel.daemonUid || channel.sender->uid == 0);
}

void NoDaemonAnswers(const Channel& channel) {
    Abort(ExitStatus::Refused, options.Mono,
          "The process answering on control socket %s runs as user ID %d, neither root nor user %s: it is no "
          "daemon of this configuration.",
          {channel.path, channel.sender ? static_cast<int>(channel.sender->uid) : -1, currentConfig.User});
}

void TalkFailed(const Channel& channel, const Err& err) {
    Abort(ExitStatus::Refused, options.Mono, "Failed to talk to the daemon on control socket %s.", {channel.path},
          err);
}

void UnexpectedReply(std::string_view asked) {
    Abort(ExitStatus::Refused, options.Mono, "The daemon gave an unexpected reply to the %s request.", {asked});
}

void Send(const Channel& channel, const ControlRequest& request, std::span<const int> fds) {
    if (Err err = SendFrame(channel.fd.get(), EncodeRequest(request), fds, ReplyDeadline())) TalkFailed(channel, err);
}

Frame ReceiveFrameOf(const Channel& channel, uint32_t limit, std::size_t maxFds) {
    Result<Frame> frame = ReceiveFrame(channel.fd.get(), limit, maxFds, ReplyDeadline());
    if (!frame) TalkFailed(channel, frame.err());
    const std::optional<PeerCredentials>& sender = frame.value().sender;
    if (!sender) NoDaemonAnswers(channel);
    if (!channel.sender) channel.sender = sender;
    // One process answers a connection; a frame of another account is none
    // of its.
    if (sender->uid != channel.sender->uid) {
        channel.sender = sender;
        NoDaemonAnswers(channel);
    }
    return std::move(frame).value();
}

ControlReply Receive(const Channel& channel, std::string_view asked) {
    Frame frame = ReceiveFrameOf(channel, kMaxMessageFrame, 0);
    Result<ControlReply> reply = DecodeReply(frame.bytes);
    if (!reply) {
        Abort(ExitStatus::Refused, options.Mono, "The daemon's reply to the %s request is malformed.", {asked},
              reply.err());
    }
    return std::move(reply).value();
}

StatusReply AskStatus(const Channel& channel) {
    Send(channel, StatusRequest{});
    ControlReply reply = Receive(channel, "status");
    if (!std::holds_alternative<StatusReply>(reply)) UnexpectedReply("status");
    return std::get<StatusReply>(std::move(reply));
}

std::vector<UniqueFd> BindNewAddresses(const BindPlan& plan, const StatusReply& status) {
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

}  // namespace halvorine
