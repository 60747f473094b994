// The kernel pipe through which a plain TCP direction moves its chunks with
// splice(2), so that the bytes never pass through user space. A direction
// holds one only while data is in flight: an idle connection, and a process
// whose traffic has settled, hold no pipe descriptors.
#pragma once

namespace halvorine {

class RelayPipe {
public:
    // No pipe.
    RelayPipe() = default;
    // A new pipe; empty when the process is out of descriptors (the direction
    // then copies through a buffer).
    static RelayPipe open();

    RelayPipe(RelayPipe&& other) noexcept : read_(other.read_), write_(other.write_) {
        other.read_ = other.write_ = -1;
    }
    RelayPipe& operator=(RelayPipe&& other) noexcept;
    ~RelayPipe() { close(); }

    explicit operator bool() const { return read_ >= 0; }
    int readEnd() const { return read_; }
    int writeEnd() const { return write_; }
    void close();

private:
    RelayPipe(int readEnd, int writeEnd) : read_(readEnd), write_(writeEnd) {}
    int read_ = -1;
    int write_ = -1;
};

}  // namespace halvorine
