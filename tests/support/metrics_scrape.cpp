/*
 * Fetches the metrics page over a plain socket and splits its body into series and values. Failure
 * at any stage shows as an empty result.
 */
#include "support/metrics_scrape.h"

#include <unistd.h>

#include <sstream>

#include "support/loopback.h"

namespace halvorine::test {

std::string ScrapeText(int port, std::chrono::milliseconds ioTimeout) {
    int fd = ConnectTo("127.0.0.1", port, ioTimeout);
    if (fd < 0) return "";
    SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = ReceiveAll(fd);
    close(fd);
    size_t body = answer.find("\r\n\r\n");
    // The whole status line must match, so any answer other than a 200 counts as none.
    if (!answer.starts_with("HTTP/1.1 200 OK\r\n") || body == std::string::npos) return "";
    return answer.substr(body + 4);
}

std::map<std::string, std::string> ScrapeSeries(int port, std::chrono::milliseconds ioTimeout) {
    std::map<std::string, std::string> series;
    std::istringstream lines(ScrapeText(port, ioTimeout));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The last space divides name from value, since label values may hold spaces: a{b="c d"} 5
        // gives the key a{b="c d"} and the value 5.
        size_t space = line.rfind(' ');
        series[line.substr(0, space)] = line.substr(space + 1);
    }
    return series;
}

}  // namespace halvorine::test
