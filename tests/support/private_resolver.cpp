#include "support/private_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace halvorine::test {
namespace {

std::string failure(const std::string& what) { return what + ": " + std::strerror(errno); }

// The question's name of a DNS message: length-prefixed labels after the
// 12-byte header.
std::string questionName(const unsigned char* data, size_t size) {
    std::string name;
    for (size_t at = 12; at < size && data[at] != 0;) {
        size_t length = data[at++];
        if (at + length > size) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return name;
}

}  // namespace

SilentNameServer::SilentNameServer() {
    // An address of 127/8 of the process's own, so that runs side by side and
    // a name server of the host on 127.0.0.1 do not meet.
    auto pid = static_cast<unsigned>(getpid());
    address_ = "127.53." + std::to_string((pid >> 8) & 0xff) + "." + std::to_string((pid & 0xff) | 1);
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    inet_pton(AF_INET, address_.c_str(), &at.sin_addr);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        std::string why = failure("bind " + address_ + ":53");
        if (fd_ >= 0) close(fd_);
        throw std::runtime_error(why);
    }
}

SilentNameServer::~SilentNameServer() { close(fd_); }

std::vector<std::string> SilentNameServer::queries() {
    unsigned char buffer[512];
    for (;;) {
        ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) break;
        queries_.push_back(questionName(buffer, static_cast<size_t>(got)));
    }
    return queries_;
}

std::string EnterPrivateResolver(const std::string& resolvConfPath) {
    if (unshare(CLONE_NEWNS) != 0) return failure("unshare");
    // Without this the bind mount below would reach the host's own namespace.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failure("make / private");
    if (mount(resolvConfPath.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        return failure("bind-mount /etc/resolv.conf");
    }
    return "";
}

}  // namespace halvorine::test
