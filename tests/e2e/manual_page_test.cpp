// The manual page agrees with the program: it documents exactly the options
// of the option listing that -h prints, and it renders without warnings.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/find_program.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

const std::string kManPage = std::string(HALVORINE_SOURCE_DIR) + "/man/halvorine.8";

// Option name -> whether it takes a value.
using OptionSet = std::map<std::string, bool>;

// The entries of the OPTIONS section: a ".TP" line, then the entry's
// heading, ".B \-\-name" or ".BI \-\-name " value"".
OptionSet manPageOptions(const std::string& page) {
    OptionSet found;
    std::istringstream lines(page);
    bool inOptions = false;
    bool heading = false;
    std::regex entry(R"(\.BI? \\-\\-([a-z\\-]+)( ".*")?)");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) {
            inOptions = line == ".SH OPTIONS";
            continue;
        }
        if (!inOptions) continue;
        if (heading && std::regex_match(line, match, entry)) {
            std::string name = std::regex_replace(match[1].str(), std::regex(R"(\\-)"), "-");
            found[name] = match[2].matched;
        }
        heading = line == ".TP";
    }
    return found;
}

// "  -name" or "  -name string", each followed by a line with its help text.
OptionSet listedOptions(const std::string& listing) {
    OptionSet found;
    std::istringstream lines(listing);
    std::regex entry(R"(  -([a-z-]+)( string)?)");
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, entry)) found[match[1]] = match[2].matched;
    }
    return found;
}

TEST(ManualPage, DocumentsExactlyTheOptionsOfTheListing) {
    RunResult r = RunHalvorine({"-h"});
    ASSERT_EQ(r.status, 0) << r.err;
    OptionSet listed = listedOptions(r.err);
    ASSERT_FALSE(listed.empty()) << r.err;
    EXPECT_EQ(manPageOptions(ReadFile(kManPage)), listed);
}

TEST(ManualPage, RendersWithoutWarnings) {
    std::string groff = FindProgram("groff");
    if (groff.empty()) GTEST_SKIP() << "groff is not installed";
    RunResult r = test::Run(groff, {"-t", "-man", "-Tutf8", "-ww", "-z", kManPage});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// man renders to the terminal's width: tables must fit a narrow one too.
TEST(ManualPage, FitsAnEightyColumnTerminal) {
    std::string man = FindProgram("man");
    if (man.empty()) GTEST_SKIP() << "man is not installed";
    RunOptions options;
    options.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}, {"LC_ALL", "C.UTF-8"}};
    RunResult r = test::Run(man, {"--warnings", "-l", kManPage}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("CUSTOM TLS SETTINGS"), std::string::npos);
}

// The text of the .EX/.EE blocks, with the roff escapes for a minus and a
// backslash undone.
std::vector<std::string> exampleBlocks(const std::string& page) {
    std::vector<std::string> blocks;
    std::istringstream lines(page);
    bool inBlock = false;
    for (std::string line; std::getline(lines, line);) {
        if (line == ".EX") {
            inBlock = true;
            blocks.emplace_back();
        } else if (line == ".EE") {
            inBlock = false;
        } else if (inBlock) {
            line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
            line = std::regex_replace(line, std::regex(R"(\\e)"), "\\");
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

// Every configuration of EXAMPLES is one that the program accepts. The block
// that begins with a quotation mark is the piece that the include line of
// another example names.
TEST(ManualPage, ExampleConfigurationsAreAccepted) {
    std::vector<std::string> configs;
    TempDir dir;
    for (const std::string& block : exampleBlocks(ReadFile(kManPage))) {
        if (block.rfind("\"", 0) == 0) dir.write("accounts.json", block);
        if (block.rfind("{", 0) == 0 || block.rfind("#", 0) == 0) configs.push_back(block);
    }
    ASSERT_FALSE(configs.empty());
    for (size_t i = 0; i < configs.size(); ++i) {
        std::string file = dir.write("example-" + std::to_string(i) + ".json", configs[i]);
        RunResult r = RunHalvorine({"--showcfg", "--mono", "--config", file});
        EXPECT_EQ(r.status, 0) << configs[i] << r.err;
        EXPECT_EQ(r.err, "") << configs[i];
    }
}

}  // namespace
}  // namespace halvorine::test
