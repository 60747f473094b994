#include "base/stderr_writer.h"

#include <utility>

#include "base/console.h"
#include "base/report.h"

namespace halvorine {

std::string_view LineKindName(LineKind kind) {
    switch (kind) {
        case LineKind::Report: return "report";
        case LineKind::Connection: return "connection";
        case LineKind::Summary: return "summary";
    }
    return "report";
}

StderrWriter::StderrWriter(int fd, std::size_t bound, std::chrono::milliseconds patience)
    : fd_(fd), bound_(bound), patience_(patience) {}

StderrWriter::~StderrWriter() {
    end();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    queued_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void StderrWriter::startThread(bool mono) {
    std::lock_guard<std::mutex> hold(lock_);
    if (threaded_) return;
    mono_ = mono;
    threaded_ = true;
    thread_ = std::thread([this] { drain(); });
}

void StderrWriter::write(std::string line, LineKind kind) {
    std::unique_lock<std::mutex> hold(lock_);
    if (ending_) return;
    if (!threaded_) {
        hold.unlock();
        writeOut(line);
        return;
    }
    if (queuedBytes_ + line.size() > bound_) {
        ++dropped_[static_cast<std::size_t>(kind)];
        ++untold_;
        return;
    }
    queuedBytes_ += line.size();
    queue_.push_back(std::move(line));
    ++taken_;
    hold.unlock();
    queued_.notify_one();
}

void StderrWriter::flush() {
    std::unique_lock<std::mutex> hold(lock_);
    const uint64_t target = taken_;
    // A writer given up on is not waited for again until it moves.
    if (done_ == gaveUpAt_) return;
    for (uint64_t seen = done_; done_ < target; seen = done_) {
        written_.wait_for(hold, patience_, [&] { return done_ >= target; });
        if (done_ == seen) {
            gaveUpAt_ = done_;
            return;
        }
    }
}

void StderrWriter::end() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    flush();
}

void StderrWriter::writeLast(std::string_view text) { writeOut(text); }

DroppedLines StderrWriter::dropped() const {
    std::lock_guard<std::mutex> hold(lock_);
    return dropped_;
}

void StderrWriter::carryDropped(const DroppedLines& before) {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t i = 0; i < dropped_.size(); ++i) dropped_[i] += before[i];
}

void StderrWriter::drain() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        queued_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        // Whole lines, together no more than one write puts on a pipe whole.
        std::string batch = std::move(queue_.front());
        queue_.pop_front();
        uint64_t lines = 1;
        while (!queue_.empty() && batch.size() + queue_.front().size() <= kLineLimit) {
            batch += queue_.front();
            queue_.pop_front();
            ++lines;
        }
        hold.unlock();
        writeOut(batch);
        hold.lock();
        queuedBytes_ -= batch.size();
        done_ += lines;
        if (untold_ > 0 && !ending_ && queuedBytes_ <= bound_ / 2) {
            uint64_t lost = untold_;
            untold_ = 0;
            std::string warning = ReportText(false, -1, mono_, "Dropped %d lines of output: standard error was not read in time.",
                                             {lost}, nullptr);
            hold.unlock();
            writeOut(warning);
            hold.lock();
        }
        written_.notify_all();
    }
}

void StderrWriter::writeOut(std::string_view text) { (void)WriteAll(fd_, text); }

StderrWriter& StandardError() {
    // Never destroyed: the process ends with _exit, and a thread may still
    // be writing when it does.
    static StderrWriter* writer = new StderrWriter(2);
    return *writer;
}

}  // namespace halvorine
