#include "config/record_json.h"

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/text_case.h"
#include "base/utf8.h"

namespace halvorine {
namespace {

// Every record lists its fields once, with their keys, in declared order;
// decoding and encoding both walk that list.
#define FIELD(key, member) f(key, r.member)

// One list per record serves it and its const form.
#define FIELDS_OF(Record) \
    template <class R, class F> requires std::same_as<std::remove_const_t<R>, Record> void fieldsOf(R& r, F&& f)

FIELDS_OF(CertKeyPair) {
    FIELD("cert", CertFile); FIELD("key", KeyFile); FIELD("cert_pem", CertPem);
    FIELD("key_pem", KeyPem); FIELD("passphrase", Passphrase);
}
FIELDS_OF(CertItem) { FIELD("cert", CertFile); FIELD("cert_pem", CertPem); }

#define LISTEN_FIELDS                                                                        \
    FIELD("address", Addr); FIELD("port", Port); FIELD("certs", Certs);                      \
    FIELD("client-auth", ClientAuth); FIELD("client-verify", ClientVerify); FIELD("ca", CACerts)
#define CONNECT_FIELDS                                                                       \
    FIELD("address", Addr); FIELD("port", Port); FIELD("timeout", Timeout); FIELD("tls", ConnectTLS); \
    FIELD("server-name", ServerName); FIELD("certs", Certs); FIELD("server-verify", ServerVerify);   \
    FIELD("ca", CACerts)

FIELDS_OF(TCPListen) {
    LISTEN_FIELDS; FIELD("ca_pem", CADatas); FIELD("custom", Custom); FIELD("handshake-timeout", HandshakeTimeout);
    FIELD("proxy-protocol", ProxyProtocol); FIELD("max-connections", MaxConnections);
}
FIELDS_OF(TCPConnect) {
    CONNECT_FIELDS; FIELD("ca_pem", CADatas); FIELD("custom", Custom); FIELD("proxy-protocol", ProxyProtocol);
}
FIELDS_OF(Tunnel) { FIELD("listen", Listen); FIELD("connect", Connect); FIELD("idle-timeout", IdleTimeout); }
FIELDS_OF(Config) {
    FIELD("user", User); FIELD("group", Group); FIELD("tunnels", Tunnels); FIELD("log", Log);
    FIELD("metrics", Metrics); FIELD("control", Control); FIELD("drain-limit", DrainLimit);
    FIELD("ticket-keys", TicketKeys); FIELD("ticket-keys_data", TicketKeysData);
}

FIELDS_OF(WrittenCertKeyPair) { FIELD("cert", CertFile); FIELD("key", KeyFile); FIELD("passphrase", Passphrase); }
FIELDS_OF(WrittenTCPListen) {
    LISTEN_FIELDS; FIELD("custom", Custom); FIELD("handshake-timeout", HandshakeTimeout);
    FIELD("proxy-protocol", ProxyProtocol); FIELD("max-connections", MaxConnections);
}
FIELDS_OF(WrittenTCPConnect) { CONNECT_FIELDS; FIELD("custom", Custom); FIELD("proxy-protocol", ProxyProtocol); }
FIELDS_OF(WrittenTunnel) {
    FIELD("listen", Listen); FIELD("connect", Connect); FIELD("idle-timeout", IdleTimeout);
}
FIELDS_OF(WrittenConfig) {
    FIELD("user", User); FIELD("group", Group); FIELD("tunnels", Tunnels); FIELD("log", Log);
    FIELD("metrics", Metrics); FIELD("control", Control); FIELD("drain-limit", DrainLimit);
    FIELD("ticket-keys", TicketKeys);
}

#undef FIELDS_OF
#undef LISTEN_FIELDS
#undef CONNECT_FIELDS
#undef FIELD

// The keys of a record, in declared order, for the keys it does not know.
template <class Record>
std::span<const std::string_view> fieldNames() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> all;
        Record r;
        fieldsOf(r, [&](std::string_view name, auto&) { all.push_back(name); });
        return all;
    }();
    return names;
}

