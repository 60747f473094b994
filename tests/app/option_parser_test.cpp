/*
 * Feeds argument lists to ParseOptions and compares the status, options and diagnostic that come
 * back with tables of expected results. One table holds lists that parse, the other lists that
 * fail, so a new case is usually one more row. The later tests pass the parsed options on to
 * RunModeCount, and check the text of the option listing on its own.
 */
#include "app/option_parser.h"

#include <gtest/gtest.h>

namespace halvorine {
namespace {

using Args = std::vector<std::string>;

// A row of the success table: the arguments and the complete options they must give. Whatever want
// leaves at its default is compared too, so a row with empty options also demands that no switch
// stayed on.
struct Parsed {
    Args args;
    Options want;
};

// Compares field by field, so an option missing from this chain goes unnoticed by the success
// table; a new one has to be added here as well.
bool sameOptions(const Options& a, const Options& b) {
    return a.Foreground == b.Foreground && a.Daemon == b.Daemon && a.ShowPid == b.ShowPid &&
           a.ShowCfg == b.ShowCfg && a.Passphrase == b.Passphrase && a.Help == b.Help &&
           a.Version == b.Version && a.Mono == b.Mono && a.Config == b.Config;
}

// Starts from default options and lets set change them, so that a row states its result in one
// expression. set is a plain function pointer, to which only lambdas without captures convert.
Options with(void (*set)(Options&)) {
    Options o;
    set(o);
    return o;
}

// The last mention of an option wins: --config=a followed by --config b leaves b, and --mono
// followed by --mono=0 is back at the defaults. Unlike a switch, --config takes the next argument
// whatever it looks like, so --config --version stores the text "--version" and leaves Version
// unset.
TEST(OptionParser, AcceptsEveryFormOfSwitchAndConfig) {
    const Parsed cases[] = {
        {{}, {}},
        {{"--mono"}, with([](Options& o) { o.Mono = true; })},
        {{"-mono"}, with([](Options& o) { o.Mono = true; })},
        {{"-version"}, with([](Options& o) { o.Version = true; })},
        {{"--foreground", "--daemon", "--show-pid", "--showcfg", "--passphrase", "--help", "--version"},
         with([](Options& o) {
             o.Foreground = o.Daemon = o.ShowPid = o.ShowCfg = o.Passphrase = o.Help = o.Version = true;
         })},
        // Every boolean text, both ways.
        {{"--mono=1"}, with([](Options& o) { o.Mono = true; })},
        {{"--mono=t"}, with([](Options& o) { o.Mono = true; })},
        {{"--mono=T"}, with([](Options& o) { o.Mono = true; })},
        {{"--mono=true"}, with([](Options& o) { o.Mono = true; })},
        {{"--mono=True"}, with([](Options& o) { o.Mono = true; })},
        {{"-mono=TRUE"}, with([](Options& o) { o.Mono = true; })},
        {{"--mono", "--mono=0"}, {}},
        {{"--mono", "--mono=f"}, {}},
        {{"--mono", "--mono=F"}, {}},
        {{"--mono", "--mono=false"}, {}},
        {{"--mono", "--mono=False"}, {}},
        {{"--mono", "-mono=FALSE"}, {}},
        {{"--help=false", "--version"}, with([](Options& o) { o.Version = true; })},
        // A switch never takes the next argument as its value.
        {{"--mono", "false"}, with([](Options& o) { o.Mono = true; })},
        {{"--config=/etc/t.json"}, with([](Options& o) { o.Config = "/etc/t.json"; })},
        {{"-config", "/etc/t.json"}, with([](Options& o) { o.Config = "/etc/t.json"; })},
        {{"--config", "--version"}, with([](Options& o) { o.Config = "--version"; })},
        {{"--config", "-"}, with([](Options& o) { o.Config = "-"; })},
        {{"--config", ""}, {}},
        {{"--config="}, {}},
        {{"--config=a=b"}, with([](Options& o) { o.Config = "a=b"; })},
        {{"--config=a", "--config", "b"}, with([](Options& o) { o.Config = "b"; })},
        {{"--config=a", "--config="}, {}},
        // Parsing stops at a non-dash argument, a lone dash, an empty argument
        // and "--"; nothing after the stop is read, even a bad option.
        {{"extra", "--version"}, {}},
        {{"--mono", "extra", "--version"}, with([](Options& o) { o.Mono = true; })},
        {{"-", "--version"}, {}},
        {{"", "--version"}, {}},
        {{"--", "--version"}, {}},
        {{"--mono", "--", "--bogus"}, with([](Options& o) { o.Mono = true; })},
        {{"--config", "x", "y", "--version"}, with([](Options& o) { o.Config = "x"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ParseOutcome got = ParseOptions(c.args);
        // Ends the whole test at the first row that does not parse, as its options would mean
        // nothing; the diagnostic then says what the parser objected to.
        ASSERT_EQ(got.status, ParseOutcome::Ok) << got.diagnostic;
        EXPECT_TRUE(sameOptions(got.options, c.want));
    }
}

// An undefined option is named with one dash and without its value, so --bogus and -bogus=1 give
// the same text, while a syntax fault quotes the argument whole. Names are case-sensitive: --Mono
// is not defined. A refused boolean value appears in quotes with its quotes, backslashes and
// control bytes escaped, so the raw byte 1b is shown as \x1b.
TEST(OptionParser, FailsWithTheDiagnosticOfEachFault) {
    const struct {
        Args args;
        std::string diagnostic;
    } cases[] = {
        {{"---mono"}, "bad flag syntax: ---mono"},
        {{"--=x"}, "bad flag syntax: --=x"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"--mono", "---"}, "bad flag syntax: ---"},
        {{"--bogus"}, "flag provided but not defined: -bogus"},
        {{"-bogus=1"}, "flag provided but not defined: -bogus"},
        {{"--Mono"}, "flag provided but not defined: -Mono"},
        {{"--config-file=x"}, "flag provided but not defined: -config-file"},
        {{"--mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error"},
        {{"--mono="}, "invalid boolean value \"\" for -mono: parse error"},
        {{"--help=\"1\\"}, "invalid boolean value \"\\\"1\\\\\" for -help: parse error"},
        {{"--daemon=\x1b[31m"}, "invalid boolean value \"\\x1b[31m\" for -daemon: parse error"},
        {{"--version=on=off"}, "invalid boolean value \"on=off\" for -version: parse error"},
        {{"--config"}, "flag needs an argument: -config"},
        {{"--mono", "-config"}, "flag needs an argument: -config"},
        // The first fault wins; what follows is never read.
        {{"--bogus", "--mono=yes"}, "flag provided but not defined: -bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        ParseOutcome got = ParseOptions(c.args);
        EXPECT_EQ(got.status, ParseOutcome::Failed);
        EXPECT_EQ(got.diagnostic, c.diagnostic);
    }
}

// The request works with one dash or two, and even with a value that is no boolean. It also ends
// the parse: in --mono -h --bogus the undefined option behind it is not reported.
TEST(OptionParser, HAsksForTheListingUnlessParsingStoppedBefore) {
    for (const Args& args : {Args{"-h"}, Args{"--h"}, Args{"-h=nonsense"}, Args{"--mono", "-h", "--bogus"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(ParseOptions(args).status, ParseOutcome::ShowListing);
    }
    // Three lists in which -h is not taken as a request: "--" has already stopped the parse,
    // --config consumes it as its value, and the fault in --bogus comes first.
    EXPECT_EQ(ParseOptions({"--", "-h"}).status, ParseOutcome::Ok);
    EXPECT_EQ(ParseOptions({"--config", "-h"}).options.Config, "-h");
    EXPECT_EQ(ParseOptions({"--bogus", "-h"}).status, ParseOutcome::Failed);
}

// The %s in the program name must come out unchanged, which would fail if the name were used as a
// format string. Byte order puts -show-pid before -showcfg, because '-' (0x2d) is lower than 'c'
// (0x63).
TEST(OptionListing, NamesArgumentZeroAndEveryOptionInByteOrder) {
    EXPECT_EQ(OptionListing("./bin/halvorine %s"),
              "Usage of ./bin/halvorine %s:\n"
              "  -config string\n    \tSpecify a configuration file.\n"
              "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
              "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
              "  -help\n    \tDisplay the usage.\n"
              "  -mono\n    \tDisable to colorize the output.\n"
              "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
              "  -show-pid\n    \tShow process ID.\n"
              "  -showcfg\n    \tShow current configuration.\n"
              "  -version\n    \tDisplay version information.\n");
}

// The count goes by the final values, not by the arguments seen: --help=false --version gives 1.
// --mono, --passphrase, --show-pid and --config add nothing, so they can accompany a mode.
TEST(RunModes, CountOnlyTheFiveExclusiveSwitches) {
    EXPECT_EQ(RunModeCount(ParseOptions({"--mono", "--passphrase", "--show-pid", "--config=x"}).options), 0);
    EXPECT_EQ(RunModeCount(ParseOptions({"--showcfg", "--passphrase"}).options), 1);
    EXPECT_EQ(RunModeCount(ParseOptions({"--help=false", "--version"}).options), 1);
    EXPECT_EQ(RunModeCount(ParseOptions({"--version", "--help"}).options), 2);
    EXPECT_EQ(RunModeCount(ParseOptions({"--foreground", "--daemon", "--showcfg", "--help", "--version"}).options), 5);
}

}  // namespace
}  // namespace halvorine
