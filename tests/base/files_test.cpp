/*
 * Checks the path functions on text alone and the functions that touch the file system against a
 * temporary directory. Failures are compared by errno, by message text or by both, so a change of
 * wording breaks these tests too.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fork_child.h"
#include "support/run_binary.h"

namespace halvorine::files {
namespace {

// Each ".." removes the name before it: a/b/c/../../d loses c, then b, and leaves a/d. With no
// name left, a relative path keeps the ".." and an absolute one drops it. Blanks and names such as
// "..a" are ordinary.
TEST(Paths, CleanResolvesLexically) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},           {".", "."},           {"/", "/"},         {"//a//b/", "/a/b"},
        {"a/./b", "a/b"},    {"a/../b", "b"},      {"../a", "../a"},   {"a/../..", ".."},
        {"/../a", "/a"},     {"/a/b/../../..", "/"}, {"./", "."},      {"a/b/c/../../d", "a/d"},
        {" a/ b", " a/ b"},  {"..a/b..", "..a/b.."},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Clean(in), out) << in;
}

// A trailing slash counts as the last separator, so Dir of conf/sub/ is conf/sub. Join of two
// empty parts stays empty, although Clean turns empty text into ".".
TEST(Paths, DirAndJoin) {
    EXPECT_EQ(Dir("/etc/x.json"), "/etc");
    EXPECT_EQ(Dir("x.json"), ".");
    EXPECT_EQ(Dir("/x.json"), "/");
    EXPECT_EQ(Dir("conf/sub/"), "conf/sub");
    EXPECT_EQ(Join("/root/", "halvorine.json"), "/root/halvorine.json");
    EXPECT_EQ(Join("/srv/conf", ""), "/srv/conf");
    EXPECT_EQ(Join(".", "a.json"), "a.json");
    EXPECT_EQ(Join("/srv/conf", " a.json"), "/srv/conf/ a.json");
    EXPECT_EQ(Join("", ""), "");
}

TEST(Paths, AbsJoinsTheWorkingDirectory) {
    test::TempDir dir;
    char* old = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    Result<std::string> abs = Abs("conf/../x.json");
    // The working directory belongs to the whole process, so it is restored before a failed check
    // on abs can leave the test.
    ASSERT_EQ(::chdir(old), 0);
    std::free(old);
    ASSERT_TRUE(abs) << abs.error().text;
    EXPECT_EQ(abs.value(), Clean(dir.path()) + "/x.json");
    EXPECT_EQ(Abs("/a/./b//").value(), "/a/b");
}

TEST(Files, ErrorsKeepTheSystemErrno) {
    test::TempDir dir;
    Result<Status> missing = Stat(dir.path() + "/none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().notExist());
    EXPECT_EQ(missing.error().text, "stat " + dir.path() + "/none: no such file or directory");

    Result<std::string> read = ReadAll(dir.path());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, EISDIR);
    EXPECT_EQ(read.error().text, "read " + dir.path() + ": is a directory");

    // A NUL byte would otherwise cut the name short and name another file.
    std::string file = dir.write("a", "text");
    // The explicit length 2 keeps the NUL; built from the bare literal, the string would end
    // before it and nothing would be appended.
    Result<Status> nul = Stat(file + std::string("\0x", 2));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().code, EINVAL);
    EXPECT_FALSE(ReadAll(file + std::string("\0x", 2)));
    EXPECT_EQ(ReadAll(file).value(), "text");
    EXPECT_FALSE(Stat(file).value().directory);
    EXPECT_TRUE(Stat(dir.path()).value().directory);
}

// Reading only ever reads a regular file: a device that never ends or a FIFO
// without a writer is refused before any read, so nothing runs out of memory
// or waits. Each case runs in a child that a hang would leave unfinished.
TEST(Files, ReadAllRefusesWhatIsNotARegularFile) {
    test::TempDir dir;
    std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string regular = dir.write("regular", "text");
    std::string link = dir.path() + "/link";
    // A link is judged by its target, yet the expected message names the link.
    ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
    struct Case {
        std::string path;
        std::string text;
    } cases[] = {
        {"/dev/zero", "read /dev/zero: not a regular file"},
        {"/dev/null", "read /dev/null: not a regular file"},
        {fifo, "read " + fifo + ": not a regular file"},
        {link, "read " + link + ": not a regular file"},
        {dir.path(), "read " + dir.path() + ": is a directory"},
        {regular, "<read>"},
    };
    for (const Case& c : cases) {
        test::ForkOptions options;
        options.timeoutSeconds = 20;
        test::ForkResult r = test::RunForked(
            [&](int fd) {
                // The child only reports text through fd and the parent does the comparing, since
                // a failure recorded in the child's copy of the test state would be lost.
                Result<std::string> read = ReadAll(c.path);
                std::string text = read ? "<read>" : read.error().text;
                // _exit skips the exit handlers and the buffered output copied from the parent;
                // the status 3 then fails the parent's check.
                if (::write(fd, text.data(), text.size()) < 0) _exit(3);
            },
            options);
        EXPECT_EQ(r.status, 0) << c.path;
        EXPECT_EQ(r.report, c.text);
    }
}

}  // namespace
}  // namespace halvorine::files
