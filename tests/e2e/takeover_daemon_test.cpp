// The daemon's side of a takeover through the real binary, the test playing
// halvorinectl: the old daemon hands its sockets and state and retires, the
// new one starts on them and says ready; a new daemon whose channel closes
// before it is confirmed ends, and one handed hostile frames says why and
// ends, the old one serving on in every case.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/control_message.h"
#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/notify_receiver.h"
#include "support/run_binary.h"
#include "system/unix_socket.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

SteadyTime in(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

class TakeoverDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the control socket answers root alone";
    }

    json record(int port, const std::string& control, int drainLimit = 1) const {
        return {{"user", "root"},
                {"tunnels", {{{"listen", {{"address", "127.0.0.1"}, {"port", port}}},
                              {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}, {"timeout", 10}}}}}},
                {"control", dir.path() + "/" + control},
                {"drain-limit", drainLimit}};
    }

    std::unique_ptr<DaemonProcess> start(const json& config, const std::string& name) {
        std::string file = dir.write(name + ".json", config.dump(2));
        return std::make_unique<DaemonProcess>(std::vector<std::string>{"--foreground", "--mono", "--config", file});
    }

    // A daemon started with the daemon's end of a new takeover channel;
    // channel is the test's end.
    std::unique_ptr<DaemonProcess> startTakingOver(const json& config, const std::string& name, UniqueFd& channel,
                                                   const std::string& notifySocket = "") {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        channel = UniqueFd(ends[0]);
        ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
        RunOptions options;
        options.env["HALVORINE_TAKEOVER_FD"] = std::to_string(ends[1]);
        if (!notifySocket.empty()) options.env["NOTIFY_SOCKET"] = notifySocket;
        std::string file = dir.write(name + ".json", config.dump(2));
        auto d = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"--foreground", "--mono", "--config", file}, options);
        ::close(ends[1]);
        return d;
    }

    Result<ControlReply> ask(int fd, const ControlRequest& request) {
        if (Err err = SendFrame(fd, EncodeRequest(request), {}, in(10s))) return *err;
        Result<Frame> frame = ReceiveFrame(fd, kMaxMessageFrame, 0, in(30s));
        if (!frame) return frame.error();
        return DecodeReply(frame.value().bytes);
    }

    StatusReply status(const std::string& control) {
        Result<UniqueFd> fd = ConnectUnix(dir.path() + "/" + control, in(10s));
        if (!fd) return {};
        Result<ControlReply> r = ask(fd.value().get(), StatusRequest{});
        if (!r || !std::holds_alternative<StatusReply>(r.value())) return {};
        return std::get<StatusReply>(r.value());
    }

    // The handover on a control connection of the daemon: its reply's frame
    // and the state's.
    std::pair<Frame, Frame> handOver(int fd) {
        EXPECT_FALSE(SendFrame(fd, EncodeRequest(HandoverRequest{}), {}, in(10s)));
        Result<Frame> reply = ReceiveFrame(fd, kMaxMessageFrame, kMaxFrameDescriptors, in(30s));
        EXPECT_TRUE(reply) << reply.error().text;
        Result<Frame> state = ReceiveFrame(fd, kMaxRecordFrame, 0, in(30s));
        EXPECT_TRUE(state) << state.error().text;
        if (!reply || !state) return {};
        return {std::move(reply).value(), std::move(state).value()};
    }

    Result<TakeoverMessage> receive(int fd) {
        Result<Frame> frame = ReceiveFrame(fd, kMaxMessageFrame, 0, in(30s));
        if (!frame) return frame.error();
        return DecodeTakeover(frame.value().bytes);
    }

    TempDir dir;
    ScriptedServer backend{EchoScript};
};

