/*
 * Turns the control and takeover messages into one-line JSON and back. Encoding visits the
 * variant, builds an ordered tree with "type" first and dumps it. Decoding runs parse for syntax,
 * depth and repeated members, reads "type", and lets the reader of that type pull its fields
 * through Members, which keeps the first fault; done() then refuses what was not read. Readers
 * therefore fill their record without checking each step, and decode drops the record if a fault
 * was kept. Member names and ranges stand separately in each encoder and its reader, so the two
 * must be changed together.
 */
#include "app/control_message.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <cmath>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <set>
#include <utility>

#include "base/secret.h"

namespace halvorine {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// No message nests deeper than an object in a list in the message, but for
// the takeover state: a histogram's counts in a tunnel's item in the list of
// the counters.
constexpr int kMaxDepth = 3;
// Levels of the deepest path: the message, "counters", the list "tunnels", its item, a histogram,
// and the list "counts" make 6.
constexpr int kMaxStateDepth = 6;
// Far more than the key material of a ticket key (80 bytes with OpenSSL 3).
constexpr std::size_t kMaxTicketKey = 1024;
// A text longer than any address, name or version; a reason may quote more.
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxReason = 65536;

// Read in both directions: ChangeWord looks up the word for a value, and wordValue the value for a
// word. A value without a row here would go out as "changed".
constexpr std::pair<TunnelChange, std::string_view> kChangeWords[] = {
    {TunnelChange::Kept, "kept"},
    {TunnelChange::Changed, "changed"},
    {TunnelChange::Added, "added"},
    {TunnelChange::Removed, "removed"},
};
// Also read in both directions; a kind without a row would go out as "settings".
constexpr std::pair<ReloadRefusal, std::string_view> kRefusalWords[] = {
    {ReloadRefusal::Busy, "busy"},
    {ReloadRefusal::NeedsRestart, "restart"},
    {ReloadRefusal::Settings, "settings"},
    {ReloadRefusal::HostFailure, "host"},
};

// ---------------------------------------------------------------------------
// Base64 of ticket keys: OpenSSL's, taken only in its one canonical form.

std::string base64Encode(std::string_view bytes) {
    // EVP_EncodeBlock ends its output with a NUL, so the buffer has one byte more than the text,
    // and the resize below drops it: 80 bytes give 4 * 27 = 108 characters in a buffer of 109.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64Decode(const std::string& text) {
    // Base64 comes in groups of four characters for three bytes, so any other length is refused
    // before OpenSSL sees it. An empty text passes and gives an empty string, which stateOf
    // refuses itself.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        Wipe(out);
        return std::nullopt;
    }
    // EVP_DecodeBlock counts the padding as zero bytes: "QQ==" returns 3, of which 2 are taken off
    // to leave the single byte "A". The min keeps the unsigned subtraction from wrapping.
    std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    out.resize(static_cast<std::size_t>(n) - std::min<std::size_t>(padding, static_cast<std::size_t>(n)));
    // EVP_DecodeBlock passes over blanks and some wrong padding: only the
    // text it would write itself is taken.
    std::string again = base64Encode(out);
    // "QR==" decodes to "A" as well, but is written back as "QQ==" and so refused: a key has
    // exactly one accepted text.
    bool canonical = again == text;
    Wipe(again);
    if (!canonical) {
        Wipe(out);
        return std::nullopt;
    }
    return out;
}

// Every text in a message's tree wiped, for one that held keys.
template <class J>
void wipeTexts(J& json) {
    if (json.is_string()) {
        // Taken by reference, since wiping a copy would leave the text in the tree.
        Wipe(json.template get_ref<std::string&>());
    } else if (json.is_structured()) {
        // Walks the values of lists and objects alike; member names are left as they are.
        for (auto& item : json) wipeTexts(item);
    }
}

// ---------------------------------------------------------------------------
// Encoding

