// The systemd unit is one that systemd accepts: its directives, the commands
// it starts and reloads with, and the manual pages it points to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "support/find_program.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

TEST(ServiceUnit, PassesSystemdVerification) {
    std::string analyze = FindProgram("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";

    // The unit as an installation to this build's programs would have it,
    // the control program built beside the daemon.
    std::string unit = ReadFile(std::string(HALVORINE_SOURCE_DIR) + "/dist/halvorine.service");
    const std::string program = BinaryPath();
    const std::string control = std::filesystem::path(program).replace_filename("halvorinectl").string();
    ASSERT_NE(unit.find("\nExecStart=/usr/sbin/halvorine "), std::string::npos) << unit;
    ASSERT_NE(unit.find("\nExecReload=/usr/sbin/halvorinectl reload --mono --config /etc/halvorine/config.json\n"),
              std::string::npos)
        << unit;
    // Quoted: the checkout's path may hold a blank. The longer name first.
    for (const auto& [installed, built] : {std::pair{std::string("/usr/sbin/halvorinectl"), control},
                                           std::pair{std::string("/usr/sbin/halvorine"), program}}) {
        for (size_t at; (at = unit.find(installed + " ")) != std::string::npos;) {
            unit.replace(at, installed.size(), "\"" + built + "\"");
        }
    }

    TempDir dir;
    std::string unitFile = dir.write("halvorine.service", unit);
    for (const char* page : {"halvorine.8", "halvorinectl.8"}) {
        dir.write(std::string("man/man8/") + page, ReadFile(std::string(HALVORINE_SOURCE_DIR) + "/man/" + page));
    }
    RunOptions options;
    options.env = {{"MANPATH", dir.path() + "/man"}};
    RunResult r = test::Run(analyze, {"verify", unitFile}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("halvorine.service:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvorine::test
