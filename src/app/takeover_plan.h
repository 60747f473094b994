// What halvorinectl decides about a takeover, kept pure: whether the reload
// must start a new daemon process, and whether a socket the old daemon
// handed is the one the new record's tunnel listens on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/control_message.h"
#include "base/error.h"
#include "system/process_program.h"

namespace halvorine {

// The program a takeover would start, as this one was built with it.
struct ProgramBuild {
    std::string version;
    std::string openssl;
    std::string program;  // the path of the halvorine it starts; empty when unknown
};

enum class TakeoverCause {
    None,     // a reload in place does
    Asked,    // --takeover
    Program,  // the daemon runs another version or OpenSSL
    Account,  // the record's user or group is not the daemon's
    Build,    // the daemon runs another build of the same version
};

// Whether the daemon runs another build than the installed program, as the
// kernel tells of both files (nullopt: it does not): not the same file, nor
// a copy of its bytes, which sameBytes tells when asked (nullopt: unknown,
// and then another build, as a takeover is never wrong, only heavier). With
// either file unknown nothing says so.
bool AnotherBuild(const std::optional<FileIdentity>& daemon, const std::optional<FileIdentity>& installed,
                  const std::function<std::optional<bool>()>& sameBytes);

// A reload in place cannot change the process itself: its program, its
// library or its account.
TakeoverCause WhyTakeover(bool asked, const StatusReply& daemon, const ProgramBuild& installed,
                          bool accountChanges, bool anotherBuild);

// The line halvorinectl prints before a takeover, ending in a line feed.
std::string TakeoverText(TakeoverCause cause, const StatusReply& daemon, const ProgramBuild& installed);

// A socket's local address: AF_INET or AF_INET6 and the numeric address.
struct SocketAddress {
    int family = 0;
    std::string address;  // as inet_ntop writes it
    int32_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

// What the kernel says of a descriptor the old daemon handed.
struct SocketFacts {
    bool listening = false;  // SO_ACCEPTCONN
    int type = 0;            // SO_TYPE
    SocketAddress bound;     // getsockname; family 0 when it is no Internet socket
};

// The addresses that listening on host and port binds, as ListenTcp does:
// an empty host is the IPv6 wildcard (every address of both families) or,
// without IPv6, the IPv4 one; resolved is the address a host name resolved
// to, which a literal address is already.
std::vector<SocketAddress> ListenAddresses(const std::string& host, const SocketAddress& resolved);

// Whether facts are those of a listening stream socket bound to one of
// wanted; the error names the address text the descriptor was handed for.
Err CheckHandedListener(const SocketFacts& facts, const std::vector<SocketAddress>& wanted,
                        const std::string& addressText);

}  // namespace halvorine
