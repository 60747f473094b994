// The daemon's control channel through the real binary: status, reloads,
// and every hostile client closed with the daemon still serving.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "app/control_message.h"
#include "app/control_settings.h"
#include "config/record_json.h"
#include "e2e/daemon_harness.h"
#include "support/daemon_process.h"
#include "support/fork_child.h"
#include "support/loopback.h"
#include "support/metrics_scrape.h"
#include "support/run_binary.h"
#include "system/unix_socket.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The deadline is fixed when this is called, so two calls in one exchange each get a full limit of
// their own instead of sharing one.
SteadyTime in(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

// The length prefix of a frame, written out by hand as four bytes with the highest first: 100
// becomes 00 00 00 64. The braces build the string from a list of characters, so zero bytes are
// kept and the result is four bytes long for any n.
std::string lengthOf(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// The same once the port is free again: the daemon closes a handed socket
// that a reload did not take just after its reply.
UniqueFd listeningOnWhenFree(int port) {
    // Tries to bind every 20 ms for up to 10 s. An empty descriptor tells the caller that the port
    // never came free.
    for (auto give = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < give;) {
        if (UniqueFd fd = LoopbackSocket(SOCK_STREAM, port, true)) return fd;
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// True when the daemon closed the connection without a byte of reply (a
// close with bytes of ours unread comes as a reset).
bool closedWithoutReply(int fd, std::chrono::milliseconds limit = 30s) {
    // A frame that does arrive makes the result false, and so does any error other than these two,
    // so a daemon that answers and one that merely keeps the connection open both fail the caller.
    Result<Frame> r = ReceiveFrame(fd, kMaxRecordFrame, kMaxFrameDescriptors, in(limit));
    return !r && (r.error().text == "connection closed" || r.error().code == ECONNRESET);
}

// The prefix counts the text alone, not itself: "[]" goes out as 00 00 00 02 and then the two
// characters.
std::string framed(const std::string& text) { return lengthOf(static_cast<uint32_t>(text.size())) + text; }

// Gives each test its own directory, echo backend and socket path. A test first calls start and
// keeps the daemon in a local variable; only then can connect, ask, prepare and status reach the
// socket. As a local, the daemon is destroyed before the fixture's directory and backend.
class ControlChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test goes on with an unset
        // socketPath.
        if (geteuid() != 0) GTEST_SKIP() << "the control socket answers root alone";
        socketPath = dir.path() + "/control/c.sock";
    }

    // Every tunnel leads to the one echo backend, so a client of any of them gets its own bytes
    // back, whichever port it came in by.
    json tunnel(int listen) const {
        return {{"listen", {{"address", "127.0.0.1"}, {"port", listen}}},
                {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}, {"timeout", 10}}}};
    }

    // Names the user but no group, which is why the refusal of a changed user quotes the group as
    // "".
    json record(const std::vector<json>& tunnels) const {
        return {{"user", "root"}, {"tunnels", tunnels}, {"control", socketPath}};
    }

    // Waits for the start with an EXPECT, so the caller gets the process even when it failed and
    // can still print its errors. The file name is fixed: a second start in one test overwrites
    // the first configuration.
    std::unique_ptr<DaemonProcess> start(const json& config) {
        std::string file = dir.write("halvorine.json", config.dump(2));
        auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{"--foreground", "--mono", "--config", file});
        EXPECT_TRUE(d->waitStarted()) << d->err();
        return d;
    }

    UniqueFd connect() {
        Result<UniqueFd> fd = ConnectUnix(socketPath, in(10s));
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // result that holds a value. The other checks in this style rely on the same.
        EXPECT_TRUE(fd) << fd.error().text;
        return fd ? std::move(fd).value() : UniqueFd();
    }

    // One request and one reply on a connection that stays the caller's, so several can follow
    // each other. An Err that tests true is a failure and is passed on; the 0 given to
    // ReceiveFrame means that no descriptors are accepted with a reply.
    Result<ControlReply> ask(int fd, const ControlRequest& request, std::span<const int> fds = {}) {
        if (Err err = SendFrame(fd, EncodeRequest(request), fds, in(10s))) return *err;
        Result<Frame> frame = ReceiveFrame(fd, kMaxMessageFrame, 0, in(60s));
        if (!frame) return frame.error();
        return DecodeReply(frame.value().bytes);
    }

    // Opens a connection of its own for each call, so it can be used while a test holds other
    // connections in the middle of a frame or a reload.
    StatusReply status() {
        UniqueFd fd = connect();
        Result<ControlReply> r = ask(fd.get(), StatusRequest{});
        EXPECT_TRUE(r) << r.error().text;
        // An empty reply lets the caller's comparisons go on and fail one by one; a wrong kind of
        // reply shows up only through them.
        if (!r || !std::holds_alternative<StatusReply>(r.value())) return {};
        return std::get<StatusReply>(r.value());
    }

    // A prepare with its record; the reply.
    Result<ControlReply> prepare(int fd, const PrepareRequest& request, const json& next, std::span<const int> fds = {}) {
        // The JSON is decoded here first and sent as the resolved configuration. A record that
        // does not decode returns its error before anything is sent, so a test of how the daemon
        // takes a bad record has to send its frames itself.
        Config resolved;
        if (Err err = DecodeConfig(next.dump(), resolved)) return *err;
        // The order is fixed: the request with its descriptors, then the record in a frame without
        // any. Only after both is a reply read.
        if (Err err = SendFrame(fd, EncodeRequest(request), fds, in(10s))) return *err;
        if (Err err = SendFrame(fd, EncodeConfig(resolved, " "), {}, in(10s))) return *err;
        Result<Frame> frame = ReceiveFrame(fd, kMaxMessageFrame, 0, in(60s));
        if (!frame) return frame.error();
        return DecodeReply(frame.value().bytes);
    }

    // The same, handing a socket bound for port, as the one of an added
    // tunnel; the daemon's copy is the one that stays.
    Result<ControlReply> prepareAdding(int fd, const PrepareRequest& request, const json& next, int port) {
        // Held until prepare has its reply, then closed on return. Tests prepare the same port
        // several times in a row, and the daemon may still hold the socket of the last round,
        // hence the wait for the port.
        UniqueFd handed = listeningOnWhenFree(port);
        if (!handed) return MakeError("port " + std::to_string(port) + " stays taken");
        int fds[] = {handed.get()};
        return prepare(fd, request, next, fds);
    }

    // The changes of a prepared reply; none, failing, for any other.
    static std::vector<TunnelChangeItem> preparedChanges(const Result<ControlReply>& r) {
        // Both checks record a failure and yield an empty list, so callers assert the expected
        // size before they index into it.
        EXPECT_TRUE(r) << r.error().text;
        if (!r) return {};
        EXPECT_TRUE(std::holds_alternative<PreparedReply>(r.value())) << EncodeReply(r.value());
        if (!std::holds_alternative<PreparedReply>(r.value())) return {};
        return std::get<PreparedReply>(r.value()).changes;
    }

    TempDir dir;
    ScriptedServer backend{EchoScript};
    std::string socketPath;
};

