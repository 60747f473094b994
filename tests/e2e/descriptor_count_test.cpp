// The count of descriptors that the end-to-end tests and the soak hold the
// daemon to: a sanitizer's runtime starts llvm-symbolizer at the first stack
// it symbolizes, a suppressed report's too, and keeps a pipe each way to it,
// which are not the daemon's; every other descriptor is, pipes to any other
// child included.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/proc_stats.h"
#include "support/run_binary.h"

extern char** environ;

namespace halvorine::test {
namespace {

using namespace std::chrono_literals;

std::string nameOf(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// A child that reads its standard input and writes its standard output, as
// the symbolizer does, through a pipe each way whose other ends this process
// keeps; started as program, the name the kernel shows being its file name.
class PipedChild {
public:
    explicit PipedChild(const std::string& program) {
        int toChild[2];
        int fromChild[2];
        EXPECT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::string arg0 = program;
        char* argv[] = {arg0.data(), nullptr};
        EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(toChild[0]);
        ::close(fromChild[1]);
        write_ = toChild[1];
        read_ = fromChild[0];
        // Until the exec, the child holds copies of every descriptor here.
        const std::string name = program.substr(program.rfind('/') + 1).substr(0, 15);
        for (auto end = std::chrono::steady_clock::now() + 10s;
             nameOf(pid_) != name && std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(nameOf(pid_), name);
    }
    ~PipedChild() {
        ::close(write_);
        ::close(read_);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PipedChild(const PipedChild&) = delete;
    PipedChild& operator=(const PipedChild&) = delete;

private:
    pid_t pid_ = -1;
    int write_ = -1;
    int read_ = -1;
};

TEST(DescriptorCount, LeavesOutThePipesToTheSymbolizerOnly) {
    TempDir dir;
    const std::string symbolizer = dir.path() + "/llvm-symbolizer";
    ASSERT_EQ(::symlink("/bin/cat", symbolizer.c_str()), 0);
    const struct {
        std::string program;
        int counted;  // of the two pipes to the child
    } cases[] = {{symbolizer, 0}, {"/bin/cat", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const int before = OpenDescriptors(::getpid());
        const int toSymbolizerBefore = SymbolizerDescriptors(::getpid());
        int own[2];
        ASSERT_EQ(::pipe2(own, O_CLOEXEC), 0);
        {
            PipedChild child(c.program);
            EXPECT_EQ(OpenDescriptors(::getpid()), before + 2 + c.counted);
            EXPECT_EQ(SymbolizerDescriptors(::getpid()), toSymbolizerBefore + 2 - c.counted);
        }
        ::close(own[0]);
        ::close(own[1]);
        EXPECT_EQ(OpenDescriptors(::getpid()), before);
    }
}

}  // namespace
}  // namespace halvorine::test
