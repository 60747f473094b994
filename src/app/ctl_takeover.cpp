#include "app/ctl_takeover.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <openssl/crypto.h>

#include "app/control_socket.h"
#include "base/console.h"
#include "base/format.h"
#include "base/options.h"
#include "base/report.h"
#include "base/secret.h"
#include "base/version.h"
#include "config/read_config.h"
#include "system/child_process.h"
#include "system/host_lookups.h"
#include "system/process_program.h"
#include "system/procattr.h"
#include "system/service_group.h"
#include "system/temp_file.h"
#include "tunnel/net/address.h"
#include "tunnel/net/lookup.h"
#include "tunnel/telemetry/metrics_address.h"

namespace halvorine {

namespace {

// A new daemon that does not listen on every tunnel by then is taken to hang.
constexpr std::chrono::seconds kReadyLimit{30};
// A draining daemon told to end its connections ends them at once; one that
// does not within this time is killed.
constexpr std::chrono::seconds kDrainedLimit{10};

std::string programIn(const std::string& dir) { return dir + "/halvorine"; }

// ---------------------------------------------------------------------------
// What the old daemon hands

struct Handed {
    HandoverReply reply;
    std::vector<UniqueFd> fds;  // as the reply announces them
    TakeoverState state;        // keys inside: wiped when it goes
    Handed() = default;
    Handed(const Handed&) = delete;
    Handed& operator=(const Handed&) = delete;
    ~Handed() {
        for (TicketKeyItem& key : state.ticketKeys) Wipe(key.key);
    }
};

[[noreturn]] void malformedHandover(const Err& err) {
    Abort(ExitStatus::Refused, options.Mono, "The daemon's reply to the %s request is malformed.", {"handover"}, err);
}

void askHandover(const Channel& channel, const StatusReply& status, Handed& handed) {
    Send(channel, HandoverRequest{});
    Frame frame = ReceiveFrameOf(channel, kMaxMessageFrame, kMaxHandedListeners + 1);
    Result<ControlReply> reply = DecodeReply(frame.bytes);
    if (!reply) malformedHandover(reply.err());
    if (const auto* no = std::get_if<RefusedReply>(&reply.value())) {
        Abort(ExitStatus::Refused, options.Mono, "The daemon refused the takeover (%s): %s.",
              {RefusalWord(no->kind), OneLine(no->reason)});
    }
    if (!std::holds_alternative<HandoverReply>(reply.value())) UnexpectedReply("handover");
    handed.reply = std::get<HandoverReply>(std::move(reply).value());
    handed.fds = std::move(frame.fds);
    if (!handed.reply.control) malformedHandover(MakeError("it hands no control socket"));
    if (handed.fds.size() != handed.reply.descriptorCount()) {
        malformedHandover(MakeError(Format("it carries %d descriptors for %d",
                                           {handed.fds.size(), handed.reply.descriptorCount()})));
    }
    Frame stateFrame = ReceiveFrameOf(channel, kMaxRecordFrame, 0);
    Result<TakeoverMessage> state = DecodeTakeover(stateFrame.bytes);
    Wipe(stateFrame.bytes);
    if (!state) malformedHandover(state.err());
    if (!std::holds_alternative<TakeoverState>(state.value())) malformedHandover(MakeError("no state follows it"));
    handed.state = std::get<TakeoverState>(std::move(state).value());
    if (handed.state.pid != status.pid) {
        malformedHandover(
            MakeError(Format("its state names process %d, the status %d", {handed.state.pid, status.pid})));
    }
}

// ---------------------------------------------------------------------------
// The checks of every handed socket

SocketFacts factsOf(int fd) {
    SocketFacts facts;
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) == 0) facts.listening = value != 0;
    size = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) == 0) facts.type = value;
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return facts;
    char text[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        facts.bound = SocketAddress{AF_INET, text, ntohs(in->sin_port)};
    } else if (bound.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        facts.bound = SocketAddress{AF_INET6, text, ntohs(in6->sin6_port)};
    } else {
        facts.bound.family = bound.ss_family;
    }
    return facts;
}