TEST_F(ControlChannel, StatusTellsTheDaemonAndItsTunnels) {
    int port = FreePort();
    auto daemon = start(record({tunnel(port)}));
    ASSERT_TRUE(WaitForListener(port));
    struct stat st{};
    ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so an unexpected
    // one of those fails the check too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir.path() + "/control").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    int client = ConnectTo("127.0.0.1", port);
    ASSERT_GE(client, 0);
    // The round trip proves that the connection is established through to the backend before
    // status counts it. It is closed only after the reply, or the count of 1 below would not hold.
    EXPECT_EQ(Exchange(client, "held", 4), "held");
    StatusReply s = status();
    ::close(client);
    EXPECT_EQ(s.pid, daemon->pid());
    EXPECT_EQ(s.version, "1.1");
    EXPECT_TRUE(s.openssl.starts_with("OpenSSL 3")) << s.openssl;
    // Two minutes of slack for a slow machine; the check is that started is a wall clock time in
    // seconds and close to now.
    EXPECT_LE(std::abs(s.started - static_cast<int64_t>(std::time(nullptr))), 120);
    EXPECT_EQ(s.reloaded, std::nullopt);
    // The configuration the daemon started with counts as generation 1, and each committed reload
    // adds one.
    EXPECT_EQ(s.generation, 1u);
    EXPECT_EQ(s.metrics, std::nullopt);
    ASSERT_EQ(s.tunnels.size(), 1u);
    EXPECT_EQ(s.tunnels[0].address, "127.0.0.1");
    EXPECT_EQ(s.tunnels[0].port, port);
    EXPECT_TRUE(s.tunnels[0].listening);
    EXPECT_EQ(s.tunnels[0].connections, 1u);

    // Several requests on one connection.
    UniqueFd fd = connect();
    // A status reply must leave the connection open, or the second round would fail to get its
    // answer.
    for (int i = 0; i < 3; ++i) {
        Result<ControlReply> r = ask(fd.get(), StatusRequest{});
        ASSERT_TRUE(r) << r.error().text;
        EXPECT_TRUE(std::holds_alternative<StatusReply>(r.value()));
    }
}

