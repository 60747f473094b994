// Finding the configuration: --config, then halvorine.json in the home
// directory and in the executable's directory, then the system location. The
// runs use the daemon mode, the one mode that reads the configuration before
// printing anything, with HOME, PATH, TMPDIR, the working directory and
// argument 0 all pointing into a fresh temporary directory.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "support/run_binary.h"

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

// An absolute path that the environment cannot redirect, unlike the other candidates. Tests that
// need every candidate to be missing skip themselves on a host where this file exists.
constexpr const char* kSystemConfig = "/etc/halvorine/config.json";

// Builds the plain form of an abort. The message brings its own full stop, while the error gets
// one added here, so callers pass errors without it. An empty error leaves out the second line.
std::string abortText(const std::string& message, const std::string& error = "") {
    std::string text = "ABORTED: " + message;
    if (!error.empty()) text += "\n         Error: " + error + ".";
    return text + "\n";
}

// After a successful read the daemon mode goes on: it refuses a missing
// --config, or removes nothing (the file is outside TMPDIR) and starts the
// tunnels, whose only one cannot listen. Until those steps exist, their
// placeholders stand in.
void expectReadSucceeded(const RunResult& r) {
    EXPECT_FALSE(r.timedOut);
    // The texts for a failed read or search contain these words, so their absence tells that the
    // file was found, read and accepted.
    EXPECT_EQ(r.err.find("configuration file"), std::string::npos) << r.err;
    const char* after[] = {"The --config option is required.", "No tunnels were activated.",
                           "The daemon start is not built yet.", "The temporary file is not built yet.",
                           "The tunnel engine is not built yet."};
    // One of the texts is enough. Asking for at least one keeps a run that ends without a word
    // from passing as a successful read.
    bool seen = false;
    for (const char* text : after) seen = seen || r.err.find(text) != std::string::npos;
    EXPECT_TRUE(seen) << "status " << r.status << ": " << r.err;
}

class Discovery : public testing::Test {
protected:
    void SetUp() override {
        // Resolved first because the program reports absolute paths built on its working
        // directory. If the temporary directory were reached through a symbolic link, those could
        // differ from the expected text.
        root = fs::canonical(tmp.path()).string();
        home = root + "/home";
        exeDir = root + "/exe";
        work = root + "/work";
        // bin is the only directory on PATH and starts empty, so neither getent nor the program
        // can be found there unless a test puts it in.
        for (const std::string& d : {home, exeDir, work, root + "/bin", root + "/spool"}) fs::create_directories(d);
        // A link gives the program a directory of its own to search. Without it, a test's
        // halvorine.json would have to lie beside the real binary.
        fs::create_symlink(test::BinaryPath(), exeDir + "/halvorine");

        // A port that is taken, so that a tunnel which gets as far as
        // listening fails at once instead of running.
        held = ::socket(AF_INET, SOCK_STREAM, 0);
        // The port stays zero, which lets the system choose a free one. getsockname below reads
        // back which it was, and the configuration is built from that number.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), len), 0);
        ASSERT_EQ(::listen(held, 1), 0);
        ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        // The comment line inside makes this more than bare JSON, so a successful read also shows
        // that the text is preprocessed before it is decoded.
        valid = "{\n  // one tunnel\n  \"tunnels\": [\n    {\"listen\": {\"address\": \"127.0.0.1\", \"port\": " +
                std::to_string(ntohs(addr.sin_port)) +
                "},\n     \"connect\": {\"address\": \"127.0.0.1\", \"port\": 9}}\n  ]\n}\n";
    }
    // The socket stays open for the whole test; closed earlier, it would free the port, and the
    // tunnel could start and keep running.
    void TearDown() override { ::close(held); }

    // homeValue and argv0 replace the defaults when given.
    RunResult run(std::vector<std::string> args, std::optional<std::string> homeValue = {},
                  std::string argv0 = "") {
        RunOptions opts;
        // The default applies only when homeValue is not given. An empty string counts as given
        // and reaches the program as an empty HOME, whereas an empty argv0 means the default link.
        opts.env = {{"HOME", homeValue.value_or(home)}, {"PATH", root + "/bin"}, {"TMPDIR", root + "/spool"}};
        opts.argv0 = argv0.empty() ? exeDir + "/halvorine" : argv0;
        opts.cwd = work;
        // Put in front, so that the mode and the plain output are in force whatever arguments the
        // test adds after them.
        args.insert(args.begin(), {"--daemon", "--mono"});
        return test::RunHalvorine(args, opts);
    }

