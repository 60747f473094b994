// halvorinectl against the real daemon: a certificate rotated under load,
// and every bad reload ending with its status and its one abort while the
// daemon goes on as it was (same process, certificate and listening socket).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "app/control_message.h"
#include "config/record_json.h"
#include "e2e/daemon_harness.h"
#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/metrics_scrape.h"
#include "support/pki.h"
#include "support/pty.h"
#include "support/run_binary.h"
#include "support/tls_peer.h"
#include "system/unix_socket.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Each test runs halvorinectl as a process of its own and compares its exit status and its two
// output streams with fixed texts. The fixture writes credentials and a JSON configuration into a
// temporary directory. start() launches the daemon and records the inode of its listening socket,
// and expectUnchanged() compares that inode, the certificate served and the status output with the
// state at the start, so start() has to come first. Later tests put a scripted peer in the
// daemon's place on the control socket, to see how the command ends when the answer is wrong or
// comes from another account.
RunResult ctl(const std::vector<std::string>& args, const std::string& program = CtlBinaryPath()) {
    RunOptions options;
    // Longer than the 30 s that the scripted peers below wait for each step, so a peer's own
    // deadline passes before the command is given up.
    options.timeout = 120s;
    return Run(program, args, options);
}

// halvorinectl in place beside this test's own program as its halvorine: a
// peer that the test runs is then the installed build, which a reload does
// not take over.
std::string ctlBesideThisProgram(const std::string& place) {
    fs::create_directories(place);
    // The error code keeps a failed hard link, across file systems for instance, from throwing,
    // and a copy takes its place. copy_file has no error code here and does not overwrite, so a
    // destination that already exists ends in an exception: the place must be fresh.
    auto link = [](const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    };
    link(CtlBinaryPath(), place + "/halvorinectl");
    // The link is read first so that the hard link goes to the program's own file; the entry under
    // /proc is on another file system, where no hard link can be made from.
    link(fs::read_symlink("/proc/self/exe"), place + "/halvorine");
    return place + "/halvorinectl";
}

// Steps on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". The callers use it to prove that a message came exactly once, which a plain find
// cannot tell.
int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The common name of the certificate served on port; empty when no
// handshake succeeds.
std::string servedName(int port) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    // The leaf is signed by the fixture's own root, which this context does not load, so
    // verification would fail. The name is all that is asked for here.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    TlsClient client(ctx.get(), port);
    if (!client.handshook()) return "";
    // SSL_get1_peer_certificate hands over a reference of its own, which is why the pointer frees
    // it.
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(client.ssl()), X509_free);
    if (!cert) return "";
    // Zeroed so that a certificate without a common name, where the call below writes nothing,
    // gives an empty string.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name);
    // A handshake alone does not show that the tunnel reaches its backend. The text returned here
    // equals no certificate name in use, so callers that compare names count such a connection as
    // failed.
    if (!client.echoes("after the handshake")) return "no echo";
    return name;
}

// The inode of the socket listening on 127.0.0.1:port, as /proc/net/tcp
// tells it; empty when none listens there.
std::string listenerInode(int port) {
    std::ifstream table("/proc/net/tcp");
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::string line;
    // The first line holds the column titles.
    std::getline(table, line);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // 0A is the listening state. Connections accepted on the port have the same local address,
        // so without the state their inode could be taken for the listener's.
        if (address == local && state == "0A") return inode;
    }
    return "";
}

// Whether process pid holds the socket of that inode.
bool holdsSocket(pid_t pid, const std::string& inode) {
    std::error_code ec;
    // With the error code, a process that has ended gives an empty walk and so false, and a
    // descriptor closed between the listing and the reading gives an empty path that matches
    // nothing. An empty inode matches nothing either, since the kernel writes a number between the
    // brackets.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (fs::read_symlink(entry.path(), ec) == "socket:[" + inode + "]") return true;
    }
    return false;
}