std::string dump(const OrderedJson& message) {
    // Indent -1 keeps the message on one line. Bytes that are not UTF-8 are replaced by U+FFFD
    // where the library would otherwise throw, so such a text arrives altered; ticket keys avoid
    // this by travelling as base64.
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// An empty optional is still written, as null, because Members::optional takes null but calls a
// missing member a fault.
OrderedJson optionalJson(const auto& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); }

OrderedJson encode(const StatusRequest&) { return {{"type", "status"}}; }
OrderedJson encode(const PrepareRequest& r) {
    // Made an array from the start: a default value with nothing pushed to it would be dumped as
    // null, which Members::list refuses. The other lists below start the same way.
    OrderedJson listeners = OrderedJson::array();
    for (const auto& l : r.listeners) listeners.push_back({{"address", l.address}, {"port", l.port}});
    return {{"type", "prepare"}, {"listeners", listeners}, {"metrics-listener", r.metricsListener},
            {"dry-run", r.dryRun}};
}
OrderedJson encode(const CommitRequest&) { return {{"type", "commit"}}; }
OrderedJson encode(const StatusReply& r) {
    OrderedJson tunnels = OrderedJson::array();
    for (const auto& t : r.tunnels) {
        tunnels.push_back({{"tunnel", t.tunnel}, {"address", t.address}, {"port", t.port},
                           {"listening", t.listening}, {"connections", t.connections}});
    }
    return {{"type", "status"},         {"pid", r.pid},
            {"version", r.version},     {"openssl", r.openssl},
            {"started", r.started},     {"reloaded", optionalJson(r.reloaded)},
            {"generation", r.generation}, {"metrics", optionalJson(r.metrics)},
            {"tunnels", tunnels},         {"draining", optionalJson(r.draining)}};
}
OrderedJson encode(const PreparedReply& r) {
    OrderedJson changes = OrderedJson::array();
    for (const auto& c : r.changes) changes.push_back({{"tunnel", c.tunnel}, {"change", ChangeWord(c.change)}});
    return {{"type", "prepared"}, {"changes", changes}};
}
OrderedJson encode(const RefusedReply& r) {
    return {{"type", "refused"}, {"kind", RefusalWord(r.kind)}, {"reason", r.reason}};
}
OrderedJson encode(const CommittedReply& r) { return {{"type", "committed"}, {"generation", r.generation}}; }
OrderedJson encode(const HandoverRequest&) { return {{"type", "handover"}}; }
OrderedJson encode(const RetireRequest&) { return {{"type", "retire"}}; }

OrderedJson listenersJson(const std::vector<ListenerItem>& items) {
    OrderedJson listeners = OrderedJson::array();
    for (const auto& l : items) listeners.push_back({{"address", l.address}, {"port", l.port}});
    return listeners;
}

OrderedJson encode(const HandoverReply& r) {
    return {{"type", "handover"}, {"listeners", listenersJson(r.listeners)},
            {"metrics-listener", r.metricsListener}, {"control", r.control}};
}
OrderedJson encode(const RetiredReply&) { return {{"type", "retired"}}; }
OrderedJson encode(const SocketsMessage& r) {
    return {{"type", "sockets"}, {"listeners", listenersJson(r.listeners)}, {"metrics-listener", r.metricsListener}};
}

// A count per name, in the order of names.
template <class Names, class Name>
OrderedJson namedCounts(const Names& names, Name name, const auto& counts) {
    OrderedJson out = OrderedJson::object();
    // Position links a count to its name here, counts[i] to names[i]. What travels is the name and
    // not the index, so the reading side may hold its names in another order.
    for (std::size_t i = 0; i < names.size(); ++i) out[std::string(name(names[i]))] = counts[i];
    return out;
}

OrderedJson histogramJson(const DurationHistogram& h) {
    // A sum that is not finite would be dumped as null, and Members::real at the other end would
    // refuse it.
    return {{"counts", h.counts}, {"sum", h.sumSeconds}};
}

