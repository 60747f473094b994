#include "tunnel/connection_log.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "base/logfmt.h"
#include "base/text_case.h"
#include "credentials/openssl_util.h"
#include "tunnel/net/address.h"
#include "tunnel/tls/tls_listen_side.h"

namespace halvorine {
namespace {

using BioPtr = OpenSslPtr<BIO, BIO_free>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
// OPENSSL_free is a macro and cannot be a template argument, so this function stands in for it.
void freeText(char* text) { OPENSSL_free(text); }
using OpenSslText = OpenSslPtr<char, freeText>;

// The RFC 2253 form puts the most specific part first, as in "CN=client,O=Example". The text
// belongs to the BIO and is copied out before the BIO is freed; a failure gives an empty text.
std::string nameText(const X509_NAME* name) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// Goes through a big number because a serial may be longer than any built-in integer. The result
// is hexadecimal, so 255 reads "FF".
std::string serialText(const ASN1_INTEGER* serial) {
    BignumPtr number(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!number) return {};
    OpenSslText hex(BN_bn2hex(number.get()));
    return hex ? std::string(hex.get()) : std::string();
}

std::string secondsText(std::chrono::steady_clock::duration duration) {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    // A negative remainder would put a second minus sign after the point. In range, 1234 ms gives
    // "1.234s" and 5 ms gives "0.005s".
    if (ms < 0) ms = 0;
    char text[32];
    int n = std::snprintf(text, sizeof text, "%lld.%03llds", ms / 1000, ms % 1000);
    return std::string(text, static_cast<size_t>(n));
}

}  // namespace

// An absent setting means no log, while an empty or unknown one is an error that quotes the text
// as it was written.
Result<bool> LogsConnections(const std::optional<std::string>& log) {
    if (!log) return false;
    if (LowerAscii(*log) == "connections") return true;
    return MakeError(Format("Invalid log: %q, the only log is \"connections\"", {*log}));
}

bool IsFailure(ConnectionEnd end) {
    return end != ConnectionEnd::ClientClosed && end != ConnectionEnd::BackendClosed && end != ConnectionEnd::Reset &&
           end != ConnectionEnd::Drain;
}

TlsFacts TlsFactsOf(const SSL* ssl, bool handshakeDone) {
    TlsFacts facts;
    if (ssl == nullptr) return facts;
    // Version and cipher are settled only by a finished handshake. The facts below are looked up
    // either way, since a failed handshake may already have brought a server name or a
    // certificate.
    if (handshakeDone) {
        facts.version = SSL_get_version(ssl);
        if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) facts.cipher = SSL_CIPHER_get_name(cipher);
    }
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) facts.serverName = name;
    const unsigned char* alpn = nullptr;
    unsigned alpnSize = 0;
    SSL_get0_alpn_selected(ssl, &alpn, &alpnSize);
    // The protocol name is not null-terminated, so its length must go with it.
    if (alpn != nullptr) facts.alpn.assign(reinterpret_cast<const char*>(alpn), alpnSize);
    const X509* peer = SSL_get0_peer_certificate(ssl);
    if (peer == nullptr) peer = RefusedClientCertificate(ssl);
    if (peer != nullptr) {
        facts.subject = nameText(X509_get_subject_name(peer));
        facts.serial = serialText(X509_get0_serialNumber(peer));
    }
    return facts;
}

std::string Rfc3339Millis(std::chrono::system_clock::time_point time) {
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(ms / 1000);
    long long fraction = ms % 1000;
    // Division truncates toward zero, so a time before 1970 needs a borrow: -1 ms gives second 0
    // and fraction -1, which becomes second -1 and fraction 999.
    if (fraction < 0) {
        fraction += 1000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, ".%03lldZ", fraction));
    return std::string(text, n);
}