// ---------------------------------------------------------------------------
// Decoding. nlohmann's parser checks the syntax; its SAX events build a small
// tree that keeps every member in document order, duplicates included, so
// that fields are filled exactly as the members come (a later duplicate wins,
// objects decode into what earlier members left).

// Hands the parser the text byte by byte and notes how far it has read, so
// that each value can be given the offset at which it starts.
class ReadingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    ReadingIterator(const char* at, const char** read) : at_(at), read_(read) {}
    // The parser reads every byte once, through this.
    reference operator*() const {
        *read_ = at_ + 1;
        return *at_;
    }
    ReadingIterator& operator++() {
        ++at_;
        return *this;
    }
    bool operator==(const ReadingIterator& other) const { return at_ == other.at_; }

private:
    const char* at_;
    const char** read_;
};

// " in line 5, column 12 of file /etc/x.json" with a map, else nothing.
std::string inPlace(const SourceMap* places, size_t offset) {
    return places ? " in " + PlaceText(places->at(offset)) : std::string();
}

struct Member;

struct Node {
    enum Kind { Null, Bool, Int, Uint, Float, String, Array, Object } kind = Null;
    size_t offset = 0;  // of the value's first byte in the JSON text
    bool boolean = false;
    int64_t integer = 0;
    uint64_t unsignedInteger = 0;
    std::string text;  // a string's value, or a float literal as written
    std::vector<Node> elements;
    std::vector<Member> members;
};

struct Member {
    std::string key;
    Node value;
};

// Nesting deeper than any configuration needs is refused before it can
// exhaust the stack of the recursive decoding below.
constexpr size_t kMaxDepth = 256;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
public:
    TreeBuilder(std::string_view json, const SourceMap* places) : json_(json), places_(places), read_(json.data()) {}

    Node root;
    std::string error;

    ReadingIterator begin() { return {json_.data(), &read_}; }
    ReadingIterator end() { return {json_.data() + json_.size(), &read_}; }

    bool null() override { return add(Node{}); }
    bool boolean(bool v) override {
        Node n;
        n.kind = Node::Bool;
        n.boolean = v;
        return add(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        Node n;
        n.kind = Node::Int;
        n.integer = v;
        return add(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        Node n;
        n.kind = Node::Uint;
        n.unsignedInteger = v;
        return add(std::move(n));
    }
    bool number_float(number_float_t, const string_t& literal) override {
        Node n;
        n.kind = Node::Float;
        n.text = literal;
        return add(std::move(n));
    }
    bool string(string_t& v) override {
        Node n;
        n.kind = Node::String;
        n.text = std::move(v);
        return add(std::move(n));
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Node::Object); }
    bool key(string_t& k) override {
        tokenEnd_ = readSoFar();
        stack_.back()->members.push_back(Member{std::move(k), Node{}});
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Array); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t position, const std::string& lastToken,
                     const nlohmann::detail::exception& ex) override {
        error = ex.what();
        // "[json.exception.parse_error.101] parse error at ..." reads better
        // without the library's tag.
        if (!error.empty() && error[0] == '[') {
            auto tag = error.find("] ");
            if (tag != std::string::npos) error.erase(0, tag + 2);
        }
        // The library counts lines and columns in the joined text; the
        // place it names becomes the place in the files.
        constexpr std::string_view lead = "parse error at ";
        if (places_ && error.starts_with(std::string(lead) + "line ")) {
            size_t colon = error.find(':', lead.size());
            if (colon != std::string::npos) {
                bool whole = error.find("unexpected string literal") != std::string::npos ||
                             error.find("unexpected number literal") != std::string::npos;
                size_t offset = errorOffset(position, whole ? lastToken.size() : 1);
                error.replace(lead.size(), colon - lead.size(), PlaceText(places_->at(offset)));
            }
        }
        return false;
    }