OrderedJson encode(const TakeoverState& r) {
    OrderedJson keys = OrderedJson::array();
    for (const auto& k : r.ticketKeys) keys.push_back({{"tunnel", k.tunnel}, {"key", base64Encode(k.key)}});
    OrderedJson tunnels = OrderedJson::array();
    for (const auto& t : r.tunnels) {
        const TunnelCounters& c = t.counts;
        tunnels.push_back({{"tunnel", t.tunnel},
                           {"accepted", c.accepted},
                           {"ended", namedCounts(kConnectionEnds, EndName, c.ended)},
                           {"bytes-from-client", c.bytesFromClient},
                           {"bytes-from-backend", c.bytesFromBackend},
                           {"handshakes", namedCounts(kHandshakeResults, HandshakeResultName, c.handshakes)},
                           {"dial-failures", c.dialFailures},
                           {"dial-seconds", histogramJson(c.dialSeconds)},
                           {"handshake-seconds", histogramJson(c.handshakeSeconds)},
                           {"limit-waits", t.limitWaits}});
    }
    OrderedJson counters = {
        {"tunnels", tunnels},
        {"reloads", {{"success", r.reloadsSucceeded}, {"failure", r.reloadsFailed}}},
        {"scrapes-refused", namedCounts(kScrapeRefusals, ScrapeRefusalName, r.scrapesRefused)},
        {"log-dropped", namedCounts(kLineKinds, LineKindName, r.logDropped)},
    };
    return {{"type", "state"}, {"pid", r.pid}, {"generation", r.generation}, {"ticket-keys", keys},
            {"counters", counters}};
}
OrderedJson encode(const ReadyMessage&) { return {{"type", "ready"}}; }
OrderedJson encode(const FailedMessage& r) { return {{"type", "failed"}, {"reason", r.reason}}; }
OrderedJson encode(const ConfirmedMessage&) { return {{"type", "confirmed"}}; }

// ---------------------------------------------------------------------------
// Decoding. nlohmann's parser checks the syntax and UTF-8; its callback sees
// every key, so that a member given twice (which the library would let the
// later one win) and nesting deeper than any message are refused.

Result<Json> parse(std::string_view text, int maxDepth = kMaxDepth) {
    // One set for each open object, because a name may repeat across objects, as "tunnel" does in
    // the items of a list, but not within one.
    std::vector<std::set<std::string>> keys;  // of each object open, outermost first
    std::string fault;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        // After a fault nothing more is looked at: the first fault is the one reported, and keys
        // no longer has to match the objects still open.
        if (!fault.empty()) return false;
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                // The message itself opens at depth 0. With a limit of 3, a list at depth 1 and
                // its items at depth 2 pass, and whatever an item opens at depth 3 is refused.
                if (depth >= maxDepth) {
                    fault = "nested too deep";
                    return false;
                }
                if (event == Json::parse_event_t::object_start) keys.emplace_back();
                break;
            case Json::parse_event_t::object_end: keys.pop_back(); break;
            case Json::parse_event_t::key:
                if (!keys.back().insert(parsed.get<std::string>()).second) {
                    fault = "member \"" + parsed.get<std::string>() + "\" is given twice";
                    return false;
                }
                break;
            default: break;
        }
        return true;
    };
    // The last argument turns exceptions off, so a syntax error comes back as a discarded value.
    Json parsed = Json::parse(text.begin(), text.end(), callback, false);
    // Tested before the tree, because a refusal by the callback can leave the value discarded too,
    // and its reason would then be lost behind "not JSON".
    if (!fault.empty()) return MakeError(fault);
    if (parsed.is_discarded()) return MakeError("not JSON");
    if (!parsed.is_object()) return MakeError("not a JSON object");
    return parsed;
}

// The bounds are uint64_t because integer() compares in that type before it casts to the type of
// the field.
constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

// The members of one object of a message, each read once into its field.
// The first fault is kept and the reads after it do nothing; once all are
// read, a member that no read took is one too.
class Members {
public:
    // Keeps a reference to object, and the reads take pointers into it, so the parsed tree must
    // outlive the reader and keep its shape meanwhile.
    Members(const Json& object, std::string place) : object_(object), place_(std::move(place)) {}