// The address ListenTcp binds for a host name: its first IPv4 address, or
// its first address when it has none.
Result<SocketAddress> resolveListen(const std::string& host, int32_t port) {
    if (host.empty()) return SocketAddress{0, "", port};
    asio::io_context io{1};
    std::optional<Result<Addresses>> found;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { found = co_await LookupHost(io.get_executor(), host, std::nullopt); },
        asio::detached);
    io.run();
    if (!found->ok()) return found->error();
    const Addresses& all = found->value();
    if (all.empty()) return MakeError("no address");
    auto chosen = std::find_if(all.begin(), all.end(), [](const asio::ip::address& a) { return a.is_v4(); });
    if (chosen == all.end()) chosen = all.begin();
    return SocketAddress{chosen->is_v4() ? AF_INET : AF_INET6, chosen->to_string(), port};
}

[[noreturn]] void badSocket(const Err& err) {
    Abort(ExitStatus::Refused, options.Mono, "A socket the daemon handed over cannot be taken.", {}, err);
}

void checkListener(int fd, const std::string& host, int32_t port) {
    std::string text = AddressText(host, port);
    Result<SocketAddress> resolved = resolveListen(host, port);
    if (!resolved) badSocket(MakeError(Format("%s does not resolve: %s", {text, resolved.err()->text})));
    if (Err err = CheckHandedListener(factsOf(fd), ListenAddresses(host, resolved.value()), text)) badSocket(err);
}

// The listening sockets of the new record, in the order of its addresses
// and the metrics one last: the old daemon's where it listens on the same
// address, bound here for the others.
struct NewSockets {
    SocketsMessage message;
    std::vector<UniqueFd> fds;
};

NewSockets socketsFor(Handed& handed, const StatusReply& status) {
    // What the old daemon hands, in the form of a status.
    StatusReply served;
    for (const ListenerItem& item : handed.reply.listeners) {
        served.tunnels.push_back(TunnelStatusItem{"", item.address, item.port, true, 0});
    }
    if (handed.reply.metricsListener) served.metrics = status.metrics;
    const BindPlan all = AddressesToBind(currentConfig, StatusReply{});
    const BindPlan fresh = AddressesToBind(currentConfig, served);
    std::vector<UniqueFd> bound = BindNewAddresses(fresh, status);

    NewSockets out;
    size_t next = 0;
    for (const ListenerItem& item : all.listeners) {
        out.message.listeners.push_back(item);
        auto at = std::find(handed.reply.listeners.begin(), handed.reply.listeners.end(), item);
        if (at == handed.reply.listeners.end()) {
            out.fds.push_back(std::move(bound[next++]));
            continue;
        }
        UniqueFd& fd = handed.fds[static_cast<size_t>(at - handed.reply.listeners.begin())];
        checkListener(fd.get(), item.address, item.port);
        out.fds.push_back(std::move(fd));
    }
    if (currentConfig.Metrics) {
        out.message.metricsListener = true;
        if (fresh.metrics) {
            out.fds.push_back(std::move(bound[next]));
        } else {
            Result<MetricsAddress> metrics = ParseMetricsAddress(*currentConfig.Metrics);  // checked before
            UniqueFd& fd = handed.fds[handed.reply.listeners.size()];
            checkListener(fd.get(), metrics.value().host, metrics.value().port);
            out.fds.push_back(std::move(fd));
        }
    }
    return out;
}

UniqueFd& handedControl(Handed& handed) {
    UniqueFd& control = handed.fds.back();
    if (Err err = CheckListeningUnix(control.get())) {
        badSocket(MakeError("the control socket handed is none: " + err->text));
    }
    return control;
}

// ---------------------------------------------------------------------------
// A daemon that still drains from an earlier takeover

}  // namespace

bool RunsHalvorine(int64_t pid) {
    // Also when an upgrade replaced the file it runs.
    Result<RunningProgram> program = RunningProgramOf(static_cast<pid_t>(pid));
    if (!program) return false;
    const std::string& path = program.value().path;
    return path.substr(path.rfind('/') + 1) == "halvorine";
}