// A TLS tunnel on the loopback address before an echo backend, its
// certificate and key in files only root reads, its control socket at a
// path of the test's own.
class ReloadCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and the test body is not run, so without root the fields
        // below stay unset.
        if (geteuid() != 0) GTEST_SKIP() << "halvorinectl and the control socket are root's";
        ::chmod(dir.path().c_str(), 0755);
        socketPath = dir.path() + "/run/control.sock";
        writeCredential(first);
        port = FreePort();
        // The form in which halvorinectl names a tunnel, its listen address before its connect
        // address. The expected outputs are built from it and compared word for word.
        label = "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    }

    // Overwrites the same two paths that tunnel() names, so a rotation needs no change to the
    // configuration. The files are written one after the other, so a call must not overlap a
    // command that reads them: a certificate could meet the other credential's key.
    void writeCredential(const Credential& c) {
        for (auto [name, text] : {std::pair{"cert.pem", c.certPem}, {"key.pem", c.keyPem}}) {
            std::string path = dir.write(name, text);
            ::chmod(path.c_str(), 0600);
        }
    }

    json tunnel(int listen, json listenExtra = json::object()) const {
        json l = {{"address", "127.0.0.1"}, {"port", listen}, {"certs", {{{"cert", "cert.pem"}, {"key", "key.pem"}}}}};
        // update replaces whole top-level keys and does not merge below them. An extra of
        // {"address": ""} keeps the port and certs, while an extra with "certs" replaces the
        // entire list, so it must name both the certificate and the key.
        l.update(listenExtra);
        return {{"listen", l}, {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}}}};
    }

    json record(const std::vector<json>& tunnels, const std::string& user = "root") const {
        return {{"user", user}, {"tunnels", tunnels}, {"control", socketPath}};
    }

    // The default name is the file that the daemon was started from. Tests that prepare another
    // configuration while a daemon runs pass "next.json", so that configFile still describes the
    // running daemon for later status calls.
    std::string write(const json& config, const std::string& name = "halvorine.json") {
        std::string path = dir.write(name, config.dump(2));
        ::chmod(path.c_str(), 0644);
        return path;
    }

    // A --foreground daemon as root, which holds its control socket itself.
    std::unique_ptr<DaemonProcess> start() {
        configFile = write(record({tunnel(port)}));
        auto d = std::make_unique<DaemonProcess>(std::vector<std::string>{"--foreground", "--mono", "--config", configFile});
        // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(d->waitStarted()) << d->err();
        EXPECT_TRUE(WaitForListener(port));
        // Read only after the port answers, since before that there is no listener to find. It is
        // the reference for the later checks that the socket was never bound anew.
        inode = listenerInode(port);
        EXPECT_FALSE(inode.empty());
        return d;
    }

    // The daemon notices a reload's client gone as it reads from it: until
    // then a reload is refused as busy.
    RunResult reloadWhenNotBusy(const std::vector<std::string>& args) {
        RunResult r;
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            r = ctl(args);
            // Status 6 stands for other refusals as well, so the text must say busy too before
            // another try is made. Any other result, good or bad, goes back to the caller at once;
            // after 30 s the last busy one does, and the caller's check then fails with its text.
            if (r.status != 6 || r.err.find("(busy)") == std::string::npos) break;
            std::this_thread::sleep_for(20ms);
        }
        return r;
    }

    // The daemon serves as it did at the start.
    void expectUnchanged(pid_t pid, const std::string& why) {
        SCOPED_TRACE(why);
        // Signal 0 delivers nothing and only tests that the process exists. A child that has ended
        // but is not yet waited for passes as well, so the handshake and the socket checks below
        // are what show it still working.
        EXPECT_EQ(::kill(pid, 0), 0);
        EXPECT_EQ(servedName(port), "first");
        // A socket closed and bound again on the same port would have a new inode, so equality
        // means that it is the very same socket.
        EXPECT_EQ(listenerInode(port), inode);
        EXPECT_TRUE(holdsSocket(pid, inode));
        RunResult s = ctl({"status", "--mono", "--config", configFile});
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_NE(s.out.find("Halvorine PID: " + std::to_string(pid) + "\n"), std::string::npos) << s.out;
        // Generation 1 and no reload hold only until the first reload that succeeds, so this
        // helper cannot be used after one in the same test.
        EXPECT_NE(s.out.find("Configuration generation: 1\n"), std::string::npos) << s.out;
        EXPECT_NE(s.out.find("Last reload: never\n"), std::string::npos) << s.out;
    }

    TempDir dir;
    ScriptedServer backend{EchoScript};
    // Members are initialised in the order they are declared, so the root must stay above the two
    // leaves that it signs.
    Credential ca = MakeRoot("reload root");
    Credential first = MakeLeaf(ca, "first");
    Credential second = MakeLeaf(ca, "second");
    std::string socketPath, configFile, label, inode;
    int port = 0;
};