    // The first fault of the reads so far.
    const Err& fault() const { return fault_; }
    // Does not count as a read: a member seen here but never read is still refused by done().
    bool has(std::string_view key) const { return object_.contains(key); }

    // The first fault, or else the first member not read.
    Err done() const {
        // Reads after a fault record nothing in taken_, so the search below would then blame
        // members that are known.
        if (fault_) return fault_;
        for (const auto& [key, value] : object_.items()) {
            if (std::find(taken_.begin(), taken_.end(), key) == taken_.end()) {
                return MakeError("unknown member \"" + key + "\"" + in());
            }
        }
        return {};
    }

    void text(std::string_view key, std::string& out, std::size_t limit = kMaxText) {
        const Json* v = member(key);
        if (v == nullptr) return;
        if (!v->is_string()) return wrong(key, "a string");
        const auto& s = v->get_ref<const std::string&>();
        // The limit is on the bytes of the unescaped text, not its characters, and is checked
        // before the copy. On a fault out keeps its old value.
        if (s.size() > limit) return wrong(key, "a string of at most " + std::to_string(limit) + " bytes");
        out = s;
    }

    // A number, finite and not below 0.
    void real(std::string_view key, double& out) {
        const Json* v = member(key);
        if (v == nullptr) return;
        if (!v->is_number() || !std::isfinite(v->get<double>()) || v->get<double>() < 0) {
            return wrong(key, "a number of at least 0");
        }
        out = v->get<double>();
    }

    // An object member, read by item from its members.
    template <class F>
    void object(std::string_view key, F&& item) {
        const Json* v = member(key);
        if (v == nullptr) return;
        if (!v->is_object()) return wrong(key, "an object");
        Members members(*v, "of " + std::string(key));
        item(members);
        // member() returns null once there is a fault, so fault_ is empty here and the assignment
        // loses nothing. It carries a fault of the inner object, or a member of it that item did
        // not read, out to this one.
        fault_ = members.done();
    }

    // An object of counts by name: each member one of names (whose
    // index in names is its place in out), an integer; a name not given
    // counts 0, as an earlier build that did not know it would send.
    template <class Names, class Name, std::size_t N>
    void namedCounts(std::string_view key, const Names& names, Name name, std::array<uint64_t, N>& out) {
        // The index of a name is used on out below, so both must have the same length.
        static_assert(N == std::tuple_size_v<Names>);
        const Json* v = member(key);
        if (v == nullptr) return;
        if (!v->is_object()) return wrong(key, "an object");
        // Clears the counts first, so that a name which is not given ends as 0 whatever out held
        // before.
        out = {};
        for (auto it = v->begin(); it != v->end(); ++it) {
            const std::string& given = it.key();
            const Json& count = it.value();
            std::size_t i = 0;
            while (i < N && name(names[i]) != given) ++i;
            // i reaches N when no name matched. An unknown name is refused, as its count would
            // have no place in out, while a missing one is accepted.
            if (i == N) return refuse("unknown name \"" + given + "\" in member \"" + std::string(key) + "\"" + in());
            if (!count.is_number_unsigned()) {
                return refuse("member \"" + given + "\" of " + std::string(key) + " is not an integer of 0 and up");
            }
            out[i] = count.get<uint64_t>();
        }
    }

    // A list of exactly N integers of 0 and up.
    template <std::size_t N>
    void integers(std::string_view key, std::array<uint64_t, N>& out) {
        const Json* v = member(key);
        if (v == nullptr) return;
        // A list of another length is refused and not cut or filled up, since a count is known by
        // its position alone.
        if (!v->is_array() || v->size() != N ||
            !std::all_of(v->begin(), v->end(), [](const Json& i) { return i.is_number_unsigned(); })) {
            return wrong(key, "a list of " + std::to_string(N) + " integers of 0 and up");
        }
        for (std::size_t i = 0; i < N; ++i) out[i] = (*v)[i].get<uint64_t>();
    }

    void flag(std::string_view key, bool& out) {
        const Json* v = member(key);
        if (v == nullptr) return;
        if (!v->is_boolean()) return wrong(key, "true or false");
        out = v->get<bool>();
    }

