/*
 * Turns the bytes of a scrape connection into a verdict, and a verdict into the full text of an
 * answer. ReadScrapeRequest keeps no state: its caller passes everything received so far after
 * each read, and it starts over from the first byte until the verdict is something other than
 * Incomplete. The request line is judged by judgeLine, then the headers are only skipped to find
 * their end. RefusalOf and ScrapeResponse then map that verdict to a counter and to a response.
 */
#include "tunnel/telemetry/metrics_request.h"

#include <algorithm>

namespace halvorine {
namespace {

// The characters HTTP allows in a method name. The space is not among them, and neither is a byte
// above ASCII, whether char is signed or not.
bool tokenChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Bytes from 0x80 up fail on either kind of char: as negative values they are below the space, as
// positive ones above 0x7f.
bool visible(char c) { return c > ' ' && c < 0x7f; }

// "METHOD SP target SP HTTP/1.x", judged on its own.
ScrapeRequest judgeLine(std::string_view line) {
    // Takes off one carriage return only; a second one stays in the version and fails its length
    // check.
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return ScrapeRequest::BadRequest;
    std::string_view method = line.substr(0, first);
    std::string_view target = line.substr(first + 1, second - first - 1);
    // Holds all that follows the second space, so a third space makes it longer than 8 characters
    // and the line is refused.
    std::string_view version = line.substr(second + 1);
    // The size is tested before version[7] is read, so a short version is never indexed past its
    // end.
    bool wellFormed = !method.empty() && std::all_of(method.begin(), method.end(), tokenChar) &&
                      target.starts_with('/') && std::all_of(target.begin(), target.end(), visible) &&
                      version.size() == 8 && version.starts_with("HTTP/1.") && version[7] >= '0' &&
                      version[7] <= '9';
    if (!wellFormed) return ScrapeRequest::BadRequest;
    if (method != "GET") return ScrapeRequest::MethodNotAllowed;
    // Without a '?', find gives npos and substr keeps the whole target. "/metrics?a=1" becomes
    // "/metrics", while "/metrics/" is another path.
    std::string_view path = target.substr(0, target.find('?'));
    return path == "/metrics" ? ScrapeRequest::Metrics : ScrapeRequest::NotFound;
}

// extraHeaders goes in as it is, so each header in it must bring its own "\r\n".
std::string response(std::string_view status, std::string_view extraHeaders, std::string_view type,
                     std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    out += "\r\n";
    out += extraHeaders;
    out += "Connection: close\r\n\r\n";
    out += body;
    return out;
}

}  // namespace

ScrapeRequest ReadScrapeRequest(std::string_view received) {
    // A line end past the limit is not seen, so the verdict does not depend on how much one read
    // happened to bring.
    std::string_view seen = received.substr(0, kScrapeRequestLimit);
    size_t lineEnd = seen.find('\n');
    if (lineEnd == std::string_view::npos) {
        // A byte that no request line holds (a TLS hello, say) is refused
        // without waiting for the rest.
        bool plausible = std::all_of(seen.begin(), seen.end(), [](char c) { return visible(c) || c == ' ' || c == '\r'; });
        if (!plausible) return ScrapeRequest::BadRequest;
        return received.size() >= kScrapeRequestLimit ? ScrapeRequest::TooLarge : ScrapeRequest::Incomplete;
    }
    ScrapeRequest verdict = judgeLine(seen.substr(0, lineEnd));
    // The other verdicts are held back until the headers end, so even a request for a wrong path
    // is read whole first.
    if (verdict == ScrapeRequest::BadRequest) return verdict;
    // The headers end at an empty line, with or without its carriage return.
    size_t at = lineEnd + 1;
    for (;;) {
        size_t next = seen.find('\n', at);
        if (next == std::string_view::npos) break;
        std::string_view header = seen.substr(at, next - at);
        // For "GET /metrics HTTP/1.1\r\n\r\n" the line ends at index 22 and the next '\n' is at
        // 24, which leaves "\r" as the header and ends the request.
        if (header.empty() || header == "\r") return verdict;
        at = next + 1;
    }
    return received.size() >= kScrapeRequestLimit ? ScrapeRequest::TooLarge : ScrapeRequest::Incomplete;
}

ScrapeRefusal RefusalOf(ScrapeRequest request) {
    switch (request) {
        case ScrapeRequest::NotFound:
            return ScrapeRefusal::NotFound;
        case ScrapeRequest::MethodNotAllowed:
            return ScrapeRefusal::MethodNotAllowed;
        case ScrapeRequest::TooLarge:
            return ScrapeRefusal::TooLarge;
        case ScrapeRequest::Incomplete:
            return ScrapeRefusal::Incomplete;
        case ScrapeRequest::Metrics:
        case ScrapeRequest::BadRequest:
            break;
    }
    return ScrapeRefusal::BadRequest;
}

std::string ScrapeResponse(ScrapeRequest request, std::string_view body) {
    constexpr std::string_view kText = "text/plain; charset=utf-8";
    switch (request) {
        case ScrapeRequest::Metrics:
            return response("200 OK", "", "text/plain; version=0.0.4; charset=utf-8", body);
        case ScrapeRequest::NotFound:
            return response("404 Not Found", "", kText, "Not found: the metrics are at /metrics.\n");
        case ScrapeRequest::MethodNotAllowed:
            return response("405 Method Not Allowed", "Allow: GET\r\n", kText, "Only GET is served.\n");
        case ScrapeRequest::TooLarge:
            return response("431 Request Header Fields Too Large", "", kText, "The request is too large.\n");
        case ScrapeRequest::Incomplete:
        case ScrapeRequest::BadRequest:
            break;
    }
    return response("400 Bad Request", "", kText, "Bad request.\n");
}

}  // namespace halvorine
