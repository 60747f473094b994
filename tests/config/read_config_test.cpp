#include "config/read_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "base/options.h"
#include "support/run_binary.h"

namespace halvorine {
namespace {

using test::TempDir;

constexpr const char* kConfig =
    "{\n"
    "  // who runs the tunnels\n"
    "  \"user\": \"ops\",\n"
    "  %tunnels.json\n"
    "}\n";
constexpr const char* kTunnels =
    "  \"tunnels\": [\n"
    "    {\"listen\": {\"address\": \"127.0.0.1\", \"port\": 8443},\n"
    "     \"connect\": {\"address\": \"10.0.0.1\", \"port\": 80}}\n"
    "  ]\n";

TEST(ReadConfigFile, ReadsPreprocessesAndDecodes) {
    TempDir dir;
    std::string path = dir.write("c.json", kConfig);
    dir.write("tunnels.json", kTunnels);
    Config record;
    Err err = ReadConfigFile(record, path);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(record.User, "ops");
    ASSERT_EQ(Items(record.Tunnels).size(), 1u);
    EXPECT_EQ(Items(record.Tunnels)[0].Name(), "<127.0.0.1:8443 -> 10.0.0.1:80>");
}

TEST(ReadConfigFile, MissingFileOrMissingIncludeIsNotExist) {
    TempDir dir;
    Config record;
    Err err = ReadConfigFile(record, dir.path() + "/none.json");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->notExist());
    EXPECT_EQ(err->text, "stat " + dir.path() + "/none.json: no such file or directory");

    std::string path = dir.write("c.json", kConfig);
    err = ReadConfigFile(record, path);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->notExist());
    EXPECT_EQ(err->text, "stat " + dir.path() + "/tunnels.json: no such file or directory");
}

TEST(ReadConfigFile, OtherFailuresAreRealErrorsAndLeaveTheRecordAlone) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/d.json");
    dir.write("punct.json", "{\n  \"user\": \"ops\"\n  \"group\": \"ops\"\n}\n");
    dir.write("type.json", "{\"tunnels\": [{\"listen\": {\"port\": \"80\"}}]}");
    dir.write("syntax.json", "{\"user\": \"ops\"");
    dir.write("incdir.json", "%d.json\n");
    const std::pair<std::string, std::string> cases[] = {
        {"d.json", dir.path() + "/d.json isn't a file"},
        {"punct.json", "Invalid quotatine mark (\") in line 3 of file " + dir.path() + "/punct.json"},
        {"type.json", ""},
        {"syntax.json", ""},
        {"incdir.json", dir.path() + "/d.json isn't a file"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        Config record;
        record.User = "before";
        Err err = ReadConfigFile(record, dir.path() + "/" + name);
        ASSERT_TRUE(err);
        EXPECT_FALSE(err->notExist());
        if (!text.empty()) {
            EXPECT_EQ(err->text, text);
        }
        EXPECT_FALSE(err->text.empty());
        EXPECT_EQ(record.User, "before");
    }
}

TEST(ReadConfigFile, BadInputGetsAClearError) {
    TempDir dir;
    std::string garbage;
    uint32_t state = 12345;
    for (int i = 0; i < 1 << 16; ++i) {
        state = state * 1103515245 + 12345;
        garbage += static_cast<char>(state >> 24);
    }
    const std::pair<std::string, std::string> inputs[] = {
        {"empty", ""},
        {"only comments", "# nothing\n// here\n"},
        {"binary garbage", garbage},
        {"one huge line", "[\"" + std::string(4 << 20, 'x')},
        {"invalid UTF-8", "{\"user\": \"\xC3\x28\xFF\"\n\xE2\x80\n}"},
        {"NUL byte", std::string("{\"user\": 1\0}", 13)},
        {"a lone percent sign", "%\n"},
        {"a lone backslash continuation", "\"k\": \"v \\\n\n"},
    };
    for (const auto& [name, text] : inputs) {
        SCOPED_TRACE(name);
        Config record;
        Err err = ReadConfigFile(record, dir.write("bad.json", text));
        ASSERT_TRUE(err);
        EXPECT_FALSE(err->text.empty());
        EXPECT_FALSE(err->notExist());
    }
}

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
    EXPECT_EQ(readConfig("halvorine"), "conf/../conf/c.json");
    EXPECT_EQ(currentConfig.User, "ops");
    EXPECT_EQ(Items(currentConfig.Tunnels).size(), 1u);
}

}  // namespace
}  // namespace halvorine