    // An integer literal from low to high.
    template <class T>
    void integer(std::string_view key, T& out, uint64_t low, uint64_t high) {
        const Json* v = member(key);
        if (v == nullptr) return;
        // The library marks a number unsigned when its literal has no sign, fraction or exponent
        // and fits 64 bits: 443 passes, while -1 and 443.0 do not. The caller's range has to fit
        // T, or the cast below would change the value.
        if (!v->is_number_unsigned() || v->get<uint64_t>() < low || v->get<uint64_t>() > high) {
            return wrong(key, "an integer from " + std::to_string(low) + " to " + std::to_string(high));
        }
        out = static_cast<T>(v->get<uint64_t>());
    }

    // null, or what the plain read takes.
    template <class T, class... Range>
    void optional(std::string_view key, std::optional<T>& out, Range... range) {
        const Json* v = member(key);
        // A null leaves out untouched but counts as read, so done() accepts it. A missing member
        // is a fault here; a reader that allows one asks has() first.
        if (v == nullptr || v->is_null()) return;
        taken_.pop_back();  // read again, as the plain form
        T value{};
        if constexpr (std::is_same_v<T, std::string>) text(key, value);
        else integer(key, value, range...);
        // Set after a good read alone, so a fault never leaves a default value behind in out.
        if (!fault_) out = std::move(value);
    }

    // Each item of a list member, an object, read by item from its members.
    template <class F>
    void list(std::string_view key, F&& item, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
        const Json* v = member(key);
        if (v == nullptr) return;
        if (!v->is_array()) return wrong(key, "a list");
        // Checked before any item is read, so an overlong list costs the reader no records.
        if (v->size() > limit) {
            fault_ = MakeError("member \"" + std::string(key) + "\" has more than " + std::to_string(limit) + " items");
            return;
        }
        std::size_t index = 0;
        for (const Json& element : *v) {
            // The place goes into the messages of the item: a third listener without its port
            // gives: member "port" of listeners[2] is missing. It names the nearest list, not the
            // whole path.
            std::string place = std::string(key) + "[" + std::to_string(index++) + "]";
            if (!element.is_object()) {
                fault_ = MakeError(place + " is not an object");
                return;
            }
            Members members(element, "of " + place);
            item(members);
            // An assignment, not a comparison: it keeps the item's fault as that of this object
            // and stops at the first bad item. Items read before it stay in the caller's record.
            if ((fault_ = members.done())) return;
        }
    }

    void refuse(std::string text) {
        // A reader may call this at any time, also after failed reads, so an earlier fault is left
        // in place.
        if (!fault_) fault_ = MakeError(std::move(text));
    }

private:
    const Json& object_;
    std::string place_;  // "" for the message, "of listeners[2]" for an item
    std::vector<std::string> taken_;
    Err fault_;

    const Json* member(std::string_view key) {
        if (fault_) return nullptr;
        // Recorded before the look-up, and once for each read; optional() takes its first entry
        // off again because it reads the member twice.
        taken_.emplace_back(key);
        auto it = object_.find(key);
        if (it == object_.end()) {
            fault_ = MakeError("member \"" + std::string(key) + "\"" + in() + " is missing");
            return nullptr;
        }
        return &*it;
    }

    std::string in() const { return place_.empty() ? "" : " " + place_; }
    void wrong(std::string_view key, const std::string& what) {
        // Overwrites without a test, since the reads call this just after member() has returned a
        // value, which it does only while there is no fault.
        fault_ = MakeError("member \"" + std::string(key) + "\"" + in() + " is not " + what);
    }
};

template <class Enum, std::size_t N>
std::optional<Enum> wordValue(const std::pair<Enum, std::string_view> (&words)[N], std::string_view word) {
    for (const auto& [value, text] : words) {
        if (text == word) return value;
    }
    return std::nullopt;
}

