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
#include "base/stderr_writer.h"
#include "tunnel/reload.h"
#include "tunnel/telemetry/metrics_counters.h"
#include "tunnel/telemetry/metrics_request.h"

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

// Asks for duplicates of the daemon's listening sockets and the state a
// daemon taking over from it carries on.
struct HandoverRequest {
    bool operator==(const HandoverRequest&) const = default;
};

// Tells a daemon whose sockets another one now serves to stop accepting and
// drain.
struct RetireRequest {
    bool operator==(const RetireRequest&) const = default;
};

using ControlRequest = std::variant<StatusRequest, PrepareRequest, CommitRequest, HandoverRequest, RetireRequest>;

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
    // The retired daemon this one took over from, while it drains; a reply
    // without the member (a daemon of an earlier build) has none.
    std::optional<int64_t> draining;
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

// The duplicates on the handover reply's frame: one per listeners item in
// order, then the metrics listener when flagged, then the control socket
// when flagged. The state (TakeoverState) is the frame after it.
struct HandoverReply {
    std::vector<ListenerItem> listeners;
    bool metricsListener = false;
    bool control = true;
    std::size_t descriptorCount() const {
        return listeners.size() + (metricsListener ? 1 : 0) + (control ? 1 : 0);
    }
    bool operator==(const HandoverReply&) const = default;
};

struct RetiredReply {
    bool operator==(const RetiredReply&) const = default;
};

using ControlReply =
    std::variant<StatusReply, PreparedReply, RefusedReply, CommittedReply, HandoverReply, RetiredReply>;

// ---------------------------------------------------------------------------
// The takeover channel: a socket pair between halvorinectl and the daemon it
// starts to take over, the daemon's end named by HALVORINE_TAKEOVER_FD.
// halvorinectl sends one or more sockets frames, then the state; the daemon
// answers ready or failed; halvorinectl confirms once the old daemon retired.

// Listening sockets for the record's tunnels (and its metrics endpoint when
// flagged), their descriptors on the frame in the same order as in a
// prepare request.
struct SocketsMessage {
    std::vector<ListenerItem> listeners;
    bool metricsListener = false;
    std::size_t descriptorCount() const { return listeners.size() + (metricsListener ? 1 : 0); }
    bool operator==(const SocketsMessage&) const = default;
};

// A tunnel's session ticket key material, by its metrics label. Secret:
// wiped by whoever holds it once used.
struct TicketKeyItem {
    std::string tunnel;
    std::string key;  // the raw bytes; base64 on the wire
    bool operator==(const TicketKeyItem&) const = default;
};

// A tunnel's counts, by its metrics label.
struct TunnelCountsItem {
    TunnelCounters counts;  // first: it is aligned to a cache line
    std::string tunnel;
    uint64_t limitWaits = 0;
    bool operator==(const TunnelCountsItem&) const = default;
};

// What a daemon carries on from the one it takes over from, so that a
// ticket issued before resumes after and no counter goes back.
struct TakeoverState {
    int64_t pid = 0;          // of the daemon handing over, 1 and up
    uint64_t generation = 1;  // its configuration's, 1 and up
    std::vector<TicketKeyItem> ticketKeys;
    std::vector<TunnelCountsItem> tunnels;
    uint64_t reloadsSucceeded = 0;
    uint64_t reloadsFailed = 0;
    ScrapeRefusals scrapesRefused{};
    DroppedLines logDropped{};
    bool operator==(const TakeoverState&) const = default;
};

// The daemon listens on every tunnel of its record.
struct ReadyMessage {
    bool operator==(const ReadyMessage&) const = default;
};

// The daemon could not start; it exits with this reason.
struct FailedMessage {
    std::string reason;
    bool operator==(const FailedMessage&) const = default;
};

// The old daemon retired: the new one no longer ends when the channel closes.
struct ConfirmedMessage {
    bool operator==(const ConfirmedMessage&) const = default;
};

using TakeoverMessage =
    std::variant<SocketsMessage, TakeoverState, ReadyMessage, FailedMessage, ConfirmedMessage>;

// The most descriptors a prepare request may announce, the metrics
// listener's included: those of one frame.
inline constexpr std::size_t kMaxHandedListeners = 250;

// Compact JSON, "type" first, members in the order of the structs. Texts
// that are not UTF-8 have their bad bytes replaced, as the JSON must be.
std::string EncodeRequest(const ControlRequest& request);
std::string EncodeReply(const ControlReply& reply);
// The state's ticket keys are in the text: wipe it once sent.
std::string EncodeTakeover(const TakeoverMessage& message);

// The error's text says what is wrong, in lower case, e.g. member "port" of
// listeners[2] is not an integer from 1 to 65535.
Result<ControlRequest> DecodeRequest(std::string_view json);
Result<ControlReply> DecodeReply(std::string_view json);
// Any of the takeover channel's messages; the state frame that follows a
// handover reply decodes here too.
Result<TakeoverMessage> DecodeTakeover(std::string_view json);

// The wire words: "kept", "changed", "added", "removed" and "busy",
// "restart", "settings", "host".
std::string_view ChangeWord(TunnelChange change);
std::string_view RefusalWord(ReloadRefusal kind);

}  // namespace halvorine
