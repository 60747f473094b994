// halvorinectl's takeover through the real binaries: a new daemon process
// takes the old one's listening sockets under load while held streams keep
// every byte and the old one drains and exits; a new daemon that fails, one
// that hangs and a command killed half way each leave the old daemon as it
// was and no process behind; a new user is a takeover.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "e2e/daemon_harness.h"
#include "support/daemon_process.h"
#include "support/find_program.h"
#include "support/loopback.h"
#include "support/pki.h"
#include "support/proc_stats.h"
#include "support/run_binary.h"
#include "support/sanitizers.h"
#include "support/tls_peer.h"
#include "app/control_message.h"
#include "system/unix_socket.h"

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

Ctx clientContext() {
    Ctx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
}

// The common name served on port after a handshake and an echo; empty when
// either fails.
std::string servedName(int port) {
    Ctx ctx = clientContext();
    TlsClient client(ctx.get(), port);
    if (!client.handshook()) return "";
    std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(client.ssl()), X509_free);
    if (!cert || !client.echoes("after the handshake")) return "";
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name, sizeof name);
    return name;
}

bool plainEchoes(int port, const std::string& data) {
    int fd = ConnectTo("127.0.0.1", port);
    if (fd < 0) return false;
    bool ok = Exchange(fd, data, data.size()) == data;
    ::close(fd);
    return ok;
}

std::string listenerInode(int port) {
    for (const ListeningSocket& s : ListeningSockets()) {
        if (s.port == port) return s.inode;
    }
    return "";
}

// The processes that hold the socket of that inode: the daemons of the
// instance.
std::vector<pid_t> holders(const std::string& inode) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        std::string name = process.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const auto& entry : fs::directory_iterator(process.path() / "fd", ec)) {
            if (fs::read_symlink(entry.path(), ec) == "socket:[" + inode + "]") {
                found.push_back(std::stoi(name));
                break;
            }
        }
    }
    return found;
}

// Gone, or a zombie: it serves nothing. A zombie that is this test's child
// is reaped.
bool gone(pid_t pid) {
    std::string state = StatusField(pid, "State");
    if (state.empty()) return true;
    if (state[0] != 'Z') return false;
    (void)::waitpid(pid, nullptr, WNOHANG);
    return true;
}

bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (gone(pid)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return gone(pid);
}

// The new daemon's process ID, as the success line names it; 0 when none.
pid_t tookOver(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(R"(daemon process (\d+) )"))) return 0;
    return std::stoi(m[1]);
}

