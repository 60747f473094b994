/*
 * Pins the text that the connection log writes: a line for each connection, a summary for repeated
 * failures, the time format and the setting that turns the log on. Most line tests change a copy
 * of one sample trace, render it with a fixed accept time and compare the text. Values that a peer
 * could choose are also sent through a go-logfmt decoder, which shows that a reader gets them back
 * and that none of them can add a field or a line.
 */
#include "tunnel/connection_log.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/logfmt_decoder.h"

namespace halvorine {
namespace {

using namespace std::chrono_literals;

// 2026-12-21T18:20:01.042Z
const std::chrono::system_clock::time_point kAccepted(1797877201042ms);

// Returned by value, so each test can change its own trace without touching another's.
ConnectionTrace sampleTrace() {
    ConnectionTrace trace;
    trace.client = {asio::ip::make_address("192.0.2.7"), 51234};
    trace.backend = {asio::ip::make_address("10.0.0.5"), 8080};
    trace.bytesToBackend = 517;
    trace.bytesToClient = 1048576;
    trace.end = ConnectionEnd::ClientClosed;
    return trace;
}

TEST(ConnectionLine, PlainAndTlsConnectionsInFieldOrder) {
    ConnectionTrace trace = sampleTrace();
    // The null TLS pointer leaves out every TLS field, and the address in the trace is written
    // instead of the configured name b:8080. The tunnel's name has blanks and so is quoted.
    EXPECT_EQ(ConnectionLine(kAccepted, "<:443 -> b:8080>", trace, "b:8080", nullptr, 2345ms),
              "time=2026-12-21T18:20:01.042Z tunnel=\"<:443 -> b:8080>\" client=192.0.2.7:51234 "
              "backend=10.0.0.5:8080 bytes_to_backend=517 bytes_to_client=1048576 duration=2.345s end=client-closed");

    // With all six facts set, each gets its field between the backend and the byte counts. The
    // subject, which holds '=', is quoted while the plain values stay bare, and the IPv6 client
    // address is put in brackets to keep its port apart.
    TlsFacts tls{"TLSv1.3", "TLS_AES_128_GCM_SHA256", "www.example.com", "h2", "CN=alice,O=Example", "1A2B"};
    trace.client = {asio::ip::make_address("2001:db8::1"), 443};
    trace.end = ConnectionEnd::BackendClosed;
    EXPECT_EQ(ConnectionLine(kAccepted, "t", trace, "b:8080", &tls, 7ms),
              "time=2026-12-21T18:20:01.042Z tunnel=t client=[2001:db8::1]:443 backend=10.0.0.5:8080 "
              "tls=TLSv1.3 cipher=TLS_AES_128_GCM_SHA256 sni=www.example.com alpn=h2 "
              "client_subject=\"CN=alice,O=Example\" client_serial=1A2B "
              "bytes_to_backend=517 bytes_to_client=1048576 duration=0.007s end=backend-closed");
}

// A failure names the backend it was to dial, leaves out what TLS did not
// tell, and gives its reason; what a peer sent stays on its line.
TEST(ConnectionLine, FailuresCarryTheirReasonAndHostileTextsStayOnTheLine) {
    ConnectionTrace trace = sampleTrace();
    // An empty endpoint means that no backend was reached, so the line falls back on the
    // configured name passed beside the trace.
    trace.backend = {};
    trace.bytesToBackend = trace.bytesToClient = 0;
    trace.fail(ConnectionEnd::DialFailed, "dial tcp b:8080: connect: connection refused");
    EXPECT_EQ(ConnectionLine(kAccepted, "t", trace, "b:8080", nullptr, 1ms),
              "time=2026-12-21T18:20:01.042Z tunnel=t client=192.0.2.7:51234 backend=b:8080 "
              "bytes_to_backend=0 bytes_to_client=0 duration=0.001s end=dial-failed "
              "reason=\"dial tcp b:8080: connect: connection refused\"");

    // Only the server name is set. The search below expects bytes_to_backend right after sni, so
    // it also proves that the empty facts leave no field behind.
    TlsFacts hostile;
    hostile.serverName = "evil\n\x1b[2Jtime=0";
    trace.fail(ConnectionEnd::HandshakeFailed, "wrong version number");
    std::string line = ConnectionLine(kAccepted, "t", trace, "b:8080", &hostile, 0ms);
    EXPECT_NE(line.find(" sni=\"evil\\n\\u001b[2Jtime=0\" bytes_to_backend=0"), std::string::npos) << line;
    // A raw line break would let the peer start a forged log line, and a raw escape byte would
    // reach the terminal of whoever reads the log.
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
}

// Whatever a peer sends, and however long the configured names, a line stays
// one whole write: every value is cut to its limit, with a marker.
TEST(ConnectionLine, EveryFieldAtItsLimitStillFitsOneWrite) {
    ConnectionTrace trace = sampleTrace();
    // The longest text these fields can take: an address with no zero group to shorten, a
    // five-digit port and, below, two counters of twenty digits.
    trace.client = {asio::ip::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 65535};
    trace.backend = {};
    trace.bytesToBackend = trace.bytesToClient = UINT64_MAX;
    // Control bytes take six bytes each as written.
    const std::string flood(70000, '\x01');
    trace.fail(ConnectionEnd::ClientCertRefused, flood);
    TlsFacts tls{flood, flood, flood, flood, flood, flood};
    std::string line = ConnectionLine(kAccepted, flood, trace, flood, &tls, std::chrono::hours(24 * 365 * 100));
    // The text carries no line break of its own; the 1 makes room for it.
    EXPECT_LE(line.size() + 1, kLineLimit);
    // A flooded value must be cut, not dropped, so each key still has to open with its first
    // escape.
    for (const char* key : {"tunnel", "backend", "sni", "alpn", "client_subject", "client_serial", "reason"}) {
        EXPECT_NE(line.find(std::string(" ") + key + "=\"\\u0001"), std::string::npos) << key;
    }
    // 167 escapes and the marker: the 1,024 bytes of the subject's limit.
    std::string subject = " client_subject=\"";
    // 167 escapes of six bytes are 1,002, the marker takes 20 and the quotes 2, which makes 1,024;
    // one more escape would not fit. The marker counts bytes as sent, not as escaped: 70,000 - 167
    // = 69,833.
    for (int i = 0; i < 167; ++i) subject += "\\u0001";
    subject += "...[69833 bytes cut]\" ";
    EXPECT_NE(line.find(subject), std::string::npos) << line;
    std::string summary = SummaryLine(kAccepted, {{flood, ConnectionEnd::HandshakeFailed, flood}, 1});
    EXPECT_LE(summary.size() + 1, kLineLimit);
}

// go-logfmt, as Go log tools read the log, decodes each value a peer could
// send back to what was sent: control bytes, quotes, backslashes, '=' and
// blanks as they were, UTF-8 as it was, a byte that is no UTF-8 as the
// replacement character, and a long value as its cut with the marker.
TEST(ConnectionLine, GoLogfmtReadsBackEveryHostileValue) {
    if (test::LogfmtDecoderPath().empty()) GTEST_SKIP() << "no go-logfmt decoder (Go or go-logfmt missing at build)";
    const std::string replacement = "\xef\xbf\xbd";
    std::string longValue;
    // Five bytes a round, 100,000 in all, mixing a two-byte character, a control byte, a plain
    // byte and a quote, which take different lengths once written.
    for (int i = 0; i < 20000; ++i) longValue += "\xc3\xa9\x01=\"";
    // The replacement character comes once for each bad byte, not once for each broken sequence:
    // the cut-off e2 98 reads back as two and the surrogate ed a0 80 as three. The explicit length
    // 9 keeps what follows the NUL.
    const struct {
        std::string sent;
        std::string read;
    } cases[] = {
        {"\x1b[2J\x1b]0;owned\x07", "\x1b[2J\x1b]0;owned\x07"},
        {std::string("nul\0byte\x7f", 9), std::string("nul\0byte\x7f", 9)},
        {"say \"hi\" \\ \\\" end", "say \"hi\" \\ \\\" end"},
        {"a=b c=d time=0 end=client-closed", "a=b c=d time=0 end=client-closed"},
        {"  ", "  "},
        {"two\nlines\r\ttab", "two\nlines\r\ttab"},
        {"caf\xc3\xa9 \xe2\x98\x83 \xf0\x9d\x84\x9e", "caf\xc3\xa9 \xe2\x98\x83 \xf0\x9d\x84\x9e"},
        {"\xc2\x9b" "2J", "\xc2\x9b" "2J"},
        {"\xff bad \xc3", replacement + " bad " + replacement},
        {"\xe2\x98 \xed\xa0\x80", replacement + replacement + " " + replacement + replacement + replacement},
        {"\xc0\xaf", replacement + replacement},  // an overlong '/'
    };
    // Line i belongs to cases[i], and the long value's line comes last; the checks below rely on
    // that order.
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        ConnectionTrace trace = sampleTrace();
        trace.fail(ConnectionEnd::ClientCertRefused, c.sent);
        // The same value goes into every field that is checked below, since each is written and
        // cut on its own.
        TlsFacts tls{"TLSv1.3", "TLS_AES_128_GCM_SHA256", c.sent, c.sent, c.sent, "1A"};
        lines.push_back(ConnectionLine(kAccepted, c.sent, trace, "b:1", &tls, 1ms));
    }
    ConnectionTrace trace = sampleTrace();
    trace.fail(ConnectionEnd::ClientCertRefused, longValue);
    TlsFacts tls{"TLSv1.3", "TLS_AES_128_GCM_SHA256", longValue, longValue, longValue, "1A"};
    lines.push_back(ConnectionLine(kAccepted, longValue, trace, "b:1", &tls, 1ms));

