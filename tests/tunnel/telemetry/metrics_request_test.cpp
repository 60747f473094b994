/*
 * Checks the two halves of answering a scrape: ReadScrapeRequest, which judges the bytes received
 * so far, and ScrapeResponse, which turns a verdict and a body into the full HTTP answer. The
 * reader is given the whole text received each time, so the same start can be Incomplete at first
 * and get a final verdict once more bytes follow.
 */
#include "tunnel/telemetry/metrics_request.h"

#include <gtest/gtest.h>

namespace halvorine {
namespace {

// Gives verdicts as text, so that a failed comparison prints names instead of numbers. With no
// default label, compilers can warn when an enumerator is not handled.
const char* nameOf(ScrapeRequest r) {
    switch (r) {
        case ScrapeRequest::Incomplete: return "Incomplete";
        case ScrapeRequest::Metrics: return "Metrics";
        case ScrapeRequest::NotFound: return "NotFound";
        case ScrapeRequest::MethodNotAllowed: return "MethodNotAllowed";
        case ScrapeRequest::BadRequest: return "BadRequest";
        case ScrapeRequest::TooLarge: return "TooLarge";
    }
    return "?";
}

// A well-formed line waits for the blank line even if its method or path will be refused: "POST /
// HTTP/1.1" with one header is still Incomplete. A malformed line is refused at once. Bare line
// feeds also end lines, a query is ignored, and bytes after the blank line do not change the
// verdict.
TEST(ScrapeRequest, JudgesTheRequestLineOnceTheHeadersEnd) {
    const struct {
        // A std::string can hold a zero byte; "GET /met\0rics" is built with its length, 13,
        // because a bare literal would be cut at the zero.
        std::string received;
        ScrapeRequest verdict;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n", ScrapeRequest::Metrics},
        {"GET /metrics HTTP/1.0\r\n\r\n", ScrapeRequest::Metrics},
        {"GET /metrics?name[]=x HTTP/1.1\r\n\r\n", ScrapeRequest::Metrics},
        {"GET /metrics HTTP/1.1\n\n", ScrapeRequest::Metrics},
        {"GET /metrics HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n", ScrapeRequest::Metrics},
        {"GET / HTTP/1.1\r\n\r\n", ScrapeRequest::NotFound},
        {"GET /metrics/ HTTP/1.1\r\n\r\n", ScrapeRequest::NotFound},
        {"GET /Metrics HTTP/1.1\r\n\r\n", ScrapeRequest::NotFound},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ScrapeRequest::MethodNotAllowed},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", ScrapeRequest::MethodNotAllowed},
        {"get /metrics HTTP/1.1\r\n\r\n", ScrapeRequest::MethodNotAllowed},
        // Not yet whole.
        {"", ScrapeRequest::Incomplete},
        {"GET /met", ScrapeRequest::Incomplete},
        {"GET /metrics HTTP/1.1\r\n", ScrapeRequest::Incomplete},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r", ScrapeRequest::Incomplete},
        {"POST / HTTP/1.1\r\nHost: x\r\n", ScrapeRequest::Incomplete},
        // Refused as soon as the line, or a byte of it, shows it.
        {"GET /metrics\r\n", ScrapeRequest::BadRequest},
        {"GET  /metrics HTTP/1.1\r\n", ScrapeRequest::BadRequest},
        {"GET metrics HTTP/1.1\r\n", ScrapeRequest::BadRequest},
        {"GET /metrics HTTP/2.0\r\n", ScrapeRequest::BadRequest},
        {"GET /metrics HTTP/1.1 x\r\n", ScrapeRequest::BadRequest},
        {"G(T /metrics HTTP/1.1\r\n", ScrapeRequest::BadRequest},
        {"\r\n\r\n", ScrapeRequest::BadRequest},
        {std::string("GET /met\0rics", 13), ScrapeRequest::BadRequest},
        {"\x16\x03\x01\x02\x00", ScrapeRequest::BadRequest},
        {"GET /m\xc3\xa9trics HTTP/1.1\r\n", ScrapeRequest::BadRequest},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(nameOf(ReadScrapeRequest(c.received)), nameOf(c.verdict)) << c.received;
    }
}

TEST(ScrapeRequest, HeadersThatDoNotEndWithinTheLimitAreTooLarge) {
    std::string line = "GET /metrics HTTP/1.1\r\n";
    // Fills headers to two bytes below the limit, leaving room for just the blank line. The 7 is 3
    // for "X: ", 2 for the end of that header and 2 for the blank line.
    std::string headers = line + "X: " + std::string(kScrapeRequestLimit - line.size() - 7, 'a') + "\r\n";
    ASSERT_EQ(headers.size() + 2, kScrapeRequestLimit);
    EXPECT_EQ(ReadScrapeRequest(headers + "\r\n"), ScrapeRequest::Metrics);  // just within
    EXPECT_EQ(ReadScrapeRequest(headers + "\r"), ScrapeRequest::Incomplete);
    // The limit is now reached with no blank line, so waiting for more cannot help.
    EXPECT_EQ(ReadScrapeRequest(headers + "YZ"), ScrapeRequest::TooLarge);
    // The headers do end here, but three bytes past the limit, which is still too large.
    EXPECT_EQ(ReadScrapeRequest(headers + "Y\r\n\r\n"), ScrapeRequest::TooLarge);
    // One byte decides: a line without an end is Incomplete at limit - 1 and TooLarge at the
    // limit.
    EXPECT_EQ(ReadScrapeRequest(std::string(kScrapeRequestLimit - 1, 'G')), ScrapeRequest::Incomplete);
    EXPECT_EQ(ReadScrapeRequest(std::string(kScrapeRequestLimit, 'G')), ScrapeRequest::TooLarge);
    EXPECT_EQ(ReadScrapeRequest("GET /" + std::string(kScrapeRequestLimit, 'a')), ScrapeRequest::TooLarge);
}

TEST(ScrapeResponse, CarriesTheBodyAndItsLengthAndClosesTheConnection) {
    EXPECT_EQ(ScrapeResponse(ScrapeRequest::Metrics, "a 1\n"),
              "HTTP/1.1 200 OK\r\n"
              "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 4\r\n"
              "Connection: close\r\n\r\n"
              "a 1\n");
    // The body passed in is dropped for a fixed text of 20 bytes, newline included, and an Allow
    // header names the one method served.
    EXPECT_EQ(ScrapeResponse(ScrapeRequest::MethodNotAllowed, "ignored"),
              "HTTP/1.1 405 Method Not Allowed\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "Content-Length: 20\r\n"
              "Allow: GET\r\n"
              "Connection: close\r\n\r\n"
              "Only GET is served.\n");
    EXPECT_TRUE(ScrapeResponse(ScrapeRequest::NotFound, "x").starts_with("HTTP/1.1 404 Not Found\r\n"));
    EXPECT_TRUE(ScrapeResponse(ScrapeRequest::BadRequest, "x").starts_with("HTTP/1.1 400 Bad Request\r\n"));
    // Only the code is checked here, not the reason phrase after it.
    EXPECT_TRUE(ScrapeResponse(ScrapeRequest::TooLarge, "x").starts_with("HTTP/1.1 431 "));
}

}  // namespace
}  // namespace halvorine
