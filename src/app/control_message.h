// The messages of the control channel, between halvorinectl and the daemon:
// each frame (system/unix_socket.h) holds one JSON object whose string
// member "type" names it. Decoding takes the text as hostile: exactly the
// members of the type (no other, none twice, letter case as written), each
// of its JSON type and in its range. A prepare request's descriptors travel
// on its frame and the resolved record in the frame after it; neither is
// part of the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "tunnel/reload.h"

namespace halvorine {

struct StatusRequest {
    bool operator==(const StatusRequest&) const = default;
};

// A listening socket the command bound for the record's listen address and
// port, its descriptor the item's place on the frame.
struct ListenerItem {
    std::string address;
    int32_t port = 0;  // 1 to 65535
    bool operator==(const ListenerItem&) const = default;
};

struct PrepareRequest {
    std::vector<ListenerItem> listeners;
    bool metricsListener = false;  // a descriptor for the metrics address follows the listeners'
    bool dryRun = false;
    // How many descriptors the frame must carry.
    std::size_t descriptorCount() const { return listeners.size() + (metricsListener ? 1 : 0); }
    bool operator==(const PrepareRequest&) const = default;
};

struct CommitRequest {
    bool operator==(const CommitRequest&) const = default;
};

using ControlRequest = std::variant<StatusRequest, PrepareRequest, CommitRequest>;

struct TunnelStatusItem {
    std::string tunnel;   // Tunnel::Name()
    std::string address;  // the listen address as the record has it
    int32_t port = 0;     // 1 to 65535
    bool listening = false;
    uint64_t connections = 0;
    bool operator==(const TunnelStatusItem&) const = default;
};

struct StatusReply {
    int64_t pid = 0;  // 1 and up
    std::string version;
    std::string openssl;
    int64_t started = 0;                 // unix seconds, 0 and up
    std::optional<int64_t> reloaded;     // unix seconds; none before the first reload
    uint64_t generation = 1;             // 1 and up
    std::optional<std::string> metrics;  // the endpoint's address; none when not served
    std::vector<TunnelStatusItem> tunnels;
    bool operator==(const StatusReply&) const = default;
};

struct PreparedReply {
    std::vector<TunnelChangeItem> changes;
    bool operator==(const PreparedReply&) const;
};

struct RefusedReply {
    ReloadRefusal kind = ReloadRefusal::Settings;
    std::string reason;
    bool operator==(const RefusedReply&) const = default;
};

struct CommittedReply {
    uint64_t generation = 1;  // 1 and up
    bool operator==(const CommittedReply&) const = default;
};

using ControlReply = std::variant<StatusReply, PreparedReply, RefusedReply, CommittedReply>;

// The most descriptors a prepare request may announce, the metrics
// listener's included: those of one frame.
inline constexpr std::size_t kMaxHandedListeners = 250;

// Compact JSON, "type" first, members in the order of the structs. Texts
// that are not UTF-8 have their bad bytes replaced, as the JSON must be.
std::string EncodeRequest(const ControlRequest& request);
std::string EncodeReply(const ControlReply& reply);

// The error's text says what is wrong, in lower case, e.g. member "port" of
// listeners[2] is not an integer from 1 to 65535.
Result<ControlRequest> DecodeRequest(std::string_view json);
Result<ControlReply> DecodeReply(std::string_view json);

// The wire words: "kept", "changed", "added", "removed" and "busy",
// "restart", "settings", "host".
std::string_view ChangeWord(TunnelChange change);
std::string_view RefusalWord(ReloadRefusal kind);

}  // namespace halvorine