// The whole exchange: the handover's duplicates and state, the new daemon
// ready on them (a client queued meanwhile served), the old one retired with
// its held connection ending at its drain limit, then exiting 0; the new one
// tells who drains while it lives.
TEST_F(TakeoverDaemon, TheOldDaemonHandsOverRetiresAndEndsWhileTheNewOneServes) {
    int port = FreePort();
    auto old = start(record(port, "old.sock"), "old");
    ASSERT_TRUE(old->waitStarted()) << old->err();
    ASSERT_TRUE(WaitForListener(port));
    int held = ConnectTo("127.0.0.1", port);
    ASSERT_EQ(Exchange(held, "held", 4), "held");

    Result<UniqueFd> control = ConnectUnix(dir.path() + "/old.sock", in(10s));
    ASSERT_TRUE(control) << control.error().text;
    int fd = control.value().get();
    ASSERT_TRUE(!SendFrame(fd, EncodeRequest(HandoverRequest{}), {}, in(10s)));
    Result<Frame> replyFrame = ReceiveFrame(fd, kMaxMessageFrame, kMaxFrameDescriptors, in(30s));
    ASSERT_TRUE(replyFrame) << replyFrame.error().text;
    Result<ControlReply> reply = DecodeReply(replyFrame.value().bytes);
    ASSERT_TRUE(reply && std::holds_alternative<HandoverReply>(reply.value())) << replyFrame.value().bytes;
    const HandoverReply& handover = std::get<HandoverReply>(reply.value());
    ASSERT_EQ(handover.listeners.size(), 1u);
    EXPECT_EQ(handover.listeners[0].port, port);
    EXPECT_FALSE(handover.metricsListener);
    EXPECT_TRUE(handover.control);
    ASSERT_EQ(replyFrame.value().fds.size(), 2u);
    Result<Frame> stateFrame = ReceiveFrame(fd, kMaxRecordFrame, 0, in(30s));
    ASSERT_TRUE(stateFrame) << stateFrame.error().text;
    Result<TakeoverMessage> state = DecodeTakeover(stateFrame.value().bytes);
    ASSERT_TRUE(state && std::holds_alternative<TakeoverState>(state.value())) << stateFrame.value().bytes;
    EXPECT_EQ(std::get<TakeoverState>(state.value()).pid, old->pid());

    UniqueFd channel;
    auto next = startTakingOver(record(port, "new.sock"), "new", channel);
    int sockets[] = {replyFrame.value().fds[0].get()};
    std::string socketsText = EncodeTakeover(SocketsMessage{handover.listeners, false});
    ASSERT_TRUE(!SendFrame(channel.get(), socketsText, sockets, in(10s)));
    ASSERT_TRUE(!SendFrame(channel.get(), stateFrame.value().bytes, {}, in(10s)));
    Result<TakeoverMessage> ready = receive(channel.get());
    ASSERT_TRUE(ready) << ready.error().text << next->err();
    ASSERT_TRUE(std::holds_alternative<ReadyMessage>(ready.value())) << EncodeTakeover(ready.value());
    StatusReply taken = status("new.sock");
    EXPECT_EQ(taken.draining, old->pid());
    EXPECT_EQ(taken.generation, 2u);
    EXPECT_EQ(taken.reloaded, taken.started);
    EXPECT_EQ(status("old.sock").draining, std::nullopt);

    Result<ControlReply> retired = ask(fd, RetireRequest{});
    ASSERT_TRUE(retired) << retired.error().text;
    EXPECT_TRUE(std::holds_alternative<RetiredReply>(retired.value()));
    replyFrame.value().fds.clear();
    // Served by the new daemon only, the old one having closed its copies.
    int fresh = ConnectTo("127.0.0.1", port);
    EXPECT_EQ(Exchange(fresh, "fresh", 5), "fresh");
    ::close(fresh);
    // The held connection keeps its bytes until the drain limit, then ends.
    EXPECT_EQ(Exchange(held, "still", 5), "still");
    bool eof = false;
    EXPECT_EQ(ReceiveAll(held, &eof), "");
    EXPECT_TRUE(eof);
    ::close(held);
    EXPECT_EQ(old->wait(10s), 0) << old->err();
    EXPECT_EQ(status("new.sock").draining, std::nullopt);

    ASSERT_TRUE(!SendFrame(channel.get(), EncodeTakeover(ConfirmedMessage{}), {}, in(10s)));
    channel.reset();
    // Confirmed: the channel's end no longer ends it.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(next->running()) << next->err();
    int after = ConnectTo("127.0.0.1", port);
    EXPECT_EQ(Exchange(after, "after", 5), "after");
    ::close(after);
}

