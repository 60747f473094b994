// A client-auth or client-verify word that is none of the known ones ends
// the start, the foreground one and the launcher's, before any tunnel
// listens; a daemon given a record by hand reads it as before.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "e2e/daemon_harness.h"
#include "support/daemon_process.h"
#include "support/loopback.h"
#include "support/pki.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

using json = nlohmann::json;

// Starts the real binary on configurations whose client-auth and client-verify words vary and
// checks whether it comes up. SetUp puts the certificates into the fixture's temporary directory,
// config writes a two-tunnel JSON file that refers to them, and label gives the start of the
// second tunnel's name as errors print it. The foreground and launcher tests expect exit status 2
// for an unknown word, while known words and a hand-written daemon record must lead to a listening
// TLS port. The two listening ports are picked once per fixture, so every configuration a test
// writes describes the same listeners.
class AccessWords : public ::testing::Test {
protected:
    void SetUp() override {
        // The launcher hands off to another user, who has to enter this directory and read the
        // files in it; hence the wide modes here and below, on the key too.
        chmod(dir.path().c_str(), 0755);
        Credential root = MakeRoot("access root");
        Credential server = MakeLeaf(root, "server");
        dir.write("server.pem", server.certPem);
        dir.write("server.key", server.keyPem);
        dir.write("ca.pem", root.certPem);
        for (const char* f : {"server.pem", "server.key", "ca.pem"}) chmod((dir.path() + "/" + f).c_str(), 0644);
    }

    // A plain tunnel that is fine, then a TLS one whose client-auth is word.
    std::string config(const std::string& clientAuth, const std::string& clientVerify = "") {
        // Stands first in the array: a start that opened tunnels while still checking them would
        // have this one listening before it met the bad word in the second.
        json good{{"listen", {{"address", "127.0.0.1"}, {"port", plainPort}}},
                  {"connect", {{"address", "127.0.0.1"}, {"port", FreePort()}}}};
        json listen{{"address", "127.0.0.1"},
                    {"port", tlsPort},
                    {"certs", {{{"cert", dir.path() + "/server.pem"}, {"key", dir.path() + "/server.key"}}}},
                    {"ca", {dir.path() + "/ca.pem"}},
                    {"client-auth", clientAuth}};
        // An empty client-verify leaves the key out, whereas client-auth is written even when
        // empty.
        if (!clientVerify.empty()) listen["client-verify"] = clientVerify;
        json tunnel{{"listen", listen}, {"connect", {{"address", "127.0.0.1"}, {"port", FreePort()}}}};
        std::string path = dir.write("halvorine.json", json{{"tunnels", {good, tunnel}}}.dump(2));
        chmod(path.c_str(), 0644);
        return path;
    }

    // Stops before the backend port, which config picks afresh on each call and does not keep. The
    // callers therefore match the error by its beginning and its end.
    std::string label() const {
        return "<127.0.0.1:" + std::to_string(tlsPort) + " -> 127.0.0.1:";
    }

    TempDir dir;
    int plainPort = FreePort(), tlsPort = FreePort();
};

