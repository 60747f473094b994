#include "system/sd_notify.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>

namespace halvorine {

Result<NotifyAddress> NotifyAddressOf(std::string_view socket) {
    NotifyAddress to;
    to.address.sun_family = AF_UNIX;
    const bool abstract = socket.starts_with('@');
    if (!abstract && !socket.starts_with('/')) {
        return MakeError("notify socket " + std::string(socket) + ": neither an absolute path nor an abstract name");
    }
    // A path needs room for its terminating zero; an abstract name has its
    // leading zero in place of the "@" and no terminator.
    if (socket.size() < 2 || socket.size() + (abstract ? 0 : 1) > sizeof to.address.sun_path) {
        return MakeError("notify socket " + std::string(socket) + ": " +
                         (socket.size() < 2 ? "no name" : "longer than a socket address holds"));
    }
    std::memcpy(to.address.sun_path, socket.data(), socket.size());
    if (abstract) to.address.sun_path[0] = '\0';
    to.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket.size() + (abstract ? 0 : 1));
    return to;
}

Err SdNotify(std::string_view socket, std::string_view message) {
    Result<NotifyAddress> to = NotifyAddressOf(socket);
    if (!to) return to.err();
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SystemError("socket", "", errno);
    ssize_t sent;
    do {
        sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&to.value().address), to.value().length);
    } while (sent < 0 && errno == EINTR);
    int code = errno;
    ::close(fd);
    if (sent < 0) return SystemError("send to", std::string(socket), code);
    return {};
}

}  // namespace halvorine
