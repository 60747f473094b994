// The one request the metrics endpoint answers, read from what a scraper has
// sent so far, and the answers.
#pragma once

#include <cstddef>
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

// The whole response to a request that is not Incomplete; body is the
// metrics, used for Metrics only. Every response closes the connection.
std::string ScrapeResponse(ScrapeRequest request, std::string_view body);

}  // namespace halvorine
