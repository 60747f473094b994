/*
 * Turns lines of the connection log into checked values. Text is first split into key=value pairs,
 * then the pairs are held against one of two fixed key orders, a connection line or a summary of
 * repeated failures, and last the values themselves are parsed. Each stage gives up at the first
 * thing that does not fit, so a result carries either a filled line or a description of the
 * problem. No state is kept between calls. The checks are strict on purpose: a swapped field or a
 * stray blank makes the whole line malformed.
 */
#include "stress/log_lines.h"

#include <algorithm>


namespace halvorine::stress {
namespace {

bool keyChar(char c) { return (c >= 'a' && c <= 'z') || c == '_'; }
bool bareChar(char c) { return c > ' ' && c < 0x7f && c != '"' && c != '=' && c != '\\'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a quoted value at text[at] == '"'; false when it is not well formed.
bool quoted(std::string_view text, std::size_t& at, std::string& value) {
    // The first increment steps over the opening quote. On success the position is one past the
    // closing quote, where ParseLogfmt expects a blank or the end of the line. On failure value
    // may hold a part of the text, so callers drop it.
    for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        // Bytes above ASCII are UTF-8, which the line keeps as it is.
        if ((c >= 0 && c < ' ') || c == 0x7f) return false;
        if (c != '\\') {
            value += c;
            continue;
        }
        // A backslash as the last character has nothing to escape, so the value is not closed.
        if (++at >= text.size()) return false;
        switch (text[at]) {
            case '"': value += '"'; break;
            case '\\': value += '\\'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'u': {
                // \u00XX, a control character, is all the daemon writes
                // besides \ufffd, which no line of the soak holds.
                if (text.substr(at + 1, 2) != "00") return false;
                int high = at + 4 < text.size() ? hexDigit(text[at + 3]) : -1;
                int low = at + 4 < text.size() ? hexDigit(text[at + 4]) : -1;
                if (high < 0 || low < 0) return false;
                value += static_cast<char>(high * 16 + low);
                at += 4;
                break;
            }
            default: return false;
        }
    }
    return false;
}

// Nineteen digits at most reach 9999999999999999999, which is below 2^64, so stoull cannot throw
// for range. Signs and blanks, which stoull would take, are refused before it.
std::optional<uint64_t> count(const std::string& text) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return {};
    return std::stoull(text);
}

std::optional<ConnectionEnd> endNamed(std::string_view name) {
    for (ConnectionEnd end : kConnectionEnds) {
        if (EndName(end) == name) return end;
    }
    return {};
}

// Text against a mask whose 'd' stands for a digit and whose other
// characters stand for themselves.
bool matches(std::string_view text, std::string_view mask) {
    if (text.size() != mask.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (mask[i] == 'd' ? (text[i] < '0' || text[i] > '9') : text[i] != mask[i]) return false;
    }
    return true;
}

bool digits(std::string_view text, std::size_t most) {
    return !text.empty() && text.size() <= most && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "a.b.c.d:port" or "[v6]:port": the port, or 0.
int portOf(std::string_view address) {
    // The last colon divides host from port, since an IPv6 host has colons of its own. With
    // "[::1]:8080" the host is "[::1]" and the port 8080.
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos || !digits(address.substr(colon + 1), 5)) return 0;
    std::string_view host = address.substr(0, colon);
    bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
              host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    bool v4 = !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos &&
              std::count(host.begin(), host.end(), '.') == 3;
    // At most five digits got this far, so the largest number is 99999: it fits an int, and the
    // range check below turns it into 0.
    int port = std::stoi(std::string(address.substr(colon + 1)));
    return (v4 || v6) && port > 0 && port < 65536 ? port : 0;
}

// The two sides closing and a reset are ordinary ends. ReadLogLine accepts a summary only for the
// remaining ones.
bool isFailure(ConnectionEnd end) {
    return end != ConnectionEnd::ClientClosed && end != ConnectionEnd::BackendClosed && end != ConnectionEnd::Reset;
}

// The fields in their order: each key of keys in turn, those marked optional
// only when there; the values by key.
struct Shape {
    const char* key;
    bool optional;
};

// Walks fields and shape side by side. An absent optional key still adds an empty string, so the
// index of a value equals the index of its key in the shape, and ReadLogLine relies on that. A
// duplicate or unknown key does not match its place and surfaces as a missing key or an unexpected
// field.
std::optional<std::vector<std::string>> inOrder(const Fields& fields, std::initializer_list<Shape> shape,
                                                std::string& problem) {
    std::vector<std::string> values;
    std::size_t at = 0;
    for (const Shape& s : shape) {
        if (at < fields.size() && fields[at].first == s.key) {
            values.push_back(fields[at++].second);
        } else if (s.optional) {
            values.emplace_back();
        } else {
            problem = std::string("no ") + s.key + "= where it belongs";
            return {};
        }
    }
    if (at != fields.size()) {
        problem = "unexpected field " + fields[at].first;
        return {};
    }
    return values;
}

}  // namespace

