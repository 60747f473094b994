/*
 * Checks the version banner and the usage text, both compared as strings without running the
 * program. UsageWrites returns the text in pieces, which joined puts together, since the tests
 * care about the whole and not about where it is cut. One test strips the escapes and compares all
 * the wording; the others keep them and look at selected passages. The argument of UsageWrites is
 * either the program's directory or the error from looking for it, and both kinds are covered.
 */
#include "display/usage.h"

#include <gtest/gtest.h>

#include <regex>

namespace halvorine {
namespace {

TEST(VersionBanner, PlainAndColouredForms) {
    EXPECT_EQ(VersionBanner(true, 6137), "\nHalvorine (version 1.1, build 6137)\n");
    EXPECT_EQ(VersionBanner(false, 6137),
              "\n\033[38;5;13;1mHalvorine \033[0m(version \033[38;5;27m1.1\033[0m, build "
              "\033[38;5;33m6137\033[0m)\n");
}

std::string joined(const std::vector<std::string>& writes) {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
}

int occurrences(const std::string& text, const std::string& piece) {
    int count = 0;
    // Goes on after the end of each match, so overlapping matches are not counted twice. The piece
    // must not be empty: it would be found at the same place again and the loop would not end.
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

// Removes colour sequences only: an escape character, a bracket, digits and semicolons, then the
// letter m. Any other control sequence would stay and show up as a difference.
std::string withoutEscapes(const std::string& text) { return std::regex_replace(text, std::regex("\033\\[[0-9;]*m"), ""); }

TEST(UsageText, ReadsAsFourFormsOfTheCommandLine) {
    std::vector<std::string> writes = UsageWrites(std::string("/opt/halvorine/bin"));
    // The same block belongs to the first and the second form, so a change to the search order
    // shown to the user has to appear in both.
    const std::string files =
        "     Specify a configuration file. By default, it uses the following files in order:\n"
        "      - /opt/halvorine/bin/halvorine.json\n"
        "        (directory where the command is located)\n"
        "      - ~/halvorine.json\n"
        "      - /etc/halvorine/config.json\n\n";
    // The blanks are part of the comparison. The description under --version is indented by six
    // blanks where the other options have five.
    EXPECT_EQ(withoutEscapes(joined(writes)),
              "Usage:\n\n"
              "1. halvorine --config=<CONFIG_FILE> [--mono] [--foreground] [--show-pid] [--daemon]\n\n"
              "   Run as daemon service.\n\n"
              "   --config=<CONFIG_FILE>\n" + files +
              "   --foreground\n     Running in the foreground, don't create fork process.\n\n"
              "   --show-pid\n     Display process ID.\n\n"
              "   --mono\n     Disable to colorize the output.\n\n"
              "   --daemon\n     Create fork process with configured user and group (internal used).\n\n"
              "2. halvorine --showcfg [--config=<CONFIG_FILE>] [--passphrase] [--mono]\n\n"
              "   Display current configuration.\n\n"
              "   --showcfg\n     Show current configuration.\n\n"
              "   --config=<CONFIG_FILE>\n" + files +
              "   --passphrase\n     Whether to display pass phrase when displaying configuration.\n\n"
              "   --mono\n     Disable to colorize the output.\n\n"
              "3. halvorine --help\n\n"
              "   Display usage.\n\n"
              "   --help\n     Display the usage.\n\n"
              "4. halvorine --version [--mono]\n\n"
              "   Display version information.\n\n"
              "   --version\n      Display version information.\n\n"
              "   --mono\n     Disable to colorize the output.\n\n");
}

// The first form, the list of default files that the first two forms show,
// and the last form, byte for byte with their escapes.
TEST(UsageText, CarriesItsEscapesExactly) {
    const std::string text = joined(UsageWrites(std::string("/d")));
    // The name's sequence starts with a reset, so it also ends the bold that is opened before the
    // form's number.
    const std::string name = "\033[0;34;1mhalvorine\033[0m";
    const std::string config = "\033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>";
    const std::string files =
        "     Specify a configuration file. By default, it uses the following files in order:\n"
        "      - \033[38;5;27m/d/halvorine.json\033[0m\n        (directory where the command is located)\n"
        "      - \033[38;5;27m~/halvorine.json\033[0m\n"
        "      - \033[38;5;27m/etc/halvorine/config.json\033[0m\n\n";
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test; the text after the prefix is not looked at.
    EXPECT_EQ(text.rfind("\033[1mUsage:\033[0m\n\n"
                         "\033[1m1. " + name + " " + config +
                             " [\033[31m--mono\033[0m] [\033[31m--foreground\033[0m] [\033[31m--show-pid\033[0m] "
                             "[\033[31m--daemon\033[0m]\n\n",
                         0),
              0u)
        << text;
    // Exactly two, once for the form that runs the service and once for the one that shows the
    // configuration. The indentation before the option is part of the piece, which keeps the
    // mentions in the command lines out of the count.
    EXPECT_EQ(occurrences(text, "   " + config + "\n" + files), 2) << text;
    EXPECT_NE(text.find("\033[1m4. " + name + " \033[31m--version\033[0m [\033[31m--mono\033[0m]\n\n"),
              std::string::npos)
        << text;
}

TEST(UsageText, DirectoryLineFollowsExecDir) {
    // With an error in place of a directory, the first entry names the file and describes its
    // place in words, on one line instead of two.
    const std::string unknown = joined(UsageWrites(MakeError("exec: \"x\": executable file not found in $PATH")));
    EXPECT_EQ(occurrences(unknown,
                          "     Specify a configuration file. By default, it uses the following files in order:\n"
                          "      - \033[38;5;27mhalvorine.json\033[0m in the directory where the command is located\n"
                          "      - \033[38;5;27m~/halvorine.json\033[0m\n"
                          "      - \033[38;5;27m/etc/halvorine/config.json\033[0m\n\n"),
              2)
        << unknown;
    // The reason for the failed lookup must not leak into the usage text.
    EXPECT_EQ(unknown.find("executable file"), std::string::npos);

    // Per cent signs in the directory have to come out as they went in: %s must not take an
    // argument and %% must not shrink to one sign.
    const std::string percent = joined(UsageWrites(std::string("/srv/100%s/%d%%")));
    EXPECT_EQ(occurrences(percent, "      - \033[38;5;27m/srv/100%s/%d%%/halvorine.json\033[0m\n"), 2) << percent;
}

}  // namespace
}  // namespace halvorine