// A TLS tunnel and a plain tunnel on the loopback address before one echo
// backend, the certificate's key readable by root alone, a control socket
// of the test's own and a drain limit of two seconds.
class Takeover : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "halvorinectl and the control socket are root's";
        AdoptOrphans();
        ::chmod(dir.path().c_str(), 0755);
        for (auto [name, text] : {std::pair{"cert.pem", cert.certPem}, {"key.pem", cert.keyPem}}) {
            ::chmod(dir.write(name, text).c_str(), 0600);
        }
        tlsPort = FreePort();
        plainPort = FreePort();
        tmp = dir.path() + "/tmp";
        fs::create_directories(tmp);
        ::chmod(tmp.c_str(), 01777);
    }

    json record(const std::string& user, int tls, int plain, const std::string& control, int drainLimit = 2) const {
        json tlsTunnel = {{"listen", {{"address", "127.0.0.1"}, {"port", tls},
                                      {"certs", {{{"cert", "cert.pem"}, {"key", "key.pem"}}}}}},
                          {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}}}};
        json plainTunnel = {{"listen", {{"address", "127.0.0.1"}, {"port", plain}}},
                            {"connect", {{"address", "127.0.0.1"}, {"port", backend.port()}}}};
        return {{"user", user},
                {"tunnels", {tlsTunnel, plainTunnel}},
                {"control", control},
                {"drain-limit", drainLimit}};
    }

    std::string write(const json& config, const std::string& name = "halvorine.json") {
        std::string path = dir.write(name, config.dump(2));
        ::chmod(path.c_str(), 0644);
        return path;
    }

    // The old daemon: a --foreground run as root, which holds its control
    // socket itself, of the program given or else the real one.
    std::unique_ptr<DaemonProcess> start(int drainLimit = 2, const std::string& program = "") {
        configFile = write(record("root", tlsPort, plainPort, dir.path() + "/run/control.sock", drainLimit));
        RunOptions options;
        std::vector<std::string> launcher;
        if (!program.empty()) {
            options.argv0 = program;
            launcher = {"/usr/bin/env"};
        }
        auto d = std::make_unique<DaemonProcess>(
            std::vector<std::string>{"--foreground", "--mono", "--config", configFile}, options, launcher);
        EXPECT_TRUE(d->waitStarted()) << d->err();
        EXPECT_TRUE(WaitForListener(tlsPort) && WaitForListener(plainPort));
        inode = listenerInode(tlsPort);
        EXPECT_FALSE(inode.empty());
        return d;
    }

    // Through pipes read to their end: the new daemon takes the old one's
    // output, not the command's, so they end with the command. The hand-off
    // file goes to a directory of the test's.
    RunResult ctl(const std::string& program, const std::vector<std::string>& args) {
        RunOptions options;
        options.timeout = 120s;
        options.env["TMPDIR"] = tmp;
        RunResult r = halvorine::test::Run(program, args, options);
        EXPECT_FALSE(r.timedOut) << r.err;
        return r;
    }

    // halvorinectl in a directory of its own beside a halvorine that is the
    // script given, or a runnable copy of the real one when it is empty.
    std::string ctlBeside(const std::string& script = "") {
        std::string place = dir.path() + "/bin";
        fs::create_directories(place);
        ::chmod(place.c_str(), 0755);
        std::string copy = place + "/halvorinectl";
        fs::copy_file(CtlBinaryPath(), copy, fs::copy_options::overwrite_existing);
        if (script.empty()) {
            RunnableCopy(place);
        } else {
            std::string path = place + "/halvorine";
            std::ofstream(path) << script;
            ::chmod(path.c_str(), 0755);
        }
        return copy;
    }

    // The old daemon serves as it did at the start.
    void expectUnchanged(DaemonProcess& daemon) {
        EXPECT_TRUE(daemon.running());
        EXPECT_EQ(servedName(tlsPort), "halvorine test");
        EXPECT_TRUE(plainEchoes(plainPort, "still there"));
        EXPECT_EQ(listenerInode(tlsPort), inode);
        EXPECT_EQ(holders(inode), std::vector<pid_t>{daemon.pid()});
        RunResult s = ctl(CtlBinaryPath(), {"status", "--mono", "--config", configFile});
        EXPECT_NE(s.out.find("Halvorine PID: " + std::to_string(daemon.pid()) + "\n"), std::string::npos) << s.out;
    }

    TempDir dir;
    ScriptedServer backend{EchoScript};
    Credential ca = MakeRoot("takeover root");
    Credential cert = MakeLeaf(ca, "halvorine test");
    std::string configFile, inode, tmp;
    int tlsPort = 0, plainPort = 0, runs = 0;
};

