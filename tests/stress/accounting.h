// What the daemon must have counted of the soak's traffic, tunnel by tunnel,
// and the checks of its metrics and its connection log against it.
//
// Each connection ends in a way its kind allows, but not always in one way
// only (a client reset seen through another tunnel arrives as an orderly
// close), so the ends are held to the sets their kinds allow: the counts of
// the daemon must be an assignment of every connection to an end of its set.
// Bytes are held between what arrived at the far end and what was sent.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stress/log_lines.h"
#include "stress/traffic.h"

namespace halvorine::stress {

// What the tool did with a connection, as far as its end goes.
enum class Kind : uint8_t {
    ClientCloses,
    BackendCloses,
    HalfClose,
    ClientReset,
    BackendReset,
    AbandonClose,  // left at once with a close
    AbandonReset,  // left at once with a reset
};
inline constexpr int kKinds = 7;
const char* KindName(Kind kind);
Kind KindOf(Pattern pattern, bool abandonWithReset);

// Where a tunnel stands: which side the tool's connection reaches it from,
// and where it leads.
enum class Role : uint8_t {
    Direct,        // the tool's client -> the tool's backend
    ThroughInner,  // the tool's client -> the inner TLS tunnel
    Inner,         // a tunnel's TLS dial -> the tool's backend
};

// The ends a connection of kind may have in a tunnel of role whose clients
// speak TLS or not: a mask of bits 1 << ConnectionEnd.
uint32_t AllowedEnds(Role role, bool tlsClients, Kind kind);

// What the tool did through one tunnel.
struct TunnelWork {
    std::string label;
    Role role = Role::Direct;
    bool tlsClients = false;
    std::string backend;  // the address it must dial, as the log writes it
    std::array<uint64_t, kKinds> kinds{};
    uint64_t connections = 0;
    // Bytes each way: at least what reached the other end (every byte that
    // had to arrive among it), at most what was handed to the sending socket.
    uint64_t toBackendAtLeast = 0, toBackendAtMost = 0;
    uint64_t toClientAtLeast = 0, toClientAtMost = 0;
    // The client ports of the tool's connections (Direct and ThroughInner).
    std::map<int, uint64_t> clientPorts;
};

// The counts of one tunnel on a scrape, or in the log.
struct TunnelCounts {
    uint64_t accepted = 0;
    uint64_t active = 0;
    std::array<uint64_t, kConnectionEnds.size()> ended{};
    uint64_t bytesFromClient = 0;
    uint64_t bytesFromBackend = 0;
    uint64_t dialFailures = 0;
    uint64_t dialsTimed = 0;            // the dial histogram's count
    uint64_t handshakesOk = 0;          // TLS listening sides only
    uint64_t handshakeFailures = 0;     // of every other result
    uint64_t endedTotal() const;
};

// GET /metrics on 127.0.0.1:port: the series and their values as written,
// keyed by name and labels; empty when the answer is not 200 with a body
// of well-formed sample lines.
std::map<std::string, std::string> Scrape(int port, std::string* problem);

// The counts of tunnel label in a scrape; false with problem when a series
// is missing or not a count.
bool CountsOf(const std::map<std::string, std::string>& series, const std::string& label, bool tls,
              TunnelCounts* counts, std::string* problem);

// What the log's lines tell of each tunnel: ends (summaries' repeats
// included) and bytes of the connection lines.
struct LogTally {
    std::map<std::string, TunnelCounts> tunnels;
    std::map<std::string, std::map<int, uint64_t>> clientPorts;
    uint64_t lines = 0;
    uint64_t summaries = 0;
    uint64_t connections() const;
};
// Adds a line of tunnel work; the problems of lines that contradict what the
// tunnel is (another backend, TLS facts where there is no TLS or none where
// a handshake was done, a failure that carried bytes) go into problems.
void AddLine(LogTally& tally, const LogLine& line, const std::vector<TunnelWork>& work,
             std::vector<std::string>& problems);

// Every disagreement between what the tool did through a tunnel and what the
// metrics and the log counted of it.
std::vector<std::string> CheckTunnel(const TunnelWork& work, const TunnelCounts& metrics, const TunnelCounts& log,
                                     const std::map<int, uint64_t>& logPorts);

// The bytes that the tunnels dialling the inner one handed it, and took from
// it, against what it relayed itself.
std::vector<std::string> CheckHop(const TunnelCounts& inner, const std::vector<TunnelCounts>& outers);

// Whether counts of ends are an assignment of the kinds' connections, each to
// one of the ends its kind allows (Hall's condition over the sets of ends).
bool EndsFit(const std::array<uint64_t, kKinds>& kinds, const std::array<uint32_t, kKinds>& allowed,
             const std::array<uint64_t, kConnectionEnds.size()>& ended);

}  // namespace halvorine::stress
