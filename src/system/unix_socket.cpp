#include "system/unix_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

#include "base/secret.h"

namespace halvorine {
namespace {

// The kernel's most descriptors in one message: a control buffer this large
// receives whatever a peer sends, so that all of it is closed when refused.
constexpr std::size_t kKernelMaxFds = 253;

Result<sockaddr_un> addressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return SystemError("bind", path, ENAMETOOLONG);
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

// The directory the socket goes in: made when missing; when it is the
// program's own, made root's and private even if it was there.
Err prepareDirectory(const std::string& path, bool ownDirectory) {
    if (path.empty() || path[0] != '/') return SystemError("bind", path, EINVAL);
    std::string directory = path.substr(0, path.rfind('/'));
    if (directory.empty()) return {};  // the root directory
    if (::mkdir(directory.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return SystemError("mkdir", directory, errno);
    if (!ownDirectory) return {};
    struct stat st{};
    if (::lstat(directory.c_str(), &st) != 0) return SystemError("stat", directory, errno);
    if (!S_ISDIR(st.st_mode)) return SystemError("mkdir", directory, ENOTDIR);
    if (::chown(directory.c_str(), 0, 0) != 0) return SystemError("chown", directory, errno);
    if (::chmod(directory.c_str(), 0700) != 0) return SystemError("chmod", directory, errno);
    return {};
}

// Whether a process listens on the socket file at address: a connect that
// is refused means nobody does.
Result<bool> answers(const sockaddr_un& address, const std::string& path) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) return SystemError("socket", "", errno);
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno == EAGAIN) return true;  // its backlog is full
    if (errno == ECONNREFUSED) return false;
    return SystemError("connect", path, errno);
}

// Waits until fd is ready for events or deadline passes.
Err waitFor(int fd, short events, SteadyTime deadline) {
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return SystemError("poll", "", ETIMEDOUT);
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (n > 0) return {};
        if (n < 0 && errno != EINTR) return SystemError("poll", "", errno);
    }
}

uint32_t bigEndian(const unsigned char* b) {
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}

}  // namespace

Result<UniqueFd> ListenUnix(const std::string& path, bool ownDirectory) {
    Result<sockaddr_un> address = addressOf(path);
    if (!address) return address.error();
    if (Err err = prepareDirectory(path, ownDirectory)) return *err;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return SystemError("socket", "", errno);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address.value());
    if (::bind(fd.get(), raw, sizeof address.value()) != 0) {
        if (errno != EADDRINUSE) return SystemError("bind", path, errno);
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
        if (!S_ISSOCK(st.st_mode)) return SystemError("bind", path, EEXIST);
        Result<bool> held = answers(address.value(), path);
        if (!held) return held.error();
        if (held.value()) return Error{"another daemon listens on " + path, EADDRINUSE};
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("unlink", path, errno);
        if (::bind(fd.get(), raw, sizeof address.value()) != 0) return SystemError("bind", path, errno);
    }
    // Nobody can connect before listen(2), so the file's mode is set first.
    if (::chmod(path.c_str(), 0600) != 0) return SystemError("chmod", path, errno);
    if (::listen(fd.get(), 16) != 0) return SystemError("listen", path, errno);
    return fd;
}

Err CheckListeningUnix(int fd) {
    int domain = 0, type = 0, listening = 0;
    socklen_t size = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0) return SystemError("getsockopt", "", errno);
    size = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return SystemError("getsockopt", "", errno);
    size = sizeof(int);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) {
        return SystemError("getsockopt", "", errno);
    }
    if (domain != AF_UNIX || type != SOCK_STREAM || listening == 0) {
        return MakeError("descriptor " + std::to_string(fd) + " is not a listening Unix stream socket");
    }
    return {};
}

void RemoveSocketFile(int listener) {
    sockaddr_un address{};
    socklen_t size = sizeof address;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.sun_family != AF_UNIX ||
        size <= offsetof(sockaddr_un, sun_path) || address.sun_path[0] != '/') {
        return;
    }
    std::string path(address.sun_path, strnlen(address.sun_path, size - offsetof(sockaddr_un, sun_path)));
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

Result<UniqueFd> ConnectUnix(const std::string& path, SteadyTime deadline) {
    Result<sockaddr_un> address = addressOf(path);
    if (!address) return address.error();
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd) return SystemError("socket", "", errno);
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.value()), sizeof address.value()) == 0) {
            return fd;
        }
        if (errno != EAGAIN && errno != EINTR) return SystemError("connect", path, errno);
        if (std::chrono::steady_clock::now() >= deadline) return SystemError("connect", path, ETIMEDOUT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Result<UniqueFd> AcceptUnix(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return SystemError("accept", "", errno);
    }
}