TEST_F(Takeover, UnderLoadKeepsEveryByteAndTheOldDaemonDrainsAndEnds) {
    auto old = start();
    Ctx ctx = clientContext();
    TlsClient heldTls(ctx.get(), tlsPort);
    ASSERT_TRUE(heldTls.handshook()) << heldTls.error();
    ASSERT_TRUE(heldTls.echoes("before"));
    int heldPlain = ConnectTo("127.0.0.1", plainPort);
    ASSERT_GE(heldPlain, 0);
    ASSERT_EQ(Exchange(heldPlain, "before", 6), "before");

    std::atomic<bool> done{false};
    std::atomic<int> made{0}, failed{0};
    std::atomic<size_t> mostHolders{0};
    std::thread load([&] {
        for (int i = 0; i < 5000 && !done; ++i) {
            if (servedName(tlsPort) != "halvorine test") ++failed;
            if (!plainEchoes(plainPort, RandomBytes(512))) ++failed;
            made += 2;
        }
    });
    std::thread watch([&] {
        while (!done) {
            size_t n = holders(inode).size();
            if (n > mostHolders) mostHolders = n;
            std::this_thread::sleep_for(5ms);
        }
    });
    RunResult r = ctl(CtlBinaryPath(), {"reload", "--takeover", "--mono", "--config", configFile});
    const auto returned = std::chrono::steady_clock::now();
    ASSERT_EQ(r.status, 0) << r.err << old->err();
    const pid_t fresh = tookOver(r.err);
    Daemon adopted(fresh);
    // The new daemon reports its start where the old one writes.
    EXPECT_EQ(count(r.err, "Start successfully."), 0) << r.err;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         old->countInErr("Start successfully.") < 2 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(old->countInErr("Start successfully."), 2) << old->err();
    EXPECT_TRUE(r.out.starts_with("Takeover: a new daemon process takes over.\n")) << r.out;
    EXPECT_TRUE(r.err.ends_with("SUCCESS: Took over successfully: daemon process " + std::to_string(fresh) +
                                " is in force.\n"))
        << r.err;
    EXPECT_EQ(count(r.err, "ABORTED: "), 0) << r.err;
    EXPECT_NE(fresh, old->pid());

    // The held streams still flow through the old daemon, byte for byte.
    std::string bulk = RandomBytes(64 * 1024);
    EXPECT_TRUE(heldTls.send(bulk));
    EXPECT_EQ(heldTls.receive(bulk.size()), bulk);
    EXPECT_EQ(Exchange(heldPlain, bulk, bulk.size()), bulk);

    EXPECT_EQ(old->wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                  3s - (std::chrono::steady_clock::now() - returned))),
              0)
        << old->err();
    done = true;
    load.join();
    watch.join();
    EXPECT_EQ(failed, 0) << made << " connections made during the takeover";
    EXPECT_LE(mostHolders, 2U);
    bool eof = false;
    ReceiveAll(heldPlain, &eof);
    EXPECT_TRUE(eof);
    ::close(heldPlain);

    // The very same listening socket, now the new daemon's alone.
    EXPECT_EQ(listenerInode(tlsPort), inode);
    EXPECT_EQ(holders(inode), std::vector<pid_t>{fresh});
    EXPECT_EQ(servedName(tlsPort), "halvorine test");
    EXPECT_TRUE(plainEchoes(plainPort, "after"));
    RunResult s = ctl(CtlBinaryPath(), {"status", "--mono", "--config", configFile});
    EXPECT_NE(s.out.find("Halvorine PID: " + std::to_string(fresh) + "\n"), std::string::npos) << s.out;

    // As a daemon started afresh from the same configuration on other ports.
    json again = record("root", FreePort(), FreePort(), dir.path() + "/run/again.sock");
    Detached launch = RunDetached(BinaryPath(), {"--mono", "--config", write(again, "again.json")}, dir.path());
    ASSERT_EQ(launch.status, 0) << ReadFile(launch.errPath);
    ASSERT_TRUE(WaitForText(launch.errPath, "Start successfully."));
    pid_t started = 0;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (started == 0 && std::chrono::steady_clock::now() < until) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            pid_t pid = std::stoi(name);
            std::vector<std::string> argv = CommandLine(pid);
            if (pid != fresh && StatusField(pid, "PPid") == std::to_string(getpid()) && argv.size() > 1 &&
                argv[1] == "--daemon") {
                started = pid;
            }
        }
    }
    ASSERT_NE(started, 0);
    Daemon startedDaemon(started);
    // Each tunnel listens on its loop after the start's report, the TLS one
    // (its contexts built first) often after the plain one.
    for (const json& tunnel : again["tunnels"]) ASSERT_TRUE(WaitForListener(tunnel["listen"]["port"].get<int>()));
    EXPECT_EQ(OpenDescriptors(fresh), OpenDescriptors(started));
    EXPECT_EQ(Threads(fresh), Threads(started));
    // The new daemon has served the load; under a sanitizer, which keeps
    // freed memory back, only runaway growth shows.
    const long slackKb = kUnderSanitizer ? 512 * 1024 : ResidentKb(started) / 2 + 2048;
    EXPECT_LE(ResidentKb(fresh), ResidentKb(started) + slackKb);
}

