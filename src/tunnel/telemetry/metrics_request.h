// The one request the metrics endpoint answers, read from what a scraper has
// sent so far, and the answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvorine {

// A request's line and headers must fit in this much; a scraper sends a few
// hundred bytes.
inline constexpr std::size_t kScrapeRequestLimit = 8192;

enum class ScrapeRequest {
    Incomplete,        // no end of the headers yet, within the limit
    Metrics,           // GET /metrics, with or without a query
    NotFound,          // GET of another path
    MethodNotAllowed,  // any other method
    BadRequest,        // not an HTTP/1 request line
    TooLarge,          // no end of the headers within the limit
};

// What the bytes received so far make of the request. The request line is
// judged as soon as it is whole, so that garbage is answered at once.
ScrapeRequest ReadScrapeRequest(std::string_view received);

// Why a scrape connection got no metrics.
enum class ScrapeRefusal : uint8_t {
    Busy,              // closed at its accept: no slot could be had
    Replaced,          // its request, still unfinished, gave its slot to another scraper's
    TimedOut,          // no whole request, or the answer not taken, within the limit
    Incomplete,        // the scraper stopped before its request was whole
    BadRequest,        // answered 400
    NotFound,          // answered 404
    MethodNotAllowed,  // answered 405
    TooLarge,          // answered 431
};

inline constexpr std::array kScrapeRefusals = {
    ScrapeRefusal::Busy,       ScrapeRefusal::Replaced, ScrapeRefusal::TimedOut,         ScrapeRefusal::Incomplete,
    ScrapeRefusal::BadRequest, ScrapeRefusal::NotFound, ScrapeRefusal::MethodNotAllowed, ScrapeRefusal::TooLarge,
};

// The reason label of a refusal.
constexpr std::string_view ScrapeRefusalName(ScrapeRefusal refusal) {
    switch (refusal) {
        case ScrapeRefusal::Busy:
            return "busy";
        case ScrapeRefusal::Replaced:
            return "replaced";
        case ScrapeRefusal::TimedOut:
            return "timeout";
        case ScrapeRefusal::Incomplete:
            return "incomplete";
        case ScrapeRefusal::BadRequest:
            return "bad-request";
        case ScrapeRefusal::NotFound:
            return "not-found";
        case ScrapeRefusal::MethodNotAllowed:
            return "method-not-allowed";
        case ScrapeRefusal::TooLarge:
            return "too-large";
    }
    return "busy";
}

// Scrape connections refused, by ScrapeRefusal.
using ScrapeRefusals = std::array<uint64_t, kScrapeRefusals.size()>;

// The refusal that the answer to request is, for every request but Metrics
// and Incomplete.
ScrapeRefusal RefusalOf(ScrapeRequest request);

// The whole response to a request that is not Incomplete; body is the
// metrics, used for Metrics only. Every response closes the connection.
std::string ScrapeResponse(ScrapeRequest request, std::string_view body);

}  // namespace halvorine