private:
    std::string_view json_;
    const SourceMap* places_;
    const char* read_;      // one past the last byte the parser has read
    size_t tokenEnd_ = 0;   // where the parser was at the last event
    std::vector<Node*> stack_;
    bool started_ = false;

    size_t readSoFar() const { return static_cast<size_t>(read_ - json_.data()); }

    // Between the last token and the next one only blanks and a separator
    // stand, since the parser took everything up to there. (After a number
    // the parser has also read the byte that ends it, which is one of these
    // or a closing bracket.)
    size_t nextTokenStart() const {
        size_t i = tokenEnd_;
        while (i < json_.size() && std::string_view(" \t\n\r,:").find(json_[i]) != std::string_view::npos) ++i;
        return i;
    }

    // The library's position counts the bytes read up to the failure, and
    // the place is the last of them: the byte the lexer could not take, or
    // the end of a token the parser did not expect. A text or a number that
    // came whole but unexpected is placed at its start instead (taken is its
    // length), since a text continued over lines starts far from where it
    // ends; the library's token string holds exactly these two tokens, and
    // without a control byte its escaped form is as long as the token. At
    // the end of the text inside an unclosed string, the string's opening
    // quote is the place to look at, not the end of the file.
    size_t errorOffset(size_t position, size_t taken) const {
        size_t offset = position - std::min(position, taken);
        if (offset < json_.size()) return offset;
        std::optional<size_t> quote;
        for (size_t i = nextTokenStart(); i < json_.size(); ++i) {
            if (!quote) {
                if (json_[i] == '"') quote = i;
            } else if (json_[i] == '\\') {
                ++i;
            } else if (json_[i] == '"') {
                quote.reset();
            }
        }
        return quote ? *quote : json_.size();
    }

    Node* slot() {
        if (stack_.empty()) {
            started_ = true;
            return &root;
        }
        Node* top = stack_.back();
        if (top->kind == Node::Array) {
            top->elements.emplace_back();
            return &top->elements.back();
        }
        return &top->members.back().value;
    }
    bool add(Node n) {
        n.offset = nextTokenStart();
        tokenEnd_ = readSoFar();
        *slot() = std::move(n);
        return true;
    }
    bool open(Node::Kind kind) {
        size_t offset = nextTokenStart();
        tokenEnd_ = readSoFar();
        if (stack_.size() >= kMaxDepth) {
            error = "JSON nesting is deeper than " + std::to_string(kMaxDepth) + " levels" + inPlace(places_, offset);
            return false;
        }
        Node* n = slot();
        n->kind = kind;
        n->offset = offset;
        stack_.push_back(n);
        return true;
    }
    bool close() {
        tokenEnd_ = readSoFar();
        stack_.pop_back();
        return true;
    }
};

const char* kindName(const Node& n) {
    switch (n.kind) {
        case Node::Null: return "null";
        case Node::Bool: return "boolean";
        case Node::Int:
        case Node::Uint:
        case Node::Float: return "number";
        case Node::String: return "string";
        case Node::Array: return "array";
        case Node::Object: return "object";
    }
    return "value";
}

std::string numberText(const Node& n) {
    if (n.kind == Node::Int) return std::to_string(n.integer);
    if (n.kind == Node::Uint) return std::to_string(n.unsignedInteger);
    return n.text;
}

// What decoding needs besides the tree: the map that names places in the
// files, and where to put the keys that match no field (either may be null).
struct Context {
    const SourceMap* places;
    std::vector<UnknownKey>* unknownKeys;
};

Error typeError(const Context& cx, const Node& n, const std::string& path, const char* want) {
    std::string what = kindName(n);
    if (n.kind == Node::Int || n.kind == Node::Uint || n.kind == Node::Float) what += " " + numberText(n);
    return MakeError("json: cannot unmarshal " + what + " into field " + path + " of type " + want +
                     inPlace(cx.places, n.offset));
}

