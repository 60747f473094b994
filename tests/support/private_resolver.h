// A resolver configuration that a test controls: a name server on loopback
// that never answers, and a mount namespace of the test process's own in which
// /etc/resolv.conf is a file of the test's.
#pragma once

#include <string>
#include <vector>

namespace halvorine::test {

// Holds UDP port 53 on a loopback address of its own and never answers, so
// that a lookup through it waits for the resolver's own time-out.
class SilentNameServer {
public:
    SilentNameServer();  // throws when the port cannot be bound
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    const std::string& address() const { return address_; }
    // The name of every query received so far, without the final dot.
    std::vector<std::string> queries();

private:
    int fd_ = -1;
    std::string address_;
    std::vector<std::string> queries_;
};

// Moves the calling thread, and the threads it starts from then on, into a
// mount namespace of its own in which /etc/resolv.conf reads the file at
// resolvConfPath; the rest of the system keeps its own. Call it before the
// process starts other threads. Empty, or the reason it cannot be done here
// (not root, no namespaces).
std::string EnterPrivateResolver(const std::string& resolvConfPath);

}  // namespace halvorine::test
