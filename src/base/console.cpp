/*
 * Writes straight to descriptors; standard output and the end of the process both let standard
 * error go first.
 */
#include "base/console.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace halvorine {

Err WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd ready{fd, POLLOUT, 0};
                // An interrupted poll just leads to another write; after any other failure, errno
                // is poll's own.
                if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return Error{"", errno};
        }
        // A write may be partial: 4 of 10 bytes taken leave 6.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

void WriteStdout(std::string_view text) {
    StandardError().flush();
    (void)WriteAll(1, text);
}

void ExitNow(ExitStatus status) {
    StandardError().end();
    ::_exit(static_cast<int>(status));
}

}  // namespace halvorine
