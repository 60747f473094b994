/*
 * Pins the text the metrics endpoint serves, down to help lines, label order and number format.
 * Counters and histograms are filled by hand, put into tunnel, process and reload samples and
 * rendered; linesWith then picks out the lines of a family or series to compare or count. Two
 * rules run through the cases: a series that applies is shown even at zero, and one that does not
 * apply is left out.
 */
#include "tunnel/telemetry/metrics_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace halvorine {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A raw quote would end the label value and a raw line feed the sample line, so both are escaped,
// and the backslash with them to keep the escapes unambiguous. Tab, carriage return and UTF-8
// bytes pass as they are.
TEST(MetricsText, EscapesBackslashQuoteAndLineFeedInLabelValues) {
    const struct {
        std::string_view value;
        std::string escaped;
    } cases[] = {
        {"<127.0.0.1:443 -> 10.0.0.1:80>", "<127.0.0.1:443 -> 10.0.0.1:80>"},
        {"<:::443 -> [::1]:80>", "<:::443 -> [::1]:80>"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"two\nlines", "two\\nlines"},
        {"tab\tand\r", "tab\tand\r"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.value), c.escaped) << c.value;
}

TEST(MetricsText, NumbersAreTheShortestTextThatReadsBack) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0, "0"}, {1, "1"}, {100, "100"}, {0.0005, "0.0005"}, {2.5, "2.5"}, {0.1 + 0.2, "0.30000000000000004"},
        {0.00001, "1e-05"}, {1e21, "1e+21"}, {123456789012.5, "123456789012.5"}, {-3, "-3"},
        {1.0 / 0.0, "+Inf"}, {-1.0 / 0.0, "-Inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(SampleValue(c.value), c.text) << c.text;
}

TEST(MetricsText, DroppedLinesAreCountedByKind) {
    // The counts go by position: report, connection, summary. A kind with nothing dropped still
    // gets its line.
    EXPECT_EQ(RenderLogDropped({3, 0, 12}),
              "# HELP halvorine_log_dropped_total Lines for standard error dropped because its reader did not keep "
              "up, by kind.\n"
              "# TYPE halvorine_log_dropped_total counter\n"
              "halvorine_log_dropped_total{kind=\"report\"} 3\n"
              "halvorine_log_dropped_total{kind=\"connection\"} 0\n"
              "halvorine_log_dropped_total{kind=\"summary\"} 12\n");
}

TEST(MetricsText, DurationsFallInTheFirstBucketWhoseBoundTheyDoNotExceed) {
    // Here counts holds each bucket's own observations, not running totals. 500 µs equals the
    // first bound, 0.0005 s, and stays in bucket 0, while 501 µs moves on to bucket 1. 10 ms meets
    // the fifth bound, hence index 4, and 11 s passes the last bound of 10 s into the extra bucket
    // at the back.
    DurationHistogram h;
    h.observe(microseconds(500));   // on the first bound
    h.observe(microseconds(501));   // just above it
    h.observe(milliseconds(10));    // on a middle bound
    h.observe(std::chrono::seconds(11));  // above every bound
    EXPECT_EQ(h.counts[0], 1u);
    EXPECT_EQ(h.counts[1], 1u);
    EXPECT_EQ(h.counts[4], 1u);
    EXPECT_EQ(h.counts.back(), 1u);
    // The total takes in the bucket above the last bound too.
    EXPECT_EQ(h.count(), 4u);
    // The sum is built up in floating point, so the check allows a few units in the last place.
    EXPECT_DOUBLE_EQ(h.sumSeconds, 0.0005 + 0.000501 + 0.01 + 11);
}

// Returns, in their order and without the line feed, the lines that hold part anywhere. A bare
// family name therefore brings its HELP and TYPE lines too, and those of a family whose name
// begins with it; an opening brace after the name narrows the result to samples.
std::vector<std::string> linesWith(const std::string& text, std::string_view part) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        if (line.find(part) != std::string::npos) out.push_back(line);
        at = end + 1;
    }
    return out;
}

