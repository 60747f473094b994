// The configuration record in its two forms. The resolved form (Config) is
// what the program runs from; the user-written form (WrittenConfig and friends)
// lacks the fields that hold file contents and serves only the display.
// Fields are declared in the order in which they are encoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

// A verification word (client-auth, client-verify, server-verify) as the
// engine compares it: trimmed and in lower case. Credential resolution writes
// the words back in this form.
std::string NormalisedWord(std::string_view word);

// An absent list (never filled, encoded as null) differs from an empty one
// (encoded as []).
template <class T>
using List = std::optional<std::vector<T>>;

struct CertKeyPair {
    std::string CertFile;    // "cert"
    std::string KeyFile;     // "key"
    std::string CertPem;     // "cert_pem"
    std::string KeyPem;      // "key_pem"
    std::string Passphrase;  // "passphrase"
};

struct CertItem {
    std::string CertFile;  // "cert"
    std::string CertPem;   // "cert_pem"
};

struct TCPListen {
    std::string Addr;             // "address"
    int32_t Port = 0;             // "port"
    List<CertKeyPair> Certs;      // "certs"
    std::string ClientAuth;       // "client-auth"
    std::string ClientVerify;     // "client-verify"
    List<std::string> CACerts;    // "ca"
    List<CertItem> CADatas;       // "ca_pem"
    std::string Custom;           // "custom"
    std::optional<int32_t> HandshakeTimeout;  // "handshake-timeout", seconds; none or 0: the default
    std::optional<bool> ProxyProtocol;        // "proxy-protocol": clients send a PROXY header first
    std::optional<int32_t> MaxConnections;    // "max-connections": connections served at once; none: no limit
};

struct TCPConnect {
    std::string Addr;             // "address"
    int32_t Port = 0;             // "port"
    int32_t Timeout = 0;          // "timeout", seconds; 0 is no limit
    bool ConnectTLS = false;      // "tls"
    std::string ServerName;       // "server-name"
    List<CertKeyPair> Certs;      // "certs"
    std::string ServerVerify;     // "server-verify"
    List<std::string> CACerts;    // "ca"
    List<CertItem> CADatas;       // "ca_pem"
    std::string Custom;           // "custom"
    std::optional<int32_t> ProxyProtocol;  // "proxy-protocol": the PROXY header version sent; none or 0: none
};

struct Tunnel {
    TCPListen Listen;    // "listen"
    TCPConnect Connect;  // "connect"
    // "idle-timeout", seconds: a connection that moves no byte either way for
    // that long ends; none: no limit. The tunnel's own, as the relay joins
    // both sides.
    std::optional<int32_t> IdleTimeout;

    // The label of every message about this tunnel: "<addr:port -> addr:port>".
    std::string Name() const;
};

struct Config {
    std::string User;      // "user"
    std::string Group;     // "group"
    List<Tunnel> Tunnels;  // "tunnels"
    std::optional<std::string> Log;  // "log": what the daemon logs; none: nothing
    std::optional<std::string> Metrics;  // "metrics", where the metrics are served; none: nowhere
    std::optional<std::string> Control;  // "control", the control socket's absolute path; none: the default
    // "drain-limit", seconds that connections of a changed or removed tunnel
    // go on after a reload; none: an hour
    std::optional<int32_t> DrainLimit;
    // "ticket-keys", the file of session ticket keys every tunnel shares;
    // none: each tunnel draws its own
    std::optional<std::string> TicketKeys;
    std::optional<std::string> TicketKeysData;  // "ticket-keys_data", the file's text

    // Indented JSON with four spaces per level.
    std::string String() const;
};

// User-written form, for the display only.
struct WrittenCertKeyPair {
    std::string CertFile;
    std::string KeyFile;
    std::string Passphrase;
};

struct WrittenTCPListen {
    std::string Addr;
    int32_t Port = 0;
    List<WrittenCertKeyPair> Certs;
    std::string ClientAuth;
    std::string ClientVerify;
    List<std::string> CACerts;
    std::string Custom;
    std::optional<int32_t> HandshakeTimeout;
    std::optional<bool> ProxyProtocol;
    std::optional<int32_t> MaxConnections;
};

struct WrittenTCPConnect {
    std::string Addr;
    int32_t Port = 0;
    int32_t Timeout = 0;
    bool ConnectTLS = false;
    std::string ServerName;
    List<WrittenCertKeyPair> Certs;
    std::string ServerVerify;
    List<std::string> CACerts;
    std::string Custom;
    std::optional<int32_t> ProxyProtocol;
};

struct WrittenTunnel {
    WrittenTCPListen Listen;
    WrittenTCPConnect Connect;
    std::optional<int32_t> IdleTimeout;
};

struct WrittenConfig {
    std::string User;
    std::string Group;
    List<WrittenTunnel> Tunnels;
    std::optional<std::string> Log;
    std::optional<std::string> Metrics;
    std::optional<std::string> Control;
    std::optional<int32_t> DrainLimit;
    std::optional<std::string> TicketKeys;
};

// Read-only views of lists that treat an absent list as empty.
template <class T>
const std::vector<T>& Items(const List<T>& list) {
    static const std::vector<T> none;
    return list ? *list : none;
}

}  // namespace halvorine
