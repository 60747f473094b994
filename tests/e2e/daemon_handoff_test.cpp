// The default launch as root: the hand-off file, the daemon process's
// identity and command line, and where the file goes.
#include <filesystem>
#include <gtest/gtest.h>
#include <grp.h>
#include <regex>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/daemon_harness.h"
#include "support/pty.h"
#include "support/run_binary.h"
#include "support/fork_child.h"

namespace halvorine::test {
namespace {

namespace fs = std::filesystem;

// An empty user or group leaves its key out of the JSON altogether, so plainConfig("nobody", "")
// yields a file with "user" but without "group". That differs from a key holding an empty string.
std::string plainConfig(const std::string& user, const std::string& group) {
    std::string head = "{\n";
    if (!user.empty()) head += "  \"user\": \"" + user + "\",\n";
    if (!group.empty()) head += "  \"group\": \"" + group + "\",\n";
    return head + "  \"tunnels\": [{\n"
                  "    \"listen\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(FreePort()) + "},\n"
                  "    \"connect\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(FreePort()) + "}\n"
                  "  }]\n}\n";
}

class DefaultLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "the hand-off to another user needs root";
        // Like /tmp: anyone may create files, only the owner removes them.
        chmod(base.path().c_str(), 0755);
        // The mode is set by a separate chmod because the umask narrows what create_directory asks
        // for; the sticky bit and world write must both arrive for the daemon's user to remove its
        // own file here.
        fs::create_directory(tmp);
        chmod(tmp.c_str(), 01777);
        program = RunnableCopy(base.path());
    }

    // The file is world-readable because one test starts the launcher under uid 65534, which has
    // to read it without owning it.
    std::string config(const std::string& user = "nobody", const std::string& group = "nogroup") {
        std::string path = base.write("halvorine.json", plainConfig(user, group));
        chmod(path.c_str(), 0644);
        return path;
    }

    // Launches, adopts the daemon and waits until its tunnels run.
    Daemon launch(const std::vector<std::string>& args, const RunOptions& options, const std::string& extraFile = "") {
        // RunDetached returns once the launcher has ended, and only then can the daemon be a child
        // of this process for AdoptedDaemon to find. The checks are EXPECT, since ASSERT needs a
        // function returning void; callers therefore follow with ASSERT_TRUE(daemon).
        Detached run = RunDetached(program, args, base.path(), options, extraFile);
        // Kept in the fixture because the daemon goes on writing to these files after launch
        // returns, and the tests read them again later.
        errPath = run.errPath;
        outPath = run.outPath;
        EXPECT_EQ(run.status, 0) << ReadFile(run.errPath);
        Daemon daemon = AdoptedDaemon();
        EXPECT_TRUE(daemon) << ReadFile(run.errPath);
        EXPECT_TRUE(WaitForText(errPath, "Start successfully.")) << ReadFile(errPath);
        return daemon;
    }

    // std::nullopt stands for a TMPDIR that is not set, which is a different case from an empty
    // string.
    RunOptions withTmpdir(std::optional<std::string> value) {
        RunOptions options;
        options.env["TMPDIR"] = std::move(value);
        return options;
    }

    // Must stay above tmp: members are initialised in the order of declaration, and tmp is built
    // from base.path().
    TempDir base;
    std::string tmp = base.path() + "/tmp";
    std::string program;
    std::string errPath, outPath;
};