namespace {

// A zombie waits for its parent only: it serves nothing.
bool gone(int64_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

bool waitGone(int64_t pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Never a third process: the one that drains ends its connections first.
void endDraining(const StatusReply& status) {
    if (!status.draining || gone(*status.draining) || !RunsHalvorine(*status.draining)) return;
    const auto pid = static_cast<pid_t>(*status.draining);
    ::kill(pid, SIGTERM);
    if (waitGone(pid, kDrainedLimit)) return;
    ::kill(pid, SIGKILL);
    if (waitGone(pid, kDrainedLimit)) return;
    Abort(ExitStatus::Refused, options.Mono, "The daemon process %d that drains from an earlier takeover does not end.",
          {static_cast<int>(pid)});
}

// ---------------------------------------------------------------------------
// The new daemon

struct NewDaemon {
    pid_t pid = 0;
    std::string file;  // the hand-off file, until it removes it
    UniqueFd channel;  // halvorinectl's end of the takeover channel
};

// Ends and reaps the new daemon, and removes its hand-off file if it did
// not: nothing of it stays. One that said it failed exits with its abort,
// which it is given a moment to write.
void endNew(NewDaemon& daemon, int* status = nullptr, std::chrono::milliseconds grace = {}) {
    int got = 0;
    std::optional<int> ended;
    for (auto until = std::chrono::steady_clock::now() + grace; !ended;) {
        pid_t pid = ::waitpid(daemon.pid, &got, WNOHANG);
        if (pid == daemon.pid || (pid < 0 && errno != EINTR)) ended = got;
        else if (std::chrono::steady_clock::now() >= until) break;
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(daemon.pid, SIGKILL);
        (void)WaitForChild(daemon.pid, &got);
    }
    if (status) *status = got;
    if (::access(daemon.file.c_str(), F_OK) == 0) (void)DeleteTempFiles(daemon.file);
}

[[noreturn]] void newFailed(NewDaemon& daemon, std::string_view format, FormatArgs args = {},
                            Err err = {}) {
    endNew(daemon);
    Abort(ExitStatus::Refused, options.Mono, format, args, err);
}

// Where the new daemon goes. Its standard descriptors are the old one's, so
// that the log goes on where it went (the same journal stream, the same
// file) and a caller reading this command's output through a pipe sees it
// end with the command, not with the new daemon; where a descriptor cannot
// be copied, it keeps this command's. When this command runs outside the old
// daemon's service (a package upgrade, an administrator's shell), also its
// control group, so that the service manager takes the new process's
// MAINPID= and stops it with the unit, and its notification socket. Empty
// group: no other group.
struct ServicePlace {
    std::string group;
    std::array<UniqueFd, 3> standard;  // the old daemon's descriptors 0, 1 and 2
};

ServicePlace servicePlaceOf(int64_t oldPid) {
    ServicePlace place;
    const auto old = static_cast<pid_t>(oldPid);
    for (int fd = 0; fd < 3; ++fd) {
        if (Result<UniqueFd> copy = DescriptorOf(old, fd)) place.standard[static_cast<size_t>(fd)] = std::move(copy).value();
    }
    const char* notify = std::getenv("NOTIFY_SOCKET");
    if (notify != nullptr && *notify != '\0') return place;  // run by the service manager, in the service
    std::string group = ControlGroupOf(old);
    if (IsServiceGroup(group) && group != ControlGroupOf(::getpid())) place.group = std::move(group);
    return place;
}

// Runs start with the place's descriptors as this process's 0, 1 and 2,
// which StartProcess passes on; this process's own come back after.
template <class Start>
auto withStandardOf(const ServicePlace& place, Start start) {
    (void)std::fflush(nullptr);
    std::array<UniqueFd, 3> saved;
    for (int fd = 0; fd < 3; ++fd) {
        const UniqueFd& theirs = place.standard[static_cast<size_t>(fd)];
        if (!theirs) continue;
        saved[static_cast<size_t>(fd)] = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
        ::dup2(theirs.get(), fd);
    }
    auto started = start();
    for (int fd = 0; fd < 3; ++fd) {
        if (saved[static_cast<size_t>(fd)]) ::dup2(saved[static_cast<size_t>(fd)].get(), fd);
    }
    return started;
}

NewDaemon startNew(const LaunchPlan& plan, const std::string& argv0, int control, int64_t oldPid) {
    Result<std::string> dir = ExecDir(argv0);
    if (!dir) Abort(ExitStatus::HostFailure, options.Mono, "Failed to fetch halvorine exectable path.", {}, dir.err());
    const std::string program = programIn(dir.value());
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to start daemon process.", {},
              SystemError("socketpair", "", errno));
    }
    UniqueFd mine(ends[0]);
    UniqueFd theirs(ends[1]);
    TempFileResult file = CreateTempByData(plan.json, 0600, plan.uid, plan.gid, "halvorine-");
    if (file.err) {
        if (!file.path.empty()) (void)DeleteTempFiles(file.path);
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to create temporary file.", {}, file.err);
    }
    ProcAttr attr{plan.uid, plan.gid, geteuid() == 0, true, {control, theirs.get()}};
    const ServicePlace place = servicePlaceOf(oldPid);
    // halvorinectl runs one thread.
    ::setenv(kControlFdVariable, "3", 1);   // NOLINT(concurrency-mt-unsafe)
    ::setenv(kTakeoverFdVariable, "4", 1);  // NOLINT(concurrency-mt-unsafe)
    if (!place.group.empty()) ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);  // NOLINT(concurrency-mt-unsafe)
    Result<pid_t> pid = withStandardOf(
        place, [&] { return StartProcess(program, DaemonArguments(program, file.path, options), attr); });
    if (!pid) {
        (void)DeleteTempFiles(file.path);
        Abort(ExitStatus::HostFailure, options.Mono, "Failed to start daemon process.", {}, pid.err());
    }
    NewDaemon daemon{pid.value(), file.path, std::move(mine)};
    // Before it gets its sockets: it tells the service manager only once it
    // listens on them.
    if (!place.group.empty()) {
        if (Err err = JoinControlGroup(daemon.pid, place.group)) {
            endNew(daemon);
            Abort(ExitStatus::HostFailure, options.Mono, "Failed to move the new daemon process into %s.",
                  {place.group}, err);
        }
    }
    return daemon;
}

