// The traffic of the stress tool: what each tunnelled connection sends, how
// it ends, and the checks that every byte which had to arrive did, unchanged.
//
// Both ends derive their bytes from the connection's id, so each side checks
// what it receives against the stream the other side must have sent, byte for
// byte, without any copy travelling beside the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "stress/endpoint.h"

namespace halvorine::stress {

// How a connection ends.
enum class Pattern : uint32_t {
    ClientCloses,   // both directions complete, then the client closes
    BackendCloses,  // both directions complete, then the backend closes
    HalfClose,      // the client sends everything and shuts down its sending side
    ClientReset,    // the client resets after part of its data (SO_LINGER 0)
    BackendReset,   // the backend resets after part of its data
    Abandon,        // the client leaves at once; on TLS after part of its ClientHello
};
inline constexpr int kPatterns = 6;
const char* PatternName(Pattern p);
// Whether every byte in both directions (or, for a half-close, towards the
// backend) must arrive; otherwise only what arrives is checked.
bool MustArrive(Pattern p);

// The bytes of one direction of one connection: position i of the stream is a
// fixed function of the seed and i.
struct Generator {
    uint64_t seed;
    void fill(uint64_t position, unsigned char* out, std::size_t n) const;
};

// Sent by the client ahead of its data; tells the backend what to do.
struct Header {
    uint32_t magic = 0x48564c53;
    Pattern pattern = Pattern::ClientCloses;
    uint64_t id = 0;
    uint64_t up = 0;       // bytes from client to backend after the header
    uint64_t down = 0;     // bytes from backend to client
    uint64_t upCut = 0;    // ClientReset: the client resets after this many
    uint64_t downCut = 0;  // BackendReset: the backend resets after sending this many
};
inline constexpr std::size_t kHeaderSize = 48;
std::string EncodeHeader(const Header& h);
bool DecodeHeader(const unsigned char* data, Header* h);

inline Generator UpStream(uint64_t id) { return {id * 2 + 0x9e37}; }
inline Generator DownStream(uint64_t id) { return {id * 2 + 1 + 0x9e37}; }

// Counters of the whole run, shared by every thread.
struct Tally {
    std::atomic<uint64_t> bytesChecked{0};
    std::atomic<uint64_t> failures{0};
    std::atomic<int> backendsOpen{0};
    std::atomic<int> backendsPeak{0};
    std::atomic<int> clientsOpen{0};
    std::atomic<int> clientsPeak{0};
    std::atomic<uint64_t> backendConnections{0};
    std::atomic<uint64_t> backendsWithoutHeader{0};
};

// What one connection carried, as each end saw it: the bytes it handed to
// its socket and the bytes it received (the backend's header included), and
// the client's port. Each is written by one end's thread and read after the
// run.
struct Carried {
    std::atomic<uint64_t> clientSent{0};
    std::atomic<uint64_t> clientGot{0};
    std::atomic<uint64_t> backendSent{0};
    std::atomic<uint64_t> backendGot{0};
    std::atomic<int> clientPort{0};
};

// Records a failure: counted, and the first few printed.
void Fail(Tally& tally, const std::string& what);

// What the backend concluded about one connection id.
enum class BackendVerdict : uint8_t { None, Passed, Failed };

// One client connection through a tunnel on port; tls is the client context
// for a TLS listener, or null. Returns false after reporting a failure.
bool RunClient(const Header& plan, int port, SSL_CTX* tls, uint64_t abandonCut, bool abandonWithReset,
               Tally& tally, Carried& carried);

// Serves one connection accepted by the backend; the verdict and the bytes
// of each id are stored in verdicts and carried (of size idCount).
void RunBackend(int fd, Tally& tally, std::atomic<BackendVerdict>* verdicts, Carried* carried, uint64_t idCount);

}  // namespace halvorine::stress