Err AskSenderOf(int fd) {
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return SystemError("setsockopt", "", errno);
    return {};
}

Result<PeerCredentials> PeerCredentialsOf(int fd) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return SystemError("getsockopt", "", errno);
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

FrameReader::FrameReader(uint32_t limit, std::size_t maxFds) : limit_(limit), maxFds_(maxFds) {}

FrameReader::~FrameReader() { WipeBytes(frame_.bytes.data(), frame_.bytes.size()); }

Result<bool> FrameReader::readAvailable(int fd) {
    for (;;) {
        iovec iov{};
        if (got_ < 4) {
            iov = {header_ + got_, 4 - got_};
        } else {
            iov = {frame_.bytes.data() + (got_ - 4), frame_.bytes.size() - (got_ - 4)};
        }
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kKernelMaxFds) + CMSG_SPACE(sizeof(ucred))];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            int code = errno;
            frame_.fds.clear();
            return SystemError("recvmsg", "", code);
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                ucred cred{};
                std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
                frame_.sender = PeerCredentials{cred.pid, cred.uid, cred.gid};
                continue;
            }
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                frame_.fds.emplace_back(received);
            }
        }
        if (msg.msg_flags & MSG_CTRUNC) {
            frame_.fds.clear();
            return MakeError("descriptors cut off");
        }
        if (frame_.fds.size() > maxFds_) {
            frame_.fds.clear();
            return MakeError(maxFds_ == 0 ? "descriptors with a frame that takes none"
                                          : "more than " + std::to_string(maxFds_) + " descriptors");
        }
        if (n == 0) {
            frame_.fds.clear();
            if (got_ == 0) return MakeError("connection closed");
            return MakeError("frame cut off after " + std::to_string(got_) + " bytes");
        }
        got_ += static_cast<std::size_t>(n);
        if (got_ == 4) {
            uint32_t length = bigEndian(header_);
            if (length < 1 || length > limit_) {
                frame_.fds.clear();
                return MakeError("frame length " + std::to_string(length) + " is not from 1 to " +
                                 std::to_string(limit_));
            }
            frame_.bytes.resize(length);
        } else if (got_ > 4 && got_ == 4 + frame_.bytes.size()) {
            return true;
        }
    }
}

Frame FrameReader::take() {
    Frame whole = std::move(frame_);
    frame_ = Frame{};
    got_ = 0;
    return whole;
}

FrameWriter::FrameWriter(std::string_view bytes, std::span<const int> fds) : fds_(fds.begin(), fds.end()) {
    auto n = static_cast<uint32_t>(bytes.size());
    data_.reserve(4 + bytes.size());
    data_ += static_cast<char>(n >> 24);
    data_ += static_cast<char>(n >> 16);
    data_ += static_cast<char>(n >> 8);
    data_ += static_cast<char>(n);
    data_ += bytes;
}

FrameWriter::~FrameWriter() { Wipe(data_); }

Result<bool> FrameWriter::writeAvailable(int fd) {
    if (data_.size() == 4 || data_.size() > 4 + std::size_t{kMaxRecordFrame}) return SystemError("sendmsg", "", EMSGSIZE);
    while (sent_ < data_.size()) {
        iovec iov{data_.data() + sent_, data_.size() - sent_};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int) * kKernelMaxFds)];
        if (sent_ == 0 && !fds_.empty()) {
            if (fds_.size() > kKernelMaxFds) return SystemError("sendmsg", "", ETOOMANYREFS);
            msg.msg_control = control;
            msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds_.size());
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int) * fds_.size());
            std::memcpy(CMSG_DATA(c), fds_.data(), sizeof(int) * fds_.size());
        }
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
            return SystemError("sendmsg", "", errno);
        }
        sent_ += static_cast<std::size_t>(n);
    }
    return true;
}

Result<Frame> ReceiveFrame(int fd, uint32_t limit, std::size_t maxFds, SteadyTime deadline) {
    FrameReader reader(limit, maxFds);
    for (;;) {
        Result<bool> whole = reader.readAvailable(fd);
        if (!whole) return whole.error();
        if (whole.value()) return reader.take();
        if (Err err = waitFor(fd, POLLIN, deadline)) return *err;
    }
}

Err SendFrame(int fd, std::string_view bytes, std::span<const int> fds, SteadyTime deadline) {
    FrameWriter writer(bytes, fds);
    for (;;) {
        Result<bool> done = writer.writeAvailable(fd);
        if (!done) return done.error();
        if (done.value()) return {};
        if (Err err = waitFor(fd, POLLOUT, deadline)) return *err;
    }
}

}  // namespace halvorine