// Sends the sockets, at most a frame's worth at a time, then the state; false
// when the new daemon went away meanwhile, which its reply then tells.
bool handTo(const NewDaemon& daemon, const NewSockets& sockets, Handed& handed, SteadyTime deadline) {
    std::vector<int> fds;
    for (const UniqueFd& fd : sockets.fds) fds.push_back(fd.get());
    const std::vector<ListenerItem>& listeners = sockets.message.listeners;
    size_t at = 0;
    do {
        const size_t take = std::min(kMaxFrameDescriptors, fds.size() - at);
        const size_t listenersHere = std::min(take, listeners.size() - std::min(at, listeners.size()));
        SocketsMessage part;
        part.listeners.assign(listeners.begin() + static_cast<std::ptrdiff_t>(at),
                              listeners.begin() + static_cast<std::ptrdiff_t>(at + listenersHere));
        // The metrics socket comes last, after every listener.
        part.metricsListener = take > listenersHere;
        if (SendFrame(daemon.channel.get(), EncodeTakeover(part), std::span<const int>(fds.data() + at, take),
                      deadline)) {
            return false;
        }
        at += take;
    } while (at < fds.size());
    std::string state = EncodeTakeover(handed.state);
    Err err = SendFrame(daemon.channel.get(), state, {}, deadline);
    Wipe(state);
    return !err;
}

std::string endText(int status) {
    if (WIFEXITED(status)) return Format("exit status %d", {WEXITSTATUS(status)});
    if (WIFSIGNALED(status)) return Format("signal %d", {WTERMSIG(status)});
    return "ended";
}

// The new daemon's word: ready, or else the abort of the takeover, the new
// daemon ended.
void awaitReady(NewDaemon& daemon, SteadyTime deadline) {
    const int pid = static_cast<int>(daemon.pid);
    Result<Frame> frame = ReceiveFrame(daemon.channel.get(), kMaxMessageFrame, 0, deadline);
    if (!frame) {
        if (frame.err()->code == ETIMEDOUT) {
            newFailed(daemon, "The new daemon process %d was not ready within %d seconds.",
                      {pid, static_cast<int>(kReadyLimit.count())});
        }
        int status = 0;
        endNew(daemon, &status);
        Abort(ExitStatus::Refused, options.Mono, "The new daemon process %d ended before it was ready (%s).",
              {pid, endText(status)});
    }
    Result<TakeoverMessage> message = DecodeTakeover(frame.value().bytes);
    if (!message) newFailed(daemon, "The new daemon process %d gave a malformed reply.", {pid}, message.err());
    if (const auto* failed = std::get_if<FailedMessage>(&message.value())) {
        endNew(daemon, nullptr, std::chrono::seconds(1));
        Abort(ExitStatus::Refused, options.Mono, "The new daemon process %d failed to take over: %s.",
              {pid, OneLine(failed->reason)});
    }
    if (!std::holds_alternative<ReadyMessage>(message.value())) {
        newFailed(daemon, "The new daemon process %d gave an unexpected reply.", {pid});
    }
}

void blockEndingSignals(bool block) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) sigaddset(&set, sig);
    ::pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

