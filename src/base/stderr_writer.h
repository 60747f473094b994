// The one writer of standard error. Until the event loops come it writes
// each line at once, as the start-up's reports always were; from then on
// (startThread) lines go into a bounded queue that a thread of its own
// drains, so that a reader that stalls costs lines, never a loop's time.
//
// Order is kept: lines are written in the order they were taken. A line is
// never split between two write(2) calls, and the lines of one write are
// together no longer than PIPE_BUF, so that on a pipe no other writer's text
// lands inside one: the reports and log lines keep themselves within it
// (kLineLimit); only the option listing, written before any thread, is
// longer. A full queue drops the line and counts it by kind; once the
// queue is back to half its bound the thread writes one warning that tells
// how many were lost since the last such warning.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace halvorine {

// Every line is at most this long, line feed included: what one write(2)
// puts on a pipe whole.
inline constexpr std::size_t kLineLimit = 4096;

// Bytes of text that may wait for a stalled reader: some 4,000 connection
// lines, whose memory (a few MiB at most) is all that a stall costs.
inline constexpr std::size_t kQueueBound = 1 << 20;

enum class LineKind : uint8_t { Report, Connection, Summary };
inline constexpr std::array<LineKind, 3> kLineKinds = {LineKind::Report, LineKind::Connection, LineKind::Summary};
// "report", "connection", "summary".
std::string_view LineKindName(LineKind kind);

using DroppedLines = std::array<uint64_t, kLineKinds.size()>;

class StderrWriter {
public:
    // Writes to fd; bound is the queue's in bytes. patience is how long an
    // end waits for a writer that makes no progress.
    explicit StderrWriter(int fd, std::size_t bound = kQueueBound,
                          std::chrono::milliseconds patience = std::chrono::seconds(2));
    ~StderrWriter();
    StderrWriter(const StderrWriter&) = delete;
    StderrWriter& operator=(const StderrWriter&) = delete;

    // From now on lines are queued. The warning about dropped lines is a
    // report, plain when mono. A forked child has the queue but not its
    // thread: the launcher forks the daemon process before any thread
    // runs, and the children of the program (that one and those of
    // posix_spawn) write nothing before their exec.
    void startThread(bool mono);

    // Takes one line (its line feed included); after end(), drops it
    // unseen: the process is ending.
    void write(std::string line, LineKind kind);

    // Waits until every line taken before the call is written, or the
    // writer made no progress for the patience (then, until it does, the
    // next flush does not wait).
    void flush();

    // Takes no more lines, then flushes: what the process ends with.
    void end();

    // After end(): writes text at once, past the queue (a fatal report).
    void writeLast(std::string_view text);

    DroppedLines dropped() const;
    // Counts those another process of the program dropped before this one
    // took over from it, so that the counts go on.
    void carryDropped(const DroppedLines& before);

private:
    void drain();
    void writeOut(std::string_view text);

    const int fd_;
    const std::size_t bound_;
    const std::chrono::milliseconds patience_;
    bool mono_ = false;

    mutable std::mutex lock_;
    std::condition_variable queued_;   // the thread waits for lines
    std::condition_variable written_;  // flushes wait for the thread
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;  // of the queue and of the batch being written
    uint64_t taken_ = 0;           // lines queued so far
    uint64_t done_ = 0;            // of them, written (or given up by a failed write)
    uint64_t gaveUpAt_ = UINT64_MAX;  // done_ when a flush last gave up
    DroppedLines dropped_{};
    uint64_t untold_ = 0;  // dropped since the last warning
    bool threaded_ = false;
    bool ending_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The writer of the process's standard error, which every report and log
// line goes through.
StderrWriter& StandardError();

}  // namespace halvorine
