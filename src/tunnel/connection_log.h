// The connection log: one line on standard error for every connection when it
// ends, in the key=value form, each line whole (at most kLineLimit bytes,
// one write) so that it never lands inside a report: the values a peer
// sends are cut to the limits below. Failures that repeat are summarised
// (FailureLimiter).
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <openssl/ssl.h>

#include "base/error.h"
#include "base/stderr_writer.h"
#include "config/record.h"
#include "tunnel/telemetry/connection_trace.h"
#include "tunnel/telemetry/failure_limiter.h"

namespace halvorine {

// The most bytes a value takes on a line as written, quotes and escapes
// included (AppendField cuts beyond): the values a peer sends, and as a
// safety the configured ones, so that a line with every field at its limit
// is still within kLineLimit.
inline constexpr std::size_t kTlsNameLimit = 64;  // tls, cipher: OpenSSL's names
inline constexpr std::size_t kServerNameLimit = 256;  // sni
inline constexpr std::size_t kAlpnLimit = 256;
inline constexpr std::size_t kSubjectLimit = 1024;
inline constexpr std::size_t kSerialLimit = 128;
inline constexpr std::size_t kReasonLimit = 512;
inline constexpr std::size_t kConfiguredLimit = 640;  // tunnel label, configured backend

// Whether the configuration's "log" asks for the connection log: not when it
// is absent, yes for "connections" in any letter case; any other value is an
// error.
Result<bool> LogsConnections(const std::optional<std::string>& log);

// Whether an end is a failure, whose repeats are summarised: the connection
// never carried anything.
bool IsFailure(ConnectionEnd end);

// What the client's TLS connection tells the log, each empty when it does not
// tell it: the version and cipher when the handshake was done (which OpenSSL
// no longer tells once a peer's error ended the connection), the server name
// it asked for, the protocol chosen, and its certificate's subject (RFC 2253)
// and serial (hexadecimal) when it sent one, also one it was refused for.
struct TlsFacts {
    std::string version;
    std::string cipher;
    std::string serverName;
    std::string alpn;
    std::string subject;
    std::string serial;
};
TlsFacts TlsFactsOf(const SSL* ssl, bool handshakeDone);

// "2026-12-21T18:20:01.123Z".
std::string Rfc3339Millis(std::chrono::system_clock::time_point time);

// The line of a connection accepted at time that ended after lasting
// duration, without its line feed: time, tunnel, client, backend (the address
// dialled, else backendConfigured), the TLS facts when tls is given, the bytes
// each way, the duration, the end and, when there is one, the reason.
std::string ConnectionLine(std::chrono::system_clock::time_point time, std::string_view tunnel,
                           const ConnectionTrace& trace, std::string_view backendConfigured, const TlsFacts* tls,
                           std::chrono::steady_clock::duration duration);

// The line of the failures that a summary counted, without its line feed.
std::string SummaryLine(std::chrono::system_clock::time_point time, const FailureSummary& summary);

class ConnectionLog final : public ConnectionObserver {
public:
    // Lines go to output.
    explicit ConnectionLog(StderrWriter& output) : output_(output) {}
    ConnectionLog(const ConnectionLog&) = delete;
    ConnectionLog& operator=(const ConnectionLog&) = delete;
    ~ConnectionLog();

    void ended(const Tunnel& tunnel, const ConnectionTrace& trace, const SSL* clientTls) override;

private:
    // Writes the summaries as they fall due, so that a tunnel whose failures
    // stopped still has its count told. Started with the first failure.
    void writeSummaries();

    StderrWriter& output_;
    std::mutex lock_;  // only failures take it
    std::condition_variable changed_;
    FailureLimiter limiter_;
    std::thread summaries_;
    bool stopping_ = false;
};

}  // namespace halvorine
