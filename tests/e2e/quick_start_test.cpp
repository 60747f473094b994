// The README's quick start, run as a new user would run it: the shell blocks
// are taken from the README itself, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/find_program.h"
#include "support/loopback.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

// The ```sh blocks of the "## Quick start" section, in order. Set-up steps
// that only make sense in the source tree (make build) are fenced as
// ```shell there and left out.
std::string quickStartScript(const std::string& readme) {
    std::istringstream lines(readme);
    std::string script;
    bool inSection = false;
    bool inBlock = false;
    for (std::string line; std::getline(lines, line);) {
        if (!inBlock && line.rfind("## ", 0) == 0) {
            inSection = line == "## Quick start";
            continue;
        }
        if (!inSection) continue;
        if (inBlock) {
            if (line == "```") {
                inBlock = false;
            } else {
                script += line + "\n";
            }
        } else if (line == "```sh") {
            inBlock = true;
        }
    }
    return script;
}

std::string withPort(const std::string& script, const std::string& from, int to) {
    return std::regex_replace(script, std::regex("\\b" + from + "\\b"), std::to_string(to));
}

TEST(QuickStart, ReadmeStepsReachTheWebServerThroughTheTlsTunnel) {
    for (const char* tool : {"openssl", "python3", "curl", "setsid"}) {
        if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    std::string steps = quickStartScript(ReadFile(std::string(HALVORINE_SOURCE_DIR) + "/README.md"));
    ASSERT_NE(steps.find("halvorine --foreground"), std::string::npos) << steps;
    ASSERT_NE(steps.find("curl "), std::string::npos) << steps;
    int tlsPort = FreePort();
    int webPort = FreePort();
    steps = withPort(withPort(steps, "8443", tlsPort), "8000", webPort);

    TempDir dir;
    RunResult r = RunScriptInSession("/bin/sh", steps, dir.path(), std::chrono::seconds(60));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << "script:\n" << steps << "\nout:\n" << r.out << "\nerr:\n" << r.err;
    EXPECT_NE(r.out.find("Hello through halvorine"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.err.find("SUCCESS: Start successfully."), std::string::npos) << r.err;
}

// The README's other commands are for root on a fresh machine: none needs
// sudo, which such a machine lacks, and every make target it names exists.
TEST(QuickStart, ReadmeNamesOnlyMakeTargetsThatExistAndNeverSudo) {
    std::string readme = ReadFile(std::string(HALVORINE_SOURCE_DIR) + "/README.md");
    std::string makefile = ReadFile(std::string(HALVORINE_SOURCE_DIR) + "/Makefile");
    EXPECT_FALSE(std::regex_search(readme, std::regex("\\bsudo\\b")));

    const std::regex target("(?:`|\\n +)make ([a-z][a-z-]*)");
    int named = 0;
    for (auto m = std::sregex_iterator(readme.begin(), readme.end(), target); m != std::sregex_iterator(); ++m) {
        ++named;
        std::string name = (*m)[1];
        EXPECT_TRUE(std::regex_search(makefile, std::regex("(^|\n)" + name + ":"))) << "make " << name;
    }
    EXPECT_GT(named, 5);
}

}  // namespace
}  // namespace halvorine::test