TEST(MetricsText, HistogramBucketsAreCumulativeAndEndWithInfSumAndCount) {
    // The quote in the name shows that label values are escaped on their way into a series.
    TunnelSample tunnel{"t\"1", true, {}};
    // Spans whose seconds a double holds exactly, so that the sum is exact.
    tunnel.counts.dialSeconds.observe(std::chrono::nanoseconds(3'906'250));  // 1/256 s
    tunnel.counts.dialSeconds.observe(std::chrono::nanoseconds(3'906'250));
    tunnel.counts.dialSeconds.observe(milliseconds(250));
    // Buckets are added up as they are written: the two dials of 0.00390625 s first count at le
    // 0.005, and the one of 0.25 s, equal to its bound, raises 2 to 3 at le 0.25. The +Inf line
    // has to equal the count, here 3, and the sum is 2 * 0.00390625 + 0.25 = 0.2578125.
    std::string text = RenderMetrics({&tunnel, 1}, {});
    EXPECT_EQ(linesWith(text, "halvorine_dial_duration_seconds"),
              (std::vector<std::string>{
                  "# HELP halvorine_dial_duration_seconds Time from the dial to a connected backend, TLS "
                  "included, of the dials that connected.",
                  "# TYPE halvorine_dial_duration_seconds histogram",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.0005"} 0)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.001"} 0)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.0025"} 0)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.005"} 2)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.01"} 2)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.025"} 2)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.05"} 2)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.1"} 2)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.25"} 3)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="0.5"} 3)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="1"} 3)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="2.5"} 3)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="5"} 3)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="10"} 3)",
                  R"(halvorine_dial_duration_seconds_bucket{tunnel="t\"1",le="+Inf"} 3)",
                  R"(halvorine_dial_duration_seconds_sum{tunnel="t\"1"} 0.2578125)",
                  R"(halvorine_dial_duration_seconds_count{tunnel="t\"1"} 3)",
              }));
}

// Every family is announced once, even with no tunnel; every series of a
// tunnel is there at zero; a plain tunnel has no handshake series.
TEST(MetricsText, EveryFamilyAndEverySeriesIsPresentFromTheStart) {
    // The second member says whether the tunnel has TLS, which decides on its handshake series.
    TunnelSample tunnels[] = {{"plain", false, {}}, {"tls", true, {}}};
    std::string text = RenderMetrics(tunnels, ProcessSample{.openFds = 12, .residentBytes = 4096, .eventLoops = 3});
    for (std::string_view family :
         {"halvorine_tunnel_up gauge", "halvorine_connections_accepted_total counter", "halvorine_connections_active gauge",
          "halvorine_connections_ended_total counter", "halvorine_relayed_bytes_total counter",
          "halvorine_dial_failures_total counter", "halvorine_dial_duration_seconds histogram",
          "halvorine_tls_handshakes_total counter", "halvorine_tls_handshake_duration_seconds histogram",
          "process_open_fds gauge", "process_resident_memory_bytes gauge", "halvorine_event_loops gauge",
          "halvorine_build_info gauge", "halvorine_scrapes_refused_total counter", "halvorine_reloads_total counter",
          "halvorine_config_generation gauge", "halvorine_last_reload_timestamp_seconds gauge",
          "halvorine_certificate_expiry_timestamp_seconds gauge"}) {
        // The search text holds the type after the name, so a family announced twice or with
        // another type fails here.
        EXPECT_EQ(linesWith(text, "# TYPE " + std::string(family)).size(), 1u) << family;
    }
    // Ten reasons, as idle is shown only for a tunnel with an idle limit.
    EXPECT_EQ(linesWith(text, "halvorine_connections_ended_total{tunnel=\"plain\",reason=").size(), 10u);
    EXPECT_EQ(linesWith(text, "halvorine_connections_ended_total{tunnel=\"plain\",reason=\"dial-failed\"} 0").size(),
              1u);
    EXPECT_EQ(linesWith(text, "halvorine_relayed_bytes_total{tunnel=\"tls\",from=\"backend\"} 0").size(), 1u);
    // Fourteen bounds from 0.0005 to 10, and +Inf.
    EXPECT_EQ(linesWith(text, "halvorine_dial_duration_seconds_bucket{tunnel=\"plain\"").size(), 15u);
    EXPECT_TRUE(linesWith(text, "{tunnel=\"plain\",result=").empty());
    EXPECT_TRUE(linesWith(text, "halvorine_tls_handshake_duration_seconds_count{tunnel=\"plain\"}").empty());
    EXPECT_EQ(linesWith(text, "halvorine_tls_handshakes_total{tunnel=\"tls\",result=").size(), 5u);
    EXPECT_EQ(linesWith(text, "halvorine_tls_handshake_duration_seconds_count{tunnel=\"tls\"} 0").size(), 1u);
    EXPECT_EQ(linesWith(text, "process_open_fds 12").size(), 1u);
    EXPECT_EQ(linesWith(text, "process_resident_memory_bytes 4096").size(), 1u);
    EXPECT_EQ(linesWith(text, "halvorine_event_loops 3").size(), 1u);
    // The text format wants a line feed after the last line as well.
    EXPECT_TRUE(text.ends_with("\n"));

    // A tunnel not marked as listening reads 0 instead of having no series.
    EXPECT_EQ(linesWith(text, "halvorine_tunnel_up{tunnel=\"plain\"} 0").size(), 1u);
    // Counted against the shared list, so a reason added there needs a series but no new number
    // here.
    EXPECT_EQ(linesWith(text, "halvorine_scrapes_refused_total{reason=").size(), kScrapeRefusals.size());

    // With no tunnel, the sixteen halvorine families of the list above are still announced. Its
    // other two are process families, which go because their figures are not set here.
    std::string none = RenderMetrics({}, ProcessSample{.eventLoops = 1});
    EXPECT_EQ(linesWith(none, "# TYPE halvorine_").size(), 16u);
    EXPECT_TRUE(linesWith(none, "process_").empty());
}

