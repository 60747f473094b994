// Launches that end before a daemon runs: the current user, the program
// file, the start of the daemon process; none leaves a hand-off file.
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/daemon_harness.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

namespace fs = std::filesystem;

// No daemon survives these launches, so the launcher can run under test::Run, which collects its
// output directly; nothing is left to hold the output open.
class FailedLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root to take other identities";
        // The launcher also runs under other uids here, which must pass through base to reach the
        // program, the configuration and tmp.
        chmod(base.path().c_str(), 0755);
        fs::create_directory(tmp);
        chmod(tmp.c_str(), 01777);
    }

    // Both keys are written even when empty, so these tests cover "user": "" and not a missing
    // key. The fixed connect port is never used, as no launch gets as far as its tunnels.
    std::string config(const std::string& user, const std::string& group) {
        std::string text = "{\"user\": \"" + user + "\", \"group\": \"" + group +
                           "\", \"tunnels\": [{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " +
                           std::to_string(FreePort()) + "}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": 9}}]}\n";
        std::string path = base.write("halvorine.json", text);
        chmod(path.c_str(), 0644);
        return path;
    }

    TempDir base;
    std::string tmp = base.path() + "/tmp";
};

// An empty user is the name of the real user id; without a database entry,
// USER when HOME is set too.
TEST_F(FailedLaunch, CurrentUserComesFromTheDatabaseOrFromUserAndHome) {
    // Each case is made to fail, because the error text is what reveals the user that was chosen.
    // The first two lack USER or have an empty HOME and end at the unknown uid; the third accepts
    // USER and fails to look that name up. In the last, uid 65534 has an entry, so the message
    // names nobody and the launch fails on the group instead.
    struct Case {
        const char* name;
        const char* uid;
        std::optional<std::string> user, home;
        std::string group;
        std::string err;
    } cases[] = {
        {"no entry, no USER", "4242", std::nullopt, "/home/x", "",
         "ABORTED: Failed to get current user.\n         Error: user: unknown userid 4242.\n"},
        {"no entry, HOME empty", "4242", "ops", "", "",
         "ABORTED: Failed to get current user.\n         Error: user: unknown userid 4242.\n"},
        {"no entry, USER and HOME", "4242", "nosuchuser", "/home/x", "",
         "ABORTED: Failed to get user nosuchuser information.\n         Error: user: unknown user nosuchuser.\n"},
        {"an entry wins over USER", "65534", "nosuchuser", "/home/x", "nosuchgroup",
         "ABORTED: Failed to get user nobody information.\n         Error: group: unknown group nosuchgroup.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RunOptions options;
        options.env["TMPDIR"] = tmp;
        options.env["USER"] = c.user;
        options.env["HOME"] = c.home;
        // setpriv sets both ids and then becomes the launcher, so the launcher's real uid is the
        // one under test, and the status and output collected here are the launcher's.
        RunResult run = test::Run("/usr/bin/setpriv",
                            {std::string("--reuid=") + c.uid, std::string("--regid=") + c.uid, "--clear-groups",
                             RunnableCopy(base.path()), "--mono", "--config", config("", c.group)},
                            options);
        EXPECT_EQ(run.status, 4) << run.err;
        // The whole text is compared, so an additional warning or a second error would fail the
        // case.
        EXPECT_EQ(run.err, c.err);
        EXPECT_TRUE(FilesWithPrefix(tmp, "halvorine-").empty());
    }
}

TEST_F(FailedLaunch, UnresolvableProgramFileRemovesTheHandOffFile) {
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    // This directory is never created. As argv0 has no slash, the program can only be searched for
    // by name in PATH, and that search finds nothing.
    options.env["PATH"] = base.path() + "/empty";
    options.argv0 = "halvorine-nowhere";
    RunResult run = RunHalvorine({"--mono", "--config", config("nobody", "nogroup")}, options);
    EXPECT_EQ(run.status, 4) << run.err;
    // The whole output has to match, and '.' does not cover a newline, so exactly these two lines
    // are accepted.
    EXPECT_TRUE(std::regex_match(run.err, std::regex("ABORTED: Failed to fetch halvorine exectable path\\.\n"
                                                     "         Error: .*halvorine-nowhere.*\\.\n")))
        << run.err;
    EXPECT_TRUE(FilesWithPrefix(tmp, "halvorine-").empty());
}

// The configured user may not execute the program: the start fails in the
// daemon process and the launcher hears why.
TEST_F(FailedLaunch, ProgramTheUserCannotRunFailsTheStartWithTheReason) {
    std::string hidden = base.path() + "/hidden";
    fs::create_directory(hidden);
    // Root can start the launcher from here, while nobody cannot search the directory. The copy
    // itself has mode 0755, so it is the directory that denies the start, and only after the
    // change of user.
    chmod(hidden.c_str(), 0700);
    std::string program = RunnableCopy(hidden);
    RunOptions options;
    options.env["TMPDIR"] = tmp;
    RunResult run = test::Run(program, {"--mono", "--config", config("nobody", "nogroup")}, options);
    EXPECT_EQ(run.status, 4) << run.err;
    // The reason arises after the fork, in the child, yet it appears in the launcher's own error
    // output together with the full program path.
    EXPECT_NE(run.err.find("ABORTED: Failed to start daemon process.\n         Error: fork/exec " + program +
                           ": permission denied.\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("WARNING"), std::string::npos) << run.err;
    // The file was made for the daemon, which never ran, so its removal here is the launcher's
    // work.
    EXPECT_TRUE(FilesWithPrefix(tmp, "halvorine-").empty());
}

}  // namespace
}  // namespace halvorine::test