// A reload adds a tunnel on the socket handed with it, and a client that
// goes before its commit leaves the daemon as it was.
TEST_F(ControlChannel, AReloadTakesEffectOnlyWhenCommitted) {
    int kept = FreePort(), added = FreePort();
    auto daemon = start(record({tunnel(kept)}));
    ASSERT_TRUE(WaitForListener(kept));
    json next = record({tunnel(kept), tunnel(added)});
    // The list announces one socket, which must match the single descriptor that prepareAdding
    // sends with the request.
    PrepareRequest request{{{"127.0.0.1", added}}, false, false};
    std::string addedName = "<127.0.0.1:" + std::to_string(added) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    std::string keptName = "<127.0.0.1:" + std::to_string(kept) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    {
        UniqueFd fd = connect();
        // A copy, because the rounds below need the request as a real reload.
        PrepareRequest dry = request;
        dry.dryRun = true;
        std::vector<TunnelChangeItem> changes = preparedChanges(prepareAdding(fd.get(), dry, next, added));
        ASSERT_EQ(changes.size(), 2u) << daemon->err();
        // The changes are expected in the order of the new record, the kept tunnel first and the
        // added one second.
        EXPECT_EQ(changes[0].tunnel, keptName);
        EXPECT_EQ(changes[0].change, TunnelChange::Kept);
        EXPECT_EQ(changes[1].tunnel, addedName);
        EXPECT_EQ(changes[1].change, TunnelChange::Added);
    }
    {
        // The connection closes at the end of this block with its reload prepared but not
        // committed. The daemon has to drop that reload, or the next prepare would be refused as
        // busy.
        UniqueFd fd = connect();
        ASSERT_EQ(preparedChanges(prepareAdding(fd.get(), request, next, added)).size(), 2u) << daemon->err();
    }  // gone before its commit
    // Neither the dry run nor the abandoned prepare may have moved the generation or the list of
    // tunnels.
    EXPECT_EQ(status().generation, 1u);
    EXPECT_EQ(status().tunnels.size(), 1u);

    // Stays open to the end of the test, since the commit has to come on the connection that made
    // the prepare.
    UniqueFd fd = connect();
    ASSERT_EQ(preparedChanges(prepareAdding(fd.get(), request, next, added)).size(), 2u) << daemon->err();
    // While one reload waits for its commit, another is refused as busy.
    {
        UniqueFd other = connect();
        // Asks for the configuration already running and hands over no sockets, which leaves the
        // waiting reload as the reason to refuse. Busy is a proper reply, not a closed connection.
        Result<ControlReply> busy = prepare(other.get(), PrepareRequest{{}, false, false}, record({tunnel(kept)}));
        ASSERT_TRUE(busy) << busy.error().text;
        ASSERT_TRUE(std::holds_alternative<RefusedReply>(busy.value())) << EncodeReply(busy.value());
        EXPECT_EQ(std::get<RefusedReply>(busy.value()).kind, ReloadRefusal::Busy);
    }
    Result<ControlReply> committed = ask(fd.get(), CommitRequest{});
    ASSERT_TRUE(committed) << committed.error().text;
    ASSERT_TRUE(std::holds_alternative<CommittedReply>(committed.value())) << EncodeReply(committed.value());
    // Exactly 2: of the three prepares accepted so far, only the committed one counts.
    EXPECT_EQ(std::get<CommittedReply>(committed.value()).generation, 2u);

    // Traffic through the new port shows that the daemon really accepts on the socket it was
    // handed, which the reply alone would not.
    int client = ConnectTo("127.0.0.1", added);
    ASSERT_GE(client, 0);
    EXPECT_EQ(Exchange(client, "new tunnel", 10), "new tunnel");
    ::close(client);
    StatusReply s = status();
    EXPECT_EQ(s.generation, 2u);
    ASSERT_TRUE(s.reloaded.has_value());
    // Equal is allowed, as both times are in seconds and the reload may fall in the same second as
    // the start.
    EXPECT_GE(*s.reloaded, s.started);
    ASSERT_EQ(s.tunnels.size(), 2u);
    EXPECT_EQ(s.tunnels[1].port, added);
}

