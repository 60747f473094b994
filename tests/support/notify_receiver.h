// A stand-in for the service manager's notification socket: a datagram
// socket bound at a path (or an abstract name) that a test hands to the
// program as NOTIFY_SOCKET.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace halvorine::test {

class NotifyReceiver {
public:
    // address: an absolute path, or "@name" for the abstract namespace.
    explicit NotifyReceiver(std::string address);
    ~NotifyReceiver();
    NotifyReceiver(const NotifyReceiver&) = delete;
    NotifyReceiver& operator=(const NotifyReceiver&) = delete;

    // The NOTIFY_SOCKET value that names it.
    const std::string& address() const { return address_; }
    // The next datagram, or nothing within timeout.
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    std::string address_;
    int fd_ = -1;
};

}  // namespace halvorine::test
