/*
 * Implements the unbuffered descriptor writes and the immediate process exit.
 */
#include "base/console.h"

#include <cerrno>
#include <unistd.h>

namespace halvorine {

Err WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{"", errno};
        }
        // A write may accept only part of the text; the loop sends the rest.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

void ExitNow(ExitStatus status) { ::_exit(static_cast<int>(status)); }

}  // namespace halvorine