// A plain reload of a daemon that runs another build of the same version
// than the program beside halvorinectl (a rebuild installed over the file it
// was started from) is a takeover; a copy of the same build is reloaded in
// place.
TEST_F(Takeover, AnotherBuildIsTakenOverUnaskedAndACopyOfTheSameIsNot) {
    const struct {
        const char* name;
        bool rebuilt;  // the copy gets bytes of its own
        bool tookOver;
    } cases[] = {
        {"a copy of the same build", false, false},
        {"another build, since replaced", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string place = dir.path() + "/old-" + std::to_string(c.rebuilt);
        fs::create_directories(place);
        std::string program = RunnableCopy(place);
        if (c.rebuilt) std::ofstream(program, std::ios::app) << "another build";
        auto old = start(2, program);
        ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(old->pid()) + "/exe").string(), program);
        // As an upgrade does: the file it runs is gone.
        if (c.rebuilt) fs::remove(program);
        int held = ConnectTo("127.0.0.1", plainPort);
        ASSERT_GE(held, 0);
        ASSERT_EQ(Exchange(held, "held", 4), "held");

        RunResult r = ctl(CtlBinaryPath(), {"reload", "--mono", "--config", configFile});
        ASSERT_EQ(r.status, 0) << r.err << old->err();
        EXPECT_EQ(Exchange(held, "still", 5), "still");
        if (c.tookOver) {
            Daemon fresh(tookOver(r.err));
            EXPECT_TRUE(r.out.starts_with("Takeover: the daemon runs another build than the installed program " +
                                          BinaryPath() + ".\n"))
                << r.out;
            EXPECT_TRUE(r.err.ends_with("SUCCESS: Took over successfully: daemon process " +
                                        std::to_string(fresh.pid()) + " is in force.\n"))
                << r.err;
            EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(fresh.pid()) + "/exe").string(), BinaryPath());
            ::close(held);
            EXPECT_EQ(old->wait(10s), 0) << old->err();
            EXPECT_EQ(holders(inode), std::vector<pid_t>{fresh.pid()});
            EXPECT_TRUE(plainEchoes(plainPort, "after"));
            // The new daemon is the installed build: the next reload is one in
            // place.
            r = ctl(CtlBinaryPath(), {"reload", "--mono", "--config", configFile});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out.find("Takeover"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.out.find("Takeover"), std::string::npos) << r.out;
            EXPECT_EQ(r.err, "SUCCESS: Reloaded successfully: configuration generation 2 is in force.\n");
            ::close(held);
            expectUnchanged(*old);
            old->signal(SIGTERM);
            EXPECT_EQ(old->wait(10s), 0);
        }
        ASSERT_TRUE(WaitForNoListener(plainPort));
    }
}

// The capabilities the unit bounds its processes to, in setpriv's words:
// "-all,+chown,...".
std::string unitBoundingSet() {
    std::string unit = ReadFile(std::string(HALVORINE_SOURCE_DIR) + "/dist/halvorine.service");
    std::smatch m;
    if (!std::regex_search(unit, m, std::regex("\nCapabilityBoundingSet=([^\n]*)\n"))) return "";
    std::string set = "-all";
    std::istringstream words(m[1].str());
    for (std::string word; words >> word;) {
        std::string name = word.substr(4);  // after CAP_
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        set += ",+" + name;
    }
    return set;
}