// A member whose text is one of words.
template <class Enum, std::size_t N>
void word(Members& m, std::string_view key, Enum& out, const std::pair<Enum, std::string_view> (&words)[N],
          std::string_view what) {
    std::string text;
    m.text(key, text);
    if (m.fault()) return;
    // The comparison is exact, case included. An unmatched word is named in the fault, as in:
    // unknown change "moved".
    if (std::optional<Enum> value = wordValue(words, text)) out = *value;
    else m.refuse("unknown " + std::string(what) + " \"" + text + "\"");
}

void listenersOf(Members& m, std::vector<ListenerItem>& out) {
    m.list("listeners", [&](Members& item) {
        ListenerItem l;
        item.text("address", l.address);
        item.integer("port", l.port, 1, 65535);
        // Pushed even if a read of this item failed; the fault makes decode drop the whole record.
        out.push_back(std::move(l));
    }, kMaxHandedListeners);
}

// The descriptors a frame announces fit on it.
void checkDescriptors(Members& m, std::size_t count) {
    // Goes through refuse, so that a fault from the reads before it is the one reported.
    if (count > kMaxHandedListeners) m.refuse("more than " + std::to_string(kMaxHandedListeners) + " listeners");
}

ControlRequest prepareOf(Members& m) {
    PrepareRequest r;
    listenersOf(m, r.listeners);
    m.flag("metrics-listener", r.metricsListener);
    m.flag("dry-run", r.dryRun);
    // The count is taken from the filled record, so this has to stand after the reads.
    checkDescriptors(m, r.descriptorCount());
    return r;
}

ControlReply statusOf(Members& m) {
    StatusReply r;
    m.integer("pid", r.pid, 1, std::numeric_limits<int32_t>::max());
    m.text("version", r.version);
    m.text("openssl", r.openssl);
    m.integer("started", r.started, 0, kMaxInt64);
    // Must be present, as null if there is no value, unlike "draining" below.
    m.optional("reloaded", r.reloaded, 0, kMaxInt64);
    m.integer("generation", r.generation, 1, kMaxUint64);
    m.optional("metrics", r.metrics);
    m.list("tunnels", [&](Members& item) {
        TunnelStatusItem t;
        item.text("tunnel", t.tunnel);
        item.text("address", t.address);
        item.integer("port", t.port, 1, 65535);
        item.flag("listening", t.listening);
        item.integer("connections", t.connections, 0, kMaxUint64);
        r.tunnels.push_back(std::move(t));
    });
    // The one status member that may be left out: optional() would call it missing, so has() is
    // asked first. Left out or null, r.draining stays as it was constructed.
    if (!m.fault() && m.has("draining")) m.optional("draining", r.draining, 1, std::numeric_limits<int32_t>::max());
    return r;
}

ControlReply preparedOf(Members& m) {
    PreparedReply r;
    m.list("changes", [&](Members& item) {
        TunnelChangeItem c;
        item.text("tunnel", c.tunnel);
        // The last argument is the noun for the fault text, not a member name.
        word(item, "change", c.change, kChangeWords, "change");
        r.changes.push_back(std::move(c));
    });
    return r;
}

ControlReply refusedOf(Members& m) {
    RefusedReply r;
    word(m, "kind", r.kind, kRefusalWords, "refusal");
    // Read with the larger limit for reasons; the default would refuse a reason over 4096 bytes.
    m.text("reason", r.reason, kMaxReason);
    return r;
}

ControlReply committedOf(Members& m) {
    CommittedReply r;
    m.integer("generation", r.generation, 1, kMaxUint64);
    return r;
}

ControlReply handoverOf(Members& m) {
    HandoverReply r;
    listenersOf(m, r.listeners);
    m.flag("metrics-listener", r.metricsListener);
    m.flag("control", r.control);
    checkDescriptors(m, r.descriptorCount());
    return r;
}

TakeoverMessage socketsOf(Members& m) {
    SocketsMessage r;
    listenersOf(m, r.listeners);
    m.flag("metrics-listener", r.metricsListener);
    checkDescriptors(m, r.descriptorCount());
    return r;
}