std::optional<Fields> ParseLogfmt(std::string_view line) {
    Fields fields;
    std::size_t at = 0;
    while (at < line.size()) {
        if (!fields.empty()) {
            // A blank is required before each field but the first. After a trailing blank no key
            // follows, so the line is refused by the key check below.
            if (line[at] != ' ') return {};
            ++at;
        }
        std::size_t keyStart = at;
        while (at < line.size() && keyChar(line[at])) ++at;
        if (at == keyStart || at >= line.size() || line[at] != '=') return {};
        std::string key(line.substr(keyStart, at - keyStart));
        ++at;
        std::string value;
        if (at < line.size() && line[at] == '"') {
            if (!quoted(line, at, value)) return {};
        } else {
            std::size_t valueStart = at;
            while (at < line.size() && bareChar(line[at])) ++at;
            // An empty bare value is malformed; an empty value has to be written as "".
            if (at == valueStart) return {};
            value = line.substr(valueStart, at - valueStart);
        }
        fields.emplace_back(std::move(key), std::move(value));
    }
    if (fields.empty()) return {};
    return fields;
}

LineRead ReadLogLine(std::string_view text) {
    LineRead read;
    std::optional<Fields> fields = ParseLogfmt(text);
    if (!fields) {
        read.problem = "not key=value fields";
        return read;
    }
    LogLine line;
    // The last key alone decides which of the two shapes the line is held to.
    bool summary = !fields->empty() && fields->back().first == "repeated";
    std::optional<std::vector<std::string>> v;
    if (summary) {
        v = inOrder(*fields, {{"time", false}, {"tunnel", false}, {"end", false}, {"reason", true}, {"repeated", false}},
                    read.problem);
    } else {
        // The numbers used below are positions in this list: 2 and 3 are the addresses, 4 and 5
        // tls and cipher, 8 and 9 the client certificate, 10 to 12 bytes and duration, 13 the end.
        // Inserting a key here shifts those after it.
        v = inOrder(*fields,
                    {{"time", false}, {"tunnel", false}, {"client", false}, {"backend", false}, {"tls", true},
                     {"cipher", true}, {"sni", true}, {"alpn", true}, {"client_subject", true},
                     {"client_serial", true}, {"bytes_to_backend", false}, {"bytes_to_client", false},
                     {"duration", false}, {"end", false}, {"reason", true}},
                    read.problem);
    }
    if (!v) return read;
    const std::vector<std::string>& values = *v;
    if (!matches(values[0], "dddd-dd-ddTdd:dd:dd.dddZ")) {
        read.problem = "time " + values[0];
        return read;
    }
    line.summary = summary;
    line.tunnel = values[1];
    const std::string& endName = summary ? values[2] : values[13];
    std::optional<ConnectionEnd> end = endNamed(endName);
    if (!end) {
        read.problem = "no such end: " + endName;
        return read;
    }
    line.end = *end;
    if (summary) {
        std::optional<uint64_t> repeated = count(values[4]);
        if (!repeated || *repeated == 0 || !isFailure(line.end)) {
            read.problem = "a summary of " + endName + " repeated " + values[4];
            return read;
        }
        line.repeated = *repeated;
        read.line = line;
        return read;
    }
    line.clientPort = portOf(values[2]);
    if (line.clientPort == 0 || portOf(values[3]) == 0) {
        read.problem = "client " + values[2] + " backend " + values[3];
        return read;
    }
    line.backend = values[3];
    // Both fields of the pair must be present and not empty; one alone leaves the flag false.
    line.tls = !values[4].empty() && !values[5].empty();
    line.clientSubject = !values[8].empty() && !values[9].empty();
    std::optional<uint64_t> toBackend = count(values[10]), toClient = count(values[11]);
    const std::string& duration = values[12];
    std::size_t point = duration.find('.');
    // For "12.345s" the part before the point is "12", at most nine digits, and the rest, ".345s",
    // must be a point, three digits and an 's'.
    bool durationOk = point != std::string::npos && digits(std::string_view(duration).substr(0, point), 9) &&
                      matches(std::string_view(duration).substr(point), ".ddds");
    if (!toBackend || !toClient || !durationOk) {
        read.problem = "bytes " + values[10] + " " + values[11] + " duration " + values[12];
        return read;
    }
    line.bytesToBackend = *toBackend;
    line.bytesToClient = *toClient;
    read.line = line;
    return read;
}

}  // namespace halvorine::stress
