/*
 * Decides from facts already gathered why a reload needs a new process and whether a handed socket
 * fits. AnotherBuild answers the question WhyTakeover takes as anotherBuild, and TakeoverText
 * words the resulting cause. ListenAddresses builds the kind of list that CheckHandedListener
 * searches.
 */
#include "app/takeover_plan.h"

#include <algorithm>
#include <sys/socket.h>

#include "app/reload_plan.h"
#include "base/format.h"

namespace halvorine {

namespace {

std::string buildText(const std::string& version, const std::string& openssl) {
    return Format("%s (%s)", {version, openssl});
}

std::string endpointText(const SocketAddress& a) {
    // IPv6 addresses contain colons, so brackets set the port apart.
    if (a.family == AF_INET6) return Format("[%s]:%d", {a.address, a.port});
    return Format("%s:%d", {a.address, a.port});
}

}  // namespace

bool AnotherBuild(const std::optional<FileIdentity>& daemon, const std::optional<FileIdentity>& installed,
                  const std::function<std::optional<bool>()>& sameBytes) {
    if (!daemon || !installed) return false;
    if (*daemon == *installed) return false;
    // Reached only when both identities are known and differ. An empty optional is unequal to
    // true, so unknown and false both mean another build.
    return sameBytes() != true;
}

// The first cause that holds wins: a takeover asked for while the account also changes is reported
// as Account, and Asked is left for when nothing else requires one.
TakeoverCause WhyTakeover(bool asked, const StatusReply& daemon, const ProgramBuild& installed,
                          bool accountChanges, bool anotherBuild) {
    if (daemon.version != installed.version || daemon.openssl != installed.openssl) return TakeoverCause::Program;
    if (accountChanges) return TakeoverCause::Account;
    if (anotherBuild) return TakeoverCause::Build;
    return asked ? TakeoverCause::Asked : TakeoverCause::None;
}

std::string TakeoverText(TakeoverCause cause, const StatusReply& daemon, const ProgramBuild& installed) {
    switch (cause) {
        case TakeoverCause::None: return "";
        case TakeoverCause::Asked: return "Takeover: a new daemon process takes over.\n";
        case TakeoverCause::Program:
            return Format("Takeover: the daemon runs %s, the installed program is %s.\n",
                          {OneLine(buildText(daemon.version, daemon.openssl)),
                           buildText(installed.version, installed.openssl)});
        case TakeoverCause::Account: return "Takeover: the configured user or group is not the daemon's.\n";
        case TakeoverCause::Build:
            return Format("Takeover: the daemon runs another build than the installed program %s.\n",
                          {OneLine(installed.program)});
    }
    return "";
}

std::vector<SocketAddress> ListenAddresses(const std::string& host, const SocketAddress& resolved) {
    if (!host.empty()) return {resolved};
    // Either wildcard is acceptable for an empty host; only the port of resolved is used.
    return {SocketAddress{AF_INET6, "::", resolved.port}, SocketAddress{AF_INET, "0.0.0.0", resolved.port}};
}

Err CheckHandedListener(const SocketFacts& facts, const std::vector<SocketAddress>& wanted,
                        const std::string& addressText) {
    if (facts.bound.family != AF_INET && facts.bound.family != AF_INET6) {
        return MakeError(Format("the socket handed for %s is no IPv4 or IPv6 socket", {addressText}));
    }
    if (facts.type != SOCK_STREAM) {
        return MakeError(Format("the socket handed for %s is no stream socket", {addressText}));
    }
    if (!facts.listening) return MakeError(Format("the socket handed for %s does not listen", {addressText}));
    // Family, address text and port must all be equal, so wanted needs the form inet_ntop writes:
    // an IPv6 address with its zeros spelled out would not match.
    if (std::find(wanted.begin(), wanted.end(), facts.bound) == wanted.end()) {
        return MakeError(Format("the socket handed for %s is bound to %s", {addressText, endpointText(facts.bound)}));
    }
    return {};
}

}  // namespace halvorine