std::string ConnectionLine(std::chrono::system_clock::time_point time, std::string_view tunnel,
                           const ConnectionTrace& trace, std::string_view backendConfigured, const TlsFacts* tls,
                           std::chrono::steady_clock::duration duration) {
    std::string line;
    line.reserve(256);
    AppendField(line, "time", Rfc3339Millis(time));
    AppendField(line, "tunnel", tunnel, kConfiguredLimit);
    AppendField(line, "client", EndpointText(trace.client));
    bool dialled = trace.backend.port() != 0;
    AppendField(line, "backend", dialled ? EndpointText(trace.backend) : std::string(backendConfigured),
                kConfiguredLimit);
    if (tls != nullptr) {
        const struct {
            const char* key;
            const std::string* value;
            std::size_t limit;
        } facts[] = {
            {"tls", &tls->version, kTlsNameLimit},
            {"cipher", &tls->cipher, kTlsNameLimit},
            {"sni", &tls->serverName, kServerNameLimit},
            {"alpn", &tls->alpn, kAlpnLimit},
            {"client_subject", &tls->subject, kSubjectLimit},
            {"client_serial", &tls->serial, kSerialLimit},
        };
        for (const auto& fact : facts) {
            if (!fact.value->empty()) AppendField(line, fact.key, *fact.value, fact.limit);
        }
    }
    AppendField(line, "bytes_to_backend", std::to_string(trace.bytesToBackend));
    AppendField(line, "bytes_to_client", std::to_string(trace.bytesToClient));
    AppendField(line, "duration", secondsText(duration));
    AppendField(line, "end", EndName(trace.end));
    if (!trace.reason().empty()) AppendField(line, "reason", trace.reason(), kReasonLimit);
    return line;
}

std::string SummaryLine(std::chrono::system_clock::time_point time, const FailureSummary& summary) {
    std::string line;
    AppendField(line, "time", Rfc3339Millis(time));
    AppendField(line, "tunnel", summary.kind.tunnel, kConfiguredLimit);
    AppendField(line, "end", EndName(summary.kind.end));
    if (!summary.kind.reason.empty()) AppendField(line, "reason", summary.kind.reason, kReasonLimit);
    AppendField(line, "repeated", std::to_string(summary.repeated));
    return line;
}

ConnectionLog::~ConnectionLog() {
    {
        // Set under the lock, so that the summary thread cannot test the flag, miss the
        // notification and then wait for good.
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    changed_.notify_one();
    if (summaries_.joinable()) summaries_.join();
}

void ConnectionLog::ended(const Tunnel& tunnel, const ConnectionTrace& trace, const SSL* clientTls) {
    auto now = std::chrono::steady_clock::now();
    std::string name = tunnel.Name();
    if (IsFailure(trace.end)) {
        std::lock_guard<std::mutex> hold(lock_);
        // A failure counted falls in a second the summaries already wait
        // for; one written opens a second they may not know of.
        if (!limiter_.admit(FailureKind{name, trace.end, std::string(trace.reason())}, now)) return;
        if (!summaries_.joinable()) summaries_ = std::thread([this] { writeSummaries(); });
        changed_.notify_one();
    }
    TlsFacts facts;
    // Only a connection whose handshake was done is relayed.
    if (clientTls != nullptr) facts = TlsFactsOf(clientTls, !IsFailure(trace.end));
    std::chrono::steady_clock::duration lasted = now - trace.accepted;
    auto accepted = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::system_clock::now() - lasted);
    std::string line = ConnectionLine(accepted, name, trace, AddressText(tunnel.Connect.Addr, tunnel.Connect.Port),
                                      clientTls != nullptr ? &facts : nullptr, lasted);
    line += '\n';
    output_.write(std::move(line), LineKind::Connection);
}

void ConnectionLog::writeSummaries() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stopping_) {
        std::optional<FailureLimiter::Clock::time_point> next = limiter_.nextDue();
        if (!next) {
            changed_.wait(hold);
            continue;
        }
        if (changed_.wait_until(hold, *next) == std::cv_status::no_timeout) continue;
        std::vector<FailureSummary> summaries = limiter_.due(std::chrono::steady_clock::now());
        if (summaries.empty()) continue;
        hold.unlock();
        auto time = std::chrono::system_clock::now();
        for (const FailureSummary& summary : summaries) {
            output_.write(SummaryLine(time, summary) + '\n', LineKind::Summary);
        }
        hold.lock();
    }
}

}  // namespace halvorine