// The connection limit's families come with a tunnel that has one and show
// its series only; without one they are not there at all. So is the idle
// end, where the tunnel has an idle limit.
TEST(MetricsText, TheConnectionBoundsAreShownForTheTunnelsThatHaveThem) {
    // After the name come TLS, listening, the idle limit, the connection limit and the number of
    // waits at that limit. The first tunnel leaves the limits unset.
    TunnelSample tunnels[] = {{"open", false, {}}, {"bounded", false, false, true, 64, 3}};
    tunnels[1].counts.ended[static_cast<size_t>(ConnectionEnd::Idle)] = 7;
    std::string text = RenderMetrics(tunnels, {});
    EXPECT_EQ(linesWith(text, "reason=\"idle\""),
              (std::vector<std::string>{R"(halvorine_connections_ended_total{tunnel="bounded",reason="idle"} 7)"}));
    // The ten reasons of an unlimited tunnel and idle as the eleventh.
    EXPECT_EQ(linesWith(text, "halvorine_connections_ended_total{tunnel=\"bounded\",reason=").size(), 11u);
    // The name is also the start of the waits family's name, so this checks both families and
    // their order.
    EXPECT_EQ(linesWith(text, "halvorine_connections_limit"),
              (std::vector<std::string>{
                  "# HELP halvorine_connections_limit Client connections served at once at most (max-connections).",
                  "# TYPE halvorine_connections_limit gauge",
                  R"(halvorine_connections_limit{tunnel="bounded"} 64)",
                  "# HELP halvorine_connections_limit_waits_total Times the accept loop stopped at the limit until "
                  "a connection ended, the next clients waiting in the accept queue.",
                  "# TYPE halvorine_connections_limit_waits_total counter",
                  R"(halvorine_connections_limit_waits_total{tunnel="bounded"} 3)",
              }));
    // The pointer and length pass the first tunnel alone; without a limited tunnel even the HELP
    // and TYPE lines are gone.
    EXPECT_TRUE(linesWith(RenderMetrics({tunnels, 1}, {}), "halvorine_connections_limit").empty());
}

