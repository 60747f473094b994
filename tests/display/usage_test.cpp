#include "display/usage.h"

#include <gtest/gtest.h>

#include <regex>

namespace halvorine {
namespace {

TEST(BuildNumber, IsTheLargestRevisionFoldedIn) {
    int build = 0;
    for (const char* keyword :
         {"$Rev: 5502 $", "$Rev: 5389 $", "$Rev: 6137 $", "$Rev: 5347 $", "$Rev: 5546 $", "$Rev: 5502 $"}) {
        build = FoldBuild(build, keyword);
    }
    EXPECT_EQ(build, 6137);
    const struct {
        int current;
        const char* keyword;
        int want;
    } cases[] = {
        {100, "no colon here 9999", 100},
        {100, "$Rev: abc $", 100},   // counts as 0
        {0, "$Rev: abc $", 0},
        {100, "$Rev: 12x $", 100},
        {100, "$Rev:  250  $", 250},
        {100, "$Rev: 99 $", 100},    // never lowers it
        {100, "$Rev: -5 $", 100},
        {100, "$Rev: +200 $", 200},
        {100, "$Rev: +-200 $", 100},
        {100, "$Rev: 99999999999999 $", 100},
        {100, "$Rev:$", 100},
        {100, "a:b:7$", 100},        // split at the first colon only
    };
    for (const auto& c : cases) EXPECT_EQ(FoldBuild(c.current, c.keyword), c.want) << c.keyword;
}

TEST(BuildNumber, IsTheLargestRevisionOfTheUnits) { EXPECT_EQ(buildNumber, 6137); }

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

std::string withoutEscapes(const std::string& text) { return std::regex_replace(text, std::regex("\033\\[[0-9;]*m"), ""); }

TEST(UsageText, ReadsAsFourFormsOfTheCommandLine) {
    std::vector<std::string> writes = UsageWrites(std::string("/opt/halvorine/bin"));
    EXPECT_EQ(writes.size(), 33u);
    const std::string files =
        "     Specify a configuration file. By default, it uses the following files in order:\n"
        "      - /opt/halvorine/bin/halvorine.json\n"
        "        (directory where the command is located)\n"
        "      - ~/halvorine.json\n"
        "      - /etc/halvorine/config.json\n\n";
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

TEST(UsageText, CarriesItsEscapesExactly) {
    std::vector<std::string> writes = UsageWrites(std::string("/d"));
    const std::string name = "\033[0;34;1mhalvorine\033[0m";
    const std::string config = "\033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>";
    EXPECT_EQ(writes[0], "\033[1mUsage:\033[0m\n\n");
    EXPECT_EQ(writes[1], "\033[1m1. " + name + " " + config +
                             " [\033[31m--mono\033[0m] [\033[31m--foreground\033[0m] [\033[31m--show-pid\033[0m] "
                             "[\033[31m--daemon\033[0m]\n\n");
    EXPECT_EQ(writes[3], "   " + config + "\n");
    EXPECT_EQ(writes[4],
              "     Specify a configuration file. By default, it uses the following files in order:\n"
              "      - \033[38;5;27m/d/halvorine.json\033[0m\n        (directory where the command is located)\n"
              "      - \033[38;5;27m~/halvorine.json\033[0m\n"
              "      - \033[38;5;27m/etc/halvorine/config.json\033[0m\n\n");
    EXPECT_EQ(writes[18], writes[4]);
    EXPECT_EQ(writes[27], "\033[1m4. " + name + " \033[31m--version\033[0m [\033[31m--mono\033[0m]\n\n");
}

TEST(UsageText, DirectoryLineFollowsExecDir) {
    std::vector<std::string> unknown = UsageWrites(MakeError("exec: \"x\": executable file not found in $PATH"));
    EXPECT_EQ(unknown.size(), 33u);
    EXPECT_EQ(unknown[4],
              "     Specify a configuration file. By default, it uses the following files in order:\n"
              "      - \033[38;5;27mhalvorine.json\033[0m in the directory where the command is located\n"
              "      - \033[38;5;27m~/halvorine.json\033[0m\n"
              "      - \033[38;5;27m/etc/halvorine/config.json\033[0m\n\n");
    EXPECT_EQ(joined(unknown).find("executable file"), std::string::npos);

    std::vector<std::string> percent = UsageWrites(std::string("/srv/100%s/%d%%"));
    EXPECT_NE(percent[4].find("\033[38;5;27m/srv/100%s/%d%%/halvorine.json\033[0m\n"), std::string::npos);
    EXPECT_EQ(percent[18], percent[4]);
}

}  // namespace
}  // namespace halvorine
