/*
 * Checks the lookups of the host: the path of the running program, the home directory, and the ids
 * of users and groups. The resolving functions take their outside world as arguments, so most
 * cases hand them a set of paths, canned command results or small lambdas, and compare both the
 * values and the exact error texts. Other tests call the real probe, command runner and account
 * lookups, and need a Linux machine with sh, getent, a user nobody and a group nogroup. Each test
 * builds its own fakes, so the tests can run in any order.
 */
#include "system/host_lookups.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <map>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "support/run_binary.h"

namespace halvorine {
namespace {

// A file system of executables that exist only in the test.
ExecutableProbe executables(std::set<std::string> files) {
    // The closure owns the set, so the probe stays usable after this function returns. Paths are
    // matched as exact text: "./prog" and "prog" are two entries. An empty Err means the file can
    // be run.
    return [files = std::move(files)](const std::string& path) -> Err {
        if (files.count(path)) return std::nullopt;
        return Error{"stat " + path + ": no such file or directory", ENOENT};
    };
}

// ExecPath and ExecDir lean on these for their cleaned results.
TEST(PathCleaning, RemovesDotsDoubledAndTrailingSlashes) {
    // A ".." removes the name before it, but at the root it vanishes and at the start of a
    // relative path it stays. So "/../a" gives "/a", while in "a/../.." the first ".." cancels "a"
    // and the second is left as "..".
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},           {".", "."},           {"/", "/"},          {"//", "/"},
        {"/a//b/", "/a/b"},  {"/a/./b/.", "/a/b"}, {"/a/../b", "/b"},   {"/../a", "/a"},
        {"a/../..", ".."},   {"../../a", "../../a"}, {"./bin/prog", "bin/prog"}, {"a/b/../../c", "c"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(files::Clean(in), want) << in;
    EXPECT_EQ(files::Dir("/opt/bin/prog"), "/opt/bin");
    EXPECT_EQ(files::Dir("/prog"), "/");
    EXPECT_EQ(files::Dir("prog"), ".");
    EXPECT_EQ(files::Join("/opt/", "./bin/../prog"), "/opt/prog");
}

TEST(ExecPath, ResolvesArgumentZeroLikeAShell) {
    // Names with a slash are probed as given, against the working directory.
    auto probe = executables({"./bin/prog", "../bin/prog", "/opt/bin/../bin//prog", "/usr/local/sbin/prog",
                              "/usr/bin/prog", "/x/%d/prog"});
    // The directories of path are tried in order and the first match wins. For
    // "/nope:/usr/bin/:/usr/local/sbin" the second entry matches, and its trailing slash must not
    // be doubled, since the fake knows only "/usr/bin/prog". "%d" must pass through as plain text.
    // "../bin/prog" from /opt/etc becomes /opt/etc/../bin/prog, which cleans to /opt/bin/prog.
    const struct {
        std::string argv0, path, cwd, want;
    } cases[] = {
        {"./bin/prog", "", "/opt", "/opt/bin/prog"},
        {"/opt/bin/../bin//prog", "", "/nowhere", "/opt/bin/prog"},
        {"prog", "/usr/local/sbin:/usr/bin", "/opt", "/usr/local/sbin/prog"},
        {"prog", "/nope:/usr/bin/:/usr/local/sbin", "/", "/usr/bin/prog"},
        {"prog", "/x/%d", "/", "/x/%d/prog"},
        {"../bin/prog", "", "/opt/etc", "/opt/bin/prog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0 + " PATH=" + c.path);
        Result<std::string> got = ResolveExecPath(c.argv0, c.path, std::string(c.cwd), probe);
        // An ASSERT leaves the whole test, not just this round of the loop, so the rows after a
        // failing one are not run. The trace tells which row it was.
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(got.value(), c.want);
    }
}

TEST(ExecPath, RefusesWhatAShellWouldNotRunFromThere) {
    // The program is listed both as "prog" and as "./prog", so the refusals below hold however the
    // current directory is joined to the name. An empty entry in path, as in ":/usr/bin" or
    // "/nope:", means the current directory, but a wholly empty path has no entries, and so gives
    // "not found" although "prog" exists.
    auto probe = executables({"prog", "bin/prog", "/usr/bin/prog", "./prog"});
    const struct {
        std::string argv0, path, error;
    } cases[] = {
        {"missing", "/usr/bin", "exec: \"missing\": executable file not found in $PATH"},
        {"prog", "", "exec: \"prog\": executable file not found in $PATH"},
        // A match through the current or a relative directory is refused, even
        // when a later directory holds the program.
        {"prog", ".:/usr/bin", "exec: \"prog\": cannot run executable found relative to current directory"},
        {"prog", ":/usr/bin", "exec: \"prog\": cannot run executable found relative to current directory"},
        {"prog", "bin:/usr/bin", "exec: \"prog\": cannot run executable found relative to current directory"},
        {"prog", "/nope:", "exec: \"prog\": cannot run executable found relative to current directory"},
        {"./nothing", "/usr/bin", "exec: \"./nothing\": stat ./nothing: no such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv0 + " PATH=" + c.path);
        Result<std::string> got = ResolveExecPath(c.argv0, c.path, std::string("/opt"), probe);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text, c.error);
    }
}

TEST(ExecPath, NeedsTheWorkingDirectoryOnlyForARelativeName) {
    auto probe = executables({"/usr/bin/prog", "bin/prog"});
    // The working directory is passed as a result that may have failed. Its error must surface
    // only when the path found is relative: "/usr/bin/prog" resolves in spite of it, "bin/prog"
    // cannot.
    Result<std::string> noCwd = MakeError("getwd: no such file or directory");
    Result<std::string> absolute = ResolveExecPath("prog", "/usr/bin", noCwd, probe);
    ASSERT_TRUE(absolute);
    EXPECT_EQ(absolute.value(), "/usr/bin/prog");
    Result<std::string> relative = ResolveExecPath("bin/prog", "/usr/bin", noCwd, probe);
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().text, "getwd: no such file or directory");
}

TEST(ExecPath, ProbeRejectsDirectoriesAndFilesWithoutExecuteBits) {
    test::TempDir dir;
    std::string plain = dir.write("plain", "data");
    std::string script = dir.write("script", "#!/bin/sh\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // The probe returns an error or nothing, so false here means that the script can be run, and
    // the ASSERT_TRUE lines below expect a refusal.
    EXPECT_FALSE(ProbeExecutable(script));
    ASSERT_TRUE(ProbeExecutable(dir.path()));
    EXPECT_EQ(ProbeExecutable(dir.path())->text, "is a directory");
    ASSERT_TRUE(ProbeExecutable(plain));
    EXPECT_EQ(ProbeExecutable(plain)->text, "permission denied");  // also as root
    ASSERT_TRUE(ProbeExecutable(dir.path() + "/none"));
    EXPECT_EQ(ProbeExecutable(dir.path() + "/none")->text, "stat " + dir.path() + "/none: no such file or directory");
}

TEST(ExecDir, IsTheDirectoryOfTheRunningTestProgram) {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // readlink writes no terminating zero, so the string is built from the count it returned.
    std::string exe(self, static_cast<size_t>(n));
    Result<std::string> dir = ExecDir(exe);
    ASSERT_TRUE(dir) << dir.error().text;
    EXPECT_EQ(dir.value(), files::Dir(exe));
}

// Answers the commands HomeDir runs with canned results and records them.
struct FakeCommands {
    // Keyed by the command's name alone; the arguments show up only in ran.
    std::map<std::string, CommandResult> answers;
    std::vector<std::string> ran;

    CommandRunner runner() {
        // The runner holds a pointer to this object, which must therefore outlive it and stay in
        // place.
        return [this](const std::string& name, const std::vector<std::string>& args) {
            std::string line = name;
            for (const auto& a : args) line += " " + a;
            ran.push_back(line);
            auto it = answers.find(name);
            // A command without an answer counts as not installed, with notFound set. That differs
            // from one that ran and failed, as exited gives it.
            return it == answers.end() ? CommandResult{"", Error{"not found", ENOENT}, true} : it->second;
        };
    }
};

CommandResult printed(std::string out) { return {std::move(out), std::nullopt, false}; }
CommandResult exited(int status) { return {"", MakeError("exit status " + std::to_string(status)), false}; }

TEST(HomeDir, HomeVariableWinsAndRunsNothing) {
    FakeCommands fake;
    // No command has an answer here, so a lookup that went past the variable would fail as well as
    // show up in ran.
    Result<std::string> got = ResolveHomeDir("/home/ops", 1000, fake.runner());
    ASSERT_TRUE(got);
    EXPECT_EQ(got.value(), "/home/ops");
    EXPECT_TRUE(fake.ran.empty());
}

TEST(HomeDir, FallsBackFromGetentToTheShell) {
    // The home directory is the sixth field, so further colons in the shell after it do no harm.
    // Fewer fields, as in "ops:x:1000:1000:Ops" with five, blank output or a missing getent lead
    // on to the shell. A getent that runs and fails ends the lookup with its error, even though sh
    // would have answered. A sixth field that is present but empty is a success with an empty
    // path, not a reason to ask the shell.
    const struct {
        const char* label;
        std::map<std::string, CommandResult> answers;
        std::vector<std::string> ran;
        std::optional<std::string> home;  // nullopt: the error below
        std::string error;
    } cases[] = {
        {"getent entry", {{"getent", printed("ops:x:1000:1000:Ops,,,:/home/ops:/bin/sh\n")}},
         {"getent passwd 1000"}, "/home/ops", ""},
        {"shell keeps its colons", {{"getent", printed(" \tops:x:1:1::/h:/bin/a:b:c\r\n")}},
         {"getent passwd 1000"}, "/h", ""},
        {"empty home field", {{"getent", printed("ops:x:1000:1000::::\n")}, {"sh", printed("/root\n")}},
         {"getent passwd 1000"}, "", ""},
        {"five fields", {{"getent", printed("ops:x:1000:1000:Ops\n")}, {"sh", printed("  /home/sh \n\n")}},
         {"getent passwd 1000", "sh -c cd && pwd"}, "/home/sh", ""},
        {"blank getent", {{"getent", printed(" \n")}, {"sh", printed("/home/sh")}},
         {"getent passwd 1000", "sh -c cd && pwd"}, "/home/sh", ""},
        {"no getent", {{"sh", printed("/home/sh\n")}}, {"getent passwd 1000", "sh -c cd && pwd"}, "/home/sh", ""},
        {"getent fails", {{"getent", exited(2)}, {"sh", printed("/home/sh\n")}},
         {"getent passwd 1000"}, std::nullopt, "exit status 2"},
        {"shell fails", {{"getent", printed("a:b\n")}, {"sh", exited(1)}},
         {"getent passwd 1000", "sh -c cd && pwd"}, std::nullopt, "exit status 1"},
        {"blank shell", {{"sh", printed(" \n\t\r\n")}},
         {"getent passwd 1000", "sh -c cd && pwd"}, std::nullopt, "Blank output when reading home directory."},
        {"no shell either", {}, {"getent passwd 1000", "sh -c cd && pwd"}, std::nullopt, "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeCommands fake{c.answers, {}};
        // An unset and an empty variable must behave alike, so each row runs twice. The record is
        // cleared in between, or the second round would see the commands of both.
        for (const char* home : {static_cast<const char*>(nullptr), ""}) {
            fake.ran.clear();
            Result<std::string> got = ResolveHomeDir(home, 1000, fake.runner());
            EXPECT_EQ(fake.ran, c.ran);
            if (c.home) {
                ASSERT_TRUE(got) << got.error().text;
                EXPECT_EQ(got.value(), *c.home);
            } else {
                ASSERT_FALSE(got);
                EXPECT_EQ(got.error().text, c.error);
            }
        }
    }
}

TEST(RunCommand, CapturesStandardOutputAndTellsHowItEnded) {
    CommandResult ok = RunCommand("sh", {"-c", "echo out; echo err >&2; read x || echo no-input"});
    EXPECT_FALSE(ok.err);
    EXPECT_EQ(ok.out, "out\nno-input\n");  // standard error and input are the null device

    CommandResult failed = RunCommand("sh", {"-c", "echo partial; exit 3"});
    ASSERT_TRUE(failed.err);
    EXPECT_EQ(failed.err->text, "exit status 3");
    // This flag is what lets the home lookup tell a failed command, which ends it, from a missing
    // one, which it works around.
    EXPECT_FALSE(failed.notFound);

    // $$ is the shell's own process id, so the direct child dies of the signal and has no exit
    // status to report.
    CommandResult killed = RunCommand("sh", {"-c", "kill -9 $$"});
    ASSERT_TRUE(killed.err);
    EXPECT_EQ(killed.err->text, "signal: killed");

    CommandResult missing = RunCommand("halvorine-no-such-command", {});
    EXPECT_TRUE(missing.notFound);
    ASSERT_TRUE(missing.err);
}

TEST(HomeDir, RealLookupMatchesThePasswordEntryWithoutHome) {
    // Run in a child so that unsetting HOME does not reach other tests.
    test::RunResult r = test::Run("/bin/sh", {"-c", "getent passwd $(id -u) | cut -d: -f6"});
    ASSERT_EQ(r.status, 0);
    std::string want = r.out.substr(0, r.out.find('\n'));
    // The null pointer stands for an unset HOME, and the real runner takes the place of the fake
    // one.
    Result<std::string> got = ResolveHomeDir(nullptr, getuid(), RunCommand);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got.value(), want);
}

TEST(GetUserIds, FindsRealUsersAndGroups) {
    UserIds root = GetUserIds("root", "");
    EXPECT_FALSE(root.err);
    EXPECT_EQ(root.uid, 0u);
    EXPECT_EQ(root.gid, 0u);

    // The ids of these two differ between systems, so the expected numbers are read from the
    // system's own database.
    passwd* nobody = getpwnam("nobody");
    group* nogroup = getgrnam("nogroup");
    ASSERT_TRUE(nobody && nogroup);
    UserIds primary = GetUserIds("nobody", "");
    EXPECT_FALSE(primary.err);
    EXPECT_EQ(primary.uid, nobody->pw_uid);
    EXPECT_EQ(primary.gid, nobody->pw_gid);

    // A named group replaces the user's primary group.
    UserIds withGroup = GetUserIds("root", "nogroup");
    EXPECT_FALSE(withGroup.err);
    EXPECT_EQ(withGroup.uid, 0u);
    EXPECT_EQ(withGroup.gid, nogroup->gr_gid);
}

TEST(GetUserIds, NamesTheUnknownUserOrGroup) {
    // The group exists, but the unknown user is reported.
    UserIds noUser = GetUserIds("nosuchuser", "root");
    ASSERT_TRUE(noUser.err);
    EXPECT_EQ(noUser.err->text, "user: unknown user nosuchuser");
    EXPECT_EQ(noUser.uid, 0u);

    // Lookups are by name only: a numeric text is no id.
    UserIds numeric = GetUserIds("0", "");
    ASSERT_TRUE(numeric.err);
    EXPECT_EQ(numeric.err->text, "user: unknown user 0");

    // The user was found before the group failed, so its uid is still returned, with 0 for the
    // gid.
    UserIds noGroup = GetUserIds("nobody", "nosuchgroup");
    ASSERT_TRUE(noGroup.err);
    EXPECT_EQ(noGroup.err->text, "group: unknown group nosuchgroup");
    EXPECT_EQ(noGroup.uid, getpwnam("nobody")->pw_uid);
    EXPECT_EQ(noGroup.gid, 0u);

    // The length of 6 keeps the zero byte and the "x" in the name. Cut at the zero byte it would
    // read "root" and be found. As root's uid is 0 too, only the error shows that the lookup
    // failed.
    UserIds truncated = GetUserIds(std::string("root\0x", 6), "");
    ASSERT_TRUE(truncated.err);
    EXPECT_EQ(truncated.uid, 0u);
}

TEST(ParseId, TakesDecimalTextsUpTo32Bits) {
    EXPECT_EQ(ParseId("0").value(), 0u);
    EXPECT_EQ(ParseId("65534").value(), 65534u);
    EXPECT_EQ(ParseId("4294967295").value(), 4294967295u);
    // Syntax is judged over the whole text before range: "99999999999x" is already too large at
    // its digits, yet is reported as invalid. 4294967296 is one more than 32 bits hold, and the
    // 23-digit number must not wrap round to a smaller value.
    const std::pair<std::string, std::string> bad[] = {
        {"", "strconv.ParseUint: parsing \"\": invalid syntax"},
        {"-5", "strconv.ParseUint: parsing \"-5\": invalid syntax"},
        {"+5", "strconv.ParseUint: parsing \"+5\": invalid syntax"},
        {" 5", "strconv.ParseUint: parsing \" 5\": invalid syntax"},
        {"4294967296", "strconv.ParseUint: parsing \"4294967296\": value out of range"},
        {"99999999999999999999999", "strconv.ParseUint: parsing \"99999999999999999999999\": value out of range"},
        {"99999999999x", "strconv.ParseUint: parsing \"99999999999x\": invalid syntax"},
    };
    for (const auto& [text, error] : bad) {
        Result<uint32_t> got = ParseId(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().text, error);
    }
}

TEST(GetUserIds, KeepsTheIdsFoundBeforeAFailure) {
    // The ids come as text, as in a password entry, so a user can be found and still have an id
    // that does not parse.
    auto users = [](const std::string& name) -> Result<PasswdIds> {
        if (name == "www") return PasswdIds{"33", "34"};
        if (name == "badgid") return PasswdIds{"70", "x"};
        if (name == "baduid") return PasswdIds{"-1", "70"};
        return MakeError("user: unknown user " + name);
    };
    auto groups = [](const std::string& name) -> Result<std::string> {
        if (name == "web") return std::string("80");
        if (name == "negative") return std::string("-5");
        return MakeError("group: unknown group " + name);
    };
    // The uid is settled first, then the gid, and what fails stays 0. "www" with "negative" keeps
    // uid 33 but gets gid 0, not its primary group 34. "baduid" with "web" stops at the uid, so
    // the gid is 0 and not 80.
    const struct {
        std::string user, group;
        uint32_t uid, gid;
        bool failed;
    } cases[] = {
        {"www", "", 33, 34, false},      {"www", "web", 33, 80, false},
        {"badgid", "web", 70, 80, false},  // the primary group is not needed
        {"badgid", "", 70, 0, true},     {"www", "negative", 33, 0, true},
        {"www", "nosuchgroup", 33, 0, true}, {"baduid", "web", 0, 0, true},
        {"nobody", "web", 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + "/" + c.group);
        UserIds got = ResolveUserIds(c.user, c.group, users, groups);
        EXPECT_EQ(got.uid, c.uid);
        EXPECT_EQ(got.gid, c.gid);
        // Since 0 is also the id of root, a caller has to look at err before it uses either
        // number.
        EXPECT_EQ(got.err.has_value(), c.failed);
    }
}

}  // namespace
}  // namespace halvorine
