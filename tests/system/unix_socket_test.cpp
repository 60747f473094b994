#include "system/unix_socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/console.h"
#include "support/fork_child.h"
#include "support/run_binary.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

SteadyTime in(std::chrono::milliseconds limit) { return std::chrono::steady_clock::now() + limit; }

mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

struct Pair {
    UniqueFd a, b;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

void writeRaw(int fd, std::string_view bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

std::string lengthOf(uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(UnixSocket, ListenMakesAPrivateDirectoryAndSocket) {
    TempDir dir;
    std::string path = dir.path() + "/run/c.sock";
    Result<UniqueFd> fd = ListenUnix(path, false);
    ASSERT_TRUE(fd) << fd.error().text;
    EXPECT_EQ(modeOf(dir.path() + "/run") & 07777, 0700u);
    EXPECT_TRUE(S_ISSOCK(modeOf(path)));
    EXPECT_EQ(modeOf(path) & 07777, 0600u);
    EXPECT_FALSE(CheckListeningUnix(fd.value().get()));
    EXPECT_TRUE(::fcntl(fd.value().get(), F_GETFD) & FD_CLOEXEC);

    // The program's own directory is made private even when it was there.
    ASSERT_EQ(::chmod((dir.path() + "/run").c_str(), 0755), 0);
    fd.value().reset();
    ASSERT_TRUE(ListenUnix(path, true));
    EXPECT_EQ(modeOf(dir.path() + "/run") & 07777, 0700u);
}

TEST(UnixSocket, ListenTakesOverAStaleSocketButNotALiveOneNorAnotherFile) {
    TempDir dir;
    std::string path = dir.path() + "/c.sock";
    {
        Result<UniqueFd> first = ListenUnix(path, false);
        ASSERT_TRUE(first);
        Result<UniqueFd> second = ListenUnix(path, false);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, EADDRINUSE);
        EXPECT_EQ(second.error().text, "another daemon listens on " + path);
    }
    // The first one's file stays behind, answering nobody.
    Result<UniqueFd> again = ListenUnix(path, false);
    ASSERT_TRUE(again) << again.error().text;
    Result<UniqueFd> client = ConnectUnix(path, in(1s));
    ASSERT_TRUE(client) << client.error().text;

    std::string file = dir.write("plain", "x");
    Result<UniqueFd> onFile = ListenUnix(file, false);
    ASSERT_FALSE(onFile);
    EXPECT_EQ(onFile.error().code, EEXIST);
    EXPECT_EQ(test::ReadFile(file), "x");

    struct Case {
        std::string path;
        int code;
    } refused[] = {
        {"relative.sock", EINVAL},
        {dir.path() + "/" + std::string(120, 'l'), ENAMETOOLONG},
        {dir.path() + "/missing/deeper/c.sock", ENOENT},
    };
    for (const auto& c : refused) {
        Result<UniqueFd> r = ListenUnix(c.path, false);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().code, c.code) << c.path << ": " << r.error().text;
    }
}

// Its maker takes the file away at its end; whatever took the place since
// stays.
TEST(UnixSocket, TheSocketFileIsRemovedOnlyWhileItIsOne) {
    TempDir dir;
    std::string path = dir.path() + "/c.sock";
    Result<UniqueFd> fd = ListenUnix(path, false);
    ASSERT_TRUE(fd);
    RemoveSocketFile(fd.value().get());
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    dir.write("c.sock", "not a socket");
    RemoveSocketFile(fd.value().get());
    EXPECT_EQ(test::ReadFile(path), "not a socket");
    Pair pair;
    RemoveSocketFile(pair.a.get());  // bound to no path: nothing to do
}

TEST(UnixSocket, OnlyAListeningUnixStreamSocketPassesTheCheck) {
    Pair pair;
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    UniqueFd tcp(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::listen(tcp.get(), 1), 0);
    for (int fd : {pair.a.get(), readEnd.get(), tcp.get(), 1000}) EXPECT_TRUE(CheckListeningUnix(fd)) << fd;
}

TEST(UnixSocket, ConnectAndAcceptSeeTheirPeer) {
    TempDir dir;
    std::string path = dir.path() + "/c.sock";
    EXPECT_EQ(ConnectUnix(path, in(1s)).error().code, ENOENT);
    Result<UniqueFd> listener = ListenUnix(path, false);
    ASSERT_TRUE(listener);
    EXPECT_EQ(AcceptUnix(listener.value().get()).error().code, EAGAIN);  // non-blocking: nothing waits
    Result<UniqueFd> client = ConnectUnix(path, in(1s));
    ASSERT_TRUE(client) << client.error().text;
    Result<UniqueFd> server = AcceptUnix(listener.value().get());
    ASSERT_TRUE(server) << server.error().text;
    EXPECT_TRUE(::fcntl(server.value().get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(server.value().get(), F_GETFL) & O_NONBLOCK);
    Result<PeerCredentials> peer = PeerCredentialsOf(server.value().get());
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer.value().pid, ::getpid());
    EXPECT_EQ(peer.value().uid, ::getuid());
    EXPECT_EQ(peer.value().gid, ::getgid());
}

// Frames with descriptors arrive whole and in order, the descriptors
// close-on-exec and open on what was sent; a frame never takes a byte of
// the one after it.
TEST(UnixSocket, FramesCarryTheirDescriptorsAndStopAtTheirEnd) {
    Pair pair;
    TempDir dir;
    UniqueFd file(::open(dir.write("f", "content").c_str(), O_RDONLY));
    int sent[] = {file.get(), file.get(), pair.a.get()};
    ASSERT_FALSE(SendFrame(pair.a.get(), "first", sent, in(5s)));
    ASSERT_FALSE(SendFrame(pair.a.get(), "second", {}, in(5s)));

    Result<Frame> first = ReceiveFrame(pair.b.get(), kMaxMessageFrame, 3, in(5s));
    ASSERT_TRUE(first) << first.error().text;
    EXPECT_EQ(first.value().bytes, "first");
    ASSERT_EQ(first.value().fds.size(), 3u);
    for (const auto& fd : first.value().fds) EXPECT_TRUE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
    char byte = 0;
    EXPECT_EQ(::pread(first.value().fds[1].get(), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'c');
    EXPECT_TRUE(CheckListeningUnix(first.value().fds[2].get()));  // a connected socket, not a listening one

    Result<Frame> second = ReceiveFrame(pair.b.get(), kMaxMessageFrame, 0, in(5s));
    ASSERT_TRUE(second) << second.error().text;
    EXPECT_EQ(second.value().bytes, "second");
    EXPECT_TRUE(second.value().fds.empty());
}

// A frame that comes a byte at a time is whole only with its last byte.
TEST(UnixSocket, AFrameInPiecesIsWholeWithItsLastByte) {
    Pair pair;
    std::string wire = lengthOf(3) + "abc";
    FrameReader reader(kMaxMessageFrame, 0);
    Result<bool> whole = reader.readAvailable(pair.b.get());
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole.value());
    EXPECT_FALSE(reader.started());
    for (std::size_t i = 0; i < wire.size(); ++i) {
        writeRaw(pair.a.get(), wire.substr(i, 1));
        whole = reader.readAvailable(pair.b.get());
        ASSERT_TRUE(whole) << i << ": " << whole.error().text;
        EXPECT_EQ(whole.value(), i + 1 == wire.size()) << i;
        EXPECT_TRUE(reader.started());
    }
    EXPECT_EQ(reader.take().bytes, "abc");
    EXPECT_FALSE(reader.started());
}

TEST(UnixSocket, ABadFrameIsRefusedAndItsDescriptorsClosed) {
    struct Case {
        const char* name;
        std::string wire;
        std::size_t fdsSent;
        std::size_t maxFds;
        bool closeAfter;
        std::string error;
    } cases[] = {
        {"empty", lengthOf(0), 0, 0, false, "frame length 0 is not from 1 to 1048576"},
        {"oversized", lengthOf(kMaxMessageFrame + 1), 0, 0, false, "frame length 1048577 is not from 1 to 1048576"},
        {"oversized by far", "\xff\xff\xff\xff", 0, 0, false, "frame length 4294967295 is not from 1 to 1048576"},
        {"cut off in the length", std::string("\0\0", 2), 0, 0, true, "frame cut off after 2 bytes"},
        {"cut off in the body", lengthOf(10) + "abc", 0, 0, true, "frame cut off after 7 bytes"},
        {"closed between frames", "", 0, 0, true, "connection closed"},
        {"descriptors where none go", lengthOf(1) + "x", 1, 0, false, "descriptors with a frame that takes none"},
        {"too many descriptors", lengthOf(1) + "x", 3, 2, false, "more than 2 descriptors"},
    };
    for (const auto& c : cases) {
        Pair pair;
        UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        std::vector<int> fds(c.fdsSent, probe.get());
        if (c.fdsSent > 0) {
            ASSERT_FALSE(SendFrame(pair.a.get(), "x", fds, in(5s))) << c.name;
        } else if (!c.wire.empty()) {
            writeRaw(pair.a.get(), c.wire);
        }
        if (c.closeAfter) pair.a.reset();
        int before = ::open("/dev/null", O_RDONLY);  // the lowest free descriptor
        ::close(before);
        Result<Frame> r = ReceiveFrame(pair.b.get(), kMaxMessageFrame, c.maxFds, in(5s));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.error) << c.name;
        int after = ::open("/dev/null", O_RDONLY);
        ::close(after);
        EXPECT_EQ(after, before) << c.name << ": a received descriptor stayed open";
    }
}