TEST_F(AccessWords, AnUnknownWordEndsTheForegroundStartBeforeAnyTunnelListens) {
    struct Case {
        const char* clientAuth;
        const char* clientVerify;
        const char* error;
    };
    // The errors quote the word after trimming and lower-casing: "Yes" comes back as "yes" and "
    // requried" without its leading space. The last case pairs a good client-auth with a bad
    // client-verify to show that the second key is checked as well.
    const Case cases[] = {
        {"mandatory", "", "Invalid client-auth \"mandatory\": it takes \"none\", \"request\", \"any\", \"optional\" "
                          "or \"required\""},
        {"Yes", "", "Invalid client-auth \"yes\": it takes \"none\", \"request\", \"any\", \"optional\" or "
                    "\"required\""},
        {" requried", "", "Invalid client-auth \"requried\": it takes \"none\", \"request\", \"any\", \"optional\" "
                          "or \"required\""},
        {"required", "pin", "Invalid client-verify \"pin\": it takes \"none\" or \"cert\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clientAuth);
        RunOptions options;
        options.timeout = std::chrono::seconds(20);
        RunResult r = RunHalvorine({"--foreground", "--mono", "--config", config(c.clientAuth, c.clientVerify)},
                                   options);
        EXPECT_EQ(r.status, 2) << r.err;
        // No warning first, no tunnel started: the abort alone.
        EXPECT_TRUE(r.err.starts_with("ABORTED: Tunnel " + label())) << r.err;
        EXPECT_TRUE(r.err.ends_with("> listen settings is invalid.\n         Error: " + std::string(c.error) + ".\n")) << r.err;
        EXPECT_TRUE(WaitForNoListener(plainPort));
        EXPECT_TRUE(WaitForNoListener(tlsPort));
    }
}

TEST_F(AccessWords, TheKnownWordsInAnyCaseStart) {
    // Surrounding spaces, upper case and the empty word all count as known; " Cert" puts
    // client-verify through the same reading.
    for (const char* word : {" Required ", "NONE", ""}) {
        SCOPED_TRACE(word);
        DaemonProcess daemon({"--foreground", "--mono", "--config", config(word, " Cert")});
        ASSERT_TRUE(daemon.waitStarted()) << daemon.err();
        EXPECT_TRUE(WaitForListener(tlsPort)) << daemon.err();
        EXPECT_EQ(daemon.err(), "SUCCESS: Start successfully.\n");
    }
}

TEST_F(AccessWords, TheLauncherEndsBeforeItHandsOff) {
    if (geteuid() != 0) GTEST_SKIP() << "the hand-off to another user needs root";
    RunOptions options;
    // Sends temporary files to the test's own directory, where the last check looks for one left
    // behind.
    options.env["TMPDIR"] = dir.path();
    // The configuration holds the JSON string "true", not a boolean, so it is the check of the
    // word that ends this start.
    Detached run = RunDetached(RunnableCopy(dir.path()), {"--mono", "--config", config("true")}, dir.path(), options);
    // A daemon it started anyway would be adopted and stopped here.
    Daemon daemon = run.status == 0 ? AdoptedDaemon() : Daemon();
    EXPECT_EQ(run.status, 2) << ReadFile(run.errPath);
    EXPECT_NE(ReadFile(run.errPath).find("listen settings is invalid.\n         Error: Invalid client-auth \"true\""),
              std::string::npos)
        << ReadFile(run.errPath);
    // The configuration itself is named halvorine.json, without the hyphen, and so does not match
    // this prefix.
    EXPECT_TRUE(FilesWithPrefix(dir.path(), "halvorine-").empty());
}

// A hand-off record is the launcher's, already checked; given by hand, its
// unknown word asks for no client certificate, as it always did.
TEST_F(AccessWords, ADaemonRecordGivenByHandKeepsTheOldReading) {
    json record = json::parse(ReadFile(config("mandatory")));
    // Index 1 is the TLS tunnel. The record carries the PEM text itself next to the paths that
    // config wrote.
    record["tunnels"][1]["listen"]["certs"][0]["cert_pem"] = ReadFile(dir.path() + "/server.pem");
    record["tunnels"][1]["listen"]["certs"][0]["key_pem"] = ReadFile(dir.path() + "/server.key");
    std::string file = dir.write("handed.json", record.dump());
    DaemonProcess daemon({"--daemon", "--mono", "--config", file});
    ASSERT_TRUE(daemon.waitStarted()) << daemon.err();
    EXPECT_TRUE(WaitForListener(tlsPort)) << daemon.err();
    EXPECT_EQ(daemon.err(), "SUCCESS: Start successfully.\n");
}

}  // namespace
}  // namespace halvorine::test