TEST_F(ReloadCommand, StatusTellsTheDaemonAndEachTunnel) {
    auto daemon = start();
    RunResult r = ctl({"status", "--mono", "--config", configFile});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Halvorine PID: " + std::to_string(daemon->pid()) + "\nVersion: 1.1 (OpenSSL 3"))
        << r.out;
    // Just the beginning of the value is compared, since the rest differs from run to run.
    EXPECT_NE(r.out.find("\nStarted: 20"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nLast reload: never\nConfiguration generation: 1\nMetrics: not served\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nTunnel " + label + ": 127.0.0.1:" + std::to_string(port) +
                         ", listening, 0 connections open\n"),
              std::string::npos)
        << r.out;
}

// Through the default launch: the daemon runs as nobody, and only root can
// read the new key. Connections go on being made while the command runs.
TEST_F(ReloadCommand, ARotatedCertificateReachesEveryLaterConnection) {
    // Given mode 01777, as /tmp usually has, so that the account nobody can create files in it.
    fs::create_directory(dir.path() + "/tmp");
    ::chmod((dir.path() + "/tmp").c_str(), 01777);
    // A plain tunnel beside, whose streams the reload keeps too.
    int plainPort = FreePort();
    json plain = {{"listen", {{"address", "127.0.0.1"}, {"port", plainPort}}},
                  {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}}}};
    std::string plainLabel =
        "<127.0.0.1:" + std::to_string(plainPort) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    configFile = write(record({tunnel(port), plain}, "nobody"));
    RunOptions options;
    options.env["TMPDIR"] = dir.path() + "/tmp";
    // The launching command ends with status 0 while the daemon goes on, so the daemon's messages
    // are read from a file and its process is found through AdoptedDaemon.
    Detached run = RunDetached(RunnableCopy(dir.path()), {"--mono", "--config", configFile}, dir.path(), options);
    ASSERT_EQ(run.status, 0) << ReadFile(run.errPath);
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(WaitForText(run.errPath, "Start successfully.")) << ReadFile(run.errPath);
    ASSERT_TRUE(WaitForListener(port));
    ASSERT_EQ(servedName(port), "first") << ReadFile(run.errPath);
    inode = listenerInode(port);

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    // Opened under the first certificate and kept over the reload. The echo after the reload shows
    // that established TLS streams outlive the change of certificate.
    TlsClient held(ctx.get(), port);
    ASSERT_TRUE(held.handshook()) << held.error();
    ASSERT_TRUE(held.echoes("before"));
    ASSERT_TRUE(WaitForListener(plainPort));
    int heldPlain = ConnectTo("127.0.0.1", plainPort);
    ASSERT_GE(heldPlain, 0);
    std::string before = RandomBytes(256 * 1024);
    ASSERT_EQ(Exchange(heldPlain, before, before.size()), before);

    std::atomic<bool> done{false};
    std::atomic<int> made{0}, failed{0};
    std::thread load([&] {
        // The bound ends the thread even if done is never set. Either name is right while the
        // reload runs, as the moment of the change is not known; an empty name or "no echo" means
        // that a client was turned away. Failures are just counted here and judged on the main
        // thread after the join.
        for (int i = 0; i < 2000 && !done; ++i) {
            std::string name = servedName(port);
            if (name != "first" && name != "second") ++failed;
            ++made;
        }
    });
    // The reload starts once connections are being made.
    for (auto until = std::chrono::steady_clock::now() + 30s; made == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(1ms);
    }
    writeCredential(second);
    RunResult r = ctl({"reload", "--mono", "--config", configFile});
    // The thread is stopped and joined before the first ASSERT that follows, because a failing
    // ASSERT returns from the test and destroying a thread that is still joinable terminates the
    // whole program.
    done = true;
    load.join();
    ASSERT_EQ(r.status, 0) << r.err << ReadFile(run.errPath);
    // A tunnel counts as kept when its addresses stay the same, even though its certificate was
    // replaced. The lines follow the order of the configuration, with an empty line after the
    // last.
    EXPECT_EQ(r.out, "Tunnel " + label + ": kept.\nTunnel " + plainLabel + ": kept.\n\n");
    EXPECT_EQ(r.err, "SUCCESS: Reloaded successfully: configuration generation 2 is in force.\n");
    EXPECT_EQ(failed, 0) << made << " connections made during the reload";

    // Stricter than the check under load: once the command has returned, no new handshake may get
    // the old certificate. Twenty in a row give a mixture of old and new a chance to show.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(servedName(port), "second") << i;
    EXPECT_TRUE(held.echoes("after"));
    std::string after = RandomBytes(256 * 1024);
    EXPECT_EQ(Exchange(heldPlain, after, after.size()), after);
    ::close(heldPlain);
    EXPECT_EQ(listenerInode(port), inode);
    EXPECT_TRUE(holdsSocket(daemon.pid(), inode));
    RunResult s = ctl({"status", "--mono", "--config", configFile});
    EXPECT_NE(s.out.find("Configuration generation: 2\n"), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("Last reload: never"), std::string::npos) << s.out;
}