void histogramOf(Members& m, std::string_view key, DurationHistogram& out) {
    m.object(key, [&](Members& h) {
        h.integers("counts", out.counts);
        h.real("sum", out.sumSeconds);
    });
}

TakeoverMessage stateOf(Members& m) {
    TakeoverState r;
    m.integer("pid", r.pid, 1, std::numeric_limits<int32_t>::max());
    m.integer("generation", r.generation, 1, kMaxUint64);
    m.list("ticket-keys", [&](Members& item) {
        TicketKeyItem k;
        item.text("tunnel", k.tunnel);
        std::string text;
        // The longest base64 text of a permitted key: 4 * (1026 / 3) = 1368 characters for 1024
        // bytes.
        item.text("key", text, 4 * ((kMaxTicketKey + 2) / 3));
        if (!item.fault()) {
            std::optional<std::string> key = base64Decode(text);
            // The text limit alone is not enough: 1368 characters without padding decode to 1026
            // bytes, so the size is checked again. An empty key is valid base64 but refused here.
            if (key && !key->empty() && key->size() <= kMaxTicketKey) k.key = std::move(*key);
            else item.refuse("member \"key\" is not base64 of 1 to " + std::to_string(kMaxTicketKey) + " bytes");
        }
        // Stands after the branch so that it runs for a refused key too. This is the reader's own
        // copy; the one in the tree is wiped by decode.
        Wipe(text);
        r.ticketKeys.push_back(std::move(k));
    });
    // Each nested object gets its own Members, so an unread member is refused at its own level,
    // and the fault climbs through object() and list() to m.
    m.object("counters", [&](Members& counters) {
        counters.list("tunnels", [&](Members& item) {
            TunnelCountsItem t;
            TunnelCounters& c = t.counts;
            item.text("tunnel", t.tunnel);
            item.integer("accepted", c.accepted, 0, kMaxUint64);
            item.namedCounts("ended", kConnectionEnds, EndName, c.ended);
            item.integer("bytes-from-client", c.bytesFromClient, 0, kMaxUint64);
            item.integer("bytes-from-backend", c.bytesFromBackend, 0, kMaxUint64);
            item.namedCounts("handshakes", kHandshakeResults, HandshakeResultName, c.handshakes);
            item.integer("dial-failures", c.dialFailures, 0, kMaxUint64);
            histogramOf(item, "dial-seconds", c.dialSeconds);
            histogramOf(item, "handshake-seconds", c.handshakeSeconds);
            item.integer("limit-waits", t.limitWaits, 0, kMaxUint64);
            r.tunnels.push_back(std::move(t));
        });
        counters.object("reloads", [&](Members& reloads) {
            reloads.integer("success", r.reloadsSucceeded, 0, kMaxUint64);
            reloads.integer("failure", r.reloadsFailed, 0, kMaxUint64);
        });
        counters.namedCounts("scrapes-refused", kScrapeRefusals, ScrapeRefusalName, r.scrapesRefused);
        counters.namedCounts("log-dropped", kLineKinds, LineKindName, r.logDropped);
    });
    return r;
}

TakeoverMessage failedOf(Members& m) {
    FailedMessage r;
    m.text("reason", r.reason, kMaxReason);
    return r;
}

// Parses json, reads its "type" and hands the rest to the reader of that
// type; refuses what none of them takes.
template <class Message>
Result<Message> decode(std::string_view json,
                       std::initializer_list<std::pair<std::string_view, Message (*)(Members&)>> types,
                       int maxDepth = kMaxDepth) {
    // Only the state needs the deeper limit, so the others are cut off earlier by the default.
    Result<Json> parsed = parse(json, maxDepth);
    if (!parsed) return parsed.error();
    // The takeover state's keys are among the texts.
    struct WipeTree {
        Json& json;
        // Runs on each way out of decode from here on, errors included. As wipe is declared after
        // parsed, it is destroyed first, while the tree still exists.
        ~WipeTree() {
            // An exception that left a destructor would end the process.
            try {
                wipeTexts(json);
            } catch (...) {  // not thrown: every value read is of its type
            }
        }
    } wipe{parsed.value()};
    Members members(parsed.value(), "");
    // Read through Members like any other, which also marks "type" as taken; otherwise done()
    // would refuse it as unknown in every message.
    std::string type;
    members.text("type", type);
    if (members.fault()) return *members.fault();
    for (const auto& [name, reader] : types) {
        if (name != type) continue;
        Message message = reader(members);
        // Catches a fault the reader left as well as a member it did not read: a commit with an
        // added "x" fails with: unknown member "x".
        if (Err err = members.done()) return *err;
        return message;
    }
    return MakeError("unknown type \"" + type + "\"");
}

}  // namespace

