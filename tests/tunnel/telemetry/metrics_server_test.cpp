#include "tunnel/telemetry/metrics_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "support/loopback.h"
#include "tunnel/net/rethrow_unexpected.h"
#include "tunnel/run_loop.h"
#include "tunnel/telemetry/metrics_request.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;

// A metrics endpoint on two loops of its own, serving one plain and one TLS
// tunnel.
class MetricsEndpoint {
public:
    explicit MetricsEndpoint(std::chrono::steady_clock::duration limit = 500ms)
        : loops(2), registry(loops, {{"plain", false}, {"tls", true}}), port(test::FreePort()) {
        loops.start();
        asio::co_spawn(loops.at(0), serveMetrics({"127.0.0.1", port}, registry, Reports{true}, limit),
                       RethrowUnexpected{});
        EXPECT_TRUE(test::WaitForListener(port));
    }

    // What the endpoint answers to request sent in one piece, until it
    // closes.
    std::string ask(const std::string& request) const {
        int fd = test::ConnectTo("127.0.0.1", port);
        EXPECT_GE(fd, 0);
        test::SendAll(fd, request);
        bool eof = false;
        std::string answer = test::ReceiveAll(fd, &eof);
        EXPECT_TRUE(eof) << "not closed after its answer";
        ::close(fd);
        return answer;
    }

