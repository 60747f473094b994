// What both ways of halvorinectl's reload share: the conversation with the
// daemon on its control socket, whose every failure is an abort with the
// command's status, and the addresses bound as root for the daemon.
#pragma once

#include <chrono>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/control_message.h"
#include "app/reload_plan.h"
#include "system/unique_fd.h"
#include "system/unix_socket.h"

namespace halvorine {

// The daemon's reply may take as long as the new tunnels take to build,
// well inside the 90 s systemd gives a reload.
inline constexpr std::chrono::seconds kReplyLimit{60};

inline SteadyTime ReplyDeadline() { return std::chrono::steady_clock::now() + kReplyLimit; }

// A connection to the daemon's control socket whose peer was checked.
struct Channel {
    std::string path;
    UniqueFd fd;
    uint32_t daemonUid = 0;
    // The process that sent the first reply: every later one must come from
    // the same account.
    mutable std::optional<PeerCredentials> sender;
};

// Connects to the control socket of currentConfig read from configFile, and
// takes its peer only when it is root or daemonUid.
Channel ConnectDaemon(const std::string& configFile, uint32_t daemonUid);

// Whether the process answering runs as root (a --foreground run by root)
// or daemonUid: only such a process may be handed keys.
bool AnswersAsDaemon(const Channel& channel);

// The abort of a channel whose answering process may not be handed keys.
[[noreturn]] void NoDaemonAnswers(const Channel& channel);

[[noreturn]] void TalkFailed(const Channel& channel, const Err& err);
[[noreturn]] void UnexpectedReply(std::string_view asked);

void Send(const Channel& channel, const ControlRequest& request, std::span<const int> fds = {});
// The next reply, asked naming the request in the abort of a malformed one.
ControlReply Receive(const Channel& channel, std::string_view asked);
// The next frame, descriptors and all (at most maxFds).
Frame ReceiveFrameOf(const Channel& channel, uint32_t limit, std::size_t maxFds);

StatusReply AskStatus(const Channel& channel);

// Listening sockets for every address of plan, bound as the engine listens,
// before anything was asked of the daemon: a failure is an abort that leaves
// it as it was.
std::vector<UniqueFd> BindNewAddresses(const BindPlan& plan, const StatusReply& status);

}  // namespace halvorine
