// The command line as an operator meets it: the real binary's exact standard
// output, standard error and exit status.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/run_binary.h"

namespace halvorine {
namespace {

using test::RunHalvorine;
using test::RunOptions;
using test::RunResult;

// Both forms begin and end with a line feed of their own. The tests add the further line feeds
// that the program prints around them, so these must not be folded in here.
const std::string plainBanner = "\nHalvorine (version 1.1, build 6137)\n";
const std::string colouredBanner =
    "\n\033[38;5;13;1mHalvorine \033[0m(version \033[38;5;27m1.1\033[0m, build \033[38;5;33m6137\033[0m)\n";

// The listing that goes to standard error, other than the usage text of --help. Options stand in
// byte order, which puts show-pid before showcfg, and are written with one dash. Only config takes
// a value, hence the word string after it. argv0 is inserted as it was given, neither shortened
// nor made absolute.
std::string listing(const std::string& argv0) {
    return "Usage of " + argv0 + ":\n"
           "  -config string\n    \tSpecify a configuration file.\n"
           "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
           "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
           "  -help\n    \tDisplay the usage.\n"
           "  -mono\n    \tDisable to colorize the output.\n"
           "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
           "  -show-pid\n    \tShow process ID.\n"
           "  -showcfg\n    \tShow current configuration.\n"
           "  -version\n    \tDisplay version information.\n";
}

// Every run gets a home of its own, so that nothing reaches the real one.
class CommandLine : public ::testing::Test {
protected:
    RunResult run(const std::vector<std::string>& args, RunOptions opts = {}) {
        // Adds HOME only when the caller has not set one, so a test can still choose its own. opts
        // is a copy, and the caller's options stay as they were.
        opts.env.emplace("HOME", home.path());
        return RunHalvorine(args, opts);
    }
    test::TempDir home;
};

TEST_F(CommandLine, VersionPrintsTheBannerBetweenItsLineFeeds) {
    // One dash or two, either order and an explicit =true must all mean the same. --help=false is
    // an option given but switched off, so it does not count as a second run mode beside
    // --version. The first list spells out its type because the element type of the outer list is
    // deduced from it.
    for (const auto& args : {std::vector<std::string>{"--mono", "--version"}, {"-version", "-mono"},
                             {"--version", "--mono=true"}, {"--help=false", "--version", "--mono"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        RunResult r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, plainBanner + "\n\n");
        EXPECT_EQ(r.err, "");
    }
    // Switching --mono off explicitly is the same as not giving it: the colours stay.
    RunResult coloured = run({"--version", "--mono=false"});
    EXPECT_EQ(coloured.status, 0);
    EXPECT_EQ(coloured.out, colouredBanner + "\n\n");
    EXPECT_EQ(coloured.err, "");
}

std::string defaultFiles(const std::string& dirLine) {
    return "     Specify a configuration file. By default, it uses the following files in order:\n" + dirLine +
           "      - \033[38;5;27m~/halvorine.json\033[0m\n"
           "      - \033[38;5;27m/etc/halvorine/config.json\033[0m\n\n";
}

// Builds the whole coloured usage text around dirLine, the one part that depends on how the
// program was found. That part goes into forms 1 and 2 alike through defaultFiles. There is no
// plain variant, because --mono does not affect this text.
std::string usage(const std::string& dirLine) {
    const std::string name = "\033[0;34;1mhalvorine\033[0m";
    auto opt = [](const std::string& n) { return "\033[31m" + n + "\033[0m"; };
    const std::string config = opt("--config") + "\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>";
    const std::string files = defaultFiles(dirLine);
    // Bold is opened before each form's number and closed by the reset at the start of the name's
    // own sequence, so no closing escape follows the number.
    return "\033[1mUsage:\033[0m\n\n"
           "\033[1m1. " + name + " " + config + " [" + opt("--mono") + "] [" + opt("--foreground") + "] [" +
           opt("--show-pid") + "] [" + opt("--daemon") + "]\n\n"
           "   Run as daemon service.\n\n"
           "   " + config + "\n" + files +
           "   " + opt("--foreground") + "\n     Running in the foreground, don't create fork process.\n\n"
           "   " + opt("--show-pid") + "\n     Display process ID.\n\n"
           "   " + opt("--mono") + "\n     Disable to colorize the output.\n\n"
           "   " + opt("--daemon") + "\n     Create fork process with configured user and group (internal used).\n\n"
           "\033[1m2. " + name + " " + opt("--showcfg") + " [" + config + "] [" + opt("--passphrase") + "] [" +
           opt("--mono") + "]\n\n"
           "   Display current configuration.\n\n"
           "   " + opt("--showcfg") + "\n     Show current configuration.\n\n"
           "   " + config + "\n" + files +
           "   " + opt("--passphrase") + "\n     Whether to display pass phrase when displaying configuration.\n\n"
           "   " + opt("--mono") + "\n     Disable to colorize the output.\n\n"
           "\033[1m3. " + name + " " + opt("--help") + "\n\n"
           "   Display usage.\n\n"
           "   " + opt("--help") + "\n     Display the usage.\n\n"
           "\033[1m4. " + name + " " + opt("--version") + " [" + opt("--mono") + "]\n\n"
           "   Display version information.\n\n"
           "   " + opt("--version") + "\n      Display version information.\n\n"
           "   " + opt("--mono") + "\n     Disable to colorize the output.\n\n";
}

// A known directory takes two lines, the path and a remark below it. An unknown one, in
// unknownDir, takes a single line with the remark beside the bare file name.
std::string knownDir(const std::string& dir) {
    return "      - \033[38;5;27m" + dir + "/halvorine.json\033[0m\n        (directory where the command is located)\n";
}

const std::string unknownDir =
    "      - \033[38;5;27mhalvorine.json\033[0m in the directory where the command is located\n";

// Normalised by its text alone, so that a "." or ".." in the binary's path does not make the
// expected directory differ from the one printed. Symbolic links are not resolved.
std::string binaryDir() { return std::filesystem::path(test::BinaryPath()).parent_path().lexically_normal().string(); }

TEST_F(CommandLine, HelpPrintsTheUsageWithTheProgramsDirectory) {
    RunResult r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, colouredBanner + "\n" + usage(knownDir(binaryDir())) + "\n");
    EXPECT_EQ(r.err, "");

    // --mono takes the colours off the banner only.
    RunResult mono = run({"-help", "-mono"});
    EXPECT_EQ(mono.status, 0);
    EXPECT_EQ(mono.out, plainBanner + "\n" + usage(knownDir(binaryDir())) + "\n");
}

TEST_F(CommandLine, HelpFindsTheDirectoryThroughPathOrNamesItInWords) {
    RunOptions throughPath;
    // A bare name without a slash says nothing about the directory, so the program has to search
    // PATH for it. The first entry does not exist and must be passed over.
    throughPath.argv0 = "halvorine";
    throughPath.env["PATH"] = "/nonexistent:" + binaryDir();
    RunResult found = run({"--help", "--mono"}, throughPath);
    EXPECT_EQ(found.status, 0);
    EXPECT_EQ(found.out, plainBanner + "\n" + usage(knownDir(binaryDir())) + "\n");

    // Found only through the current directory: refused, so no directory.
    RunOptions throughDot;
    throughDot.argv0 = "halvorine";
    throughDot.env["PATH"] = ".";
    // The binary does lie in the working directory, so "." would lead to it. The usage must still
    // come out with status 0 and without a complaint on standard error.
    throughDot.cwd = binaryDir();
    RunResult dot = run({"--help", "--mono"}, throughDot);
    EXPECT_EQ(dot.status, 0);
    EXPECT_EQ(dot.out, plainBanner + "\n" + usage(unknownDir) + "\n");
    EXPECT_EQ(dot.err, "");
}

TEST_F(CommandLine, HelpShowsADirectoryWithPerCentSignsUnchanged) {
    test::TempDir dir;
    // The blank and the per cent signs would be changed or dropped if the directory were ever used
    // as a format.
    std::string odd = dir.path() + "/100%s %d%%";
    std::filesystem::create_directories(odd);
    // The program is started through a link, and the directory expected below is the one that
    // holds the link, not the one the link points to.
    std::filesystem::create_symlink(test::BinaryPath(), odd + "/halvorine");
    RunOptions opts;
    // This test calls test::Run with a path of its own and so bypasses the fixture's run, which
    // would have set HOME.
    opts.env["HOME"] = home.path();
    RunResult r = test::Run(odd + "/halvorine", {"--help", "--mono"}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plainBanner + "\n" + usage(knownDir(odd)) + "\n");
}

TEST_F(CommandLine, HPrintsTheListingAloneWithArgumentZeroUnchanged) {
    // No option called h is in the listing, yet asking for it is not an error: status 0, the
    // listing without a diagnostic, and no banner. It takes effect as soon as it is met, so the
    // undefined --bogus after it is not reported.
    for (std::string h : {"-h", "--h", "-h=1"}) {
        RunOptions opts;
        // A blank and a %s in argument 0 show that it is neither split nor used as a format.
        opts.argv0 = "./odd %s name";
        RunResult r = run({"--mono", h, "--bogus"}, opts);
        EXPECT_EQ(r.status, 0) << h;
        EXPECT_EQ(r.out, "") << h;
        EXPECT_EQ(r.err, listing("./odd %s name")) << h;
    }
}

TEST_F(CommandLine, ParseFailuresPrintTheirDiagnosticAndTheListing) {
    // The messages name an option with one dash however many were typed, except for the syntax
    // error, which repeats the argument as it stood. In the last case --config is the final
    // argument, so there is nothing left to be its value.
    const struct {
        std::vector<std::string> args;
        std::string diagnostic;
    } cases[] = {
        {{"---mono"}, "bad flag syntax: ---mono"},
        {{"--bogus"}, "flag provided but not defined: -bogus"},
        {{"--version", "-bogus=x"}, "flag provided but not defined: -bogus"},
        {{"--mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error"},
        {{"--mono", "--config"}, "flag needs an argument: -config"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.diagnostic);
        RunResult r = run(c.args);
        EXPECT_EQ(r.status, 2);
        // Nothing on standard output, even in the case where a valid --version comes before the
        // bad option: the whole line is parsed before anything is displayed.
        EXPECT_EQ(r.out, "");
        // Argument 0 was not replaced here, so the listing is headed by the path of the binary
        // itself.
        EXPECT_EQ(r.err, c.diagnostic + "\n" + listing(test::BinaryPath()));
    }
}

TEST_F(CommandLine, TwoRunModesAbortBeforeTheBanner) {
    RunResult coloured = run({"--version", "--help"});
    EXPECT_EQ(coloured.status, 1);
    // The single line feed that comes before the banner goes to standard output; the message goes
    // to standard error, and no banner follows.
    EXPECT_EQ(coloured.out, "\n");
    EXPECT_EQ(coloured.err,
              "\033[38;5;124;1mABORTED: \033[0;38;5;9mOption --foreground, --daemon, --showcfg, --help, and "
              "--version are mutually exclusive.\033[0m\n");

    // --mono counts wherever it stands, even after the run modes.
    for (const auto& args : {std::vector<std::string>{"--daemon", "--foreground", "--mono"},
                             {"--showcfg", "--mono", "--help=1", "--passphrase"}}) {
        // --help=1 is a true value and conflicts with --showcfg, while --passphrase and --mono are
        // no run modes and add nothing to the conflict.
        RunResult plain = run(args);
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(plain.out, "\n");
        EXPECT_EQ(plain.err,
                  "ABORTED: Option --foreground, --daemon, --showcfg, --help, and --version are mutually "
                  "exclusive.\n");
    }
}

TEST_F(CommandLine, ParsingStopsAtTheFirstPlainArgument) {
    // --version after "extra" is never read: the default launch runs and
    // reports on its own instead of the version display ending quietly.
    RunResult r = run({"--mono", "--config=" + home.path() + "/missing.json", "extra", "--version", "--bogus"});
    // Only the beginning is compared, because what the launch prints after the banner is not the
    // subject here. Had --bogus been parsed, standard output would be empty and the status 2.
    EXPECT_EQ(r.out.substr(0, plainBanner.size() + 1), plainBanner + "\n");
    // The message starts without an escape, which shows that --mono, standing before the plain
    // argument, was still taken.
    EXPECT_EQ(r.err.rfind("ABORTED: ", 0), 0u) << r.err;
    EXPECT_NE(r.status, 0);
}

}  // namespace
}  // namespace halvorine