    // Runs count on the thread of loop i and waits for it.
    void onLoop(std::size_t i, const std::function<void(TunnelCounters&, TunnelCounters&)>& count) {
        std::promise<void> done;
        asio::post(loops.at(i), [&] {
            count(registry.on(i, 0), registry.on(i, 1));
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
    }

    EventLoops loops;
    MetricsRegistry registry;
    int port;
};

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string bodyOf(const std::string& answer) {
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST(MetricsEndpoint, AnswersEachRequestAndClosesTheConnection) {
    MetricsEndpoint endpoint;
    const struct {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"DELETE /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"\x16\x03\x01\x00\xa5\x01\x00", "HTTP/1.1 400 Bad Request"},
        {"hello\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /metrics HTTP/1.1\r\nX: " + std::string(kScrapeRequestLimit, 'a'),
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    for (const auto& c : cases) EXPECT_EQ(statusLine(endpoint.ask(c.request)), c.status) << c.request;
    std::string answer = endpoint.ask("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(bodyOf(answer).size()) + "\r\n"),
              std::string::npos);
    EXPECT_NE(bodyOf(answer).find("halvorine_event_loops 2\n"), std::string::npos) << answer;
}

TEST(MetricsEndpoint, ARequestSentInPiecesIsAnsweredWhenWhole) {
    MetricsEndpoint endpoint(20s);
    int fd = test::ConnectTo("127.0.0.1", endpoint.port);
    for (std::string piece : {"G", "ET /met", "rics HTTP/1.1\r", "\nHost: x\r\n", "\r", "\n"}) {
        test::SendAll(fd, piece);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(statusLine(test::ReceiveAll(fd)), "HTTP/1.1 200 OK");
    ::close(fd);
}

// A scraper that stalls, or stops half-way, gets no answer and is closed.
TEST(MetricsEndpoint, AStalledOrCutOffRequestIsClosedUnanswered) {
    MetricsEndpoint endpoint;
    int stalled = test::ConnectTo("127.0.0.1", endpoint.port);
    int cut = test::ConnectTo("127.0.0.1", endpoint.port);
    test::SendAll(stalled, "GET /metrics HTTP/1.1\r\n");
    test::SendAll(cut, "GET /metr");
    ::shutdown(cut, SHUT_WR);
    bool eof = false;
    EXPECT_EQ(test::ReceiveAll(cut, &eof), "");
    EXPECT_TRUE(eof);
    EXPECT_EQ(test::ReceiveAll(stalled, &eof), "");
    EXPECT_TRUE(eof);
    ::close(stalled);
    ::close(cut);
    EXPECT_EQ(statusLine(endpoint.ask("GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

// A flood without an end of line is read no further than the limit.
TEST(MetricsEndpoint, AFloodIsCutShortAtTheLimit) {
    MetricsEndpoint endpoint;
    int fd = test::ConnectTo("127.0.0.1", endpoint.port);
    std::thread flood([fd] { test::SendAll(fd, std::string(16 << 20, 'G')); });
    std::string answer = test::ReceiveAll(fd);
    ::shutdown(fd, SHUT_RDWR);
    flood.join();
    ::close(fd);
    // The answer may be lost to the reset that closing on unread bytes makes.
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431 ")) << statusLine(answer);
    EXPECT_EQ(statusLine(endpoint.ask("GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

bool closedByPeer(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Whether every fd is still open, and the others closed, within a bound.
bool settlesTo(const std::vector<int>& fds, const std::vector<bool>& open) {
    for (auto give = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < give;) {
        bool settled = true;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            pollfd p{fds[i], POLLIN, 0};
            bool closed = ::poll(&p, 1, 0) == 1 && closedByPeer(fds[i]);
            settled = settled && closed != open[i];
        }
        if (settled) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

// A source keeps its share of the slots, its newest connections; when every
// slot is held, a newcomer from a source holding fewer takes the oldest slot
// of the source holding most. Every connection left open is answered, and
// those replaced are counted.
TEST(MetricsEndpoint, ScrapeSlotsAreBoundedAndSharedBySource) {
    MetricsEndpoint endpoint(60s);
    std::vector<int> fds;
    std::vector<bool> open;
    auto connect = [&](int source) {
        fds.push_back(test::ConnectFrom(loopback(source), "127.0.0.1", endpoint.port));
        open.push_back(true);
        ASSERT_GE(fds.back(), 0);
    };
    for (int i = 0; i < 12; ++i) {
        connect(1);
        open.back() = i >= 12 - static_cast<int>(kScrapersPerSource);
    }
    ASSERT_TRUE(settlesTo(fds, open));
    // Every slot held: two by 127.0.0.1, one by each of six more.
    for (int source = 2; source < 8; ++source) connect(source);
    ASSERT_TRUE(settlesTo(fds, open));
    connect(8);
    open[12 - kScrapersPerSource] = false;
    ASSERT_TRUE(settlesTo(fds, open));
    std::size_t answered = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (open[i]) {
            test::SendAll(fds[i], "GET /metrics HTTP/1.1\r\n\r\n");
            EXPECT_EQ(statusLine(test::ReceiveAll(fds[i])), "HTTP/1.1 200 OK") << i;
            ++answered;
        }
        ::close(fds[i]);
    }
    EXPECT_EQ(answered, kScrapersAtOnce);
    std::string body = bodyOf(endpoint.ask("GET /metrics HTTP/1.1\r\n\r\n"));
    EXPECT_NE(body.find("halvorine_scrapes_refused_total{reason=\"replaced\"} 11\n"), std::string::npos) << body;
    EXPECT_NE(body.find("halvorine_scrapes_refused_total{reason=\"busy\"} 0\n"), std::string::npos) << body;
}

// Clients that each send a byte at a time, and come back as soon as they are
// closed, eight from one source and two from each of eight more: they cannot
// keep out a scraper from another source. Every scrape is answered. (A
// scraper behind their own source they can, churning its share faster than a
// request arrives.)
TEST(MetricsEndpoint, SlowClientsCannotKeepAScraperOut) {
    MetricsEndpoint endpoint(2s);
    std::atomic<bool> stop{false};
    auto trickle = [&](std::string source) {
        while (!stop) {
            int fd = test::ConnectFrom(source, "127.0.0.1", endpoint.port);
            if (fd < 0) {
                std::this_thread::sleep_for(50ms);
                continue;
            }
            std::string request = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(4000, 'a');
            for (char c : request) {
                pollfd p{fd, POLLIN, 0};
                if (stop || ::send(fd, &c, 1, MSG_NOSIGNAL) != 1 || ::poll(&p, 1, 100) != 0) break;
            }
            ::close(fd);
        }
    };
    std::vector<std::thread> slow;
    for (int i = 0; i < 8; ++i) slow.emplace_back(trickle, loopback(1));
    for (int source = 2; source < 10; ++source) {
        for (int i = 0; i < 2; ++i) slow.emplace_back(trickle, loopback(source));
    }
    std::this_thread::sleep_for(500ms);
    constexpr int kScrapes = 20;
    int answered = 0;
    for (int i = 0; i < kScrapes; ++i) {
        int fd = test::ConnectFrom(loopback(10), "127.0.0.1", endpoint.port);
        test::SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string answer = test::ReceiveAll(fd);
        ::close(fd);
        if (statusLine(answer) == "HTTP/1.1 200 OK") ++answered;
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    for (std::thread& t : slow) t.join();
    EXPECT_EQ(answered, kScrapes);
}

// Each way a connection gets no metrics is counted under its reason.
TEST(MetricsEndpoint, RefusedScrapesAreCountedByReason) {
    MetricsEndpoint endpoint(300ms);
    for (const std::string& request : std::vector<std::string>{"GET /other HTTP/1.1\r\n\r\n", "PUT /metrics HTTP/1.1\r\n\r\n",
                                "PUT /metrics HTTP/1.1\r\n\r\n", "hello\r\n",
                                "GET /metrics HTTP/1.1\r\nX: " + std::string(kScrapeRequestLimit, 'a')}) {
        endpoint.ask(request);
    }
    int cut = test::ConnectTo("127.0.0.1", endpoint.port);
    test::SendAll(cut, "GET /metr");
    ::shutdown(cut, SHUT_WR);
    test::ReceiveAll(cut);
    ::close(cut);
    // A byte at a time past the limit: cut there, however it goes on sending.
    int slow = test::ConnectTo("127.0.0.1", endpoint.port);
    bool cutOff = false;
    for (auto give = std::chrono::steady_clock::now() + 20s; !cutOff && std::chrono::steady_clock::now() < give;) {
        pollfd p{slow, POLLIN, 0};
        cutOff = ::send(slow, "G", 1, MSG_NOSIGNAL) != 1 || ::poll(&p, 1, 50) != 0;
    }
    EXPECT_TRUE(cutOff);
    ::close(slow);
    std::string body = bodyOf(endpoint.ask("GET /metrics HTTP/1.1\r\n\r\n"));
    for (std::string_view expected : {
             "halvorine_scrapes_refused_total{reason=\"busy\"} 0\n",
             "halvorine_scrapes_refused_total{reason=\"replaced\"} 0\n",
             "halvorine_scrapes_refused_total{reason=\"timeout\"} 1\n",
             "halvorine_scrapes_refused_total{reason=\"incomplete\"} 1\n",
             "halvorine_scrapes_refused_total{reason=\"bad-request\"} 1\n",
             "halvorine_scrapes_refused_total{reason=\"not-found\"} 1\n",
             "halvorine_scrapes_refused_total{reason=\"method-not-allowed\"} 2\n",
             "halvorine_scrapes_refused_total{reason=\"too-large\"} 1\n",
         }) {
        EXPECT_NE(body.find(expected), std::string::npos) << expected << body;
    }
}

// Each loop counts in its own blocks; a scrape shows their sum.
TEST(MetricsEndpoint, AScrapeSumsTheBlocksOfEveryLoop) {
    MetricsEndpoint endpoint;
    for (std::size_t i = 0; i < 2; ++i) {
        endpoint.onLoop(i, [i](TunnelCounters& plain, TunnelCounters& tls) {
            plain.accepted += 2 + i;
            plain.ended[static_cast<std::size_t>(ConnectionEnd::BackendClosed)] += 1;
            plain.bytesFromClient += 1000 * (i + 1);
            tls.handshakes[static_cast<std::size_t>(HandshakeResult::Done)] += 1;
        });
    }
    std::string body = bodyOf(endpoint.ask("GET /metrics HTTP/1.1\r\n\r\n"));
    for (std::string_view expected : {
             "halvorine_connections_accepted_total{tunnel=\"plain\"} 5\n",
             "halvorine_connections_active{tunnel=\"plain\"} 3\n",
             "halvorine_connections_ended_total{tunnel=\"plain\",reason=\"backend-closed\"} 2\n",
             "halvorine_relayed_bytes_total{tunnel=\"plain\",from=\"client\"} 3000\n",
             "halvorine_tls_handshakes_total{tunnel=\"tls\",result=\"ok\"} 2\n",
             "halvorine_connections_accepted_total{tunnel=\"tls\"} 0\n",
         }) {
        EXPECT_NE(body.find(expected), std::string::npos) << expected << body;
    }
}

// Two tunnels of one label (one of which cannot listen) count in one block
// and show as one tunnel, so that no series comes twice.
TEST(MetricsRegistry, TunnelsOfOneLabelShareTheirBlocks) {
    EventLoops loops(2);
    loops.start();
    MetricsRegistry registry(loops, {{"a", false}, {"b", false}, {"a", true}});
    EXPECT_EQ(&registry.on(1, 0), &registry.on(1, 2));
    EXPECT_NE(&registry.on(1, 0), &registry.on(0, 0));
    EXPECT_NE(&registry.on(1, 0), &registry.on(1, 1));
    asio::io_context scraper;
    std::optional<std::vector<TunnelSample>> samples = test::RunOn(scraper, registry.gather());
    ASSERT_TRUE(samples);
    ASSERT_EQ(samples->size(), 2u);
    EXPECT_EQ((*samples)[0].label, "a");
    EXPECT_TRUE((*samples)[0].tls);
    EXPECT_EQ((*samples)[1].label, "b");
    EXPECT_FALSE((*samples)[1].tls);
}

}  // namespace
}  // namespace halvorine
