// --showcfg end to end: a multi-file configuration shown byte for byte as the
// golden files hold it, and who may see pass phrases.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

#include "support/run_binary.h"

namespace halvorine::test {
namespace {

namespace fs = std::filesystem;

const fs::path golden = fs::path(HALVORINE_SOURCE_DIR) / "tests/e2e/golden";

// The configuration files and a copy of the binary in a directory that user
// nobody can read (the build tree may not be), run with the configuration's
// directory as working directory so that the header shows a stable name.
class ShowConfigRun : public testing::Test {
protected:
    void SetUp() override {
        fs::copy(golden / "showcfg", dir.path(), fs::copy_options::recursive);
        fs::copy_file(BinaryPath(), binary);
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
        }
        chmod(dir.path().c_str(), 0755);
        chmod(binary.c_str(), 0755);
    }

    RunResult show(std::vector<std::string> args, bool asNobody = false) {
        args.insert(args.begin(), {"--showcfg", "--config", "halvorine.json"});
        RunOptions opts;
        opts.cwd = dir.path();
        if (!asNobody) return test::Run(binary, args, opts);
        args.insert(args.begin(), {"--reuid=nobody", "--regid=nogroup", "--clear-groups", binary});
        return test::Run("/usr/bin/setpriv", args, opts);
    }

    // Standard output up to the display: the banner and the line feed after it.
    std::string lead(bool mono) {
        RunResult version = test::Run(binary, mono ? std::vector<std::string>{"--version", "--mono"}
                                             : std::vector<std::string>{"--version"});
        EXPECT_EQ(version.status, 0) << version.err;
        return version.out.substr(0, version.out.size() - 1);
    }

    TempDir dir;
    std::string binary = dir.path() + "/halvorine";
};

TEST_F(ShowConfigRun, MonoShowsIncludesAndContinuationsWrappedAndMasked) {
    RunResult r = show({"--mono"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, lead(true) + ReadFile(golden / "showcfg-mono.txt") + "\n");
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
}

TEST_F(ShowConfigRun, ColourShowsTheSameRecordInColour) {
    RunResult r = show({});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, lead(false) + ReadFile(golden / "showcfg-colour.txt") + "\n");
}

TEST_F(ShowConfigRun, RootSeesPassPhrasesAsWritten) {
    RunResult r = show({"--mono", "--passphrase"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lead(true) + ReadFile(golden / "showcfg-root-passphrase.txt") + "\n");
    EXPECT_NE(r.out.find("\"passphrase\": \"R&D <team> #1\""), std::string::npos);
}

TEST_F(ShowConfigRun, OtherUsersAreRefusedPassPhrasesBeforeAnyOutput) {
    RunResult r = show({"--mono", "--passphrase"}, true);
    ASSERT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "ABORTED: Displaying pass phrases requires running as root.\n");
    EXPECT_EQ(r.out, lead(true) + "\n");
}

TEST_F(ShowConfigRun, OtherUsersSeeTheMaskedView) {
    RunResult r = show({"--mono"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lead(true) + ReadFile(golden / "showcfg-mono.txt") + "\n");
}

TEST_F(ShowConfigRun, OtherUsersMayAskWhenEveryPassPhraseIsBlank) {
    std::string config = dir.write("halvorine.json",
                                   "{\"tunnels\": [{\"listen\": {\"port\": 1, \"certs\": [{\"passphrase\": \"\"}]},\n"
                                   "\"connect\": {\"port\": 2, \"certs\": [{\"passphrase\": \" \\t \"}]}}]}\n");
    chmod(config.c_str(), 0644);
    RunResult r = show({"--mono", "--passphrase"}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("Configuration file: halvorine.json\n"), std::string::npos);
    EXPECT_NE(r.out.find("\"passphrase\": \"\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"passphrase\": \" \\t \"\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace halvorine::test
