// The systemd unit is one that systemd accepts: its directives, the command
// it starts and the manual page it points to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/find_program.h"
#include "support/run_binary.h"

namespace halvorine::test {
namespace {

TEST(ServiceUnit, PassesSystemdVerification) {
    std::string analyze = FindProgram("systemd-analyze");
    if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";

    // The unit as an installation to this build's binary would have it.
    std::string unit = ReadFile(std::string(HALVORINE_SOURCE_DIR) + "/dist/halvorine.service");
    const std::string installed = "/usr/sbin/halvorine";
    ASSERT_NE(unit.find("ExecStart=" + installed + " "), std::string::npos) << unit;
    // Quoted: the checkout's path may hold a blank.
    const std::string quoted = "\"" + BinaryPath() + "\"";
    for (size_t at; (at = unit.find(installed)) != std::string::npos;) unit.replace(at, installed.size(), quoted);

    TempDir dir;
    std::string unitFile = dir.write("halvorine.service", unit);
    dir.write("man/man8/halvorine.8", ReadFile(std::string(HALVORINE_SOURCE_DIR) + "/man/halvorine.8"));
    RunOptions options;
    options.env = {{"MANPATH", dir.path() + "/man"}};
    RunResult r = test::Run(analyze, {"verify", unitFile}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("halvorine.service:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace halvorine::test
