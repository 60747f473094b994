#include "system/process_program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "support/run_binary.h"

namespace halvorine {
namespace {

namespace fs = std::filesystem;

TEST(ProcessProgram, ALinkToADeletedFileNamesThePathItHad) {
    const struct {
        const char* link;
        std::string path;
    } cases[] = {
        {"/usr/sbin/halvorine", "/usr/sbin/halvorine"},
        {"/usr/sbin/halvorine (deleted)", "/usr/sbin/halvorine"},
        {"/opt/a (deleted)/halvorine", "/opt/a (deleted)/halvorine"},
        {" (deleted)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        EXPECT_EQ(ExeLinkPath(c.link), c.path);
    }
}

// This very process: the file it runs is the one its path names, and a copy
// holds its bytes until one of them differs.
TEST(ProcessProgram, TellsTheFileAProcessRunsAndWhetherACopyHoldsItsBytes) {
    Result<RunningProgram> self = RunningProgramOf(::getpid());
    ASSERT_TRUE(self) << self.err()->text;
    EXPECT_EQ(self.value().path, fs::read_symlink("/proc/self/exe").string());
    Result<FileIdentity> file = FileIdentityOf(self.value().path);
    ASSERT_TRUE(file) << file.err()->text;
    EXPECT_EQ(self.value().file, file.value());

    test::TempDir dir;
    const std::string copy = dir.path() + "/copy";
    fs::copy_file(self.value().path, copy);
    Result<FileIdentity> copied = FileIdentityOf(copy);
    ASSERT_TRUE(copied);
    EXPECT_FALSE(copied.value() == file.value());
    Result<bool> same = RunsBytesOf(::getpid(), copy);
    ASSERT_TRUE(same) << same.err()->text;
    EXPECT_TRUE(same.value());

    // One byte other in the middle, the size the same.
    {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(static_cast<std::streamoff>(fs::file_size(copy) / 2));
        char c = 0;
        f.get(c);
        f.seekp(static_cast<std::streamoff>(fs::file_size(copy) / 2));
        f.put(static_cast<char>(c ^ 1));
    }
    EXPECT_FALSE(RunsBytesOf(::getpid(), copy).value());
    std::ofstream(copy, std::ios::app) << "x";
    EXPECT_FALSE(RunsBytesOf(::getpid(), copy).value());

    EXPECT_EQ(RunsBytesOf(::getpid(), dir.path() + "/none").err()->code, ENOENT);
    EXPECT_EQ(FileIdentityOf(dir.path() + "/none").err()->code, ENOENT);
}

}  // namespace
}  // namespace halvorine