TEST_F(DefaultLaunch, DaemonRunsAsTheConfiguredUserAndGroupAlone) {
    std::string stray = base.write("stray", "left open by the launcher's parent");
    Daemon daemon = launch({"--mono", "--config", config()}, withTmpdir(tmp), stray);
    ASSERT_TRUE(daemon);
    // The kernel lists the real, effective, saved and filesystem ids. All four are compared, as a
    // saved id left at 0 would let the process become root again.
    EXPECT_EQ(StatusField(daemon.pid(), "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(StatusField(daemon.pid(), "Gid"), "65534\t65534\t65534\t65534");
    // The supplementary groups. A single entry shows that none of the launcher's own groups were
    // carried over.
    EXPECT_EQ(StatusField(daemon.pid(), "Groups"), "65534");
    std::string fdDir = "/proc/" + std::to_string(daemon.pid()) + "/fd/";
    EXPECT_EQ(fs::read_symlink(fdDir + "1"), outPath);
    EXPECT_EQ(fs::read_symlink(fdDir + "2"), errPath);
    // The stray file was descriptor 3 of the launcher. Every open descriptor is looked at, not
    // just 3, so a duplicate under another number would be found too.
    for (const auto& entry : fs::directory_iterator(fdDir)) {
        EXPECT_NE(fs::read_symlink(entry.path()), stray) << entry.path();
    }
}

// The hand-off carries the key, and the daemon, under its own user, serves
// there.
TEST_F(DefaultLaunch, DaemonServesTheMetricsWhereTheConfigurationSays) {
    int port = FreePort();
    std::string text = plainConfig("nobody", "nogroup");
    // The last '}' closes the outer object, so the new key lands after the tunnels array: "}]\n"
    // is followed by ",\n  \"metrics\": ...\n" and then the final brace.
    text.insert(text.rfind('}'), ",\n  \"metrics\": \"127.0.0.1:" + std::to_string(port) + "\"\n");
    std::string path = base.write("halvorine.json", text);
    chmod(path.c_str(), 0644);
    Daemon daemon = launch({"--mono", "--config", path}, withTmpdir(tmp));
    ASSERT_TRUE(daemon);
    // The metrics port gets a wait of its own, so the test does not depend on whether that
    // listener opens before or after the start message that launch waits for.
    ASSERT_TRUE(WaitForListener(port)) << ReadFile(errPath);
    int fd = ConnectTo("127.0.0.1", port);
    SendAll(fd, "GET /metrics HTTP/1.1\r\n\r\n");
    std::string answer = ReceiveAll(fd);
    close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // The leading newline ties the match to the start of a line, so a "# HELP" or "# TYPE" line
    // naming the same metric does not count.
    EXPECT_NE(answer.find("\nhalvorine_connections_accepted_total{tunnel=\"<127.0.0.1:"), std::string::npos) << answer;
}

TEST_F(DefaultLaunch, PrimaryGroupOfTheUserWhenNoGroupIsConfigured) {
    // With no "group" key, the expected 65534 has to come from the primary group in nobody's entry
    // of the user database.
    Daemon daemon = launch({"--mono", "--config", config("nobody", "")}, withTmpdir(tmp));
    ASSERT_TRUE(daemon);
    EXPECT_EQ(StatusField(daemon.pid(), "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(StatusField(daemon.pid(), "Groups"), "65534");
}

TEST_F(DefaultLaunch, MonoAndShowPidReachTheDaemonButPassphraseDoesNot) {
    Daemon daemon = launch({"--passphrase", "--show-pid", "--mono", "--config", config()}, withTmpdir(tmp));
    ASSERT_TRUE(daemon);
    std::vector<std::string> argv = CommandLine(daemon.pid());
    // The exact count is what rules out --passphrase, and it guards the indexing below. The
    // launcher got --passphrase --show-pid --mono --config; the daemon's options come in an order
    // of their own, with --config first.
    ASSERT_EQ(argv.size(), 6u);
    EXPECT_EQ(argv[0], program);
    EXPECT_EQ(argv[1], "--daemon");
    EXPECT_EQ(argv[2], "--config");
    EXPECT_TRUE(std::regex_match(argv[3], std::regex(tmp + "/halvorine-[0-9]{1,10}"))) << argv[3];
    EXPECT_EQ(argv[4], "--mono");
    EXPECT_EQ(argv[5], "--show-pid");
    // Waited for separately because launch watches standard error while this goes to standard
    // output. The newline after the number keeps PID 12 from matching 123.
    EXPECT_TRUE(WaitForText(outPath, "\nHalvorine PID: " + std::to_string(daemon.pid()) + "\n")) << ReadFile(outPath);
}

TEST_F(DefaultLaunch, NoOptionsPassedOnWithoutMonoAndShowPid) {
    Daemon daemon = launch({"--config", config()}, withTmpdir(tmp));
    ASSERT_TRUE(daemon);
    // The four are the program, --daemon, --config and the path of the hand-off file.
    EXPECT_EQ(CommandLine(daemon.pid()).size(), 4u);
}

// Where the file is made and that the daemon removes it before it runs.
TEST_F(DefaultLaunch, DaemonRemovesTheFileWhereverTmpdirPoints) {
    fs::create_directory(base.path() + "/rel");
    // Sticky and world-writable like tmp: the launcher creates the file as root, and the daemon
    // may remove it because it owns it.
    chmod((base.path() + "/rel").c_str(), 01777);
    // An empty TMPDIR counts as unset, a trailing slash is not doubled, and a relative value stays
    // relative in the daemon's command line.
    struct Case {
        const char* name;
        std::optional<std::string> tmpdir;
        std::string cwd;
        std::string pattern;  // of the --config value
        std::string dir;      // where to look for leftovers
    } cases[] = {
        {"unset", std::nullopt, "", "/tmp/halvorine-[0-9]{1,10}", "/tmp"},
        {"empty", "", "", "/tmp/halvorine-[0-9]{1,10}", "/tmp"},
        {"trailing slash", tmp + "/", "", tmp + "/halvorine-[0-9]{1,10}", tmp},
        {"relative", "rel", base.path(), "rel/halvorine-[0-9]{1,10}", base.path() + "/rel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options = withTmpdir(c.tmpdir);
        options.cwd = c.cwd;
        // The output files are opened for appending, so the "Start successfully." of the previous
        // round would satisfy launch before the new daemon is up. The previous daemon itself is
        // gone by now: its Daemon object ended with the last round.
        fs::remove(base.path() + "/launcher.err");
        Daemon daemon = launch({"--mono", "--config", config()}, options);
        ASSERT_TRUE(daemon);
        std::vector<std::string> argv = CommandLine(daemon.pid());
        ASSERT_EQ(argv.size(), 5u);
        EXPECT_TRUE(std::regex_match(argv[3], std::regex(c.pattern))) << argv[3];
        // A relative --config value counts from the daemon's directory, not from the test's. With
        // base /b, "rel/halvorine-7" is looked up as /b/rel/halvorine-7.
        std::string file = (c.cwd.empty() ? "" : c.cwd + "/") + argv[3];
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_EQ(ReadFile(errPath).find("WARNING"), std::string::npos) << ReadFile(errPath);
        // /tmp is shared with other processes, which may have files of that prefix there, so only
        // the test's own directories are expected to be empty.
        if (c.dir != "/tmp") {
            EXPECT_TRUE(FilesWithPrefix(c.dir, "halvorine-").empty());
        }
    }
}

// A daemon that cannot read the file ends before removing it, which leaves
// the file as the launcher made it.
TEST_F(DefaultLaunch, HandOffFileIsPrivateToTheDaemonUser) {
    std::string closed = base.path() + "/closed";
    fs::create_directory(closed);
    // Root passes through this directory and can create the file, but uid 65534 cannot search it,
    // so the daemon fails to open a file that it owns.
    chmod(closed.c_str(), 0700);
    // RunDetached is called directly because launch expects a daemon that stays up. The launcher
    // still exits with 0: it does not wait for the daemon to read its configuration. The 3 below
    // is the daemon's own exit status.
    Detached run = RunDetached(program, {"--mono", "--config", config()}, base.path(), withTmpdir(closed));
    EXPECT_EQ(run.status, 0) << ReadFile(run.errPath);
    // It ends at once, so it is reaped rather than looked up.
    EXPECT_EQ(WaitForAnyChild(), 3) << ReadFile(run.errPath);

    std::vector<std::string> files = FilesWithPrefix(closed, "halvorine-");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex("halvorine-[0-9]{1,10}"))) << files[0];
    struct stat st{};
    // lstat does not follow links, so a symbolic link in place of the file would fail the S_ISREG
    // check.
    ASSERT_EQ(lstat((closed + "/" + files[0]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask takes in the setuid, setgid and sticky bits as well. Mode 0600 with owner 65534
    // lets the daemon's user read the file and shuts out other ordinary users.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    std::string json = ReadFile(closed + "/" + files[0]);
    // The hand-off is written anew and not copied: the input is indented by two spaces, this by
    // one.
    EXPECT_TRUE(json.starts_with("{\n \"user\": \"nobody\",\n \"group\": \"nogroup\",\n \"tunnels\": [\n  {\n"))
        << json;
    EXPECT_EQ(json.back(), '}');
}

TEST_F(DefaultLaunch, EmptyUserBecomesTheLaunchingUser) {
    std::string closed = base.path() + "/closed";
    fs::create_directory(closed);
    chmod(closed.c_str(), 0700);
    // The daemon runs as root here and can read the file: it removes it.
    Daemon daemon = launch({"--mono", "--config", config("", "")}, withTmpdir(closed));
    ASSERT_TRUE(daemon);
    EXPECT_EQ(StatusField(daemon.pid(), "Uid"), "0\t0\t0\t0");
    // No wait is needed: launch has already seen "Start successfully.", and the file is removed
    // before that.
    EXPECT_TRUE(FilesWithPrefix(closed, "halvorine-").empty());
}

// The log key rides in the hand-off record: the daemon process logs.
TEST_F(DefaultLaunch, TheConnectionLogReachesTheDaemon) {
    // Nothing is started on the second port, so the tunnel's dial to it fails and gives the log a
    // predictable end reason.
    int port = FreePort(), unused = FreePort();
    std::string path = base.write("halvorine.json",
                                  "{\"user\": \"nobody\", \"group\": \"nogroup\", \"LOG\": \"connections\",\n"
                                  " \"tunnels\": [{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " +
                                      std::to_string(port) + "},\n"
                                      "  \"connect\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(unused) + "}}]}\n");
    chmod(path.c_str(), 0644);
    // Default options: TMPDIR is left alone, since this test does not look at where the file goes.
    Daemon daemon = launch({"--mono", "--config", path}, {});
    ASSERT_TRUE(daemon);
    // The launcher ends before the daemon process listens.
    ASSERT_TRUE(WaitForListener(port));
    // A tunnel dials its target for a connection, so one client is enough to produce the log line.
    // The expected text stops after the port, as the rest of the reason is left open.
    int fd = ConnectTo("127.0.0.1", port);
    ReceiveAll(fd);
    close(fd);
    EXPECT_TRUE(WaitForText(errPath, " end=dial-failed reason=\"dial tcp 127.0.0.1:" + std::to_string(unused)))
        << ReadFile(errPath);
}

// The fields of /proc/PID/stat from the state on (its third field).
std::vector<std::string> statFields(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the program name in parentheses and may itself hold spaces or ')', so
    // splitting starts after the last ')'. "42 (sh) S 7 42 42 0" gives S, 7, 42, 42, 0: index 3 is
    // the session and index 4 the terminal. Without any ')', npos + 1 wraps to 0 and the whole
    // text is split.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// Launched from a shell that holds a terminal, as a root login does, the
// daemon keeps the shell's session and the terminal as its standard
// descriptors but not as its controlling terminal, and its own user cannot
// attach to it.
TEST_F(DefaultLaunch, DaemonLetsGoOfTheTerminalAndCannotBeTracedByItsUser) {
    // Needed here because PtyChild starts the launcher, not RunDetached, and it must be in force
    // before the launcher ends and orphans its daemon.
    AdoptOrphans();
    RunOptions options = withTmpdir(tmp);
    // The program and the configuration path arrive as $0 and $1, so they need no quoting inside
    // the script. After a successful launch, exec turns the shell into sleep under the same pid,
    // which keeps the session leader and its terminal alive for the checks.
    PtyChild shell = PtyChild::Spawn("/bin/sh", {"-c", "\"$0\" --mono --config \"$1\" && exec sleep 120", program,
                                                config()}, options);
    ASSERT_TRUE(shell.waitFor("Start successfully.")) << shell.output();
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon);
    std::string proc = "/proc/" + std::to_string(daemon.pid());

    std::vector<std::string> fields = statFields(daemon.pid());
    ASSERT_GE(fields.size(), 5u);
    EXPECT_EQ(fields[3], std::to_string(shell.pid())) << "session";
    EXPECT_EQ(fields[4], "0") << "tty_nr";
    std::string terminal = fs::read_symlink("/proc/" + std::to_string(shell.pid()) + "/fd/0");
    for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"}) EXPECT_EQ(fs::read_symlink(proc + fd), terminal) << fd;

    // The identity change happens in a forked child so that the test stays root. Each path ends in
    // _exit: returning would run the destructor of the copied Daemon and kill the real one. Status
    // 1 is the expected refusal, 0 an attach, 3 a failed identity change and 4 another ptrace
    // error.
    ForkResult attach = RunForked([&](int) {
        // The groups go first, because after setuid the process no longer has the right to change
        // them. The ids then equal the daemon's, so a mismatch of ids cannot explain the refusal.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        if (ptrace(PTRACE_SEIZE, daemon.pid(), nullptr, nullptr) == 0) _exit(0);
        _exit(errno == EPERM ? 1 : 4);
    });
    EXPECT_EQ(attach.status, 1) << "0: attached";
}

// An ordinary user cannot give the file to another: it is removed and the
// launch ends.
TEST_F(DefaultLaunch, OrdinaryLauncherNamingAnotherUserFailsAndLeavesNothing) {
    std::string own = base.path() + "/own";
    fs::create_directory(own);
    // The launcher runs as 65534 and needs a directory where it can both create the file and
    // remove it again; only the chown to root is meant to fail.
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    chmod(own.c_str(), 0700);
    RunOptions options = withTmpdir(own);
    // The qualifier is needed: inside a fixture, plain Run would find the member of testing::Test
    // first.
    RunResult run = test::Run("/usr/bin/setpriv",
                        {"--reuid=65534", "--regid=65534", "--clear-groups", program, "--mono", "--config",
                         config("root", "")},
                        options);
    EXPECT_EQ(run.status, 4) << run.err;
    // The message names the file, which proves that it had been created before the chown failed.
    // The empty directory below then shows the clean-up.
    EXPECT_TRUE(std::regex_search(run.err, std::regex("ABORTED: Failed to create temporary file\\.\n         Error: chown " +
                                                      own + "/halvorine-[0-9]+: operation not permitted\\.\n")))
        << run.err;
    EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << run.err;
    EXPECT_TRUE(FilesWithPrefix(own, "halvorine-").empty());
}

}  // namespace
}  // namespace halvorine::test
