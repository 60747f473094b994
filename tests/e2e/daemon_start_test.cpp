// The daemon mode started directly: which --config files it removes, and
// what it needs.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/daemon_harness.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

namespace fs = std::filesystem;

// Names no user or group: the daemon is started directly here, and the test decides which identity
// it runs under.
std::string plainConfig() {
    return "{\"tunnels\": [{\n"
           "  \"listen\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(FreePort()) + "},\n"
           "  \"connect\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(FreePort()) + "}\n"
           "}]}\n";
}

class DaemonStart : public ::testing::Test {
protected:
    void SetUp() override {
        chmod(base.path().c_str(), 0755);
        // tmp and outside are siblings, so a path can begin with tmp's text and still lead out of
        // it through "..".
        fs::create_directories(tmp);
        fs::create_directories(outside);
    }

    RunOptions options() {
        RunOptions o;
        // Fixes what the daemon takes for the temporary directory, which decides whether it
        // removes its --config file.
        o.env["TMPDIR"] = tmp;
        return o;
    }

    TempDir base;
    std::string tmp = base.path() + "/tmp";
    std::string outside = base.path() + "/outside";
};

TEST_F(DaemonStart, KeepsAConfigurationFileOutsideTheTemporaryDirectory) {
    std::string file = outside + "/halvorine-1";
    // Three spellings of one file. With base /b, "/b/tmp/../outside/halvorine-1" begins with the
    // temporary directory but means /b/outside/halvorine-1, so comparing the text without
    // resolving it first would delete a user's configuration.
    const std::string paths[] = {file, tmp + "/../outside/halvorine-1", tmp + "//..//outside/./halvorine-1"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        // Written anew in each round, so that a wrong removal in one round does not fail the
        // following ones too.
        base.write("outside/halvorine-1", plainConfig());
        // The file is appended to, and the start message of the round before would end the wait
        // below too early.
        fs::remove(base.path() + "/daemon.err");
        Daemon daemon = StartDaemon(BinaryPath(), {"--daemon", "--mono", "--config", path}, base.path(), options());
        ASSERT_TRUE(WaitForText(base.path() + "/daemon.err", "Start successfully."))
            << ReadFile(base.path() + "/daemon.err");
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(ReadFile(base.path() + "/daemon.err").find("WARNING"), std::string::npos)
            << ReadFile(base.path() + "/daemon.err");
    }
}

TEST_F(DaemonStart, RemovesTheFileInsideTheTemporaryDirectory) {
    std::string file = base.write("tmp/halvorine-2", plainConfig());
    // The directory sub does not exist, so the kernel would refuse this path as it stands. The
    // daemon starts only because it shortens the path to tmp/halvorine-2 before opening it.
    Daemon daemon = StartDaemon(BinaryPath(), {"--daemon", "--mono", "--config", tmp + "/sub/../halvorine-2"},
                                base.path(), options());
    ASSERT_TRUE(WaitForText(base.path() + "/daemon.err", "Start successfully."))
        << ReadFile(base.path() + "/daemon.err");
    // Checked without a wait, because the removal comes before the start message.
    EXPECT_FALSE(fs::exists(file));
}

// A daemon that may read but not remove the file says so and runs anyway.
TEST_F(DaemonStart, FailedRemovalIsAWarningAndTheTunnelsStart) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as nobody";
    std::string file = base.write("tmp/halvorine-3", plainConfig());
    // Removing a file takes write permission on its directory, not on the file. With mode 0755 and
    // root as owner, nobody can reach and read the file but not delete it.
    chmod(tmp.c_str(), 0755);
    chmod(file.c_str(), 0644);
    // setpriv replaces itself with the daemon under the same pid, so the Daemon object signals and
    // reaps the right process.
    Daemon daemon = StartDaemon("/usr/bin/setpriv",
                                {"--reuid=65534", "--regid=65534", "--clear-groups", RunnableCopy(base.path()), "--daemon", "--mono",
                                 "--config", file},
                                base.path(), options());
    std::string err = base.path() + "/daemon.err";
    ASSERT_TRUE(WaitForText(err, "Start successfully.")) << ReadFile(err);
    // Read once without a further wait: the warning has to be written before the start message.
    EXPECT_NE(ReadFile(err).find("WARNING: Failed to delete temporary configuration file " + file +
                                 ".\n         Error: remove " + file + ": permission denied.\n"),
              std::string::npos)
        << ReadFile(err);
    EXPECT_TRUE(fs::exists(file));
}

// readConfig has its say first: the default locations are searched, and
// only a configuration that was found leads to the missing-option abort.
TEST_F(DaemonStart, RequiresTheConfigOption) {
    RunOptions o = options();
    // HOME points at the directory holding the halvorine.json written next, so the search of the
    // default locations finds a configuration.
    o.env["HOME"] = base.path();
    base.write("halvorine.json", plainConfig());
    RunResult run = RunHalvorine({"--daemon", "--mono"}, o);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "ABORTED: The --config option is required.\n");
    EXPECT_EQ(run.out, "\n\n");
    // A configuration found by searching must survive, even when the daemon gives up.
    EXPECT_TRUE(fs::exists(base.path() + "/halvorine.json"));
}

}  // namespace
}  // namespace halvorine::test
