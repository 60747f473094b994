/*
 * Binds a Unix datagram socket at a path or an abstract name and hands out the messages that
 * arrive there, one per call.
 */
#include "support/notify_receiver.h"

#include <cstddef>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace halvorine::test {

NotifyReceiver::NotifyReceiver(std::string address) : address_(std::move(address)) {
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    // An address that fills sun_path is refused too, which leaves room for a path's terminating
    // zero.
    if (address_.size() >= sizeof at.sun_path) throw std::runtime_error("notify address too long: " + address_);
    std::memcpy(at.sun_path, address_.data(), address_.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size());
    // An abstract name starts with a zero byte and every byte within the length belongs to it, so
    // it gets no terminator. A path counts its terminator: "@abc" adds 4 to the offset, "/tmp"
    // adds 5.
    if (address_.starts_with('@')) at.sun_path[0] = '\0';
    else ++length;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) != 0) {
        throw std::runtime_error("cannot bind the notify socket " + address_ + ": " + std::strerror(errno));
    }
}

NotifyReceiver::~NotifyReceiver() {
    if (fd_ >= 0) ::close(fd_);
    // Closing does not remove a socket file, while an abstract name vanishes with its socket.
    if (address_.starts_with('/')) ::unlink(address_.c_str());
}

std::optional<std::string> NotifyReceiver::receive(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    // One recv takes one whole datagram; anything beyond 4096 bytes of it is cut off.
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

}  // namespace halvorine::test