// Refused before the engine sees it; counted as a failed reload unless it
// was a dry run.
TEST_F(ControlChannel, ARecordForAnotherUserNeedsARestart) {
    int port = FreePort(), metrics = FreePort();
    json config = record({tunnel(port)});
    config["metrics"] = "127.0.0.1:" + std::to_string(metrics);
    auto daemon = start(config);
    ASSERT_TRUE(WaitForListener(metrics));
    json next = config;
    next["user"] = "nobody";
    // The dry run has to come first. It must leave the failure counter at 0, and the real attempt
    // then brings it to 1; the other way round the dry run would already find 1.
    for (bool dryRun : {true, false}) {
        UniqueFd fd = connect();
        Result<ControlReply> r = prepare(fd.get(), PrepareRequest{{}, false, dryRun}, next);
        ASSERT_TRUE(r) << r.error().text << daemon->err();
        ASSERT_TRUE(std::holds_alternative<RefusedReply>(r.value())) << EncodeReply(r.value());
        EXPECT_EQ(std::get<RefusedReply>(r.value()).kind, ReloadRefusal::NeedsRestart);
        EXPECT_EQ(std::get<RefusedReply>(r.value()).reason,
                  "the daemon runs as user \"root\" and group \"\", the new configuration names user \"nobody\" "
                  "and group \"\"");
        EXPECT_EQ(ScrapeSeries(metrics)["halvorine_reloads_total{result=\"failure\"}"], dryRun ? "0" : "1");
    }
    EXPECT_EQ(status().generation, 1u);
    EXPECT_EQ(status().metrics, "127.0.0.1:" + std::to_string(metrics));
}

// Anything malformed ends the connection without a reply; the daemon goes on
// serving the next client.
TEST_F(ControlChannel, HostileFramesCloseTheConnectionAndTheDaemonServesOn) {
    int port = FreePort();
    auto daemon = start(record({tunnel(port)}));
    std::string statusText = EncodeRequest(StatusRequest{});
    std::string commit = EncodeRequest(CommitRequest{});
    // Announces one socket. It is sent below once with no descriptor and once with two, so that
    // the count is wrong in both directions.
    std::string prepare = EncodeRequest(PrepareRequest{{{"127.0.0.1", 1}}, false, false});
    // Written to the socket as raw bytes, since the length itself is wrong in some rows. "garbage"
    // has a correct length of 5 and fails by its content, while the cut-off frame promises 100
    // bytes and brings 7.
    const struct {
        const char* name;
        std::string wire;
    } raw[] = {
        {"an oversized length", "\xff\xff\xff\xff"},
        {"a message frame above its limit", lengthOf(kMaxMessageFrame + 1)},
        {"an empty frame", lengthOf(0)},
        {"garbage", lengthOf(5) + "\x01\x02{[}"},
        {"JSON of no message", lengthOf(2) + "[]"},
        {"a wrong member", framed(R"({"type":"status","verbose":true})")},
        {"a commit without a prepare", framed(commit)},
        {"a prepare missing its descriptor", framed(prepare)},
        {"a cut-off frame", lengthOf(100) + "{\"type\""},
    };
    for (const auto& c : raw) {
        UniqueFd fd = connect();
        ASSERT_EQ(::send(fd.get(), c.wire.data(), c.wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.wire.size()));
        // Ends only the sending side: the daemon sees the end of input at once instead of waiting
        // for the other 93 bytes, and this side can still watch for the close.
        if (std::string(c.name) == "a cut-off frame") ::shutdown(fd.get(), SHUT_WR);
        EXPECT_TRUE(closedWithoutReply(fd.get())) << c.name;
    }
    // Descriptors where none belong, or more than announced.
    UniqueFd spare = LoopbackSocket(SOCK_STREAM, 0, true);
    // The same descriptor twice is enough, as each entry arrives in the receiver as a descriptor
    // of its own.
    int fds[] = {spare.get(), spare.get()};
    // Status and commit announce no sockets and get one; the prepare announces one and gets two.
    for (auto [message, count] : {std::pair{statusText, 1}, {prepare, 2}, {commit, 1}}) {
        UniqueFd fd = connect();
        // SendFrame returns an error or nothing, so false means that the frame was sent.
        ASSERT_FALSE(SendFrame(fd.get(), message, std::span<const int>(fds, count), in(10s)));
        EXPECT_TRUE(closedWithoutReply(fd.get())) << message;
    }
    // A prepare whose record is not one.
    {
        UniqueFd fd = connect();
        // The request is well formed and announces no sockets, so it is the second frame, where
        // tunnels is a number and not a list, that ends the connection.
        ASSERT_FALSE(SendFrame(fd.get(), EncodeRequest(PrepareRequest{}), {}, in(10s)));
        ASSERT_FALSE(SendFrame(fd.get(), "{\"tunnels\": 1}", {}, in(10s)));
        EXPECT_TRUE(closedWithoutReply(fd.get()));
    }
    // The same pid shows that the process which took all of this is still the one answering, not a
    // successor.
    EXPECT_EQ(status().pid, daemon->pid());
    EXPECT_TRUE(daemon->running());
}