// The old daemon's ids, as the kernel tells them: "Uid:" and "Gid:" lines.
std::optional<std::pair<uint32_t, uint32_t>> idsOf(int64_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::optional<uint32_t> uid, gid;
    for (std::string line; std::getline(file, line);) {
        std::istringstream fields(line);
        std::string key;
        uint32_t real = 0;
        if (!(fields >> key >> real)) continue;
        if (key == "Uid:") uid = real;
        if (key == "Gid:") gid = real;
    }
    if (!uid || !gid) return std::nullopt;
    return std::pair{*uid, *gid};
}

}  // namespace

ProgramBuild InstalledBuild(const std::string& argv0) {
    Result<std::string> dir = ExecDir(argv0);
    return ProgramBuild{std::string(kVersionText), OpenSSL_version(OPENSSL_VERSION),
                        dir ? programIn(dir.value()) : ""};
}

bool RunsAnotherBuild(const Channel& channel, const ProgramBuild& installed) {
    if (!channel.sender || installed.program.empty()) return false;
    const pid_t pid = channel.sender->pid;
    std::optional<FileIdentity> running, onDisk;
    if (Result<RunningProgram> program = RunningProgramOf(pid)) running = program.value().file;
    if (Result<FileIdentity> file = FileIdentityOf(installed.program)) onDisk = file.value();
    return AnotherBuild(running, onDisk, [&]() -> std::optional<bool> {
        Result<bool> same = RunsBytesOf(pid, installed.program);
        if (!same) return std::nullopt;
        return same.value();
    });
}

bool AccountChanges(const LaunchPlan& plan, int64_t pid) {
    std::optional<std::pair<uint32_t, uint32_t>> ids = idsOf(pid);
    return ids && (ids->first != plan.uid || ids->second != plan.gid);
}

void RunTakeover(const CtlCommand& command, const std::string& argv0, LaunchPlan& plan, const Channel& channel,
                 const StatusReply& status) {
    Handed handed;
    askHandover(channel, status, handed);
    NewSockets sockets = socketsFor(handed, status);
    UniqueFd& control = handedControl(handed);
    if (command.dryRun) {
        OutputError(false, 0, options.Mono, "Dry run: a new daemon process would take over; nothing changed.");
        WriteStdout("\n");
        ExitNow(ExitStatus::Success);
    }
    endDraining(status);

    const SteadyTime deadline = std::chrono::steady_clock::now() + kReadyLimit;
    NewDaemon daemon = startNew(plan, argv0, control.get(), status.pid);
    // No write of this process may end it while the new daemon runs, which
    // starts with the signal's default action as the launcher's does.
    (void)std::signal(SIGPIPE, SIG_IGN);
    Wipe(plan.json);
    control.reset();
    (void)handTo(daemon, sockets, handed, deadline);
    sockets.fds.clear();
    awaitReady(daemon, deadline);

    // From retire to confirmed the old daemon no longer accepts and the new
    // one would end with this process: nothing but SIGKILL may come between.
    blockEndingSignals(true);
    const int pid = static_cast<int>(daemon.pid);
    if (Err err = SendFrame(channel.fd.get(), EncodeRequest(RetireRequest{}), {}, ReplyDeadline())) {
        newFailed(daemon, "Failed to talk to the daemon on control socket %s.", {channel.path}, err);
    }
    Result<Frame> retired = ReceiveFrame(channel.fd.get(), kMaxMessageFrame, 0, ReplyDeadline());
    Result<ControlReply> reply = retired ? DecodeReply(retired.value().bytes) : Result<ControlReply>(retired.error());
    if (!reply || !std::holds_alternative<RetiredReply>(reply.value())) {
        // Whether it still accepts is unknown; the new daemon holds the same
        // sockets, so it is kept rather than risk that none serves them.
        (void)SendFrame(daemon.channel.get(), EncodeTakeover(ConfirmedMessage{}), {}, ReplyDeadline());
        Abort(ExitStatus::Refused, options.Mono,
              "The daemon did not confirm that it retired; the new daemon process %d serves beside it.", {pid},
              reply ? Err() : reply.err());
    }
    if (Err err = SendFrame(daemon.channel.get(), EncodeTakeover(ConfirmedMessage{}), {}, ReplyDeadline())) {
        Abort(ExitStatus::Refused, options.Mono, "Failed to confirm the takeover to the new daemon process %d.", {pid},
              err);
    }
    blockEndingSignals(false);
    OutputError(false, 0, options.Mono, "Took over successfully: daemon process %d is in force.", {pid});
    WriteStdout("\n");
    ExitNow(ExitStatus::Success);
}

}  // namespace halvorine