// A retired daemon told to end (as a second takeover does) ends its
// connections at once, as its drain limit would, and exits 0.
TEST_F(TakeoverDaemon, TheEndingSignalEndsARetiredDaemonsDrainAtOnce) {
    int port = FreePort();
    auto old = start(record(port, "old.sock", 3600), "old");
    ASSERT_TRUE(old->waitStarted()) << old->err();
    ASSERT_TRUE(WaitForListener(port));
    int held = ConnectTo("127.0.0.1", port);
    ASSERT_EQ(Exchange(held, "held", 4), "held");
    Result<UniqueFd> control = ConnectUnix(dir.path() + "/old.sock", in(10s));
    ASSERT_TRUE(control) << control.error().text;
    auto [reply, state] = handOver(control.value().get());
    ASSERT_EQ(reply.fds.size(), 2u);
    // A retire is taken only after a handover, which this connection made.
    Result<ControlReply> retired = ask(control.value().get(), RetireRequest{});
    ASSERT_TRUE(retired && std::holds_alternative<RetiredReply>(retired.value()));
    EXPECT_EQ(Exchange(held, "still", 5), "still");
    old->signal(SIGTERM);
    bool eof = false;
    EXPECT_EQ(ReceiveAll(held, &eof), "");
    EXPECT_TRUE(eof);
    ::close(held);
    EXPECT_EQ(old->wait(10s), 0) << old->err();
}

// A new daemon whose channel closes before it is confirmed (halvorinectl
// killed half way) ends with its connections; the old one goes on. It told
// the service manager it runs as it said ready, not before it listened.
TEST_F(TakeoverDaemon, ANewDaemonEndsWhenItsChannelClosesBeforeItIsConfirmed) {
    int oldPort = FreePort(), port = FreePort();
    auto old = start(record(oldPort, "old.sock"), "old");
    ASSERT_TRUE(old->waitStarted()) << old->err();
    ASSERT_TRUE(WaitForListener(oldPort));
    UniqueFd channel;
    NotifyReceiver manager(dir.path() + "/notify");
    auto next = startTakingOver(record(port, "new.sock"), "new", channel, manager.address());
    EXPECT_EQ(manager.receive(300ms), std::nullopt);
    ASSERT_TRUE(!SendFrame(channel.get(), EncodeTakeover(TakeoverState{old->pid(), 1, {}, {}, 0, 0, {}, {}}), {},
                           in(10s)));
    Result<TakeoverMessage> ready = receive(channel.get());
    ASSERT_TRUE(ready && std::holds_alternative<ReadyMessage>(ready.value())) << next->err();
    EXPECT_EQ(manager.receive(), "READY=1");
    ASSERT_TRUE(WaitForListener(port));
    int client = ConnectTo("127.0.0.1", port);
    ASSERT_EQ(Exchange(client, "x", 1), "x");
    channel.reset();
    EXPECT_NE(next->wait(20s), 0);
    EXPECT_NE(next->err().find("The takeover was not confirmed"), std::string::npos) << next->err();
    bool eof = false;
    ReceiveAll(client, &eof);
    EXPECT_TRUE(eof);
    ::close(client);
    EXPECT_TRUE(old->running());
    EXPECT_TRUE(WaitForListener(oldPort));
}

// Hostile frames on the channel: the new daemon says why on it, ends
// (status 4) before any tunnel listens, and keeps nothing of what came.
TEST_F(TakeoverDaemon, HostileTakeoverFramesEndTheNewDaemonWithTheReason) {
    int port = FreePort();
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct Case {
        std::string text;
        bool withSocket;
        std::string reason;
    } cases[] = {
        {"{", false, "not JSON"},
        {R"({"type":"ready"})", false, "a message out of turn"},
        {EncodeTakeover(SocketsMessage{{{"127.0.0.1", port}}, false}), false,
         "a sockets frame announces 1 descriptors and carries 0"},
        {EncodeTakeover(SocketsMessage{{}, false}), true, "a sockets frame announces 0 descriptors and carries 1"},
        {EncodeTakeover(TakeoverState{1, 1, {}, {}, 0, 0, {}, {}}), true, "descriptors came with the state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        UniqueFd channel;
        auto next = startTakingOver(record(port, "new.sock"), "new", channel);
        int fds[] = {listener.get()};
        Err sent = SendFrame(channel.get(), c.text, c.withSocket ? std::span<const int>(fds) : std::span<const int>(),
                             in(10s));
        ASSERT_FALSE(sent);
        Result<TakeoverMessage> answer = receive(channel.get());
        ASSERT_TRUE(answer) << answer.error().text << next->err();
        ASSERT_TRUE(std::holds_alternative<FailedMessage>(answer.value())) << EncodeTakeover(answer.value());
        const std::string& reason = std::get<FailedMessage>(answer.value()).reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        EXPECT_EQ(next->wait(20s), 4) << next->err();
        EXPECT_NE(next->err().find("Failed to take over."), std::string::npos) << next->err();
    }
    EXPECT_FALSE(WaitForListener(port, 200ms));
}

}  // namespace
}  // namespace halvorine::test
