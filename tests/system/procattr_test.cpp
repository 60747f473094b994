#include "system/procattr.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/console.h"
#include "support/pty.h"
#include "support/run_binary.h"
#include "support/fork_child.h"

namespace halvorine {
namespace {

using test::ReadFile;
using test::TempDir;

constexpr uint32_t nobody = 65534;

// The text that fn returns when run in a forked child.
template <class Fn>
std::string inChild(Fn fn) {
    return test::RunForked([&](int) { WriteStdout(fn()); }).out;
}

// The line of /proc/PID/status that begins with key, without the key.
std::string statusField(const std::string& status, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(status, m, std::regex("(^|\n)" + key + ":\t([^\n]*)"))) return "<missing>";
    return m[2];
}

int waitFor(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A shell under the given identity leaves its status, descriptors,
// environment and working directory in dir, which anyone may write to.
std::string probeScript(const std::string& dir) {
    return "cat /proc/$$/status > " + dir + "/status; "
           "ls /proc/$$/fd > " + dir + "/fds; "
           "echo \"$PROBE_MARK\" > " + dir + "/env; "
           "pwd > " + dir + "/cwd";
}

TEST(StartProcess, RootStartsTheProgramAsTheUserWithItsGroupAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    setenv("PROBE_MARK", "inherited <&> \xc3\xa9", 1);
    // A descriptor the test leaves open without close-on-exec must not reach
    // the program.
    int leaked = dup2(open("/dev/null", O_RDONLY), 57);
    ASSERT_EQ(leaked, 57);

    Result<pid_t> pid = StartProcess("/bin/sh", {"sh", "-c", probeScript(dir.path())}, {nobody, nobody, true});
    close(leaked);
    unsetenv("PROBE_MARK");
    ASSERT_TRUE(pid) << pid.error().text;
    EXPECT_EQ(waitFor(pid.value()), 0);

    std::string status = ReadFile(dir.path() + "/status");
    EXPECT_EQ(statusField(status, "Uid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(status, "Gid"), "65534\t65534\t65534\t65534");
    EXPECT_EQ(statusField(status, "Groups"), "65534 ");
    std::string fds = ReadFile(dir.path() + "/fds");
    EXPECT_TRUE(std::regex_search(fds, std::regex("^0\n1\n")) && std::regex_search(fds, std::regex("\n2\n"))) << fds;
    EXPECT_EQ(fds.find("57"), std::string::npos) << fds;
    EXPECT_EQ(ReadFile(dir.path() + "/env"), "inherited <&> \xc3\xa9\n");
    EXPECT_EQ(ReadFile(dir.path() + "/cwd"), std::filesystem::current_path().string() + "\n");
}

TEST(StartProcess, KeepsTheGroupListWhenNotAskedToReplaceIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    chmod(dir.path().c_str(), 0777);
    std::string out = inChild([&] {
        gid_t groups[] = {4, 5};
        if (setgroups(2, groups) != 0) return std::string("setgroups failed");
        Result<pid_t> pid = StartProcess("/bin/sh", {"sh", "-c", probeScript(dir.path())}, {nobody, nobody, false});
        if (!pid) return pid.error().text;
        waitFor(pid.value());
        return statusField(ReadFile(dir.path() + "/status"), "Groups");
    });
    EXPECT_EQ(out, "4 5 ");
}

TEST(StartProcess, ProgramArgumentsArriveAsGiven) {
    TempDir dir;
    std::string out = dir.path() + "/args";
    std::string script = "tr '\\0' '|' < /proc/$$/cmdline > " + out;
    Result<pid_t> pid = StartProcess("/bin/sh", {"/abs/name", "-c", script, "a b", "", "--x"}, {getuid(), getgid(), false});
    ASSERT_TRUE(pid) << pid.error().text;
    EXPECT_EQ(waitFor(pid.value()), 0);
    EXPECT_EQ(ReadFile(out), "/abs/name|-c|" + script + "|a b||--x|");
}

// Passed descriptors arrive at 3, 4, ... whatever numbers they had, also
// when one of them already sits at another's target; nothing else above 2
// stays open.
TEST(StartProcess, PassedDescriptorsArriveInOrderFromThree) {
    TempDir dir;
    std::string out = dir.path() + "/fds";
    int first[2], second[2], stray[2];
    ASSERT_EQ(pipe(first), 0);
    ASSERT_EQ(pipe(second), 0);
    ASSERT_EQ(pipe(stray), 0);
    // With 0 to 2 taken, first[1] is 4: the second target, which the first
    // move must not overwrite.
    std::string script = "echo one >&3; echo two >&4; ls /proc/self/fd > " + out;
    ProcAttr attr{getuid(), getgid(), false};
    attr.passed = {second[1], first[1]};
    Result<pid_t> pid = StartProcess("/bin/sh", {"sh", "-c", script}, attr);
    ASSERT_TRUE(pid) << pid.error().text;
    EXPECT_EQ(waitFor(pid.value()), 0);
    for (int fd : {first[1], second[1], stray[0], stray[1]}) close(fd);
    char buffer[16] = {};
    ASSERT_GT(read(second[0], buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, "one\n");
    std::fill(std::begin(buffer), std::end(buffer), 0);
    ASSERT_GT(read(first[0], buffer, sizeof buffer - 1), 0);
    EXPECT_STREQ(buffer, "two\n");
    close(first[0]);
    close(second[0]);
    // 0 to 2, the two passed, and the descriptor ls itself opens on the directory.
    std::string listed = ReadFile(out);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 6) << listed;
}

// A failed start is the error of the step that failed, and the child that
// failed is reaped: the caller has no process left to wait for.
TEST(StartProcess, ExecFailureCarriesTheSystemErrorAndLeavesNoChild) {
    TempDir dir;
    std::string plain = dir.write("plain", "not a program");
    chmod(plain.c_str(), 0644);
    struct Case {
        std::string program;
        std::string text;
    } cases[] = {
        {dir.path() + "/missing", "fork/exec " + dir.path() + "/missing: no such file or directory"},
        {dir.path(), "fork/exec " + dir.path() + ": permission denied"},
    };
    if (geteuid() != 0) cases[1] = {plain, "fork/exec " + plain + ": permission denied"};
    for (const Case& c : cases) {
        Result<pid_t> pid = StartProcess(c.program, {c.program}, {getuid(), getgid(), false});
        ASSERT_FALSE(pid);
        EXPECT_EQ(pid.error().text, c.text);
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
}

TEST(StartProcess, RefusedIdentityChangeIsTheError) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
    struct Case {
        ProcAttr attr;
        const char* text;
    } cases[] = {
        {{0, 0, true}, "setgroups: operation not permitted"},
        {{0, 0, false}, "setgid: operation not permitted"},
        {{0, nobody, false}, "setuid: operation not permitted"},
    };
    for (const Case& c : cases) {
        std::string out = inChild([&] {
            if (setgid(nobody) != 0 || setuid(nobody) != 0) return std::string("cannot become nobody");
            Result<pid_t> pid = StartProcess("/bin/true", {"true"}, c.attr);
            if (pid) return std::string("started");
            bool reaped = waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
            return pid.error().text + (reaped ? "" : " (child left)");
        });
        EXPECT_EQ(out, c.text);
    }
}

// The fields of a /proc/PID/stat text from the state on (its third field).
std::vector<std::string> statFields(const std::string& stat) {
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
}

// Started from a session that holds a terminal, as a login shell does, the
// program lets go of the terminal when asked to, and stays in the session
// with the terminal as its standard input. Without the terminal it cannot
// type into it, whatever user it runs as.
TEST(StartProcess, NoTerminalLetsGoOfTheControllingTerminalOnly) {
    const uint32_t user = geteuid() == 0 ? nobody : getuid();
    for (bool noTerminal : {false, true}) {
        SCOPED_TRACE(noTerminal ? "without the terminal" : "with it");
        TempDir dir;
        chmod(dir.path().c_str(), 0777);
        // The program leaves its stat line and where its standard input
        // leads, then tries to put a character into the terminal's input.
        std::string script = "open(my $f, '>', '" + dir.path() + "/stat') or exit 3;"
                             "open(my $s, '<', '/proc/self/stat') or exit 3; print {$f} scalar(<$s>); close $f;"
                             "symlink(readlink('/proc/self/fd/0'), '" + dir.path() + "/fd0');"
                             "my $c = 'x'; exit(ioctl(STDIN, " + std::to_string(TIOCSTI) + ", $c) ? 0 : 1)";
        test::PtyChild session = test::PtyChild::Fork([&] {
            Result<pid_t> pid = StartProcess("/usr/bin/perl", {"perl", "-e", script}, {user, user, false, noTerminal});
            return pid ? waitFor(pid.value()) : 100;
        });
        int status = session.wait();
        // 0: the character went in; 1: it was refused.
        EXPECT_EQ(status, noTerminal ? 1 : 0);
        std::vector<std::string> fields = statFields(ReadFile(dir.path() + "/stat"));
        ASSERT_GE(fields.size(), 5u);
        EXPECT_EQ(fields[3], std::to_string(session.pid())) << "session";
        EXPECT_EQ(fields[4] == "0", noTerminal) << "tty_nr " << fields[4];
        EXPECT_TRUE(std::filesystem::read_symlink(dir.path() + "/fd0").string().starts_with("/dev/pts/"));
    }
}

}  // namespace
}  // namespace halvorine