    std::optional<std::vector<test::DecodedLine>> decoded = test::DecodeLogfmt(lines);
    ASSERT_TRUE(decoded);
    // All of the TLS facts and a reason are set on every line, so all fifteen keys must appear, in
    // this order.
    const std::vector<std::string> keys = {"time", "tunnel", "client", "backend", "tls", "cipher", "sni", "alpn",
                                           "client_subject", "client_serial", "bytes_to_backend", "bytes_to_client",
                                           "duration", "end", "reason"};
    for (size_t i = 0; i < lines.size(); ++i) {
        const test::DecodedLine& line = (*decoded)[i];
        ASSERT_EQ(line.error, "") << lines[i];
        // Fatal, as the loop below indexes the fields by key. A value that broke out of its
        // quotes, such as the one with time=0 in it, would show here as extra fields.
        ASSERT_EQ(line.fields.size(), keys.size()) << lines[i];
        std::map<std::string, std::string> values;
        for (size_t k = 0; k < keys.size(); ++k) {
            EXPECT_EQ(line.fields[k].first, keys[k]) << lines[i];
            values[line.fields[k].first] = line.fields[k].second;
        }
        // These fields stand on either side of the hostile ones; the end=client-closed inside a
        // value must not replace the real end.
        EXPECT_EQ(values["client"], "192.0.2.7:51234");
        EXPECT_EQ(values["end"], "client-cert-refused");
        for (const char* key : {"tunnel", "sni", "alpn", "client_subject", "reason"}) {
            if (i < std::size(cases)) {
                EXPECT_EQ(values[key], cases[i].read) << key << " of " << lines[i];
                continue;
            }
            // The long value: whole characters of it, then the marker with
            // the count of the bytes left out.
            const std::string& value = values[key];
            // The long value holds no such text itself, so this finds the marker. What precedes it
            // decodes to the bytes as sent, so its offset is also the number of bytes kept.
            size_t marker = value.rfind("...[");
            ASSERT_NE(marker, std::string::npos) << key;
            EXPECT_EQ(value.substr(0, marker), longValue.substr(0, marker)) << key;
            // The first byte left out must not be a UTF-8 continuation byte (10xxxxxx): if it were
            // a9, the cut would have parted it from its c3.
            EXPECT_NE(static_cast<unsigned char>(longValue[marker]) & 0xC0, 0x80) << key << ": cut inside a character";
            EXPECT_EQ(value.substr(marker), "...[" + std::to_string(longValue.size() - marker) + " bytes cut]") << key;
        }
    }
    EXPECT_LE(lines.back().size() + 1, kLineLimit);
}

TEST(ConnectionLine, SummaryCountsTheFailuresItStandsFor) {
    // A summary stands for many connections, so it has no client, backend, byte counts or
    // duration, only what the failures share and their number.
    FailureSummary summary{{"<:443 -> b:8080>", ConnectionEnd::HandshakeFailed, "no shared cipher"}, 41};
    EXPECT_EQ(SummaryLine(std::chrono::system_clock::time_point(1797877201999ms), summary),
              "time=2026-12-21T18:20:01.999Z tunnel=\"<:443 -> b:8080>\" end=handshake-failed "
              "reason=\"no shared cipher\" repeated=41");
}

TEST(ConnectionLine, TimesAreUtcWithMilliseconds) {
    // The time before the epoch needs rounding down: -1 ms is second -1 with 999 ms, where a
    // division that truncates towards zero would give second 0 and a negative remainder.
    struct Case {
        std::chrono::milliseconds sinceEpoch;
        const char* text;
    } cases[] = {
        {0ms, "1970-01-01T00:00:00.000Z"},
        {1797877201042ms, "2026-12-21T18:20:01.042Z"},
        {-1ms, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Rfc3339Millis(std::chrono::system_clock::time_point(c.sinceEpoch)), c.text);
    }
}

TEST(LogSetting, OnlyConnectionsInAnyCaseIsALog) {
    // An absent setting is valid and means no log, unlike the empty string below, which is
    // refused.
    EXPECT_FALSE(LogsConnections(std::nullopt).value());
    EXPECT_TRUE(LogsConnections("connections").value());
    EXPECT_TRUE(LogsConnections("Connections").value());
    // Case is ignored but nothing else is: a leading blank or a missing last letter is an error,
    // and its text quotes the value as given.
    for (const char* bad : {"", "connection", " connections", "all"}) {
        Result<bool> log = LogsConnections(std::string(bad));
        ASSERT_FALSE(log) << bad;
        EXPECT_EQ(log.error().text, "Invalid log: \"" + std::string(bad) + "\", the only log is \"connections\"");
    }
}

}  // namespace
}  // namespace halvorine
