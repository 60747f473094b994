// Which differences keep a tunnel across a reload and which change it.
#include "tunnel/reload_change.h"

#include <functional>

#include <gtest/gtest.h>

namespace halvorine {
namespace {

// The rows below dereference the certificate and CA lists without a check, so each list they touch
// must be filled here; (*t.Listen.Certs)[0] needs at least one pair. Settings left unset, such as
// the idle timeout, count as a difference once a row sets them.
Tunnel Base() {
    Tunnel tunnel;
    tunnel.Listen.Addr = "127.0.0.1";
    tunnel.Listen.Port = 443;
    tunnel.Listen.Certs = std::vector<CertKeyPair>{{"a.pem", "a.key", "cert A", "key A", ""}};
    tunnel.Listen.CACerts = std::vector<std::string>{"ca.pem"};
    tunnel.Listen.CADatas = std::vector<CertItem>{{"ca.pem", "ca A"}};
    tunnel.Listen.ClientAuth = "optional";
    tunnel.Connect.Addr = "10.0.0.1";
    tunnel.Connect.Port = 8443;
    tunnel.Connect.ConnectTLS = true;
    tunnel.Connect.Certs = std::vector<CertKeyPair>{{"c.pem", "c.key", "cert C", "key C", "secret"}};
    tunnel.Connect.CADatas = std::vector<CertItem>{{"server-ca.pem", "server ca"}};
    return tunnel;
}

// Contents and file names of credentials may differ, and so may the number of pairs, but not
// whether there are any: going from one listen pair to two is Kept, from one to none is Changed,
// because the listener then stops speaking TLS.
TEST(ReloadChange, OnlyCredentialsMayDifferInAKeptTunnel) {
    const struct {
        const char* name;
        std::function<void(Tunnel&)> change;
        TunnelChange expected;
    } cases[] = {
        {"nothing", [](Tunnel&) {}, TunnelChange::Kept},
        {"server certificate and key", [](Tunnel& t) { (*t.Listen.Certs)[0] = {"b.pem", "b.key", "B", "kB", ""}; },
         TunnelChange::Kept},
        {"client CA texts", [](Tunnel& t) { (*t.Listen.CADatas)[0].CertPem = "ca B"; }, TunnelChange::Kept},
        {"client CA file names", [](Tunnel& t) { (*t.Listen.CACerts)[0] = "other.pem"; }, TunnelChange::Kept},
        {"backend client pair and pass phrase", [](Tunnel& t) { (*t.Connect.Certs)[0].Passphrase = "new"; },
         TunnelChange::Kept},
        {"backend CA", [](Tunnel& t) { (*t.Connect.CADatas)[0].CertPem = "other ca"; }, TunnelChange::Kept},
        {"a second certificate pair", [](Tunnel& t) { t.Listen.Certs->push_back({"b", "b", "B", "kB", ""}); },
         TunnelChange::Kept},
        {"plain instead of TLS", [](Tunnel& t) { t.Listen.Certs->clear(); }, TunnelChange::Changed},
        {"no client CA any more", [](Tunnel& t) { t.Listen.CADatas.reset(); }, TunnelChange::Changed},
        {"backend port", [](Tunnel& t) { t.Connect.Port = 9443; }, TunnelChange::Changed},
        {"client-auth", [](Tunnel& t) { t.Listen.ClientAuth = "required"; }, TunnelChange::Changed},
        {"custom", [](Tunnel& t) { t.Listen.Custom = "MinVersion: 1.3"; }, TunnelChange::Changed},
        {"server-name", [](Tunnel& t) { t.Connect.ServerName = "backend"; }, TunnelChange::Changed},
        {"idle-timeout", [](Tunnel& t) { t.IdleTimeout = 30; }, TunnelChange::Changed},
        {"max-connections", [](Tunnel& t) { t.Listen.MaxConnections = 10; }, TunnelChange::Changed},
        {"proxy-protocol", [](Tunnel& t) { t.Connect.ProxyProtocol = 2; }, TunnelChange::Changed},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row keeps edits from adding up. Were next shared, the pairs
        // cleared by "plain instead of TLS" would make each later row Changed whatever it edits,
        // hiding a setting that is not compared.
        Tunnel next = Base();
        c.change(next);
        EXPECT_EQ(ChangeBetween(Base(), next), c.expected) << c.name;
        // Swapping the arguments tests the reverse edit, such as turning TLS on or dropping the
        // second pair, and must give the same answer.
        EXPECT_EQ(ChangeBetween(next, Base()), c.expected) << c.name << ", the other way";
    }
}

TEST(ReloadChange, AnAddressOfEveryAddressOnTheSamePortNeedsARestart) {
    const struct {
        const char* running;
        int32_t runningPort;
        const char* next;
        int32_t nextPort;
        bool overlaps;
    } cases[] = {
        {"", 443, "127.0.0.1", 443, true},        {"127.0.0.1", 443, "", 443, true},
        {"0.0.0.0", 443, "10.0.0.1", 443, true},  {"::", 443, "::1", 443, true},
        {"", 443, "::", 443, true},               {"127.0.0.1", 443, "127.0.0.2", 443, false},
        {"", 443, "127.0.0.1", 8443, false},      {"127.0.0.1", 443, "localhost", 443, false},
    };
    for (const auto& c : cases) {
        // Only address and port are set, so the other listen settings are equal and cannot
        // influence the result.
        TCPListen running, next;
        running.Addr = c.running;
        running.Port = c.runningPort;
        next.Addr = c.next;
        next.Port = c.nextPort;
        EXPECT_EQ(OverlapsRemoved(running, next), c.overlaps) << c.running << " " << c.next;
    }
}

}  // namespace
}  // namespace halvorine