std::string subPath(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Field decoders. Each returns the first error met; null leaves the field
// as it is, except that null empties a list, as the platform decoder does.

Err decodeValue(const Context& cx, const Node& n, const std::string& path, std::string& out) {
    if (n.kind == Node::Null) return {};
    if (n.kind != Node::String) return typeError(cx, n, path, "string");
    out = n.text;
    return {};
}

Err decodeValue(const Context& cx, const Node& n, const std::string& path, int32_t& out) {
    if (n.kind == Node::Null) return {};
    constexpr int64_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
    if (n.kind == Node::Int && n.integer >= lo && n.integer <= hi) {
        out = static_cast<int32_t>(n.integer);
        return {};
    }
    if (n.kind == Node::Uint && n.unsignedInteger <= static_cast<uint64_t>(hi)) {
        out = static_cast<int32_t>(n.unsignedInteger);
        return {};
    }
    return typeError(cx, n, path, "integer");
}

// An optional number is set by any integer, 0 included; null leaves it unset.
Err decodeValue(const Context& cx, const Node& n, const std::string& path, std::optional<int32_t>& out) {
    if (n.kind == Node::Null) return {};
    int32_t value = 0;
    if (Err err = decodeValue(cx, n, path, value)) return err;
    out = value;
    return {};
}

// An optional text is set by any string, the empty one included; null leaves
// it unset.
Err decodeValue(const Context& cx, const Node& n, const std::string& path, std::optional<std::string>& out) {
    if (n.kind == Node::Null) return {};
    std::string value;
    if (Err err = decodeValue(cx, n, path, value)) return err;
    out = std::move(value);
    return {};
}

Err decodeValue(const Context& cx, const Node& n, const std::string& path, bool& out) {
    if (n.kind == Node::Null) return {};
    if (n.kind != Node::Bool) return typeError(cx, n, path, "boolean");
    out = n.boolean;
    return {};
}

// An optional boolean is set by true and false alike; null leaves it unset.
Err decodeValue(const Context& cx, const Node& n, const std::string& path, std::optional<bool>& out) {
    if (n.kind == Node::Null) return {};
    bool value = false;
    if (Err err = decodeValue(cx, n, path, value)) return err;
    out = value;
    return {};
}

template <class T>
Err decodeValue(const Context& cx, const Node& n, const std::string& path, List<T>& out);
template <class Record>
Err decodeValue(const Context& cx, const Node& n, const std::string& path, Record& out);

template <class Record>
Err decodeValue(const Context& cx, const Node& n, const std::string& path, Record& out) {
    if (n.kind == Node::Null) return {};
    if (n.kind != Node::Object) return typeError(cx, n, path, "object");
    for (const Member& member : n.members) {
        const std::string& key = member.key;
        const Node& value = member.value;
        Err err;
        bool matched = false;
        fieldsOf(out, [&](std::string_view name, auto& field) {
            if (matched || !EqualIgnoringCase(name, key)) return;
            matched = true;
            err = decodeValue(cx, value, subPath(path, name), field);
        });
        if (err) return err;
        if (!matched && cx.unknownKeys) {
            cx.unknownKeys->push_back(UnknownKey{subPath(path, key), key, fieldNames<Record>()});
        }
    }
    return {};
}

template <class T>
Err decodeValue(const Context& cx, const Node& n, const std::string& path, List<T>& out) {
    if (n.kind == Node::Null) {
        out.reset();
        return {};
    }
    if (n.kind != Node::Array) return typeError(cx, n, path, "list");
    // Elements decode into what the list already held at their position,
    // as the platform decoder does for a repeated key.
    std::vector<T> items = out ? std::move(*out) : std::vector<T>{};
    items.resize(n.elements.size());
    for (size_t i = 0; i < n.elements.size(); ++i) {
        if (Err err = decodeValue(cx, n.elements[i], path + "[" + std::to_string(i) + "]", items[i])) {
            return err;
        }
    }
    out = std::move(items);
    return {};
}

template <class Record>
Err decodeDocument(std::string_view json, const Context& cx, Record& record) {
    TreeBuilder builder(json, cx.places);
    bool ok = nlohmann::json::sax_parse(builder.begin(), builder.end(), &builder);
    if (!ok) {
        return MakeError(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    }
    const Node& root = builder.root;
    if (root.kind == Node::Null) return {};
    if (root.kind != Node::Object) {
        return MakeError(std::string("json: cannot unmarshal ") + kindName(root) +
                         " into the configuration, which is an object" + inPlace(cx.places, root.offset));
    }
    return decodeValue(cx, root, "", record);
}

// ---------------------------------------------------------------------------
// Encoding.

void encodeString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<':
                case '>':
                case '&':
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += hex[c >> 4];
                        out += hex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        // Multi-byte UTF-8: copied when well formed; a byte that does not
        // start a valid sequence becomes U+FFFD.
        auto [cp, len] = DecodeUtf8(s.substr(i));
        if (len == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript; the encoder escapes them.
        if (cp == 0x2028 || cp == 0x2029) {
            out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out += '"';
}

class Encoder {
public:
    explicit Encoder(std::string_view indent) : indent_(indent) {}
    std::string out;

    void value(const std::string& s) { encodeString(out, s); }
    void value(int32_t n) { out += std::to_string(n); }
    void value(bool b) { out += b ? "true" : "false"; }
    void value(const std::optional<int32_t>& n) { value(*n); }
    void value(const std::optional<bool>& b) { value(*b); }
    void value(const std::optional<std::string>& s) { value(*s); }

    template <class T>
    void value(const List<T>& list) {
        if (!list) {
            out += "null";
            return;
        }
        if (list->empty()) {
            out += "[]";
            return;
        }
        out += '[';
        ++depth_;
        bool first = true;
        for (const T& item : *list) {
            if (!first) out += ',';
            first = false;
            newline();
            value(item);
        }
        --depth_;
        newline();
        out += ']';
    }

    template <class Record>
    void value(const Record& r) {
        out += '{';
        ++depth_;
        bool first = true;
        fieldsOf(r, [&](std::string_view key, const auto& field) {
            if (unset(field)) return;
            if (!first) out += ',';
            first = false;
            newline();
            encodeString(out, key);
            out += ": ";
            value(field);
        });
        --depth_;
        newline();
        out += '}';
    }

private:
    std::string_view indent_;
    int depth_ = 0;

    // An optional number, boolean or text is written only when set, so that
    // a record without one encodes as it did before the key existed.
    static bool unset(const std::optional<int32_t>& n) { return !n; }
    static bool unset(const std::optional<bool>& b) { return !b; }
    static bool unset(const std::optional<std::string>& s) { return !s; }
    template <class T>
    static bool unset(const T&) { return false; }

    void newline() {
        out += '\n';
        for (int i = 0; i < depth_; ++i) out += indent_;
    }
};

template <class Record>
std::string encodeDocument(const Record& record, std::string_view indent) {
    Encoder e(indent);
    e.value(record);
    return std::move(e.out);
}

}  // namespace

Err DecodeConfig(std::string_view json, Config& record) { return decodeDocument(json, {nullptr, nullptr}, record); }
Err DecodeConfig(std::string_view json, WrittenConfig& record) {
    return decodeDocument(json, {nullptr, nullptr}, record);
}
Err DecodeConfig(std::string_view json, const SourceMap& places, Config& record,
                 std::vector<UnknownKey>& unknownKeys) {
    return decodeDocument(json, {&places, &unknownKeys}, record);
}
Err DecodeConfig(std::string_view json, const SourceMap& places, WrittenConfig& record) {
    return decodeDocument(json, {&places, nullptr}, record);
}

std::string EncodeConfig(const Config& record, std::string_view indent) { return encodeDocument(record, indent); }
std::string EncodeConfig(const WrittenConfig& record, std::string_view indent) {
    return encodeDocument(record, indent);
}

std::string Config::String() const { return EncodeConfig(*this, "    "); }

}  // namespace halvorine
