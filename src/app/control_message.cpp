#include "app/control_message.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

namespace halvorine {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// No message nests deeper than an object in a list in the message.
constexpr int kMaxDepth = 3;
// A text longer than any address, name or version; a reason may quote more.
constexpr std::size_t kMaxText = 4096;
constexpr std::size_t kMaxReason = 65536;

constexpr std::pair<TunnelChange, std::string_view> kChangeWords[] = {
    {TunnelChange::Kept, "kept"},
    {TunnelChange::Changed, "changed"},
    {TunnelChange::Added, "added"},
    {TunnelChange::Removed, "removed"},
};
constexpr std::pair<ReloadRefusal, std::string_view> kRefusalWords[] = {
    {ReloadRefusal::Busy, "busy"},
    {ReloadRefusal::NeedsRestart, "restart"},
    {ReloadRefusal::Settings, "settings"},
    {ReloadRefusal::HostFailure, "host"},
};

// ---------------------------------------------------------------------------
// Encoding

std::string dump(const OrderedJson& message) {
    return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

OrderedJson optionalJson(const auto& value) { return value ? OrderedJson(*value) : OrderedJson(nullptr); }

OrderedJson encode(const StatusRequest&) { return {{"type", "status"}}; }
OrderedJson encode(const PrepareRequest& r) {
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
            {"tunnels", tunnels}};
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

// ---------------------------------------------------------------------------
// Decoding. nlohmann's parser checks the syntax and UTF-8; its callback sees
// every key, so that a member given twice (which the library would let the
// later one win) and nesting deeper than any message are refused.

Result<Json> parse(std::string_view text) {
    std::vector<std::set<std::string>> keys;  // of each object open, outermost first
    std::string fault;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (!fault.empty()) return false;
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (depth >= kMaxDepth) {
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
    Json parsed = Json::parse(text.begin(), text.end(), callback, false);
    if (!fault.empty()) return MakeError(fault);
    if (parsed.is_discarded()) return MakeError("not JSON");
    if (!parsed.is_object()) return MakeError("not a JSON object");
    return parsed;
}

// The members of one object of a message, each taken once; whatever is not
// taken is refused by done().
class Members {
public:
    Members(const Json& object, std::string place) : object_(object), place_(std::move(place)) {}

    Err done() const {
        for (const auto& [key, value] : object_.items()) {
            if (std::find(taken_.begin(), taken_.end(), key) == taken_.end()) {
                return MakeError("unknown member \"" + key + "\"" + in());
            }
        }
        return {};
    }

    Result<const Json*> member(std::string_view key) {
        taken_.emplace_back(key);
        auto it = object_.find(key);
        if (it == object_.end()) return MakeError("member \"" + std::string(key) + "\"" + in() + " is missing");
        return &*it;
    }

    Result<std::string> text(std::string_view key, std::size_t limit = kMaxText) {
        Result<const Json*> m = member(key);
        if (!m) return m.error();
        const Json& v = *m.value();
        if (!v.is_string()) return wrong(key, "a string");
        const auto& s = v.get_ref<const std::string&>();
        if (s.size() > limit) return wrong(key, "a string of at most " + std::to_string(limit) + " bytes");
        return s;
    }

    Result<bool> flag(std::string_view key) {
        Result<const Json*> m = member(key);
        if (!m) return m.error();
        if (!m.value()->is_boolean()) return wrong(key, "true or false");
        return m.value()->get<bool>();
    }

    // An integer literal from low to high.
    Result<uint64_t> integer(std::string_view key, uint64_t low, uint64_t high) {
        Result<const Json*> m = member(key);
        if (!m) return m.error();
        return integerOf(*m.value(), key, low, high);
    }

    Result<const Json*> list(std::string_view key) {
        Result<const Json*> m = member(key);
        if (!m) return m.error();
        if (!m.value()->is_array()) return wrong(key, "a list");
        return m.value();
    }

    bool isNull(std::string_view key) const {
        auto it = object_.find(key);
        return it != object_.end() && it->is_null();
    }

    Result<uint64_t> integerOf(const Json& v, std::string_view key, uint64_t low, uint64_t high) {
        if (!v.is_number_unsigned() || v.get<uint64_t>() < low || v.get<uint64_t>() > high) {
            return wrong(key, "an integer from " + std::to_string(low) + " to " + std::to_string(high));
        }
        return v.get<uint64_t>();
    }

private:
    const Json& object_;
    std::string place_;  // "" for the message, "of listeners[2]" for an item
    std::vector<std::string> taken_;

    std::string in() const { return place_.empty() ? "" : " " + place_; }
    Error wrong(std::string_view key, const std::string& what) const {
        return MakeError("member \"" + std::string(key) + "\"" + in() + " is not " + what);
    }
};

constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t kMaxUint64 = std::numeric_limits<uint64_t>::max();

// Each item of a list member, an object, handed to item with its members.
template <class F>
Err eachItem(const Json& list, std::string_view key, F&& item) {
    std::size_t index = 0;
    for (const Json& element : list) {
        std::string place = "of " + std::string(key) + "[" + std::to_string(index++) + "]";
        if (!element.is_object()) return MakeError(place.substr(3) + " is not an object");
        Members members(element, place);
        if (Err err = item(members)) return err;
        if (Err err = members.done()) return err;
    }
    return {};
}

#define TAKE(var, expr)                    \
    auto var##Taken = (expr);              \
    if (!var##Taken) return var##Taken.error(); \
    auto var = std::move(var##Taken).value()

Result<ListenerItem> listenerOf(Members& m) {
    TAKE(address, m.text("address"));
    TAKE(port, m.integer("port", 1, 65535));
    return ListenerItem{std::move(address), static_cast<int32_t>(port)};
}

Result<ControlRequest> prepareOf(Members& m) {
    PrepareRequest r;
    TAKE(listeners, m.list("listeners"));
    if (listeners->size() > kMaxHandedListeners) {
        return MakeError("member \"listeners\" has more than " + std::to_string(kMaxHandedListeners) + " items");
    }
    Err err = eachItem(*listeners, "listeners", [&](Members& item) -> Err {
        Result<ListenerItem> l = listenerOf(item);
        if (!l) return l.error();
        r.listeners.push_back(std::move(l).value());
        return {};
    });
    if (err) return *err;
    TAKE(metricsListener, m.flag("metrics-listener"));
    TAKE(dryRun, m.flag("dry-run"));
    r.metricsListener = metricsListener;
    r.dryRun = dryRun;
    if (r.descriptorCount() > kMaxHandedListeners) {
        return MakeError("more than " + std::to_string(kMaxHandedListeners) + " listeners");
    }
    return ControlRequest{std::move(r)};
}

Result<ControlReply> statusOf(Members& m) {
    StatusReply r;
    TAKE(pid, m.integer("pid", 1, std::numeric_limits<int32_t>::max()));
    TAKE(version, m.text("version"));
    TAKE(openssl, m.text("openssl"));
    TAKE(started, m.integer("started", 0, kMaxInt64));
    r.pid = static_cast<int64_t>(pid);
    r.version = std::move(version);
    r.openssl = std::move(openssl);
    r.started = static_cast<int64_t>(started);
    if (m.isNull("reloaded")) {
        (void)m.member("reloaded");
    } else {
        TAKE(reloaded, m.integer("reloaded", 0, kMaxInt64));
        r.reloaded = static_cast<int64_t>(reloaded);
    }
    TAKE(generation, m.integer("generation", 1, kMaxUint64));
    r.generation = generation;
    if (m.isNull("metrics")) {
        (void)m.member("metrics");
    } else {
        TAKE(metrics, m.text("metrics"));
        r.metrics = std::move(metrics);
    }
    TAKE(tunnels, m.list("tunnels"));
    Err err = eachItem(*tunnels, "tunnels", [&](Members& item) -> Err {
        TunnelStatusItem t;
        Result<std::string> name = item.text("tunnel");
        if (!name) return name.error();
        Result<std::string> address = item.text("address");
        if (!address) return address.error();
        Result<uint64_t> port = item.integer("port", 1, 65535);
        if (!port) return port.error();
        Result<bool> listening = item.flag("listening");
        if (!listening) return listening.error();
        Result<uint64_t> connections = item.integer("connections", 0, kMaxUint64);
        if (!connections) return connections.error();
        r.tunnels.push_back({std::move(name).value(), std::move(address).value(),
                             static_cast<int32_t>(port.value()), listening.value(), connections.value()});
        return {};
    });
    if (err) return *err;
    return ControlReply{std::move(r)};
}

template <class Enum, std::size_t N>
std::optional<Enum> wordValue(const std::pair<Enum, std::string_view> (&words)[N], std::string_view word) {
    for (const auto& [value, text] : words) {
        if (text == word) return value;
    }
    return std::nullopt;
}

Result<ControlReply> preparedOf(Members& m) {
    PreparedReply r;
    TAKE(changes, m.list("changes"));
    Err err = eachItem(*changes, "changes", [&](Members& item) -> Err {
        Result<std::string> name = item.text("tunnel");
        if (!name) return name.error();
        Result<std::string> word = item.text("change");
        if (!word) return word.error();
        std::optional<TunnelChange> change = wordValue(kChangeWords, word.value());
        if (!change) return MakeError("unknown change \"" + word.value() + "\"");
        r.changes.push_back({std::move(name).value(), *change});
        return {};
    });
    if (err) return *err;
    return ControlReply{std::move(r)};
}

Result<ControlReply> refusedOf(Members& m) {
    TAKE(word, m.text("kind"));
    std::optional<ReloadRefusal> kind = wordValue(kRefusalWords, word);
    if (!kind) return MakeError("unknown refusal \"" + word + "\"");
    TAKE(reason, m.text("reason", kMaxReason));
    return ControlReply{RefusedReply{*kind, std::move(reason)}};
}

Result<ControlReply> committedOf(Members& m) {
    TAKE(generation, m.integer("generation", 1, kMaxUint64));
    return ControlReply{CommittedReply{generation}};
}

#undef TAKE

// Parses json, reads its "type" and hands the rest to the decoder of that
// type; refuses what none of them takes.
template <class Message>
Result<Message> decode(std::string_view json,
                       std::initializer_list<std::pair<std::string_view, Result<Message> (*)(Members&)>> types) {
    Result<Json> parsed = parse(json);
    if (!parsed) return parsed.error();
    Members members(parsed.value(), "");
    Result<std::string> type = members.text("type");
    if (!type) return type.error();
    for (const auto& [name, decoder] : types) {
        if (name != type.value()) continue;
        Result<Message> message = decoder(members);
        if (!message) return message;
        if (Err err = members.done()) return *err;
        return message;
    }
    return MakeError("unknown type \"" + type.value() + "\"");
}

}  // namespace

bool PreparedReply::operator==(const PreparedReply& other) const {
    return std::equal(changes.begin(), changes.end(), other.changes.begin(), other.changes.end(),
                      [](const TunnelChangeItem& a, const TunnelChangeItem& b) {
                          return a.tunnel == b.tunnel && a.change == b.change;
                      });
}

std::string_view ChangeWord(TunnelChange change) {
    for (const auto& [value, word] : kChangeWords) {
        if (value == change) return word;
    }
    return "changed";
}

std::string_view RefusalWord(ReloadRefusal kind) {
    for (const auto& [value, word] : kRefusalWords) {
        if (value == kind) return word;
    }
    return "settings";
}

std::string EncodeRequest(const ControlRequest& request) {
    return dump(std::visit([](const auto& r) { return encode(r); }, request));
}

std::string EncodeReply(const ControlReply& reply) {
    return dump(std::visit([](const auto& r) { return encode(r); }, reply));
}

Result<ControlRequest> DecodeRequest(std::string_view json) {
    return decode<ControlRequest>(json, {
        {"status", [](Members&) -> Result<ControlRequest> { return ControlRequest{StatusRequest{}}; }},
        {"prepare", prepareOf},
        {"commit", [](Members&) -> Result<ControlRequest> { return ControlRequest{CommitRequest{}}; }},
    });
}

Result<ControlReply> DecodeReply(std::string_view json) {
    return decode<ControlReply>(json, {
        {"status", statusOf},
        {"prepared", preparedOf},
        {"refused", refusedOf},
        {"committed", committedOf},
    });
}

}  // namespace halvorine