// A client that stalls in a frame is closed at the frame's time limit;
// meanwhile others are answered and the daemon still ends on its signal.
TEST_F(ControlChannel, AStalledClientHoldsUpNothing) {
    int port = FreePort();
    auto daemon = start(record({tunnel(port)}));
    UniqueFd stalled = connect();
    // Half of the four length bytes, so the daemon is left waiting inside the prefix. The size is
    // given because the bytes are zeros.
    ASSERT_EQ(::send(stalled.get(), "\0\0", 2, MSG_NOSIGNAL), 2);
    // Sends nothing at all, and is expected to be closed in the end as well.
    UniqueFd silent = connect();
    EXPECT_EQ(status().pid, daemon->pid());
    // The two waits overlap, as both clients were connected before the first began, so the second
    // usually has little left to wait for.
    EXPECT_TRUE(closedWithoutReply(stalled.get(), 60s));
    EXPECT_TRUE(closedWithoutReply(silent.get(), 60s));
    UniqueFd stalledAgain = connect();
    ASSERT_EQ(::send(stalledAgain.get(), "\0", 1, MSG_NOSIGNAL), 1);
    // Sent while a client is again stuck inside a length prefix; the daemon must still exit with 0
    // and not hang on that read.
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait(), 0);
    // It made the socket itself, and takes its file away.
    EXPECT_NE(::access(socketPath.c_str(), F_OK), 0);
}

// SO_PEERCRED holds the identity of the process that connected: one that
// is not root is closed before it is read.
TEST_F(ControlChannel, APeerThatIsNotRootIsClosedAtOnce) {
    int port = FreePort();
    auto daemon = start(record({tunnel(port)}));
    // Only so that an unprivileged process can reach the path at all; the
    // daemon's listening socket is the same.
    ASSERT_EQ(::chmod((dir.path()).c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir.path() + "/control").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    std::string path = socketPath;
    // Done in a forked child because giving up root cannot be undone, and the test process needs
    // it again for the status call at the end.
    ForkResult child = RunForked([&path](int report) {
        // The group goes first, since after setuid the process may no longer change it. If either
        // call fails the report stays empty, which matches neither expected text and so fails the
        // test.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return;
        Result<UniqueFd> fd = ConnectUnix(path, in(10s));
        std::string said = !fd ? "no connection: " + fd.error().text : "";
        if (fd) {
            Err sent = SendFrame(fd.value().get(), EncodeRequest(StatusRequest{}), {}, in(10s));
            Result<Frame> r = ReceiveFrame(fd.value().get(), kMaxMessageFrame, 0, in(30s));
            said = r ? "answered" : r.error().text;
        }
        (void)!::write(report, said.data(), said.size());
    });
    // Which of the two comes depends on whether the request was already lying unread when the
    // daemon closed. A reply would be reported as "answered" and fail here.
    EXPECT_TRUE(child.report == "connection closed" || child.report == "recvmsg: connection reset by peer")
        << child.report;
    EXPECT_EQ(status().pid, daemon->pid());
}

// Bad values must end the start with status 2, and a control path already served by another daemon
// with status 4, each with its cause on stderr.
TEST_F(ControlChannel, KeysThatCannotHoldEndTheStart) {
    int port = FreePort();
    const struct {
        const char* key;
        json value;
        const char* abort;
        const char* error;
    } cases[] = {
        {"control", "c.sock", "ABORTED: Control settings is invalid.",
         "Invalid control socket path \"c.sock\": not absolute."},
        {"drain-limit", -1, "ABORTED: Drain limit settings is invalid.", "Invalid drain limit -1: below 0."},
    };
    for (const auto& c : cases) {
        json config = record({tunnel(port)});
        config[c.key] = c.value;
        // The empty list is the run without --foreground: the same error and status have to reach
        // the caller in both modes.
        for (const std::vector<std::string>& mode : {std::vector<std::string>{"--foreground"}, {}}) {
            std::vector<std::string> args = mode;
            args.insert(args.end(), {"--mono", "--config", dir.write("bad.json", config.dump())});
            RunResult r = RunHalvorine(args);
            EXPECT_EQ(r.status, 2) << r.err;
            // Searched as one string, so the error line must follow directly on the abort line
            // with its indent of nine spaces.
            EXPECT_NE(r.err.find(std::string(c.abort) + "\n         Error: " + c.error + "\n"), std::string::npos)
                << r.err;
        }
    }
    // A control socket another daemon answers on.
    auto daemon = start(record({tunnel(port)}));
    // Has a tunnel port of its own, so that the control socket is the only thing the two daemons
    // both want.
    RunResult r = RunHalvorine({"--foreground", "--mono", "--config",
                                dir.write("second.json", record({tunnel(FreePort())}).dump())});
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("ABORTED: Failed to start control: " + socketPath + ".\n         Error: another daemon listens on " +
                         socketPath + ".\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Start successfully"), std::string::npos);
    // The refused start must not have removed or replaced the socket file of the daemon that is
    // running.
    EXPECT_EQ(status().pid, daemon->pid());
}

}  // namespace
}  // namespace halvorine::test

