// How a tunnelled connection ended, in the one vocabulary the connection log
// and the metrics share.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace halvorine {

enum class ConnectionEnd : uint8_t {
    ClientClosed,        // the client ended its side first
    BackendClosed,       // the backend ended its side first
    Reset,               // either peer reset or a socket failed
    DialFailed,          // no backend connection (including its TLS handshake)
    HandshakeFailed,     // the client's TLS handshake failed
    HandshakeTimedOut,   // the client's TLS handshake was not done in time
    ClientCertRefused,   // the client's certificate failed verification
    PinMismatch,         // a peer's certificate matched no pin
    ProxyHeaderRefused,  // the client sent no valid PROXY protocol header
    Idle,                // neither direction moved a byte for the tunnel's idle-timeout
    Drain,               // a reload superseded the tunnel and its drain limit passed
};

inline constexpr std::array kConnectionEnds = {
    ConnectionEnd::ClientClosed,      ConnectionEnd::BackendClosed,   ConnectionEnd::Reset,
    ConnectionEnd::DialFailed,        ConnectionEnd::HandshakeFailed, ConnectionEnd::HandshakeTimedOut,
    ConnectionEnd::ClientCertRefused, ConnectionEnd::PinMismatch,     ConnectionEnd::ProxyHeaderRefused,
    ConnectionEnd::Idle,              ConnectionEnd::Drain,
};

// The name of an end in the log's end= field and the metrics' reason label.
constexpr std::string_view EndName(ConnectionEnd end) {
    switch (end) {
        case ConnectionEnd::ClientClosed:
            return "client-closed";
        case ConnectionEnd::BackendClosed:
            return "backend-closed";
        case ConnectionEnd::Reset:
            return "reset";
        case ConnectionEnd::DialFailed:
            return "dial-failed";
        case ConnectionEnd::HandshakeFailed:
            return "handshake-failed";
        case ConnectionEnd::HandshakeTimedOut:
            return "handshake-timeout";
        case ConnectionEnd::ClientCertRefused:
            return "client-cert-refused";
        case ConnectionEnd::PinMismatch:
            return "pin-mismatch";
        case ConnectionEnd::ProxyHeaderRefused:
            return "proxy-header-refused";
        case ConnectionEnd::Idle:
            return "idle";
        case ConnectionEnd::Drain:
            return "drain";
    }
    return "reset";
}

}  // namespace halvorine
