// The manual page of halvorinectl agrees with the program: its OPTIONS are
// those of the usage text, and it renders without warnings.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/find_program.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

// The page is taken from the source tree, so none has to be installed.
const std::string kCtlManPage = std::string(HALVORINE_SOURCE_DIR) + "/man/halvorinectl.8";

// The long options that the headings of the OPTIONS section name.
std::set<std::string> manPageOptions(const std::string& page) {
    std::set<std::string> found;
    std::istringstream lines(page);
    bool inOptions = false, heading = false;
    // The page writes a hyphen as \-, so the pattern wants two of these and captures the name with
    // its escapes still in place.
    std::regex option(R"(\\-\\-([a-z\\-]+))");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(".SH", 0) == 0) {
            // A section heading sets the flag anew, so the scan stops at the one that follows
            // OPTIONS.
            inOptions = line == ".SH OPTIONS";
            continue;
        }
        if (inOptions && heading) {
            for (std::sregex_iterator m(line.begin(), line.end(), option), end; m != end; ++m) {
                // A captured a\-b becomes a-b, the form in which the usage text spells it.
                found.insert(std::regex_replace((*m)[1].str(), std::regex(R"(\\-)"), "-"));
            }
        }
        // Set after the scan above, so only the line right below .TP is searched and options
        // mentioned in the prose are not counted.
        heading = line == ".TP";
    }
    return found;
}

TEST(CtlManualPage, DocumentsExactlyTheOptionsOfTheUsage) {
    RunResult r = test::Run(CtlBinaryPath(), {"--help", "--mono"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::set<std::string> listed;
    std::regex option(R"(--([a-z-]+))");
    for (std::sregex_iterator m(r.out.begin(), r.out.end(), option), end; m != end; ++m) listed.insert((*m)[1]);
    // Two empty sets would compare equal, so output without options has to fail here.
    ASSERT_FALSE(listed.empty()) << r.out;
    std::string page = ReadFile(kCtlManPage);
    EXPECT_EQ(manPageOptions(page), listed);
}

TEST(CtlManualPage, RendersWithoutWarnings) {
    std::string groff = FindProgram("groff");
    if (groff.empty()) GTEST_SKIP() << "groff is not installed";
    RunResult r = test::Run(groff, {"-t", "-man", "-Tutf8", "-ww", "-z", kCtlManPage});
    EXPECT_EQ(r.status, 0);
    // groff can warn and still exit with 0, so this is the check that catches warnings; -z keeps
    // the formatted page from being written.
    EXPECT_EQ(r.err, "");
}

TEST(CtlManualPage, FitsAnEightyColumnTerminal) {
    std::string man = FindProgram("man");
    if (man.empty()) GTEST_SKIP() << "man is not installed";
    RunOptions options;
    options.env = {{"MANWIDTH", "80"}, {"MANPAGER", "cat"}, {"PAGER", "cat"}, {"LC_ALL", "C.UTF-8"}};
    RunResult r = test::Run(man, {"--warnings", "-l", kCtlManPage}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // A late section heading shows that the page was really rendered, not just that nothing was
    // reported.
    EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos);
}

}  // namespace
}  // namespace halvorine::test