TEST(MetricsText, CountsShowAsSummedAndActiveIsAcceptedLessEnded) {
    // Each field is summed on its own: accepted 5 + 3 = 8, ended 2 + 1 = 3 over two reasons.
    // Active is worked out from them as 8 - 3 = 5, so an end that went unrecorded would leave its
    // connection counted as active.
    TunnelCounters a, b;
    a.accepted = 5;
    a.ended[static_cast<size_t>(ConnectionEnd::ClientClosed)] = 2;
    a.bytesFromClient = 100;
    b.accepted = 3;
    b.ended[static_cast<size_t>(ConnectionEnd::DialFailed)] = 1;
    b.dialFailures = 1;
    b.handshakes[static_cast<size_t>(HandshakeResult::PinMismatch)] = 4;
    b.bytesFromBackend = 7;
    b.handshakeSeconds.observe(milliseconds(20));
    // The merge comes before the sample is built from a. It covers the histograms: the 20 ms
    // handshake, observed in b alone, shows up in the 0.025 bucket and in the sum.
    a.add(b);
    // Listening is false here, which does not keep the counters from being shown.
    TunnelSample tunnel{"t", true, false, false, {}, 0, a};
    std::string text = RenderMetrics({&tunnel, 1}, {});
    for (std::string_view expected : {
             R"(halvorine_connections_accepted_total{tunnel="t"} 8)",
             R"(halvorine_connections_active{tunnel="t"} 5)",
             R"(halvorine_connections_ended_total{tunnel="t",reason="client-closed"} 2)",
             R"(halvorine_connections_ended_total{tunnel="t",reason="dial-failed"} 1)",
             R"(halvorine_relayed_bytes_total{tunnel="t",from="client"} 100)",
             R"(halvorine_relayed_bytes_total{tunnel="t",from="backend"} 7)",
             R"(halvorine_dial_failures_total{tunnel="t"} 1)",
             R"(halvorine_tls_handshakes_total{tunnel="t",result="pin-mismatch"} 4)",
             R"(halvorine_tls_handshakes_total{tunnel="t",result="ok"} 0)",
             R"(halvorine_tls_handshake_duration_seconds_bucket{tunnel="t",le="0.025"} 1)",
             R"(halvorine_tls_handshake_duration_seconds_sum{tunnel="t"} 0.02)",
         }) {
        EXPECT_EQ(linesWith(text, expected).size(), 1u) << expected;
    }
}

// The process's own series follow the names and units of Prometheus's
// client libraries, so that dashboards made for them read these; each is
// left out when the host does not tell it.
TEST(MetricsText, ProcessSeriesAreShownAsThePrometheusClientsNameThem) {
    // These values also try the number format: 8 << 20 has to come out in full as 8388608, and the
    // start time has to keep its quarter second, which a double holds exactly.
    ProcessSample told{.openFds = 40,
                       .residentBytes = 8 << 20,
                       .eventLoops = 4,
                       .startTimeSeconds = 1767500000.25,
                       .cpuSeconds = 12.5,
                       .maxFds = 1048576,
                       .virtualBytes = 123456789};
    // Three of the eight reasons are set; the other five have to show 0.
    told.scrapesRefused[static_cast<size_t>(ScrapeRefusal::Busy)] = 3;
    told.scrapesRefused[static_cast<size_t>(ScrapeRefusal::Replaced)] = 2;
    told.scrapesRefused[static_cast<size_t>(ScrapeRefusal::TimedOut)] = 1;
    std::string text = RenderMetrics({}, told);
    // Only the event loops are told, so the figures that depend on the host stay unset.
    std::string silent = RenderMetrics({}, ProcessSample{.eventLoops = 4});
    const struct {
        std::string_view name;
        std::vector<std::string> lines;  // help, type and samples
        bool always;                     // also when the host tells nothing
    } cases[] = {
        {"process_cpu_seconds_total",
         {"# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.",
          "# TYPE process_cpu_seconds_total counter", "process_cpu_seconds_total 12.5"},
         false},
        {"process_start_time_seconds",
         {"# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.",
          "# TYPE process_start_time_seconds gauge", "process_start_time_seconds 1767500000.25"},
         false},
        {"process_max_fds",
         {"# HELP process_max_fds Maximum number of open file descriptors.", "# TYPE process_max_fds gauge",
          "process_max_fds 1048576"},
         false},
        {"process_open_fds",
         {"# HELP process_open_fds Number of open file descriptors.", "# TYPE process_open_fds gauge",
          "process_open_fds 40"},
         false},
        {"process_virtual_memory_bytes",
         {"# HELP process_virtual_memory_bytes Virtual memory size in bytes.",
          "# TYPE process_virtual_memory_bytes gauge", "process_virtual_memory_bytes 123456789"},
         false},
        {"process_resident_memory_bytes",
         {"# HELP process_resident_memory_bytes Resident memory size in bytes.",
          "# TYPE process_resident_memory_bytes gauge", "process_resident_memory_bytes 8388608"},
         false},
        {"halvorine_build_info",
         {"# HELP halvorine_build_info The version of the running program, as the value's label; the value is 1.",
          "# TYPE halvorine_build_info gauge", "halvorine_build_info{version=\"1.1\"} 1"},
         true},
        {"halvorine_scrapes_refused_total",
         {"# HELP halvorine_scrapes_refused_total Connections to the metrics endpoint that got no metrics, by why.",
          "# TYPE halvorine_scrapes_refused_total counter",
          R"(halvorine_scrapes_refused_total{reason="busy"} 3)",
          R"(halvorine_scrapes_refused_total{reason="replaced"} 2)",
          R"(halvorine_scrapes_refused_total{reason="timeout"} 1)",
          R"(halvorine_scrapes_refused_total{reason="incomplete"} 0)",
          R"(halvorine_scrapes_refused_total{reason="bad-request"} 0)",
          R"(halvorine_scrapes_refused_total{reason="not-found"} 0)",
          R"(halvorine_scrapes_refused_total{reason="method-not-allowed"} 0)",
          R"(halvorine_scrapes_refused_total{reason="too-large"} 0)"},
         true},
    };
    for (const auto& c : cases) {
        // Whole lines are compared in order, so a changed help text, type or order of reasons
        // fails here.
        EXPECT_EQ(linesWith(text, c.name), c.lines) << c.name;
        // Left out means the HELP and TYPE lines too, since linesWith would find the name in them.
        EXPECT_EQ(linesWith(silent, c.name).empty(), !c.always) << c.name;
    }
}

