#include "app/config_search.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include "base/options.h"
#include "config/read_config.h"
#include "support/run_binary.h"
#include "support/sample_config.h"

namespace halvorine {
namespace {

using test::TempDir;

constexpr const char* kConfig = test::kSampleConfig;
constexpr const char* kTunnels = test::kSampleTunnels;

// readConfig ends the process on every failure, so only its successful roads
// run in-process; the aborts are covered by running the binary.
class ReadConfigInProcess : public testing::Test {
protected:
    void SetUp() override {
        saved_ = options;
        cwd_ = ::getcwd(nullptr, 0);
    }
    void TearDown() override {
        options = saved_;
        currentConfig = {};
        EXPECT_EQ(::chdir(cwd_), 0);
        std::free(cwd_);
    }

private:
    Options saved_;
    char* cwd_ = nullptr;
};

TEST_F(ReadConfigInProcess, RelativeConfigOptionIsKeptAsGivenButReadAbsolute) {
    TempDir dir;
    dir.write("conf/c.json", kConfig);
    dir.write("conf/tunnels.json", kTunnels);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    options.Config = "conf/../conf/c.json";
    EXPECT_EQ(readConfig("halvorine").path, "conf/../conf/c.json");
    EXPECT_EQ(currentConfig.User, "ops");
    EXPECT_EQ(Items(currentConfig.Tunnels).size(), 1u);
}

}  // namespace
}  // namespace halvorine
