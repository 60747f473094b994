// The kernel pipes through which a plain TCP direction moves its chunks with
// splice(2), so that the bytes never pass through user space. A direction
// holds a pipe only while data is in flight and gives it back to its loop's
// thread once the pipe is empty again, so an idle connection holds no extra
// descriptors, and a busy loop reuses a few pipes.
#pragma once

namespace halvorine {

class RelayPipe {
public:
    // A pipe from this thread's spares, or a new one; empty when the process
    // is out of descriptors (the direction then copies through a buffer).
    static RelayPipe take();

    // No pipe.
    RelayPipe() = default;
    RelayPipe(RelayPipe&& other) noexcept : read_(other.read_), write_(other.write_), held_(other.held_) {
        other.read_ = other.write_ = -1;
        other.held_ = 0;
    }
    RelayPipe& operator=(RelayPipe&&) = delete;
    // Back to the spares of the thread it is released on when empty; closed
    // when it still holds bytes that a failed write left behind.
    ~RelayPipe();

    explicit operator bool() const { return read_ >= 0; }
    int readEnd() const { return read_; }
    int writeEnd() const { return write_; }

    // Bytes spliced in and not yet out.
    void filled(long n) { held_ += n; }
    void drained(long n) { held_ -= n; }

private:
    RelayPipe(int readEnd, int writeEnd) : read_(readEnd), write_(writeEnd) {}
    int read_ = -1;
    int write_ = -1;
    long held_ = 0;
};

}  // namespace halvorine