bool PreparedReply::operator==(const PreparedReply& other) const {
    // The order of the changes counts, and lists of different lengths are unequal.
    return std::equal(changes.begin(), changes.end(), other.changes.begin(), other.changes.end(),
                      [](const TunnelChangeItem& a, const TunnelChangeItem& b) {
                          return a.tunnel == b.tunnel && a.change == b.change;
                      });
}

std::string_view ChangeWord(TunnelChange change) {
    for (const auto& [value, word] : kChangeWords) {
        if (value == change) return word;
    }
    // Reached for a value that has no row in the table, so that the reply still carries a word the
    // other side can read.
    return "changed";
}

std::string_view RefusalWord(ReloadRefusal kind) {
    for (const auto& [value, word] : kRefusalWords) {
        if (value == kind) return word;
    }
    // The same fallback for a refusal, again with a word that wordValue knows.
    return "settings";
}

std::string EncodeRequest(const ControlRequest& request) {
    // The visit picks the encode overload by type, so a new alternative without an overload of its
    // own does not compile.
    return dump(std::visit([](const auto& r) { return encode(r); }, request));
}

std::string EncodeReply(const ControlReply& reply) {
    return dump(std::visit([](const auto& r) { return encode(r); }, reply));
}

std::string EncodeTakeover(const TakeoverMessage& message) {
    // Held in a variable, unlike in the other two encoders, so that its texts can be wiped once
    // they are dumped. The returned text still carries the ticket keys, and wiping it is left to
    // the caller.
    OrderedJson json = std::visit([](const auto& r) { return encode(r); }, message);
    std::string text = dump(json);
    wipeTexts(json);
    return text;
}

Result<ControlRequest> DecodeRequest(std::string_view json) {
    // Requests and replies are decoded apart because "status" and "handover" occur in both with
    // different members: the request takes nothing but its type, while the reply must have its
    // fields. The caller has to know which side sent the text.
    return decode<ControlRequest>(json, {
        {"status", [](Members&) -> ControlRequest { return StatusRequest{}; }},
        {"prepare", prepareOf},
        {"commit", [](Members&) -> ControlRequest { return CommitRequest{}; }},
        {"handover", [](Members&) -> ControlRequest { return HandoverRequest{}; }},
        {"retire", [](Members&) -> ControlRequest { return RetireRequest{}; }},
    });
}

Result<ControlReply> DecodeReply(std::string_view json) {
    return decode<ControlReply>(json, {
        {"status", statusOf},
        {"prepared", preparedOf},
        {"refused", refusedOf},
        {"committed", committedOf},
        {"handover", handoverOf},
        {"retired", [](Members&) -> ControlReply { return RetiredReply{}; }},
    });
}

Result<TakeoverMessage> DecodeTakeover(std::string_view json) {
    // The deeper limit applies to each type here, since parse runs before the type is known. Extra
    // nesting in the others is still refused, as a member of the wrong kind or an unknown one.
    return decode<TakeoverMessage>(json, {
        {"sockets", socketsOf},
        {"state", stateOf},
        {"ready", [](Members&) -> TakeoverMessage { return ReadyMessage{}; }},
        {"failed", failedOf},
        {"confirmed", [](Members&) -> TakeoverMessage { return ConfirmedMessage{}; }},
    }, kMaxStateDepth);
}

}  // namespace halvorine
