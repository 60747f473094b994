// A scrape of the daemon's metrics endpoint, as a test reads it.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace halvorine::test {

// The body of a GET /metrics on 127.0.0.1:port answered 200, else empty;
// ioTimeout bounds the connect and every read.
std::string ScrapeText(int port, std::chrono::milliseconds ioTimeout = std::chrono::seconds(20));

// The series of that body and their values, as written; empty when the
// scrape was not answered.
std::map<std::string, std::string> ScrapeSeries(int port,
                                                std::chrono::milliseconds ioTimeout = std::chrono::seconds(20));

}  // namespace halvorine::test