    // Replaces the file if it exists, which lets a test run twice with different contents. The
    // stream is a temporary and is closed at the end of the statement, so the text is on disk
    // before the program starts.
    static void write(const std::string& path, const std::string& text) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }

    bool systemConfigExists() const { return fs::exists(kSystemConfig); }

    TempDir tmp;
    std::string root, home, exeDir, work, valid;
    int held = -1;
};

// A --config file that cannot be read ends the run, named in its absolute
// form, although a default candidate would have been read.
TEST_F(Discovery, AConfigOptionThatCannotBeReadAbortsWithoutSearchingTheDefaults) {
    // A valid file in the home directory: if the search went on after the failed --config, the run
    // would succeed and the checks below would fail.
    write(home + "/halvorine.json", valid);
    fs::create_directories(work + "/conf");
    const std::string missing = abortText("Failed to read configuration file: " + work + "/none.json.",
                                          "stat " + work + "/none.json: no such file or directory");
    // The first path is relative and contains "..", the third has a double and a trailing slash.
    // Each is named in its cleaned form, so the first two give the same message. The third exists
    // but is a directory, which has an error of its own.
    const struct {
        std::string config, err;
    } cases[] = {
        {"conf/../none.json", missing},
        {work + "/none.json", missing},
        {work + "//conf/", abortText("Failed to read configuration file: " + work + "/conf.", work + "/conf isn't a file")},
    };
    for (const auto& c : cases) {
        RunResult r = run({"--config", c.config});
        EXPECT_EQ(r.status, 3) << c.config;
        EXPECT_EQ(r.err, c.err) << c.config;
    }
}

TEST_F(Discovery, ConfigOptionReadsARelativeFile) {
    // The default candidates would fail if they were tried.
    fs::create_directories(home + "/halvorine.json");
    // Relative to the working directory of the run, which is work.
    write(work + "/conf/c.json", valid);
    expectReadSucceeded(run({"--config", "conf/c.json"}));
}

TEST_F(Discovery, EmptyConfigOptionSearchesTheDefaults) {
    write(home + "/halvorine.json", valid);
    expectReadSucceeded(run({"--config="}));
    // The same command again, now with broken contents. A successful run does not tell which file
    // was read, but the message of a failed one does.
    write(home + "/halvorine.json", "[\n:\n]");
    RunResult r = run({"--config="});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Failed to read configuration file: " + home + "/halvorine.json."), std::string::npos)
        << r.err;
}

TEST_F(Discovery, HomeConfigIsReadFirst) {
    write(home + "/halvorine.json", valid);
    // A directory under the candidate's name would end the run with status 3 if it were looked at,
    // so success shows that the search stopped at the home file.
    fs::create_directories(exeDir + "/halvorine.json");
    expectReadSucceeded(run({}));
}

TEST_F(Discovery, HomeConfigThatIsADirectoryEndsTheSearch) {
    fs::create_directories(home + "/halvorine.json");
    // A valid next candidate that must not be used: a home entry that exists but is no file is an
    // error, not a missing file.
    write(exeDir + "/halvorine.json", valid);
    RunResult r = run({});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, abortText("Failed to read configuration file: " + home + "/halvorine.json.",
                               home + "/halvorine.json isn't a file"));
}

TEST_F(Discovery, HomeConfigPunctuationErrorNamesLineAndFile) {
    write(home + "/halvorine.json", "{\n  \"user\": \"ops\"\n  \"group\": \"ops\"\n}\n");
    write(exeDir + "/halvorine.json", valid);
    RunResult r = run({});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, abortText("Failed to read configuration file: " + home + "/halvorine.json.",
                               "Invalid quotatine mark (\") in line 3 of file " + home + "/halvorine.json"));
}

TEST_F(Discovery, HomeWithATrailingSlashIsJoinedCleanly) {
    // A lone colon is the shortest text here that is refused, and the refusal prints the path that
    // was built. HOME ends in a slash, and the path must not contain two.
    write(home + "/halvorine.json", ":");
    RunResult r = run({}, home + "/");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, abortText("Failed to read configuration file: " + home + "/halvorine.json.",
                               "Invalid colon (:) in line 1 of file " + home + "/halvorine.json"));
}