// Inside the unit halvorinectl runs as root with only the unit's
// capabilities, and the daemon under its own user forbids tracing: that is
// still enough to see that it runs another build.
TEST_F(Takeover, WithTheUnitsCapabilitiesAnotherBuildOfADaemonOfItsOwnUserIsSeen) {
    const std::string setpriv = FindProgram("setpriv");
    if (setpriv.empty()) GTEST_SKIP() << "setpriv is not installed";
    const std::string bounding = unitBoundingSet();
    ASSERT_FALSE(bounding.empty());
    configFile = write(record("nobody", tlsPort, plainPort, dir.path() + "/run/control.sock"));
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    Detached launch = RunDetached(RunnableCopy(dir.path()), {"--mono", "--config", configFile}, dir.path(), options);
    ASSERT_EQ(launch.status, 0) << ReadFile(launch.errPath);
    Daemon old = AdoptedDaemon();
    ASSERT_TRUE(old);
    ASSERT_TRUE(WaitForListener(plainPort));
    const std::string ctlCopy = ctlBeside();
    std::ofstream(dir.path() + "/bin/halvorine", std::ios::app) << "another build";

    RunResult r = ctl(setpriv, {"--bounding-set", bounding, ctlCopy, "reload", "--mono", "--config", configFile});
    ASSERT_EQ(r.status, 0) << r.err;
    Daemon fresh(tookOver(r.err));
    EXPECT_TRUE(r.out.starts_with("Takeover: the daemon runs another build than the installed program " + dir.path() +
                                  "/bin/halvorine.\n"))
        << r.out;
    EXPECT_EQ(old.wait(10s), 0);
    EXPECT_TRUE(plainEchoes(plainPort, "after"));
}

// A second takeover while the first old daemon still drains ends that one's
// connections first: never three daemons at once.
TEST_F(Takeover, ASecondTakeoverEndsTheDaemonThatStillDrainsFirst) {
    auto first = start(60);
    int held = ConnectTo("127.0.0.1", plainPort);
    ASSERT_GE(held, 0);
    ASSERT_EQ(Exchange(held, "held", 4), "held");
    RunResult r = ctl(CtlBinaryPath(), {"reload", "--takeover", "--mono", "--config", configFile});
    ASSERT_EQ(r.status, 0) << r.err;
    Daemon second(tookOver(r.err));
    EXPECT_EQ(Exchange(held, "still", 5), "still");
    EXPECT_TRUE(first->running());

    std::atomic<bool> done{false};
    std::atomic<size_t> mostHolders{0};
    std::thread watch([&] {
        while (!done) {
            mostHolders = std::max(mostHolders.load(), holders(inode).size());
            std::this_thread::sleep_for(2ms);
        }
    });
    r = ctl(CtlBinaryPath(), {"reload", "--takeover", "--mono", "--config", configFile});
    done = true;
    watch.join();
    ASSERT_EQ(r.status, 0) << r.err;
    Daemon third(tookOver(r.err));
    EXPECT_EQ(first->wait(5s), 0);
    bool eof = false;
    ReceiveAll(held, &eof);
    EXPECT_TRUE(eof);
    ::close(held);
    EXPECT_TRUE(goneWithin(second.pid(), 5s));
    EXPECT_LE(mostHolders, 2U);
    EXPECT_EQ(holders(inode), std::vector<pid_t>{third.pid()});
    EXPECT_TRUE(plainEchoes(plainPort, "third"));
}