namespace halvorine::test {
namespace {

// A daemon process started by hand with a variable that names no listening
// Unix socket starts without control, saying so.
TEST(ControlSocketVariable, ADescriptorThatIsNoControlSocketIsWarnedOf) {
    TempDir dir;
    const std::string record = "{\"tunnels\": [{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " +
                               std::to_string(FreePort()) +
                               "}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": 1}}]}";
    // The first three fail as numbers: no digits, below 3, and a trailing space, as the whole
    // value has to be the number. 999 passes that test and fails only when the descriptor is
    // looked at, hence the system's own error text.
    const struct {
        const char* value;
        const char* error;
    } cases[] = {
        {"x", "HALVORINE_CONTROL_FD \"x\" is not a descriptor number from 3."},
        {"2", "HALVORINE_CONTROL_FD \"2\" is not a descriptor number from 3."},
        {"3 ", "HALVORINE_CONTROL_FD \"3 \" is not a descriptor number from 3."},
        {"999", "getsockopt: bad file descriptor."},
    };
    for (const auto& c : cases) {
        RunOptions options;
        options.env["HALVORINE_CONTROL_FD"] = c.value;
        // The daemon removes a hand-off file under the temporary directory.
        std::string file = dir.write("handed.json", record);
        Daemon daemon = StartDaemon(BinaryPath(), {"--daemon", "--mono", "--config", file}, dir.path(), options);
        // The daemon must reach its normal start in spite of the warning; waiting for this line
        // also keeps the log from being read too early.
        ASSERT_TRUE(WaitForText(dir.path() + "/daemon.err", "Start successfully.")) << ReadFile(dir.path() + "/daemon.err");
        EXPECT_NE(ReadFile(dir.path() + "/daemon.err")
                      .find(std::string("WARNING: Failed to take control socket.\n         Error: ") + c.error + "\n"),
                  std::string::npos)
            << ReadFile(dir.path() + "/daemon.err");
        // Without this the next round could find "Start successfully." from the last one and read
        // the log before its own daemon has written to it.
        std::filesystem::remove(dir.path() + "/daemon.err");
    }
}

