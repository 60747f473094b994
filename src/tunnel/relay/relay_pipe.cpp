/*
 * Opens, moves and closes the two descriptors of one pipe. Both are -1 together when there is
 * none, so close() may run twice and a moved-from object closes nothing.
 */
#include "tunnel/relay/relay_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace halvorine {

RelayPipe RelayPipe::open() {
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return RelayPipe();
    return RelayPipe(ends[0], ends[1]);
}

RelayPipe& RelayPipe::operator=(RelayPipe&& other) noexcept {
    if (this != &other) {
        close();
        read_ = other.read_;
        write_ = other.write_;
        other.read_ = other.write_ = -1;
    }
    return *this;
}

void RelayPipe::close() {
    if (read_ < 0) return;
    ::close(read_);
    ::close(write_);
    read_ = write_ = -1;
}

}  // namespace halvorine