TEST_F(Discovery, ExecutableDirectoryIsTriedWhenHomeHasNoConfig) {
    write(exeDir + "/halvorine.json", valid);
    expectReadSucceeded(run({}));

    write(exeDir + "/halvorine.json", "[\n1\n,\n,\n]");
    RunResult r = run({});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, abortText("Failed to read configuration file: " + exeDir + "/halvorine.json.",
                               "Invalid comma (,) in line 4 of file " + exeDir + "/halvorine.json"));
}

TEST_F(Discovery, HomeConfigWithAMissingIncludeIsPassedOverSilently) {
    // The line starting with % names a file to be included. A missing include makes the search
    // treat the home file as not usable and go on, whereas a punctuation error or a directory ends
    // it.
    write(home + "/halvorine.json", "{\n%gone/tunnels.json\n}\n");
    write(exeDir + "/halvorine.json", valid);
    expectReadSucceeded(run({}));

    // Run again with a broken second candidate so that standard error can be compared in full: a
    // warning about the skipped home file would show up in front of the abort.
    write(exeDir + "/halvorine.json", ":");
    RunResult r = run({});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, abortText("Failed to read configuration file: " + exeDir + "/halvorine.json.",
                               "Invalid colon (:) in line 1 of file " + exeDir + "/halvorine.json"));
}

TEST_F(Discovery, NoCandidateIsAnAbortWithStatus2) {
    if (systemConfigExists()) GTEST_SKIP() << kSystemConfig << " exists on this host";
    RunResult r = run({});
    // Finding no file has status 2; a file that was found but cannot be used has status 3.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, abortText("Cannot find configuration file."));
}

TEST_F(Discovery, FailedLookupsWarnAndTheSearchGoesOn) {
    if (systemConfigExists()) GTEST_SKIP() << kSystemConfig << " exists on this host";
    // No HOME, and a getent that knows nobody; a bare argument 0 that PATH
    // does not hold.
    write(root + "/bin/getent", "#!/bin/sh\nexit 2\n");
    // Without the execute permission the program could not start the script, and the error would
    // not be the exit status that the warning is expected to quote.
    fs::permissions(root + "/bin/getent", fs::perms::owner_all);
    // The empty HOME makes the program ask getent, whose status 2 becomes the text of the first
    // warning. The bare name is not on PATH, which gives the second.
    RunResult r = run({}, "", "halvorine");
    EXPECT_EQ(r.status, 2);
    std::string homeWarning = "WARNING: Failed to fetch home path.\n         Error: exit status 2.\n";
    std::string execWarning = "WARNING: Failed to fetch executable path.\n         Error: ";
    // The home directory is looked up before the executable's. The wording of the second error is
    // left open; only its place between the warning and the final abort is fixed.
    EXPECT_EQ(r.err.rfind(homeWarning + execWarning, 0), 0u) << r.err;
    EXPECT_TRUE(r.err.ends_with(".\n" + abortText("Cannot find configuration file."))) << r.err;
}

TEST_F(Discovery, UnknowableWorkingDirectoryIsAnAbortWithStatus1) {
    std::string gone = root + "/gone";
    fs::create_directories(gone);
    RunOptions opts;
    opts.env = {{"HOME", home}, {"PATH", "/usr/bin:/bin"}, {"TMPDIR", root + "/spool"}};
    // The shell enters the directory, removes it and then turns into the program, which inherits a
    // working directory that no longer exists. The "sh" after the script is its $0, so the
    // directory is $1 and the binary $2. Because of exec the status seen is the program's own.
    // PATH holds the system directories here since the script needs rmdir.
    RunResult r = test::Run("/bin/sh",
                            {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --daemon --mono --config rel.json", "sh",
                             gone, test::BinaryPath()},
                            opts);
    // The relative name cannot be made absolute, so the run ends before any file is looked for,
    // and the message shows the name as it was typed.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, abortText("Cannot get the absolute path to configuration file: rel.json.",
                               "getcwd: no such file or directory"));
}

}  // namespace
}  // namespace halvorine