TEST(MetricsText, ATunnelIsUpWhileItListens) {
    // The third member is the listening state. TLS is set the opposite way in both tunnels, so the
    // gauge cannot pass by following TLS instead.
    TunnelSample tunnels[] = {{"listening", false, true, {}}, {"failed", true, false, {}}};
    std::string text = RenderMetrics(tunnels, {});
    EXPECT_EQ(linesWith(text, "halvorine_tunnel_up"),
              (std::vector<std::string>{
                  "# HELP halvorine_tunnel_up 1 while the tunnel listens, 0 while it does not (it failed to listen, "
                  "or is starting).",
                  "# TYPE halvorine_tunnel_up gauge",
                  R"(halvorine_tunnel_up{tunnel="listening"} 1)",
                  R"(halvorine_tunnel_up{tunnel="failed"} 0)",
              }));
}

// The reload figures are shown as they stand; the certificates' ends a
// series per side that has certificates, none for a tunnel with none.
TEST(MetricsText, TheReloadsAndTheCertificatesEndsAreShown) {
    TunnelSample tunnels[] = {{"tls", true, {}}, {"plain", false, {}}};
    // Ends are held per side, indexed by the enum's value; a side left unset gives no series.
    tunnels[0].expiry[static_cast<size_t>(CertificateSide::Listen)] = 1800000000;
    tunnels[0].expiry[static_cast<size_t>(CertificateSide::ConnectCa)] = 1700000000;
    // By position: successes, failures, the generation and the time of the last reload.
    std::string text = RenderMetrics(tunnels, {}, ReloadSample{3, 1, 4, 1767500000.5});
    EXPECT_EQ(linesWith(text, "halvorine_reloads_total{"),
              (std::vector<std::string>{R"(halvorine_reloads_total{result="success"} 3)",
                                        R"(halvorine_reloads_total{result="failure"} 1)"}));
    EXPECT_EQ(linesWith(text, "halvorine_config_generation 4").size(), 1u);
    EXPECT_EQ(linesWith(text, "halvorine_last_reload_timestamp_seconds 1767500000.5").size(), 1u);
    // The brace keeps the HELP and TYPE lines out, so these two are all the samples of the family;
    // the plain tunnel adds none.
    EXPECT_EQ(linesWith(text, "halvorine_certificate_expiry_timestamp_seconds{"),
              (std::vector<std::string>{
                  R"(halvorine_certificate_expiry_timestamp_seconds{tunnel="tls",side="listen"} 1800000000)",
                  R"(halvorine_certificate_expiry_timestamp_seconds{tunnel="tls",side="connect-ca"} 1700000000)"}));
}

}  // namespace
}  // namespace halvorine
