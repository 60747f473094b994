// Keys and verification words one slip away from real ones are named at
// start, by the foreground process and by the launcher; the display and the
// daemon reading its hand-off file stay silent. The tunnel still runs as the
// file says: "cets" is ignored, so the listener is plain.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/daemon_harness.h"
#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

constexpr const char* kWarnings =
    "WARNING: Unknown key \"tunnels[0].listen.cets\" ignored; did you mean \"certs\"?\n"
    "WARNING: Unknown value \"skp\" of \"tunnels[0].connect.server-verify\" ignored; did you mean "
    "\"skip\"?\n";

class MisspeltKeys : public testing::Test {
protected:
    void SetUp() override {
        chmod(dir.path().c_str(), 0755);
        std::string listen = std::to_string(FreePort()), connect = std::to_string(FreePort());
        config = dir.write("halvorine.json",
                           "{\n"
                           "  \"comment\": \"a note: silent\",\n"
                           "  \"tunnels\": [{\n"
                           "    \"listen\": {\"address\": \"127.0.0.1\", \"port\": " + listen + ",\n"
                           "               \"cets\": [{\"cert\": \"missing.pem\", \"key\": \"missing.pem\"}]},\n"
                           "    \"connect\": {\"address\": \"127.0.0.1\", \"port\": " + connect + ",\n"
                           "                \"server-verify\": \"skp\"}\n"
                           "  }]\n"
                           "}\n");
        chmod(config.c_str(), 0644);
    }

    TempDir dir;
    std::string config;
};

TEST_F(MisspeltKeys, ForegroundStartNamesThemOnceBeforeStarting) {
    DaemonProcess daemon({"--foreground", "--mono", "--config", config});
    ASSERT_TRUE(daemon.waitStarted()) << daemon.err();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0);
    EXPECT_EQ(daemon.err(), std::string(kWarnings) + "SUCCESS: Start successfully.\n");
}

TEST_F(MisspeltKeys, DisplayAndDaemonModeStaySilent) {
    RunResult shown = RunHalvorine({"--showcfg", "--mono", "--config", config});
    EXPECT_EQ(shown.status, 0);
    EXPECT_EQ(shown.err, "");
    // As the file says it: no server certificate.
    EXPECT_NE(shown.out.find("\"certs\": [],"), std::string::npos) << shown.out;

    DaemonProcess daemon({"--daemon", "--mono", "--config", config});
    ASSERT_TRUE(daemon.waitStarted()) << daemon.err();
    EXPECT_EQ(daemon.err(), "SUCCESS: Start successfully.\n");
}

TEST_F(MisspeltKeys, LauncherNamesThemAndItsDaemonDoesNot) {
    if (geteuid() != 0) GTEST_SKIP() << "the hand-off to another user needs root";
    RunOptions options;
    options.env["TMPDIR"] = dir.path();
    Detached run = RunDetached(RunnableCopy(dir.path()), {"--mono", "--config", config}, dir.path(), options);
    ASSERT_EQ(run.status, 0) << ReadFile(run.errPath);
    Daemon daemon = AdoptedDaemon();
    ASSERT_TRUE(daemon) << ReadFile(run.errPath);
    ASSERT_TRUE(WaitForText(run.errPath, "Start successfully.")) << ReadFile(run.errPath);
    EXPECT_EQ(ReadFile(run.errPath), std::string(kWarnings) + "SUCCESS: Start successfully.\n");
}

}  // namespace
}  // namespace halvorine::test