TEST_F(ReloadCommand, EachBadReloadEndsWithItsStatusAndLeavesTheDaemonAsItWas) {
    auto daemon = start();
    // Signed by the same root but with a key of its own, so that key is valid by itself and is
    // refused only because it does not belong to cert.pem.
    Credential stranger = MakeLeaf(ca, "stranger");
    int taken = FreePort();
    // A listening socket of another program.
    UniqueFd other = LoopbackSocket(SOCK_STREAM, taken, true);
    ASSERT_TRUE(other);
    std::string takenLabel = "<127.0.0.1:" + std::to_string(taken) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    // An empty listen address leaves nothing before the colon, so for port 8443 the label begins
    // "<:8443 -> ".
    std::string wildLabel = "<:" + std::to_string(port) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    json wildcard = tunnel(port, {{"address", ""}});
    json badConnect = tunnel(port);
    badConnect["connect"]["tls"] = true;
    badConnect["connect"]["custom"] = "CurvePreferences: P224";
    dir.write("stranger.key", stranger.keyPem);
    // The key that belongs to cert.pem, encrypted, so that in its case the wrong pass phrase is
    // the sole reason to fail.
    dir.write("locked.key", LegacyEncryptedKeyPem(first, "right one"));

    const struct {
        const char* name;
        std::string text;  // the configuration file
        // In the cases below, 3 is a configuration that cannot be parsed, 2 a credential or
        // setting that is refused, 4 an unknown user or an address that cannot be bound, and 6 a
        // change that the running daemon cannot make.
        int status;
        std::string aborted;
    } cases[] = {
        {"broken JSON", "{\"tunnels\": [", 3, "ABORTED: Failed to read configuration file: "},
        {"unknown user", record({tunnel(port)}, "no-such-user-here").dump(), 4,
         "ABORTED: Failed to get user no-such-user-here information.\n"},
        {"unreadable key", record({tunnel(port, {{"certs", {{{"cert", "cert.pem"}, {"key", "missing.key"}}}}})}).dump(),
         2, "ABORTED: Failed read certiticate or private key files.\n"},
        {"key of another certificate",
         record({tunnel(port, {{"certs", {{{"cert", "cert.pem"}, {"key", "stranger.key"}}}}})}).dump(), 2,
         "ABORTED: Failed read certiticate or private key files.\n"},
        // No terminal to ask on: the stored pass phrase must be right.
        {"wrong pass phrase",
         record({tunnel(port, {{"certs", {{{"cert", "cert.pem"}, {"key", "locked.key"}, {"passphrase", "wrong"}}}}})})
             .dump(),
         2, "ABORTED: Failed read certiticate or private key files.\n"},
        {"bad listen custom setting", record({tunnel(port, {{"custom", "CurvePreferences: P224"}})}).dump(), 2,
         "ABORTED: Tunnel " + label + " listen settings is invalid.\n"
         "         Error: Invalid custom setting: \"CurvePreferences: P224\".\n"},
        {"bad connect custom setting", record({badConnect}).dump(), 2,
         "ABORTED: Tunnel " + label + " connect settings is invalid.\n"
         "         Error: Invalid custom setting: \"CurvePreferences: P224\".\n"},
        {"port taken by another program", record({tunnel(port), tunnel(taken)}).dump(), 4,
         "ABORTED: Failed to listen on 127.0.0.1:" + std::to_string(taken) + " for tunnel " + takenLabel + ".\n"
         "         Error: listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use.\n"},
        {"every address where one listens", record({wildcard}).dump(), 6,
         "ABORTED: Tunnel " + wildLabel + " cannot listen on :" + std::to_string(port) +
             " while the daemon listens on that port at another address; this change needs systemctl restart.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.write("next.json", c.text);
        // A dry run has to find the same faults with the same status and text, so each case is run
        // both ways.
        for (bool dryRun : {false, true}) {
            std::vector<std::string> args{"reload", "--mono", "--config", file};
            if (dryRun) args.push_back("--dry-run");
            RunResult r = ctl(args);
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.aborted), std::string::npos) << r.err;
            EXPECT_EQ(count(r.err, "ABORTED: "), 1) << r.err;
            EXPECT_EQ(r.err.find("SUCCESS"), std::string::npos) << r.err;
            // Without a terminal the command must not ask for a pass phrase, not even where the
            // stored one is wrong.
            EXPECT_EQ(r.err.find("Enter "), std::string::npos) << r.err;
        }
        // Checked after each case rather than once at the end, so that a reload which did change
        // the daemon is reported under its own name. The generation must still be 1 after all the
        // attempts so far.
        expectUnchanged(daemon->pid(), c.name);
    }
    other.reset();
}

