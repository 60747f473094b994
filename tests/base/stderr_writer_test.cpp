#include "base/stderr_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/report.h"
#include "support/fork_child.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using test::ForkResult;
using test::RunForked;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "<thread> <number> " padded with dots to size, and a line feed.
std::string numberedLine(int thread, int number, size_t size) {
    std::string line = std::to_string(thread) + " " + std::to_string(number) + " ";
    line.resize(size - 1, '.');
    return line + '\n';
}

// A sequenced-packet socket keeps the bounds of every write: each holds
// whole lines and no more than a pipe takes whole, and the lines of every
// thread come out in the order they were made.
TEST(StderrWriter, QueuedLinesComeOutWholeInTheirOrder) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    std::vector<std::string> writes;
    std::thread reader([&] {
        std::vector<char> buf(1 << 16);
        for (ssize_t n; (n = recv(fds[0], buf.data(), buf.size(), 0)) > 0;) writes.emplace_back(buf.data(), n);
    });
    constexpr int kThreads = 4, kLines = 400;
    {
        StderrWriter writer(fds[1], 64 << 20);  // room for all: nothing is dropped
        writer.startThread(true);
        std::vector<std::thread> makers;
        for (int t = 0; t < kThreads; ++t) {
            makers.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i) writer.write(numberedLine(t, i, 10 + (i * 397 + t * 89) % 4087), LineKind::Connection);
            });
        }
        for (std::thread& maker : makers) maker.join();
        writer.end();
        EXPECT_EQ(writer.dropped(), DroppedLines{});
    }
    shutdown(fds[1], SHUT_WR);
    reader.join();
    close(fds[0]);
    close(fds[1]);

    std::vector<int> next(kThreads, 0);
    for (const std::string& write : writes) {
        ASSERT_LE(write.size(), kLineLimit);
        ASSERT_TRUE(write.ends_with('\n'));
        for (const std::string& line : linesOf(write)) {
            std::istringstream in(line);
            int thread = -1, number = -1;
            in >> thread >> number;
            ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
            EXPECT_EQ(number, next[thread]) << line;
            next[thread] = number + 1;
            EXPECT_EQ(line + '\n', numberedLine(thread, number, line.size() + 1));
        }
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

// With nobody reading, the lines that do not fit are dropped and counted by
// kind, and the makers never wait; once the reader is back, everything
// kept comes out in order and one warning tells how many were lost.
TEST(StderrWriter, AStoppedReaderCostsLinesNeverTheirMakersTime) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    constexpr int kLines = 3000;
    StderrWriter writer(fds[1], 16 << 10);
    writer.startThread(true);
    auto making = std::async(std::launch::async, [&writer] {
        const LineKind kinds[] = {LineKind::Connection, LineKind::Summary, LineKind::Report};
        for (int i = 0; i < kLines; ++i) writer.write(numberedLine(0, i, 100), kinds[i % 3]);
    });
    ASSERT_EQ(making.wait_for(30s), std::future_status::ready) << "a maker waited for the reader";
    DroppedLines dropped = writer.dropped();
    uint64_t lost = dropped[0] + dropped[1] + dropped[2];
    EXPECT_GT(dropped[static_cast<size_t>(LineKind::Connection)], 0u);
    EXPECT_GT(dropped[static_cast<size_t>(LineKind::Summary)], 0u);
    EXPECT_GT(dropped[static_cast<size_t>(LineKind::Report)], 0u);

    std::string out;
    std::thread reader([&] {
        char buf[8192];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    });
    writer.flush();
    writer.end();
    close(fds[1]);
    reader.join();
    close(fds[0]);

    int kept = 0, last = -1, warnings = 0;
    for (const std::string& line : linesOf(out)) {
        if (line.starts_with("WARNING: ")) {
            ++warnings;
            EXPECT_EQ(line, "WARNING: Dropped " + std::to_string(lost) +
                                " lines of output: standard error was not read in time.");
            continue;
        }
        int number = std::stoi(line.substr(2));
        EXPECT_GT(number, last) << line;
        last = number;
        ++kept;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(kept + lost, static_cast<uint64_t>(kLines));
}

// An end waits for the writer while it moves on, not for a reader that has
// stopped for good; lines made after the end are not written.
TEST(StderrWriter, AnEndGivesUpOnAReaderThatStopped) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::optional<StderrWriter> writer;
    writer.emplace(fds[1], 1 << 20, 200ms);
    writer->startThread(true);
    for (int i = 0; i < 100; ++i) writer->write(numberedLine(0, i, 1000), LineKind::Connection);
    auto ending = std::async(std::launch::async, [&writer] { writer->end(); });
    ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
    writer->write("after the end\n", LineKind::Report);
    EXPECT_EQ(writer->dropped(), DroppedLines{});
    // The writer's thread, blocked in its write, ends once the pipe is read.
    std::string out;
    std::thread reader([&] {
        char buf[8192];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    });
    writer.reset();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(out.find("after the end"), std::string::npos);
}

// The process's own writer, once its thread runs: an abort comes after
// every report made before it, then its line feed on standard output; a
// normal end loses nothing either.
TEST(StderrWriter, TheProcessEndsOnlyAfterWhatWasQueued) {
    ForkResult aborted = RunForked([](int) {
        StandardError().startThread(true);
        for (int i = 0; i < 500; ++i) Warn(true, "line %d", {i});
        OutputError(true, 4, true, "Failed to start daemon process.");
    });
    EXPECT_EQ(aborted.status, 4);
    std::string expected;
    for (int i = 0; i < 500; ++i) expected += "WARNING: line " + std::to_string(i) + "\n";
    EXPECT_EQ(aborted.err, expected + "ABORTED: Failed to start daemon process.\n");
    EXPECT_EQ(aborted.out, "\n");

    ForkResult ended = RunForked([](int) {
        StandardError().startThread(false);
        for (int i = 0; i < 500; ++i) Warn(true, "line %d", {i});
        OutputError(false, 0, true, "Start successfully.");
        WriteStdout("\n");
        ExitNow(ExitStatus::Success);
    });
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.err, expected + "SUCCESS: Start successfully.\n");
    EXPECT_EQ(ended.out, "\n");
}

}  // namespace
}  // namespace halvorine
