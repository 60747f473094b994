// The launcher's credential resolution from the outside: warnings in order,
// paths taken from the configuration's directory, and the pass phrase prompt
// on a real terminal.
#include <csignal>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/openssl_credentials.h"
#include "support/pty.h"
#include "support/run_binary.h"

namespace halvorine {
namespace {

using nlohmann::json;
using test::TestCredentials;

const TestCredentials& creds() { return TestCredentials::Get(); }

// A user that does not exist: the launch stops with exit status 4 right
// after the credentials were resolved, which marks that they were.
const char* kNoUser = "halvorine-no-such-user";
// The user name is spelled out again here and must stay the same as in kNoUser.
const std::string kResolved = "ABORTED: Failed to get user halvorine-no-such-user information.";
// The addresses and ports repeat those set in tunnel(), so the two must change together.
const std::string kLabel = "<127.0.0.1:1 -> 127.0.0.1:2>";

// The caller gives just the listen settings it cares about; address and port are set over them.
// Ports 1 and 2 serve as labels, as the launches here end before a tunnel is used.
json tunnel(json listen) {
    listen["address"] = "127.0.0.1";
    listen["port"] = 1;
    return json{{"listen", listen}, {"connect", {{"address", "127.0.0.1"}, {"port", 2}}}};
}

json config(json listen) { return json{{"user", kNoUser}, {"tunnels", {tunnel(std::move(listen))}}}; }

json pair(const std::string& cert, const std::string& key) { return json{{"cert", cert}, {"key", key}}; }

test::RunOptions inDir(const test::TempDir& dir) {
    test::RunOptions options;
    // A relative --config is resolved from here, and HOME points to the same place, so the child
    // does not pick up files from the home of whoever runs the tests.
    options.cwd = dir.path();
    options.env["HOME"] = dir.path();
    return options;
}

TEST(CredentialsE2E, WarningsComeInOrderBeforeTheAbort) {
    test::TempDir dir;
    // The capital letter and the trailing space must not keep "Required " from being understood,
    // or the CA warning would be missing. The relative key name becomes a path in the
    // configuration's directory, while the certificate's path is absolute and stays as it is.
    std::string cfg = dir.write("c.json", config({{"client-auth", "Required "},
                                                  {"certs", {pair(creds().Path("rsa.pem"), "missing.key")}}})
                                              .dump());
    test::RunResult r = test::RunHalvorine({"--foreground", "--mono", "--config", cfg}, inDir(dir));
    EXPECT_EQ(r.status, 2);
    std::string missing = dir.path() + "/missing.key";
    // The whole text is compared, so the order counts and nothing may come between. The unreadable
    // key does not stop the work: the pair is still tried with an empty key text, which gives the
    // second warning.
    EXPECT_EQ(r.err,
              "WARNING: The CA certificate is required to validate client certificates: 0:" + kLabel + ".\n"
              "WARNING: Failed to read server private key file: " + missing + ".\n"
              "         Error: open " + missing + ": no such file or directory.\n"
              "WARNING: Failed to load server certificate: " + creds().Path("rsa.pem") + ".\n"
              "         Error: tls: found no PEM data in the key text.\n"
              "ABORTED: Failed read certiticate or private key files.\n");
}

TEST(CredentialsE2E, RelativePathsFollowTheConfigurationFile) {
    test::TempDir dir;
    dir.write("conf/certs/a.pem", creds().Text("ec.pem"));
    dir.write("conf/certs/a.key", creds().Text("ec.key"));
    // The CA path climbs out of the directory and back in, which works if it starts from conf/ and
    // not from the working directory one level up.
    json good = config({{"certs", {pair("certs/a.pem", "certs/a.key")}}, {"ca", {"../conf/certs/a.pem"}}});
    dir.write("conf/good.json", good.dump());
    dir.write("conf/bad.json", config({{"ca", {"certs/none.pem"}}}).dump());

    // The same files are reached once by a relative and once by an absolute configuration path.
    for (const std::string& base : {std::string("conf"), dir.path() + "/conf"}) {
        SCOPED_TRACE(base);
        test::RunResult ok = test::RunHalvorine({"--foreground", "--mono", "--config", base + "/good.json"}, inDir(dir));
        EXPECT_EQ(ok.status, 4);
        EXPECT_NE(ok.err.find(kResolved), std::string::npos) << ok.err;
        EXPECT_EQ(ok.err.find("WARNING"), std::string::npos) << ok.err;

        // The warning names the path as resolved: relative to the working
        // directory for a relative --config.
        test::RunResult bad = test::RunHalvorine({"--foreground", "--mono", "--config", base + "/bad.json"}, inDir(dir));
        EXPECT_EQ(bad.status, 2);
        // Searching backwards from position 0 can match at the very start alone, so the warning
        // must be the first thing written. With base "conf" it names conf/certs/none.pem.
        EXPECT_EQ(bad.err.rfind("WARNING: Failed to read CA certificate file: " + base + "/certs/none.pem.\n", 0), 0u)
            << bad.err;
    }
}

// Without a terminal (standard input from the null device, as under a
// service manager) both prompts read nothing, and the reports are the
// launcher's own: the stty commands that fail there say nothing.
TEST(CredentialsE2E, WrongStoredPassPhraseWithoutATerminal) {
    test::TempDir dir;
    std::string cert = creds().Path("rsa.pem"), key = creds().Path("rsa-des3.key");
    json wrong = pair(cert, key);
    wrong["passphrase"] = "wrong";
    std::string cfg = dir.write("c.json", config({{"certs", {wrong}}}).dump());
    // The shell is there to redirect the input. The binary comes in as $0 and its arguments as $@,
    // so no quoting is needed, and exec makes the exit status the binary's own.
    test::RunResult r = test::Run("/bin/sh", {"-c", "exec \"$0\" \"$@\" < /dev/null", test::BinaryPath(),
                                              "--foreground", "--mono", "--config", cfg},
                                  inDir(dir));
    EXPECT_EQ(r.status, 2);
    std::string prompt = "Enter " + key + " pass phrase: \n";
    // The stored pass phrase fails first, then two prompts follow, each ended by a newline
    // although nothing was typed.
    EXPECT_EQ(r.err, prompt + prompt + "WARNING: Failed to load server certificate: " + cert +
                         ".\n         Error: x509: decryption password incorrect.\n"
                         "ABORTED: Failed read certiticate or private key files.\n");
}

// The launcher on a terminal, asked for the pass phrase of an encrypted key
// that has none stored.
struct PromptRun {
    test::PtyChild child;
    std::string prompt;
};

// The child works in the given directory and reads its configuration there, so the directory must
// outlive the run. The tests declare it first for that reason.
PromptRun startPrompted(const test::TempDir& dir) {
    std::string key = creds().Path("rsa-des3.key");
    std::string cfg = dir.write("c.json", config({{"certs", {pair(creds().Path("rsa.pem"), key)}}}).dump());
    test::RunOptions options = inDir(dir);
    return {test::PtyChild::Spawn(test::BinaryPath(), {"--foreground", "--mono", "--config", cfg}, options),
            "Enter " + key + " pass phrase: "};
}

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" is found twice in
    // "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(CredentialsE2E, RightAnswerAtThePromptLoadsThePair) {
    test::TempDir dir;
    PromptRun run = startPrompted(dir);
    ASSERT_TRUE(run.child.waitFor(run.prompt)) << run.child.output();
    // The prompt alone is not enough: an answer typed before the echo is off would be shown by the
    // terminal and fail the last check.
    ASSERT_TRUE(run.child.waitForEcho(false));
    // The blanks around the pass phrase must be dropped for the key to open.
    run.child.write(std::string(" ") + test::kTestPassphrase + " \n");
    EXPECT_EQ(run.child.wait(), 4);
    const std::string& out = run.child.output();
    EXPECT_EQ(count(out, run.prompt), 1u) << out;
    EXPECT_NE(out.find(kResolved), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    EXPECT_EQ(out.find(test::kTestPassphrase), std::string::npos) << "the pass phrase was shown: " << out;
}

TEST(CredentialsE2E, TwoWrongAnswersEndTheLaunch) {
    test::TempDir dir;
    PromptRun run = startPrompted(dir);
    ASSERT_TRUE(run.child.waitFor(run.prompt)) << run.child.output();
    ASSERT_TRUE(run.child.waitForEcho(false));
    run.child.write("first wrong\n");
    // The position just behind the first prompt, so that the wait below needs a second one and is
    // not met by the first.
    size_t second = run.child.output().find(run.prompt) + run.prompt.size();
    ASSERT_TRUE(run.child.waitFor(run.prompt, second)) << run.child.output();
    ASSERT_TRUE(run.child.waitForEcho(false));
    run.child.write("second wrong\n");
    EXPECT_EQ(run.child.wait(), 2);
    const std::string& out = run.child.output();
    EXPECT_EQ(count(out, run.prompt), 2u) << out;
    // The terminal turns each newline of the output into a carriage return and a newline, hence
    // \r\n here and \n in the tests without one.
    EXPECT_NE(out.find("WARNING: Failed to load server certificate: " + creds().Path("rsa.pem") +
                       ".\r\n         Error: x509: decryption password incorrect.\r\n"
                       "ABORTED: Failed read certiticate or private key files.\r\n"),
              std::string::npos)
        << out;
    // Both answers contain this word and none of the expected messages does, so finding it means
    // that input was echoed.
    EXPECT_EQ(out.find("wrong"), std::string::npos) << "an answer was echoed: " << out;
}

// Interrupted at the prompt, the launcher ends by the interrupt with the
// terminal's echo switched back on.
TEST(CredentialsE2E, CtrlCAtThePromptLeavesTheEchoOn) {
    test::TempDir dir;
    PromptRun run = startPrompted(dir);
    ASSERT_TRUE(run.child.waitFor(run.prompt)) << run.child.output();
    ASSERT_TRUE(run.child.waitForEcho(false));
    // The last byte is Ctrl-C, which the terminal turns into an interrupt. No newline was sent, so
    // the answer is still unfinished when it strikes.
    run.child.write("half typed\x03");
    // The launcher must die by the signal itself, so there is no exit status to return, and the
    // signal is checked next.
    EXPECT_EQ(run.child.wait(), -1);
    EXPECT_EQ(run.child.endedBySignal(), SIGINT);
    EXPECT_TRUE(run.child.echoOn());
    // A line break after the prompt leaves the cursor on a fresh line, and the half-typed text
    // must not appear before it.
    EXPECT_TRUE(run.child.output().ends_with(run.prompt + "\r\n")) << run.child.output();
}

}  // namespace
}  // namespace halvorine
