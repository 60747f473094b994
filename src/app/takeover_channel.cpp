/*
 * Takes a Unix stream socket named by an environment variable and runs a takeover over it.
 * TakeTakeoverChannel checks the descriptor at start; ReceiveTakeover collects listening sockets
 * frame by frame until the state arrives and ends the exchange; SendTakeover writes one message.
 * CarriedOf and StateOf convert between the message's TakeoverState and the CarriedState inside
 * TakeoverStart. Accepted descriptors are held as plain numbers, so error paths close them
 * explicitly, and encoded texts that can hold keys are wiped after use.
 */
#include "app/takeover_channel.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "base/options.h"
#include "base/report.h"
#include "base/secret.h"

namespace halvorine {

namespace {

// Far more listening sockets than a host gives one process.
constexpr std::size_t kMaxTakenListeners = 65536;

Err checkChannel(int fd) {
    int type = 0;
    socklen_t size = sizeof type;
    sockaddr_storage own{};
    socklen_t ownSize = sizeof own;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownSize) != 0) {
        return SystemError("getsockopt", "", errno);
    }
    // SO_TYPE alone would let a TCP socket pass, hence the family from getsockname.
    if (type != SOCK_STREAM || own.ss_family != AF_UNIX) return MakeError("not a Unix stream socket");
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return SystemError("fcntl", "", errno);
    }
    return {};
}

void closeAll(TakeoverStart& start) {
    for (HandedListener& handed : start.listeners) {
        if (handed.fd >= 0) ::close(handed.fd);
        // The -1 keeps a later close from hitting a number that has been given out again.
        handed.fd = -1;
    }
    if (start.metrics && start.metrics->fd >= 0) ::close(start.metrics->fd);
    start.metrics.reset();
}

void wipeKeys(CarriedState& state) {
    for (CarriedTicketKeys& keys : state.ticketKeys) Wipe(keys.keys);
}

}  // namespace

UniqueFd TakeTakeoverChannel() {
    const char* variable = std::getenv(kTakeoverFdVariable);
    if (variable == nullptr) return {};
    // Copied first, as unsetenv may invalidate the pointer that getenv returned.
    std::string text = variable;
    ::unsetenv(kTakeoverFdVariable);  // NOLINT(concurrency-mt-unsafe): before any thread starts
    int fd = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    Err err;
    // The whole text must be one number: "7" passes, "7x" stops at the x. Numbers 0 to 2 are the
    // standard streams.
    if (ec != std::errc() || end != text.data() + text.size() || fd < 3) {
        err = MakeError(std::string(kTakeoverFdVariable) + " \"" + text + "\" is not a descriptor number from 3");
    } else {
        err = checkChannel(fd);
    }
    if (err) Abort(ExitStatus::HostFailure, options.Mono, "Failed to take takeover channel.", {}, err);
    return UniqueFd(fd);
}

CarriedState CarriedOf(TakeoverState& state) {
    CarriedState carried;
    for (TicketKeyItem& item : state.ticketKeys) {
        // exchange leaves an empty key behind in state.
        carried.ticketKeys.push_back({std::move(item.tunnel), std::exchange(item.key, {})});
    }
    for (TunnelCountsItem& item : state.tunnels) {
        carried.counts.push_back({item.counts, std::move(item.tunnel), item.limitWaits});
    }
    carried.reloadsSucceeded = state.reloadsSucceeded;
    carried.reloadsFailed = state.reloadsFailed;
    carried.generation = state.generation;
    carried.scrapesRefused = state.scrapesRefused;
    carried.logDropped = state.logDropped;
    return carried;
}

// Labels are moved out along with the keys, while the counters are copied, so carried does not
// serve for a second call.
TakeoverState StateOf(CarriedState& carried, int64_t pid) {
    TakeoverState state;
    state.pid = pid;
    state.generation = carried.generation;
    for (CarriedTicketKeys& keys : carried.ticketKeys) {
        state.ticketKeys.push_back({std::move(keys.label), std::exchange(keys.keys, {})});
    }
    for (CarriedCounts& counts : carried.counts) {
        state.tunnels.push_back({counts.counts, std::move(counts.label), counts.limitWaits});
    }
    state.reloadsSucceeded = carried.reloadsSucceeded;
    state.reloadsFailed = carried.reloadsFailed;
    state.scrapesRefused = carried.scrapesRefused;
    state.logDropped = carried.logDropped;
    return state;
}

Result<TakenOver> ReceiveTakeover(int channel, SteadyTime deadline) {
    TakenOver taken;
    // Every error return goes through here. Descriptors of earlier frames are closed by closeAll,
    // those the current frame still holds by their UniqueFd.
    auto fail = [&taken](std::string text) -> Result<TakenOver> {
        closeAll(taken.start);
        wipeKeys(taken.start.state);
        return MakeError(std::move(text));
    };
    for (;;) {
        // Each frame gets the same deadline, so many frames do not lengthen the whole wait.
        Result<Frame> frame = ReceiveFrame(channel, kMaxRecordFrame, kMaxFrameDescriptors, deadline);
        if (!frame) return fail(frame.error().text);
        Result<TakeoverMessage> message = DecodeTakeover(frame.value().bytes);
        // Wiped before the result is looked at, as the bytes can hold ticket keys even when
        // decoding fails.
        Wipe(frame.value().bytes);
        if (!message) return fail(message.error().text);
        if (auto* state = std::get_if<TakeoverState>(&message.value())) {
            if (!frame.value().fds.empty()) return fail("descriptors came with the state");
            taken.pid = state->pid;
            taken.start.state = CarriedOf(*state);
            return taken;
        }
        auto* sockets = std::get_if<SocketsMessage>(&message.value());
        if (sockets == nullptr) return fail("a message out of turn");
        std::vector<UniqueFd>& fds = frame.value().fds;
        // Must precede the loop below, which indexes fds by the listeners announced.
        if (fds.size() != sockets->descriptorCount()) {
            return fail("a sockets frame announces " + std::to_string(sockets->descriptorCount()) +
                        " descriptors and carries " + std::to_string(fds.size()));
        }
        if (sockets->metricsListener && taken.start.metrics) return fail("two sockets for the metrics");
        // Tested before anything is added: 65000 held and 600 announced make 65600, above 65536,
        // and the whole frame is refused.
        if (taken.start.listeners.size() + sockets->listeners.size() > kMaxTakenListeners) {
            return fail("more than " + std::to_string(kMaxTakenListeners) + " listening sockets");
        }
        std::size_t next = 0;
        for (ListenerItem& item : sockets->listeners) {
            taken.start.listeners.push_back({std::move(item.address), item.port, fds[next++].release()});
        }
        // The metrics socket follows the listeners: after two of them it is fds[2].
        if (sockets->metricsListener) taken.start.metrics = HandedListener{"", 0, fds[next].release()};
    }
}

Err SendTakeover(int channel, const TakeoverMessage& message) {
    std::string text = EncodeTakeover(message);
    Err err = SendFrame(channel, text, {}, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // Wiped whether or not the frame went out.
    Wipe(text);
    return err;
}

}  // namespace halvorine
