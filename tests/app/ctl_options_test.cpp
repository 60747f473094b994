/*
 * Drives the control program's argument parser and usage text through tables of argument lists. An
 * accepted list must give a whole command equal to one built by the small factories below, so a
 * wrong default in a field the list does not mention shows up too. A refused list is judged by its
 * diagnostic template, the argument that goes with it and whether colour is off. Help is a third
 * outcome, tested apart because it outranks the other two. No state is shared between parses, so
 * cases may be added or reordered freely.
 */
#include "app/ctl_options.h"

#include <gtest/gtest.h>

namespace halvorine {
namespace {

using Args = std::vector<std::string>;

// The three flags are neighbouring bools, so swapping two of them still compiles: reload({},
// false, true) asks for a dry run, reload({}, true) for mono.
CtlCommand reload(std::string config = {}, bool mono = false, bool dryRun = false, bool takeover = false) {
    return CtlCommand{CtlCommand::Reload, std::move(config), mono, dryRun, takeover};
}

// Dry run and takeover are fixed to false, as the parser refuses both options for this command.
CtlCommand status(std::string config = {}, bool mono = false) {
    return CtlCommand{CtlCommand::Status, std::move(config), mono, false, false};
}

TEST(CtlOptions, TakesTheCommandAndItsOptionsInAnyOrder) {
    const struct {
        Args args;
        CtlCommand want;
    } cases[] = {
        {{"reload"}, reload()},
        {{"status"}, status()},
        {{"reload", "--dry-run"}, reload({}, false, true)},
        {{"--dry-run", "--mono", "reload"}, reload({}, true, true)},
        {{"reload", "--takeover"}, reload({}, false, false, true)},
        {{"--takeover", "--dry-run", "reload", "--mono"}, reload({}, true, true, true)},
        {{"reload", "--config", "/etc/h.json"}, reload("/etc/h.json")},
        {{"--config=/etc/h.json", "status", "--mono"}, status("/etc/h.json", true)},
        // The file name is taken whatever it looks like; the last one wins.
        {{"reload", "--config", "--mono"}, reload("--mono")},
        {{"reload", "--config", "status"}, reload("status")},
        {{"status", "--config=a", "--config", "b"}, status("b")},
        {{"reload", "--config=a=b"}, reload("a=b")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CtlParse got = ParseCtlArguments(c.args);
        // Stops the test at the first list that is refused, because there is no command worth
        // comparing then; the diagnostic is printed instead.
        ASSERT_EQ(got.outcome, CtlParse::Ok) << got.diagnostic;
        EXPECT_EQ(got.command, c.want);
    }
}

TEST(CtlOptions, RefusesEachMisuseWithItsText) {
    const struct {
        Args args;
        std::string_view diagnostic;
        std::string argument;
        bool mono;
    } cases[] = {
        {{}, "A command is required: reload or status.", "", false},
        {{"--mono", "--config", "x"}, "A command is required: reload or status.", "", true},
        {{"restart"}, "Unknown command %s; the commands are reload and status.", "\"restart\"", false},
        {{"Reload"}, "Unknown command %s; the commands are reload and status.", "\"Reload\"", false},
        {{""}, "Unknown command %s; the commands are reload and status.", "\"\"", false},
        {{"reload", "status"}, "Unexpected argument %s after the command.", "\"status\"", false},
        {{"status", "extra"}, "Unexpected argument %s after the command.", "\"extra\"", false},
        {{"reload", "--force"}, "Unknown option %s.", "\"--force\"", false},
        {{"reload", "--mono=true"}, "Unknown option %s.", "\"--mono=true\"", false},
        {{"reload", "-config", "x"}, "Unknown option %s.", "\"-config\"", false},
        {{"reload", "--dry-run=1"}, "Unknown option %s.", "\"--dry-run=1\"", false},
        {{"reload", "-"}, "Unknown option %s.", "\"-\"", false},
        {{"reload", "--\x1b[31m"}, "Unknown option %s.", "\"--\\x1b[31m\"", false},
        {{"reload", "--config"}, "Option --config needs a file name.", "", false},
        {{"reload", "--config", ""}, "Option --config needs a file name.", "", false},
        {{"reload", "--config="}, "Option --config needs a file name.", "", false},
        {{"status", "--dry-run"}, "Option --dry-run belongs to the reload command.", "", false},
        {{"--takeover", "status"}, "Option --takeover belongs to the reload command.", "", false},
        {{"reload", "--takeover=yes"}, "Unknown option %s.", "\"--takeover=yes\"", false},
        // The first fault wins.
        {{"--bogus", "restart"}, "Unknown option %s.", "\"--bogus\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CtlParse got = ParseCtlArguments(c.args);
        EXPECT_EQ(got.outcome, CtlParse::Failed);
        // The template is compared with its %s unfilled. The offending text travels beside it,
        // already quoted and with control bytes escaped, so the ESC byte in one case arrives as
        // the four characters \x1b.
        EXPECT_EQ(got.diagnostic, c.diagnostic);
        EXPECT_EQ(got.argument, c.argument);
        // A refusal still has to be shown in the right style, so mono is reported with it: --mono
        // ahead of a missing command gives true.
        EXPECT_EQ(got.mono, c.mono);
    }
}

// -h counts even where --config would take it as its file name, unlike --mono or status in the
// first table.
TEST(CtlOptions, HelpAnywhereWinsOverEverythingElse) {
    for (const Args& args : {Args{"-h"}, Args{"--help"}, Args{"reload", "--bogus", "-h"}, Args{"restart", "--help"},
                             Args{"--config", "-h"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(ParseCtlArguments(args).outcome, CtlParse::Help);
    }
    // --mono is seen although it follows --help, so finding help does not end the scan.
    EXPECT_TRUE(ParseCtlArguments({"--help", "--mono"}).mono);
    EXPECT_EQ(ParseCtlArguments({"--h"}).outcome, CtlParse::Failed);
}

TEST(CtlUsage, NamesBothCommandsAndEveryOptionWithoutColourWhenMono) {
    std::string usage = CtlUsage("/usr/sbin/halvorinectl", true);
    // The synopsis pieces end in a line feed, which pins the last option on each line. The spaces
    // around the option names keep them from matching inside the synopsis.
    for (const char* piece : {"/usr/sbin/halvorinectl reload [--config FILE] [--mono] [--dry-run] [--takeover]\n",
                              "/usr/sbin/halvorinectl status [--config FILE] [--mono]\n",
                              "/usr/sbin/halvorinectl --help\n", "   --config FILE ", "   --mono ", "   --dry-run ", "   --takeover "}) {
        EXPECT_NE(usage.find(piece), std::string::npos) << piece;
    }
    EXPECT_EQ(usage.find('\033'), std::string::npos);
    EXPECT_NE(CtlUsage("halvorinectl", false).find("\033[1m"), std::string::npos);
    // A "%" in the program's name is shown as it stands.
    EXPECT_NE(CtlUsage("./h%sctl", true).find("./h%sctl reload"), std::string::npos);
}

}  // namespace
}  // namespace halvorine