// Without the key, the socket's place is named by the configuration file,
// and the daemon process, under its own user, answers there.
class DefaultControlSocket : public ::testing::Test {
protected:
    // Prepares a place that a daemon running as nobody can use: a base directory open to all, a
    // temporary directory anyone may write to, its own copy of the program and a readable
    // configuration.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the default control socket is made by root";
        ::chmod(base.path().c_str(), 0755);
        std::filesystem::create_directory(tmp);
        ::chmod(tmp.c_str(), 01777);
        program = RunnableCopy(base.path());
        int port = FreePort();
        config = base.write("halvorine.json", "{\"user\": \"nobody\", \"group\": \"nogroup\", \"tunnels\": [{"
                                              "\"listen\": {\"address\": \"127.0.0.1\", \"port\": " +
                                                  std::to_string(port) +
                                                  "}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": " +
                                                  std::to_string(FreePort()) + "}}]}");
        ::chmod(config.c_str(), 0644);
        // The socket's path is derived from that of the configuration file, so the test needs the
        // resolved form, without links, to arrive at the same name. realpath allocates the string
        // here, and it has to be freed.
        char* canonical = ::realpath(config.c_str(), nullptr);
        socketPath = DefaultControlPath(canonical);
        std::free(canonical);
    }
    // The result is not looked at, so a socket that the daemon has already removed does no harm.
    void TearDown() override { ::unlink(socketPath.c_str()); }

    StatusReply status() {
        Result<UniqueFd> fd = ConnectUnix(socketPath, in(10s));
        EXPECT_TRUE(fd) << fd.error().text;
        if (!fd) return {};
        // A failed send is recorded, but the read still runs and its error then ends the call with
        // an empty reply.
        EXPECT_FALSE(SendFrame(fd.value().get(), EncodeRequest(StatusRequest{}), {}, in(10s)));
        Result<Frame> frame = ReceiveFrame(fd.value().get(), kMaxMessageFrame, 0, in(60s));
        EXPECT_TRUE(frame) << frame.error().text;
        if (!frame) return {};
        Result<ControlReply> r = DecodeReply(frame.value().bytes);
        EXPECT_TRUE(r && std::holds_alternative<StatusReply>(r.value()));
        return r && std::holds_alternative<StatusReply>(r.value()) ? std::get<StatusReply>(r.value()) : StatusReply{};
    }

    TempDir base;
    // Built from base, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    std::string tmp = base.path() + "/tmp";
    std::string program, config, socketPath;
};

TEST_F(DefaultControlSocket, TheDaemonProcessAnswersOnTheSocketItWasHanded) {
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    Detached run = RunDetached(program, {"--mono", "--config", config}, base.path(), options);
    // Without --foreground the started process ends once the daemon is on its way, so its status
    // of 0 comes first and the daemon's own start is awaited separately below.
    ASSERT_EQ(run.status, 0) << ReadFile(run.errPath);
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(WaitForText(run.errPath, "Start successfully.")) << ReadFile(run.errPath);

    struct stat st{};
    ASSERT_EQ(::stat(std::string(kControlDirectory).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // The directory belongs to root although the daemon runs as nobody, who could not enter it
    // with mode 0700. That is why the socket is handed to the daemon process.
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(status().pid, daemon.pid());
    // The descriptor it holds is close-on-exec.
    std::string fdinfo = ReadFile("/proc/" + std::to_string(daemon.pid()) + "/fdinfo/3");
    EXPECT_NE(fdinfo.find("flags:\t02004002\n"), std::string::npos) << fdinfo;  // O_CLOEXEC, O_NONBLOCK, O_RDWR
}

// A second daemon from the same file finds the socket answered: it starts
// as it would without a control socket, without a word about it.
TEST_F(DefaultControlSocket, ASocketThatCannotBeMadeIsDoneWithout) {
    DaemonProcess first({"--foreground", "--mono", "--config", config});
    ASSERT_TRUE(first.waitStarted()) << first.err();
    int port = FreePort();
    // Rewrites the same file, so the second daemon arrives at the same control path but listens on
    // another port. The first has read its configuration by then and is not affected.
    base.write("halvorine.json", "{\"user\": \"nobody\", \"tunnels\": [{\"listen\": {\"address\": \"127.0.0.1\", "
                                 "\"port\": " + std::to_string(port) + "}, \"connect\": {\"address\": \"127.0.0.1\", "
                                 "\"port\": 1}}]}");
    DaemonProcess second({"--foreground", "--mono", "--config", config});
    ASSERT_TRUE(second.waitStarted()) << second.err();
    EXPECT_TRUE(WaitForListener(port));
    // The two searches cover the whole of stderr, so any mention of the control socket or any
    // warning at all fails. A path set by the control key ends the start in the same situation.
    EXPECT_EQ(second.err().find("control"), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("WARNING"), std::string::npos) << second.err();
    // The socket still leads to the first daemon; the second has neither taken it over nor removed
    // it.
    EXPECT_EQ(status().pid, first.pid());
}

}  // namespace
}  // namespace halvorine::test