// Stand-ins for the program beside halvorinectl: no test code path in the
// product decides how the new daemon fails.
TEST_F(Takeover, ANewDaemonThatFailsOrHangsIsEndedAndTheOldGoesOnUntouched) {
    auto old = start();
    const struct {
        const char* name;
        std::string script;
        std::string aborted;
    } cases[] = {
        {"fails at start", "#!/bin/sh\necho 'stand-in refuses' >&2\nexit 3\n",
         " ended before it was ready (exit status 3).\n"},
        {"hangs", "#!/bin/sh\nexec sleep 600\n", " was not ready within 30 seconds.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunResult r = ctl(ctlBeside(c.script), {"reload", "--takeover", "--mono", "--config", configFile});
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_NE(r.err.find(c.aborted), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "ABORTED: "), 1) << r.err;
        EXPECT_EQ(r.err.find("SUCCESS"), std::string::npos) << r.err;
        pid_t standIn = tookOver(r.err);
        ASSERT_NE(standIn, 0) << r.err;
        EXPECT_TRUE(gone(standIn));
        EXPECT_TRUE(FilesWithPrefix(tmp, "halvorine-").empty());
        expectUnchanged(*old);
    }
}

// The real program, started by a command that is killed before it handed
// anything: it ends by itself, and the old daemon never heard of it.
TEST_F(Takeover, ACommandKilledHalfWayLeavesNoOrphan) {
    auto old = start();
    std::string real = dir.path() + "/real";
    fs::create_directories(real);
    ::chmod(real.c_str(), 0755);
    std::string program = RunnableCopy(real);
    std::string pidFile = dir.path() + "/new.pid";
    std::string ctlCopy = ctlBeside("#!/bin/sh\necho $$ > " + pidFile + "\nsleep 1\nexec " + program + " \"$@\"\n");
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    pid_t command = StartProgram(ctlCopy, {"reload", "--takeover", "--mono", "--config", configFile}, options, {});
    ASSERT_GT(command, 0);
    for (auto until = std::chrono::steady_clock::now() + 20s;
         ReadFile(pidFile).empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    std::string text = ReadFile(pidFile);
    ASSERT_FALSE(text.empty());
    ::kill(command, SIGKILL);
    (void)WaitForChild(command);
    const pid_t newDaemon = std::stoi(text);
    EXPECT_TRUE(goneWithin(newDaemon, 30s)) << "the new daemon is still there";
    expectUnchanged(*old);
}

TEST_F(Takeover, ADryRunSaysSoAndStartsNothing) {
    auto old = start();
    std::string marker = dir.path() + "/started";
    RunResult r = ctl(ctlBeside("#!/bin/sh\ntouch " + marker + "\nexec sleep 600\n"),
                      {"reload", "--takeover", "--dry-run", "--mono", "--config", configFile});
    EXPECT_EQ(r.status, 0) << r.err;
    // The stand-in is another build than the daemon's, which is what it says.
    EXPECT_EQ(r.out, "Takeover: the daemon runs another build than the installed program " + dir.path() +
                         "/bin/halvorine.\n\n");
    EXPECT_EQ(r.err, "SUCCESS: Dry run: a new daemon process would take over; nothing changed.\n");
    EXPECT_FALSE(fs::exists(marker));
    expectUnchanged(*old);
}

// halvorinectl trusts no socket an old daemon hands: one that is not the
// tunnel's listening socket ends the takeover before a new daemon starts.
TEST_F(Takeover, ASocketThatIsNotTheTunnelsListenerEndsItBeforeAnythingStarts) {
    std::string path = dir.path() + "/fake/control.sock";
    Result<UniqueFd> listener = ListenUnix(path, false);
    ASSERT_TRUE(listener) << listener.error().text;
    configFile = write(record("root", tlsPort, plainPort, path));
    std::string marker = dir.path() + "/started";
    std::string ctlCopy = ctlBeside("#!/bin/sh\ntouch " + marker + "\nexit 1\n");
    const int other = FreePort();
    const std::string tlsText = "127.0.0.1:" + std::to_string(tlsPort);
    const struct {
        const char* name;
        std::function<UniqueFd()> tunnel;
        std::function<UniqueFd()> control;
        std::string error;
    } cases[] = {
        {"a datagram socket", [&] { return LoopbackSocket(SOCK_DGRAM, tlsPort, false); }, {},
         "the socket handed for " + tlsText + " is no stream socket"},
        {"a socket that does not listen", [&] { return LoopbackSocket(SOCK_STREAM, tlsPort, false); }, {},
         "the socket handed for " + tlsText + " does not listen"},
        {"a listener of another port", [&] { return LoopbackSocket(SOCK_STREAM, other, true); }, {},
         "the socket handed for " + tlsText + " is bound to 127.0.0.1:" + std::to_string(other)},
        {"no control socket", [&] { return LoopbackSocket(SOCK_STREAM, tlsPort, true); },
         [&] { return LoopbackSocket(SOCK_STREAM, 0, true); }, "the control socket handed is none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread peer([&] {
            auto by = [] { return std::chrono::steady_clock::now() + 30s; };
            pollfd waiting{listener.value().get(), POLLIN, 0};
            if (::poll(&waiting, 1, 30000) != 1) return;
            Result<UniqueFd> fd = AcceptUnix(listener.value().get());
            if (!fd || !ReceiveFrame(fd.value().get(), kMaxMessageFrame, 0, by())) return;
            StatusReply status{getpid(), "1.1", OpenSSL_version(OPENSSL_VERSION), 1, std::nullopt, 1, std::nullopt,
                               {}, std::nullopt};
            if (SendFrame(fd.value().get(), EncodeReply(status), {}, by())) return;
            if (!ReceiveFrame(fd.value().get(), kMaxMessageFrame, 0, by())) return;
            UniqueFd tunnel = c.tunnel();
            Result<UniqueFd> own = ListenUnix(dir.path() + "/fake/other.sock", false);
            UniqueFd control = c.control ? c.control() : std::move(own).value();
            int fds[] = {tunnel.get(), control.get()};
            HandoverReply reply{{{"127.0.0.1", tlsPort}}, false, true};
            if (SendFrame(fd.value().get(), EncodeReply(reply), fds, by())) return;
            TakeoverState state;
            state.pid = getpid();
            if (SendFrame(fd.value().get(), EncodeTakeover(state), {}, by())) return;
            (void)ReceiveFrame(fd.value().get(), kMaxMessageFrame, 0, by());  // until the command goes
        });
        RunResult r = ctl(ctlCopy, {"reload", "--takeover", "--mono", "--config", configFile});
        peer.join();
        EXPECT_EQ(r.status, 6) << r.err;
        EXPECT_NE(r.err.find("ABORTED: A socket the daemon handed over cannot be taken.\n"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        EXPECT_EQ(count(r.err, "ABORTED: "), 1) << r.err;
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_EQ(listenerInode(plainPort), "");
        ::unlink((dir.path() + "/fake/other.sock").c_str());
    }
}

// A new user or group cannot be a reload in place: it is a takeover, and the
// new daemon runs under the new account.
TEST_F(Takeover, ANewUserIsATakeover) {
    auto old = start();
    std::string ctlCopy = ctlBeside();
    write(record("nobody", tlsPort, plainPort, dir.path() + "/run/control.sock"));
    RunResult r = ctl(ctlCopy, {"reload", "--mono", "--config", configFile});
    ASSERT_EQ(r.status, 0) << r.err << old->err();
    Daemon fresh(tookOver(r.err));
    EXPECT_TRUE(r.out.starts_with("Takeover: the configured user or group is not the daemon's.\n")) << r.out;
    std::string uid = StatusField(fresh.pid(), "Uid");
    EXPECT_TRUE(uid.starts_with("65534")) << uid;
    EXPECT_EQ(old->wait(10s), 0) << old->err();
    EXPECT_EQ(holders(inode), std::vector<pid_t>{fresh.pid()});
    EXPECT_EQ(servedName(tlsPort), "halvorine test");
    EXPECT_TRUE(FilesWithPrefix(tmp, "halvorine-").empty());
}

}  // namespace
}  // namespace halvorine::test