TEST(UnixSocket, AStalledPeerEndsAtTheDeadline) {
    Pair pair;
    writeRaw(pair.a.get(), lengthOf(5) + "ab");
    Result<Frame> r = ReceiveFrame(pair.b.get(), kMaxMessageFrame, 0, in(200ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ETIMEDOUT);

    // And a peer that reads nothing stalls a writer only until its deadline.
    std::string big(kMaxMessageFrame, 'x');
    Err err = SendFrame(pair.b.get(), big, {}, in(200ms));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, ETIMEDOUT);
}

// A record-sized frame crosses while the peer reads it as it comes.
TEST(UnixSocket, ALargeFrameCrossesWhole) {
    Pair pair;
    std::string big(kMaxRecordFrame, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    std::thread writer([&] { EXPECT_FALSE(SendFrame(pair.a.get(), big, {}, in(60s))); });
    Result<Frame> r = ReceiveFrame(pair.b.get(), kMaxRecordFrame, 0, in(60s));
    writer.join();
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(r.value().bytes == big);
    EXPECT_EQ(SendFrame(pair.a.get(), std::string(kMaxRecordFrame + 1, 'x'), {}, in(1s))->code, EMSGSIZE);
    EXPECT_EQ(SendFrame(pair.a.get(), "", {}, in(1s))->code, EMSGSIZE);
}

// Descriptors that the receiver cannot take (its table is full) come cut
// off: the frame is refused, and those that did arrive are closed.
TEST(UnixSocket, TruncatedDescriptorsAreRefused) {
    test::ForkResult result = test::RunForked([](int) {
        Pair pair;
        UniqueFd probe(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        int fds[] = {probe.get(), probe.get(), probe.get()};
        if (SendFrame(pair.a.get(), "x", fds, in(5s))) return;
        int top = ::open("/dev/null", O_RDONLY);  // room for one more descriptor
        rlimit limit{static_cast<rlim_t>(top + 1), static_cast<rlim_t>(top + 1)};
        ::close(top);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        Result<Frame> r = ReceiveFrame(pair.b.get(), kMaxMessageFrame, 3, in(5s));
        int after = ::open("/dev/null", O_RDONLY);
        WriteStdout((r ? std::string("received") : r.error().text) + (after == top ? " closed" : " left open"));
    });
    EXPECT_EQ(result.out, "descriptors cut off closed");
}

}  // namespace
}  // namespace halvorine
