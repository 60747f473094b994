// The control channel's socket: a Unix stream socket at a path that only
// root reaches, its peer's credentials, and frames of bytes (a 4-byte
// big-endian length, then that many bytes) that may carry descriptors.
// Every descriptor made or received here is close-on-exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "system/unique_fd.h"

namespace halvorine {

using SteadyTime = std::chrono::steady_clock::time_point;

// The largest frame of a resolved record and of any other message, and the
// most descriptors one frame may carry (the kernel's own limit is 253).
inline constexpr uint32_t kMaxRecordFrame = 32U << 20;
inline constexpr uint32_t kMaxMessageFrame = 1U << 20;
inline constexpr std::size_t kMaxFrameDescriptors = 250;

// Makes a non-blocking listening socket at path, mode 0600. A missing parent directory is
// made with mode 0700; with ownDirectory the parent is the program's own
// (the default place), so that it is also given to root and set to 0700 when
// it exists. A socket file already at path is taken over when nothing
// answers on it (a stale one is unlinked); one that answers is another
// daemon's, and the error's code is EADDRINUSE. A path that holds anything
// but a socket is left alone (EEXIST).
Result<UniqueFd> ListenUnix(const std::string& path, bool ownDirectory);

// Whether fd is a listening Unix stream socket, as the daemon takes the one
// it is handed.
Err CheckListeningUnix(int fd);

// Removes the socket file that listener is bound to, as the program that
// made it does at its end; anything but a socket file there is left alone.
void RemoveSocketFile(int listener);

// A non-blocking, close-on-exec connection to the socket at path; a full
// backlog is tried again until deadline (ETIMEDOUT then).
Result<UniqueFd> ConnectUnix(const std::string& path, SteadyTime deadline);

// A non-blocking, close-on-exec connection accepted on listener; on a
// non-blocking listener EAGAIN when none waits.
Result<UniqueFd> AcceptUnix(int listener);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The identity of the process at the other end of a connected socket, as it
// was when the connection was made.
Result<PeerCredentials> PeerCredentialsOf(int fd);

// Asks the kernel to tell, with every message read from fd from now on,
// which process sent it (SO_PASSCRED): unlike the peer's credentials, which
// name whoever made the listening socket, that is the process answering.
Err AskSenderOf(int fd);

struct Frame {
    std::string bytes;
    std::vector<UniqueFd> fds;  // in the order they were sent
    // The process that wrote the frame's last part, on a socket asked to tell.
    std::optional<PeerCredentials> sender;
};

// Reads one frame from a non-blocking socket as its bytes come, never
// taking a byte of the frame after it. The frame's length must be 1 to
// limit; it may carry at most maxFds descriptors. The buffer is wiped when
// the reader goes (a record frame holds keys), unless taken.
class FrameReader {
public:
    FrameReader(uint32_t limit, std::size_t maxFds);
    ~FrameReader();
    FrameReader(const FrameReader&) = delete;
    FrameReader& operator=(const FrameReader&) = delete;

    // Reads what the socket holds now. true: the frame is whole; false: the
    // socket has nothing more now (wait until it is readable). An error:
    // the peer closed (code 0 and kind Other, text "connection closed" when
    // no byte of the frame came), a length out of range, too many
    // descriptors, descriptors with a frame that takes none, truncated
    // control data; every descriptor received is closed then.
    Result<bool> readAvailable(int fd);

    // Whether a byte of the frame came: from then on the frame's time runs.
    bool started() const { return got_ > 0; }

    // The whole frame; the reader is empty afterwards.
    Frame take();

private:
    uint32_t limit_;
    std::size_t maxFds_;
    unsigned char header_[4] = {};
    std::size_t got_ = 0;  // bytes of header and body read
    Frame frame_;
};

// Writes one frame to a non-blocking socket as the socket takes it; the
// descriptors go with its first byte. The frame's bytes are copied in, and
// the copy wiped when the writer goes.
class FrameWriter {
public:
    FrameWriter(std::string_view bytes, std::span<const int> fds);
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // true: all written; false: the socket takes no more now (wait until it
    // is writable); an error: the write failed (EPIPE when the peer went).
    Result<bool> writeAvailable(int fd);

private:
    std::string data_;  // the length, then the bytes
    std::vector<int> fds_;
    std::size_t sent_ = 0;
};

// The two above, waiting for the socket with poll(2) until deadline
// (ETIMEDOUT then): for a program that has nothing else to do meanwhile.
Result<Frame> ReceiveFrame(int fd, uint32_t limit, std::size_t maxFds, SteadyTime deadline);
Err SendFrame(int fd, std::string_view bytes, std::span<const int> fds, SteadyTime deadline);

}  // namespace halvorine