// A command that goes (killed, say) after the daemon prepared its reload
// leaves it as it was; while one waits for its commit, another is refused.
TEST_F(ReloadCommand, AReloadHeldOpenMakesTheNextBusyAndOneKilledChangesNothing) {
    auto daemon = start();
    writeCredential(second);
    Config resolved;
    json next = record({tunnel(port)});
    // The record sent to the daemon carries the PEM texts beside the file names, so this test,
    // which plays the command, puts them in itself.
    next["tunnels"][0]["listen"]["certs"][0] = {{"cert", "cert.pem"}, {"cert_pem", second.certPem},
                                                {"key", "key.pem"}, {"key_pem", second.keyPem}};
    // DecodeConfig returns an error or nothing, so false here means that the record was accepted.
    ASSERT_FALSE(DecodeConfig(next.dump(), resolved));
    std::string recordText = EncodeConfig(resolved, " ");
    // Plays the first half of a reload on one connection: the request frame, then the record
    // frame, then the reply. No commit is sent. On failure it returns the error's text in place of
    // the reply, so the caller's comparison fails and prints the reason. One deadline of 30 s
    // covers all three steps.
    auto prepareOn = [&](int fd) -> std::string {
        SteadyTime by = std::chrono::steady_clock::now() + 30s;
        if (Err e = SendFrame(fd, EncodeRequest(PrepareRequest{{}, false, false}), {}, by)) return e->text;
        if (Err e = SendFrame(fd, recordText, {}, by)) return e->text;
        Result<Frame> reply = ReceiveFrame(fd, kMaxMessageFrame, 0, by);
        if (!reply) return reply.error().text;
        return reply.value().bytes;
    };
    {
        // The connection closes at the end of this block, and that is how the daemon learns that
        // the client went without a commit. The competing reload therefore has to run inside the
        // block.
        Result<UniqueFd> held = ConnectUnix(socketPath, std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(held) << held.error().text;
        std::string prepared = prepareOn(held.value().get());
        ASSERT_TRUE(prepared.starts_with("{\"type\":\"prepared\"")) << prepared;
        RunResult r = ctl({"reload", "--mono", "--config", configFile});
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_NE(r.err.find("ABORTED: The daemon refused the reload (busy): "), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "ABORTED: "), 1) << r.err;
    }
    writeCredential(first);
    expectUnchanged(daemon->pid(), "after the held reload went");
    // Waits until the daemon has let go of the held reload, so that the real command started below
    // is not refused as busy. A dry run serves for this because it leaves the generation at 1.
    ASSERT_EQ(reloadWhenNotBusy({"reload", "--dry-run", "--mono", "--config", configFile}).status, 0);

    // halvorinectl itself killed between the daemon's prepared reply and its
    // commit: its standard output is a full pipe, so the line of the
    // changes, written in between, holds it there.
    writeCredential(second);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
    // The pipe does not block while it is being filled, so the loop ends with an error once no
    // further block fits. The flags are then cleared, because they belong to the open pipe and the
    // child shares them: its write has to wait, not fail.
    while (::write(out[1], std::string(4096, 'x').data(), 4096) > 0) {
    }
    ::fcntl(out[1], F_SETFL, 0);
    // The full pipe becomes the command's standard output. The read end must stay open here until
    // the command is dead: with no reader left, the write would end in SIGPIPE instead of waiting.
    pid_t command = StartProgram(CtlBinaryPath(), {"reload", "--mono", "--config", configFile}, {},
                                 ChildIo{-1, out[1], -1});
    ::close(out[1]);
    bool blocked = false;
    // While a process sleeps in a system call, /proc shows the call's number and then its
    // arguments in hexadecimal. On x86-64, where write is number 1, the wanted beginning is "1 0x1
    // ". Waiting for it makes sure that the kill lands between the prepared reply and the commit.
    for (auto until = std::chrono::steady_clock::now() + 30s; !blocked && std::chrono::steady_clock::now() < until;) {
        // In write(2), standard output its first argument.
        blocked = ReadFile("/proc/" + std::to_string(command) + "/syscall")
                      .starts_with(std::to_string(SYS_write) + " 0x1 ");
        if (!blocked) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(blocked) << "halvorinectl never wrote the changes";
    ::kill(command, SIGKILL);
    // Reaps the child, and shows that it died of the signal and had not ended by itself before.
    EXPECT_TRUE(WIFSIGNALED(WaitForChild(command)));
    ::close(out[0]);
    writeCredential(first);
    expectUnchanged(daemon->pid(), "after the killed reload");
    // And the next reload goes through.
    RunResult r = reloadWhenNotBusy({"reload", "--mono", "--config", configFile});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(ReloadCommand, ADryRunTellsWhatWouldChangeAndChangesNothing) {
    auto daemon = start();
    int added = FreePort();
    writeCredential(second);
    // A misspelt key is named as a start names it.
    json nextRecord = record({tunnel(added)});
    nextRecord["drain-limt"] = 5;
    std::string next = write(nextRecord, "next.json");
    RunResult r = ctl({"reload", "--dry-run", "--mono", "--config", next});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string addedLabel = "<127.0.0.1:" + std::to_string(added) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    // The new record names another port instead of the daemon's, so one tunnel is added and the
    // running one removed; the added one is listed first.
    EXPECT_EQ(r.out, "Tunnel " + addedLabel + ": added.\nTunnel " + label + ": removed.\n\n");
    EXPECT_EQ(r.err,
              "WARNING: Unknown key \"drain-limt\" ignored; did you mean \"drain-limit\"?\n"
              "SUCCESS: Dry run: the daemon would take the configuration; nothing changed.\n");
    // The socket bound for the added tunnel was the daemon's to close.
    EXPECT_TRUE(WaitForNoListener(added));
    writeCredential(first);
    expectUnchanged(daemon->pid(), "after the dry run");
}

// An added tunnel and the metrics endpoint are bound by the command and
// served by the daemon once it returned; the tunnel that stays keeps its
// socket.
TEST_F(ReloadCommand, AddedTunnelsAndMetricsListenOnTheSocketsTheCommandBound) {
    auto daemon = start();
    int added = FreePort(), metrics = FreePort();
    json next = record({tunnel(port), tunnel(added)});
    next["metrics"] = "127.0.0.1:" + std::to_string(metrics);
    RunResult r = ctl({"reload", "--mono", "--config", write(next, "next.json")});
    ASSERT_EQ(r.status, 0) << r.err << daemon->err();
    std::string addedLabel = "<127.0.0.1:" + std::to_string(added) + " -> 127.0.0.1:" + std::to_string(backend.port()) + ">";
    EXPECT_EQ(r.out, "Tunnel " + label + ": kept.\nTunnel " + addedLabel + ": added.\n\n");
    EXPECT_EQ(servedName(added), "first");
    // The command has ended by now, so the socket that it bound lives on only if the daemon
    // received a descriptor of its own.
    EXPECT_TRUE(holdsSocket(daemon->pid(), listenerInode(added)));
    EXPECT_EQ(listenerInode(port), inode);
    EXPECT_NE(ScrapeText(metrics).find("halvorine_config_generation 2\n"), std::string::npos);
    // Status is asked with the old configuration file although next.json is in force: both name
    // the same control socket.
    RunResult s = ctl({"status", "--mono", "--config", configFile});
    EXPECT_NE(s.out.find("\nMetrics: 127.0.0.1:" + std::to_string(metrics) + "\n"), std::string::npos) << s.out;
}

// On a terminal, a key whose stored pass phrase is wrong is asked for, as at
// a start.
TEST_F(ReloadCommand, APassPhraseIsAskedForOnATerminal) {
    auto daemon = start();
    dir.write("locked.key", LegacyEncryptedKeyPem(second, "right one"));
    // The certificate has to be the second one as well, or the decrypted key would not match it.
    writeCredential(second);
    json next = record({tunnel(port, {{"certs", {{{"cert", "cert.pem"}, {"key", "locked.key"}}}}})});
    PtyChild terminal = PtyChild::Spawn(CtlBinaryPath(), {"reload", "--mono", "--config", write(next, "next.json")});
    ASSERT_TRUE(terminal.waitFor("Enter locked.key pass phrase: ")) << terminal.output();
    // The terminal must have its echo off before the phrase is typed. Written earlier, it would be
    // echoed by the terminal itself, and the check for it in the output below would fail.
    ASSERT_TRUE(terminal.waitForEcho(false));
    terminal.write("right one\n");
    EXPECT_EQ(terminal.wait(), 0) << terminal.output();
    EXPECT_NE(terminal.output().find("SUCCESS: Reloaded successfully"), std::string::npos) << terminal.output();
    EXPECT_EQ(terminal.output().find("right one"), std::string::npos) << "echoed";
    EXPECT_EQ(servedName(port), "second");
}

TEST_F(ReloadCommand, NoDaemonAnswers) {
    configFile = write(record({tunnel(port)}));
    for (const char* command : {"reload", "status"}) {
        RunResult r = ctl({command, "--mono", "--config", configFile});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE(r.err.find("ABORTED: No daemon answers on control socket " + socketPath + ".\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(count(r.err, "ABORTED: "), 1) << r.err;
    }
    // A socket file left by a daemon that ended.
    {
        auto daemon = start();
        // SIGKILL leaves the daemon no chance to remove its socket file. Connecting to such a file
        // is refused, whereas in the loop above there was no file at all; both must end with
        // status 5.
        daemon->signal(SIGKILL);
        daemon->wait();
    }
    ASSERT_TRUE(fs::exists(socketPath));
    RunResult r = ctl({"reload", "--mono", "--config", configFile});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(r.err.find("Error: connect " + socketPath + ": connection refused.\n"), std::string::npos) << r.err;
}

// The kernel names the account that made the listening socket: one made
// by neither root nor the configured user is no daemon of this
// configuration, and is told nothing.
TEST_F(ReloadCommand, ASocketMadeByAnotherAccountIsNotTrusted) {
    std::string squat = dir.path() + "/squat";
    // The temporary directory belongs to root with mode 0755, so the other account needs a
    // directory open to all to create its socket in.
    fs::create_directory(squat);
    ::chmod(squat.c_str(), 0777);
    std::string path = squat + "/control.sock";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The group is given up before the user, since after setuid the process may no longer change
    // it. An early return closes the child's write end, and because the parent closes its own too,
    // the read below then gets end of file and the test fails instead of hanging. The child never
    // accepts: the command has to judge the socket by its maker alone.
    pid_t squatter = ForkChild({}, "", [&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
        Result<UniqueFd> fd = ListenUnix(path, false);
        if (!fd) return 2;
        (void)!::write(ready[1], "r", 1);
        for (;;) ::pause();
    });
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    json config = record({tunnel(port)});
    config["control"] = path;
    RunResult r = ctl({"reload", "--mono", "--config", write(config)});
    ::kill(squatter, SIGKILL);
    WaitForChild(squatter);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.err, "ABORTED: The control socket " + path +
                         " was made by user ID 65534, neither root nor user root: it is no daemon of this configuration.\n");
}

// A socket made by root can still be answered by a process of any account
// that holds it: the kernel tells who wrote each reply, and a process that
// is neither root nor the configured user is told nothing more.
TEST_F(ReloadCommand, AnAnswerFromAnotherAccountIsNotTrusted) {
    std::string path = dir.path() + "/held/control.sock";
    // Made while still root, so the check on the socket's maker passes and the one on the reply's
    // writer is what must stop the command.
    Result<UniqueFd> listener = ListenUnix(path, false);
    ASSERT_TRUE(listener) << listener.error().text;
    int listening = listener.value().get();
    // The child inherits the listening socket over the fork and only then changes its account. Its
    // exit status names the step that failed, from 1 to 5, and 0 means that nothing followed the
    // status reply.
    pid_t holder = ForkChild({}, "", [&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
        auto by = [] { return std::chrono::steady_clock::now() + 30s; };
        pollfd waiting{listening, POLLIN, 0};
        if (::poll(&waiting, 1, 30000) != 1) return 2;
        Result<UniqueFd> fd = AcceptUnix(listening);
        if (!fd || !ReceiveFrame(fd.value().get(), kMaxMessageFrame, 0, by())) return 3;
        // As this build's own, so that the command reloads rather than takes over.
        std::string status = EncodeReply(
            StatusReply{1, "1.1", OpenSSL_version(OPENSSL_VERSION), 1, std::nullopt, 1, std::nullopt, {}, std::nullopt});
        if (SendFrame(fd.value().get(), status, {}, by())) return 4;
        // Whatever comes next would hold the record: it must not come.
        Result<Frame> more = ReceiveFrame(fd.value().get(), kMaxMessageFrame, kMaxFrameDescriptors, by());
        // Room for descriptors is given above so that a prepare request, which carries one, would
        // be received and reported as 5. If it failed to be received, it would pass for silence.
        return more ? 5 : 0;
    });
    json config = record({tunnel(port)});
    config["control"] = path;
    RunResult r = ctl({"reload", "--mono", "--config", write(config)});
    EXPECT_EQ(WaitForChild(holder), 0);
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_EQ(r.err, "ABORTED: The process answering on control socket " + path +
                         " runs as user ID 65534, neither root nor user root: it is no daemon of this configuration.\n");
}

// A peer that says what no daemon says ends the command with status 6 and
// the reason, on one line whatever the peer's texts hold.
TEST_F(ReloadCommand, HostileRepliesEndTheCommandWithStatusSix) {
    std::string path = dir.path() + "/fake/control.sock";
    Result<UniqueFd> listener = ListenUnix(path, false);
    ASSERT_TRUE(listener) << listener.error().text;
    json config = record({tunnel(port)});
    config["control"] = path;
    std::string file = write(config);
    // A function, not a fixed time, so that each step gets 30 s of its own.
    auto by = [] { return std::chrono::steady_clock::now() + 30s; };
    // Puts the length before the text as four bytes, the highest first: the five characters of
    // "{nope" are preceded by 0, 0, 0 and 5. Built by hand so that a case can also cut a frame
    // short.
    auto frame = [](const std::string& text) {
        uint32_t n = static_cast<uint32_t>(text.size());
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)} + text;
    };
    // As the installed build's own, so that the command reloads rather than
    // takes over.
    const std::string ctlCopy = ctlBesideThisProgram(dir.path() + "/bin");
    std::string status = EncodeReply(
        StatusReply{1, "1.1", OpenSSL_version(OPENSSL_VERSION), 1, std::nullopt, 1, std::nullopt, {}, std::nullopt});
    // What the peer does after the status request, given the connection.
    using Script = std::function<void(int)>;
    // Sends the bytes as they are, with no frame added, so broken framing can be sent too. The
    // bytes are copied into the script, which runs long after the call that made it, and
    // MSG_NOSIGNAL keeps a command that has already gone from killing the test with SIGPIPE.
    auto writes = [](std::string bytes) {
        return Script([bytes](int fd) { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    };
    // Answers the status, takes the prepare and its record, then does then.
    auto afterPrepare = [&](Script then) {
        // The inner script is copied because the parameter is gone when this one runs; the status
        // text and the helpers are taken by reference and outlive the cases. Both the prepare and
        // the record must be read before the inner script plays its part.
        return Script([&, then](int fd) {
            if (SendFrame(fd, status, {}, by())) return;
            Result<Frame> prepare = ReceiveFrame(fd, kMaxMessageFrame, kMaxFrameDescriptors, by());
            Result<Frame> recordFrame = ReceiveFrame(fd, kMaxRecordFrame, 0, by());
            if (prepare && recordFrame && prepare.value().fds.size() == 1) then(fd);
        });
    };
    // Four bytes of 0xff announce a frame of 4294967295 bytes, which must be refused by its length
    // alone. The cut-off frame is 20 bytes long: the 4 of the length and 16 of the text.
    const struct {
        const char* name;
        Script script;
        std::string aborted;
    } cases[] = {
        {"not JSON", writes(frame("{nope")), "ABORTED: The daemon's reply to the status request is malformed.\n"},
        {"another message", writes(frame(EncodeReply(CommittedReply{2}))),
         "ABORTED: The daemon gave an unexpected reply to the status request.\n"},
        {"an oversized frame", writes("\xff\xff\xff\xff"),
         "ABORTED: Failed to talk to the daemon on control socket " + path + ".\n"},
        {"a cut-off frame", writes(frame(status).substr(0, 20)),
         "ABORTED: Failed to talk to the daemon on control socket " + path + ".\n"},
        {"no reply", writes(""), "ABORTED: Failed to talk to the daemon on control socket " + path + ".\n"},
        {"a refusal in two lines", afterPrepare(writes(frame(EncodeReply(RefusedReply{ReloadRefusal::Settings,
                                                                                       "bad\n\x1b[31mthing"})))),
         "ABORTED: The daemon refused the reload (settings): bad\\n\\x1b[31mthing.\n"},
        {"gone before its commit is answered",
         afterPrepare([&](int fd) {
             // The line break in the tunnel's name tests the list of changes that the command
             // prints. The script then takes the commit and returns, which closes the connection
             // with the commit unanswered.
             std::vector<TunnelChangeItem> changes{{"new\nline", TunnelChange::Added}};
             if (SendFrame(fd, EncodeReply(PreparedReply{changes}), {}, by())) return;
             (void)ReceiveFrame(fd, kMaxMessageFrame, 0, by());
         }),
         "ABORTED: Failed to talk to the daemon on control socket " + path + ".\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One thread and one accepted connection for each case, on a listener that they share. The
        // connection closes when the thread ends, which is what the command sees in the cases
        // without a full reply. The poll gives up after 30 s, so the join returns even if the
        // command never connects.
        std::thread peer([&] {
            pollfd waiting{listener.value().get(), POLLIN, 0};
            if (::poll(&waiting, 1, 30000) != 1) return;
            Result<UniqueFd> fd = AcceptUnix(listener.value().get());
            if (!fd || !ReceiveFrame(fd.value().get(), kMaxMessageFrame, 0, by())) return;
            c.script(fd.value().get());
        });
        RunResult r = ctl({"reload", "--mono", "--config", file}, ctlCopy);
        peer.join();
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_NE(r.err.find(c.aborted), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "ABORTED: "), 1) << r.err;
        // The escape character must appear in its written form, as the peer could otherwise send
        // control sequences to the terminal of whoever runs the command.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("new\nline"), std::string::npos) << r.out;
    }
}

// Outside the fixture, since none of these calls reaches a daemon; so this test also runs without
// root.
TEST(ReloadCommandLine, MisuseAndHelp) {
    RunResult none = ctl({"--mono"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "ABORTED: A command is required: reload or status.\n");
    RunResult unknown = ctl({"--mono", "restart"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "ABORTED: Unknown command \"restart\"; the commands are reload and status.\n");
    RunResult help = ctl({"-h", "--mono"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    // The usage text names the program by the path under which it was run.
    EXPECT_NE(help.out.find(CtlBinaryPath() + " reload [--config FILE] [--mono] [--dry-run] [--takeover]\n"),
              std::string::npos)
        << help.out;
    // A configuration that cannot be found is the start's abort.
    RunResult missing = ctl({"status", "--mono", "--config", "/nonexistent/halvorine.json"});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("ABORTED: Failed to read configuration file: /nonexistent/halvorine.json.\n"),
              std::string::npos)
        << missing.err;
}

}  // namespace
}  // namespace halvorine::test
